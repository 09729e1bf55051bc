#pragma once
// The hub's scripted conversation with the adapter: discovery, the app's
// state, the manifest, a login, the inclusion reports and first reports,
// report requests, a new target temperature and a sync. Each step sends what
// the hub sends, waits for the adapter's answer and checks it against the
// heater cloud's house; the script stops at the first step that fails.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "hub_bus.hpp"
#include "sim/fake_heater_cloud.hpp"
#include "sim/process.hpp"
#include "transcript.hpp"

namespace hubsim {

struct StepResult {
  std::string name;
  bool ok = false;
  std::string why;  // what went wrong, empty when ok
};

// Durations of the script; the defaults leave the adapter ample time on a
// slow machine.
struct ScriptTimes {
  std::chrono::milliseconds start = std::chrono::seconds(60);  // until the adapter waits for a login
  std::chrono::milliseconds step = std::chrono::seconds(20);   // for the answers of one step
};

class Script {
 public:
  // `stopping` tells the script to give up (Ctrl-C).
  Script(HubBus& hub, sim::FakeHeaterCloud& cloud, sim::Process& adapter, Transcript& out,
         std::function<bool()> stopping, ScriptTimes times = {});

  // Runs the steps in order until one fails; the results of the steps run.
  std::vector<StepResult> Run();

  // How many steps the script has.
  std::size_t StepCount();

 private:
  using Check = std::optional<std::string>;  // nullopt: the step went as expected; otherwise why not
  struct Step {
    std::string name;
    std::function<Check()> run;
  };
  std::vector<Step> steps();

  bool aborted();
  std::string why_aborted();
  // Waits for the reply of `type` to the request `uid` on the hub's reply topic.
  // The first message since `mark` of `type` on `topic` that answers the request `uid`.
  std::optional<Seen> reply_to(std::size_t mark, const std::string& uid, const std::string& type,
                               const std::string& topic = kReplyTopic);

  Check adapter_starts();
  Check discovery();
  Check state(const std::string& app, const std::string& auth);
  Check manifest_logged_out();
  Check login();
  Check inclusion_reports();
  Check first_reports();
  Check temperature_request();
  Check meter_request();
  // Asks one heater's `service` for its report and checks the value against `want`.
  Check report_request(std::int32_t id, const std::string& service, const std::string& cmd,
                       const std::string& evt, double want);
  Check new_target();
  Check sync();

  HubBus& hub_;
  sim::FakeHeaterCloud& cloud_;
  sim::Process& adapter_;
  Transcript& out_;
  std::function<bool()> stopping_;
  ScriptTimes times_;
  std::size_t login_mark_ = 0;
  std::optional<int> adapter_status_;
};

}  // namespace hubsim
