// Processor::Process for 1, 50 and 500 heaters, publishing to a mosquitto
// broker on loopback. Two cases: every value changed (three reports per
// heater) and nothing changed (comparison and store only). Log entries are
// formatted at info level, as in production, into a sink that drops them.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "base/logger.hpp"
#include "bus/mqtt_transport.hpp"
#include "cloud/processor.hpp"
#include "sim/broker.hpp"
#include "tests/cloud/memory_config_store.hpp"

namespace {

class DropSink : public base::logging::Sink {
 public:
  base::Status Write(std::string_view) override { return {}; }
};

struct Bus {
  Bus() {
    base::logging::SetSink(std::make_shared<DropSink>());
    base::logging::SetLevel(base::logging::Level::kInfo);
    if (auto st = transport->Start(); !st) throw std::runtime_error(st.error().text());
  }
  sim::Broker broker;
  std::unique_ptr<bus::MqttTransport> transport =
      bus::NewMqttTransport(broker.Uri(), "process-bench", "", "", true, 1, 1);
};

Bus& shared_bus() {
  static Bus bus;
  return bus;
}

// One user and one home; rooms of up to five heaters each. `shift` moves
// every temperature, target and energy value.
cloud::StateResponse state_with(std::int32_t heaters, std::int32_t shift) {
  std::vector<cloud::StateRoom> rooms;
  for (std::int32_t i = 0; i < heaters; ++i) {
    if (i % 5 == 0) {
      cloud::StateRoom room;
      room.ID = 3000 + i / 5;
      room.HeatingEnabled = true;
      room.Temperature = 2000 + shift + i;
      room.TargetTemperature = 2100 + shift;
      room.Devices = std::vector<cloud::StateDevice>{};
      rooms.push_back(std::move(room));
    }
    cloud::StateDevice device;
    device.ID = 4000 + i;
    device.PowerUsage.Energy = 1000 * i + shift;
    device.Online = true;
    rooms.back().Devices->push_back(device);
  }
  cloud::StateHome home{2001, std::move(rooms)};
  cloud::StateUser user{1001, "active", std::vector<cloud::StateHome>{std::move(home)}};
  cloud::StateResponse state;
  state.Users = std::vector<cloud::StateUser>{std::move(user)};
  return state;
}

void BM_ProcessEveryValueChanged(benchmark::State& st) {
  Bus& bus = shared_bus();
  const auto heaters = static_cast<std::int32_t>(st.range(0));
  const cloud::StateResponse states[2] = {state_with(heaters, 0), state_with(heaters, 1)};
  cloudtest::MemoryConfigStore store;
  auto processor = cloud::NewProcessor(store, *bus.transport);
  processor->ProcessInSession(states[1], store.Session());
  std::size_t i = 0;
  for (auto _ : st) processor->ProcessInSession(states[i++ % 2], store.Session());
  st.SetItemsProcessed(static_cast<std::int64_t>(st.iterations()) * heaters);
  st.counters["publishes/s"] =
      benchmark::Counter(static_cast<double>(st.iterations()) * 3 * heaters, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ProcessEveryValueChanged)->Arg(1)->Arg(50)->Arg(500)->Unit(benchmark::kMicrosecond);

void BM_ProcessNothingChanged(benchmark::State& st) {
  Bus& bus = shared_bus();
  const auto heaters = static_cast<std::int32_t>(st.range(0));
  const cloud::StateResponse state = state_with(heaters, 0);
  cloudtest::MemoryConfigStore store;
  auto processor = cloud::NewProcessor(store, *bus.transport);
  processor->ProcessInSession(state, store.Session());
  for (auto _ : st) processor->ProcessInSession(state, store.Session());
  st.SetItemsProcessed(static_cast<std::int64_t>(st.iterations()) * heaters);
}
BENCHMARK(BM_ProcessNothingChanged)->Arg(1)->Arg(50)->Arg(500)->Unit(benchmark::kMicrosecond);

}  // namespace
