#include "codec/hevc.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <unistd.h>
#endif

#include <cmath>
#include <cstdlib>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "fixture.h"
#include "mp4/tail.h"
#include "mp4/track_hevc.h"
#include "test_util.h"

namespace tavrel {
namespace {

// hvcC of a one-second 320x240 30 fps clip made here with
//   ffmpeg -f lavfi -i testsrc=size=320x240:rate=30 -t 1 -pix_fmt yuv420p
//          -c:v libx265 -x265-params info=0 -tag:v hvc1 out.mp4
// Main profile, level 60 (L2.0), 4-byte lengths; one VPS, SPS and PPS.  Both
// the VPS and the SPS hold 00 00 03 ahead of their level byte.
const char kRealVector[] = TAVREL_SOURCE_DIR "/tests/data/x265_320x240_30fps.hvcC";

// A 23-byte header with distinct values in every field the patch may touch.
Bytes Header(uint8_t num_arrays) {
  Bytes h = {0x01, 0x01, 0x60, 0x00, 0x00, 0x00, 0x90, 0x00, 0x00, 0x00, 0x00, 0x00,
             0x5d, 0xf0, 0x00, 0xfc, 0xfd, 0xf8, 0xf8, 0x12, 0x34, 0x0f, num_arrays};
  return h;
}

void AddArray(Bytes* b, uint8_t type, const std::vector<Bytes>& units) {
  b->push_back(static_cast<uint8_t>(0x80 | type));
  AppendU16(b, static_cast<uint16_t>(units.size()));
  for (const Bytes& u : units) {
    AppendU16(b, static_cast<uint16_t>(u.size()));
    b->insert(b->end(), u.begin(), u.end());
  }
}

Bytes Cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// An SPS whose unescaped level byte (offset 14) is `level`, stored escaped.
// Unescaped: 42 01 01 | 01 60 00 00 00 00 90 00 00 00 00 level | f0
Bytes Sps(uint8_t level) {
  return mp4RBSPEscape(Bytes{0x42, 0x01, 0x01, 0x01, 0x60, 0x00, 0x00, 0x00, 0x00,
                             0x90, 0x00, 0x00, 0x00, 0x00, level, 0xf0});
}

// A VPS whose unescaped level byte (offset 17) is `level`.
Bytes Vps(uint8_t level) {
  return Bytes{0x40, 0x01, 0x0c, 0x01, 0xff, 0xff, 0x01, 0x60, 0x90, 0x90,
               0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, level, 0x95};
}

struct Parsed {
  Error err;
  mp4HvcCInfo info;
  std::vector<mp4HvcCNal> nals;
};

Parsed Parse(const Bytes& payload) {
  Parsed p;
  p.err = mp4HvcCParse(payload, &p.info, &p.nals);
  return p;
}

Bytes PatchOrDie(const Bytes& payload, uint8_t level, int cfr, double fps) {
  Bytes out;
  Error err = mp4HvcCPatch(payload, level, cfr, fps, &out);
  EXPECT_TRUE(err.ok()) << err.message();
  return out;
}

// Indexes below n where a and b differ.
std::set<size_t> DiffAt(const Bytes& a, const Bytes& b, size_t n) {
  std::set<size_t> d;
  for (size_t i = 0; i < n; i++) {
    if (a[i] != b[i]) d.insert(i);
  }
  return d;
}

// ------------------------------------------------------------ real record

TEST(HvcCRealVector, ParsesHeaderUnitsAndLevels) {
  const Bytes payload = test::ReadFileOrDie(kRealVector);
  Parsed p = Parse(payload);
  ASSERT_TRUE(p.err.ok()) << p.err.message();
  mp4HvcCInfo want;
  want.ProfileIdc = 1;
  want.LevelIdc = 60;
  want.NumTemporalLayers = 1;
  want.LengthSize = 4;
  EXPECT_EQ(p.info, want);

  ASSERT_EQ(p.nals.size(), 3u);
  const uint8_t types[] = {32, 33, 34};
  for (size_t i = 0; i < 3; i++) {
    EXPECT_EQ(p.nals[i].ArrayIdx, static_cast<int>(i));
    EXPECT_EQ(p.nals[i].Type, types[i]);
    // The units view the payload rather than copying it.
    EXPECT_GE(p.nals[i].Data.data(), payload.data());
    EXPECT_LE(p.nals[i].Data.data() + p.nals[i].Data.size(),
              payload.data() + payload.size());
  }
  EXPECT_EQ(p.nals[0].Data.size(), 24u);
  // The stored byte 17 of the VPS is an emulation-prevention artefact; the
  // level is found only in the unescaped form.
  EXPECT_NE(p.nals[0].Data[17], 60);
  EXPECT_EQ(mp4HvcCNalLevels(p.nals), (mp4NalLevelMap{{32, 60}, {33, 60}}));
}

TEST(HvcCRealVector, PatchChangesOnlyTheLevelAndRateFields) {
  const Bytes payload = test::ReadFileOrDie(kRealVector);
  const Bytes before = payload;
  Bytes patched = PatchOrDie(payload, 123, 1, 60000.0 / 1001);
  EXPECT_EQ(payload, before);

  ASSERT_GE(patched.size(), 23u);
  EXPECT_EQ(DiffAt(payload, patched, 23), (std::set<size_t>{12, 19, 20, 21}));

  Parsed old_p = Parse(payload);
  Parsed new_p = Parse(patched);
  ASSERT_TRUE(new_p.err.ok()) << new_p.err.message();
  mp4HvcCInfo want = old_p.info;
  want.LevelIdc = 123;
  want.AvgFrameRate = 15345;
  want.ConstantFrameRate = 1;
  EXPECT_EQ(new_p.info, want);

  ASSERT_EQ(new_p.nals.size(), old_p.nals.size());
  for (size_t i = 0; i < old_p.nals.size(); i++) {
    SCOPED_TRACE(i);
    const mp4HvcCNal& a = old_p.nals[i];
    const mp4HvcCNal& b = new_p.nals[i];
    EXPECT_EQ(b.Type, a.Type);
    Bytes ua = mp4RBSPUnescape(a.Data);
    Bytes ub = mp4RBSPUnescape(b.Data);
    ASSERT_EQ(ua.size(), ub.size());
    std::set<size_t> want_diff;
    if (a.Type == 32) want_diff = {17};
    if (a.Type == 33) want_diff = {14};
    EXPECT_EQ(DiffAt(ua, ub, ua.size()), want_diff);
    for (size_t at : want_diff) EXPECT_EQ(ub[at], 123);
  }
  EXPECT_EQ(mp4HvcCNalLevels(new_p.nals), (mp4NalLevelMap{{32, 123}, {33, 123}}));
}

// A recording whose video entry carries the given hvcC payload, opened.
void OpenWithHvcC(const std::string& path, const Bytes& hvcc, mp4File* file) {
  test::RecordingPlan plan = test::SmallRecording();
  plan.codec_config = hvcc;
  plan.width = 320;
  plan.height = 240;
  test::WriteRecording(path, plan);
  Error err = mp4OpenTail(path, file);
  ASSERT_TRUE(err.ok()) << err.message();
}

TEST(HvcCRealVector, ReadFromATrackAfterPatch) {
  const Bytes patched =
      PatchOrDie(test::ReadFileOrDie(kRealVector), 123, 1, 60000.0 / 1001);
  test::TempDir dir;
  mp4File file;
  OpenWithHvcC(dir.Join("a.mp4"), patched, &file);
  ASSERT_NE(file.Track("video"), nullptr);
  mp4HvcCInfo info;
  mp4NalLevelMap levels;
  Error err = mp4TrackHvcC(*file.Track("video"), &info, &levels);
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(info.LevelIdc, 123);
  EXPECT_EQ(info.AvgFrameRate, 15345);
  EXPECT_EQ(info.ConstantFrameRate, 1);
  EXPECT_EQ(levels, (mp4NalLevelMap{{32, 123}, {33, 123}}));
}

// An independent reader must still accept the patched record and see the
// new level in it.
TEST(HvcCRealVector, FfprobeReadsThePatchedRecord) {
  const std::string ffprobe = test::FindProgram("ffprobe");
  if (ffprobe.empty()) GTEST_SKIP() << "ffprobe not installed";
  const Bytes patched =
      PatchOrDie(test::ReadFileOrDie(kRealVector), 123, 1, 60000.0 / 1001);
  test::TempDir dir;
  const std::string path = dir.Join("patched.mp4");
  mp4File file;

  OpenWithHvcC(path, patched, &file);
  test::RunResult r = test::Run(
      ffprobe, {"-v", "error", "-select_streams", "v:0", "-show_entries",
                  "stream=codec_name,profile,level,width,height", "-of",
                  "default=noprint_wrappers=1", path});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "codec_name=hevc\nprofile=Main\nwidth=320\nheight=240\nlevel=123\n")
      << r.err;
}

TEST(HvcCErrors, TrackWithoutARecord) {
  mp4HvcCInfo info;
  mp4NalLevelMap levels;
  mp4Track no_stsd;
  EXPECT_EQ(mp4TrackHvcC(no_stsd, &info, &levels).message(), "无 sample entry");

  mp4Atom empty_stsd;
  empty_stsd.Typ = "stsd";
  empty_stsd.Children.emplace();
  mp4Track no_entry;
  no_entry.Stsd = &empty_stsd;
  EXPECT_EQ(mp4TrackHvcC(no_entry, &info, &levels).message(), "无 sample entry");

  test::TempDir dir;
  test::RecordingPlan plan = test::SmallRecording();
  plan.codec_config_box = false;
  test::WriteRecording(dir.Join("none.mp4"), plan);
  mp4File file;
  ASSERT_TRUE(mp4OpenTail(dir.Join("none.mp4"), &file).ok());
  EXPECT_EQ(mp4TrackHvcC(*file.Track("video"), &info, &levels).message(), "无 hvcC");

  // A parse failure comes back as it is.
  mp4File bad;
  OpenWithHvcC(dir.Join("bad.mp4"), Bytes(20, 0x01), &bad);
  EXPECT_EQ(mp4TrackHvcC(*bad.Track("video"), &info, &levels).message(), "hvcC 载荷过短");
}

// ---------------------------------------------------------------- escaping

TEST(RBSP, CraftedVectors) {
  struct Case {
    Bytes raw;
    Bytes escaped;
  };
  const Case cases[] = {
      {{0x00, 0x00, 0x00}, {0x00, 0x00, 0x03, 0x00}},
      {{0x00, 0x00, 0x01}, {0x00, 0x00, 0x03, 0x01}},
      {{0x00, 0x00, 0x02}, {0x00, 0x00, 0x03, 0x02}},
      {{0x00, 0x00, 0x03}, {0x00, 0x00, 0x03, 0x03}},
      {{0x00, 0x00, 0x04}, {0x00, 0x00, 0x04}},
      {{0x00, 0x01, 0x00, 0x01}, {0x00, 0x01, 0x00, 0x01}},
      {{0x00, 0x00, 0x00, 0x00}, {0x00, 0x00, 0x03, 0x00, 0x00}},
      {{0x00, 0x00, 0x00, 0x00, 0x00, 0x00}, {0x00, 0x00, 0x03, 0x00, 0x00, 0x03, 0x00, 0x00}},
      {{0x00, 0x00, 0x03, 0x00, 0x03}, {0x00, 0x00, 0x03, 0x03, 0x00, 0x03}},
      {{0x40, 0x00, 0x00}, {0x40, 0x00, 0x00}},  // nothing after trailing zeros
      {{}, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(mp4RBSPEscape(c.raw), c.escaped);
    EXPECT_EQ(mp4RBSPUnescape(c.escaped), c.raw);
  }

  // Unescaping alone: a 3 is dropped only behind two zeros and only when it
  // is not the first of them; a lone 00 00 at the end stays.
  const Case unescape_only[] = {
      {{0x00, 0x00}, {0x00, 0x00}},
      {{0x00, 0x00}, {0x00, 0x00, 0x03}},
      {{0x00, 0x03, 0x00, 0x03}, {0x00, 0x03, 0x00, 0x03}},
      {{0x00, 0x00, 0x05}, {0x00, 0x00, 0x03, 0x05}},
      {{0x03, 0x00, 0x00, 0x03}, {0x03, 0x00, 0x00, 0x03, 0x03}},
  };
  for (const Case& c : unescape_only) EXPECT_EQ(mp4RBSPUnescape(c.escaped), c.raw);
}

// Escaped output never holds 00 00 00, 00 00 01 or 00 00 02, and every
// 00 00 03 in it is an inserted byte, so a byte of 3 or less follows it.
TEST(RBSP, EscapeRoundTripsAndLeavesNoStartCodePattern) {
  std::mt19937 rng(20240611);
  for (int iter = 0; iter < 3000; iter++) {
    const size_t n = rng() % 64;
    Bytes x(n);
    // Mostly zeros and small values, so that the interesting patterns occur.
    static const uint8_t kPool[] = {0, 0, 0, 0, 1, 2, 3, 4};
    for (uint8_t& b : x) b = rng() % 4 == 0 ? static_cast<uint8_t>(rng()) : kPool[rng() % 8];
    Bytes e = mp4RBSPEscape(x);
    ASSERT_EQ(mp4RBSPUnescape(e), x) << "iteration " << iter;
    for (size_t i = 0; i + 2 < e.size(); i++) {
      if (e[i] != 0 || e[i + 1] != 0) continue;
      ASSERT_GE(e[i + 2], 3) << "iteration " << iter << " at " << i;
      if (e[i + 2] == 3) {
        ASSERT_LT(i + 3, e.size()) << "iteration " << iter;
        ASSERT_LE(e[i + 3], 3) << "iteration " << iter << " at " << i;
      }
    }
  }
}

// ------------------------------------------------------ crafted records

TEST(HvcCCrafted, LevelReadAndWrittenAtTheUnescapedOffset) {
  const Bytes sps = Sps(0x5d);
  // 42 01 01 01 60 00 00 03 00 00 90 00 00 03 00 00 5d f0
  ASSERT_EQ(sps.size(), 18u);
  ASSERT_EQ(sps[14], 0x00);
  Bytes payload = Header(1);
  AddArray(&payload, 33, {sps});
  Parsed p = Parse(payload);
  ASSERT_TRUE(p.err.ok());
  EXPECT_EQ(mp4HvcCNalLevels(p.nals), (mp4NalLevelMap{{33, 0x5d}}));

  struct Case {
    uint8_t level;
    Bytes unit;
  };
  const Bytes head = {0x42, 0x01, 0x01, 0x01, 0x60, 0x00, 0x00, 0x03, 0x00,
                      0x00, 0x90, 0x00, 0x00, 0x03, 0x00, 0x00};
  const Case cases[] = {
      {0x7b, Cat(head, {0x7b, 0xf0})},
      // A level of 0 to 3 behind two zero bytes needs a 3 ahead of it.
      {0x00, Cat(head, {0x03, 0x00, 0xf0})},
      {0x01, Cat(head, {0x03, 0x01, 0xf0})},
      {0x02, Cat(head, {0x03, 0x02, 0xf0})},
      {0x03, Cat(head, {0x03, 0x03, 0xf0})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(int{c.level});
    Bytes want = Header(1);
    want[12] = c.level;
    AddArray(&want, 33, {c.unit});
    EXPECT_EQ(PatchOrDie(payload, c.level, -1, 0), want);
  }

  // And back: patching a unit that carries an escaped level drops the 3.
  Bytes low = Header(1);
  AddArray(&low, 33, {Sps(0x01)});
  Bytes want = Header(1);
  want[12] = 0x7b;
  AddArray(&want, 33, {Cat(head, {0x7b, 0xf0})});
  EXPECT_EQ(PatchOrDie(low, 0x7b, -1, 0), want);
}

TEST(HvcCCrafted, UnitsTooShortForALevelAreCopiedAsStored) {
  // 00 00 03 05 is not a canonical escape, so any re-escaping would show.
  const Bytes short_vps = {0x40, 0x01, 0x0c, 0x01, 0x00, 0x00, 0x03, 0x05, 0x90, 0x90,
                           0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90};  // 17 unescaped
  const Bytes short_sps = {0x42, 0x01, 0x01, 0x00, 0x00, 0x03, 0x05, 0x60, 0x90,
                           0x90, 0x90, 0x90, 0x90, 0x90, 0x90};  // 14 unescaped
  // PPS and SEI pass through whatever they hold.
  const Bytes pps = {0x44, 0x01, 0x00, 0x00, 0x03, 0x05, 0x90, 0x90, 0x90, 0x90,
                     0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90};
  Bytes payload = Header(3);
  AddArray(&payload, 32, {short_vps});
  AddArray(&payload, 33, {short_sps});
  AddArray(&payload, 34, {pps});
  Parsed p = Parse(payload);
  ASSERT_TRUE(p.err.ok());
  EXPECT_TRUE(mp4HvcCNalLevels(p.nals).empty());

  Bytes want = payload;
  want[12] = 0x99;
  EXPECT_EQ(PatchOrDie(payload, 0x99, -1, 0), want);

  // One byte more and each carries a level.
  Bytes longer = Header(2);
  AddArray(&longer, 32, {Cat(short_vps, {0x42})});
  AddArray(&longer, 33, {Cat(short_sps, {0x43})});
  p = Parse(longer);
  ASSERT_TRUE(p.err.ok());
  EXPECT_EQ(mp4HvcCNalLevels(p.nals), (mp4NalLevelMap{{32, 0x42}, {33, 0x43}}));
}

TEST(HvcCCrafted, LaterUnitWinsTheMapAndPatchReachesEveryUnit) {
  Bytes payload = Header(2);
  AddArray(&payload, 32, {Vps(90)});
  AddArray(&payload, 33, {Sps(120), Sps(93)});
  const Bytes tail = {0xde, 0xad, 0x00, 0x00, 0x00};
  payload = Cat(payload, tail);

  Parsed p = Parse(payload);
  ASSERT_TRUE(p.err.ok()) << p.err.message();
  ASSERT_EQ(p.nals.size(), 3u);
  EXPECT_EQ(p.nals[2].ArrayIdx, 1);
  EXPECT_EQ(mp4HvcCNalLevels(p.nals), (mp4NalLevelMap{{32, 90}, {33, 93}}));

  Bytes want = Header(2);
  want[12] = 150;
  AddArray(&want, 32, {Vps(150)});
  AddArray(&want, 33, {Sps(150), Sps(150)});
  EXPECT_EQ(PatchOrDie(payload, 150, -1, 0), Cat(want, tail));
}

TEST(HvcCCrafted, EmptyRecordPatchesOnlyHeaderFields) {
  const Bytes payload = Header(0);
  Parsed p = Parse(payload);
  ASSERT_TRUE(p.err.ok());
  EXPECT_TRUE(p.nals.empty());
  EXPECT_TRUE(mp4HvcCNalLevels(p.nals).empty());
  EXPECT_EQ(p.info.AvgFrameRate, 0x1234);
  EXPECT_EQ(p.info.LengthSize, 4);
  EXPECT_EQ(p.info.NumTemporalLayers, 1);

  Bytes out = PatchOrDie(payload, 0x7b, 3, 25);
  ASSERT_EQ(out.size(), payload.size());
  EXPECT_EQ(DiffAt(payload, out, out.size()), (std::set<size_t>{12, 19, 20, 21}));
}

TEST(HvcCCrafted, HeaderFieldsDecode) {
  Bytes payload = Header(0);
  payload[1] = 0xa5;   // profile space 2, High tier, profile 5
  payload[21] = 0xe6;  // cfr 3, 4 layers, not nested, 3-byte lengths
  Parsed p = Parse(payload);
  ASSERT_TRUE(p.err.ok());
  EXPECT_EQ(p.info.ProfileSpace, 2);
  EXPECT_EQ(p.info.Tier, 1);
  EXPECT_EQ(p.info.ProfileIdc, 5);
  EXPECT_EQ(p.info.ConstantFrameRate, 3);
  EXPECT_EQ(p.info.NumTemporalLayers, 4);
  EXPECT_EQ(p.info.LengthSize, 3);
}

TEST(HvcCPatch, AverageFrameRate) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double fps;
    uint16_t stored;
  };
  const Case cases[] = {
      {30000.0 / 1001, 7672}, {60000.0 / 1001, 15345}, {25, 6400},
      {300, 65535},           {inf, 65535},            {1.0 / 512, 1},  // half rounds up
      {0, 0x1234},            {-30, 0x1234},           {nan, 0x1234},   // kept
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fps);
    Bytes out = PatchOrDie(Header(0), 60, -1, c.fps);
    EXPECT_EQ(GetU16(&out[19]), c.stored);
  }
}

TEST(HvcCPatch, ConstantFrameRateCode) {
  struct Case {
    int cfr;
    uint8_t before, after;
  };
  const Case cases[] = {
      {-1, 0x0f, 0x0f}, {-1, 0xcf, 0xcf}, {1, 0x0f, 0x4f}, {1, 0xff, 0x7f},
      {0, 0xff, 0x3f},  {2, 0x0f, 0x8f},  {3, 0x00, 0xc0}, {5, 0x0f, 0x4f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cfr);
    Bytes in = Header(0);
    in[21] = c.before;
    EXPECT_EQ(PatchOrDie(in, 60, c.cfr, 0)[21], c.after);
  }
}

TEST(HvcCErrors, TruncationInParseAndPatchAlike) {
  const Bytes header = Header(0);
  Bytes one_array = Header(1);
  AddArray(&one_array, 33, {Sps(93)});

  Bytes missing_array = Header(2);  // two announced, one present
  AddArray(&missing_array, 33, {Sps(93)});

  Bytes missing_length = Header(1);  // two units announced, one present
  missing_length.insert(missing_length.end(), {0xa1, 0x00, 0x02, 0x00, 0x01, 0x44, 0x00});

  Bytes short_unit = Header(1);
  short_unit.insert(short_unit.end(), {0xa1, 0x00, 0x01, 0x00, 0x0a, 0x44, 0x01, 0x02});

  struct Case {
    Bytes payload;
    const char* message;
  };
  const Case cases[] = {
      {{}, "hvcC 载荷过短"},
      {Bytes(header.begin(), header.end() - 1), "hvcC 载荷过短"},
      {missing_array, "hvcC 数组区截断"},
      {Bytes(one_array.begin(), one_array.begin() + 25), "hvcC 数组区截断"},
      {missing_length, "hvcC NAL 长度字段截断"},
      {Bytes(one_array.begin(), one_array.begin() + 27), "hvcC NAL 长度字段截断"},
      {short_unit, "hvcC NAL 载荷截断"},
      {Bytes(one_array.begin(), one_array.end() - 1), "hvcC NAL 载荷截断"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload.size());
    Parsed p = Parse(c.payload);
    EXPECT_EQ(p.err.message(), c.message);

    const Bytes before = c.payload;
    Bytes out = {0xaa};
    Error err = mp4HvcCPatch(c.payload, 123, 1, 30, &out);
    EXPECT_EQ(err.message(), c.message);
    EXPECT_EQ(out, Bytes{0xaa});
    EXPECT_EQ(c.payload, before);
  }
}

TEST(HvcCErrors, PatchRefusesAUnitThatOutgrowsItsLength) {
  // A maximal SPS of raw zeros: re-escaping would add a 3 every two bytes and
  // the unit would no longer fit its 16-bit length.
  Bytes sps(0xffff, 0x00);
  sps[0] = 0x42;
  sps[1] = 0x01;
  Bytes payload = Header(1);
  AddArray(&payload, 33, {sps});
  ASSERT_TRUE(Parse(payload).err.ok());
  Bytes out;
  EXPECT_EQ(mp4HvcCPatch(payload, 123, -1, 0, &out).message(), "hvcC NAL 转义后超长");
  EXPECT_TRUE(out.empty());
}

// ------------------------------------------------------------ level table

TEST(HevcLevels, TableAndNames) {
  ASSERT_EQ(mp4HevcLevels().size(), 14u);
  int64_t kbps = 0;
  EXPECT_TRUE(mp4HevcLevelLimit(126, &kbps));
  EXPECT_EQ(kbps, 25000);
  EXPECT_TRUE(mp4HevcLevelLimit(186, &kbps));
  EXPECT_EQ(kbps, 240000);
  EXPECT_FALSE(mp4HevcLevelLimit(124, &kbps));
  EXPECT_FALSE(mp4HevcLevelLimit(0, &kbps));

  const std::pair<uint8_t, std::string> names[] = {
      {123, "L4.1"}, {150, "L5.0"}, {30, "L1.0"}, {186, "L6.2"}, {0, "L0.0"}, {255, "L8.5"},
  };
  for (const auto& [level, name] : names) EXPECT_EQ(mp4HevcLevelName(level), name);
}

TEST(HevcLevels, PickLevel) {
  struct Case {
    int64_t kbps;
    uint8_t floor, want;
  };
  const Case cases[] = {
      {21000, 123, 126},   // 126 wins the tie with 150 at 25000
      {45000, 123, 156},   // 156 wins the tie with 180 at 60000
      {250000, 123, 123},  // nothing suffices: the floor
      {5000, 153, 153},    // never below the floor
      {25000, 0, 126},     {25001, 0, 153},  {128, 0, 30}, {0, 0, 30},
      {-5, 0, 30},         {240000, 0, 186}, {240001, 0, 0},
      {12001, 122, 123},   {12001, 124, 124},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(mp4HevcPickLevel(c.kbps, c.floor), c.want) << c.kbps << " at " << int{c.floor};
  }
}

}  // namespace
}  // namespace tavrel
