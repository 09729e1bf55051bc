// Inbound delivery: one received (topic, payload) parsed, decoded once and
// offered to the channels that want it, with a consumer thread reading each
// channel as the router would.

#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>

#include "bus/message.hpp"
#include "bus/msg_compressor.hpp"
#include "bus/mqtt_transport.hpp"

namespace {

const char* kTopic = "pt:j1/mt:cmd/rt:dev/rn:adax/ad:1/sv:thermostat/ad:12345";

std::string command_payload() {
  auto m = bus::NewMessage("cmd.setpoint.set", "thermostat", "str_map",
                           bus::StrMap{{"temp", "21.5"}, {"type", "heat"}});
  m.ResponseToTopic = "pt:j1/mt:rsp/rt:app/rn:tester/ad:1";
  return m.SerializeToJson().value();
}

// Readers that drain their channels until the benchmark ends.
struct Readers {
  std::vector<std::shared_ptr<bus::MessageCh>> channels;
  std::vector<std::jthread> threads;
  std::atomic<std::int64_t> received{0};

  Readers(bus::MqttTransport& t, int n, bool filtered) {
    for (int i = 0; i < n; ++i) {
      auto ch = std::make_shared<bus::MessageCh>(5);
      std::string name = "ch" + std::to_string(i);
      if (filtered) {
        t.RegisterChannelWithFilter(name, ch, {"pt:j1/mt:cmd/rt:dev/rn:adax/ad:1/#", "thermostat", "*"});
      } else {
        t.RegisterChannel(name, ch);
      }
      channels.push_back(ch);
      threads.emplace_back([this, ch] {
        while (ch->Pop()) received.fetch_add(1, std::memory_order_relaxed);
      });
    }
  }
  ~Readers() {
    for (auto& ch : channels) ch->Close();
  }
};

// Never connected: DeliverInbound is called directly, as the delivery
// thread calls it for every received message.
void BM_InboundDelivery(benchmark::State& state) {
  const int channels = static_cast<int>(state.range(0));
  const bool filtered = state.range(1) != 0;
  const bool compressed = state.range(2) != 0;
  bus::MqttTransport t("tcp://127.0.0.1:1", "bench", "", "", true, 1, 1);
  std::string payload = command_payload();
  std::string topic = kTopic;
  if (compressed) {
    bus::MsgCompressor z;
    payload = z.CompressBinMsg(payload).value();
    topic = "pt:j1c1" + topic.substr(5);
  }
  Readers readers(t, channels, filtered);
  for (auto _ : state) t.DeliverInbound(topic, payload);
  state.SetItemsProcessed(state.iterations());
  state.counters["envelopes"] = benchmark::Counter(static_cast<double>(readers.received.load()));
}
BENCHMARK(BM_InboundDelivery)
    ->ArgNames({"channels", "filtered", "gzip"})
    ->Args({1, 0, 0})
    ->Args({3, 0, 0})
    ->Args({3, 1, 0})
    ->Args({1, 0, 1})
    ->UseRealTime();

}  // namespace
