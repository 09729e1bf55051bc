// One configuration save (backup and data file, each written to a temporary
// file, fsynced, renamed, directory fsynced) for a record the size of the
// adapter's configuration with 3 and with 50 heaters. The files go to
// ADAX_BENCH_DIR, or else the system's temporary directory: fsync costs what
// that file system makes it cost, so run it where the adapter keeps its data.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include "base/error.hpp"
#include "framework/storage.hpp"
#include "sim/temp_dir.hpp"

namespace {

// A record that writes a configuration-sized document.
struct Blob : storage::Record {
  nlohmann::ordered_json document;
  base::Status Overlay(const nlohmann::json&) override { return {}; }
  base::Result<nlohmann::ordered_json> ToJson() const override { return document; }
  std::function<void()> Checkpoint() override {
    return [this, kept = document]() { document = kept; };
  }
};

nlohmann::ordered_json Configuration(int heaters) {
  nlohmann::ordered_json j;
  j["mqtt_server_uri"] = "tcp://127.0.0.1:1883";
  j["poll_time_min"] = "5";
  j["user"] = 1001;
  nlohmann::ordered_json devices = nlohmann::ordered_json::array();
  nlohmann::ordered_json states = nlohmann::ordered_json::array();
  for (int i = 0; i < heaters; ++i) {
    devices.push_back({{"id", 4000 + i}, {"name", "Heater " + std::to_string(i)}, {"type", "heater"},
                       {"powerRating", 1000}});
    states.push_back({{"id", 4000 + i},
                      {"powerUsage", {{"timeFrom", 1700000000000}, {"timeTo", 1700000360000}, {"energy", 1200 + i}}},
                      {"online", true}});
  }
  j["configuration"] = {{"users", {{{"id", 1001}, {"homes", {{{"id", 2001}, {"rooms", {{{"devices", devices}}}}}}}}}}};
  j["state"] = {{"users", {{{"id", 1001}, {"homes", {{{"id", 2001}, {"rooms", {{{"devices", states}}}}}}}}}}};
  return j;
}

void BM_Save(benchmark::State& state) {
  const char* base = std::getenv("ADAX_BENCH_DIR");
  if (base != nullptr) std::filesystem::create_directories(base);
  sim::TempDir dir(base != nullptr ? (std::filesystem::path(base) / "adax-storage-bench").string()
                                   : std::string("adax-storage-bench"));
  Blob record;
  record.document = Configuration(static_cast<int>(state.range(0)));
  auto store = storage::New(record, dir.path().string(), "config.json");
  if (auto s = store->Save(); !s) {
    state.SkipWithError(s.error().text().c_str());
    return;
  }
  for (auto _ : state) {
    record.document["user"] = record.document["user"].get<int>() + 1;
    if (auto s = store->Save(); !s) {
      state.SkipWithError(s.error().text().c_str());
      return;
    }
  }
  state.counters["bytes"] = static_cast<double>(std::filesystem::file_size(dir.path() / "data/config.json"));
}
BENCHMARK(BM_Save)->Arg(3)->Arg(50)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
