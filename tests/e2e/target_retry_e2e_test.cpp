// The real adax with its own back-off: a new target the heater cloud refuses
// for the moment lands after the cloud's Retry-After and is reported; one it
// refuses for good is answered with the heater's stored target.

#include "e2e/harness.hpp"

namespace e2e {
namespace {

TEST_F(Hub, ARefusedTargetLandsAfterRetryAfterOrTheStoredTargetIsReported) {
  StoreUser(kUser);
  StartAdapter();
  ASSERT_TRUE(cloud_->WaitForRequests(sim::HeaterEndpoint::kState, 1, 20s));
  ASSERT_TRUE(WaitFor(DeviceTopic("evt", "meter_elec", "4003"), "evt.meter.report").size() == 1u);

  struct Case {
    int status;
    std::size_t calls;   // control calls until the report
    const char* report;  // "temp" of the one report
  };
  const Case cases[] = {
      {429, 2, "23.500000"},
      {400, 1, "18.000000"},  // the bedroom's stored target
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    cloud_->ClearRequests();
    recorder_->Clear();
    cloud_->SetFault(sim::HeaterEndpoint::kControl,
                     {.status = c.status, .body = "no", .times = 1, .headers = {{"Retry-After", "1"}}});
    Send(DeviceTopic("cmd", "thermostat", "4003"), "thermostat", "cmd.setpoint.set", "str_map",
         json{{"type", "heat"}, {"temp", "23.5"}, {"unit", "C"}});
    auto setpoints = WaitFor(DeviceTopic("evt", "thermostat", "4003"), "evt.setpoint.report");
    ASSERT_EQ(setpoints.size(), 1u);
    EXPECT_EQ(setpoints[0]["val"]["temp"], c.report);
    const auto control = cloud_->RequestsTo(sim::HeaterEndpoint::kControl);
    EXPECT_EQ(control.size(), c.calls);
    for (const auto& r : control) {
      EXPECT_EQ(r.body, R"({"users":[{"id":1001,"homes":[{"id":2001,"rooms":[{"id":3002,"targetTemperature":2350}]}]}]})");
    }
  }
}

}  // namespace
}  // namespace e2e
