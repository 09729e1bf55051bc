/*
 * Checks that the compressor turns byte strings and whole messages into gzip data and back without
 * loss, and that bad or oversized input gives an error. Each test runs on a fresh fixture whose
 * in-memory log sink is installed before the body and removed afterwards. Compressed output is
 * checked against zlib's own decompressor as well as the class's own, so a mistake made the same
 * way in both directions would still show. The last test shares one compressor between four
 * threads.
 */
#include "bus/msg_compressor.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/logger.hpp"
#include "support/memory_sink.hpp"

namespace {

std::string all_bytes() {
  std::string s;
  for (int i = 0; i < 256; ++i) s.push_back(static_cast<char>(i));
  return s;
}

// Bytes that do not compress: a simple linear congruential sequence.
std::string noise(std::size_t n) {
  // The output depends only on n, so failures are repeatable. The top byte of the state is taken
  // because the low bits of such a sequence repeat after short periods.
  std::string s(n, '\0');
  std::uint32_t x = 12345;
  for (auto& c : s) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

// The content of a gzip stream as an independent reader (zlib's own
// decompressor) sees it.
std::string reference_inflate(const std::string& gz) {
  z_stream zs{};
  // 15 selects the largest window (32 KiB) and adding 16 accepts the gzip wrapper only, so a zlib
  // or raw deflate stream fails here.
  EXPECT_EQ(inflateInit2(&zs, 15 + 16), Z_OK);
  // Z_FINISH in a single call needs room for the whole content. The 1 MiB buffer covers the
  // largest input used, 300000 bytes; a bigger one would not reach Z_STREAM_END.
  std::string out(1 << 20, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  zs.avail_in = static_cast<uInt>(gz.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(inflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  inflateEnd(&zs);
  return out;
}

class MsgCompressorTest : public ::testing::Test {
 protected:
  void SetUp() override { base::logging::SetSink(sink_); }
  void TearDown() override { base::logging::SetSink(nullptr); }
  std::shared_ptr<test_support::MemorySink> sink_ = std::make_shared<test_support::MemorySink>();
  bus::MsgCompressor c_;
};

TEST_F(MsgCompressorTest, RoundTrips) {
  // all_bytes() includes a zero byte, which catches code that treats the data as a C string.
  const std::string inputs[] = {"", "x", R"({"type":"evt.sensor.report","val":21.5})", all_bytes(),
                                std::string(100000, 'a'), noise(300000)};
  for (const auto& in : inputs) {
    auto gz = c_.CompressBinMsg(in);
    ASSERT_TRUE(gz.ok()) << gz.error().text();
    // A gzip member has a 10-byte header and an 8-byte trailer, hence at least 18 bytes even for
    // empty input.
    ASSERT_GE(gz->size(), 18u);
    // gzip magic, deflate, no flags (no name, comment or extra), no time.
    EXPECT_EQ(gz->substr(0, 8), std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00", 8));
    // A sync flush leaves an empty stored block in front of the final one.
    EXPECT_NE(gz->find(std::string("\x00\x00\xff\xff", 4)), std::string::npos);
    EXPECT_EQ(reference_inflate(*gz), in);
    auto back = c_.DecompressBinMsg(*gz);
    ASSERT_TRUE(back.ok()) << back.error().text();
    EXPECT_EQ(*back, in);
  }
  EXPECT_LT(c_.CompressBinMsg(std::string(100000, 'a'))->size(), 1000u);
}

TEST_F(MsgCompressorTest, ResultsAreIndependentOfLaterCalls) {
  auto first = c_.CompressBinMsg("first message, fairly long to fill the buffer a little");
  ASSERT_TRUE(first.ok());
  // A separate copy, so that a result sharing storage with the compressor would differ after the
  // second call.
  const std::string copy = *first;
  auto second = c_.CompressBinMsg("second");
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(*first, copy);
  EXPECT_EQ(*c_.DecompressBinMsg(*first), "first message, fairly long to fill the buffer a little");
  EXPECT_EQ(*c_.DecompressBinMsg(*second), "second");
  // The same input gives the same bytes each time: no state carries over.
  EXPECT_EQ(*c_.CompressBinMsg("second"), *second);
}

TEST_F(MsgCompressorTest, CorruptInputs) {
  // The noise makes up most of the compressed stream, so its midpoint, used by two cases below,
  // falls inside the deflate data.
  const std::string content = noise(2000) + std::string(2000, 'z');
  const std::string gz = *c_.CompressBinMsg(content);
  // Flips one bit in a copy. The trailer is a 4-byte checksum, then a 4-byte little-endian length,
  // so size - 6 hits the checksum. At size - 2 the length 4000 becomes 4000 + 65536 = 69536.
  auto flip = [&](std::size_t pos) {
    std::string s = gz;
    s[pos] = static_cast<char>(s[pos] ^ 0x01);
    return s;
  };
  struct Case {
    const char* name;
    std::string data;
    bool header;  // reported as a bad header
  } cases[] = {
      {"plain JSON", R"({"type":"evt.x"})", true},
      {"empty", "", true},
      {"zlib instead of gzip", std::string("\x78\xda\x03\x00\x00\x00\x00\x01", 8), true},
      {"cut inside the header", gz.substr(0, 5), true},
      {"last byte cut off", gz.substr(0, gz.size() - 1), false},
      {"trailer cut off", gz.substr(0, gz.size() - 8), false},
      {"cut in half", gz.substr(0, gz.size() / 2), false},
      {"checksum changed", flip(gz.size() - 6), false},
      {"length changed", flip(gz.size() - 2), false},
      {"data changed", flip(gz.size() / 2), false},
      {"garbage after the member", gz + "junk", false},
  };
  for (const auto& c : cases) {
    // Without this, a header error logged by an earlier case would satisfy the check for a later
    // one.
    sink_->Clear();
    auto r = c_.DecompressBinMsg(c.data);
    EXPECT_FALSE(r.ok()) << c.name;
    // Compares in both directions: damage after the header must not be logged as a header error.
    EXPECT_EQ(sink_->Contains("Decompression error 1 .Err:"), c.header) << c.name;
    auto p = c_.DecompressQuibMsg(c.data);
    EXPECT_FALSE(p.msg) << c.name;
    EXPECT_TRUE(p.err) << c.name;
  }
}

TEST_F(MsgCompressorTest, ConcatenatedMembersAreOneContent) {
  auto a = c_.CompressBinMsg("abc");
  auto b = c_.CompressBinMsg("def");
  EXPECT_EQ(*c_.DecompressBinMsg(*a + *b), "abcdef");
}

TEST_F(MsgCompressorTest, SizeLimit) {
  bus::MsgCompressor small(1000);
  // Compression accepts 1001 bytes despite the limit of 1000; only decompression refuses. The
  // 1000-byte case below shows that the limit itself is still allowed.
  const std::string bomb = *small.CompressBinMsg(std::string(1001, '\0'));
  EXPECT_LT(bomb.size(), 100u);
  auto r = small.DecompressBinMsg(bomb);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().text().find("1000"), std::string::npos) << r.error().text();
  EXPECT_EQ(*small.DecompressBinMsg(*small.CompressBinMsg(std::string(1000, '\0'))), std::string(1000, '\0'));
}

TEST_F(MsgCompressorTest, QuibMessageRoundTrip) {
  auto m = bus::NewMessage("evt.setpoint.report", "thermostat", "str_map",
                           bus::StrMap{{"temp", "21.5"}, {"type", "heat"}}, bus::Props{{"unit", "C"}},
                           bus::Tags{"t"});
  m.Source = "adax";
  auto gz = c_.CompressQuibMsg(m);
  ASSERT_TRUE(gz.ok());
  EXPECT_EQ(reference_inflate(*gz), *m.SerializeToJson());
  auto p = c_.DecompressQuibMsg(*gz);
  ASSERT_TRUE(p.msg);
  EXPECT_FALSE(p.err);
  m.Tags.reset();  // tags are not read back
  EXPECT_EQ(*p.msg, m);

  // A message that cannot be written is not compressed.
  auto bad = bus::NewMessage("evt.x", "s", "float", std::numeric_limits<double>::quiet_NaN());
  // JSON has no way to write NaN, so serialization fails before there is anything to compress.
  EXPECT_FALSE(c_.CompressQuibMsg(bad).ok());
  // Parsing results come back as they are: a message and its error.
  auto half = c_.DecompressQuibMsg(*c_.CompressBinMsg(R"({"type":"t","val_t":"int","val":"x"})"));
  ASSERT_TRUE(half.msg);
  EXPECT_TRUE(half.err);
  EXPECT_EQ(half.msg->Type, "t");
}

TEST_F(MsgCompressorTest, ConcurrentUse) {
  std::vector<std::jthread> threads;
  // One slot per thread, so no two threads write the same element and no lock is needed.
  std::vector<int> failures(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        // Thread and message numbers make each input unique, so data mixed up between threads
        // would show. Lengths vary as the noise grows from 0 to 1393 bytes.
        std::string in = "thread " + std::to_string(t) + " message " + std::to_string(i) + noise(i * 7);
        auto gz = c_.CompressBinMsg(in);
        if (!gz.ok() || c_.DecompressBinMsg(*gz).value() != in) ++failures[static_cast<std::size_t>(t)];
      }
    });
  }
  // Destroying a jthread joins it, so all counts are final before they are read.
  threads.clear();
  for (int f : failures) EXPECT_EQ(f, 0);
}

}  // namespace
