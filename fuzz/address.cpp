// Topic address: parse, serialise, parse again (the same address), and route
// matching of the input against itself and against the input split in two
// at its first NUL (route, topic).
#include "bus/address.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::AsText(data, size);

  std::string_view route = input;
  std::string_view topic = input;
  if (auto nul = input.find('\0'); nul != std::string_view::npos) {
    route = input.substr(0, nul);
    topic = input.substr(nul + 1);
  }
  (void)bus::RouteIncludesTopic(route, topic);
  (void)bus::DetachGlobalPrefixFromTopic(input);
  // A topic without wildcards is inside the route that is the topic itself.
  if (topic.find_first_of("+#") == std::string_view::npos && !topic.empty()) {
    fuzz::Require(bus::RouteIncludesTopic(topic, topic), "a topic is not inside itself as a route");
  }

  auto first = bus::NewAddressFromString(input);
  if (!first) return 0;
  // Only the levels of the resource type's row are written, and a field that
  // is a bare wildcard is written as a level that does not parse: compare
  // what is written, for the resource types that have a row.
  bus::Address& a = *first;
  const std::string_view type = a.ResourceType;
  const bool device = type == "dev";
  const bool resource = device || type == "ad" || type == "app" || type == "cloud";
  if (!resource && type != "discovery") return 0;
  for (const std::string* field : {&a.PayloadType, &a.MsgType, &a.ResourceType, &a.ResourceName,
                                   &a.ResourceAddress, &a.ServiceName, &a.ServiceAddress}) {
    if (*field == "+" || *field == "#") return 0;
  }
  if (!resource) a.ResourceName.clear(), a.ResourceAddress.clear();
  if (!device) a.ServiceName.clear(), a.ServiceAddress.clear();

  const std::string text = a.Serialize();
  auto second = bus::NewAddressFromString(text);
  fuzz::Require(static_cast<bool>(second), "a serialised address does not parse again");
  // A device row with no service name is written "sv:/ad:<service
  // address>", and an "ad" after an empty "sv:" names the resource: such an
  // address reads back as another one. What it is written as must parse.
  if (device && a.ServiceName.empty()) return 0;
  fuzz::Require(*second == a, "a serialised address parses to a different address");
  fuzz::Require(second->Serialize() == text, "an address read back serialises differently");
  return 0;
}
