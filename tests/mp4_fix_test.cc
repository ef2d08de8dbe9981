// Repair of the index in memory: zero-duration redistribution, the video
// re-timing, the audio frame timing and the HEVC header patch.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "fixture.h"
#include "mp4_atom.h"
#include "mp4_fix.h"
#include "mp4_hevc.h"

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


// ------------------------------------------------------------------ repair

using test::RecordingSpec;

enum class Mode { kMinimal, kKeepTimescale, kFull };

mp4File ParseMoov(const Bytes& moov) {
  mp4File source;
  source.MoovOff = 0;
  mp4File file;
  Error err = mp4RebuildFromMoov(source, moov, &file);
  EXPECT_TRUE(err.ok()) << err.message();
  return file;
}

struct Fixed {
  Error err;
  mp4File before;    // a parse the fix never saw
  mp4File repaired;  // the parse the fix changed
  mp4File after;     // the repaired moov serialized and parsed again
};

Fixed Fix(const RecordingSpec& spec, Mode mode, uint32_t video_timescale = 0) {
  Bytes moov = test::BuildMoov(spec, 4096);
  Fixed f;
  f.before = ParseMoov(moov);
  f.repaired = ParseMoov(moov);
  f.err = mp4ApplyFix(&f.repaired, mode == Mode::kMinimal, mode == Mode::kKeepTimescale,
                      video_timescale);
  if (f.err.ok()) f.after = ParseMoov(f.repaired.Moov->Serialize());
  return f;
}

// Video only, no hvcC: the video step in isolation.
RecordingSpec VideoSpec(uint32_t timescale, std::vector<uint32_t> deltas, int mdhd_version = 0) {
  RecordingSpec s;
  s.video_timescale = timescale;
  s.video_deltas = std::move(deltas);
  s.codec_config_box = false;
  s.audio = false;
  s.mdhd_version = mdhd_version;
  return s;
}

struct Timing {
  uint32_t timescale;
  uint64_t duration;
  Deltas deltas;
  bool operator==(const Timing&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Timing& t) {
  os << "ts " << t.timescale << " dur " << t.duration << " [";
  for (uint32_t d : t.deltas) os << " " << d;
  return os << " ]";
}

Timing TimingOf(const mp4Track* t) {
  return {t->Timescale, t->Duration, t->Deltas};
}

TEST(FixVideoTest, Retiming) {
  struct Case {
    const char* name;
    Mode mode;
    uint32_t video_timescale;
    uint32_t timescale;
    Deltas in;
    Timing want;
  } cases[] = {
      {"minimal keeps the timescale", Mode::kMinimal, 0, 30000, {1001, 0, 1001, 1001},
       {30000, 3003, {1000, 1, 1001, 1001}}},
      {"keepTimescale ignores the target", Mode::kKeepTimescale, 240000, 30000,
       {1001, 0, 1001, 1001}, {30000, 3003, {1000, 1, 1001, 1001}}},
      {"full: factor 8 for 30000", Mode::kFull, 0, 30000, {1001, 0, 1001, 1001},
       {240000, 24024, {8000, 8, 8008, 8008}}},
      {"full: nobody can lend, the track grows one old tick", Mode::kFull, 240000, 30000,
       {1, 0, 1}, {240000, 24, {8, 8, 8}}},
      {"full: target from the option", Mode::kFull, 120000, 1000, {16, 17, 0, 34},
       {120000, 67 * 120, {1920, 1920, 120, 4080}}},
  };
  for (const Case& c : cases) {
    Fixed f = Fix(VideoSpec(c.timescale, c.in), c.mode, c.video_timescale);
    ASSERT_TRUE(f.err.ok()) << c.name << ": " << f.err.message();
    EXPECT_EQ(TimingOf(f.after.Track("video")), c.want) << c.name;
    // The track records keep describing the index as it was read.
    EXPECT_EQ(TimingOf(f.repaired.Track("video")), TimingOf(f.before.Track("video"))) << c.name;
  }
}

}  // namespace
}  // namespace tavrel
