#include "mp4/rescue_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <numeric>
#include <string>
#include <vector>

#include "fixture.h"
#include "mp4/atom.h"
#include "mp4/fix.h"
#include "mp4/track.h"
#include "test_util.h"

namespace tavrel {
namespace {

using test::RecordingPlan;

// ------------------------------------------------------ composition offsets

struct Pic {
  int32_t poc;
  bool reset = false;
};

std::vector<mp4FoundVideo> Pictures(const std::vector<Pic>& pics) {
  std::vector<mp4FoundVideo> v;
  for (const Pic& p : pics) v.push_back({0, 1, p.reset, p.poc, p.reset});
  return v;
}

// Presentation follows the order counts, restarting where they reset:
// every picture of a run is shown after every picture of the runs before.
// With decode times 0, 1, 2, ... the presentation times must then be the
// frames shift .. shift+n-1 in that order, and the smallest offset 0.
void ExpectPresentationOrder(const std::vector<mp4FoundVideo>& v,
                             const std::vector<uint32_t>& frames, uint32_t shift) {
  ASSERT_EQ(frames.size(), v.size());
  std::vector<std::pair<int, int32_t>> key(v.size());
  int run = 0;
  for (size_t i = 0; i < v.size(); i++) {
    if (i > 0 && v[i].PocReset) run++;
    key[i] = {run, v[i].Poc};
  }
  std::vector<size_t> order(v.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return key[a] < key[b]; });
  for (size_t r = 0; r < order.size(); r++) {
    EXPECT_EQ(order[r] + frames[order[r]], shift + r) << "presented " << r << "th";
  }
  EXPECT_EQ(*std::min_element(frames.begin(), frames.end()), 0u);
}

TEST(CompositionFrames, FollowOrderCounts) {
  struct Case {
    const char* name;
    std::vector<Pic> pics;
  };
  const Case cases[] = {
      {"I P B B", {{0, true}, {6}, {2}, {4}}},
      {"B pyramid", {{0, true}, {16}, {8}, {4}, {2}, {6}, {12}, {10}, {14}}},
      {"pyramid, two key frames", {{0, true}, {8}, {4}, {2}, {6}, {0, true}, {8}, {4}, {2}, {6}}},
      // A new key frame restarts the counts below those before it.
      {"reset below the last count", {{0, true}, {6}, {2}, {4}, {0, true}, {2}}},
      // Open GOP: pictures after a random-access picture in decoding order
      // are shown before it, and the counts go on.
      {"open GOP", {{0, true}, {8}, {4}, {2}, {6}, {16}, {12}, {10}, {14}}},
      // Leading pictures of a key frame that resets the counts have
      // negative counts: shown after the run before, before the key frame.
      {"leading pictures with negative counts", {{0, true}, {4}, {2}, {6, false}, {0, true}, {-4}, {-2}, {2}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<mp4FoundVideo> v = Pictures(c.pics);
    uint32_t shift = 99;
    std::vector<uint32_t> frames = mp4CompositionFrames(v, &shift);
    ASSERT_FALSE(frames.empty());
    ExpectPresentationOrder(v, frames, shift);
  }

  // The simplest reordering, by hand: decode I P B B, show I B B P.
  uint32_t shift = 0;
  EXPECT_EQ(mp4CompositionFrames(Pictures({{0, true}, {6}, {2}, {4}}), &shift),
            (std::vector<uint32_t>{1, 3, 0, 0}));
  EXPECT_EQ(shift, 1u);
}

TEST(CompositionFrames, NoneWithoutReordering) {
  const std::vector<std::vector<Pic>> cases = {
      {},
      {{0, true}},
      {{0, true}, {2}, {4}, {6}},
      // Counts that restart at each key frame but never go back within a run.
      {{0, true}, {2}, {4}, {0, true}, {2}, {0, true}},
      // Gaps in the counts are not reordering.
      {{0, true}, {5}, {100}, {101}},
  };
  for (const auto& pics : cases) {
    uint32_t shift = 7;
    EXPECT_TRUE(mp4CompositionFrames(Pictures(pics), &shift).empty());
    EXPECT_EQ(shift, 0u);
  }
}

// --------------------------------------------------------------- references

struct Reference {
  test::TempDir dir;
  mp4File file;
  mp4Stream stream;
};

// Writes plan as a recording whose moov was passed through edit, and opens
// it as a reference.
void OpenReference(const RecordingPlan& plan, Reference* ref,
                   const std::function<void(mp4Atom* moov)>& edit = nullptr) {
  test::Recording rec = test::BuildRecording(plan);
  Bytes moov = rec.moov;
  if (edit) {
    mp4AtomPtr tree = test::ParseOne(moov);
    ASSERT_TRUE(tree != nullptr);
    edit(tree.get());
    moov = tree->Serialize();
  }
  const std::string path = ref->dir.Join("ref.mp4");
  test::WriteFileOrDie(path, test::Cat({rec.head, Bytes(rec.mdat_body_len, 0), moov, rec.tail}));
  ASSERT_TRUE(mp4OpenTail(path, &ref->file).ok());
  ASSERT_EQ(ref->file.Damage, "");
  ASSERT_TRUE(mp4StreamOf(ref->file, &ref->stream).ok());
}

// Frame durations of a millisecond clock at num/den frames a second.
std::vector<uint32_t> MsClock(uint64_t num, uint64_t den) {
  std::vector<uint32_t> d;
  for (uint64_t i = 0; i < 48; i++) {
    d.push_back(static_cast<uint32_t>((i + 1) * 1000 * den / num - i * 1000 * den / num));
  }
  return d;
}

TEST(RescueTiming, FrameRatesAndTimescales) {
  struct Case {
    const char* rate;
    uint32_t video_ts;
    std::vector<uint32_t> deltas;  // the reference's, repeated
    uint32_t want_ts, want_delta;
  };
  const Case cases[] = {
      {"59.94", 60000, {1001}, 60000, 1001},
      // 1501.5 ticks a frame: a whole period needs another timescale.
      {"59.94", 90000, {1501, 1502}, kDefaultVideoTimescale, 4004},
      {"60", 90000, {1500}, 90000, 1500},
      {"50", 1000, {20}, 1000, 20},
      {"30", 1000, MsClock(30, 1), kDefaultVideoTimescale, 8000},
      {"29.97", 30000, {1001}, 30000, 1001},
      {"25", 90000, {3600}, 90000, 3600},
      {"24", 24, {1}, 24, 1},
      {"23.976", 24000, {1001}, 24000, 1001},
      {"23.976", 1000, MsClock(24000, 1001), kDefaultVideoTimescale, 10010},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.rate) + " at " + std::to_string(c.video_ts));
    RecordingPlan plan = test::SmallRecording();
    plan.video_timescale = c.video_ts;
    plan.video_deltas.clear();
    while (plan.video_deltas.size() < 48) {
      plan.video_deltas.insert(plan.video_deltas.end(), c.deltas.begin(), c.deltas.end());
    }
    plan.video_sizes.assign(plan.video_deltas.size(), 1000);
    Reference ref;
    OpenReference(plan, &ref);
    mp4RescueTiming t;
    ASSERT_TRUE(mp4RescueTimingOf(ref.file, ref.stream, &t).ok());
    EXPECT_EQ(t.Rate, c.rate);
    EXPECT_EQ(t.VideoTimescale, c.want_ts);
    EXPECT_EQ(t.VideoDelta, c.want_delta);
  }

  // The device's own clock: 16 and 17 ms frames with a zero now and then.
  Reference device;
  OpenReference(test::DeviceRecording(3), &device);
  mp4RescueTiming t;
  ASSERT_TRUE(mp4RescueTimingOf(device.file, device.stream, &t).ok());
  EXPECT_EQ(t.Rate, "59.94");
  EXPECT_EQ(t.VideoTimescale, kDefaultVideoTimescale);
  EXPECT_EQ(t.VideoDelta, 4004u);
  // Its 90 kHz audio clock holds a 48 kHz frame in whole ticks.
  EXPECT_EQ(t.AudioTimescale, 90000u);
  EXPECT_EQ(t.AudioDelta, 1920u);
}

TEST(RescueTiming, AudioTimescales) {
  struct Case {
    uint32_t rate, ts;
    uint32_t want_ts, want_delta;
  };
  const Case cases[] = {
      {48000, 48000, 48000, 1024},
      {48000, 96000, 96000, 2048},
      {44100, 90000, 44100, 1024},  // 1024 samples are no whole number of 90 kHz ticks
      {48000, 1000, 48000, 1024},
      {32000, 32000, 32000, 1024},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.rate) + " in " + std::to_string(c.ts));
    RecordingPlan plan = test::SmallRecording();
    plan.audio_sample_rate = c.rate;
    plan.audio_timescale = c.ts;
    plan.audio_deltas.assign(10, static_cast<uint32_t>(uint64_t{1024} * c.ts / c.rate));
    Reference ref;
    OpenReference(plan, &ref);
    mp4RescueTiming t;
    ASSERT_TRUE(mp4RescueTimingOf(ref.file, ref.stream, &t).ok());
    EXPECT_EQ(t.AudioTimescale, c.want_ts);
    EXPECT_EQ(t.AudioDelta, c.want_delta);
  }
}

TEST(RescueTiming, UncommonFrameRateRefused) {
  RecordingPlan plan = test::SmallRecording();
  plan.video_timescale = 1000;
  plan.video_deltas.assign(10, 57);  // 17.5 fps
  Reference ref;
  OpenReference(plan, &ref);
  mp4RescueTiming t;
  EXPECT_FALSE(mp4RescueTimingOf(ref.file, ref.stream, &t).ok());
}

// ------------------------------------------------------------ the new index

uint32_t U32(const mp4Atom* a, size_t at) { return GetU32(a->Payload.data() + at); }

struct Sample {
  int64_t off;
  uint32_t size;
  bool operator==(const Sample&) const = default;
};
void PrintTo(const Sample& s, std::ostream* os) { *os << s.off << "+" << s.size; }

// Every sample's place, as a reader of the index finds it: sizes from stsz,
// chunks from stco or co64, samples per chunk from stsc.
std::vector<Sample> SamplesOf(const mp4Atom* stbl) {
  const mp4Atom* stsz = stbl->Find("stsz");
  const mp4Atom* stsc = stbl->Find("stsc");
  const mp4Atom* co = stbl->Find("stco");
  const bool wide = co == nullptr;
  if (wide) co = stbl->Find("co64");
  EXPECT_TRUE(stsz && stsc && co);
  if (!stsz || !stsc || !co) return {};
  EXPECT_EQ(U32(stsz, 4), 0u);  // no constant size
  const uint32_t n = U32(stsz, 8);
  const uint32_t chunks = U32(co, 4);
  const uint32_t runs = U32(stsc, 4);
  if (co->Payload.size() != 8 + size_t{chunks} * (wide ? 8 : 4) ||
      stsc->Payload.size() != 8 + size_t{runs} * 12 || stsz->Payload.size() != 12 + size_t{n} * 4) {
    ADD_FAILURE() << "table sizes do not match their counts";
    return {};
  }
  std::vector<Sample> out;
  for (uint32_t c = 0, r = 0; c < chunks; c++) {
    while (r + 1 < runs && U32(stsc, 8 + (r + 1) * 12) <= c + 1) r++;
    int64_t off = wide ? static_cast<int64_t>(GetU64(co->Payload.data() + 8 + c * 8))
                       : U32(co, 8 + c * 4);
    for (uint32_t k = 0; k < U32(stsc, 8 + r * 12 + 4) && out.size() < n; k++) {
      uint32_t size = U32(stsz, 12 + out.size() * 4);
      out.push_back({off, size});
      off += size;
    }
  }
  EXPECT_EQ(out.size(), n);
  return out;
}

// (count, value) runs of stts or ctts, expanded.
std::vector<uint32_t> Expand(const mp4Atom* box) {
  std::vector<uint32_t> out;
  for (uint32_t i = 0, n = U32(box, 4); i < n; i++) {
    out.insert(out.end(), U32(box, 8 + i * 8), U32(box, 12 + i * 8));
  }
  return out;
}

// A recording cut short, as the walk finds it: a pattern of video (V),
// audio (A) and bytes left out (.), from off on.  Video sizes vary, audio
// frames are 300 bytes.
mp4Found Found(const std::string& pattern, int64_t off, std::vector<int32_t> pocs = {},
               std::vector<bool> keys = {}) {
  mp4Found f;
  for (char ch : pattern) {
    if (ch == 'V') {
      size_t i = f.Video.size();
      uint32_t size = 5000 + static_cast<uint32_t>(i * 37 % 1000);
      bool key = keys.empty() ? i == 0 : keys[i];
      f.Video.push_back({off, size, key, pocs.empty() ? static_cast<int32_t>(i) : pocs[i], key});
      off += size;
    } else if (ch == 'A') {
      f.Audio.push_back({off, 300});
      off += 300;
    } else {
      off += 11;
    }
  }
  f.End = f.Stop = off;
  return f;
}

std::vector<Sample> Shifted(const std::vector<mp4FoundVideo>& v, int64_t shift) {
  std::vector<Sample> out;
  for (const auto& s : v) out.push_back({s.Off + shift, s.Size});
  return out;
}
std::vector<Sample> Shifted(const std::vector<mp4FoundAudio>& a, int64_t shift) {
  std::vector<Sample> out;
  for (const auto& s : a) out.push_back({s.Off + shift, s.Size});
  return out;
}

mp4AtomPtr Build(const Reference& ref, const mp4Found& found, int64_t shift,
                 mp4RescueTiming* t) {
  EXPECT_TRUE(mp4RescueTimingOf(ref.file, ref.stream, t).ok());
  Bytes moov;
  Error err = mp4BuildRescueIndex(ref.file, found, *t, shift, &moov);
  EXPECT_TRUE(err.ok()) << err.message();
  mp4AtomPtr tree = test::ParseOne(moov);
  EXPECT_TRUE(tree != nullptr && tree->Typ == "moov");
  if (tree == nullptr) return nullptr;
  err = mp4CheckIndex(*tree);
  EXPECT_TRUE(err.ok()) << err.message();
  return tree;
}

mp4Atom* TrakOf(mp4Atom* moov, const std::string& handler) {
  for (mp4Atom* trak : moov->FindAll("trak")) {
    mp4Atom* hdlr = trak->Find("mdia/hdlr");
    if (hdlr && std::string(reinterpret_cast<const char*>(hdlr->Payload.data() + 8), 4) == handler)
      return trak;
  }
  return nullptr;
}

// The tables and times of the new index, read back.
void ExpectIndexOf(mp4Atom* moov, const mp4Found& found, const mp4RescueTiming& t,
                   int64_t shift) {
  mp4Atom* video = TrakOf(moov, "vide");
  ASSERT_TRUE(video != nullptr);
  mp4Atom* vstbl = video->Find("mdia/minf/stbl");
  EXPECT_EQ(SamplesOf(vstbl), Shifted(found.Video, shift));
  EXPECT_EQ(Expand(vstbl->Find("stts")), std::vector<uint32_t>(found.Video.size(), t.VideoDelta));
  std::vector<uint32_t> keys;
  for (size_t i = 0; i < found.Video.size(); i++) {
    if (found.Video[i].Key) keys.push_back(static_cast<uint32_t>(i + 1));
  }
  if (const mp4Atom* stss = vstbl->Find("stss")) {
    std::vector<uint32_t> listed;
    for (uint32_t i = 0; i < U32(stss, 4); i++) listed.push_back(U32(stss, 8 + i * 4));
    EXPECT_EQ(listed, keys);
  } else {
    EXPECT_EQ(keys.size(), found.Video.size()) << "no stss: every sample a key frame";
  }
  uint32_t frames_shift = 0;
  std::vector<uint32_t> frames = mp4CompositionFrames(found.Video, &frames_shift);
  if (const mp4Atom* ctts = vstbl->Find("ctts")) {
    for (uint32_t& f : frames) f *= t.VideoDelta;
    EXPECT_EQ(Expand(ctts), frames);
  } else {
    EXPECT_TRUE(frames.empty());
  }
  uint32_t ts = 0;
  uint64_t dur = 0;
  ASSERT_TRUE(mp4MdhdGet(video->Find("mdia/mdhd"), &ts, &dur).ok());
  EXPECT_EQ(ts, t.VideoTimescale);
  EXPECT_EQ(dur, uint64_t{t.VideoDelta} * found.Video.size());
  // The edit starts the presentation at the first picture shown.
  const mp4Atom* elst = video->Find("edts/elst");
  ASSERT_TRUE(elst != nullptr);
  EXPECT_EQ(U32(elst, 4), 1u);
  EXPECT_EQ(U32(elst, 12), frames_shift * t.VideoDelta);

  mp4Atom* audio = TrakOf(moov, "soun");
  ASSERT_EQ(audio != nullptr, !found.Audio.empty());
  if (audio != nullptr) {
    mp4Atom* astbl = audio->Find("mdia/minf/stbl");
    EXPECT_EQ(SamplesOf(astbl), Shifted(found.Audio, shift));
    EXPECT_EQ(Expand(astbl->Find("stts")),
              std::vector<uint32_t>(found.Audio.size(), t.AudioDelta));
    ASSERT_TRUE(mp4MdhdGet(audio->Find("mdia/mdhd"), &ts, &dur).ok());
    EXPECT_EQ(ts, t.AudioTimescale);
    EXPECT_EQ(dur, uint64_t{t.AudioDelta} * found.Audio.size());
  }

  // Nothing of the reference's own life: no times, no user data; the
  // durations are this recording's.
  std::vector<mp4Atom*> timed = {moov->Find("mvhd")};
  for (mp4Atom* trak : moov->FindAll("trak")) {
    timed.push_back(trak->Find("tkhd"));
    timed.push_back(trak->Find("mdia/mdhd"));
    EXPECT_EQ(trak->Find("udta"), nullptr);
  }
  for (mp4Atom* a : timed) {
    ASSERT_TRUE(a != nullptr);
    size_t n = a->Payload[0] == 1 ? 16 : 8;
    EXPECT_EQ(Bytes(a->Payload.data() + 4, a->Payload.data() + 4 + n), Bytes(n, 0)) << a->Typ;
  }
  EXPECT_EQ(moov->Find("udta"), nullptr);
  EXPECT_EQ(moov->Find("meta"), nullptr);
  const mp4Atom* mvhd = moov->Find("mvhd");
  const bool v1 = mvhd->Payload[0] == 1;
  const uint32_t movie_ts = U32(mvhd, v1 ? 20 : 12);
  const uint64_t movie_dur = v1 ? GetU64(mvhd->Payload.data() + 24) : U32(mvhd, 16);
  const double video_s = static_cast<double>(found.Video.size()) * t.VideoDelta / t.VideoTimescale;
  const double audio_s =
      found.Audio.empty() ? 0 : static_cast<double>(found.Audio.size()) * t.AudioDelta / t.AudioTimescale;
  EXPECT_NEAR(static_cast<double>(movie_dur) / movie_ts, std::max(video_s, audio_s), 1.0 / movie_ts);
}

// Interleaved runs of both tracks, a gap, B-frames.
const char kPattern[] = "VVAAVVAVVV.VVVAVAAAVVV";
const std::vector<int32_t> kPocs = {0, 3, 1, 2, 6, 4, 5, 9, 7, 8, 0, 2, 1, 3};
const std::vector<bool> kKeys = {true, false, false, false, false, false, false,
                                 false, false, false, true, false, false, false};

TEST(RescueIndex, TablesAreTheFoundSamples) {
  RecordingPlan plan = test::SmallRecording();
  plan.extra_moov = {test::Box("meta", Bytes(8, 0))};
  Reference ref;
  OpenReference(plan, &ref);
  const mp4Found found = Found(kPattern, 48, kPocs, kKeys);
  ASSERT_EQ(found.Video.size(), kPocs.size());
  mp4RescueTiming t;
  mp4AtomPtr moov = Build(ref, found, 0, &t);
  ASSERT_TRUE(moov != nullptr);
  EXPECT_EQ(test::Types(*moov->Children), (std::vector<std::string>{"mvhd", "trak", "trak"}));
  ExpectIndexOf(moov.get(), found, t, 0);
  mp4Atom* stbl = TrakOf(moov.get(), "vide")->Find("mdia/minf/stbl");
  // Six runs of video lie apart: six chunks of 2, 2, 3, 3, 1 and 3
  // samples, neighbours of equal length sharing an stsc entry.
  EXPECT_EQ(U32(stbl->Find("stco"), 4), 6u);
  EXPECT_EQ(U32(stbl->Find("stsc"), 4), 4u);
}

TEST(RescueIndex, ReferenceShapes) {
  struct Case {
    const char* name;
    std::function<void(RecordingPlan*)> plan;
    std::function<void(mp4Atom* moov)> edit;
    std::string pattern = kPattern;
    std::vector<int32_t> pocs = kPocs;
    std::vector<bool> keys = kKeys;
  };
  auto video_stbl = [](mp4Atom* moov) { return moov->FindAll("trak")[0]->Find("mdia/minf/stbl"); };
  const Case cases[] = {
      {"version 1 headers",
       [](RecordingPlan* p) { p->mvhd_version = p->mdhd_version = 1; }, nullptr},
      {"AVC", [](RecordingPlan* p) {
         p->video_codec = "avc1";
         p->codec_config.clear();
       }, nullptr},
      // A timecode track beside the media: nothing of it can be found.
      {"extra track", [](RecordingPlan* p) {
         p->extra_moov = {test::Container("trak", {test::Tkhd(0, 3, 1000),
             test::Container("mdia", {test::Mdhd(0, 30000, 30030), test::Hdlr("tmcd"),
                                      test::Container("minf", {test::Container("stbl", {
                                          test::Stsd({}), test::Stts({}), test::Stsc({}),
                                          test::Stsz({}), test::Stco({})})})})})};
       }, nullptr},
      // Tables that describe the reference's own samples go.
      {"sample groups and dependencies", nullptr,
       [&](mp4Atom* moov) {
         auto& kids = *video_stbl(moov)->Children;
         for (const char* type : {"sdtp", "sgpd", "sbgp", "cslg", "stps"}) {
           auto a = std::make_unique<mp4Atom>();
           a->Typ = type;
           a->Payload = SharedBytes(Bytes(12, 0));
           kids.push_back(std::move(a));
         }
       }},
      {"64-bit offsets in the reference", nullptr,
       [&](mp4Atom* moov) {
         for (mp4Atom* trak : moov->FindAll("trak")) {
           mp4Atom* stco = trak->Find("mdia/minf/stbl/stco");
           std::vector<uint64_t> offs;
           for (uint32_t i = 0; i < U32(stco, 4); i++) offs.push_back(U32(stco, 8 + i * 4));
           mp4AtomPtr co64 = test::ParseOne(test::Co64(offs));
           stco->Typ = "co64";
           stco->Payload = co64->Payload;
         }
       }},
      {"no reordering, every frame a key frame", nullptr, nullptr, "VVAVVA", {0, 1, 2, 3},
       {true, true, true, true}},
      {"no audio found", nullptr, nullptr, "VVVV", {0, 2, 1, 3}, {true, false, false, false}},
      {"no edit lists", [](RecordingPlan* p) { p->edit_lists = false; }, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingPlan plan = test::SmallRecording();
    if (c.plan) c.plan(&plan);
    Reference ref;
    OpenReference(plan, &ref, c.edit);
    const mp4Found found = Found(c.pattern, 48, c.pocs, c.keys);
    mp4RescueTiming t;
    mp4AtomPtr moov = Build(ref, found, 0, &t);
    ASSERT_TRUE(moov != nullptr);
    EXPECT_EQ(moov->FindAll("trak").size(), found.Audio.empty() ? 1u : 2u);
    if (plan.edit_lists) {
      ExpectIndexOf(moov.get(), found, t, 0);
    } else {
      EXPECT_EQ(SamplesOf(TrakOf(moov.get(), "vide")->Find("mdia/minf/stbl")),
                Shifted(found.Video, 0));
    }
    mp4Atom* stbl = TrakOf(moov.get(), "vide")->Find("mdia/minf/stbl");
    for (const char* gone : {"sdtp", "sgpd", "sbgp", "cslg", "stps"}) {
      EXPECT_EQ(stbl->Find(gone), nullptr) << gone;
    }
  }
}

// Offsets past 4 GiB need 64-bit chunk offsets: where the samples lie, or
// where a copy's longer media header moves them.
TEST(RescueIndex, WideOffsets) {
  Reference ref;
  OpenReference(test::SmallRecording(), &ref);
  const int64_t near = int64_t{0xFFFFFFFF} - 30000;
  struct Case {
    int64_t start, shift;
    bool wide;
  };
  const Case cases[] = {
      {48, 0, false},
      {48, 8, false},
      {int64_t{5} << 30, 0, true},
      {near, 0, true},  // the samples run past 4 GiB
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.start);
    const mp4Found found = Found(kPattern, c.start, kPocs, kKeys);
    mp4RescueTiming t;
    mp4AtomPtr moov = Build(ref, found, c.shift, &t);
    ASSERT_TRUE(moov != nullptr);
    ExpectIndexOf(moov.get(), found, t, c.shift);
    mp4Atom* stbl = TrakOf(moov.get(), "vide")->Find("mdia/minf/stbl");
    EXPECT_EQ(stbl->Find("co64") != nullptr, c.wide);
  }
  // A copy's longer media header moves the last video chunk past 4 GiB;
  // the audio before it stays below.
  const mp4Found found = Found("VVAAV", int64_t{0xFFFFFFFF} - 4 - 10637);
  ASSERT_EQ(found.Video.back().Off, int64_t{0xFFFFFFFF} - 4);
  mp4RescueTiming t;
  mp4AtomPtr moov = Build(ref, found, 8, &t);
  ASSERT_TRUE(moov != nullptr);
  ExpectIndexOf(moov.get(), found, t, 8);
  EXPECT_NE(TrakOf(moov.get(), "vide")->Find("mdia/minf/stbl/co64"), nullptr);
  EXPECT_NE(TrakOf(moov.get(), "soun")->Find("mdia/minf/stbl/stco"), nullptr);
}

// Composition offsets (in frames) from the order counts of the pictures in
// decode order; a negative count marks a picture where the counts restart.
TEST(CompositionFrames, FollowTheOrderCounts) {
  struct Case {
    const char* name;
    std::vector<int> pocs;
    std::vector<uint32_t> frames;
    uint32_t shift;
  } cases[] = {
      {"no reordering", {0, 1, 2, 3}, {}, 0},
      {"whole groups", {0, 4, 2, 1, 3, 8, 6, 5, 7}, {2, 5, 2, 0, 1, 5, 2, 0, 1}, 2},
      // The pictures presented before the last one were cut off: it keeps
      // its time instead of moving up to theirs.
      {"cut after a group's anchor", {0, 4, 2, 1, 3, 8}, {2, 5, 2, 0, 1, 5}, 2},
      {"cut after an anchor, counts in steps of two", {0, 8, 4, 2, 6, 16}, {2, 5, 2, 0, 1, 5}, 2},
      {"cut inside a group", {0, 4, 2, 1, 3, 8, 6}, {2, 5, 2, 0, 1, 5, 2}, 2},
      {"counts restart", {0, 2, 1, -1, 2, 1}, {1, 2, 0, 1, 2, 0}, 1},
      // Uneven steps early on are no lost pictures: rank by rank.
      {"uneven steps",
       {0, 5, 2, 7, 9, 11, 13, 15, 17, 19, 21, 23, 25, 27, 29, 31, 33, 35, 37, 39},
       {1, 2, 0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1},
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<mp4FoundVideo> video;
    for (int poc : c.pocs) {
      mp4FoundVideo v;
      v.Poc = poc < 0 ? 0 : poc;
      v.PocReset = poc < 0;
      video.push_back(v);
    }
    uint32_t shift = 99;
    EXPECT_EQ(mp4CompositionFrames(video, &shift), c.frames);
    EXPECT_EQ(shift, c.shift);
  }
}

}  // namespace
}  // namespace tavrel
