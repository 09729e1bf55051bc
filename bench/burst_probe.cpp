// Burst probe over the bus: sends COUNT "cmd.app.get_manifest" requests to
// TOPIC at once (none waits for the broker's acknowledgement of another),
// each with a fresh "uid" and our reply topic as "resp_to", and counts the
// answers whose "corid" is one of them until every request is answered or
// none came for 10 s. Prints how many were answered and how many a second,
// from the first request sent to the last answer:
//
//   burst_probe [--qos Q] BROKER_URI TOPIC COUNT
//       -> "burst qos=1 n=10000 answered=10000 seconds=3.21 answers_per_s=3115"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <exception>
#include <set>
#include <string>
#include <vector>

#include "bus/message.hpp"
#include "sim/burst.hpp"
#include "sim/bus_recorder.hpp"

int main(int argc, char** argv) {
  try {
    int arg = 1;
    int qos = 1;
    if (arg + 1 < argc && std::string(argv[arg]) == "--qos") {
      qos = std::stoi(argv[arg + 1]);
      arg += 2;
    }
    if (argc - arg != 3) {
      std::fprintf(stderr, "usage: burst_probe [--qos Q] BROKER_URI TOPIC COUNT\n");
      return 2;
    }
    const std::string uri = argv[arg];
    const std::string topic = argv[arg + 1];
    const auto count = static_cast<std::size_t>(std::stoul(argv[arg + 2]));
    const std::string reply_topic = "pt:j1/mt:rsp/rt:app/rn:burst_probe/ad:1";
    sim::BusRecorder replies(uri, {reply_topic});

    std::set<std::string> uids;
    std::vector<std::string> payloads;
    for (std::size_t i = 0; i < count; ++i) {
      const std::string uid = bus::NewUuid();
      uids.insert(uid);
      payloads.push_back(nlohmann::json{{"type", "cmd.app.get_manifest"}, {"serv", "adax"}, {"val_t", "string"},
                                        {"val", "manifest_state"}, {"props", nullptr}, {"tags", nullptr},
                                        {"ver", "1"}, {"uid", uid}, {"src", "burst_probe"}, {"resp_to", reply_topic}}
                             .dump());
    }
    const auto start = std::chrono::steady_clock::now();
    sim::PublishBurst(uri, topic, payloads, qos, std::chrono::minutes(5));
    // Waits while answers keep coming: at most 10 s without a new one. The
    // time of the last arrival is taken as it comes.
    std::size_t seen = 0;
    auto last = start;
    for (std::size_t before = 0;; before = seen) {
      replies.WaitFor(
          [&](const std::vector<sim::Recorded>& all) {
            if (all.size() != seen) {
              seen = all.size();
              last = std::chrono::steady_clock::now();
            }
            return seen >= count;
          },
          std::chrono::seconds(10));
      if (seen >= count || seen == before) break;
    }
    std::size_t answered = 0;
    for (const auto& r : replies.Messages()) {
      const auto j = nlohmann::json::parse(r.payload, nullptr, false);
      if (!j.is_discarded() && uids.erase(j.value("corid", "")) > 0) ++answered;
    }
    const double seconds = std::chrono::duration<double>(last - start).count();
    std::printf("burst qos=%d n=%zu answered=%zu seconds=%.2f answers_per_s=%.0f\n", qos, count, answered, seconds,
                seconds > 0 ? static_cast<double>(answered) / seconds : 0.0);
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "burst_probe: %s\n", e.what());
    return 1;
  }
}
