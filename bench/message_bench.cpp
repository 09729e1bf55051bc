// Parsing a typical inbound command and writing a typical report.
#include <benchmark/benchmark.h>

#include "bus/message.hpp"
#include "bus/inclusion_report.hpp"

namespace {

// Times the two directions of the message codec separately: JSON bytes to a message, and a message
// to JSON. The parse benchmarks read a fixed payload prepared before the loop, one with a string
// map as its value and one with a nested object. The serialize benchmarks differ in what they
// leave outside the timed loop, which decides whether message construction counts in the result.
const std::string kCommand =
    R"({"serv":"thermostat","type":"cmd.setpoint.set","val_t":"str_map","val":{"temp":"21.5","type":"heat"},)"
    R"("props":null,"tags":null,"resp_to":"pt:j1/mt:rsp/rt:app/rn:vinculum/ad:1","src":"app",)"
    R"("ver":"1","uid":"6a0b6a2e-1c4b-4c55-9f43-0f5d7e3c2b11","corid":"","ctime":"2024-03-05T14:07:09.12+01:00"})";

void BM_ParseCommand(benchmark::State& state) {
  for (auto _ : state) {
    auto p = bus::NewMessageFromBytes(kCommand);
    benchmark::DoNotOptimize(p.msg);
  }
  // Throughput is counted in bytes of JSON input, the whole payload once per iteration.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(kCommand.size()));
}
BENCHMARK(BM_ParseCommand);

void BM_ParseObjectCommand(benchmark::State& state) {
  const std::string payload =
      R"({"serv":"adax","type":"cmd.auth.login","val_t":"object","val":{"access_token":"a.b.c","refresh_token":"r",)"
      R"("expires_in":3600,"scope":"","token_type":"Bearer"},"props":null,"tags":null,"ver":"1","uid":"u","corid":"","ctime":"c"})";
  for (auto _ : state) {
    auto p = bus::NewMessageFromBytes(payload);
    benchmark::DoNotOptimize(p.msg);
  }
}
BENCHMARK(BM_ParseObjectCommand);

void BM_SerializeReport(benchmark::State& state) {
  // Built once before the loop, so only SerializeToJson is timed.
  auto m = bus::NewMessage("evt.sensor.report", "sensor_temp", "float", 21.37f, bus::Props{{"unit", "C"}});
  m.Source = "adax";
  for (auto _ : state) {
    auto out = m.SerializeToJson();
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_SerializeReport);

void BM_NewMessageAndSerialize(benchmark::State& state) {
  for (auto _ : state) {
    // Construction, including the string map, is deliberately inside the loop here, so the figure
    // covers the full cost of a new report.
    auto m = bus::NewMessage("evt.setpoint.report", "thermostat", "str_map",
                             bus::StrMap{{"temp", "21.5"}, {"type", "heat"}});
    auto out = m.SerializeToJson();
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_NewMessageAndSerialize);

void BM_SerializeInclusionReport(benchmark::State& state) {
  bus::ThingInclusionReport r;
  r.Address = "12345";
  r.ProductName = "Heater";
  // Services must hold a vector before the loop below pushes through it with ->.
  r.Services = std::vector<bus::Service>{};
  for (const char* name : {"thermostat", "sensor_temp", "meter_elec"}) {
    bus::Service s;
    s.Name = name;
    s.Address = std::string("/rt:dev/rn:adax/ad:1/sv:") + name + "/ad:12345";
    s.Enabled = true;
    s.Interfaces = std::vector<bus::Interface>{{"in", "cmd.x.get_report", "null", "1"},
                                               {"out", "evt.x.report", "float", "1"}};
    r.Services->push_back(s);
  }
  // The report is wrapped by AsObject once, outside the timing; iterations measure only writing
  // the nested services and interfaces.
  auto m = bus::NewMessage("evt.thing.inclusion_report", "adax", "object", bus::AsObject(r));
  for (auto _ : state) {
    auto out = m.SerializeToJson();
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_SerializeInclusionReport);

}  // namespace
