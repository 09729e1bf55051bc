// What the HTTP layer makes of a failure: the server's Retry-After in both
// its forms, and which outcomes are worth trying again.

#include "cloud/http.hpp"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

namespace {

using namespace std::chrono;
using cloud::http::Failure;
using cloud::http::FailureKind;

TEST(RetryAfter, SecondsAndHttpDatesWithinAnHour) {
  // Tue, 05 Mar 2024 14:07:09 UTC
  const system_clock::time_point now = sys_days(year(2024) / March / 5) + hours(14) + minutes(7) + seconds(9);
  struct Case {
    const char* value;
    std::optional<seconds> want;
  } cases[] = {
      {"6", seconds(6)},
      {"0", seconds(0)},
      {" 120\t", seconds(120)},
      {"3600", seconds(3600)},
      {"3601", seconds(3600)},
      {"99999999999999999999999999", seconds(3600)},  // past any integer: still an hour
      {"Tue, 05 Mar 2024 14:08:39 GMT", seconds(90)},
      {"Tue, 05 Mar 2024 14:07:09 GMT", seconds(0)},
      {"Mon, 04 Mar 2024 14:07:09 GMT", seconds(0)},  // past
      {"Wed, 06 Mar 2024 14:07:09 GMT", seconds(3600)},
      {"Sat, 01 Jan 2050 00:00:00 GMT", seconds(3600)},  // after 2038
      {"Tuesday, 05-Mar-24 14:08:09 GMT", seconds(60)},
      {"Sunday, 06-Nov-94 08:49:37 GMT", seconds(0)},  // two digits of the 1900s: past
      {"Tue Mar  5 14:07:39 2024", seconds(30)},
      {"Tue Mar 15 14:07:39 2024", seconds(3600)},
      // Junk is no wait at all.
      {"", std::nullopt},
      {"-5", std::nullopt},
      {"+5", std::nullopt},
      {"5.5", std::nullopt},
      {"5s", std::nullopt},
      {"soon", std::nullopt},
      {"Tue, 05 Mar 2024 14:08:39 UTC", std::nullopt},
      {"Tue, 31 Feb 2024 14:08:39 GMT", std::nullopt},
      {"Tue, 05 Mar 2024 24:00:00 GMT", std::nullopt},
      {"Tue, 05 Foo 2024 14:08:39 GMT", std::nullopt},
      {"Tue, 05 Mar 2024 14:08:39 GMT trailing", std::nullopt},
      {"Tue, 5 Mar 2024 14:08:39 GMT", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(cloud::http::ParseRetryAfter(c.value, now), c.want);
  }
}

TEST(FailureKinds, RetryableOutcomes) {
  struct Case {
    Failure failure;
    bool retryable;
  } cases[] = {
      {{FailureKind::kStatus, 429}, true},  {{FailureKind::kStatus, 500}, true},
      {{FailureKind::kStatus, 502}, true},  {{FailureKind::kStatus, 503}, true},
      {{FailureKind::kStatus, 504}, true},  {{FailureKind::kStatus, 400}, false},
      {{FailureKind::kStatus, 401}, false}, {{FailureKind::kStatus, 403}, false},
      {{FailureKind::kStatus, 404}, false}, {{FailureKind::kStatus, 501}, false},
      {{FailureKind::kStatus, 505}, false}, {{FailureKind::kStatus, 302}, false},
      {{FailureKind::kTimeout}, true},      {{FailureKind::kConnect}, true},
      {{FailureKind::kPaced}, true},        {{FailureKind::kCancelled}, false},
      {{FailureKind::kTooLarge}, false},    {{FailureKind::kOther}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(cloud::http::FailureKindName(c.failure.kind)) + " " + std::to_string(c.failure.status));
    EXPECT_EQ(c.failure.Retryable(), c.retryable);
  }
}

// A transfer that failed in libcurl: a connection that could not be made or
// broke before a whole answer (an outage, a restart) is worth another try; a
// certificate that is not trusted or a malformed URL never gets better.
TEST(FailureKinds, TransferOutcomes) {
  struct Case {
    CURLcode code;
    FailureKind kind;
    bool retryable;
  } cases[] = {
      {CURLE_OPERATION_TIMEDOUT, FailureKind::kTimeout, true},
      {CURLE_COULDNT_CONNECT, FailureKind::kConnect, true},
      {CURLE_COULDNT_RESOLVE_HOST, FailureKind::kConnect, true},
      {CURLE_COULDNT_RESOLVE_PROXY, FailureKind::kConnect, true},
      {CURLE_GOT_NOTHING, FailureKind::kConnect, true},
      {CURLE_SEND_ERROR, FailureKind::kConnect, true},
      {CURLE_RECV_ERROR, FailureKind::kConnect, true},
      {CURLE_PARTIAL_FILE, FailureKind::kConnect, true},
      {CURLE_SSL_CONNECT_ERROR, FailureKind::kConnect, true},
      {CURLE_PEER_FAILED_VERIFICATION, FailureKind::kOther, false},
      {CURLE_URL_MALFORMAT, FailureKind::kOther, false},
      {CURLE_UNSUPPORTED_PROTOCOL, FailureKind::kOther, false},
      {CURLE_WRITE_ERROR, FailureKind::kOther, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(curl_easy_strerror(c.code));
    const FailureKind kind = cloud::http::FailureKindOfTransfer(c.code);
    EXPECT_EQ(kind, c.kind) << cloud::http::FailureKindName(kind);
    EXPECT_EQ(Failure{kind}.Retryable(), c.retryable);
  }
}

}  // namespace
