/*
 * Builds one-line texts of the cloud records by walking users, homes, rooms and devices with
 * nested lambdas. All levels append to the same string, so the output order is simply the order of
 * the calls. Each level opens its brace, lets describe_list write its children, and then closes
 * the brace itself.
 */
#include "cloud/describe.hpp"

#include <fmt/format.h>

namespace cloud {

namespace {

// An absent list and an empty one both give "[]". The callback must append to the same out, since
// the brackets and blanks are written around its text.
template <typename T, typename F>
void describe_list(std::string& out, const List<T>& list, F&& each) {
  out += '[';
  if (list) {
    bool sep = false;
    for (const auto& item : *list) {
      if (sep) out += ' ';
      sep = true;
      each(item);
    }
  }
  out += ']';
}

const char* text_of(bool b) { return b ? "true" : "false"; }

}  // namespace

std::string DescribeConfiguration(const ConfigurationResponse& configuration) {
  std::string out = "&{Users:";
  describe_list(out, configuration.Users, [&](const ConfigurationUser& u) {
    // In a format string "{{" prints a single brace. This one stays open until the homes are
    // written.
    out += fmt::format("{{ID:{} Status:{} Homes:", u.ID, u.Status);
    describe_list(out, u.Homes, [&](const ConfigurationHome& h) {
      out += fmt::format("{{ID:{} Name:{} Rooms:", h.ID, h.Name);
      describe_list(out, h.Rooms, [&](const ConfigurationRoom& r) {
        out += fmt::format("{{ID:{} Name:{} Devices:", r.ID, r.Name);
        describe_list(out, r.Devices, [&](const ConfigurationDevice& d) {
          out += fmt::format("{{ID:{} Name:{} Type:{} PowerRating:{}}}", d.ID, d.Name, d.Type, d.PowerRating);
        });
        out += '}';
      });
      out += '}';
    });
    out += '}';
  });
  out += '}';
  return out;
}

std::string DescribeState(const StateResponse& state) {
  std::string out = "{Users:";
  describe_list(out, state.Users, [&](const StateUser& u) {
    // The label is Id here but ID at the levels below, following the record's field names.
    out += fmt::format("{{Id:{} Status:{} Homes:", u.Id, u.Status);
    describe_list(out, u.Homes, [&](const StateHome& h) {
      out += fmt::format("{{ID:{} Rooms:", h.ID);
      describe_list(out, h.Rooms, [&](const StateRoom& r) {
        out += fmt::format("{{ID:{} HeatingEnabled:{} TargetTemperature:{} Temperature:{} Devices:", r.ID,
                           text_of(r.HeatingEnabled), r.TargetTemperature, r.Temperature);
        describe_list(out, r.Devices, [&](const StateDevice& d) {
          out += fmt::format("{{ID:{} PowerUsage:{{TimeFrom:{} TimeTo:{} Energy:{}}} Online:{}}}", d.ID,
                             d.PowerUsage.TimeFrom, d.PowerUsage.TimeTo, d.PowerUsage.Energy, text_of(d.Online));
        });
        out += '}';
      });
      out += '}';
    });
    out += '}';
  });
  out += '}';
  return out;
}

}  // namespace cloud
