// Repair of the index in memory: zero-duration redistribution, the video
// re-timing, the audio frame timing and the HEVC header patch.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <random>
#include <vector>

#include "mp4_fix.h"

namespace tavrel {
namespace {

using Deltas = std::vector<uint32_t>;

// The redistribution as plainly as it can be written: neighbours first,
// then a scan of the whole array for the nearest donor.
void ReferenceRedistribute(Deltas* deltas, uint32_t unit) {
  Deltas& d = *deltas;
  const int64_t n = static_cast<int64_t>(d.size());
  auto donor = [&](int64_t k) { return uint64_t{d[k]} >= uint64_t{2} * unit; };
  for (int64_t i = 0; i < n; i++) {
    if (d[i] != 0) continue;
    int64_t pick = -1;
    if (i > 0 && donor(i - 1)) {
      pick = i - 1;
    } else if (i + 1 < n && donor(i + 1)) {
      pick = i + 1;
    } else {
      for (int64_t k = 0; k < n; k++) {
        if (donor(k) && (pick < 0 || std::llabs(k - i) < std::llabs(pick - i))) pick = k;
      }
    }
    if (pick >= 0) d[pick] -= unit;
    d[i] = unit;
  }
}

TEST(RedistributeZerosTest, Examples) {
  struct Case {
    const char* name;
    Deltas in;
    uint32_t unit;
    Deltas want;
  } cases[] = {
      {"previous neighbour first", {1001, 0, 1001, 1001}, 1, {1000, 1, 1001, 1001}},
      {"two zeros in a row", {10, 0, 0, 10}, 1, {9, 1, 1, 9}},
      {"distance 3 beats 4", {5, 1, 1, 0, 1, 1, 1, 4}, 1, {4, 1, 1, 1, 1, 1, 1, 4}},
      {"equal distance: earlier", {3, 1, 0, 1, 3}, 1, {2, 1, 1, 1, 3}},
      {"all zeros grow", {0, 0, 0}, 1, {1, 1, 1}},
      {"first sample looks forward", {0, 2}, 1, {1, 1}},
      {"last sample looks back", {2, 0}, 1, {1, 1}},
      {"unit 8: a donor needs 16", {8008, 0, 8008, 15, 0, 16}, 8,
       {8000, 8, 8008, 15, 8, 8}},
      {"a donor spent is seen by the next zero", {3, 1, 0, 0, 1}, 1, {1, 1, 1, 1, 1}},
      {"a donor used up stops lending",
       {1, 0, 1, 2, 1, 0, 1, 1, 1, 1, 1, 3}, 1,
       {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 2}},
      {"a filled zero never lends", {0, 0, 1, 0}, 1, {1, 1, 1, 1}},
      {"twice the unit beyond 32 bits", {0xffffffff, 0}, 0x80000000,
       {0xffffffff, 0x80000000}},
      {"empty", {}, 1, {}},
  };
  for (Case& c : cases) {
    Deltas got = c.in;
    mp4RedistributeZeros(&got, c.unit);
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST(RedistributeZerosTest, MatchesReferenceOnSparseDonors) {
  std::mt19937 rng(20240611);
  for (int round = 0; round < 400; round++) {
    const uint32_t unit = std::vector<uint32_t>{1, 3, 8, 1000}[round % 4];
    const size_t n = 1 + rng() % 300;
    Deltas d(n);
    for (uint32_t& v : d) {
      uint32_t roll = rng() % 100;
      if (roll < 55) {
        v = 0;
      } else if (roll < 95) {
        v = unit + rng() % unit;  // below two units: cannot lend
      } else {
        v = 2 * unit + rng() % (4 * unit);  // lends one to four times
      }
    }
    Deltas want = d;
    ReferenceRedistribute(&want, unit);
    mp4RedistributeZeros(&d, unit);
    ASSERT_EQ(d, want) << "round " << round << " unit " << unit;
  }
}

}  // namespace
}  // namespace tavrel
