// Compressing and decompressing a typical message ("j1c1" payloads).
#include <benchmark/benchmark.h>

#include "bus/msg_compressor.hpp"

namespace {

// Times compression and decompression of one small report, and of raw byte blocks at two sizes.
// This report is the source of all input, and each benchmark keeps one compressor across its
// iterations, so constructing it is not timed.
bus::QuibMessage report() {
  auto m = bus::NewMessage("evt.setpoint.report", "thermostat", "str_map",
                           bus::StrMap{{"temp", "21.5"}, {"type", "heat"}}, bus::Props{{"unit", "C"}});
  m.Source = "adax";
  return m;
}

void BM_CompressMessage(benchmark::State& state) {
  bus::MsgCompressor c;
  auto m = report();
  for (auto _ : state) {
    auto gz = c.CompressQuibMsg(m);
    benchmark::DoNotOptimize(gz);
  }
}
BENCHMARK(BM_CompressMessage);

void BM_DecompressMessage(benchmark::State& state) {
  bus::MsgCompressor c;
  // Compressed once up front, so the loop times only decompression and parsing.
  auto gz = *c.CompressQuibMsg(report());
  for (auto _ : state) {
    auto p = c.DecompressQuibMsg(gz);
    benchmark::DoNotOptimize(p.msg);
  }
}
BENCHMARK(BM_DecompressMessage);

void BM_CompressBytes(benchmark::State& state) {
  bus::MsgCompressor c;
  std::string data;
  while (data.size() < static_cast<std::size_t>(state.range(0))) data += *report().SerializeToJson();
  // Repeated reports overshoot the size and are cut to exactly 1024 or 65536 bytes, possibly
  // mid-message.
  data.resize(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto gz = c.CompressBinMsg(data);
    benchmark::DoNotOptimize(gz);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_CompressBytes)->Arg(1 << 10)->Arg(64 << 10);

}  // namespace
