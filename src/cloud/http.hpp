#pragma once
// A small HTTP client on libcurl for the heater cloud calls.
//
//   cloud::http::Client http(std::chrono::seconds(30));
//   cloud::http::Request req{"POST", url, {{"Content-Type", "application/json"}}, body};
//   auto res = http.Do(req);   // res->status, res->body
//
// Every call uses its own curl handle, so one Client serves many threads at
// once. The time-out bounds the whole call: connecting, sending, waiting and
// reading the body. TLS peers are always verified. Cancel cuts every call
// short when the process stops.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bus/error.hpp"

namespace cloud::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method;  // "GET", "POST", "PUT"
  std::string url;
  Headers headers;     // sent in this order
  std::string body;    // sent when not empty, or whenever the method is not GET

  // Appends a value to the header (a header may carry several values).
  void AddHeader(std::string name, std::string value) { headers.emplace_back(std::move(name), std::move(value)); }
};

struct Response {
  std::int32_t status = 0;
  std::string status_line;  // "HTTP/1.1 200 OK", as received
  Headers headers;          // as received, in order
  std::string body;
};

class Client {
 public:
  static constexpr std::chrono::milliseconds kDefaultTimeout{std::chrono::seconds(30)};
  // Far beyond any answer of the heater cloud (a user with hundreds of
  // heaters answers in a few hundred kilobytes), small beside a hub's memory.
  static constexpr std::size_t kMaxBodyBytes = 8u << 20;

  explicit Client(std::chrono::milliseconds timeout = kDefaultTimeout, std::size_t max_body_bytes = kMaxBodyBytes);

  // Sends the request and reads the whole answer. Fails when no answer came
  // (cannot connect, TLS failure, time-out, cancelled, ...) or when its body
  // runs past the body limit ("answer body larger than N bytes"); any status
  // is an answer.
  bus::Result<Response> Do(const Request& request) const;

  // Cuts short every call in flight (within a tenth of a second) and makes
  // every later call fail at once: the process is stopping.
  void Cancel();
  bool Cancelled() const { return cancelled_.load(); }

  std::chrono::milliseconds timeout() const { return timeout_; }

 private:
  std::chrono::milliseconds timeout_;
  std::size_t max_body_bytes_;
  std::atomic<bool> cancelled_{false};
};

// The value written in place of a secret header value.
inline constexpr std::string_view kMask = "[masked]";

// The request as HTTP/1.1 wire text: request line, Host, the headers,
// Content-Length, a blank line and the body. The value of "Authorization" is
// replaced by kMask.
std::string RenderRequest(const Request& request);
// The response as wire text: status line, headers, a blank line and the body,
// with any "Authorization" value masked the same way.
std::string RenderResponse(const Response& response);

// Initialises libcurl for the process; safe to call any number of times from
// any thread. Client calls it itself.
void GlobalInit();

}  // namespace cloud::http
