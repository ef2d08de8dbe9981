#include "codec/bits.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace tavrel {
namespace {

// Exp-Golomb codes at the edges of their ranges, packed MSB first.
TEST(BitReaderTest, ExpGolombCodes) {
  struct Case {
    Bytes bits;
    uint32_t ue;
  } cases[] = {
      {{0x80}, 0},                                     // 1
      {{0x40}, 1},                                     // 010
      {{0x60}, 2},                                     // 011
      {{0x10}, 7},                                     // 0001000
      {{0x00, 0x00, 0x00, 0x01, 0xff, 0xff, 0xff, 0xfe}, 0xfffffffeu},  // 31 zeros, 32 bits
  };
  for (const Case& c : cases) {
    BitReader r(c.bits);
    EXPECT_EQ(r.Ue(), c.ue);
    EXPECT_FALSE(r.failed());
  }
  // se(v): 1 -> 0, 010 -> 1, 011 -> -1, 00100 -> 2, 00101 -> -2.
  Bytes se = {0xa6, 0x42, 0x80};  // 1 010 011 00100 00101 0...
  BitReader r(se);
  for (int32_t want : {0, 1, -1, 2, -2}) EXPECT_EQ(r.Se(), want);
  EXPECT_FALSE(r.failed());
}

// Reads past the end, over-long codes and bad widths fail the reader for
// good and return 0.
TEST(BitReaderTest, FailuresAreStickyAndBounded) {
  Bytes one = {0xff};
  BitReader r(one);
  EXPECT_EQ(r.U(4), 0xfu);
  EXPECT_EQ(r.U(5), 0u);
  EXPECT_TRUE(r.failed());
  EXPECT_EQ(r.U(1), 0u);
  EXPECT_EQ(r.BitsLeft(), 0u);

  Bytes zeros(8, 0);
  BitReader z(zeros);
  EXPECT_EQ(z.Ue(), 0u);  // 32 leading zeros: beyond any ue(v) parsed here
  EXPECT_TRUE(z.failed());

  Bytes ones = {0xff, 0xff, 0xff, 0xff, 0xff};
  BitReader w(ones);
  EXPECT_EQ(w.U(32), 0xffffffffu);
  EXPECT_EQ(w.U(33), 0u);
  EXPECT_TRUE(w.failed());

  Bytes open_code = {0x00, 0x01};  // 15 zeros, then the value runs off the end
  BitReader o(open_code);
  o.Ue();
  EXPECT_TRUE(o.failed());
}

TEST(RbspPrefixTest, DropsEscapesAndStopsAtTheLimit) {
  struct Case {
    Bytes in;
    size_t max;
    Bytes out;
  } cases[] = {
      {{0x00, 0x00, 0x03, 0x01}, 10, {0x00, 0x00, 0x01}},
      {{0x00, 0x00, 0x03, 0x00, 0x00, 0x03}, 10, {0x00, 0x00, 0x00, 0x00}},
      // After an escape the zero count starts again.
      {{0x00, 0x00, 0x03, 0x00, 0x03}, 10, {0x00, 0x00, 0x00, 0x03}},
      {{0x00, 0x03, 0x00}, 10, {0x00, 0x03, 0x00}},
      // The limit counts output bytes, not input bytes.
      {{0x00, 0x00, 0x03, 0x02, 0x05, 0x06}, 4, {0x00, 0x00, 0x02, 0x05}},
      {{0x01, 0x02}, 0, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(RbspPrefix(c.in, c.max), c.out);
}

// Byte by byte, as the syntax defines it: the reference for the fast path.
Bytes RbspSlowly(const Bytes& nal, size_t max_out) {
  Bytes out;
  int zeros = 0;
  for (size_t i = 0; i < nal.size() && out.size() < max_out; i++) {
    if (zeros >= 2 && nal[i] == 3) {
      zeros = 0;
      continue;
    }
    out.push_back(nal[i]);
    zeros = nal[i] == 0 ? zeros + 1 : 0;
  }
  return out;
}

TEST(RbspPrefixTest, AgreesWithTheSyntaxOnStreamsDenseInZerosAndThrees) {
  std::mt19937 rng(7);
  for (int round = 0; round < 5000; round++) {
    Bytes nal(rng() % 40);
    for (uint8_t& b : nal) {
      const uint32_t r = rng() % 8;
      b = r < 4 ? 0 : r < 7 ? 3 : static_cast<uint8_t>(rng());
    }
    const size_t max_out = rng() % 48;
    ASSERT_EQ(RbspPrefix(nal, max_out), RbspSlowly(nal, max_out)) << round;
  }
}

TEST(SeiMessagesTest, FramingOfMessages) {
  struct Case {
    Bytes rbsp;
    bool whole;
    bool ok;
  } cases[] = {
      {{0x05, 0x02, 0xaa, 0xbb, 0x80}, true, true},
      {{0x05, 0x02, 0xaa, 0xbb, 0x01, 0x01, 0xcc, 0x80}, true, true},   // two messages
      {{0xff, 0x01, 0x01, 0x00, 0x80}, true, true},                     // type 256
      {{0x05, 0x02, 0xaa, 0xbb}, true, false},                          // no trailing bits
      {{0x05, 0x03, 0xaa, 0xbb}, true, false},                          // payload beyond
      {{0x05, 0x03, 0xaa, 0xbb}, false, true},                          // ... the prefix
      {{0x05, 0x02, 0xaa, 0xbb, 0x80, 0x01}, true, false},              // bytes after the end
      {{}, true, false},
  };
  for (const Case& c : cases) EXPECT_EQ(SeiMessagesParse(c.rbsp, c.whole), c.ok);
}

}  // namespace
}  // namespace tavrel
