/*
 * Sends the adapter commands over the bus and judges its answers against the simulated cloud's own
 * data. Run() takes the methods listed in steps() in order; each hands back a Check, empty when
 * all went well and otherwise the reason for the failure. A step that sends a command first notes
 * how many messages the hub has, then looks only at what arrived after that mark. The order
 * matters: login() sets the mark from which the two steps after it read, and sync() expects the
 * target that new_target() has set. The first failure keeps the remaining steps from running.
 */
#include "script.hpp"

#include <fmt/format.h>

#include <cmath>
#include <cstdlib>
#include <map>
#include <utility>

#include "house.hpp"

namespace hubsim {

namespace {

using nlohmann::json;

// A number as the adapter writes it, compared at the precision it was sent in.
bool same_number(double got, double want) { return std::fabs(got - want) <= 1e-5 * std::max(1.0, std::fabs(want)); }

// Takes a JSON number or a string that is a number from end to end; anything else gives nothing,
// which callers treat as a wrong value.
std::optional<double> number_of(const json& value) {
  if (value.is_number()) return value.get<double>();
  if (value.is_string()) {
    const std::string text = value.get<std::string>();
    char* end = nullptr;
    double d = std::strtod(text.c_str(), &end);
    // "21.5" leaves `end` on the terminator and passes. "21.5 C" stops early, and text without a
    // number leaves `end` at the start, so both give nothing. "nan" does pass, but same_number()
    // then fails, as comparisons with NaN are false.
    if (end != text.c_str() && *end == '\0') return d;
  }
  return std::nullopt;
}

// A missing key or a non-object gives "" instead of an exception, so a malformed answer becomes a
// failed step with a readable reason. Values that are not strings go through Compact().
std::string text(const json& j, const char* key) {
  if (!j.is_object() || !j.contains(key)) return "";
  return j[key].is_string() ? j[key].get<std::string>() : Compact(j[key]);
}

// Whole seconds only: 1500 ms reads "1 s".
std::string seconds_text(std::chrono::milliseconds d) { return fmt::format("{} s", d.count() / 1000); }

// Messages of `type` on `topic`, in arrival order.
std::vector<Seen> select(const std::vector<Seen>& seen, const std::string& topic, const std::string& type) {
  std::vector<Seen> out;
  for (const auto& s : seen) {
    if (s.topic == topic && s.Type() == type) out.push_back(s);
  }
  return out;
}

// Read anew from the cloud at each call, so a caller gets the values of that moment and must fetch
// them before an action if it needs the old ones.
std::vector<HeaterView> heaters(const sim::FakeHeaterCloud& cloud) { return HeatersOf(cloud.Scenario(), kUser); }

// 2150 gives 21.5; the divisor is a double so that the fraction survives.
double degrees(std::int32_t hundredths) { return hundredths / 100.0; }
double kwh(std::int32_t wh) { return wh / 1000.0; }

}  // namespace

Script::Script(HubBus& hub, sim::FakeHeaterCloud& cloud, sim::Process& adapter, Transcript& out,
               std::function<bool()> stopping, ScriptTimes times)
    : hub_(hub), cloud_(cloud), adapter_(adapter), out_(out), stopping_(std::move(stopping)), times_(times) {}

// The positions are part of the test: the first state check and the manifest check hold only
// before the login, the report checks only after it. A new step that needs the user's heaters on
// the bus belongs below the login. The list is built on every call, and building it runs nothing.
std::vector<Script::Step> Script::steps() {
  return {
      {"the adapter starts and gets the hub token", [this] { return adapter_starts(); }},
      {"discovery", [this] { return discovery(); }},
      {"the app's state before the login", [this] { return state("NOT_CONFIGURED", "NOT_AUTHENTICATED"); }},
      {"the manifest while not logged in", [this] { return manifest_logged_out(); }},
      {"a login with a token set", [this] { return login(); }},
      {"an inclusion report for every heater", [this] { return inclusion_reports(); }},
      {"the first report of every value", [this] { return first_reports(); }},
      {"the app's state after the login", [this] { return state("RUNNING", "AUTHENTICATED"); }},
      {"a temperature report request", [this] { return temperature_request(); }},
      {"a meter report request", [this] { return meter_request(); }},
      {"a new target temperature reaches the heater cloud", [this] { return new_target(); }},
      {"a sync", [this] { return sync(); }},
  };
}

// Skipped steps add no result, so the returned list can be shorter than StepCount(). The caller
// has to compare its passes with StepCount(), not with the list's size.
std::vector<StepResult> Script::Run() {
  const auto all = steps();
  std::vector<StepResult> results;
  for (std::size_t i = 0; i < all.size(); ++i) {
    const std::string& name = all[i].name;
    // As nothing is added after a failure, back() stays the failed step and all later ones end up
    // here. If step 5 fails, there are 5 results, and steps 6 to 12 are noted as not run.
    if (!results.empty() && !results.back().ok) {
      out_.Note(fmt::format("not run {}. {}", i + 1, name));
      continue;
    }
    out_.Note(fmt::format("==== {}. {}", i + 1, name));
    Check outcome = all[i].run();
    // A step cut short by Ctrl-C or by the adapter's end would report a timeout; the real cause
    // replaces that text. A step that passed stays passed even if the stop came meanwhile.
    if (outcome && aborted()) outcome = why_aborted();
    StepResult result{name, !outcome.has_value(), outcome.value_or("")};
    out_.Note(result.ok ? fmt::format("OK      {}. {}", i + 1, name)
                        : fmt::format("FAILED  {}. {}: {}", i + 1, name, result.why));
    results.push_back(std::move(result));
  }
  return results;
}

std::size_t Script::StepCount() { return steps().size(); }

// Polled from inside the waits, so that neither a stop nor a dead adapter has to sit out the full
// timeout. The exit status is kept once known, both to answer later calls and for why_aborted() to
// name.
bool Script::aborted() {
  if (stopping_()) return true;
  if (!adapter_status_ && !adapter_.Running()) adapter_status_ = adapter_.Wait(std::chrono::milliseconds(0));
  return adapter_status_.has_value();
}

// Meaningful only after aborted() returned true; without a recorded exit status it says
// "interrupted".
std::string Script::why_aborted() {
  if (adapter_status_) return fmt::format("the adapter ended with exit status {}", *adapter_status_);
  return "interrupted";
}

// Waits for the message whose correlation id is the request's uid, so an unprompted report of the
// same type is not taken for the answer. `mark` must be taken before the request is sent, or a
// quick answer could fall before it. Nothing comes back on a timeout or an abort alike.
std::optional<Seen> Script::reply_to(std::size_t mark, const std::string& uid, const std::string& type,
                                     const std::string& topic) {
  std::optional<Seen> found;
  // The predicate also copies the match into `found`, which alone tells success from a timeout
  // afterwards.
  hub_.WaitFor(
      mark,
      [&](const std::vector<Seen>& seen) {
        for (const auto& s : seen) {
          if (s.topic == topic && s.Type() == type && s.Corid() == uid) {
            found = s;
            return true;
          }
        }
        return false;
      },
      times_.step, [this] { return aborted(); });
  return found;
}

// Readiness is read from the adapter's output, matched word for word: if that log line is
// reworded, this step times out.
Script::Check Script::adapter_starts() {
  const auto deadline = std::chrono::steady_clock::now() + times_.start;
  bool waiting = false;
  // Waits in slices of 200 ms, so that an abort is noticed between them. `waiting` is still false
  // when the deadline breaks the loop.
  while (!(waiting = adapter_.WaitForOutput("<main> the adapter needs to be configured", std::chrono::milliseconds(200)))) {
    if (aborted()) return why_aborted();
    if (std::chrono::steady_clock::now() >= deadline) break;
  }
  if (!waiting) return "the adapter did not come to wait for a login within " + seconds_text(times_.start);
  // Reads from the very first message, as the token exchange belongs to the start-up and may be
  // over before this line. Either message may come first; only their presence counts.
  const auto seen = hub_.Since(0);
  bool asked = false;
  bool answered = false;
  for (const auto& s : seen) {
    asked = asked || s.Type() == "cmd.clbridge.get_auth_token";
    answered = answered || s.Type() == "evt.clbridge.auth_token_report";
  }
  if (!asked) return std::string("the adapter started without asking the cloud bridge for the hub token");
  if (!answered) return std::string("the cloud bridge's answer was not seen on the bus");
  return std::nullopt;
}

// Unlike the requests that go through reply_to(), this one takes the first report with the right
// topic and type, whatever its correlation id.
Script::Check Script::discovery() {
  const auto mark = hub_.Count();
  hub_.Send(kDiscoveryCmd, "system", "cmd.discovery.request", "null", nullptr, false);
  std::optional<Seen> report;
  hub_.WaitFor(
      mark,
      [&](const std::vector<Seen>& seen) {
        auto reports = select(seen, kDiscoveryEvt, "evt.discovery.report");
        if (!reports.empty()) report = reports.front();
        return report.has_value();
      },
      times_.step, [this] { return aborted(); });
  if (!report) return "no discovery report within " + seconds_text(times_.step);
  const json val = report->Val();
  if (text(val, "resource_name") != "adax") return "the report names the resource " + text(val, "resource_name");
  return std::nullopt;
}

// Serves before and after the login with different expectations, so the two runs together show
// that the login changed both fields.
Script::Check Script::state(const std::string& app, const std::string& auth) {
  const auto mark = hub_.Count();
  const auto uid = hub_.Send(kAdapterCmd, "adax", "cmd.app.get_state", "null", nullptr);
  auto reply = reply_to(mark, uid, "evt.app.state_report");
  if (!reply) return "no evt.app.state_report within " + seconds_text(times_.step);
  const json val = reply->Val();
  if (text(val, "app") != app || text(val, "auth") != auth) {
    return fmt::format("app {} and auth {}, expected {} and {}", text(val, "app"), text(val, "auth"), app, auth);
  }
  return std::nullopt;
}

Script::Check Script::manifest_logged_out() {
  const auto mark = hub_.Count();
  const auto uid = hub_.Send(kAdapterCmd, "adax", "cmd.app.get_manifest", "string", "manifest_state");
  auto reply = reply_to(mark, uid, "evt.app.manifest_report");
  if (!reply) return "no evt.app.manifest_report within " + seconds_text(times_.step);
  const json val = reply->Val();
  const json blocks = Field(val, "ui_blocks");
  // The array and size tests must stay in front: blocks[0] is evaluated only once exactly one
  // element is known to exist. `hidden` has to be a real false; null does not count as visible.
  if (!blocks.is_array() || blocks.size() != 1 || text(blocks[0], "id") != "log_in_message" ||
      Field(blocks[0], "hidden") != json(false)) {
    return "the UI blocks are not the visible log-in message alone: " + Compact(blocks);
  }
  // Only null passes, so even an empty array counts as offering something.
  if (!Field(val, "configs").is_null() || !Field(val, "ui_buttons").is_null()) {
    return std::string("configs or buttons are offered before the login");
  }
  if (text(Field(val, "auth"), "code_grant_login_page_url").empty()) {
    return std::string("the manifest names no login page");
  }
  return std::nullopt;
}

Script::Check Script::login() {
  // Kept in a member because inclusion_reports() and first_reports() look back to this point:
  // their messages may arrive before the login's own answer does.
  login_mark_ = hub_.Count();
  // The access token is the one main.cpp registers with the cloud for kUser, whose heaters the
  // later steps expect.
  const json tokens{{"access_token", kUserToken}, {"token_type", "bearer"}, {"expires_in", 3600},
                    {"refresh_token", "hubsim-refresh-token"}, {"scope", nullptr}};
  const auto uid = hub_.Send(kAdapterCmd, "adax", "cmd.auth.set_tokens", "object", tokens);
  auto reply = reply_to(login_mark_, uid, "evt.auth.status_report");
  if (!reply) return "no evt.auth.status_report within " + seconds_text(times_.step);
  const json val = reply->Val();
  if (text(val, "status") != "AUTHENTICATED") {
    return fmt::format("status {} {}", text(val, "status"), text(val, "error_text"));
  }
  return std::nullopt;
}

// Reports must come in the order of heaters(): report i is held against heater i, so a right set
// in another order fails.
Script::Check Script::inclusion_reports() {
  const auto expected = heaters(cloud_);
  std::vector<Seen> reports;
  hub_.WaitFor(
      login_mark_,
      [&](const std::vector<Seen>& seen) {
        reports = select(seen, kAdapterEvt, "evt.thing.inclusion_report");
        // Enough reports end the wait; the exact comparison below then also catches a surplus that
        // has arrived by that time.
        return reports.size() >= expected.size();
      },
      times_.step, [this] { return aborted(); });
  if (reports.size() != expected.size()) {
    return fmt::format("{} inclusion reports, expected {}", reports.size(), expected.size());
  }
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const json val = reports[i].Val();
    const std::string address = std::to_string(expected[i].id);
    if (text(val, "address") != address || text(val, "product_name") != expected[i].name) {
      return fmt::format("report {} is for {} \"{}\", expected {} \"{}\"", i + 1, text(val, "address"),
                         text(val, "product_name"), address, expected[i].name);
    }
  }
  return std::nullopt;
}

Script::Check Script::first_reports() {
  // These values hold still during the script, as far as main.cpp goes: it starts advancing the
  // house only after Run() has returned.
  const auto expected = heaters(cloud_);
  // For every heater the value each of its three services must report.
  struct Want {
    std::string topic;
    std::string type;
    std::string what;
    double value;
  };
  std::vector<Want> wants;
  for (const auto& h : expected) {
    wants.push_back({DeviceTopic("evt", "sensor_temp", h.id), "evt.sensor.report",
                     fmt::format("heater {} temperature", h.id), degrees(h.temperature)});
    wants.push_back({DeviceTopic("evt", "thermostat", h.id), "evt.setpoint.report",
                     fmt::format("heater {} target temperature", h.id), degrees(h.target_temperature)});
    wants.push_back({DeviceTopic("evt", "meter_elec", h.id), "evt.meter.report",
                     fmt::format("heater {} energy", h.id), kwh(h.energy_wh)});
  }
  // A setpoint report carries an object with the number under "temp"; the other two carry the bare
  // number.
  const auto value_of = [](const Seen& s) {
    const json val = s.Val();
    return s.Type() == "evt.setpoint.report" ? number_of(Field(val, "temp")) : number_of(val);
  };
  hub_.WaitFor(
      login_mark_,
      [&](const std::vector<Seen>& seen) {
        for (const auto& w : wants) {
          if (select(seen, w.topic, w.type).empty()) return false;
        }
        return true;
      },
      times_.step, [this] { return aborted(); });
  // Read again whether or not the wait succeeded, so that the loop can name the first value that
  // is missing or wrong.
  const auto seen = hub_.Since(login_mark_);
  for (const auto& w : wants) {
    auto reports = select(seen, w.topic, w.type);
    if (reports.empty()) return fmt::format("no report of the {} within {}", w.what, seconds_text(times_.step));
    auto got = value_of(reports.front());
    if (!got || !same_number(*got, w.value)) {
      return fmt::format("the {} was reported as {}, the cloud has {}", w.what, Compact(reports.front().Val()),
                         w.value);
    }
  }
  return std::nullopt;
}

// at() needs a second heater in the sample house, as meter_request() needs a fifth. With fewer it
// throws, which leaves Run() and ends in main()'s handler.
Script::Check Script::temperature_request() {
  const HeaterView h = heaters(cloud_).at(1);
  return report_request(h.id, "sensor_temp", "cmd.sensor.get_report", "evt.sensor.report", degrees(h.temperature));
}

Script::Check Script::meter_request() {
  const HeaterView h = heaters(cloud_).at(4);
  return report_request(h.id, "meter_elec", "cmd.meter.get_report", "evt.meter.report", kwh(h.energy_wh));
}

// `want` is the cloud's value from before the request. The answer must come on the event topic of
// the same service and heater, with the request's correlation id.
Script::Check Script::report_request(std::int32_t id, const std::string& service, const std::string& cmd,
                                     const std::string& evt, double want) {
  const auto mark = hub_.Count();
  const auto uid = hub_.Send(DeviceTopic("cmd", service, id), service, cmd, "null", nullptr);
  const auto report = reply_to(mark, uid, evt, DeviceTopic("evt", service, id));
  if (!report) return fmt::format("no {} for heater {} answering the request", evt, id);
  auto got = number_of(report->Val());
  if (!got || !same_number(*got, want)) {
    return fmt::format("reported {}, the cloud has {}", Compact(report->Val()), want);
  }
  return std::nullopt;
}

// Follows the change all the way: a control request reaches the cloud, the cloud's room takes the
// target, and the adapter reports it back on the bus.
Script::Check Script::new_target() {
  const auto all = heaters(cloud_);
  const HeaterView& h = all.at(2);
  // One and a half degrees warmer than the room's target now.
  const std::int32_t wanted = h.target_temperature + 150;
  // Built from integers to avoid rounding: 2100 + 150 = 2250 gives "22.50", and {:02} keeps the
  // zero in 2205, "22.05".
  const std::string temp = fmt::format("{}.{:02}", wanted / 100, wanted % 100);
  // Counted before the command goes out, so that earlier control requests do not pass for this
  // one.
  const auto controls = cloud_.CountOf(sim::HeaterEndpoint::kControl);
  const auto mark = hub_.Count();
  hub_.Send(DeviceTopic("cmd", "thermostat", h.id), "thermostat", "cmd.setpoint.set", "str_map",
            json{{"type", "heat"}, {"temp", temp}, {"unit", "C"}});

  const auto deadline = std::chrono::steady_clock::now() + times_.step;
  while (!cloud_.WaitForRequests(sim::HeaterEndpoint::kControl, controls + 1, std::chrono::milliseconds(200))) {
    if (aborted() || std::chrono::steady_clock::now() >= deadline) {
      return fmt::format("no control request reached the heater cloud within {}", seconds_text(times_.step));
    }
  }
  // The target belongs to the room, so every heater sharing it must show the new value. The
  // comparison is exact, in hundredths.
  for (const auto& now : heaters(cloud_)) {
    if (now.room == h.room && now.target_temperature != wanted) {
      return fmt::format("the cloud's room {} has the target {}, expected {}", h.room,
                         degrees(now.target_temperature), degrees(wanted));
    }
  }
  std::optional<Seen> report;
  hub_.WaitFor(
      mark,
      [&](const std::vector<Seen>& seen) {
        // Any setpoint report after the mark will do, not just a correlated one; the first is
        // checked, so a report of the old target would fail the step.
        auto reports = select(seen, DeviceTopic("evt", "thermostat", h.id), "evt.setpoint.report");
        if (!reports.empty()) report = reports.front();
        return report.has_value();
      },
      times_.step, [this] { return aborted(); });
  if (!report) return fmt::format("no evt.setpoint.report for heater {} after the set", h.id);
  auto got = number_of(Field(report->Val(), "temp"));
  if (!got || !same_number(*got, degrees(wanted))) {
    return fmt::format("the setpoint report says {}, expected {}", Compact(report->Val()), degrees(wanted));
  }
  return std::nullopt;
}

// The expected values are read after new_target() has run, so they include the raised target.
Script::Check Script::sync() {
  const auto all = heaters(cloud_);
  const auto mark = hub_.Count();
  const auto uid = hub_.Send(kAdapterCmd, "adax", "cmd.system.sync", "null", nullptr);
  auto reply = reply_to(mark, uid, "evt.app.config_action_report");
  if (!reply) return "no evt.app.config_action_report within " + seconds_text(times_.step);
  if (text(reply->Val(), "op_status") != "ok") return "op_status " + text(reply->Val(), "op_status");
  // The action report marks the end of the sync: there is no further wait, so reports that follow
  // it may be missed and the step would fail. A change to the adapter has to keep it last.
  const auto seen = hub_.Since(mark);
  const auto inclusions = select(seen, kAdapterEvt, "evt.thing.inclusion_report");
  if (inclusions.size() != all.size()) {
    return fmt::format("{} inclusion reports, expected {}", inclusions.size(), all.size());
  }
  // The sync reports every value afresh, the new target of the last step too.
  for (const auto& h : all) {
    auto setpoints = select(seen, DeviceTopic("evt", "thermostat", h.id), "evt.setpoint.report");
    if (setpoints.empty()) return fmt::format("no setpoint report for heater {}", h.id);
    auto got = number_of(Field(setpoints.front().Val(), "temp"));
    if (!got || !same_number(*got, degrees(h.target_temperature))) {
      return fmt::format("heater {}: the setpoint report says {}, the cloud has {}", h.id,
                         Compact(setpoints.front().Val()), degrees(h.target_temperature));
    }
  }
  return std::nullopt;
}

}  // namespace hubsim
