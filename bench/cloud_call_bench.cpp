// The cost of one heater cloud call (the state fetch) against the local fake
// heater cloud, over TLS with a certificate made here when the openssl tool is
// there, otherwise over plain HTTP: on a new connection for every call, and
// on a kept one. Google Benchmark prints wall time and CPU time per call (the
// CPU of the calling thread, where all of the client's work happens).
//
// "Memory" prints the resident set of this process (VmRSS and its peak
// VmHWM, in KiB) before the first call and after calls on a kept connection,
// with the certificate store dropped after each handshake and kept.
//
//   build/bench/cloud_call_bench

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include <unistd.h>

#include "cloud/http.hpp"
#include "sim/fake_heater_cloud.hpp"

namespace {

struct Setup {
  std::filesystem::path dir;
  std::unique_ptr<sim::FakeHeaterCloud> cloud;
  std::string ca_file;  // the system's store plus the certificate made here
  bool tls = false;

  ~Setup() {
    cloud.reset();
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
};

Setup& setup() {
  static std::unique_ptr<Setup> s = [] {
    auto made = std::make_unique<Setup>();
    Setup& out = *made;
    out.dir = std::filesystem::temp_directory_path() / ("cloud_call_bench." + std::to_string(::getpid()));
    std::filesystem::create_directories(out.dir);
    const std::string cert = (out.dir / "cert.pem").string();
    const std::string key = (out.dir / "key.pem").string();
    const std::string command =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 -subj /CN=127.0.0.1 "
        "-addext subjectAltName=IP:127.0.0.1 -keyout " + key + " -out " + cert + " >/dev/null 2>&1";
    if (std::system(command.c_str()) == 0) {
      out.cloud = std::make_unique<sim::FakeHeaterCloud>(sim::FakeHeaterCloud::DefaultScenario(),
                                                         sim::TlsFiles{cert, key});
      out.tls = true;
      // A store the size of the system's, so that its memory shows.
      out.ca_file = (out.dir / "ca.pem").string();
      std::ofstream ca(out.ca_file);
      ca << std::ifstream("/etc/ssl/certs/ca-certificates.crt").rdbuf() << std::ifstream(cert).rdbuf();
    } else {
      out.cloud = std::make_unique<sim::FakeHeaterCloud>(sim::FakeHeaterCloud::DefaultScenario());
    }
    std::printf("fake heater cloud at %s (%s)\n", out.cloud->Url().c_str(), out.tls ? "TLS" : "plain HTTP");
    return made;
  }();
  return *s;
}

cloud::http::Request state_request() {
  cloud::http::Request request{"POST", setup().cloud->Url() + std::string(sim::PathOf(sim::HeaterEndpoint::kState)),
                               {}, R"({"userIds":[1001],"withTemperatures":true,"withPowerUsage":true})"};
  request.AddHeader("Content-Type", "application/json");
  return request;
}

void call(benchmark::State& state, bool keep) {
  cloud::http::Client::Options options;
  options.ca_file = setup().ca_file;
  options.keep_connections = keep;
  cloud::http::Client client(cloud::http::Client::kDefaultTimeout, cloud::http::Client::kMaxBodyBytes, options);
  const auto request = state_request();
  for (auto _ : state) {
    auto response = client.Do(request);
    if (!response || response->status != 200) {
      state.SkipWithError(response ? "status not 200" : response.error().text().c_str());
      break;
    }
    benchmark::DoNotOptimize(response->body.data());
    setup().cloud->ClearRequests();
  }
}

long status_kib(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::strtol(line.c_str() + std::string(key).size() + 1, nullptr, 10);
  }
  return -1;
}

// Runs once and first, before the other benchmarks have grown the process:
// the figures are of one process, before and after.
void BM_Memory(benchmark::State& state) {
  for (auto _ : state) {
    for (bool keep_ca : {false, true}) {
      const long rss_before = status_kib("VmRSS");
      const long hwm_before = status_kib("VmHWM");
      cloud::http::Client::Options options;
      options.ca_file = setup().ca_file;
      options.keep_ca_store = keep_ca;
      auto client = std::make_unique<cloud::http::Client>(cloud::http::Client::kDefaultTimeout,
                                                          cloud::http::Client::kMaxBodyBytes, options);
      const auto request = state_request();
      for (int i = 0; i < 20; ++i) benchmark::DoNotOptimize(client->Do(request).ok());
      const long rss_kept = status_kib("VmRSS");
      const long hwm_kept = status_kib("VmHWM");
      client.reset();
      std::printf("memory, CA store %s: VmRSS %ld KiB before, %ld KiB with a kept connection, %ld KiB after it "
                  "went; VmHWM %ld KiB before, %ld KiB after\n",
                  keep_ca ? "kept" : "dropped", rss_before, rss_kept, status_kib("VmRSS"), hwm_before, hwm_kept);
      setup().cloud->ClearRequests();
    }
  }
}
BENCHMARK(BM_Memory)->Iterations(1);

void BM_StateCallNewConnection(benchmark::State& state) { call(state, false); }
void BM_StateCallKeptConnection(benchmark::State& state) { call(state, true); }
BENCHMARK(BM_StateCallNewConnection)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_StateCallKeptConnection)->Unit(benchmark::kMicrosecond)->UseRealTime();



}  // namespace
