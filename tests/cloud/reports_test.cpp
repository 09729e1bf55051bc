// Device report messages: addresses, and each report's JSON as both senders
// build it (single precision for the processor, double for the handlers).

#include "cloud/reports.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <string>

namespace {

using nlohmann::json;

// A message that can't be serialised records a test failure and yields a null value, so the caller
// goes on without dereferencing an error.
json wire(const bus::QuibMessage& msg) {
  auto text = msg.SerializeToJson();
  EXPECT_TRUE(text.ok());
  return text.ok() ? json::parse(*text) : json();
}

// The device ID becomes the last part of the topic in plain decimal, sign included, so zero and
// negative IDs need no special form: -5 gives ad:-5.
TEST(DeviceAddress, ServiceTopicsOfAHeater) {
  struct Case {
    const char* service;
    std::int32_t device;
    const char* topic;
  };
  const Case cases[] = {
      {cloud::kServiceSensorTemp, 1234, "pt:j1/mt:evt/rt:dev/rn:adax/ad:1/sv:sensor_temp/ad:1234"},
      {cloud::kServiceThermostat, 7, "pt:j1/mt:evt/rt:dev/rn:adax/ad:1/sv:thermostat/ad:7"},
      {cloud::kServiceMeterElec, -5, "pt:j1/mt:evt/rt:dev/rn:adax/ad:1/sv:meter_elec/ad:-5"},
      {cloud::kServiceMeterElec, 0, "pt:j1/mt:evt/rt:dev/rn:adax/ad:1/sv:meter_elec/ad:0"},
  };
  for (const auto& c : cases) {
    auto addr = cloud::DeviceEventAddress(c.service, cloud::ThingAddress(c.device));
    EXPECT_EQ(addr.Serialize(), c.topic);
  }
}

// Each row's message is built inside the loop, so `request` must stay alive until then, as the
// handler rows capture it by reference. Processor reports are sent unasked, while handler reports
// answer the request, except for the setpoint after a set, which is given a null pointer.
TEST(DeviceReports, EachReportAsSent) {
  bus::QuibMessage request = bus::NewMessage("cmd.sensor.get_report", "sensor_temp", "null", {});
  // With an empty UID the corid check in the loop could not tell an answer from an unasked report.
  ASSERT_FALSE(request.UID.empty());
  const json unit_c = {{"unit", "C"}};
  const json unit_kwh = {{"unit", "kWh"}};
  // The temperature inside a setpoint is text, not a number, so its trailing zeros count in the
  // comparison.
  auto setpoint = [](const char* temp) { return json{{"temp", temp}, {"type", "heat"}, {"unit", "C"}}; };

  struct Case {
    const char* name;
    std::function<bus::QuibMessage()> build;
    const char* type;
    const char* serv;
    const char* val_t;
    std::string val;  // the JSON text of "val" exactly as written
    json props;
    bool answers_request;
  };
  // The same reading can look different by path. 2137 in single precision is written 21.37 as a
  // number but 21.370001 with the setpoint's six decimals. 123456789 Wh needs nine digits, more
  // than single precision holds here, so the processor sends 123456.79 and the handler, in double
  // precision, 123456.789.
  const Case cases[] = {
      {"processor temperature", [] { return cloud::ProcessorTemperatureReport(cloud::SingleCelsius(2150)); },
       "evt.sensor.report", "sensor_temp", "float", "21.5", unit_c, false},
      {"processor temperature, single precision", [] { return cloud::ProcessorTemperatureReport(cloud::SingleCelsius(2137)); },
       "evt.sensor.report", "sensor_temp", "float", "21.37", unit_c, false},
      {"processor negative temperature", [] { return cloud::ProcessorTemperatureReport(cloud::SingleCelsius(-250)); },
       "evt.sensor.report", "sensor_temp", "float", "-2.5", unit_c, false},
      {"processor setpoint", [] { return cloud::ProcessorSetpointReport(cloud::SingleCelsius(2000)); },
       "evt.setpoint.report", "thermostat", "str_map", setpoint("20.000000").dump(), json(), false},
      {"processor setpoint, single precision", [] { return cloud::ProcessorSetpointReport(cloud::SingleCelsius(2137)); },
       "evt.setpoint.report", "thermostat", "str_map", setpoint("21.370001").dump(), json(), false},
      {"processor meter", [] { return cloud::ProcessorMeterReport(cloud::SingleKwh(1234)); },
       "evt.meter.report", "meter_elec", "float", "1.234", unit_kwh, false},
      {"processor meter, zero", [] { return cloud::ProcessorMeterReport(cloud::SingleKwh(0)); },
       "evt.meter.report", "meter_elec", "float", "0", unit_kwh, false},
      {"processor meter, large energy loses digits", [] { return cloud::ProcessorMeterReport(cloud::SingleKwh(123456789)); },
       "evt.meter.report", "meter_elec", "float", "123456.79", unit_kwh, false},
      {"handler temperature", [&] { return cloud::HandlerTemperatureReport(cloud::DoubleCelsius(2159), request); },
       "evt.sensor.report", "sensor", "float", "21.59", unit_c, true},
      {"handler meter, large energy keeps digits", [&] { return cloud::HandlerMeterReport(cloud::DoubleKwh(123456789), request); },
       "evt.meter.report", "meter", "float", "123456.789", unit_kwh, true},
      {"handler setpoint answer", [&] { return cloud::HandlerSetpointReport(cloud::DoubleCelsius(2150), &request); },
       "evt.setpoint.report", "thermostat", "str_map", setpoint("21.500000").dump(), json(), true},
      {"handler setpoint, double precision", [&] { return cloud::HandlerSetpointReport(cloud::DoubleCelsius(2137), &request); },
       "evt.setpoint.report", "thermostat", "str_map", setpoint("21.370000").dump(), json(), true},
      {"handler setpoint after a set", [] { return cloud::HandlerSetpointReport(35, nullptr); },
       "evt.setpoint.report", "thermostat", "str_map", setpoint("35.000000").dump(), json(), false},
      {"mode", [&] { return cloud::ModeReport(request); },
       "evt.mode.report", "thermostat", "string", "\"heat\"", json(), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bus::QuibMessage msg = c.build();
    auto text = msg.SerializeToJson();
    ASSERT_TRUE(text.ok());
    // Compared as text because parsing would hide how the number was written. The name in front
    // and the comma behind pin both ends, so an expected 21.5 can't match 21.59.
    EXPECT_NE(text->find("\"val\":" + c.val + ","), std::string::npos) << *text;
    json j = wire(msg);
    EXPECT_EQ(j["type"], c.type);
    EXPECT_EQ(j["serv"], c.serv);
    EXPECT_EQ(j["val_t"], c.val_t);
    EXPECT_EQ(j["props"], c.props);
    EXPECT_EQ(j["tags"], json());
    EXPECT_EQ(j["ver"], "1");
    // An unasked report carries an empty corid rather than a null one.
    EXPECT_EQ(j["corid"], c.answers_request ? request.UID : "");
    EXPECT_FALSE(j["uid"].get<std::string>().empty());
    // Even an answer has a UID of its own; the request's UID appears only in corid.
    EXPECT_NE(j["uid"], request.UID);
  }
}

// The single-precision value nearest to 21.37 lies slightly above it, which shows in the sixth
// decimal; the error in double precision is too small to show. The notation is fixed, so 1e7 is
// written out without an exponent.
TEST(DeviceReports, SetpointTextHasSixDecimalsAtTheGivenPrecision) {
  EXPECT_EQ(cloud::SetpointText(cloud::SingleCelsius(2137)), "21.370001");
  EXPECT_EQ(cloud::SetpointText(cloud::DoubleCelsius(2137)), "21.370000");
  EXPECT_EQ(cloud::SetpointText(cloud::SingleCelsius(-250)), "-2.500000");
  EXPECT_EQ(cloud::SetpointText(1e7), "10000000.000000");
}

}  // namespace
