/*
 * Tests the conversion between bus topics and Address records, and the two helpers that work on
 * topic text. Serialize writes a record as slash-separated key:value levels and
 * NewAddressFromString reads them back, with a round-trip test tying the two together. The other
 * helpers split a leading prefix from a topic and decide whether a route with wildcards covers a
 * topic. Each test runs a table and prints the topic on failure, so a new rule is normally one
 * more row.
 */
#include "bus/address.hpp"

#include <gtest/gtest.h>

namespace {

using bus::Address;

// The resource type decides which levels are written: discovery ends after rt, ad, app and cloud
// go on to the resource address, and dev can add the service levels. An unknown type gives an
// empty topic, or just "gp/" when a prefix is set, and case matters, so "Dev" is unknown. A "+"
// value replaces its whole level, key included, while a missing resource address is still written
// as "ad:".
TEST(Address, Serialize) {
  struct Case {
    Address addr;
    const char* topic;
  } cases[] = {
      {{.MsgType = "evt", .ResourceType = "discovery"}, "pt:j1/mt:evt/rt:discovery"},
      {{.MsgType = "evt", .ResourceType = "dev", .ResourceName = "adax", .ResourceAddress = "1",
        .ServiceName = "thermostat", .ServiceAddress = "42"},
       "pt:j1/mt:evt/rt:dev/rn:adax/ad:1/sv:thermostat/ad:42"},
      {{.PayloadType = "j1c1", .MsgType = "cmd", .ResourceType = "ad", .ResourceName = "adax", .ResourceAddress = "1"},
       "pt:j1c1/mt:cmd/rt:ad/rn:adax/ad:1"},
      {{.MsgType = "rsp", .ResourceType = "app", .ResourceName = "x", .ResourceAddress = "1",
        .ServiceName = "ignored", .ServiceAddress = "ignored"},
       "pt:j1/mt:rsp/rt:app/rn:x/ad:1"},
      {{.MsgType = "cmd", .ResourceType = "cloud", .ResourceName = "clbridge"}, "pt:j1/mt:cmd/rt:cloud/rn:clbridge/ad:"},
      {{.MsgType = "cmd", .ResourceType = "dev", .ResourceName = "adax", .ResourceAddress = "1",
        .ServiceAddress = "#"},
       "pt:j1/mt:cmd/rt:dev/rn:adax/ad:1/sv:/#"},
      {{.MsgType = "+", .ResourceType = "dev", .ResourceName = "+", .ResourceAddress = "1", .ServiceName = "+",
        .ServiceAddress = "+"},
       "pt:j1/+/rt:dev/+/ad:1/+/+"},
      {{.GlobalPrefix = "gp", .MsgType = "cmd", .ResourceType = "ad", .ResourceName = "adax", .ResourceAddress = "1"},
       "gp/pt:j1/mt:cmd/rt:ad/rn:adax/ad:1"},
      {{.MsgType = "evt", .ResourceType = "foo"}, ""},
      {{.GlobalPrefix = "gp", .MsgType = "evt", .ResourceType = "foo"}, "gp/"},
      {{.MsgType = "evt", .ResourceType = "Dev"}, ""},
  };
  for (auto& c : cases) {
    // Serialize fills in a missing payload type on the record it is called on, so it works on a
    // copy and the row keeps the original for the comparison below.
    Address a = c.addr;
    EXPECT_EQ(a.Serialize(), c.topic);
    // The record itself now carries the payload type it was written with.
    EXPECT_EQ(a.PayloadType, c.addr.PayloadType.empty() ? "j1" : c.addr.PayloadType) << c.topic;
  }
}

// Levels are read from left to right and the meaning of "ad" depends on what came before. In
// "rt:dev/sv:thermostat/ad:5/sv:/ad:6" the 5 becomes the service address because a service name is
// known, then the empty "sv:" clears that name and the 6 becomes the resource address. A first
// level without a colon is the global prefix. Absent fields stay empty, the payload type too,
// unlike in Serialize.
TEST(Address, Parse) {
  struct Case {
    const char* topic;
    Address addr;
  } cases[] = {
      {"", {}},
      {"gp/pt:j1/mt:cmd/rt:ad/rn:adax/ad:1",
       {.GlobalPrefix = "gp", .PayloadType = "j1", .MsgType = "cmd", .ResourceType = "ad", .ResourceName = "adax",
        .ResourceAddress = "1"}},
      {"pt:j1/mt:cmd/rt:dev/rn:adax/ad:1/sv:thermostat/ad:7",
       {.PayloadType = "j1", .MsgType = "cmd", .ResourceType = "dev", .ResourceName = "adax", .ResourceAddress = "1",
        .ServiceName = "thermostat", .ServiceAddress = "7"}},
      // An "ad" after the service level is the service address, wherever it is.
      {"sv:meter_elec/ad:9/pt:j1c1/rt:dev",
       {.PayloadType = "j1c1", .ResourceType = "dev", .ServiceName = "meter_elec", .ServiceAddress = "9"}},
      // Unknown keys are ignored; a repeated key overwrites; values are not checked.
      {"pt:j1/xx:y/mt:evt/mt:rsp/rt:whatever/rn:",
       {.PayloadType = "j1", .MsgType = "rsp", .ResourceType = "whatever"}},
      {"pt:j1/mt:evt/rt:discovery", {.PayloadType = "j1", .MsgType = "evt", .ResourceType = "discovery"}},
      {"gp", {.GlobalPrefix = "gp"}},
      // Until a service name is known, "ad" is the resource address: an empty
      // service level names none, and a later one can take the name back.
      {"pt:j1/mt:cmd/rt:dev/rn:adax/ad:1/sv:/ad:42",
       {.PayloadType = "j1", .MsgType = "cmd", .ResourceType = "dev", .ResourceName = "adax",
        .ResourceAddress = "42"}},
      {"rt:dev/sv:thermostat/sv:/ad:5", {.ResourceType = "dev", .ResourceAddress = "5"}},
      {"rt:dev/sv:thermostat/ad:5/sv:/ad:6",
       {.ResourceType = "dev", .ResourceAddress = "6", .ServiceAddress = "5"}},
  };
  for (const auto& c : cases) {
    auto r = bus::NewAddressFromString(c.topic);
    // Has to stop the test on failure, because the next line reads the parsed value.
    ASSERT_TRUE(r.ok()) << c.topic;
    EXPECT_EQ(*r, c.addr) << c.topic;
  }
}

// After the first level, each level needs exactly one colon, which rules out "x", "ad:1:2", empty
// levels and wildcards. Some topics that Serialize can write, such as one with a "+" level, are
// therefore not readable by the parser.
TEST(Address, ParseRejects) {
  for (const char* topic : {"pt:j1/mt:cmd/rt:dev/rn:adax/ad:1/#", "pt:j1/x/rt:ad", "pt:j1/mt:cmd/rt:ad/rn:adax/ad:1:2",
                            "a:b:c", "gp//pt:j1", "pt:j1/", "+/pt:j1/mt:cmd/+/rn:x"}) {
    auto r = bus::NewAddressFromString(topic);
    ASSERT_FALSE(r.ok()) << topic;
    EXPECT_EQ(r.error().text(), "Incorrectly formatted address") << topic;
  }
}

// Every address that its topic can carry (no wildcards, no fields that the
// resource type leaves out, no service address without a service name)
// reads back as itself, and writes the same topic again.
TEST(Address, SerializeThenParse) {
  const Address cases[] = {
      {.GlobalPrefix = "site", .MsgType = "evt", .ResourceType = "dev", .ResourceName = "adax",
       .ResourceAddress = "1", .ServiceName = "sensor_temp", .ServiceAddress = "12345"},
      {.MsgType = "evt", .ResourceType = "dev", .ResourceName = "adax", .ResourceAddress = "1",
       .ServiceName = "thermostat"},
      {.PayloadType = "j1", .ResourceType = "dev"},
      {.PayloadType = "j1c1", .MsgType = "rsp", .ResourceType = "app", .ResourceName = "x", .ResourceAddress = "1"},
      {.GlobalPrefix = "gp", .MsgType = "cmd", .ResourceType = "ad", .ResourceName = "adax"},
      {.MsgType = "cmd", .ResourceType = "cloud", .ResourceName = "clbridge", .ResourceAddress = "1"},
      {.MsgType = "evt", .ResourceType = "discovery"},
  };
  for (const auto& c : cases) {
    // Serialize may set the payload type, so the parsed result is compared with this copy and not
    // with the row. A row without one becomes "j1" in the topic, and would differ from what is
    // read back.
    Address written = c;
    const std::string topic = written.Serialize();
    auto r = bus::NewAddressFromString(topic);
    ASSERT_TRUE(r.ok()) << topic;
    EXPECT_EQ(*r, written) << topic;
    EXPECT_EQ(r->Serialize(), topic);
  }
}

// The cut falls at the start of the level that contains "pt:j1", even when other characters
// precede it, as in "xpt:j1c1". Only the one slash at the cut is dropped, so "a//pt:j1" leaves the
// prefix "a/". Without such a level both parts are empty, whereas a topic that has no prefix comes
// back whole as the rest.
TEST(Address, DetachGlobalPrefix) {
  struct Case {
    const char* topic;
    const char* prefix;
    const char* rest;
  } cases[] = {
      {"a/b/pt:j1/mt:evt/rt:app/rn:x/ad:1", "a/b", "pt:j1/mt:evt/rt:app/rn:x/ad:1"},
      {"pt:j1/mt:evt/rt:discovery", "", "pt:j1/mt:evt/rt:discovery"},
      {"gp/xpt:j1c1/mt:cmd", "gp", "xpt:j1c1/mt:cmd"},
      {"a//pt:j1", "a/", "pt:j1"},
      {"a/b/c", "", ""},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    auto d = bus::DetachGlobalPrefixFromTopic(c.topic);
    EXPECT_EQ(d.prefix, c.prefix) << c.topic;
    EXPECT_EQ(d.topic, c.rest) << c.topic;
  }
}

// Levels are compared one by one and with case. A "+" stands for exactly one level, which may be
// empty: "a/+/c" covers "a//c" but not "a/c". A "#" covers whatever follows, including nothing, so
// "a/#" covers "a", and route levels after it are ignored. An empty topic counts as one empty
// level, which is why "+" covers it.
TEST(Address, RouteIncludesTopic) {
  // Covers the device's own topic and all below it. With "ad:2" the comparison fails at the fifth
  // level, and a topic ending at "rn:adax" is too short, because "#" can stand for missing levels
  // but "ad:1" cannot.
  const char* devices = "pt:j1/mt:cmd/rt:dev/rn:adax/ad:1/#";
  struct Case {
    const char* route;
    const char* topic;
    bool match;
  } cases[] = {
      {devices, "pt:j1/mt:cmd/rt:dev/rn:adax/ad:1", true},
      {devices, "pt:j1/mt:cmd/rt:dev/rn:adax/ad:1/sv:thermostat/ad:7", true},
      {devices, "pt:j1/mt:cmd/rt:dev/rn:adax/ad:2/sv:thermostat/ad:7", false},
      {devices, "pt:j1/mt:cmd/rt:dev/rn:adax", false},
      {"a/+/c", "a//c", true},
      {"a/+/c", "a/b/c", true},
      {"a/+/c", "a/c", false},
      {"a/+", "a/b/c", false},
      {"a/b", "a/b/c", false},
      {"a/b", "a/b", true},
      {"a/b", "a/B", false},
      {"a/b/c", "a/b", false},
      {"#", "anything/at/all", true},
      {"#", "", true},
      {"+", "", true},
      {"a/#", "a", true},
      {"a/#/ignored", "a/x", true},
      {"", "", true},
      {"", "a", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bus::RouteIncludesTopic(c.route, c.topic), c.match) << c.route << " vs " << c.topic;
  }
}

}  // namespace
