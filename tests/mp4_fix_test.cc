// Repair of the index in memory: zero-duration redistribution, the video
// re-timing, the audio frame timing and the HEVC header patch.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "codec/hevc.h"
#include "fixture.h"
#include "mp4/tail.h"
#include "mp4/fix.h"

namespace tavrel {
namespace {

using Deltas = std::vector<uint32_t>;

// The redistribution as plainly as it can be written: neighbours first,
// then a scan of the whole array for the nearest donor.
void ReferenceRedistribute(Deltas* deltas, uint32_t unit) {
  // Works in place from left to right, so a zero sees the loans and fills made for the zeros
  // before it. The optimized routine has to reproduce that order, not just the totals.
  Deltas& d = *deltas;
  const int64_t n = static_cast<int64_t>(d.size());
  // Two units are needed so that a donor keeps at least one and does not become a zero itself. The
  // product is taken in 64 bits: with a unit of 0x80000000 it would wrap to 0 in 32 bits and make
  // every sample a donor.
  auto donor = [&](int64_t k) { return uint64_t{d[k]} >= uint64_t{2} * unit; };
  for (int64_t i = 0; i < n; i++) {
    if (d[i] != 0) continue;
    int64_t pick = -1;
    if (i > 0 && donor(i - 1)) {
      pick = i - 1;
    } else if (i + 1 < n && donor(i + 1)) {
      pick = i + 1;
    } else {
      // The strict comparison keeps the earlier of two equally distant donors: in {3, 1, 0, 1, 3}
      // both ends are two away from the zero and index 0 lends.
      for (int64_t k = 0; k < n; k++) {
        if (donor(k) && (pick < 0 || std::llabs(k - i) < std::llabs(pick - i))) pick = k;
      }
    }
    // With a donor the total stays the same; without one the track grows by a unit. A filled
    // sample holds exactly one unit, below the donor threshold, so it cannot lend in turn.
    if (pick >= 0) d[pick] -= unit;
    d[i] = unit;
  }
}

// Hand-computed results that pin each rule of the search. In the unit 8 case the first zero takes
// 8 from the 8008 before it; the second finds 15 before it, one short of two units, and so takes 8
// from the 16 after it.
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

// Compares the routine with the plain reference on arrays where zeros far outnumber donors: about
// 165 zeros to 15 donors in 300 samples. Donors run dry and the search has to reach far, which
// short examples hardly exercise. The seed is fixed, so a failing round can be repeated.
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
        // The value lies between 2 and just under 6 units. A donor stops once it is below 2 units,
        // hence one loan at 2 units and four at 5 or more.
        v = 2 * unit + rng() % (4 * unit);  // lends one to four times
      }
    }
    // Both routines change their argument, so the reference needs its own copy, taken before
    // either runs.
    Deltas want = d;
    ReferenceRedistribute(&want, unit);
    mp4RedistributeZeros(&d, unit);
    ASSERT_EQ(d, want) << "round " << round << " unit " << unit;
  }
}


// ------------------------------------------------------------------ repair

using test::RecordingPlan;

// Stands for the two flags of mp4ApplyFix: kMinimal sets the first, kKeepTimescale the second, and
// kFull neither.
enum class Mode { kMinimal, kKeepTimescale, kFull };

// Parses an index straight from bytes, with no file behind it. A failure is reported with EXPECT
// because ASSERT cannot be used in a function that returns a value; the caller then goes on with
// whatever was parsed.
mp4File ParseMoov(const Bytes& moov) {
  mp4File source;
  source.MoovOff = 0;
  mp4File file;
  Error err = mp4RebuildFromMoov(source, moov, &file);
  EXPECT_TRUE(err.ok()) << err.message();
  return file;
}

// What a test can look at after a repair. When err is set, after stays empty, so a test must check
// err before it asks after for a track.
struct Fixed {
  Error err;
  mp4File before;    // a parse the fix never saw
  mp4File repaired;  // the parse the fix changed
  mp4File after;     // the repaired moov serialized and parsed again
};

// Builds an index from the plan, repairs it and parses the result again. The bytes are parsed
// twice so that changes to the boxes of repaired cannot show up in before. A video_timescale of 0
// leaves the target to the repair, which in full mode takes 240000.
Fixed Fix(const RecordingPlan& plan, Mode mode, uint32_t video_timescale = 0) {
  Bytes moov = test::BuildMoov(plan, 4096);
  Fixed f;
  f.before = ParseMoov(moov);
  f.repaired = ParseMoov(moov);
  f.err = mp4ApplyFix(&f.repaired, mode == Mode::kMinimal, mode == Mode::kKeepTimescale,
                      video_timescale);
  if (f.err.ok()) f.after = ParseMoov(f.repaired.Moov->Serialize());
  return f;
}

// Video only, no hvcC: the video step in isolation.
RecordingPlan VideoPlan(uint32_t timescale, std::vector<uint32_t> deltas, int mdhd_version = 0) {
  RecordingPlan s;
  s.video_timescale = timescale;
  s.video_deltas = std::move(deltas);
  s.codec_config_box = false;
  s.audio = false;
  s.mdhd_version = mdhd_version;
  return s;
}

// The timing of one track as a single value, so that one comparison covers timescale, total and
// every sample, and a mismatch prints all three.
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

// Reads the track record, which a repair does not update. For the new timing pass a track of
// Fixed::after; a track of repaired still gives the old numbers.
Timing TimingOf(const mp4Track* t) {
  return {t->Timescale, t->Duration, t->Deltas()};
}

// Full mode multiplies the durations first and then fills zeros with one old tick. From 30000 to
// 240000 the factor is 8: 1001 becomes 8008, lends 8 to the zero and ends at 8000, while the total
// is 3003 * 8 = 24024. In {1, 0, 1} the neighbours scale to 8, below the 16 a donor needs, so the
// total comes to 24 rather than 16.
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
    Fixed f = Fix(VideoPlan(c.timescale, c.in), c.mode, c.video_timescale);
    ASSERT_TRUE(f.err.ok()) << c.name << ": " << f.err.message();
    EXPECT_EQ(TimingOf(f.after.Track("video")), c.want) << c.name;
    // The track records keep describing the index as it was read.
    EXPECT_EQ(TimingOf(f.repaired.Track("video")), TimingOf(f.before.Track("video"))) << c.name;
  }
}

// Pins the full text of each refusal. For the overflow case the factor is 240000 / 30 = 8000:
// sample 1 gives 4294960000 and just fits in 32 bits, sample 2 gives 4800000000 and does not,
// which also shows that samples are numbered from 0. In the mdhd case each sample fits as
// 240000000, but twenty of them add up to 4800000000.
TEST(FixVideoTest, Refusals) {
  RecordingPlan no_video = VideoPlan(30000, {});
  no_video.video_codec = "";
  no_video.audio = true;
  no_video.audio_deltas = {1024};
  struct Case {
    const char* name;
    RecordingPlan plan;
    Mode mode;
    uint32_t video_timescale;
    std::string want;
    std::string want_cause;  // empty: no wrapped error
  } cases[] = {
      {"no video track", no_video, Mode::kMinimal, 0, "没有视频轨，无法修复", ""},
      {"90000 into the default target", VideoPlan(90000, {3003}), Mode::kFull, 0,
       "目标 timescale 240000 不是原 timescale 90000 的整数倍，等比缩放会引入取整误差", ""},
      {"target below the timescale", VideoPlan(480000, {8008}), Mode::kFull, 240000,
       "目标 timescale 240000 不是原 timescale 480000 的整数倍，等比缩放会引入取整误差", ""},
      {"scaled sample beyond 32 bits", VideoPlan(30, {1, 536870, 600000, 0}), Mode::kFull, 0,
       "样本 #2 时长 600000 放大 8000 倍后溢出 uint32", ""},
      {"version-0 mdhd cannot hold the total",
       VideoPlan(1000, std::vector<uint32_t>(20, 1000000)), Mode::kFull, 0,
       "写视频 mdhd 失败(可考虑更小的 --video-timescale): "
       "mdhd(v0) 装不下 duration=4800000000，需升级为 v1",
       "mdhd(v0) 装不下 duration=4800000000，需升级为 v1"},
  };
  for (const Case& c : cases) {
    Fixed f = Fix(c.plan, c.mode, c.video_timescale);
    EXPECT_EQ(f.err.message(), c.want) << c.name;
    // Only the mdhd failure wraps another error; the others must have an empty cause.
    EXPECT_EQ(f.err.Cause().message(), c.want_cause) << c.name;
  }
  // Opening refuses a video timescale of 0; the repair still refuses one
  // that reaches it by hand rather than divide by it.
  mp4File zero = ParseMoov(test::BuildMoov(VideoPlan(1000, {1, 0}), 4096));
  // Only the record is zeroed, while the mdhd box still says 1000, so the refusal shows that the
  // repair goes by the record.
  zero.Track("video")->Timescale = 0;
  EXPECT_EQ(mp4ApplyFix(&zero, false, false, 0).message(), "视频轨 timescale 为 0");
  // The same total fits a version-1 mdhd.
  Fixed v1 = Fix(VideoPlan(1000, std::vector<uint32_t>(20, 1000000), 1), Mode::kFull);
  // Version 1 stores the duration in 64 bits, so the total refused above is accepted.
  ASSERT_TRUE(v1.err.ok()) << v1.err.message();
  EXPECT_EQ(v1.after.Track("video")->Duration, 4800000000u);
}

// Strips the 8-byte box header. The version and flags stay, since an atom's Payload begins with
// them.
Bytes BodyOf(const Bytes& box) { return Bytes(box.begin() + 8, box.end()); }

// The stts is written anew from the list of durations, so its runs depend on the durations alone
// and not on how they were grouped before.
TEST(FixVideoTest, SttsRebuiltFromDurations) {
  // Maximal runs come back byte for byte.
  Fixed same = Fix(VideoPlan(30000, {1001, 1001, 1002, 1001}), Mode::kMinimal);
  ASSERT_TRUE(same.err.ok()) << same.err.message();
  EXPECT_EQ(same.repaired.Track("video")->Stts->Payload,
            same.before.Track("video")->Stts->Payload);

  // Runs kept apart are merged, flags survive, and a stale mdhd duration is
  // replaced by the stts total.
  Bytes moov = test::BuildMoov(VideoPlan(30000, {1001, 1001, 1001}), 4096);
  mp4File file = ParseMoov(moov);
  mp4Track* v = file.Track("video");
  // Two entries of the same duration, 2 and 1 samples long, with a flag bit set. Three samples of
  // 1001 must come back as one entry.
  v->Stts->Payload = BodyOf(test::FullBox("stts", 0, 0x000001, test::U32s({2, 2, 1001, 1, 1001})));
  // 99 contradicts the samples on purpose; the repair has to arrive at 3 * 1001 = 3003 by itself.
  ASSERT_TRUE(mp4MdhdSet(v->Mdhd, 30000, 99).ok());
  ASSERT_TRUE(mp4ApplyFix(&file, true, false, 0).ok());
  EXPECT_EQ(v->Stts->Payload, BodyOf(test::FullBox("stts", 0, 0x000001, test::U32s({1, 3, 1001}))));
  mp4File after = ParseMoov(file.Moov->Serialize());
  EXPECT_EQ(after.Track("video")->Duration, 3003u);
}

// A track without samples is repaired without an error. The hvcC is there so that full mode also
// meets a codec record with no samples to measure a rate from.
TEST(FixVideoTest, EmptyTrack) {
  RecordingPlan plan = VideoPlan(30000, {});
  plan.codec_config_box = true;
  plan.codec_config = test::HvcCPayload(93, 1234, 0);
  for (Mode mode : {Mode::kMinimal, Mode::kFull}) {
    Fixed f = Fix(plan, mode);
    ASSERT_TRUE(f.err.ok()) << f.err.message();
    const mp4Track* v = f.repaired.Track("video");
    // Four bytes of version and flags, then an entry count of 0.
    EXPECT_EQ(v->Stts->Payload, Bytes({0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(f.after.Track("video")->Duration, 0u);
  }
}

// Every box but stts, mdhd and hvcC keeps its bytes and its place.
void ExpectOnlyTimingBoxesChanged(const mp4Atom& a, const mp4Atom& b, const std::string& path) {
  // Walks both trees in step. A failed ASSERT leaves only the current call, so siblings are still
  // compared; the checks on type and child count come first because the loop indexes both child
  // lists with one counter. The path names the ancestors of the box, not the box itself.
  ASSERT_EQ(a.Typ, b.Typ) << path;
  EXPECT_EQ(a.Prefix, b.Prefix) << path;
  EXPECT_EQ(a.Trailing, b.Trailing) << path;
  if (a.Typ != "stts" && a.Typ != "mdhd" && a.Typ != "hvcC") {
    EXPECT_EQ(a.Payload, b.Payload) << path;
  }
  ASSERT_EQ(a.isContainer(), b.isContainer()) << path;
  if (!a.isContainer()) return;
  ASSERT_EQ(a.Children->size(), b.Children->size()) << path;
  for (size_t i = 0; i < a.Children->size(); i++) {
    ExpectOnlyTimingBoxesChanged(*(*a.Children)[i], *(*b.Children)[i], path + "/" + b.Typ);
  }
}

TEST(FixTest, ChangesOnlyTimingBoxes) {
  RecordingPlan plan = test::DeviceRecording(120);
  plan.edit_lists = true;
  plan.udta = true;
  for (Mode mode : {Mode::kMinimal, Mode::kKeepTimescale, Mode::kFull}) {
    // Composition offsets stay as they are where the timescale stays (a new
    // one is refused for them).
    plan.video_ctts.clear();
    // One plan serves all three passes, and full mode comes last, so the offsets of the pass
    // before must be gone by then.
    if (mode != Mode::kFull) plan.video_ctts = {{7200, 17}};
    Fixed f = Fix(plan, mode);
    ASSERT_TRUE(f.err.ok()) << f.err.message();
    ExpectOnlyTimingBoxesChanged(*f.before.Moov, *f.repaired.Moov, "");
    // The second comparison takes the index through Serialize and the parser, so a box lost or
    // reordered on writing shows up here and not in the first.
    ExpectOnlyTimingBoxesChanged(*f.before.Moov, *f.after.Moov, "");
    for (const char* kind : {"video", "audio"}) {
      EXPECT_TRUE(f.after.Track(kind)->ZeroDurationIdx().empty()) << kind;
    }
  }
}

// A clean video track beside the audio track under test.
RecordingPlan AudioPlan(uint32_t timescale, uint32_t rate, Deltas deltas) {
  // The video part has no zeros, so its step has nothing to fill and a failure points to the
  // audio.
  RecordingPlan s = VideoPlan(30000, {1001, 1001});
  s.audio = true;
  s.audio_timescale = timescale;
  s.audio_sample_rate = rate;
  s.audio_deltas = std::move(deltas);
  return s;
}

// An AAC frame is 1024 samples, so it lasts 1024 * timescale / rate ticks: 1920 at 90000 for 48000
// Hz, but 940.8 at 44100, where minimal mode leaves even the zero alone. Unlike video, a filled
// zero borrows nothing and the total grows: {1024, 0, 1024} becomes 3072. The other modes give
// every sample the frame length, whatever it held before.
TEST(FixAudioTest, FrameTiming) {
  struct Case {
    const char* name;
    Mode mode;
    RecordingPlan plan;
    Timing want;  // timescale 0: the audio boxes keep their bytes
  } cases[] = {
      {"minimal fills a zero", Mode::kMinimal, AudioPlan(48000, 48000, {1024, 0, 1024}),
       {48000, 3072, {1024, 1024, 1024}}},
      {"minimal leaves the other samples", Mode::kMinimal,
       AudioPlan(90000, 48000, {3000, 0, 1920}), {90000, 6840, {3000, 1920, 1920}}},
      {"minimal: frame not whole at 44100", Mode::kMinimal,
       AudioPlan(44100, 48000, {1024, 0, 1024}), {}},
      {"minimal without zeros", Mode::kMinimal, AudioPlan(90000, 48000, {2500, 1920, 1900}),
       {}},
      {"full: one run at the sample rate", Mode::kFull,
       AudioPlan(90000, 48000, Deltas(500, 1921)), {48000, 512000, Deltas(500, 1024)}},
      {"keepTimescale: one run in the old timescale", Mode::kKeepTimescale,
       AudioPlan(90000, 48000, Deltas(500, 1919)), {90000, 960000, Deltas(500, 1920)}},
      {"full discards every old duration", Mode::kFull,
       AudioPlan(48000, 48000, {3000, 0, 1024, 17}), {48000, 4096, Deltas(4, 1024)}},
  };
  for (const Case& c : cases) {
    Fixed f = Fix(c.plan, c.mode);
    ASSERT_TRUE(f.err.ok()) << c.name << ": " << f.err.message();
    const mp4Track* before = f.before.Track("audio");
    const mp4Track* repaired = f.repaired.Track("audio");
    // The boxes are compared on repaired because they must be the very bytes that were read, not
    // merely parse to the same timing.
    if (c.want.timescale == 0) {
      EXPECT_EQ(repaired->Stts->Payload, before->Stts->Payload) << c.name;
      EXPECT_EQ(repaired->Mdhd->Payload, before->Mdhd->Payload) << c.name;
      continue;
    }
    EXPECT_EQ(TimingOf(f.after.Track("audio")), c.want) << c.name;
    // Minimal mode may leave several runs, such as {3000, 1920, 1920}, so the single-run layout
    // holds for the other two modes.
    if (c.mode != Mode::kMinimal) {
      // A single run written behind the old version and flags.
      Bytes want(before->Stts->Payload.begin(), before->Stts->Payload.begin() + 4);
      // Entry count, sample count and duration: 500 samples at the sample rate give 1, 500, 1024.
      Bytes run = test::U32s({1, static_cast<uint32_t>(c.want.deltas.size()), c.want.deltas[0]});
      want.insert(want.end(), run.begin(), run.end());
      EXPECT_EQ(repaired->Stts->Payload, want) << c.name;
    }
  }
}

// A frame length of 1024 holds for AAC and not for other codecs, so no mode may touch their
// timing, not even the zero in this track.
TEST(FixAudioTest, OtherSampleEntriesUntouched) {
  for (Mode mode : {Mode::kMinimal, Mode::kKeepTimescale, Mode::kFull}) {
    Bytes moov = test::BuildMoov(AudioPlan(90000, 48000, {1920, 0, 1900}), 4096);
    mp4File before = ParseMoov(moov);
    mp4File file = ParseMoov(moov);
    // The type is changed after parsing, between the steps that Fix joins, so this test calls the
    // parser and the repair itself.
    file.Track("audio")->SampleEntry()->Typ = "sowt";
    Error err = mp4ApplyFix(&file, mode == Mode::kMinimal, mode == Mode::kKeepTimescale, 0);
    ASSERT_TRUE(err.ok()) << err.message();
    EXPECT_EQ(file.Track("audio")->Stts->Payload, before.Track("audio")->Stts->Payload);
    EXPECT_EQ(file.Track("audio")->Mdhd->Payload, before.Track("audio")->Mdhd->Payload);
  }
}

// The numbers sit at the limits. In the wide track a frame is 3840000000 * 1024 / 48000 = 81920000
// ticks, which fits, but 60 of them make 4915200000, too much for a 32-bit duration. In the other,
// 4194304000 * 1024 / 1000 is exactly 2^32, one more than an stts entry can hold.
TEST(FixAudioTest, Refusals) {
  RecordingPlan wide = AudioPlan(3840000000u, 48000, Deltas(60, 81920000));
  RecordingPlan huge_frame = AudioPlan(4194304000u, 1000, {0});
  struct Case {
    const char* name;
    Mode mode;
    RecordingPlan plan;
    std::string want;  // empty: the fix succeeds and leaves the audio alone
  } cases[] = {
      {"keepTimescale at 44100", Mode::kKeepTimescale, AudioPlan(44100, 48000, {1024}),
       "音频 timescale 44100 下 AAC 帧长 45158400/48000 不是整数 tick"},
      {"version-0 mdhd too narrow", Mode::kKeepTimescale, wide,
       "写音频 mdhd 失败: mdhd(v0) 装不下 duration=4915200000，需升级为 v1"},
      {"frame beyond an stts entry", Mode::kKeepTimescale, huge_frame,
       "音频 timescale 4194304000 下 AAC 帧长 4294967296 tick 溢出 uint32"},
      {"minimal leaves such a frame alone", Mode::kMinimal, huge_frame, ""},
  };
  for (const Case& c : cases) {
    Fixed f = Fix(c.plan, c.mode);
    EXPECT_EQ(f.err.message(), c.want) << c.name;
    // An empty want does double duty: no error is expected, and the stts must still hold its old
    // bytes, including the zero that could not be filled.
    if (f.err.ok()) {
      EXPECT_EQ(f.repaired.Track("audio")->Stts->Payload, f.before.Track("audio")->Stts->Payload)
          << c.name;
    }
  }
}

// Composition offsets and edit-list media times count ticks of the media
// timescale and must keep their meaning: a timescale change that would
// reinterpret them is refused, while a repair that keeps the timescale goes on.
TEST(FixTest, TimescaleKeptUnderOffsetsAndEdits) {
  RecordingPlan ctts = VideoPlan(30000, {1001, 1001, 1001});
  ctts.video_ctts = {{1, 2002}, {2, 0}};
  RecordingPlan video_edit = VideoPlan(30000, {1001, 0, 1001});
  video_edit.video_media_time = 2002;
  // A media time of -1 marks an empty edit. It is not a position in the media, so a new timescale
  // cannot shift it.
  RecordingPlan empty_edit = VideoPlan(30000, {1001, 0, 1001});
  empty_edit.video_media_time = -1;
  RecordingPlan priming = AudioPlan(90000, 48000, {1920, 1920});
  priming.audio_media_time = 1920;
  // The timescale already equals the sample rate, so full mode has no reason to change it and the
  // edit at 1024 keeps its meaning.
  RecordingPlan priming_at_rate = AudioPlan(48000, 48000, {1024, 1000});
  priming_at_rate.audio_media_time = 1024;
  struct Case {
    const char* name;
    RecordingPlan plan;
    Mode mode;
    std::string want;  // empty: the fix succeeds
  } cases[] = {
      {"full with composition offsets", ctts, Mode::kFull,
       "video 轨有 ctts，显示时间偏移按原 timescale 计，改 timescale 会打乱显示顺序"},
      {"full with a video edit into the media", video_edit, Mode::kFull,
       "video 轨编辑列表的 media_time=2002 按原 timescale 计，改 timescale 会移动播放起点"},
      {"full with an empty edit", empty_edit, Mode::kFull, ""},
      {"full with an audio priming edit", priming, Mode::kFull,
       "audio 轨编辑列表的 media_time=1920 按原 timescale 计，改 timescale 会移动播放起点"},
      {"full keeps an audio timescale that is the rate", priming_at_rate, Mode::kFull, ""},
      {"minimal with composition offsets", ctts, Mode::kMinimal, ""},
      {"keepTimescale with edits", video_edit, Mode::kKeepTimescale, ""},
      {"keepTimescale with a priming edit", priming, Mode::kKeepTimescale, ""},
  };
  for (const Case& c : cases) {
    Fixed f = Fix(c.plan, c.mode);
    EXPECT_EQ(f.err.message(), c.want) << c.name;
  }
}

// An hvcC whose header, VPS and SPS may disagree on the level.
Bytes HvcCWith(uint8_t header, uint8_t vps, uint8_t sps, bool high_tier = false,
               uint16_t avg_frame_rate = 0) {
  // The fixed fields fill 22 bytes, followed by the number of arrays. Cutting the record there
  // lets the loop below append arrays with levels of its own.
  Bytes p = test::HvcCPayload(header, avg_frame_rate, 0);
  p.resize(22);
  // This bit of the second byte is the tier flag; set, it means High tier.
  if (high_tier) p[1] |= 0x20;
  p.push_back(3);
  const std::pair<uint8_t, Bytes> arrays[] = {
      {32, test::HevcVps(vps)}, {33, test::HevcSps(sps)}, {34, test::HevcPps()}};
  for (const auto& [type, nal] : arrays) {
    // An array starts with the NAL unit type, its top bit marking the array as complete, then a
    // 16-bit count of units and a 16-bit length before each unit.
    p.push_back(static_cast<uint8_t>(0x80 | type));
    AppendU16(&p, 1);
    AppendU16(&p, static_cast<uint16_t>(nal.size()));
    p.insert(p.end(), nal.begin(), nal.end());
  }
  return p;
}

// 40 one-second samples carrying kbps.
RecordingPlan HevcPlan(const Bytes& hvcc, uint32_t kbps) {
  RecordingPlan s = VideoPlan(1000, Deltas(40, 1000));
  s.codec_config_box = true;
  s.codec_config = hvcc;
  // A sample lasts one second, so its size in bytes is the bitrate divided by 8: 22000 kbps gives
  // 2750000 bytes.
  s.video_sizes.assign(40, kbps * 1000 / 8);
  return s;
}

struct HevcResult {
  Error err;
  mp4HvcCInfo info;
  mp4NalLevelMap levels;
};

// Repairs the plan and reads the hvcC back from the serialized index, so the tests see what a
// player would. On a refused repair there is no index to read, and only err is filled.
HevcResult FixHevc(const RecordingPlan& plan, Mode mode = Mode::kFull) {
  HevcResult r;
  Fixed f = Fix(plan, mode);
  r.err = f.err;
  if (!r.err.ok()) return r;
  const mp4Atom* hvcc = f.after.Track("video")->SampleEntry()->Find("hvcC");
  std::vector<mp4HvcCNal> nals;
  r.err = mp4HvcCParse(hvcc->Payload, &r.info, &nals);
  r.levels = mp4HvcCNalLevels(nals);
  return r;
}

// The header, VPS and SPS must end at one common level: the highest of the three, raised further
// when the bitrate calls for it. High tier is not raised for its bitrate, yet a higher SPS still
// pulls it up.
TEST(FixHevcTest, Level) {
  struct Case {
    const char* name;
    Bytes hvcc;
    uint32_t kbps;
    uint8_t want;
  } cases[] = {
      {"126 wins the tie with 150", HvcCWith(93, 93, 93), 22000, 126},
      {"156 wins the tie with 180", HvcCWith(93, 93, 93), 50000, 156},
      {"nothing suffices: the old level stays", HvcCWith(93, 93, 93), 250000, 93},
      {"never lowered", HvcCWith(153, 153, 153), 5000, 153},
      {"the SPS pulls the level up", HvcCWith(120, 120, 123), 9000, 123},
      {"the VPS pulls the level up", HvcCWith(120, 126, 120), 9000, 126},
      {"High tier keeps its level", HvcCWith(150, 150, 150, true), 90000, 150},
      {"High tier still follows the SPS", HvcCWith(150, 150, 153, true), 90000, 153},
  };
  for (const Case& c : cases) {
    HevcResult r = FixHevc(HevcPlan(c.hvcc, c.kbps));
    ASSERT_TRUE(r.err.ok()) << c.name << ": " << r.err.message();
    EXPECT_EQ(r.info.LevelIdc, c.want) << c.name;
    // Types 32 and 33 are the VPS and SPS. The PPS carries no level, so the map has no entry for
    // it.
    EXPECT_EQ(r.levels, (mp4NalLevelMap{{32, c.want}, {33, c.want}})) << c.name;
    EXPECT_EQ(r.info.ConstantFrameRate, 1) << c.name;
    EXPECT_EQ(r.info.AvgFrameRate, 256) << c.name;  // 1 fps
  }
}

TEST(FixHevcTest, FrameRate) {
  RecordingPlan ntsc = VideoPlan(30000, Deltas(300, 1001));
  ntsc.codec_config_box = true;
  ntsc.codec_config = HvcCWith(93, 93, 93);
  HevcResult r = FixHevc(ntsc);
  ASSERT_TRUE(r.err.ok()) << r.err.message();
  // The field counts frames per 256 seconds: 30000 / 1001 * 256 is 7672.3, stored as 7672.
  EXPECT_EQ(r.info.AvgFrameRate, 7672);

  // No old duration: no bitrate and no rate to declare, yet the rate is
  // still marked constant.  The repaired durations are not what is measured.
  RecordingPlan zero = VideoPlan(30000, {0, 0, 0});
  zero.codec_config_box = true;
  zero.codec_config = HvcCWith(93, 93, 93, false, 1234);
  r = FixHevc(zero);
  ASSERT_TRUE(r.err.ok()) << r.err.message();
  EXPECT_EQ(r.info.LevelIdc, 93);
  // Measured from the repaired samples, 8 ticks each at 240000, the rate would be 30000 fps, or
  // 7680000 in units of 1/256, far beyond the 16-bit field.
  EXPECT_EQ(r.info.AvgFrameRate, 1234);
  EXPECT_EQ(r.info.ConstantFrameRate, 1);
}

// Three cases in which the header patch must not act: minimal mode, another codec, and a track
// without a codec record. The first uses the record and bitrate that full mode raises to level
// 126.
TEST(FixHevcTest, LeftAlone) {
  Fixed minimal = Fix(HevcPlan(HvcCWith(93, 93, 93), 22000), Mode::kMinimal);
  ASSERT_TRUE(minimal.err.ok()) << minimal.err.message();
  EXPECT_EQ(minimal.repaired.Track("video")->SampleEntry()->Find("hvcC")->Payload,
            HvcCWith(93, 93, 93));

  RecordingPlan avc = HevcPlan({}, 22000);
  avc.video_codec = "avc1";
  avc.codec_config = test::AvcCPayload();
  Fixed h264 = Fix(avc, Mode::kFull);
  ASSERT_TRUE(h264.err.ok()) << h264.err.message();
  EXPECT_EQ(h264.repaired.Track("video")->SampleEntry()->Find("avcC")->Payload,
            test::AvcCPayload());

  RecordingPlan bare = HevcPlan({}, 22000);
  bare.codec_config_box = false;
  EXPECT_TRUE(Fix(bare, Mode::kFull).err.ok());
}

// Ten bytes cannot hold the fixed fields of the record. The repair then fails as a whole instead
// of skipping the patch, and the parser's own error stays available as the cause.
TEST(FixHevcTest, UnreadableRecord) {
  HevcResult r = FixHevc(HevcPlan(Bytes(10, 1), 22000));
  EXPECT_EQ(r.err.message(), "解析 hvcC 失败: hvcC 载荷过短");
  EXPECT_EQ(r.err.Cause().message(), "hvcC 载荷过短");
}

}  // namespace
}  // namespace tavrel
