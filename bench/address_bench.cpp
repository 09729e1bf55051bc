// Topic parsing and route matching, run for every inbound message.
#include <benchmark/benchmark.h>

#include "bus/address.hpp"

namespace {

// Times matching a device topic against routes, parsing that topic into an address, and
// serializing an address built from fields. The first two benchmarks share this topic, while the
// third fills in its own fields inside the timed loop. Results pass through DoNotOptimize so the
// compiler cannot drop the work.
const char* kTopic = "pt:j1/mt:cmd/rt:dev/rn:adax/ad:1/sv:thermostat/ad:12345";

void BM_RouteIncludesTopic(benchmark::State& state) {
  const char* routes[] = {"pt:j1/mt:cmd/rt:dev/rn:adax/ad:1/#", "pt:j1/mt:cmd/rt:ad/rn:adax/ad:1",
                          "pt:j1/+/rt:dev/rn:adax/ad:1/sv:+/ad:+"};
  for (auto _ : state) {
    for (const char* r : routes) benchmark::DoNotOptimize(bus::RouteIncludesTopic(r, kTopic));
  }
  // Items are route checks, not passes: 10 iterations count as 30, so the 3 must equal the length
  // of routes.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * 3);
}
BENCHMARK(BM_RouteIncludesTopic);

void BM_ParseTopic(benchmark::State& state) {
  for (auto _ : state) {
    auto a = bus::NewAddressFromString(kTopic);
    benchmark::DoNotOptimize(a);
  }
}
BENCHMARK(BM_ParseTopic);

void BM_SerializeAddress(benchmark::State& state) {
  for (auto _ : state) {
    bus::Address a{.MsgType = "evt", .ResourceType = "dev", .ResourceName = "adax", .ResourceAddress = "1",
                   .ServiceName = "sensor_temp", .ServiceAddress = "12345"};
    auto t = a.Serialize();
    benchmark::DoNotOptimize(t);
  }
}
BENCHMARK(BM_SerializeAddress);

}  // namespace
