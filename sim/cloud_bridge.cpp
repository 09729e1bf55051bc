#include "sim/cloud_bridge.hpp"

#include <optional>
#include <stdexcept>

#include "base/logger.hpp"
#include "bus/mqtt_transport.hpp"

namespace sim {

namespace {
constexpr char kRequestType[] = "cmd.clbridge.get_auth_token";
constexpr char kReportType[] = "evt.clbridge.auth_token_report";
constexpr char kService[] = "clbridge";
}  // namespace

CloudBridge::CloudBridge(const std::string& uri, CloudBridgeOptions options)
    : inbox_(std::make_shared<bus::MessageCh>(100)), options_(std::move(options)) {
  bus::MqttTransportOptions topts;
  topts.start_fail_retry_count = 3;
  topts.retry_sleep_unit = std::chrono::milliseconds(100);
  transport_ = bus::NewMqttTransport(uri, "sim-clbridge-" + bus::NewUuid(), "", "", true, 1, 1, topts);
  if (auto st = transport_->Start(); !st) {
    throw std::runtime_error("cloud bridge: cannot connect: " + st.error().text());
  }
  transport_->SetDefaultSource(kService);
  transport_->RegisterChannel("clbridge", inbox_);
  if (auto st = transport_->Subscribe(kTopic); !st) {
    transport_->Stop();
    throw std::runtime_error("cloud bridge: cannot subscribe: " + st.error().text());
  }
  // Started last, so the worker finds a connected transport; requests that came in since the
  // subscription wait in inbox_.
  worker_ = std::jthread([this](std::stop_token stop) { serve(stop); });
}

CloudBridge::~CloudBridge() {
  // The worker is joined before the transport stops, since it may still be sending an answer
  // through it.
  worker_.request_stop();
  if (worker_.joinable()) worker_.join();
  transport_->Stop();
  inbox_->Close();
}

void CloudBridge::SetOptions(CloudBridgeOptions options) {
  std::lock_guard lk(mu_);
  options_ = std::move(options);
}

std::vector<bus::QuibMessage> CloudBridge::Requests() const {
  std::lock_guard lk(mu_);
  return requests_;
}

std::vector<std::chrono::steady_clock::time_point> CloudBridge::RequestTimes() const {
  std::lock_guard lk(mu_);
  return request_times_;
}

bool CloudBridge::WaitForRequests(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, timeout, [&] { return requests_.size() >= n; });
}

std::size_t CloudBridge::Answered() const {
  std::lock_guard lk(mu_);
  return answered_;
}

void CloudBridge::serve(std::stop_token stop) {
  std::optional<bus::QuibMessage> held;  // a request whose answer waits for the next one
  while (auto env = inbox_->Pop(stop)) {
    const auto& payload = (*env)->Payload;
    if (!payload || payload->Type != kRequestType) continue;

    CloudBridgeOptions options;
    std::size_t number;
    {
      std::lock_guard lk(mu_);
      requests_.push_back(*payload);
      request_times_.push_back(std::chrono::steady_clock::now());
      number = requests_.size();
      options = options_;
    }
    cv_.notify_all();

    if (options.mode == BridgeMode::kSilent) continue;
    if (options.answer_from > 0 && number < static_cast<std::size_t>(options.answer_from)) continue;
    if (options.answer_on_next_request) {
      if (held) answer(*held, options);
      held = *payload;
      continue;
    }
    answer(*payload, options);
  }
}

void CloudBridge::answer(const bus::QuibMessage& request, const CloudBridgeOptions& options) {
  bus::QuibMessage reply;
  switch (options.mode) {
    case BridgeMode::kNormal:
      reply = bus::NewMessage(kReportType, kService, "string", options.token, std::nullopt, std::nullopt, &request);
      break;
    case BridgeMode::kWrongType:
      reply = bus::NewMessage(options.wrong_type, kService, "string", options.token, std::nullopt, std::nullopt,
                              &request);
      break;
    case BridgeMode::kNonStringValue:
      reply = bus::NewMessage(kReportType, kService, "int", std::int64_t{12345}, std::nullopt, std::nullopt,
                              &request);
      break;
    case BridgeMode::kSilent:
      return;
  }
  if (auto st = transport_->RespondToRequest(request, reply); !st) {
    base::logging::Error("<clbridge-sim> cannot answer a token request", {{"error", st.error()}});
    return;
  }
  std::lock_guard lk(mu_);
  ++answered_;
}

}  // namespace sim
