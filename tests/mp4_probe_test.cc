// Recognition of the device's recordings, track statistics, the defect
// catalogue with its exact texts, and the JSON report.

#include "mp4/probe.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "fixture.h"
#include "test_util.h"

namespace tavrel {
namespace {

using test::Cat;
using test::Container;
using test::RecordingPlan;

// ------------------------------------------------------------------ helpers

// Opens a recording written by write(path); Path is set to name so that
// texts do not depend on the temporary folder.
mp4File OpenWith(const std::function<void(const std::string&)>& write, const std::string& name) {
  // The folder object is local to this call while f outlives it, so callers work from what
  // mp4OpenTail has put into f and pass on f.FileSize as the size.
  test::TempDir dir;
  std::string path = dir.Join("rec.mp4");
  write(path);
  mp4File f;
  Error err = mp4OpenTail(path, &f);
  EXPECT_TRUE(err.ok()) << err.message();
  // Path is replaced after the open, since the open itself needs the real location. The JSON tests
  // rely on this: their expected text holds the name given here, not a temporary path.
  f.Path = name;
  return f;
}

// Use this one when the content itself has been edited, such as a replaced ftyp. For a plain plan
// OpenPlan is cheaper, because here the media data is really written out.
mp4File OpenBytes(const Bytes& bytes, const std::string& name = "rec.mp4") {
  return OpenWith([&](const std::string& path) { test::WriteFileOrDie(path, bytes); }, name);
}

// The media data is left as a hole, so high bitrates cost nothing.
mp4File OpenPlan(const RecordingPlan& s, const std::string& name = "rec.mp4") {
  return OpenWith([&](const std::string& path) { test::WriteRecording(path, s); }, name);
}

// Runs the whole probe on a plan. The empty last argument is the digest, which the report carries
// through as its SHA256 field without the tests here needing a real one.
mp4Probe ProbePlan(const RecordingPlan& s) {
  mp4File f = OpenPlan(s);
  return mp4DoProbe(f, f.FileSize, "");
}

// A recording with nothing to diagnose: 50 fps HEVC at level 5.1 with both
// frame rates declared, AAC in its own sample rate, times and udta present.
RecordingPlan CleanPlan() {
  // The starting point of most tests below, which change one thing and look for its effect. The
  // numbers keep clear of the checks: 50 frames of 1000 ticks at 50000 make 1 s, and 50 * 5000
  // bytes in that second are 2 Mbps, far below what the level allows. 12800 is 50 fps in the 1/256
  // steps of avgFrameRate, and 153 is 30 * 5.1. The times need only be nonzero.
  RecordingPlan s;
  s.video_timescale = 50000;
  s.video_deltas.assign(50, 1000);
  s.video_sizes.assign(50, 5000);
  s.gop = 25;
  s.codec_config = test::HvcCPayload(153, 12800, 1);
  s.audio_timescale = 48000;
  s.audio_deltas.assign(47, 1024);
  s.creation_time = s.modification_time = 3700000000u;
  return s;
}

// The file's recording with its ftyp box replaced.
Bytes WithFtyp(const RecordingPlan& s, const Bytes& ftyp) {
  // The length of the old ftyp is found by building the same box again, so the major brand, 0x200
  // and the compatible brands here must match what RecordingBytes writes at the very start. The
  // rest is copied byte for byte: a replacement of another length moves the later boxes but
  // changes no value inside them.
  Bytes b = test::RecordingBytes(s);
  size_t old = test::Ftyp(s.major, 0x200, s.compat).size();
  return Cat({ftyp, Bytes(b.begin() + static_cast<std::ptrdiff_t>(old), b.end())});
}

// A trak built by hand, for entries and track layouts the recording builder
// does not make.
Bytes HandTrak(std::string_view handler, const std::vector<Bytes>& entries, uint32_t ts,
               const std::vector<uint32_t>& deltas, const std::vector<uint32_t>& sizes,
               const std::vector<Bytes>& more_stbl = {}) {
  // The sum of the durations goes into mdhd, so the header and stts agree on the length of the
  // track. There is no stsc or chunk offset table unless more_stbl brings one: the statistics
  // tests need times and sizes, not sample positions.
  uint64_t ticks = 0;
  for (uint32_t d : deltas) ticks += d;
  std::vector<Bytes> stbl = {test::Stsd(entries), test::SttsOf(deltas), test::Stsz(sizes)};
  stbl.insert(stbl.end(), more_stbl.begin(), more_stbl.end());
  return Container("trak", {Container("mdia", {test::Mdhd(0, ts, ticks), test::Hdlr(handler),
                                               Container("minf", {Container("stbl", stbl)})})});
}

// The track is built from a pointer to the first atom, so the atom tree travels with it. Members
// are destroyed in reverse order, which means the track goes before the atoms it was made from.
struct ParsedTrak {
  mp4AtomList atoms;
  mp4Track track;
};

ParsedTrak ParseTrak(const Bytes& trak) {
  ParsedTrak p;
  p.atoms = mp4ParseAtoms(trak, 0, trak.size());
  EXPECT_EQ(p.atoms.size(), 1u);
  // get() lends the atom without giving it away; p.atoms stays the owner. Returning p moves or
  // elides the list, and the atom itself keeps its address.
  Error err = mp4NewTrack(p.atoms[0].get(), &p.track);
  EXPECT_TRUE(err.ok()) << err.message();
  return p;
}

Bytes VideoEntry(const std::vector<Bytes>& children = {}) {
  return test::VisualEntry("hvc1", 1920, 1080, children);
}

// An hvcC whose VPS and SPS carry their own levels.
Bytes HvcCWithLevels(uint8_t header, uint8_t vps, uint8_t sps) {
  // HvcCPayload gives the header, the VPS and the SPS the same level. The units are then located
  // by their bytes and one level byte in each is overwritten, so that the three can differ. With
  // (123, 123, 120) the header and VPS say 123 and the SPS says 120.
  Bytes p = test::HvcCPayload(header, 12800, 1);
  // ASSERT_NE returns from the enclosing function on failure, which works here because the lambda
  // returns nothing. It leaves the lambda, not HvcCWithLevels, and keeps the write below from
  // going through the end iterator.
  auto patch = [&p](const Bytes& unit, size_t at, uint8_t level) {
    auto it = std::search(p.begin(), p.end(), unit.begin(), unit.end());
    ASSERT_NE(it, p.end());
    it[static_cast<std::ptrdiff_t>(at)] = level;
  };
  // Each unit is searched for in its unpatched form, built from the header's level; changing the
  // VPS leaves the SPS bytes as the second search expects them. The level sits three bytes later
  // in the VPS (20) than in the SPS (17), because four bytes instead of one stand between the unit
  // header and the profile block.
  patch(test::HevcVps(header), 20, vps);
  patch(test::HevcSps(header), 17, sps);
  return p;
}

// Order and repeats are kept, so a comparison with a list also tests the order in which defects
// are reported.
std::vector<std::string> Codes(const mp4Probe& p) {
  std::vector<std::string> codes;
  for (const mp4Defect& d : p.Defects) codes.push_back(d.Code);
  return codes;
}

// ------------------------------------------------------------- recognition

TEST(RecognizeTest, FirstFailingRuleGivesTheReason) {
  // The common tail of the brand texts. What comes before it shows the brands as found: joined by
  // single spaces, with the padding of "qt  " kept, hence the two blanks before the bracket in
  // "[isom iso2 mp41 qt  ]".
  const std::string kBrands = "，本机录像应为 isom + \"qt  \")";
  struct Case {
    const char* name;
    std::function<Bytes()> file;
    std::string reason;  // empty: recognized
  } cases[] = {
      {"device recording", [] { return test::RecordingBytes(CleanPlan()); }, ""},
      {"ftyp behind a free box",
       [] {
         // The ftyp need not be the first box: a free box in front of it does not hide it.
         return Cat({test::Free(0), test::RecordingBytes(CleanPlan())});
       },
       ""},
      {"ftyp too long for the head",
       [] {
         // Twenty brands make the ftyp 8 + 8 + 20 * 4 = 96 bytes long, and it is then reported as
         // absent. The usual one with four brands takes 32 bytes and is found.
         RecordingPlan s = CleanPlan();
         s.compat.assign(20, "qt  ");
         return test::RecordingBytes(s);
       },
       "没有 ftyp 原子"},
      {"no qt brand",
       [] {
         RecordingPlan s = CleanPlan();
         s.compat = {"isom", "iso2", "avc1", "mp41"};
         return test::RecordingBytes(s);
       },
       "ftyp 品牌不符(major=\"isom\" compat=[isom iso2 avc1 mp41]" + kBrands},
      {"roles swapped",
       [] {
         // Both names are present but in each other's place. Since this is refused, isom has to be
         // the major brand and "qt  " a compatible one.
         RecordingPlan s = CleanPlan();
         s.major = "qt  ";
         s.compat = {"isom"};
         return test::RecordingBytes(s);
       },
       "ftyp 品牌不符(major=\"qt  \" compat=[isom]" + kBrands},
      {"no compatible brands",
       [] {
         // An empty list is printed as a bare pair of brackets.
         RecordingPlan s = CleanPlan();
         s.compat = {};
         return test::RecordingBytes(s);
       },
       "ftyp 品牌不符(major=\"isom\" compat=[]" + kBrands},
      {"partial brand ignored",
       [] {
         return WithFtyp(CleanPlan(),
                         test::Box("ftyp", Cat({test::U32s({0x69736f6d, 0x200, 0x69736f6d}),
                                                Bytes{'q', 't'}})));
       },
       "ftyp 品牌不符(major=\"isom\" compat=[isom]" + kBrands},
      {"unprintable major",
       [] {
         // The escape ends at "m", which is no hex digit, so the brand is four bytes with a
         // control byte as the third. The reason must show that byte as the four characters \x01
         // instead of passing it through raw.
         RecordingPlan s = CleanPlan();
         s.major = std::string("is\x01m", 4);
         return test::RecordingBytes(s);
       },
       "ftyp 品牌不符(major=\"is\\x01m\" compat=[isom iso2 mp41 qt  ]" + kBrands},
      {"moov before mdat",
       [] {
         // Brands, tracks and codec are those of the clean plan, so the order of the two boxes
         // alone gives the refusal.
         RecordingPlan s = CleanPlan();
         s.moov_first = true;
         return test::RecordingBytes(s);
       },
       "moov 在 mdat 之前(faststart)，本机录像的 moov 在文件尾"},
      {"audio only",
       [] {
         // An empty codec name makes the builder leave out its video track; the audio track
         // remains.
         RecordingPlan s = CleanPlan();
         s.video_codec = "";
         return test::RecordingBytes(s);
       },
       "没有视频轨"},
      {"no sample entry",
       [] {
         // With the builder's own video track gone, the hand-made one is the first and sole video
         // track. Its stsd lists no entries, which gives a reason of its own, distinct from having
         // no video track.
         RecordingPlan s = CleanPlan();
         s.video_codec = "";
         s.extra_moov = {HandTrak("vide", {}, 1000, {40, 40}, {10, 10})};
         return test::RecordingBytes(s);
       },
       "视频轨没有 sample entry"},
      {"avc3",
       [] {
         RecordingPlan s = CleanPlan();
         s.video_codec = "avc3";
         return test::RecordingBytes(s);
       },
       "视频编码 \"avc3\" 不是本机录像的 hvc1/avc1"},
      {"avc1",
       [] {
         // The configuration of the clean plan is an hvcC for HEVC and has no place in an avc1
         // entry, so it is cleared.
         RecordingPlan s = CleanPlan();
         s.video_codec = "avc1";
         s.codec_config.clear();
         return test::RecordingBytes(s);
       },
       ""},
      {"hev1 without hvcC",
       [] {
         // hev1 passes although the refusal text names hvc1 and avc1 alone, and a missing hvcC
         // does not matter for recognition.
         RecordingPlan s = CleanPlan();
         s.video_codec = "hev1";
         s.codec_config_box = false;
         return test::RecordingBytes(s);
       },
       ""},
      {"second video track not consulted",
       [] {
         // avc3 is refused when it is the first video track, as shown above. Here it comes second
         // and the recording still passes, so the first video track decides.
         RecordingPlan s = CleanPlan();
         s.extra_moov = {HandTrak("vide", {test::VisualEntry("avc3", 8, 8, {})}, 1000, {40}, {10})};
         return test::RecordingBytes(s);
       },
       ""},
  };
  for (const Case& c : cases) {
    mp4File f = OpenBytes(c.file());
    // The string starts with text no rule gives. On success it must come back empty, which proves
    // that mp4Recognize clears what a caller left in it.
    std::string reason = "stale";
    EXPECT_EQ(mp4Recognize(f, &reason), c.reason.empty()) << c.name;
    EXPECT_EQ(reason, c.reason) << c.name;
  }
}

// ---------------------------------------------------------- track statistics

TEST(TrackStatsTest, TimingOfSamples) {
  // Runs counts stretches of equal neighbouring durations: 1000, 0, 0, 1000 has three. DupPTS
  // counts zero durations that have a sample after them, since that sample then shares the time; a
  // zero on the last sample is listed in ZeroIdx but duplicates nothing. Without zeros ZeroIdx is
  // absent, not an empty list, and an empty track gives 0 throughout.
  struct Case {
    std::vector<uint32_t> deltas;
    std::map<uint32_t, int64_t> hist;
    std::optional<std::vector<int64_t>> zeros;
    int64_t dup, runs;
    uint32_t first, last;
  } cases[] = {
      {{1000, 0, 0, 1000}, {{0, 2}, {1000, 2}}, std::vector<int64_t>{1, 2}, 2, 3, 1000, 1000},
      {{1000, 1000, 0}, {{0, 1}, {1000, 2}}, std::vector<int64_t>{2}, 0, 2, 1000, 0},
      {{999, 1001, 999}, {{999, 2}, {1001, 1}}, std::nullopt, 0, 3, 999, 999},
      {{}, {}, std::nullopt, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    std::vector<uint32_t> sizes(c.deltas.size(), 10);
    ParsedTrak p = ParseTrak(HandTrak("vide", {VideoEntry()}, 60000, c.deltas, sizes));
    mp4TrackProbe t = mp4ProbeTrack(p.track);
    SCOPED_TRACE(testing::PrintToString(c.deltas));
    EXPECT_EQ(t.Samples, static_cast<int64_t>(c.deltas.size()));
    EXPECT_EQ(t.Runs, c.runs);
    EXPECT_EQ(t.DeltaHist, c.hist);
    EXPECT_EQ(t.ZeroIdx, c.zeros);
    EXPECT_EQ(t.DupPTS, c.dup);
    EXPECT_EQ(t.FirstDelta, c.first);
    EXPECT_EQ(t.LastDelta, c.last);
  }
}

// Per-sample durations of n frames stamped at floor(i * ticks / n).
std::vector<uint32_t> Spread(uint32_t n, uint64_t ticks) {
  // The differences telescope, so the durations add up to ticks exactly, whatever the rounding.
  // Spread(50, 1001) has 20.02 ticks a frame: 49 frames of 20 and a last one of 21. Spread(30,
  // 90090) divides evenly into 3003 each.
  std::vector<uint32_t> d(n);
  for (uint64_t i = 0; i < n; i++) {
    d[i] = static_cast<uint32_t>((i + 1) * ticks / n - i * ticks / n);
  }
  return d;
}

TEST(TrackStatsTest, FrameRateSnapsToTable) {
  // The rate comes from the average duration, so jitter does not disturb it: 1001 and 999 in turn
  // at 60000 give 60. exact says whether one frame at the snapped rate is a whole number of ticks,
  // the figure noted beside the rows. It judges the timescale, not the single samples, which is
  // why the jittered row is exact too.
  struct Case {
    uint32_t ts;
    std::vector<uint32_t> deltas;
    const char* rate;
    bool exact;
  } cases[] = {
      {90000, Spread(30, 90090), "29.97", true},    // 3003 ticks a frame
      {30000, Spread(30, 30030), "29.97", true},    // 1001
      {1000, Spread(30, 1001), "29.97", false},     // 33.3667
      {600, Spread(50, 1001), "29.97", false},      // 20.02
      {60000, {1001, 999, 1001, 999}, "60", true},  // 1000
      {1190, Spread(10, 200), "", false},           // 59.5: between rows
      {0, Spread(10, 200), "", false},
  };
  for (const Case& c : cases) {
    std::vector<uint32_t> sizes(c.deltas.size(), 1000);
    ParsedTrak p = ParseTrak(HandTrak("vide", {VideoEntry()}, c.ts, c.deltas, sizes));
    mp4TrackProbe t = mp4ProbeTrack(p.track);
    EXPECT_EQ(t.SnappedRate, c.rate) << c.ts;
    EXPECT_EQ(t.SnapExact, c.exact) << c.ts;
  }
}

TEST(TrackStatsTest, TimescaleZeroLeavesRatesZero) {
  // Whatever is divided by the timescale must come out as 0 instead of infinity or NaN, while
  // plain sums and sizes still count: 40 + 40 ticks, and 5000 bytes for the key frame that stss
  // names.
  ParsedTrak p =
      ParseTrak(HandTrak("vide", {VideoEntry()}, 0, {40, 40}, {5000, 100}, {test::Stss({1})}));
  mp4TrackProbe t = mp4ProbeTrack(p.track);
  EXPECT_EQ(t.TotalTicks, 80u);
  EXPECT_EQ(t.DurSec, 0);
  EXPECT_EQ(t.FPS, 0);
  EXPECT_EQ(t.SnappedRate, "");
  EXPECT_EQ(t.AvgMbps, 0);
  EXPECT_EQ(t.PeakMBps, 0);
  EXPECT_EQ(t.IDRMax, 5000u);
}

// The declared count is independent of the entries that follow, and stray adds zero bytes after
// them. RawStss(100, {1, 4, 7, 10}, 2) thus promises 100 entries, holds four, and ends in half an
// entry.
Bytes RawStss(uint32_t declared, const std::vector<uint32_t>& entries, size_t stray = 0) {
  Bytes p = test::U32s({declared});
  for (uint32_t e : entries) AppendU32(&p, e);
  p.resize(p.size() + stray, 0);
  return test::FullBox("stss", 0, 0, p);
}

TEST(TrackStatsTest, KeyFramesFromStss) {
  // Samples 0, 3, 6, 9 are large; 1001 makes the integer averages visible.
  const std::vector<uint32_t> sizes = {1000, 100, 100, 1001, 100, 100,
                                       1000, 100, 100, 1000, 107, 100};
  // keys is the count the box declares, even where fewer entries are held or usable. gop is the
  // second entry minus the first: 4 - 1 = 3, and 1 - 7 = -6 when they are out of order. The
  // averages use samples that exist, each once, and cut off fractions: the four large ones give
  // 4001 / 4 = 1000, the other eight 807 / 8 = 100.
  struct Case {
    const char* name;
    std::vector<Bytes> stss;
    int64_t keys, gop;
    uint64_t idr_avg;
    uint32_t idr_max;
    uint64_t p_avg;
  } cases[] = {
      {"declares 100, holds 4", {RawStss(100, {1, 4, 7, 10}, 2)}, 100, 3, 1000, 1001, 100},
      {"single entry", {RawStss(1, {4})}, 1, 0, 1001, 1001, 3807 / 11},
      {"entry 0 marks nothing", {RawStss(2, {0, 4})}, 2, 0, 1001, 1001, 3807 / 11},
      {"past the last sample", {RawStss(2, {4, 13})}, 2, 9, 1001, 1001, 3807 / 11},
      // Out of order and listed twice: each key frame still counts once.
      {"repeats", {RawStss(5, {7, 1, 7, 4, 99})}, 5, -6, 1000, 1001, 1807 / 9},
      {"short payload", {test::FullBox("stss", 0, 0, Bytes(3, 0))}, 0, 0, 0, 0, 0},
      {"none", {}, 0, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    std::vector<uint32_t> deltas(sizes.size(), 1000);
    // A payload of three bytes cannot hold even the entry count and must read the same as no stss
    // at all. PAvg is 0 in both cases too: with no key frames known, the other frames are not
    // averaged either.
    ParsedTrak p = ParseTrak(HandTrak("vide", {VideoEntry()}, 25000, deltas, sizes, c.stss));
    mp4TrackProbe t = mp4ProbeTrack(p.track);
    EXPECT_EQ(t.KeyFrames, c.keys) << c.name;
    EXPECT_EQ(t.GOP, c.gop) << c.name;
    EXPECT_EQ(t.IDRAvg, c.idr_avg) << c.name;
    EXPECT_EQ(t.IDRMax, c.idr_max) << c.name;
    EXPECT_EQ(t.PAvg, c.p_avg) << c.name;
  }
}

TEST(TrackStatsTest, VideoEntryAndHevcConfiguration) {
  // 25 fps for 1 s, 2,500,000 bytes: 20 Mbps; a 200,000-byte key frame in
  // a 40 ms frame time: 5 MB/s.
  std::vector<uint32_t> sizes(25, 95833);
  // 24 frames share the 2,300,000 bytes left beside the key frame. 24 * 95833 is 8 short of that,
  // so one frame takes 95841 and the total gives exactly 20 Mbps.
  sizes[0] = 200000;
  sizes[1] = 95841;
  std::vector<Bytes> ctts = {test::Ctts({{25, 1000}})};
  Bytes hvcc = test::HvcCPayload(123, 6400, 1);
  ParsedTrak full =
      ParseTrak(HandTrak("vide", {VideoEntry({test::HvcC(hvcc)})}, 25000,
                         std::vector<uint32_t>(25, 1000), sizes, {test::Stss({1}), ctts[0]}));
  mp4TrackProbe t = mp4ProbeTrack(full.track);
  EXPECT_EQ(t.Kind, "video");
  EXPECT_EQ(t.Format, "hvc1");
  EXPECT_EQ(t.Width, 1920);
  EXPECT_EQ(t.Height, 1080);
  EXPECT_TRUE(t.HasCtts);
  EXPECT_DOUBLE_EQ(t.FPS, 25);
  EXPECT_DOUBLE_EQ(t.AvgMbps, 20);
  EXPECT_DOUBLE_EQ(t.PeakMBps, 5);
  ASSERT_TRUE(t.HvcC.has_value());
  EXPECT_EQ(t.HvcC->LevelIdc, 123);
  EXPECT_EQ(t.HvcC->AvgFrameRate, 6400);
  EXPECT_EQ(t.HvcC->ConstantFrameRate, 1);
  // The keys are HEVC unit types: 32 is the VPS and 33 the SPS, each with the level it carries
  // itself.
  EXPECT_EQ(t.NalLevels, (mp4NalLevelMap{{32, 123}, {33, 123}}));
  EXPECT_EQ(t.SampleRate, 0u);  // audio fields stay empty
  EXPECT_EQ(t.NominalTick, 0);

  // A cut hvcC leaves the configuration absent and nothing else changed.
  hvcc.resize(30);
  ParsedTrak cut = ParseTrak(HandTrak("vide", {VideoEntry({test::HvcC(hvcc)})}, 25000,
                                      std::vector<uint32_t>(25, 1000), sizes, {test::Stss({1})}));
  // The 30 bytes left still hold the complete fixed part of an hvcC, 23 bytes, and end within the
  // parameter sets. The probe must drop the configuration as a whole and not report half of it.
  mp4TrackProbe u = mp4ProbeTrack(cut.track);
  EXPECT_FALSE(u.HvcC.has_value());
  EXPECT_FALSE(u.NalLevels.has_value());
  EXPECT_FALSE(u.HasCtts);
  EXPECT_EQ(u.Width, 1920);
  EXPECT_DOUBLE_EQ(u.AvgMbps, 20);
  EXPECT_EQ(u.IDRMax, 200000u);
}

TEST(TrackStatsTest, AudioAgainstNominalFrame) {
  // An AAC frame has 1024 samples, so the nominal duration is 1024 * ts / rate: 1920 ticks at
  // 90000 for 48 kHz, 940.8 at 44100. No whole duration equals 940.8, hence a count of 0 there,
  // although 940 and 941 are as near as can be. first_ms is the first duration minus the nominal
  // one in milliseconds: a first duration of 0 gives -1024 / 48000 s, or -64 / 3 ms. For lpcm and
  // sowt all four stay 0.
  struct Case {
    const char* name;
    Bytes entry;
    uint32_t ts;
    std::vector<uint32_t> deltas;
    uint32_t rate;
    double nominal;
    int64_t nominal_count;
    double first_ms;
  } cases[] = {
      {"48 kHz", test::Mp4a(48000), 48000, {0, 1024, 1024}, 48000, 1024, 2, -64.0 / 3},
      {"44.1 kHz clock",
       test::Mp4a(48000),
       44100,
       {941, 940, 941},
       48000,
       940.8,
       0,
       (941 - 940.8) / 44100 * 1000},
      {"90 kHz clock", test::Mp4a(48000), 90000, {1920, 1900}, 48000, 1920, 1, 0},
      {"lpcm", test::SoundEntry("lpcm", 0, 48000, 2, {}), 48000, {1024}, 0, 0, 0, 0},
      {"sowt", test::SoundEntry("sowt", 0, 48000, 2, {}), 48000, {1024}, 0, 0, 0, 0},
      {"mp4a, timescale 0", test::Mp4a(48000), 0, {1024}, 48000, 0, 0, 0},
  };
  for (const Case& c : cases) {
    std::vector<uint32_t> sizes(c.deltas.size(), 300);
    ParsedTrak p = ParseTrak(HandTrak("soun", {c.entry}, c.ts, c.deltas, sizes));
    mp4TrackProbe t = mp4ProbeTrack(p.track);
    EXPECT_EQ(t.Kind, "audio") << c.name;
    EXPECT_EQ(t.SampleRate, c.rate) << c.name;
    EXPECT_DOUBLE_EQ(t.NominalTick, c.nominal) << c.name;
    EXPECT_EQ(t.NominalCount, c.nominal_count) << c.name;
    // -64 / 3 has no exact binary form and the probe may round on another path, so a tiny
    // difference is allowed.
    EXPECT_NEAR(t.FirstOffsetMs, c.first_ms, 1e-12) << c.name;
    EXPECT_EQ(t.FPS, 0) << c.name;  // video fields stay empty
  }
}

// ------------------------------------------------------------------ defects

TEST(DefectTest, CleanRecordingHasNone) {
  // The other defect tests lean on this one: what they find after changing the clean plan can come
  // from the change alone.
  mp4Probe p = ProbePlan(CleanPlan());
  EXPECT_TRUE(p.Defects.empty()) << testing::PrintToString(Codes(p));
  EXPECT_FALSE(p.NeedsFix);
  EXPECT_TRUE(p.Recognized);
}

// 50 fps HEVC, 1 s long, whose bytes make the given bitrate.
RecordingPlan AtBitrate(double mbps, Bytes hvcc) {
  // The plan lasts 1 s, so the size of a frame is the bytes per second divided by 50: 21 Mbps
  // gives 52500 bytes. It starts from a new CleanPlan, so assigning the result to *s discards
  // changes made to s before.
  RecordingPlan s = CleanPlan();
  s.video_sizes.assign(50, static_cast<uint32_t>(mbps * 1e6 / 8 / 50));
  s.codec_config = std::move(hvcc);
  return s;
}

TEST(DefectTest, EveryCodeWithItsText) {
  // What count and value hold depends on the code: a number of samples for zero_duration, the
  // timescale for audio_timescale with the sample rate as value, the level for hevc_level_low with
  // the ratio to the limit. track is empty for defects of the file as a whole.
  struct Case {
    const char* code;
    std::function<void(RecordingPlan*)> change;
    const char* track;
    int64_t count;
    double value;
    std::string detail;
  } cases[] = {
      {"meta_no_creation_time",
       [](RecordingPlan* s) {
         s->creation_time = 0;
         s->modification_time = 0;
       },
       "", 0, 0, "mvhd creation/modification 为 0(未回填时间)"},
      {"meta_no_udta", [](RecordingPlan* s) { s->udta = false; }, "", 0, 0,
       "moov 无 udta/meta(无 muxer 标识)"},
      {"zero_duration",
       [](RecordingPlan* s) {
         // The 50 sizes of the clean plan do not fit 100 samples, so they are cleared. Sample 99
         // is the last one, which adds the closing words to the text; Thresholds has the same case
         // with 98 and without them.
         s->video_deltas.assign(100, 500);
         s->video_deltas[5] = s->video_deltas[99] = 0;
         s->video_sizes.clear();
       },
       "video", 2, 0, "video 轨有 2 个零时长样本(MP4 非法)，含末样本"},
      {"dup_pts",
       [](RecordingPlan* s) {
         // The next frame takes over the lost 1024 ticks, so the track keeps its length and later
         // frames keep their times.
         s->audio_deltas[3] = 0;
         s->audio_deltas[4] = 2048;
       },
       "audio", 1, 0, "audio 轨有 1 组重复 PTS"},
      {"audio_timescale", [](RecordingPlan* s) { s->audio_timescale = 44100; }, "audio", 44100,
       48000, "audio mdhd.timescale=44100 与 stsd 声明的采样率 48000 不一致"},
      {"audio_frame_len",
       [](RecordingPlan* s) {
         // At 90000 a frame of 48 kHz audio is 1920 ticks. One frame is 20 short and the next 20
         // long, so two of 47 are off and the total stays as it was. count holds the frames that
         // are off, the text those that are not.
         s->audio_timescale = 90000;
         s->audio_deltas.assign(47, 1920);
         s->audio_deltas[10] = 1900;
         s->audio_deltas[11] = 1940;
       },
       "audio", 2, 1920, "audio 只有 45/47 帧是标称 1920 tick"},
      {"audio_first_sample", [](RecordingPlan* s) { s->audio_deltas[0] = 1075; }, "audio", 1075,
       1.0625, "audio 首样本时长 1075(标称 1024) —— 造成固定音画偏移 +1.1 ms"},
      {"video_timescale_coarse",
       [](RecordingPlan* s) {
         s->video_timescale = 1000;
         s->video_deltas.assign(50, 20);
       },
       "video", 1000, 1, "video mdhd.timescale=1000 过粗(1 tick=1.000 ms，无法表达亚帧抖动)"},
      {"timescale_cannot_rate",
       [](RecordingPlan* s) {
         // 1001 ticks at 600 for 50 frames is 29.97 fps, and one frame at that rate would need 600
         // * 1001 / 30000 = 20.02 ticks, which is not whole.
         s->video_timescale = 600;
         s->video_deltas = Spread(50, 1001);
       },
       "video", 600, 50 / (1001 / 600.0),
       "timescale=600 无法整除表达该内容的帧率 29.97，结构上注定要抖动"},
      {"hevc_level_low",
       [](RecordingPlan* s) { *s = AtBitrate(21, test::HvcCPayload(123, 12800, 1)); }, "video", 123,
       1.05,
       "HEVC level 声明过低:Main L4.1(上限 20000 kbps)承载 21000 kbps，超 1.05x，应声明 L4.2"},
      {"hevc_level_mismatch",
       [](RecordingPlan* s) { s->codec_config = HvcCWithLevels(123, 123, 120); }, "video", 120, 0,
       "hvcC 头 level_idc=123 与码流 NAL(type 33) 内嵌的 120 互相矛盾"},
      {"hevc_cfr_undeclared",
       [](RecordingPlan* s) { s->codec_config = test::HvcCPayload(153, 12800, 0); }, "video", 0, 0,
       "hvcC.constantFrameRate=0(未声明)"},
      {"hevc_avgfps_undeclared",
       [](RecordingPlan* s) { s->codec_config = test::HvcCPayload(153, 0, 1); }, "video", 0, 0,
       "hvcC.avgFrameRate=0(未声明)"},
  };
  for (const Case& c : cases) {
    RecordingPlan s = CleanPlan();
    c.change(&s);
    mp4Probe p = ProbePlan(s);
    const mp4Defect* d = p.Defect(c.code);
    // Must be an ASSERT, as d is dereferenced right after. The codes found are printed because a
    // wrong or misspelt code would otherwise show nothing but a null pointer.
    ASSERT_NE(d, nullptr) << c.code << " in " << testing::PrintToString(Codes(p));
    EXPECT_EQ(d->Track, c.track) << c.code;
    EXPECT_EQ(d->Count, c.count) << c.code;
    EXPECT_DOUBLE_EQ(d->Value, c.value) << c.code;
    EXPECT_EQ(d->Detail, c.detail) << c.code;
    // NeedsFix speaks for the whole probe, not for this one code. The comparison therefore holds
    // for a cosmetic code only while its case causes no other, non-cosmetic defect.
    EXPECT_EQ(p.NeedsFix, !mp4Cosmetic(c.code)) << c.code;
  }
}

// Detail of the first defect with the code, or "-" when there is none.
std::string DetailOf(const mp4Probe& p, std::string_view code) {
  // "-" stands for absence because it differs from the empty string, so a defect with an empty
  // text would not pass as one that is missing.
  const mp4Defect* d = p.Defect(code);
  return d == nullptr ? "-" : d->Detail;
}

TEST(DefectTest, Thresholds) {
  struct Case {
    const char* name;
    std::function<void(RecordingPlan*)> change;
    const char* code;
    std::string detail;  // "-": not reported
  } cases[] = {
      {"timescale 1000 is coarse",
       [](RecordingPlan* s) {
         s->video_timescale = 1000;
         s->video_deltas.assign(50, 20);
       },
       "video_timescale_coarse",
       "video mdhd.timescale=1000 过粗(1 tick=1.000 ms，无法表达亚帧抖动)"},
      {"timescale 1001 is not",
       [](RecordingPlan* s) {
         // One tick finer than the case before, which puts the limit between 1000, still coarse,
         // and 1001.
         s->video_timescale = 1001;
         s->video_deltas.assign(50, 20);
       },
       "video_timescale_coarse", "-"},
      {"first audio frame 1 ms long", [](RecordingPlan* s) { s->audio_deltas[0] = 1072; },
       "audio_first_sample", "-"},
      {"first audio frame 1 ms short", [](RecordingPlan* s) { s->audio_deltas[0] = 976; },
       "audio_first_sample", "-"},
      {"first audio frame 1.05 ms long",
       [](RecordingPlan* s) {
         // Rate and timescale move together, so a frame stays at 1024 ticks while a tick becomes
         // 0.05 ms. 1045 is 21 ticks or 1.05 ms too long. At 48000 the exact limit is 48 ticks,
         // and the two cases before show that 1 ms either way is still accepted.
         s->audio_sample_rate = s->audio_timescale = 20000;
         s->audio_deltas[0] = 1045;
       },
       "audio_first_sample", "audio 首样本时长 1045(标称 1024) —— 造成固定音画偏移 +1.1 ms"},
      {"first audio frame 1.05 ms short",
       [](RecordingPlan* s) {
         // The same 21 ticks on the short side: 1003 - 1024 gives -1.05 ms, so the check works on
         // the size of the offset and the text keeps its sign.
         s->audio_sample_rate = s->audio_timescale = 20000;
         s->audio_deltas[0] = 1003;
       },
       "audio_first_sample", "audio 首样本时长 1003(标称 1024) —— 造成固定音画偏移 -1.1 ms"},
      {"zeros at 5 and 98",
       [](RecordingPlan* s) {
         s->video_deltas.assign(100, 500);
         s->video_deltas[5] = s->video_deltas[98] = 0;
         s->video_sizes.clear();
       },
       "zero_duration", "video 轨有 2 个零时长样本(MP4 非法)"},
      {"at the limit",
       [](RecordingPlan* s) { *s = AtBitrate(20, test::HvcCPayload(123, 12800, 1)); },
       "hevc_level_low", "-"},
      {"45 Mbps", [](RecordingPlan* s) { *s = AtBitrate(45, test::HvcCPayload(123, 12800, 1)); },
       "hevc_level_low",
       "HEVC level 声明过低:Main L4.1(上限 20000 kbps)承载 45000 kbps，超 2.25x，应声明 L5.2"},
      {"250 Mbps: nothing suffices",
       [](RecordingPlan* s) { *s = AtBitrate(250, test::HvcCPayload(123, 12800, 1)); },
       "hevc_level_low",
       "HEVC level 声明过低:Main L4.1(上限 20000 kbps)承载 250000 kbps，超 12.50x，应声明 L4.1"},
      {"High tier",
       [](RecordingPlan* s) {
         // Bit 0x20 in the second byte of an hvcC is the tier flag. The Main limit of level 4.1
         // does not apply to High tier, so 45 Mbps must raise nothing here, although it does in
         // the Main case above.
         Bytes h = test::HvcCPayload(123, 0, 1);
         h[1] |= 0x20;
         *s = AtBitrate(45, h);
       },
       "hevc_level_low", "-"},
      {"High tier still checked",
       [](RecordingPlan* s) {
         // The same entry again, asked for another code: skipping the bitrate check for High tier
         // must not skip the checks after it. The frame rate of 0 in the payload is what is to be
         // found.
         Bytes h = test::HvcCPayload(123, 0, 1);
         h[1] |= 0x20;
         *s = AtBitrate(45, h);
       },
       "hevc_avgfps_undeclared", "hvcC.avgFrameRate=0(未声明)"},
      {"level not in the table",
       [](RecordingPlan* s) { *s = AtBitrate(250, test::HvcCPayload(99, 12800, 1)); },
       "hevc_level_low", "-"},
      {"unknown level still checked",
       [](RecordingPlan* s) { *s = AtBitrate(250, test::HvcCPayload(99, 12800, 0)); },
       "hevc_cfr_undeclared", "hvcC.constantFrameRate=0(未声明)"},
      {"VPS and SPS both disagree, VPS named",
       [](RecordingPlan* s) { s->codec_config = HvcCWithLevels(153, 150, 156); },
       "hevc_level_mismatch", "hvcC 头 level_idc=153 与码流 NAL(type 32) 内嵌的 150 互相矛盾"},
  };
  for (const Case& c : cases) {
    RecordingPlan s = CleanPlan();
    c.change(&s);
    // An expected "-" proves that this one code is absent; other defects may be present, as the
    // case needs.
    EXPECT_EQ(DetailOf(ProbePlan(s), c.code), c.detail) << c.name;
  }
}

TEST(DefectTest, MismatchReportedOncePerTrack) {
  RecordingPlan s = CleanPlan();
  s.codec_config = HvcCWithLevels(153, 150, 156);
  mp4Probe p = ProbePlan(s);
  int n = 0;
  // Defect(code) returns a single match and would hide a repeat, so the list is counted by hand;
  // the comparison adds 1 or 0. VPS and SPS both differ from 153 here, and the one entry carries
  // the level of the VPS, 150.
  for (const mp4Defect& d : p.Defects) n += d.Code == "hevc_level_mismatch";
  EXPECT_EQ(n, 1);
  EXPECT_EQ(p.Defect("hevc_level_mismatch")->Count, 150);
}

TEST(DefectTest, EveryTrackOfAKindIsTested) {
  // A second audio track at a 44.1 kHz clock, 0.5 s shorter than the first.
  RecordingPlan s = CleanPlan();
  // The first track is clean, so all three defects expected below come from the second. At 44100
  // its nominal frame is 940.8 ticks: none of its 22 frames matches, and the first is 83.2 ticks
  // or about 1.9 ms too long.
  s.audio_deltas.assign(47, 1024);  // 1.002667 s
  std::vector<uint32_t> second(22, 1024);
  s.extra_moov = {
      HandTrak("soun", {test::Mp4a(48000)}, 44100, second, std::vector<uint32_t>(22, 300))};
  mp4Probe p = ProbePlan(s);
  ASSERT_EQ(p.Tracks.size(), 3u);
  EXPECT_EQ(Codes(p),
            (std::vector<std::string>{"audio_timescale", "audio_frame_len", "audio_first_sample"}));
  // The timescale of the second track, which shows that the search did not end at the first audio
  // track.
  EXPECT_EQ(p.Defects[0].Count, 44100);
  // Gap against the first audio track: 1 s of video, 47 * 1024 / 48000 s.
  EXPECT_DOUBLE_EQ(p.AVGapMs, (1.0 - 47 * 1024 / 48000.0) * 1000);

  // Both kinds of audio have to go: with the hand-made track left in, it would be the first audio
  // track and give a gap. Without any audio the gap is 0, not the length of the video.
  s.audio = false;
  s.extra_moov.clear();
  EXPECT_EQ(ProbePlan(s).AVGapMs, 0);
}

// ------------------------------------------------------------- JSON report

// A two-track HEVC recording as the device writes it: 59.94 fps stamped in
// milliseconds with one frame sharing its predecessor's time, level 4.1 at
// about 46 Mbps, AAC in a 90 kHz clock with a long first frame.
RecordingPlan DeviceLikePlan() {
  RecordingPlan s;
  s.video_timescale = 1000;
  // 60 frames in 1001 ms come out as 19 of 16 and 41 of 17 ticks. Frames 20 and 21 both have 17;
  // the first gives its time to the second, so the histogram below has one 0, one 34 and 39 of 17,
  // and the total remains 1001.
  s.video_deltas = Spread(60, 1001);
  s.video_deltas[21] += s.video_deltas[20];
  s.video_deltas[20] = 0;
  s.video_sizes.assign(60, 90000);
  // These are the key frames that a gop of 30 marks. Frame 0 lasts 16 ms, so its 300000 bytes make
  // the peak of 18.75 MB/s; frame 30 lasts longer, and frame 20 with no duration must not enter
  // the peak.
  s.video_sizes[0] = s.video_sizes[30] = 300000;
  s.gop = 30;
  s.codec_config = test::HvcCPayload(123, 0, 0);
  s.audio_sample_rate = 48000;
  s.audio_timescale = 90000;
  // Against the nominal 1920, three of eight match, and the first is 128 ticks or 1.42 ms long.
  // The times in mvhd are not set in this plan, which gives meta_no_creation_time.
  s.audio_deltas = {2048, 1920, 1900, 1940, 1920, 1915, 1925, 1920};
  s.audio_sizes.assign(8, 700);
  s.udta = false;
  return s;
}

TEST(ProbeJsonTest, DeviceRecordingRecord) {
  mp4File f = OpenPlan(DeviceLikePlan(), "/Volumes/CARD/A001.MP4");
  std::string json;
  // The digest is passed through as given, so 64 letters stand in well enough.
  Error err = mp4ProbesJSON({mp4DoProbe(f, f.FileSize, std::string(64, 'a'))}, &json);
  ASSERT_TRUE(err.ok()) << err.message();
  // The text is compared whole, so names, order of fields, indentation, number format and the
  // final newline are all fixed by it. Defects come in the order file, video, audio. AVGapMs is
  // 1001 ms of video less 172.09 ms of audio, and MoovPct is 5825640 of 5827502 bytes.
  EXPECT_EQ(json, R"json([
  {
    "Path": "/Volumes/CARD/A001.MP4",
    "Size": 5827502,
    "SHA256": "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
    "Layout": [
      "mdat@32(5825608)",
      "moov@5825640(1862)"
    ],
    "MoovOff": 5825640,
    "MoovPct": 99.96804805901397,
    "MvhdTS": 1000,
    "MvhdDur": 1001,
    "MvhdZero": true,
    "NoUdta": true,
    "Recognized": true,
    "Tracks": [
      {
        "Kind": "video",
        "Format": "hvc1",
        "Timescale": 1000,
        "Samples": 60,
        "Runs": 40,
        "TotalTicks": 1001,
        "DurSec": 1.001,
        "DeltaHist": {
          "0": 1,
          "16": 19,
          "17": 39,
          "34": 1
        },
        "ZeroIdx": [
          20
        ],
        "DupPTS": 1,
        "FirstDelta": 16,
        "LastDelta": 17,
        "FPS": 59.940059940059946,
        "SnappedRate": "59.94",
        "SnapExact": false,
        "Width": 3840,
        "Height": 2160,
        "KeyFrames": 2,
        "GOP": 30,
        "IDRAvg": 300000,
        "IDRMax": 300000,
        "PAvg": 90000,
        "AvgMbps": 46.51348651348652,
        "PeakMBps": 18.75,
        "HasCtts": false,
        "HvcC": {
          "ProfileSpace": 0,
          "Tier": 0,
          "ProfileIdc": 1,
          "LevelIdc": 123,
          "AvgFrameRate": 0,
          "ConstantFrameRate": 0,
          "NumTemporalLayers": 1,
          "LengthSize": 4
        },
        "NalLevels": {
          "32": 123,
          "33": 123
        },
        "SampleRate": 0,
        "NominalTick": 0,
        "NominalCount": 0,
        "FirstOffsetMs": 0
      },
      {
        "Kind": "audio",
        "Format": "mp4a",
        "Timescale": 90000,
        "Samples": 8,
        "Runs": 8,
        "TotalTicks": 15488,
        "DurSec": 0.1720888888888889,
        "DeltaHist": {
          "1900": 1,
          "1915": 1,
          "1920": 3,
          "1925": 1,
          "1940": 1,
          "2048": 1
        },
        "ZeroIdx": null,
        "DupPTS": 0,
        "FirstDelta": 2048,
        "LastDelta": 1920,
        "FPS": 0,
        "SnappedRate": "",
        "SnapExact": false,
        "Width": 0,
        "Height": 0,
        "KeyFrames": 0,
        "GOP": 0,
        "IDRAvg": 0,
        "IDRMax": 0,
        "PAvg": 0,
        "AvgMbps": 0,
        "PeakMBps": 0,
        "HasCtts": false,
        "HvcC": null,
        "NalLevels": null,
        "SampleRate": 48000,
        "NominalTick": 1920,
        "NominalCount": 3,
        "FirstOffsetMs": 1.4222222222222223
      }
    ],
    "AVGapMs": 828.9111111111109,
    "Defects": [
      {
        "Code": "meta_no_creation_time",
        "Track": "",
        "Count": 0,
        "Value": 0,
        "Detail": "mvhd creation/modification 为 0(未回填时间)"
      },
      {
        "Code": "meta_no_udta",
        "Track": "",
        "Count": 0,
        "Value": 0,
        "Detail": "moov 无 udta/meta(无 muxer 标识)"
      },
      {
        "Code": "zero_duration",
        "Track": "video",
        "Count": 1,
        "Value": 0,
        "Detail": "video 轨有 1 个零时长样本(MP4 非法)"
      },
      {
        "Code": "dup_pts",
        "Track": "video",
        "Count": 1,
        "Value": 0,
        "Detail": "video 轨有 1 组重复 PTS"
      },
      {
        "Code": "video_timescale_coarse",
        "Track": "video",
        "Count": 1000,
        "Value": 1,
        "Detail": "video mdhd.timescale=1000 过粗(1 tick=1.000 ms，无法表达亚帧抖动)"
      },
      {
        "Code": "timescale_cannot_rate",
        "Track": "video",
        "Count": 1000,
        "Value": 59.940059940059946,
        "Detail": "timescale=1000 无法整除表达该内容的帧率 59.94，结构上注定要抖动"
      },
      {
        "Code": "hevc_level_low",
        "Track": "video",
        "Count": 123,
        "Value": 2.325674325674326,
        "Detail": "HEVC level 声明过低:Main L4.1(上限 20000 kbps)承载 46513 kbps，超 2.33x，应声明 L5.2"
      },
      {
        "Code": "hevc_cfr_undeclared",
        "Track": "video",
        "Count": 0,
        "Value": 0,
        "Detail": "hvcC.constantFrameRate=0(未声明)"
      },
      {
        "Code": "hevc_avgfps_undeclared",
        "Track": "video",
        "Count": 0,
        "Value": 0,
        "Detail": "hvcC.avgFrameRate=0(未声明)"
      },
      {
        "Code": "audio_timescale",
        "Track": "audio",
        "Count": 90000,
        "Value": 48000,
        "Detail": "audio mdhd.timescale=90000 与 stsd 声明的采样率 48000 不一致"
      },
      {
        "Code": "audio_frame_len",
        "Track": "audio",
        "Count": 5,
        "Value": 1920,
        "Detail": "audio 只有 3/8 帧是标称 1920 tick"
      },
      {
        "Code": "audio_first_sample",
        "Track": "audio",
        "Count": 2048,
        "Value": 1.4222222222222223,
        "Detail": "audio 首样本时长 2048(标称 1920) —— 造成固定音画偏移 +1.4 ms"
      }
    ],
    "NeedsFix": true
  }
]
)json");
}

TEST(ProbeJsonTest, OddFileRecord) {
  // No audio, no hvcC, composition offsets; only the cosmetic defects.
  RecordingPlan s;
  s.video_timescale = 60000;
  // The jitter averages out: 10000 ticks for 10 frames at 60000 is exactly 60 fps, so no rate
  // defect arises.
  s.video_deltas = {1001, 999, 1001, 999, 1001, 999, 1001, 999, 1001, 999};
  s.video_sizes = {5000, 1000, 1200, 1100, 1000, 4000, 901, 1000, 1000, 1000};
  // Samples 1 and 6 are the key frames with 5000 and 4000 bytes: GOP 5, average 4500. The other
  // eight add up to 8201, and 8201 / 8 is cut to 1025.
  s.video_sync = {1, 6};
  s.video_ctts = {{10, 1000}};
  // Without an hvcC there is no level or declared rate to judge, so no HEVC defect may appear.
  s.codec_config_box = false;
  s.width = 1280;
  s.height = 720;
  s.audio = false;
  s.udta = false;
  mp4File f = OpenPlan(s, "clips/<odd> & \"new\".mp4");
  std::string json;
  Error err = mp4ProbesJSON({mp4DoProbe(f, f.FileSize, "")}, &json);
  ASSERT_TRUE(err.ok()) << err.message();
  // The keys of DeltaHist are ordered as text, so "1001" precedes "999". MvhdDur is 166.67 ms cut
  // to 166. Both defects are cosmetic, hence NeedsFix is false although the list is not empty.
  EXPECT_EQ(json, R"json([
  {
    "Path": "clips/\u003codd\u003e \u0026 \"new\".mp4",
    "Size": 18004,
    "SHA256": "",
    "Layout": [
      "mdat@32(17209)",
      "moov@17241(763)"
    ],
    "MoovOff": 17241,
    "MoovPct": 95.76205287713842,
    "MvhdTS": 1000,
    "MvhdDur": 166,
    "MvhdZero": true,
    "NoUdta": true,
    "Recognized": true,
    "Tracks": [
      {
        "Kind": "video",
        "Format": "hvc1",
        "Timescale": 60000,
        "Samples": 10,
        "Runs": 10,
        "TotalTicks": 10000,
        "DurSec": 0.16666666666666666,
        "DeltaHist": {
          "1001": 5,
          "999": 5
        },
        "ZeroIdx": null,
        "DupPTS": 0,
        "FirstDelta": 1001,
        "LastDelta": 999,
        "FPS": 60,
        "SnappedRate": "60",
        "SnapExact": true,
        "Width": 1280,
        "Height": 720,
        "KeyFrames": 2,
        "GOP": 5,
        "IDRAvg": 4500,
        "IDRMax": 5000,
        "PAvg": 1025,
        "AvgMbps": 0.825648,
        "PeakMBps": 0.2997002997002997,
        "HasCtts": true,
        "HvcC": null,
        "NalLevels": null,
        "SampleRate": 0,
        "NominalTick": 0,
        "NominalCount": 0,
        "FirstOffsetMs": 0
      }
    ],
    "AVGapMs": 0,
    "Defects": [
      {
        "Code": "meta_no_creation_time",
        "Track": "",
        "Count": 0,
        "Value": 0,
        "Detail": "mvhd creation/modification 为 0(未回填时间)"
      },
      {
        "Code": "meta_no_udta",
        "Track": "",
        "Count": 0,
        "Value": 0,
        "Detail": "moov 无 udta/meta(无 muxer 标识)"
      }
    ],
    "NeedsFix": false
  }
]
)json");
}

TEST(ProbeJsonTest, EmptyListsAndNoRecords) {
  std::string json;
  ASSERT_TRUE(mp4ProbesJSON({}, &json).ok());
  // No records give null and not an empty array, and the newline is there even so.
  EXPECT_EQ(json, "null\n");

  // The same holds inside a record: the three lists of an untouched mp4Probe are written as null,
  // not as [].
  ASSERT_TRUE(mp4ProbesJSON({mp4Probe{}}, &json).ok());
  EXPECT_NE(json.find("\"Layout\": null,"), std::string::npos);
  EXPECT_NE(json.find("\"Tracks\": null,"), std::string::npos);
  EXPECT_NE(json.find("\"Defects\": null,"), std::string::npos);
  EXPECT_EQ(json.back(), '\n');
}

TEST(SnapRateTest, NearestRowWithinTolerance) {
  // The nearest row wins, so 30.05 goes to 30 (0.05 away) and not to 29.97 (0.08 away). 25.09 is
  // still near enough to 25, while 59.5 lies 0.44 from 59.94 and gets no row. A rate of 0, as for
  // a track without usable times, gets none either.
  struct Case {
    double fps;
    const char* want;  // nullptr: no row
  } cases[] = {
      {30000.0 / 1001, "29.97"}, {29.9, "29.97"}, {30.05, "30"},  {59.5, nullptr},
      {60, "60"},                {23.98, "23.976"}, {0, nullptr},  {25.09, "25"},
  };
  for (const Case& c : cases) {
    std::optional<mp4FrameRate> row = mp4SnapRate(c.fps);
    if (c.want == nullptr) {
      EXPECT_FALSE(row.has_value()) << c.fps;
    } else {
      ASSERT_TRUE(row.has_value()) << c.fps;
      // Name is compared as text; EXPECT_EQ on two C strings would compare their addresses.
      EXPECT_STREQ(row->Name, c.want);
    }
  }
}

}  // namespace
}  // namespace tavrel
