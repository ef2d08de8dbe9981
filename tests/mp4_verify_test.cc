/*
 * Tests the checks that compare a repaired index with the recorded one. mp4UnexpectedChanges is
 * run on pairs of box trees that differ in one known way, and mp4Verify on whole recordings:
 * RepairAndVerify writes a plan to disk, opens it twice, applies a correct repair to the second
 * copy, optionally spoils it with a twist, rebuilds a file record from the serialized result and
 * verifies that against the first copy. Track objects keep the timing they were parsed with while
 * the boxes they point to change, so helpers that continue from a repair have to read the boxes
 * again.
 */
#include "mp4/verify.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "codec/hevc.h"
#include "fixture.h"
#include "mp4/track_hevc.h"
#include "test_util.h"

namespace tavrel {
namespace {

using test::RecordingPlan;
using test::ParseOne;
using test::TempDir;

// ------------------------------------------------------- tree comparison

mp4Atom* At(mp4Atom* moov, std::string_view path) {
  mp4Atom* a = moov->Find(path);
  // ADD_FAILURE records the failure without stopping the test, so the null pointer still goes back
  // to the caller.
  if (a == nullptr) ADD_FAILURE() << "no box at " << path;
  return a;
}

// A path takes the first box that matches at each step, and the video trak comes first in the
// fixture's moov, so this is the video's table box.
constexpr std::string_view kVideoStbl = "trak/mdia/minf/stbl";

// One edit of a parsed tree and the paths it must produce, in order. Besides plain paths, a suffix
// tells a changed child count, a changed type, and a change in a box's prefix or trailing bytes
// apart.
struct TreeCase {
  const char* what;
  std::function<void(mp4Atom* moov)> change;  // applied to the new tree
  std::vector<std::string> want;
};

TEST(UnexpectedChanges, ReportsEveryDifferenceOutsideTheTimingBoxes) {
  const Bytes original = test::BuildMoov(test::SmallRecording(), 48);
  const std::string stbl = "/moov/trak/mdia/minf/stbl";
  const TreeCase cases[] = {
      {"identical trees", [](mp4Atom*) {}, {}},
      {"stts and mdhd rewritten, so every container around them changes size",
       [](mp4Atom* moov) {
         // Durations in stts and mdhd are what a repair rewrites, so they are exempt. The boxes
         // around them change size as a result, and that must not be reported either.
         mp4SttsSet(At(moov, "trak/mdia/minf/stbl/stts"), {{4, 8008}, {1, 8}, {5, 8000}});
         ASSERT_TRUE(mp4MdhdSet(At(moov, "trak/mdia/mdhd"), 240000, 80080).ok());
         mp4Atom* audio = moov->FindAll("trak")[1];
         mp4SttsSet(audio->Find("mdia/minf/stbl/stts"), {});
       },
       {}},
      {"hvcC grown inside its sample entry",
       [](mp4Atom* moov) {
         mp4Atom* hvcc = At(moov, "trak/mdia/minf/stbl/stsd/hvc1/hvcC");
         // The hvcC is exempt as well, even when it grows and its sample entry with it.
         hvcc->Payload.insert(hvcc->Payload.end(), {0, 0, 3, 0});
       },
       {}},
      {"edit list changed",
       [](mp4Atom* moov) { At(moov, "trak/edts/elst")->Payload.back() ^= 1; },
       {"/moov/trak/edts/elst"}},
      {"ctts added to a stbl of six boxes",
       [](mp4Atom* moov) {
         // Once the number of children differs, the box is reported once and its children are not
         // compared.
         mp4Atom* stbl = At(moov, kVideoStbl);
         stbl->Children->push_back(ParseOne(test::Ctts({{10, 0}})));
         stbl->Find("stsz")->Payload.back() ^= 1;  // below the count change: not looked at
       },
       {stbl + "(子原子数 6->7)"}},
      {"sample entry head changed",
       [](mp4Atom* moov) { At(moov, "trak/mdia/minf/stbl/stsd/hvc1")->Prefix[25] ^= 1; },
       {stbl + "/stsd/hvc1#prefix"}},
      {"stss replaced by another type",
       [](mp4Atom* moov) { At(moov, "trak/mdia/minf/stbl/stss")->Typ = "sdtp"; },
       {stbl + "/stss(类型变了)"}},
      {"several changes, in depth-first pre-order",
       [](mp4Atom* moov) {
         // The audio track is the second trak; its path reads like the first.
         mp4Atom* audio = moov->FindAll("trak")[1];
         // The edits are made in a different order from the expected list, which follows the tree.
         // The audio hdlr is edited first and reported last.
         audio->Find("mdia/hdlr")->Payload.back() ^= 1;
         mp4Atom* stsd = At(moov, "trak/mdia/minf/stbl/stsd");
         mp4Atom* hvc1 = stsd->Find("hvc1");
         // Trailing holds bytes kept after the child boxes. In the list they come after the prefix
         // of the same box.
         hvc1->Trailing = {0, 0, 0, 0};
         hvc1->Prefix[0] ^= 1;
         // The stsd prefix is the version word and the entry count. Byte 7 is the count's low
         // byte, so the box now claims two entries while holding one.
         stsd->Prefix[7] = 2;  // entry count
         At(moov, "trak/tkhd")->Payload[0] ^= 1;
         At(moov, "mvhd")->Payload.back() ^= 1;
       },
       {"/moov/mvhd", "/moov/trak/tkhd", stbl + "/stsd#prefix",
        stbl + "/stsd/hvc1#prefix", stbl + "/stsd/hvc1#trailing",
        "/moov/trak/mdia/hdlr"}},
  };
  for (const TreeCase& c : cases) {
    SCOPED_TRACE(c.what);
    // Each side is parsed separately from the same bytes, so an edit to one cannot reach the
    // other.
    mp4AtomPtr old_moov = ParseOne(original);
    mp4AtomPtr work = ParseOne(original);
    ASSERT_TRUE(old_moov && work);
    c.change(work.get());
    // Compared as the optimize command compares: after a round trip through
    // the bytes that would be written.
    mp4AtomPtr new_moov = ParseOne(work->Serialize());
    ASSERT_TRUE(new_moov);
    EXPECT_EQ(mp4UnexpectedChanges(*old_moov, *new_moov), c.want);
    EXPECT_EQ(old_moov->Serialize(), original) << "the old tree was changed";
  }
}

TEST(UnexpectedChanges, LeafAgainstContainerComparesTheirBytes) {
  // Only a hand-made tree mixes the shapes (the parser decides them by type),
  // but a box that would be written the same is no change.
  mp4Atom old_udta;
  old_udta.Typ = "udta";
  old_udta.Payload = test::Box("free", {1, 2});
  mp4Atom new_udta;
  new_udta.Typ = "udta";
  // Engaging the optional Children is what makes this box a container; the other udta has the same
  // content as plain payload bytes.
  new_udta.Children.emplace();
  new_udta.Children->push_back(ParseOne(test::Box("free", {1, 2})));
  EXPECT_TRUE(mp4UnexpectedChanges(old_udta, new_udta).empty());
  // The shapes differ, so there is no common child to name and the difference is reported at the
  // udta itself, whichever side is the container.
  new_udta.Children->back()->Payload = {1, 3};
  EXPECT_EQ(mp4UnexpectedChanges(old_udta, new_udta),
            std::vector<std::string>{"/udta"});
  EXPECT_EQ(mp4UnexpectedChanges(new_udta, old_udta),
            std::vector<std::string>{"/udta"});
}

// ---------------------------------------------------------- small helpers

TEST(MaxGrowSec, OneTypicalFrameForEachZero) {
  // The bound is the number of zeros times the most frequent nonzero duration. In the first row
  // 1001, 0 and 2002 each occur three times: zeros do not take part and the smaller of the tied
  // values wins, which gives 3 x 1001 / 30000 s.
  struct Case {
    std::vector<uint32_t> deltas;
    uint32_t timescale;
    double want;
  } cases[] = {
      {{1001, 0, 2002, 1001, 0, 2002, 0, 2002, 1001}, 30000, 3 * 1001 / 30000.0},
      {{1001, 1001, 1001}, 30000, 0},          // no zeros: no growth
      {{1001, 0, 1001}, 0, 0},                 // no timescale: no growth
      {{0, 0}, 1000, 2 * 1 / 1000.0},          // nothing but zeros: one tick each
      {{17, 16, 0, 16, 17}, 1000, 16 / 1000.0},  // tie: the smaller duration
  };
  for (const Case& c : cases) {
    mp4Track t;
    t.Runs = mp4SttsRunsFrom(c.deltas);
    t.Timescale = c.timescale;
    EXPECT_DOUBLE_EQ(mp4MaxGrowSec(t), c.want);
  }
}

// Keys are HEVC NAL unit types, 32 for the VPS and 33 for the SPS, and the values are the levels
// they declare.
TEST(SameLevels, SameEntriesUnderTheSameKeys) {
  EXPECT_TRUE(mp4SameLevels({}, {}));
  EXPECT_TRUE(mp4SameLevels({{32, 93}, {33, 93}}, {{32, 93}, {33, 93}}));
  EXPECT_FALSE(mp4SameLevels({{32, 93}, {33, 93}}, {{32, 93}, {33, 126}}));
  EXPECT_FALSE(mp4SameLevels({{32, 93}, {33, 93}}, {{32, 93}}));
  EXPECT_FALSE(mp4SameLevels({{32, 93}}, {{33, 93}}));
  // A level of 0 under another key is still a different map.
  EXPECT_FALSE(mp4SameLevels({{32, 0}}, {{33, 0}}));
}

// ------------------------------------------------------------ mp4Verify

// A recording with every defect a repair addresses: video at 30000 Hz with
// three zero-duration frames (the recorder gave each frame's time to the
// next), three zero-duration AAC frames, and an hvcC declaring level 3.1
// for a 22 Mbps stream.
RecordingPlan Recorded() {
  RecordingPlan s;
  s.video_timescale = 30000;
  s.video_deltas.assign(600, 1001);
  // Each zero is balanced by a doubled duration on the next frame, so the video's length stays 600
  // x 1001 / 30000 = 20.02 s.
  for (size_t i : {100, 200, 300}) {
    s.video_deltas[i] = 0;
    s.video_deltas[i + 1] = 2002;
  }
  // 600 x 91759 bytes over 20.02 s come to 22000 kbps once rounded, well above what level 3.1
  // allows.
  s.video_sizes.assign(600, 91759);
  s.codec_config = test::HvcCPayload(93, 0, 0);
  s.audio_timescale = 48000;
  s.audio_sample_rate = 48000;
  s.audio_deltas.assign(940, 1024);
  // Nothing makes up for these zeros, so the audio is 3 x 1024 / 48000 s = 64 ms short until a
  // repair fills them.
  for (size_t i : {300, 600, 900}) s.audio_deltas[i] = 0;
  return s;
}

std::vector<uint32_t> CurrentDeltas(const mp4Track& t) {
  // Decodes the stts box and not t.Runs, which still holds the timing found at parse time after
  // SetTiming has rewritten the box.
  std::vector<mp4SttsRun> runs;
  EXPECT_TRUE(mp4SttsGet(t.Stts, &runs).ok());
  return mp4SttsExpand(runs);
}

// Writes new durations and a matching media duration into the boxes. The track's own Runs and
// Timescale are left alone, so Deltas and DurationSec go on answering for the timing as parsed.
void SetTiming(mp4Track* t, uint32_t timescale, const std::vector<uint32_t>& deltas) {
  uint64_t total = 0;
  for (uint32_t d : deltas) total += d;
  mp4SttsSet(t->Stts, mp4SttsRunsFrom(deltas));
  ASSERT_TRUE(mp4MdhdSet(t->Mdhd, timescale, total).ok());
}

// Needs a video track. Returns nullptr when there is no sample entry or, as with H.264, no hvcC in
// it.
mp4Atom* VideoHvcC(mp4File* f) {
  mp4Atom* entry = f->Track("video")->SampleEntry();
  return entry == nullptr ? nullptr : entry->Find("hvcC");
}

// A correct full repair: video moved to 240000 Hz with each zero given 8
// ticks by the frame before it, audio zeros filled with one AAC frame, and
// the hvcC raised to the level the bitrate needs.  Changes payloads only.
void Repair(mp4File* f) {
  mp4Track* v = f->Track("video");
  if (v != nullptr) {
    std::vector<uint32_t> d = v->Deltas();
    // The finer timescale keeps each frame's time exact: 1001 ticks at 30000 Hz become 8008 at
    // 240000 Hz, and 8 ticks are one old tick.
    for (uint32_t& x : d) x *= 8;
    // Moves 8 ticks from the frame before a zero to the zero itself: 8008, 0 becomes 8000, 8 and
    // the total is unchanged. A zero in first place has no frame before it and is skipped. Two
    // zeros in a row would not work, as the second would take back the 8 given to the first.
    for (size_t i = 1; i < d.size(); i++) {
      if (d[i] == 0) {
        d[i - 1] -= 8;
        d[i] = 8;
      }
    }
    SetTiming(v, v->Timescale * 8, d);
  }
  mp4Track* a = f->Track("audio");
  if (a != nullptr) {
    std::vector<uint32_t> d = a->Deltas();
    // One AAC frame is 1024 samples. In ticks that is 48000 x 1024 / 48000 = 1024 here, and it
    // would scale with another timescale.
    for (uint32_t& x : d) x = x == 0 ? a->Timescale * 1024 / a->SampleRate() : x;
    SetTiming(a, a->Timescale, d);
  }
  mp4Atom* hvcc = VideoHvcC(f);
  // The timing is already repaired by now; a track without an hvcC has no level to raise.
  if (hvcc == nullptr) return;
  mp4HvcCInfo info;
  mp4NalLevelMap levels;
  ASSERT_TRUE(mp4TrackHvcC(*v, &info, &levels).ok());
  // Computed from the parsed timing. The rewrite above keeps the total length, so the result holds
  // for the repaired track too.
  double sec = v->DurationSec();
  uint64_t bytes = 0;
  for (uint32_t s : v->Sizes) bytes += s;
  // High tier keeps the level it has. Otherwise a level is picked from the rounded bitrate:
  // 55055400 bytes in 20.02 s give 22000 kbps, which leads to 126, level 4.2.
  uint8_t level = info.Tier != 0 ? info.LevelIdc
                                 : mp4HevcPickLevel(std::llround(bytes * 8 / sec / 1000),
                                                    info.LevelIdc);
  Bytes patched;
  // The patch is produced in a separate buffer, because its input is the payload that the next
  // line replaces. Level 126 goes into the hvcC head and its parameter sets alike, as the checks
  // on the result show.
  ASSERT_TRUE(mp4HvcCPatch(hvcc->Payload, level, 1, v->Samples() / sec, &patched).ok());
  hvcc->Payload = patched;
}

using Twist = std::function<void(const mp4File& old_file, mp4File* work)>;

// What one verification produced: the checks in the order they were made, the overall verdict, and
// the moov offset of the recorded file.
struct Outcome {
  std::vector<mp4Check> checks;
  bool verdict = false;
  int64_t moov_off = 0;
};

// Writes the recording, opens it twice, repairs the second parse (then
// twists it), and verifies the rebuilt index against the first parse.
Outcome RepairAndVerify(const RecordingPlan& plan, const Twist& twist = nullptr,
                        int64_t moov_shift = 0) {
  Outcome out;
  TempDir dir;
  std::string path = dir.Join("rec.mp4");
  test::WriteRecording(path, plan);
  // Two separate parses of one file: old_file stays as recorded and is the reference, work takes
  // the edits.
  mp4File old_file, work;
  Error err = mp4OpenTail(path, &old_file);
  EXPECT_TRUE(err.ok()) << err.message();
  err = mp4OpenTail(path, &work);
  EXPECT_TRUE(err.ok()) << err.message();
  if (!err.ok()) return out;
  Repair(&work);
  // The twist runs after the repair, so it starts from a correct result and spoils one thing in
  // it.
  if (twist) twist(old_file, &work);
  mp4File rebuilt;
  // The checks see only what survives serialization, as a reader of the written file would.
  // Whatever a twist changes outside the boxes is lost here.
  err = mp4RebuildFromMoov(old_file, work.Moov->Serialize(), &rebuilt);
  EXPECT_TRUE(err.ok()) << err.message();
  // Moves just the recorded offset; the moov bytes stay the same, so the other checks are
  // unaffected.
  rebuilt.MoovOff += moov_shift;
  out.checks = mp4Verify(old_file, rebuilt, &out.verdict);
  out.moov_off = old_file.MoovOff;
  return out;
}

// Check names are compared as text. The first check goes by one of two names: this one when the
// moov offset is unchanged, the next when it has moved.
const char* const kMoov = "moov 偏移未移动(mdat 由构造保证不被触碰)";
const char* const kMoovMoved = "moov 偏移未移动(mdat 完整性的前提)";
const char* const kWhole = "新旧索引都完整解析";
const char* const kTracks = "trak 数与 handler 不变";
const char* const kAllCounts = "各 trak 样本数不变";
const char* const kChunks = "各 trak chunk 偏移不变";
const char* const kVideoCount = "video 样本数不变";
const char* const kAudioCount = "audio 样本数不变";
const char* const kVideoZero = "video 无零时长样本";
const char* const kAudioZero = "audio 无零时长样本";
const char* const kVideoDup = "video 无重复 PTS";
const char* const kAudioDup = "audio 无重复 PTS";
const char* const kVideoDur = "video 总时长未缩短且增量不超上界";
const char* const kAudioDur = "audio 时长变化 = 被修正的误差(<0.5%)";
const char* const kBoxes = "除时序表外的原子未被改动";
const char* const kLevel = "hvcC level 已覆盖码率或保持原样";
const char* const kNal = "VPS/SPS 与 hvcC 一致或保持原样";

// The order matters, since the tests compare the whole list of names in sequence. A recording
// without audio, or without an hvcC, gets a shorter list.
const std::vector<std::string> kAllChecks = {
    kMoov,      kWhole,     kTracks,    kVideoCount, kAudioCount, kAllCounts,
    kChunks,    kVideoZero, kAudioZero, kVideoDup,   kAudioDup,   kVideoDur,
    kAudioDur,  kBoxes,     kLevel,     kNal};

TEST(Verify, RepairedRecordingPassesEveryCheck) {
  Outcome o = RepairAndVerify(Recorded());
  // 32 + 8 bytes of headers, 55055400 of video, and 721920 of audio, which is 768 for each of the
  // 940 frames.
  ASSERT_EQ(o.moov_off, 55777360);  // 32-byte ftyp, mdat header, media data
  // Expected details for a good repair. The video may grow by at most 3 x 1001 / 30000 s = 100.10
  // ms, one frame for each zero. The audio grows by the 64 ms it was missing, and 64 ms out of
  // 19.989333 s is 3202 ppm, below the 0.5 % that is allowed.
  struct Want {
    std::string name, detail;
  } want[] = {
      {kMoov, "moovOff=55,777,360"},
      {kWhole, ""},
      {kTracks, "[vide soun] -> [vide soun]"},
      {kVideoCount, "600 -> 600"},
      {kAudioCount, "940 -> 940"},
      {kAllCounts, "[600 940] -> [600 940]"},
      {kChunks, "chunk 数 [20 20] -> [20 20]"},
      {kVideoZero, "零时长 0 个"},
      {kAudioZero, "零时长 0 个"},
      {kVideoDup, "重复 0 组"},
      {kAudioDup, "重复 0 组"},
      {kVideoDur, "20.020000s -> 20.020000s (+0.00 ms，允许上界 +100.10 ms)"},
      {kAudioDur, "19.989333s -> 20.053333s (+64.00 ms, +3202 ppm)"},
      {kBoxes, ""},
      {kLevel, "L4.2 上限 25000 kbps vs 实际 22000 kbps"},
      {kNal, "hvcC=126 NAL=map[32:126 33:126]"},
  };
  // An assertion and not an expectation: the loop indexes want by the position of each check, so
  // the lengths have to agree first.
  ASSERT_EQ(o.checks.size(), std::size(want));
  for (size_t i = 0; i < o.checks.size(); i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(o.checks[i].Name, want[i].name);
    EXPECT_EQ(o.checks[i].Detail, want[i].detail);
    EXPECT_TRUE(o.checks[i].Pass);
    EXPECT_FALSE(o.checks[i].Skip);
  }
  EXPECT_TRUE(o.verdict);
}

using NameDetail = std::pair<std::string, std::string>;

// One constructed pair, described fluently: what the recording holds, how
// the repair went wrong, and what the checks must say.
struct VerifyCase {
  // The case's label in a failure trace; it has no influence on the checks.
  std::string what;
  // Applied to the plan before the file is written, so it alters the old and the new side alike.
  std::function<void(RecordingPlan*)> recorded;  // changes to Recorded()
  Twist twist;                                   // changes to the good repair
  int64_t moov_shift = 0;
  // Has to be complete: the test compares it with the full list of failing checks, so a second
  // check that fails unexpectedly is noticed.
  std::vector<NameDetail> failed;  // every failing check, in order
  std::vector<NameDetail> pinned;  // passing checks whose detail matters here
  // Starts as the full list; a case that gains, loses or renames a check replaces it through
  // Checks.
  std::vector<std::string> names = kAllChecks;  // every check made

  explicit VerifyCase(std::string w) : what(std::move(w)) {}
  // This and the setters below return the object itself so that calls can be chained. The chain
  // yields a reference to a temporary, which the case array copies before the temporary is gone.
  VerifyCase& Recorded(std::function<void(RecordingPlan*)> f) {
    recorded = std::move(f);
    return *this;
  }
  VerifyCase& Repaired(Twist f) {
    twist = std::move(f);
    return *this;
  }
  VerifyCase& MoovShift(int64_t n) {
    moov_shift = n;
    return *this;
  }
  VerifyCase& Fails(std::string name, std::string detail) {
    failed.emplace_back(std::move(name), std::move(detail));
    return *this;
  }
  VerifyCase& Passes(std::string name, std::string detail) {
    pinned.emplace_back(std::move(name), std::move(detail));
    return *this;
  }
  VerifyCase& Checks(std::vector<std::string> n) {
    names = std::move(n);
    return *this;
  }
};

// Lengthens or shortens the repaired video through its last frame. At 240000 Hz, 240 ticks are 1
// ms, so 24240 adds 101 ms and 24120 adds 100.5 ms. Against the bound of 100.10 ms the first fails
// and the second passes, which puts the tolerance between 0.4 and 0.9 ms.
void ShiftLastVideoSample(mp4File* f, int64_t ticks) {
  mp4Track* v = f->Track("video");
  std::vector<uint32_t> d = CurrentDeltas(*v);
  // The sum is formed in signed 64 bits so that negative ticks work; the result must stay
  // positive, as 8008 - 240 does.
  d.back() = static_cast<uint32_t>(d.back() + ticks);
  SetTiming(v, 240000, d);
}

// Replaces the audio timing, repaired or not, with count samples of equal length in the track's
// existing timescale.
void AudioAsOneRun(mp4File* f, uint32_t count, uint32_t delta) {
  mp4Track* a = f->Track("audio");
  SetTiming(a, a->Timescale, std::vector<uint32_t>(count, delta));
}

// Puts the audio just inside or just outside the 0.5 % limit. With first = 3880 the track has 479
// x 1000 + 3880 ticks, or 10.06 s at 48000 Hz, and cutting it to 10 s loses 5964 ppm. With 3400 it
// is 10.05 s and loses 4975 ppm.
void LongFirstAudioFrame(RecordingPlan* s, uint32_t first) {
  s->audio_deltas.assign(480, 1000);
  s->audio_deltas[0] = first;
}

TEST(Verify, EachCheckCatchesItsFault) {
  // A moved index changes the name of the first check, not the number of checks or their order.
  std::vector<std::string> with_moved = kAllChecks;
  with_moved[0] = kMoovMoved;
  const VerifyCase cases[] = {
      VerifyCase("index moved: fails first, every later check still made")
          .MoovShift(8)
          .Fails(kMoovMoved, "55777360 -> 55777368")
          .Checks(with_moved),
      VerifyCase("two video frames timed as one")
          .Repaired([](const mp4File&, mp4File* f) {
            mp4Track* v = f->Track("video");
            std::vector<uint32_t> d = CurrentDeltas(*v);
            // The first frame's time is folded into the second, so the track loses a sample but no
            // length, and the duration check still passes.
            d[1] += d[0];
            d.erase(d.begin());
            SetTiming(v, 240000, d);
          })
          .Fails(kVideoCount, "600 -> 599")
          .Fails(kAllCounts, "[600 940] -> [599 940]"),
      VerifyCase("audio track dropped")
          .Repaired([](const mp4File&, mp4File* f) {
            mp4AtomList& boxes = *f->Moov->Children;
            for (size_t i = 0; i < boxes.size(); i++) {
              // The track is recognised by the address of its trak box. Erasing the box takes away
              // the audio from the serialized moov, and with it the checks made for audio alone.
              if (boxes[i].get() == f->Track("audio")->Trak) boxes.erase(boxes.begin() + i);
            }
          })
          .Fails(kTracks, "[vide soun] -> [vide]")
          .Fails(kAllCounts, "[600 940] -> [600]")
          .Fails(kChunks, "chunk 数 [20 20] -> [20]")
          .Fails(kBoxes, "意外变动: /moov(子原子数 4->3)")
          .Checks({kMoov, kWhole, kTracks, kVideoCount, kAllCounts, kChunks, kVideoZero,
                   kVideoDup, kVideoDur, kBoxes, kLevel, kNal}),
      VerifyCase("a chunk of video moved")
          .Repaired([](const mp4File&, mp4File* f) {
            // Byte 11 is the low byte of the first chunk offset, after the version word and the
            // count, so 40 becomes 41.
            f->Track("video")->Stbl->Find("stco")->Payload[11] ^= 1;
          })
          .Fails(kChunks, "第 1 个 trak 第 1 个 chunk: 40 -> 41")
          .Fails(kBoxes, "意外变动: /moov/trak/mdia/minf/stbl/stco"),
      VerifyCase("new index does not parse whole")
          .Repaired([](const mp4File&, mp4File* f) {
            // Three bytes are too few for a box header. They are written out with the stsd and
            // come back as unparsed trailing data.
            f->Track("audio")->Stsd->Trailing = Bytes{1, 2, 3};
          })
          .Fails(kWhole, "新: /moov/trak/mdia/minf/stbl/stsd 末尾有 3 字节不是原子")
          .Fails(kBoxes, "意外变动: /moov/trak/mdia/minf/stbl/stsd#trailing"),
      VerifyCase("audio zeros left unfilled")
          .Repaired([](const mp4File&, mp4File* f) {
            mp4Track* a = f->Track("audio");
            // Deltas still returns the durations as parsed, zeros included, so writing them back
            // undoes the audio part of the repair.
            SetTiming(a, a->Timescale, a->Deltas());
          })
          .Fails(kAudioZero, "零时长 3 个")
          .Fails(kAudioDup, "重复 3 组")
          .Passes(kAudioDur, "19.989333s -> 19.989333s (+0.00 ms, +0 ppm)"),
      VerifyCase("one video frame still shares a timestamp")
          .Repaired([](const mp4File&, mp4File* f) {
            mp4Track* v = f->Track("video");
            std::vector<uint32_t> d = CurrentDeltas(*v);
            // Gives the 8 ticks of frame 100 back to frame 99, undoing the repair of one zero out
            // of three. The total stays the same, so the duration check passes.
            d[99] += d[100];
            d[100] = 0;
            SetTiming(v, 240000, d);
          })
          .Fails(kVideoZero, "零时长 1 个")
          .Fails(kVideoDup, "重复 1 组"),
      VerifyCase("video a millisecond shorter")
          .Repaired([](const mp4File&, mp4File* f) { ShiftLastVideoSample(f, -240); })
          .Fails(kVideoDur, "20.020000s -> 20.019000s (-1.00 ms，允许上界 +100.10 ms)"),
      VerifyCase("video longer than three frames and the tolerance")
          .Repaired([](const mp4File&, mp4File* f) { ShiftLastVideoSample(f, 24240); })
          .Fails(kVideoDur, "20.020000s -> 20.121000s (+101.00 ms，允许上界 +100.10 ms)"),
      VerifyCase("video longer by three frames, within the tolerance")
          .Repaired([](const mp4File&, mp4File* f) { ShiftLastVideoSample(f, 24120); })
          .Passes(kVideoDur, "20.020000s -> 20.120500s (+100.50 ms，允许上界 +100.10 ms)"),
      VerifyCase("video without zeros must keep its length")
          .Recorded([](RecordingPlan* s) { s->video_deltas.assign(600, 1001); })
          .Repaired([](const mp4File&, mp4File* f) { ShiftLastVideoSample(f, 240); })
          .Fails(kVideoDur, "20.020000s -> 20.021000s (+1.00 ms，应精确不变)"),
      VerifyCase("video without zeros, within the tolerance")
          .Recorded([](RecordingPlan* s) { s->video_deltas.assign(600, 1001); })
          .Repaired([](const mp4File&, mp4File* f) { ShiftLastVideoSample(f, -96); })
          .Passes(kVideoDur, "20.020000s -> 20.019600s (-0.40 ms，应精确不变)"),
      VerifyCase("audio rewritten 0.6 % shorter")
          .Recorded([](RecordingPlan* s) { LongFirstAudioFrame(s, 3880); })
          .Repaired([](const mp4File&, mp4File* f) { AudioAsOneRun(f, 480, 1000); })
          .Fails(kAudioDur, "10.060000s -> 10.000000s (-60.00 ms, -5964 ppm)"),
      VerifyCase("audio rewritten 0.5 % shorter")
          .Recorded([](RecordingPlan* s) { LongFirstAudioFrame(s, 3400); })
          .Repaired([](const mp4File&, mp4File* f) { AudioAsOneRun(f, 480, 1000); })
          .Passes(kAudioDur, "10.050000s -> 10.000000s (-50.00 ms, -4975 ppm)"),
      VerifyCase("audio without samples")
          .Recorded([](RecordingPlan* s) { s->audio_deltas.clear(); })
          .Passes(kAudioDur, "0.000000s -> 0.000000s (+0.00 ms, +0 ppm)"),
      VerifyCase("track and movie headers changed")
          .Repaired([](const mp4File&, mp4File* f) {
            f->Track("video")->Trak->Find("tkhd")->Payload.back() ^= 1;
            // Edited second but reported first, because the mvhd comes before the traks in the
            // tree.
            f->Moov->Find("mvhd")->Payload.back() ^= 1;
          })
          .Fails(kBoxes, "意外变动: /moov/mvhd, /moov/trak/tkhd"),
      VerifyCase("level raised to a cap the measured bitrate exceeds")
          .Recorded([](RecordingPlan* s) {
            // 100101001 bytes in 20.02 s: 40000.3996 kbps, 40000 when rounded.
            s->video_sizes.assign(600, 166835);
            // The one extra byte is what carries the rate past 40000 kbps. The level was picked
            // from the rounded rate, which still fits the cap, while the check compares the
            // unrounded one, so it fails although both printed figures read 40000.
            s->video_sizes[0] = 166836;
          })
          .Fails(kLevel, "L5.1 上限 40000 kbps vs 实际 40000 kbps")
          .Passes(kNal, "hvcC=153 NAL=map[32:153 33:153]"),
      VerifyCase("parameter sets left at another level")
          .Repaired([](const mp4File&, mp4File* f) { VideoHvcC(f)->Payload[12] = 153; })
          .Fails(kNal, "hvcC=153 NAL=map[32:126 33:126]")
          .Passes(kLevel, "L5.1 上限 40000 kbps vs 实际 22000 kbps"),
      VerifyCase("configuration left as recorded, over its cap and inconsistent")
          .Recorded([](RecordingPlan* s) {
            s->codec_config = test::HvcCPayload(93);
            // Lowers the level in the hvcC head to 90, level 3.0, and leaves 93 in the parameter
            // sets inside it, so the recording is inconsistent before any repair.
            s->codec_config[12] = 90;
          })
          .Repaired([](const mp4File& old_file, mp4File* f) {
            // The twist runs after the hvcC was patched, so the recorded payload has to come from
            // old_file. An unchanged hvcC passes both level checks, although it is over its cap
            // and disagrees with its parameter sets, and the detail says that it was left alone.
            mp4Atom* entry = old_file.Track("video")->SampleEntry();
            VideoHvcC(f)->Payload = entry->Find("hvcC")->Payload;
          })
          .Passes(kLevel, "L3.0 上限 6000 kbps vs 实际 22000 kbps（未改动）")
          .Passes(kNal, "hvcC=90 NAL=map[32:93 33:93]（未改动）"),
      VerifyCase("high tier keeps its level and has no cap")
          .Recorded([](RecordingPlan* s) { s->codec_config[1] |= 0x20; })
          .Passes(kLevel, "L3.1 上限 2147483647 kbps vs 实际 22000 kbps")
          .Passes(kNal, "hvcC=93 NAL=map[32:93 33:93]"),
      VerifyCase("video only")
          .Recorded([](RecordingPlan* s) { s->audio = false; })
          .Checks({kMoov, kWhole, kTracks, kVideoCount, kAllCounts, kChunks, kVideoZero,
                   kVideoDup, kVideoDur, kBoxes, kLevel, kNal}),
      VerifyCase("H.264 has no level checks")
          .Recorded([](RecordingPlan* s) {
            s->video_codec = "avc1";
            // The default plan carries an hvcC payload, which has no place in an avc1 entry.
            s->codec_config.clear();
          })
          .Checks({kMoov, kWhole, kTracks, kVideoCount, kAudioCount, kAllCounts, kChunks,
                   kVideoZero, kAudioZero, kVideoDup, kAudioDup, kVideoDur, kAudioDur, kBoxes}),
  };
  for (const VerifyCase& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from a fresh default plan, so changes made for one do not carry over.
    RecordingPlan plan = Recorded();
    if (c.recorded) c.recorded(&plan);
    Outcome o = RepairAndVerify(plan, c.twist, c.moov_shift);
    std::vector<std::string> names;
    std::vector<NameDetail> failed;
    for (const mp4Check& check : o.checks) {
      names.push_back(check.Name);
      EXPECT_FALSE(check.Skip);
      if (!check.Pass) failed.emplace_back(check.Name, check.Detail);
      // Pinned details are looked up by name. One whose check is missing is not noticed here, but
      // the comparison of names below would show it.
      for (const NameDetail& p : c.pinned) {
        if (p.first == check.Name) {
          EXPECT_EQ(check.Detail, p.second) << check.Name;
        }
      }
    }
    EXPECT_EQ(names, c.names);
    EXPECT_EQ(failed, c.failed);
    // The verdict is true exactly when no check is expected to fail.
    EXPECT_EQ(o.verdict, c.failed.empty());
  }
}

}  // namespace
}  // namespace tavrel
