#include "cloud/http.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <limits>
#include <memory>
#include <mutex>

#include "base/text.hpp"

namespace cloud::http {

namespace {

bool is_secret(std::string_view name) { return base::EqualsIgnoringCase(name, "Authorization"); }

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

// The status of a status line "HTTP/1.1 503 Service Unavailable"; 0 when unreadable.
std::int32_t status_of_line(std::string_view line) {
  std::size_t space = line.find(' ');
  if (space == std::string_view::npos) return 0;
  std::int32_t status = 0;
  for (std::size_t i = space + 1; i < line.size() && i < space + 4; ++i) {
    if (line[i] < '0' || line[i] > '9') return 0;
    status = status * 10 + (line[i] - '0');
  }
  return status;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* capture = static_cast<Capture*>(user);
  Response& response = *capture->response;
  const std::size_t n = size * count;
  if (response.status / 100 != 2 && response.status != 0) {
    // An error page: keep its start for the log, read the rest and drop it
    // (the connection stays usable; the time-out bounds an endless one).
    const std::size_t keep = Client::kKeptErrorBodyBytes - std::min(Client::kKeptErrorBodyBytes, response.body.size());
    response.body.append(data, std::min(n, keep));
    response.body_bytes += n;
    return n;
  }
  if (n > capture->max_body_bytes - response.body.size()) {
    capture->too_large = true;
    return 0;  // ends the transfer with a write error
  }
  response.body.append(data, n);
  response.body_bytes += n;
  return n;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* capture = static_cast<Capture*>(user);
  std::string_view line = trim_line_end(std::string_view(data, size * count));
  if (line.starts_with("HTTP/")) {
    // A new response begins (after an interim one such as 100 Continue).
    capture->response->status_line = std::string(line);
    capture->response->status = status_of_line(line);
    capture->response->headers.clear();
  } else if (std::size_t colon = line.find(':'); colon != std::string_view::npos) {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    capture->response->headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  return size * count;
}

struct ListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

long timeout_ms(std::chrono::milliseconds timeout) {
  auto ms = timeout.count();
  if (ms <= 0) return 1;
  return static_cast<long>(std::min<decltype(ms)>(ms, std::numeric_limits<long>::max()));
}

// Runs the transfer to its end like curl_easy_perform, but looks at
// `cancelled` at least every 100 ms and abandons the transfer once it is set.
CURLcode perform(CURLM* multi, CURL* easy, const std::atomic<bool>& cancelled) {
  if (cancelled.load()) return CURLE_ABORTED_BY_CALLBACK;
  if (curl_multi_add_handle(multi, easy) != CURLM_OK) return CURLE_FAILED_INIT;
  CURLcode result = CURLE_OK;
  for (;;) {
    int running = 0;
    if (curl_multi_perform(multi, &running) != CURLM_OK) {
      result = CURLE_RECV_ERROR;
      break;
    }
    if (running == 0) {
      int left = 0;
      result = CURLE_RECV_ERROR;
      while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) result = msg->data.result;
      }
      break;
    }
    if (cancelled.load()) {
      result = CURLE_ABORTED_BY_CALLBACK;
      break;
    }
    if (curl_multi_poll(multi, nullptr, 0, 100, nullptr) != CURLM_OK) {
      result = CURLE_RECV_ERROR;
      break;
    }
  }
  curl_multi_remove_handle(multi, easy);
  return result;
}

// A small cursor over a date text.
struct DateScanner {
  std::string_view s;
  std::size_t i = 0;

  bool literal(std::string_view text) {
    if (s.substr(i, text.size()) != text) return false;
    i += text.size();
    return true;
  }
  // Exactly `min`..`max` digits.
  std::optional<int> number(std::size_t min, std::size_t max) {
    std::size_t start = i;
    int value = 0;
    while (i < s.size() && i - start < max && s[i] >= '0' && s[i] <= '9') value = value * 10 + (s[i++] - '0');
    if (i - start < min) return std::nullopt;
    return value;
  }
  std::string_view letters() {
    std::size_t start = i;
    while (i < s.size() && std::isalpha(static_cast<unsigned char>(s[i]))) ++i;
    return s.substr(start, i - start);
  }
  std::optional<unsigned> month() {
    static constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::string_view word = letters();
    for (unsigned m = 0; m < 12; ++m) {
      if (word == kMonths[m]) return m + 1;
    }
    return std::nullopt;
  }
  // "HH:MM:SS"
  std::optional<std::chrono::seconds> time_of_day() {
    auto h = number(2, 2);
    if (!h || !literal(":")) return std::nullopt;
    auto m = number(2, 2);
    if (!m || !literal(":")) return std::nullopt;
    auto sec = number(2, 2);
    if (!sec || *h > 23 || *m > 59 || *sec > 60) return std::nullopt;
    return std::chrono::hours(*h) + std::chrono::minutes(*m) + std::chrono::seconds(*sec);
  }
  bool done() const { return i == s.size(); }
};

std::optional<std::chrono::sys_seconds> make_date(int year, unsigned month, int day, std::chrono::seconds time) {
  std::chrono::year_month_day ymd{std::chrono::year(year), std::chrono::month(month),
                                  std::chrono::day(static_cast<unsigned>(day))};
  if (!ymd.ok()) return std::nullopt;
  return std::chrono::sys_seconds(std::chrono::sys_days(ymd)) + time;
}

// IMF-fixdate "Sun, 06 Nov 1994 08:49:37 GMT", RFC 850 "Sunday, 06-Nov-94
// 08:49:37 GMT" or asctime "Sun Nov  6 08:49:37 1994", all in UTC.
std::optional<std::chrono::sys_seconds> parse_http_date(std::string_view text) {
  DateScanner d{text};
  if (d.letters().size() < 3) return std::nullopt;
  if (d.literal(", ")) {
    auto day = d.number(2, 2);
    if (!day) return std::nullopt;
    if (d.literal(" ")) {  // IMF-fixdate
      auto month = d.month();
      if (!month || !d.literal(" ")) return std::nullopt;
      auto year = d.number(4, 4);
      if (!year || !d.literal(" ")) return std::nullopt;
      auto time = d.time_of_day();
      if (!time || !d.literal(" GMT") || !d.done()) return std::nullopt;
      return make_date(*year, *month, *day, *time);
    }
    if (!d.literal("-")) return std::nullopt;  // RFC 850
    auto month = d.month();
    if (!month || !d.literal("-")) return std::nullopt;
    auto year = d.number(2, 2);
    if (!year || !d.literal(" ")) return std::nullopt;
    auto time = d.time_of_day();
    if (!time || !d.literal(" GMT") || !d.done()) return std::nullopt;
    // Two digits: 70..99 are the 1900s (this form's own era), the rest 2000s.
    return make_date((*year >= 70 ? 1900 : 2000) + *year, *month, *day, *time);
  }
  if (!d.literal(" ")) return std::nullopt;  // asctime
  auto month = d.month();
  if (!month || !d.literal(" ")) return std::nullopt;
  d.literal(" ");  // a one-digit day is padded with a blank
  auto day = d.number(1, 2);
  if (!day || !d.literal(" ")) return std::nullopt;
  auto time = d.time_of_day();
  if (!time || !d.literal(" ")) return std::nullopt;
  auto year = d.number(4, 4);
  if (!year || !d.done()) return std::nullopt;
  return make_date(*year, *month, *day, *time);
}

}  // namespace

std::optional<std::string_view> Response::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (base::EqualsIgnoringCase(key, name)) return std::string_view(value);
  }
  return std::nullopt;
}

std::string_view FailureKindName(FailureKind kind) {
  switch (kind) {
    case FailureKind::kStatus: return "status";
    case FailureKind::kTimeout: return "timeout";
    case FailureKind::kConnect: return "connect";
    case FailureKind::kCancelled: return "cancelled";
    case FailureKind::kTooLarge: return "too large";
    case FailureKind::kPaced: return "paced";
    case FailureKind::kOther: return "other";
  }
  return "other";
}

FailureKind FailureKindOfTransfer(int curl_code) {
  switch (static_cast<CURLcode>(curl_code)) {
    case CURLE_OPERATION_TIMEDOUT: return FailureKind::kTimeout;
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    // A connection that broke: the server (or something on the way) closed
    // or reset it before a whole answer came, or the TLS handshake failed.
    // An outage or a restart looks like this; a later try can get through.
    case CURLE_GOT_NOTHING:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_SSL_CONNECT_ERROR: return FailureKind::kConnect;
    default: return FailureKind::kOther;
  }
}

bool Failure::Retryable() const {
  switch (kind) {
    case FailureKind::kStatus:
      return status == 429 || status == 500 || status == 502 || status == 503 || status == 504;
    case FailureKind::kTimeout:
    case FailureKind::kConnect:
    case FailureKind::kPaced: return true;
    case FailureKind::kCancelled:
    case FailureKind::kTooLarge:
    case FailureKind::kOther: return false;
  }
  return false;
}

std::optional<std::chrono::seconds> ParseRetryAfter(std::string_view value,
                                                    std::chrono::system_clock::time_point now) {
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  if (value.empty()) return std::nullopt;
  if (std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    std::int64_t seconds = 0;
    for (char c : value) {
      seconds = std::min<std::int64_t>(seconds * 10 + (c - '0'), kMaxRetryAfter.count());
    }
    return std::chrono::seconds(seconds);
  }
  auto date = parse_http_date(value);
  if (!date) return std::nullopt;
  const auto left = *date - now;
  if (left <= std::chrono::system_clock::duration::zero()) return std::chrono::seconds(0);
  // Whole seconds, rounded up: never earlier than asked.
  return std::min(std::chrono::ceil<std::chrono::seconds>(left), kMaxRetryAfter);
}

// One easy handle and the multi handle that drives it; the multi handle
// keeps the connection cache, so both live and go together.
struct Client::Handle {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
};

void Client::HandleDeleter::operator()(Handle* handle) const {
  if (handle->easy != nullptr) curl_easy_cleanup(handle->easy);
  if (handle->multi != nullptr) curl_multi_cleanup(handle->multi);
  delete handle;
}

void Client::Cancel() { cancelled_.store(true); }

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

Client::Client(std::chrono::milliseconds timeout, std::size_t max_body_bytes)
    : Client(timeout, max_body_bytes, Options{}) {}

Client::Client(std::chrono::milliseconds timeout, std::size_t max_body_bytes, Options options)
    : timeout_(timeout), max_body_bytes_(max_body_bytes), options_(std::move(options)) {
  GlobalInit();
}

Client::~Client() = default;

Client::HandlePtr Client::take_handle() const {
  {
    std::lock_guard lk(pool_mu_);
    if (!idle_.empty()) {
      HandlePtr handle = std::move(idle_.back());
      idle_.pop_back();
      return handle;
    }
  }
  HandlePtr handle(new Handle);
  handle->multi = curl_multi_init();
  handle->easy = curl_easy_init();
  if (handle->multi == nullptr || handle->easy == nullptr) return nullptr;
  // The partner proxy and the heater maker's API: at most two hosts.
  curl_multi_setopt(handle->multi, CURLMOPT_MAXCONNECTS, 2L);
  return handle;
}

void Client::give_back(HandlePtr handle) const {
  if (!options_.keep_connections || cancelled_.load()) return;
  // Options that point into the finished call go; the connections stay.
  curl_easy_reset(handle->easy);
  std::lock_guard lk(pool_mu_);
  if (idle_.size() < kMaxIdleHandles) idle_.push_back(std::move(handle));
}

base::Result<Response> Client::Do(const Request& request) const {
  auto fail = [&](FailureKind kind, std::string_view why) {
    base::Error error = base::Error::Format("{} \"{}\": {}", request.method, request.url, why);
    error.Attach(std::make_shared<const Failure>(kind));
    return error;
  };
  if (cancelled_.load()) return fail(FailureKind::kCancelled, "cancelled, the adapter is stopping");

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
    if (!add_line(value.empty() ? name + ";" : name + ": " + value)) {
      return fail(FailureKind::kOther, "cannot build the request headers");
    }
  }
  // Send the body at once rather than after an interim 100 Continue.
  if (!add_line("Expect:")) return fail(FailureKind::kOther, "cannot build the request headers");

  Response response;
  Capture capture{&response, max_body_bytes_};
  char error_text[CURL_ERROR_SIZE] = {};

  // Declared after everything its options point to, so it goes first.
  HandlePtr handle = take_handle();
  if (!handle) return fail(FailureKind::kOther, "cannot create an HTTP handle");
  CURL* h = handle->easy;
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, timeout_ms(timeout_));
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &capture);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &capture);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, header_list.get());
  // A connection idle for longer is not reused (servers close theirs after
  // a minute or so; a poll comes every 5 minutes at the soonest).
  curl_easy_setopt(h, CURLOPT_MAXAGE_CONN, 60L);
  // The parsed certificate store is dropped after each handshake rather than
  // kept for a day (see Options::keep_ca_store).
  curl_easy_setopt(h, CURLOPT_CA_CACHE_TIMEOUT, options_.keep_ca_store ? 86400L : 0L);
  if (!options_.ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, options_.ca_file.c_str());
  if (!options_.keep_connections) curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  if (request.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    if (request.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.c_str());
  }

  CURLcode code = perform(handle->multi, h, cancelled_);
  // The handle goes back to the pool only after a transfer that ended
  // normally; otherwise it goes with its connections, and the next call
  // connects afresh.
  if (code == CURLE_ABORTED_BY_CALLBACK && cancelled_.load()) {
    return fail(FailureKind::kCancelled, "cancelled, the adapter is stopping");
  }
  if (capture.too_large) {
    return fail(FailureKind::kTooLarge, fmt::format("answer body larger than {} bytes", max_body_bytes_));
  }
  if (code != CURLE_OK) {
    std::string why = curl_easy_strerror(code);
    if (error_text[0] != '\0') why += fmt::format(" ({})", error_text);
    return fail(FailureKindOfTransfer(code), why);
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  response.status = static_cast<std::int32_t>(status);
  give_back(std::move(handle));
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
