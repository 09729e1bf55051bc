/*
 * Turns bus messages and heater cloud requests into one-line summaries and writes them to a shared
 * stream. A bus payload is parsed, its topic shortened and its value condensed according to the
 * message type, and the pieces are laid out in columns behind a local clock time. Cloud requests
 * take a parallel path, with room names looked up in the scenario passed in. Received JSON is read
 * through helpers that answer null or empty text for an unexpected shape, so odd input still
 * yields a line. The stream and its mutex are the only shared state, and one method alone touches
 * them.
 */
#include "transcript.hpp"

#include <fmt/format.h>

#include <vector>

#include "base/json_writer.hpp"
#include "bus/message.hpp"

namespace hubsim {

namespace {

using nlohmann::json;

std::string compact(const json& value) { return Compact(value); }

// A member of an object as text: strings as they are, other values as JSON,
// "" when the member is missing.
std::string text_of(const json& object, const char* key) {
  if (!object.is_object()) return "";
  auto it = object.find(key);
  // An explicit null counts as missing, so callers need only test for "".
  if (it == object.end() || it->is_null()) return "";
  return it->is_string() ? it->get<std::string>() : compact(*it);
}

// A JSON array, or an empty one for anything else.
json list_of(const json& value) { return value.is_array() ? value : json::array(); }

std::string cut(std::string text, std::size_t width) {
  // With a width of 70, a text of 71 or more becomes 67 plus the three dots. The second test keeps
  // width - 3 from wrapping round below zero; such tiny widths leave the text uncut.
  if (text.size() > width && width > 3) {
    text.resize(width - 3);
    text += "...";
  }
  return text;
}

// The "id"s of a manifest list, hidden ones marked; "none" for a missing list.
std::string ids_of(const json& list) {
  if (!list.is_array()) return "none";
  std::string out;
  for (const auto& item : list) {
    if (!out.empty()) out += ' ';
    out += text_of(item, "id");
    // Only the boolean true marks an item; a missing member reads as null and a string "true" does
    // not match.
    if (Field(item, "hidden") == json(true)) out += "(hidden)";
  }
  return out.empty() ? "none" : out;
}

// The unit sits in the message's "props", beside "val" and not inside it: val 21.5 with unit "C"
// gives "21.5 C". Without a unit the value stands alone.
std::string with_unit(const json& message) {
  std::string unit = text_of(Field(message, "props"), "unit");
  std::string value = message.contains("val") ? compact(message["val"]) : "";
  return unit.empty() ? value : value + " " + unit;
}

// A missing member still leaves its separating space; one left at the end of a line is trimmed by
// Line.
std::string setpoint(const json& val) {
  return text_of(val, "type") + " " + text_of(val, "temp") + " " + text_of(val, "unit");
}

}  // namespace

std::string Compact(const json& value) {
  auto text = base::json::Write(value);
  return text.ok() ? *text : std::string("?");
}

// Returns a copy, so calls can be nested on temporaries, as in Field(Field(val, "a"), "b"). A
// missing member and one that is null look the same to the caller.
json Field(const json& object, std::string_view key) {
  if (!object.is_object()) return json();
  auto it = object.find(key);
  return it == object.end() ? json() : *it;
}

std::string ShortTopic(std::string_view topic) {
  std::string mt, rt, rn, sv, sv_address;
  bool after_service = false;
  std::size_t start = 0;
  // The bound is <= so that the last part, which has no slash after it, goes through the same
  // body; start then becomes size + 1 and ends the loop.
  while (start <= topic.size()) {
    std::size_t end = topic.find('/', start);
    if (end == std::string_view::npos) end = topic.size();
    std::string_view part = topic.substr(start, end - start);
    std::size_t colon = part.find(':');
    if (colon != std::string_view::npos) {
      std::string_view key = part.substr(0, colon);
      std::string value(part.substr(colon + 1));
      // "ad" can occur twice in a topic. In rn:adax/ad:1/sv:sensor_temp/ad:4001 the 1 comes before
      // any "sv" and is dropped, while 4001 follows it and is kept as the service's address.
      if (key == "mt") mt = value;
      else if (key == "rt") rt = value;
      else if (key == "rn") rn = value;
      else if (key == "sv") sv = value, after_service = true;
      else if (key == "ad" && after_service) sv_address = value;
    }
    start = end + 1;
  }
  if (mt.empty() || (rt.empty() && rn.empty())) return std::string(topic);
  std::string out = mt + " " + (rn.empty() ? rt : rn);
  if (!sv.empty()) out += " " + sv + "/" + sv_address;
  return out;
}

// Picks a layout by message type. The types that carry tokens need their own branches ahead of the
// generic ones at the end, which would print the value itself. Only those generic branches apply
// `width`.
std::string Brief(const json& message, std::size_t width) {
  if (!message.is_object()) return "";
  const std::string type = text_of(message, "type");
  const json val = Field(message, "val");
  std::string out;
  if (type == "evt.discovery.report") {
    out = text_of(val, "resource_name") + " (" + text_of(val, "resource_type") + "), " +
          text_of(Field(val, "adapter_info"), "network_management_type");
  } else if (type == "evt.app.state_report") {
    out = "app " + text_of(val, "app") + ", connection " + text_of(val, "connection") + ", config " +
          text_of(val, "config") + ", auth " + text_of(val, "auth");
  } else if (type == "evt.app.manifest_report") {
    out = "blocks " + ids_of(Field(val, "ui_blocks")) + "; configs " + ids_of(Field(val, "configs")) + "; buttons " +
          ids_of(Field(val, "ui_buttons"));
  } else if (type == "evt.app.config_report") {
    out = text_of(val, "op_status") + ", app " + text_of(Field(val, "app_state"), "app");
  } else if (type == "evt.app.config_action_report") {
    out = text_of(val, "op") + " " + text_of(val, "op_status") + ", next " + text_of(val, "next");
  } else if (type == "cmd.auth.set_tokens") {
    // Names the kind of token only; the token itself must stay out of the text.
    out = "token set (" + text_of(val, "token_type") + ", access token not shown)";
  } else if (type == "evt.auth.status_report") {
    out = text_of(val, "status");
    if (std::string err = text_of(val, "error_text"); !err.empty()) out += ": " + err;
  } else if (type == "evt.clbridge.auth_token_report") {
    out = "hub token (not shown)";
  } else if (type == "evt.thing.inclusion_report") {
    std::string services;
    const json list = Field(val, "services");
    if (list.is_array()) {
      for (const auto& s : list) services += (services.empty() ? "" : " ") + text_of(s, "name");
    }
    out = text_of(val, "address") + " \"" + text_of(val, "product_name") + "\" [" + services + "]";
  } else if (type == "evt.thing.exclusion_report") {
    out = text_of(val, "address");
  } else if (type == "evt.sensor.report" || type == "evt.meter.report") {
    out = with_unit(message);
  } else if (type == "evt.setpoint.report" || type == "cmd.setpoint.set") {
    out = setpoint(val);
  } else if (val.is_string()) {
    out = cut(val.get<std::string>(), width);
  } else if (!val.is_null()) {
    out = cut(compact(val), width);
  }
  return out;
}

std::string ClockText(std::chrono::system_clock::time_point t) {
  // The bus's creation time stamp is local time, "2024-03-05T14:07:09.12+01:00":
  // its clock part, with the milliseconds written out in full.
  const std::string stamp = bus::FormatCreationTime(t);
  const auto since = t.time_since_epoch();
  // Flooring to the second, unlike truncating, keeps the remainder between 0 and 999 even for
  // times before the epoch.
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(since - std::chrono::floor<std::chrono::seconds>(since));
  // Characters 11 to 18 of the stamp are the clock, "14:07:09" in the example; a shorter stamp is
  // used whole.
  return fmt::format("{}.{:03}", stamp.size() >= 19 ? stamp.substr(11, 8) : stamp, millis.count());
}

std::string Line(std::chrono::system_clock::time_point t, std::string_view direction, std::string_view topic,
                 std::string_view type, std::string_view brief) {
  // The widths are minimums: a longer topic or type is not cut but pushes the rest of its line to
  // the right.
  std::string line = fmt::format("{}  {}  {:<27} {:<30} {}", ClockText(t), direction, topic, type, brief);
  while (!line.empty() && line.back() == ' ') line.pop_back();
  return line;
}

std::string BusLine(std::chrono::system_clock::time_point t, std::string_view direction, std::string_view topic,
                    std::string_view payload) {
  // With exceptions turned off, bad JSON gives a discarded value, which is not an object and so
  // takes the same branch as a valid array or number.
  json message = json::parse(payload, nullptr, false);
  if (!message.is_object()) {
    return Line(t, direction, ShortTopic(topic), "(not a bus message)", fmt::format("{} bytes", payload.size()));
  }
  return Line(t, direction, ShortTopic(topic), text_of(message, "type"), Brief(message));
}

std::string_view EndpointName(sim::HeaterEndpoint endpoint) {
  switch (endpoint) {
    case sim::HeaterEndpoint::kUsers: return "users";
    case sim::HeaterEndpoint::kConfiguration: return "configuration";
    case sim::HeaterEndpoint::kState: return "state";
    case sim::HeaterEndpoint::kControl: return "control";
  }
  // Reached only for a value outside the cases above.
  return "?";
}

std::string CloudBrief(sim::HeaterEndpoint endpoint, const sim::RecordedRequest& request, int status,
                       const sim::HeaterScenario& scenario) {
  const auto room_name = [&](std::int64_t id) -> std::string {
    for (const auto& user : scenario.users) {
      for (const auto& home : user.homes) {
        for (const auto& room : home.rooms) {
          if (room.id == id) return room.name;
        }
      }
    }
    return "?";
  };
  std::string out;
  // A body that does not parse is discarded, not thrown: contains() is then false and Field gives
  // null, so the summary falls back to "?" or "(no room)".
  const json body = json::parse(request.body, nullptr, false);
  switch (endpoint) {
    case sim::HeaterEndpoint::kUsers:
      out = "who owns the access token";
      break;
    case sim::HeaterEndpoint::kConfiguration:
    case sim::HeaterEndpoint::kState:
      out = "user " + (body.contains("userIds") ? compact(Field(body, "userIds")) : std::string("?"));
      break;
    case sim::HeaterEndpoint::kControl:
      for (const auto& user : list_of(Field(body, "users"))) {
        for (const auto& home : list_of(Field(user, "homes"))) {
          for (const auto& room : list_of(Field(home, "rooms"))) {
            const json id = Field(room, "id");
            const json target = Field(room, "targetTemperature");
            if (!out.empty()) out += "; ";
            // Targets travel in hundredths of a degree: 1950 is shown as 19.5. The name lookup
            // needs an integer id, since get would throw on a string.
            out += "room " + compact(id) + " " + (id.is_number_integer() ? room_name(id.get<std::int64_t>()) : "?") +
                   ": target " + (target.is_number() ? compact(target.get<double>() / 100.0) : compact(target)) + " C";
          }
        }
      }
      if (out.empty()) out = "(no room)";
      break;
  }
  if (status != 200) out += fmt::format(" -> HTTP {}", status);
  return out;
}

void Transcript::Write(std::string_view line) {
  // Held across the write and the flush, so lines from different threads cannot mix. Callers build
  // their text before taking it, so two threads' lines may land in a slightly different order than
  // their times.
  std::lock_guard lk(mu_);
  out_ << line << '\n';
  out_.flush();
}

void Transcript::Bus(std::string_view direction, std::string_view topic, std::string_view payload) {
  Write(BusLine(std::chrono::system_clock::now(), direction, topic, payload));
}

void Transcript::Cloud(std::string_view what, std::string_view method, std::string_view brief) {
  // The HTTP method fills the column that holds the message type on bus lines.
  Write(Line(std::chrono::system_clock::now(), kToCloud, fmt::format("cloud {}", what), method, brief));
}

void Transcript::Note(std::string_view text) { Write(fmt::format("{}  {}", ClockText(std::chrono::system_clock::now()), text)); }

}  // namespace hubsim
