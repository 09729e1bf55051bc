#include "cloud/processor.hpp"

#include <fmt/format.h>

#include <functional>

#include "base/logger.hpp"
#include "cloud/describe.hpp"
#include "cloud/reports.hpp"
#include "cloud/walk.hpp"

namespace cloud {

namespace {

constexpr std::string_view kDroppedText =
    "<processor> state dropped: it was fetched for a login session that has ended";

// Log texts of one kind of value: changed (stored, new), unchanged
// (stored, new), nothing stored (new).
struct StepTexts {
  // step hands these texts to fmt at run time, so a placeholder without a matching argument throws
  // while logging instead of failing the build.
  const char* changed;
  const char* unchanged;
  const char* none;
};

constexpr StepTexts kTemperatureTexts{
    "<processor> temperature change detected or first run. existing temperature: [{:f}], new temperature: [{:f}]",
    "<processor> existing temperature: [{:f}]. new temperature: [{:f}]. no temperature change detected",
    "<processor> no existing temperature detected. new temperature: [{:f}]"};

constexpr StepTexts kTargetTexts{
    "<processor> target temperature change detected or first run. existing target temperature: [{:f}], new target "
    "temperature: [{:f}]",
    "<processor> existing target temperature: [{:f}]. new target temperature: [{:f}]. no target temperature change "
    "detected",
    "<processor> no existing target temperature detected. new target temperature: [{:f}]"};

constexpr StepTexts kEnergyTexts{
    "<processor> energy change detected or first run. existing energy: [{:f}], new energy: [{:f}]",
    "<processor> existing energy: [{:f}]. new energy: [{:f}]. no energy change detected",
    "<processor> no existing energy detected. new energy: [{:f}]"};

const StateRoom* find_room(const StateUser* user, std::int32_t home_id, std::int32_t room_id) {
  if (user == nullptr || !user->Homes) return nullptr;
  for (const auto& home : *user->Homes) {
    if (home.ID != home_id) continue;
    // A first match without rooms ends the search too, even if a later home has the same ID.
    if (!home.Rooms) return nullptr;
    for (const auto& room : *home.Rooms) {
      if (room.ID == room_id) return &room;
    }
    return nullptr;  // only the first home with that ID counts
  }
  return nullptr;
}

const StateDevice* find_device(const StateRoom* room, std::int32_t device_id) {
  if (room == nullptr || !room->Devices) return nullptr;
  for (const auto& device : *room->Devices) {
    if (device.ID == device_id) return &device;
  }
  return nullptr;
}

// One value of one heater: compare, log, publish.
void step(bus::Publisher& publisher, const StepTexts& texts, const char* service, std::int32_t device_id,
          float value, std::optional<float> stored, bool first,
          const std::function<bus::QuibMessage(float)>& build) {
  bus::QuibMessage msg = build(value);
  bus::Address addr = DeviceEventAddress(service, ThingAddress(device_id));
  const double v = value;
  if (stored) {
    const double s = *stored;
    if (*stored != value || first) {
      base::logging::Info(fmt::format(fmt::runtime(texts.changed), s, v));
    } else {
      base::logging::Info(fmt::format(fmt::runtime(texts.unchanged), s, v));
      return;
    }
  } else {
    base::logging::Info(fmt::format(fmt::runtime(texts.none), v));
  }
  if (auto st = publisher.Publish(addr, msg); !st) {
    base::logging::Error("<processor> publishing MQTT message", {{"error", st.error()}});
  }
}

}  // namespace

std::unique_ptr<Processor> NewProcessor(ConfigStore& config, bus::Publisher& publisher) {
  return std::make_unique<StateProcessor>(config, publisher);
}

void StateProcessor::run(const StateResponse& state, bool first, std::uint64_t session) {
  if (Count(state.Users) == 0) {
    // Nothing to compare or report; the stored state is kept rather than
    // replaced by an empty one.
    base::logging::Error("<processor> state holds no user");
    return;
  }
  if (config_.Session() != session) {
    base::logging::Info(std::string(kDroppedText));
    return;
  }

  // The new state is stored before its changes are reported, so that a
  // report request that follows a report is answered from the state the
  // report came from. A session that ended meanwhile (a logout) stores and
  // reports nothing; a store that failed still reports, and says so.
  const StateResponse previous = config_.GetAdaxState();
  auto stored = config_.SetAdaxStateIn(session, state);
  if (!stored) {
    base::logging::Error("setting the Adax state", {{"error", stored.error()}});
  } else if (!*stored) {
    base::logging::Info(std::string(kDroppedText));
    return;
  }
  report_changes(previous, state, first);
}

void StateProcessor::report_changes(const StateResponse& stored, const StateResponse& state, bool first) {
  if (base::logging::Enabled(base::logging::Level::kInfo)) {
    base::logging::Info("<processor> existing state: " + DescribeState(stored));
    base::logging::Info("<processor> new state: " + DescribeState(state));
  }

  // Stored values count only when the stored state holds exactly one user.
  const StateUser* stored_user = stored.IsValid() ? &stored.Users->front() : nullptr;
  // A room's stored counterpart is looked up once, when the walk enters it.
  const StateRoom* room_in_hand = nullptr;
  const StateRoom* stored_room = nullptr;
  ForEachDevice(state, [&](const StateHome& home, const StateRoom& room, const StateDevice& device) {
    if (&room != room_in_hand) {
      room_in_hand = &room;
      stored_room = find_room(stored_user, home.ID, room.ID);
    }
    std::optional<float> stored_temperature, stored_target, stored_energy;
    if (stored_room != nullptr) {
      stored_temperature = SingleCelsius(stored_room->Temperature);
      stored_target = SingleCelsius(stored_room->TargetTemperature);
      if (const StateDevice* d = find_device(stored_room, device.ID)) stored_energy = SingleKwh(d->PowerUsage.Energy);
    }
    step(publisher_, kTemperatureTexts, kServiceSensorTemp, device.ID, SingleCelsius(room.Temperature),
         stored_temperature, first, ProcessorTemperatureReport);
    step(publisher_, kTargetTexts, kServiceThermostat, device.ID, SingleCelsius(room.TargetTemperature),
         stored_target, first, ProcessorSetpointReport);
    step(publisher_, kEnergyTexts, kServiceMeterElec, device.ID, SingleKwh(device.PowerUsage.Energy),
         stored_energy, first, ProcessorMeterReport);
    return true;
  });
}

}  // namespace cloud
