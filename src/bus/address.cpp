#include "bus/address.hpp"

#include <vector>

namespace bus {
namespace {

// Empty pieces are kept: "a//b" gives "a", "" and "b", and an empty text gives one empty piece, so
// the result has at least one element.
std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t pos = text.find(sep, start);
    if (pos == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, pos - start));
    start = pos + 1;
  }
}

// One level: a bare wildcard, or key:value (also for an empty value).
std::string prepComp(std::string_view key, const std::string& value) {
  // Such a level has no colon, so NewAddressFromString takes it only in first place, as the
  // prefix.
  if (value == "+" || value == "#") return value;
  std::string level;
  level.reserve(key.size() + 1 + value.size());
  level.append(key).push_back(':');
  level.append(value);
  return level;
}

std::string join(const std::vector<std::string_view>& levels, std::size_t from) {
  std::string out;
  for (std::size_t i = from; i < levels.size(); ++i) {
    if (i > from) out.push_back('/');
    out.append(levels[i]);
  }
  return out;
}

// Level-by-level worker of RouteIncludesTopic.
bool match(const std::vector<std::string_view>& route, std::size_t r,
           const std::vector<std::string_view>& topic, std::size_t t) {
  while (true) {
    if (r == route.size()) return t == topic.size();
    // A "#" also covers no level at all: route "a/#" includes topic "a".
    if (t == topic.size()) return route[r] == "#";
    // Whatever follows "#" in the route is not looked at.
    if (route[r] == "#") return true;
    // "+" stands for exactly one level, whatever its text: "a/+" includes "a/b" but not "a/b/c".
    if (route[r] != "+" && route[r] != topic[t]) return false;
    ++r;
    ++t;
  }
}

}  // namespace

std::string Address::Serialize() {
  if (PayloadType.empty()) PayloadType = kPayloadJson;
  std::string topic;
  auto add = [&topic](std::string_view key, const std::string& value) {
    if (!topic.empty()) topic.push_back('/');
    topic += prepComp(key, value);
  };
  if (ResourceType == "ad" || ResourceType == "app" || ResourceType == "cloud" || ResourceType == "dev") {
    add("pt", PayloadType);
    add("mt", MsgType);
    add("rt", ResourceType);
    add("rn", ResourceName);
    add("ad", ResourceAddress);
    if (ResourceType == "dev") {
      add("sv", ServiceName);
      add("ad", ServiceAddress);
    }
  } else if (ResourceType == "discovery") {
    add("pt", PayloadType);
    add("mt", MsgType);
    add("rt", ResourceType);
  }
  if (!GlobalPrefix.empty()) return GlobalPrefix + "/" + topic;
  return topic;
}

base::Result<Address> NewAddressFromString(std::string_view topic) {
  Address addr;
  if (topic.empty()) return addr;
  auto levels = split(topic, '/');
  // An "ad" is the service address once a service name is known; before
  // that, and after an empty one ("sv:"), it is the resource address.
  for (std::size_t i = 0; i < levels.size(); ++i) {
    auto parts = split(levels[i], ':');
    if (parts.size() == 1) {
      if (i != 0) return base::Error("Incorrectly formatted address");
      addr.GlobalPrefix = std::string(levels[i]);
      continue;
    }
    if (parts.size() != 2) return base::Error("Incorrectly formatted address");
    std::string_view key = parts[0];
    std::string value(parts[1]);
    if (key == "pt") {
      addr.PayloadType = std::move(value);
    } else if (key == "mt") {
      addr.MsgType = std::move(value);
    } else if (key == "rt") {
      addr.ResourceType = std::move(value);
    } else if (key == "rn") {
      addr.ResourceName = std::move(value);
    } else if (key == "sv") {
      addr.ServiceName = std::move(value);
    } else if (key == "ad") {
      if (!addr.ServiceName.empty()) {
        addr.ServiceAddress = std::move(value);
      } else {
        addr.ResourceAddress = std::move(value);
      }
    }
  }
  return addr;
}

DetachedTopic DetachGlobalPrefixFromTopic(std::string_view topic) {
  auto levels = split(topic, '/');
  for (std::size_t i = 0; i < levels.size(); ++i) {
    // The text may stand anywhere in the level. "x/y/pt:j1/mt:evt" stops at i = 2 and gives "x/y"
    // and "pt:j1/mt:evt".
    if (levels[i].find("pt:") == std::string_view::npos) continue;
    std::vector<std::string_view> head(levels.begin(), levels.begin() + static_cast<std::ptrdiff_t>(i));
    return DetachedTopic{join(head, 0), join(levels, i)};
  }
  return {};
}

bool RouteIncludesTopic(std::string_view route, std::string_view topic) {
  return match(split(route, '/'), 0, split(topic, '/'), 0);
}

}  // namespace bus
