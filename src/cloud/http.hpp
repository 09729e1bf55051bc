#pragma once
// A small HTTP client on libcurl for the heater cloud calls.
//
//   cloud::http::Client http(std::chrono::seconds(30));
//   cloud::http::Request req{"POST", url, {{"Content-Type", "application/json"}}, body};
//   auto res = http.Do(req);   // res->status, res->body
//   if (!res) if (const auto* f = http::FailureOf(res.error())) ... f->kind, f->Retryable()
//
// A Client keeps its connections: consecutive calls to the same host ride one
// connection (and its TLS session) while the server keeps it open. Calls on
// several threads at once each take a handle of their own from the client's
// small pool, so one Client serves many threads. A transfer that ended
// abnormally (time-out, cancel, broken connection, body past the limit) drops
// its handle with its connections: the next call starts afresh.
// The time-out bounds the whole call: connecting, sending, waiting and
// reading the body. TLS peers are always verified. Cancel cuts every call
// short when the process stops.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"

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
  // The body's whole length as received. Only the first kKeptErrorBodyBytes
  // of an answer outside 2xx are kept in `body`; the rest is read and dropped.
  std::size_t body_bytes = 0;

  // The first value of the header (names compare without regard to case).
  std::optional<std::string_view> Header(std::string_view name) const;
};

// What kind of failure a call met.
enum class FailureKind {
  kStatus,     // an answer came, with a status outside 200-299
  kTimeout,    // no whole answer within the call's time-out
  kConnect,    // no connection, or a broken one: name not resolved, connection refused,
               // TLS handshake failed, nothing or only part of an answer before it closed, ...
  kCancelled,  // the process is stopping
  kTooLarge,   // the answer body ran past the body limit
  kPaced,      // not sent: the server asked to wait (Retry-After) and that time has not come
  kOther,      // any other transport failure (a certificate not trusted, ...)
};

std::string_view FailureKindName(FailureKind kind);

// What a transfer that ended with libcurl's `curl_code` (a CURLcode other
// than CURLE_OK) failed of; a cancel and a too large body are told apart by
// the client itself.
FailureKind FailureKindOfTransfer(int curl_code);

// A failed call as a value, attached to its base::Error (FailureOf finds it).
struct Failure : base::ErrorDetail {
  FailureKind kind = FailureKind::kOther;
  std::int32_t status = 0;  // the answer's status for kStatus, otherwise 0
  // How long the server asked to wait (its Retry-After, at most kMaxRetryAfter),
  // or for kPaced how much of that wait is left.
  std::optional<std::chrono::seconds> retry_after;

  Failure() = default;
  Failure(FailureKind k, std::int32_t s = 0, std::optional<std::chrono::seconds> r = std::nullopt)
      : kind(k), status(s), retry_after(r) {}

  // Worth trying again later: 429, 500, 502, 503, 504, a time-out, a failed
  // connection, or a call held back by the server's pace.
  bool Retryable() const;
};

// The failure record attached to the error (or to an error it wraps), or nullptr.
inline const Failure* FailureOf(const base::Error& error) { return error.Detail<Failure>(); }

// The longest wait a Retry-After can ask for; longer ones are cut to it.
inline constexpr std::chrono::seconds kMaxRetryAfter{3600};

// A Retry-After value: delta-seconds ("120") or an HTTP date (IMF-fixdate,
// and the obsolete RFC 850 and asctime forms), the date taken against `now`.
// At most kMaxRetryAfter; a date already past gives 0. Anything else (a sign,
// a fraction, junk, an impossible date) gives nullopt.
std::optional<std::chrono::seconds> ParseRetryAfter(std::string_view value,
                                                    std::chrono::system_clock::time_point now);

class Client {
 public:
  static constexpr std::chrono::milliseconds kDefaultTimeout{std::chrono::seconds(30)};
  // Far beyond any answer of the heater cloud (a user with hundreds of
  // heaters answers in a few hundred kilobytes), small beside a hub's memory.
  static constexpr std::size_t kMaxBodyBytes = 8u << 20;
  // Of an answer outside 2xx only this much body is kept (for the log).
  static constexpr std::size_t kKeptErrorBodyBytes = 4096;
  // Idle handles kept for the next calls; each keeps its own connections.
  static constexpr std::size_t kMaxIdleHandles = 2;

  struct Options {
    // A PEM file of certificate authorities to trust instead of the system's
    // (tests and benchmarks with a certificate of their own).
    std::string ca_file;
    // Keep connections between calls; off, every call connects afresh.
    bool keep_connections = true;
    // Keep the parsed certificate store between handshakes (libcurl's CA
    // cache). Off by default: with kept connections a handshake is rare, and
    // the system's store costs far more memory than parsing it takes time.
    bool keep_ca_store = false;
  };

  explicit Client(std::chrono::milliseconds timeout = kDefaultTimeout, std::size_t max_body_bytes = kMaxBodyBytes);
  Client(std::chrono::milliseconds timeout, std::size_t max_body_bytes, Options options);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends the request and reads the whole answer. Fails when no answer came
  // (cannot connect, TLS failure, time-out, cancelled, ...) or when its body
  // runs past the body limit ("answer body larger than N bytes"); any status
  // is an answer. A failure carries its Failure record.
  base::Result<Response> Do(const Request& request) const;

  // Cuts short every call in flight (within a tenth of a second) and makes
  // every later call fail at once: the process is stopping.
  void Cancel();
  bool Cancelled() const { return cancelled_.load(); }

  std::chrono::milliseconds timeout() const { return timeout_; }

 private:
  struct Handle;
  struct HandleDeleter {
    void operator()(Handle* handle) const;
  };
  using HandlePtr = std::unique_ptr<Handle, HandleDeleter>;

  HandlePtr take_handle() const;
  void give_back(HandlePtr handle) const;

  std::chrono::milliseconds timeout_;
  std::size_t max_body_bytes_;
  Options options_;
  std::atomic<bool> cancelled_{false};
  mutable std::mutex pool_mu_;              // guards idle_
  mutable std::vector<HandlePtr> idle_;     // handles no call is using, newest last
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
