#include "cloud/http.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <limits>
#include <memory>
#include <mutex>

namespace cloud::http {

namespace {

bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

bool is_secret(std::string_view name) { return same_name(name, "Authorization"); }

std::string_view trim_line_end(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  return line;
}

// Splits "scheme://host[:port]/path?query" into the authority and the target
// ("/" when the URL has no path).
std::pair<std::string, std::string> split_url(std::string_view url) {
  std::size_t start = url.find("://");
  start = start == std::string_view::npos ? 0 : start + 3;
  std::size_t slash = url.find_first_of("/?", start);
  std::string host(url.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
  std::string target = slash == std::string_view::npos ? "/" : std::string(url.substr(slash));
  if (!target.empty() && target.front() == '?') target.insert(target.begin(), '/');
  return {host, target};
}

void append_headers(std::string& out, const Headers& headers) {
  for (const auto& [name, value] : headers) {
    out += name;
    out += ": ";
    out += is_secret(name) ? std::string(kMask) : value;
    out += "\r\n";
  }
}

struct Capture {
  Response* response;
  std::size_t max_body_bytes;
  bool too_large = false;  // the body ran past max_body_bytes and was cut off
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* capture = static_cast<Capture*>(user);
  const std::size_t n = size * count;
  if (n > capture->max_body_bytes - capture->response->body.size()) {
    capture->too_large = true;
    return 0;  // ends the transfer with a write error
  }
  capture->response->body.append(data, n);
  return n;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* capture = static_cast<Capture*>(user);
  std::string_view line = trim_line_end(std::string_view(data, size * count));
  if (line.starts_with("HTTP/")) {
    // A new response begins (after an interim one such as 100 Continue).
    capture->response->status_line = std::string(line);
    capture->response->headers.clear();
  } else if (std::size_t colon = line.find(':'); colon != std::string_view::npos) {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    capture->response->headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  return size * count;
}

struct EasyDeleter {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
struct ListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

long timeout_ms(std::chrono::milliseconds timeout) {
  auto ms = timeout.count();
  if (ms <= 0) return 1;
  return static_cast<long>(std::min<decltype(ms)>(ms, std::numeric_limits<long>::max()));
}

struct MultiDeleter {
  void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};

// Runs the transfer to its end like curl_easy_perform, but looks at
// `cancelled` at least every 100 ms and abandons the transfer once it is set.
CURLcode perform(CURL* easy, const std::atomic<bool>& cancelled) {
  if (cancelled.load()) return CURLE_ABORTED_BY_CALLBACK;
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!multi) return CURLE_OUT_OF_MEMORY;
  if (curl_multi_add_handle(multi.get(), easy) != CURLM_OK) return CURLE_FAILED_INIT;
  CURLcode result = CURLE_OK;
  for (;;) {
    int running = 0;
    if (curl_multi_perform(multi.get(), &running) != CURLM_OK) {
      result = CURLE_RECV_ERROR;
      break;
    }
    if (running == 0) {
      int left = 0;
      result = CURLE_RECV_ERROR;
      while (CURLMsg* msg = curl_multi_info_read(multi.get(), &left)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) result = msg->data.result;
      }
      break;
    }
    if (cancelled.load()) {
      result = CURLE_ABORTED_BY_CALLBACK;
      break;
    }
    if (curl_multi_poll(multi.get(), nullptr, 0, 100, nullptr) != CURLM_OK) {
      result = CURLE_RECV_ERROR;
      break;
    }
  }
  curl_multi_remove_handle(multi.get(), easy);
  return result;
}

}  // namespace

void Client::Cancel() { cancelled_.store(true); }

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

Client::Client(std::chrono::milliseconds timeout, std::size_t max_body_bytes)
    : timeout_(timeout), max_body_bytes_(max_body_bytes) {
  GlobalInit();
}

bus::Result<Response> Client::Do(const Request& request) const {
  auto fail = [&](std::string_view why) {
    return bus::Error::Format("{} \"{}\": {}", request.method, request.url, why);
  };

  std::unique_ptr<CURL, EasyDeleter> curl(curl_easy_init());
  if (!curl) return fail("cannot create an HTTP handle");

  std::unique_ptr<curl_slist, ListDeleter> header_list;
  auto add_line = [&](const std::string& line) {
    curl_slist* head = curl_slist_append(header_list.get(), line.c_str());
    if (head == nullptr) return false;
    static_cast<void>(header_list.release());  // head is the same list, grown
    header_list.reset(head);
    return true;
  };
  for (const auto& [name, value] : request.headers) {
    // "Name;" is how curl sends a header with an empty value.
    if (!add_line(value.empty() ? name + ";" : name + ": " + value)) return fail("cannot build the request headers");
  }
  // Send the body at once rather than after an interim 100 Continue.
  if (!add_line("Expect:")) return fail("cannot build the request headers");

  Response response;
  Capture capture{&response, max_body_bytes_};
  char error_text[CURL_ERROR_SIZE] = {};

  CURL* h = curl.get();
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, timeout_ms(timeout_));
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &capture);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &capture);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, header_list.get());
  if (request.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    if (request.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.c_str());
  }

  CURLcode code = perform(h, cancelled_);
  if (code == CURLE_ABORTED_BY_CALLBACK && cancelled_.load()) return fail("cancelled, the adapter is stopping");
  if (capture.too_large) return fail(fmt::format("answer body larger than {} bytes", max_body_bytes_));
  if (code != CURLE_OK) {
    std::string why = curl_easy_strerror(code);
    if (error_text[0] != '\0') why += fmt::format(" ({})", error_text);
    return fail(why);
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  response.status = static_cast<std::int32_t>(status);
  return response;
}

std::string RenderRequest(const Request& request) {
  auto [host, target] = split_url(request.url);
  std::string out = request.method + " " + target + " HTTP/1.1\r\n";
  out += "Host: " + host + "\r\n";
  append_headers(out, request.headers);
  if (!request.body.empty() || request.method != "GET") {
    out += "Content-Length: " + std::to_string(request.body.size()) + "\r\n";
  }
  out += "\r\n";
  out += request.body;
  return out;
}

std::string RenderResponse(const Response& response) {
  std::string out = response.status_line.empty() ? "HTTP/1.1 " + std::to_string(response.status)
                                                   : response.status_line;
  out += "\r\n";
  append_headers(out, response.headers);
  out += "\r\n";
  out += response.body;
  return out;
}

}  // namespace cloud::http
