/*
 * Checks how a recording that lost its index gets a new moov, using an intact reference recording
 * for the codec setup and clocks. Each test writes a reference to a temporary directory, opens it,
 * and derives frame rate, timescales and per-frame durations from it. The index tests then invent
 * a list of found samples from a letter pattern, build a moov from the reference, that list and
 * those timings, and parse it again. The readback walks the sample tables independently of the
 * builder and compares places, times, key frames and headers with the found list. The timing must
 * be derived before the index is built, because both the builder and the expectations take it as
 * input.
 */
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
#include "mp4/presentation.h"
#include "mp4/track.h"
#include "test_util.h"

namespace tavrel {
namespace {

using test::RecordingPlan;

// --------------------------------------------------------------- references

struct Reference {
  // Members are destroyed in reverse order, so the stream and the opened file go before the
  // directory that holds the file on disk.
  test::TempDir dir;
  mp4File file;
  mp4Stream stream;
};

// Writes plan as a recording whose moov was passed through edit, and opens
// it as a reference.
void OpenReference(const RecordingPlan& plan, Reference* ref,
                   const std::function<void(mp4Atom* moov)>& edit = nullptr) {
  // The function has to return void because the ASSERT macros leave it with a plain return.
  test::Recording rec = test::BuildRecording(plan);
  Bytes moov = rec.moov;
  // Without an edit the moov bytes are written as built. With one they are parsed, changed and
  // serialized, and the result may have another length; that moves no media, since the moov is
  // written after the mdat body.
  if (edit) {
    mp4AtomPtr tree = test::ParseOne(moov);
    ASSERT_TRUE(tree != nullptr);
    edit(tree.get());
    moov = tree->Serialize();
  }
  const std::string path = ref->dir.Join("ref.mp4");
  // The media body is only zeros of the right length, so the reference's chunk offsets still point
  // inside the file although no real frames are there.
  test::WriteFileOrDie(path, test::Cat({rec.head, Bytes(rec.mdat_body_len, 0), moov, rec.tail}));
  ASSERT_TRUE(mp4OpenTail(path, &ref->file).ok());
  // An edit must leave the file readable as undamaged, otherwise the tests would measure damage
  // handling and not the index.
  ASSERT_EQ(ref->file.Damage, "");
  ASSERT_TRUE(mp4StreamOf(ref->file, &ref->stream).ok());
}

// Frame durations of a millisecond clock at num/den frames a second.
std::vector<uint32_t> MsClock(uint64_t num, uint64_t den) {
  std::vector<uint32_t> d;
  for (uint64_t i = 0; i < 48; i++) {
    // Each duration is the difference of two rounded-down absolute times, so rounding never
    // accumulates. At 30/1 the times are 0, 33, 66, 100, giving 33, 33, 34; at 24000/1001 they are
    // 0, 41, 83, 125, giving 41, 42, 42.
    d.push_back(static_cast<uint32_t>((i + 1) * 1000 * den / num - i * 1000 * den / num));
  }
  return d;
}

// A reference clock is kept when it holds one frame in whole ticks. Otherwise the default video
// timescale is expected, and its three deltas agree on 240000 ticks a second: 8000 * 30, 4004 *
// 60000/1001 and 10010 * 24000/1001.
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
    // Appends whole copies of the pattern until there are at least 48 frames: one tick value is
    // repeated 48 times, the pair 1501, 1502 goes in 24 times, and an MsClock list goes in once.
    while (plan.video_deltas.size() < 48) {
      plan.video_deltas.insert(plan.video_deltas.end(), c.deltas.begin(), c.deltas.end());
    }
    // Sized from the finished delta list, so each frame has both a duration and a size.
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
  // 1024 samples * 90000 / 48000 = 1920 exactly, so the audio clock is kept although the video
  // clock of the same recording is replaced.
  EXPECT_EQ(t.AudioDelta, 1920u);
}

// The audio counterpart: the reference's timescale stays if 1024 samples fill whole ticks of it,
// otherwise the sample rate becomes the timescale and the delta is 1024.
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
    // The division rounds down where the clock doesn't fit: 1024 * 90000 / 44100 gives 2089 and
    // 1024 * 1000 / 48000 gives 21. Those are the inexact durations for which the sample rate is
    // expected as the new clock.
    plan.audio_deltas.assign(10, static_cast<uint32_t>(uint64_t{1024} * c.ts / c.rate));
    Reference ref;
    OpenReference(plan, &ref);
    mp4RescueTiming t;
    ASSERT_TRUE(mp4RescueTimingOf(ref.file, ref.stream, &t).ok());
    EXPECT_EQ(t.AudioTimescale, c.want_ts);
    EXPECT_EQ(t.AudioDelta, c.want_delta);
  }
}

// A steady frame duration is not enough: 1000 / 57 is about 17.54 frames a second, and the call
// must fail and not settle on the nearest common rate.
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

// One sample's file offset and byte count, the common form in which found samples and samples read
// from the tables are compared.
struct Sample {
  int64_t off;
  uint32_t size;
  bool operator==(const Sample&) const = default;
};
// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Sample.
// A mismatch then prints as 48+5000 and not as raw bytes.
void PrintTo(const Sample& s, std::ostream* os) { *os << s.off << "+" << s.size; }

// Every sample's place, as a reader of the index finds it: sizes from stsz,
// chunks from stco or co64, samples per chunk from stsc.
std::vector<Sample> SamplesOf(const mp4Atom* stbl) {
  const mp4Atom* stsz = stbl->Find("stsz");
  const mp4Atom* stsc = stbl->Find("stsc");
  const mp4Atom* co = stbl->Find("stco");
  // A missing stco means the offsets should be in co64, whose entries take 8 bytes and not 4.
  const bool wide = co == nullptr;
  if (wide) co = stbl->Find("co64");
  EXPECT_TRUE(stsz && stsc && co);
  if (!stsz || !stsc || !co) return {};
  EXPECT_EQ(U32(stsz, 4), 0u);  // no constant size
  const uint32_t n = U32(stsz, 8);
  const uint32_t chunks = U32(co, 4);
  const uint32_t runs = U32(stsc, 4);
  // U32 reads without a bounds check, so the counts must be proved against the payload sizes
  // before the loops below use them. The fixed part is 8 bytes for the chunk tables and 12 for
  // stsz.
  if (co->Payload.size() != 8 + size_t{chunks} * (wide ? 8 : 4) ||
      stsc->Payload.size() != 8 + size_t{runs} * 12 || stsz->Payload.size() != 12 + size_t{n} * 4) {
    ADD_FAILURE() << "table sizes do not match their counts";
    return {};
  }
  std::vector<Sample> out;
  // r stays on the stsc run that covers chunk c and only moves forward. Runs name their first
  // chunk counting from 1, hence c + 1: with runs starting at chunks 1 and 3, c = 0 and 1 use the
  // first and c = 2 moves to the second.
  for (uint32_t c = 0, r = 0; c < chunks; c++) {
    while (r + 1 < runs && U32(stsc, 8 + (r + 1) * 12) <= c + 1) r++;
    int64_t off = wide ? static_cast<int64_t>(GetU64(co->Payload.data() + 8 + c * 8))
                       : U32(co, 8 + c * 4);
    // The test against n keeps an stsc that promises too many samples from reading past the end of
    // stsz.
    for (uint32_t k = 0; k < U32(stsc, 8 + r * 12 + 4) && out.size() < n; k++) {
      uint32_t size = U32(stsz, 12 + out.size() * 4);
      out.push_back({off, size});
      // Samples of a chunk lie back to back, so only the first one's offset is stored and the
      // others follow from the sizes.
      off += size;
    }
  }
  // Catches chunks that hold fewer samples than stsz lists.
  EXPECT_EQ(out.size(), n);
  return out;
}

// (count, value) runs of stts or ctts, expanded.
std::vector<uint32_t> Expand(const mp4Atom* box) {
  std::vector<uint32_t> out;
  for (uint32_t i = 0, n = U32(box, 4); i < n; i++) {
    // A run of (3, 4004) becomes 4004, 4004, 4004, so the comparison doesn't depend on how the
    // builder groups its runs.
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
      // Counts video frames only, not pattern letters. A non-empty pocs or keys must therefore
      // have an entry for each V.
      size_t i = f.Video.size();
      // Frame 0 has 5000 bytes, frame 1 5037, frame 2 5074. Differing sizes make a swapped or
      // skipped sample show up in the comparison.
      uint32_t size = 5000 + static_cast<uint32_t>(i * 37 % 1000);
      // With no key list only the first frame is a key frame, and with no pocs the frames are
      // shown in decoding order.
      bool key = keys.empty() ? i == 0 : keys[i];
      f.Video.push_back({off, size, key, pocs.empty() ? static_cast<int32_t>(i) : pocs[i], key});
      off += size;
    } else if (ch == 'A') {
      f.Audio.push_back({off, 300});
      off += 300;
    } else {
      // Moves the offset without adding a sample, so the frames on either side are no longer
      // adjacent and can't share a chunk.
      off += 11;
    }
  }
  f.End = f.Stop = off;
  // A stream that shows no reordering says it has none.
  mp4PlaceFound(&f, std::is_sorted(pocs.begin(), pocs.end()) ? 0 : 2,
                f.Video.empty() ? off : f.Video.front().Off);
  return f;
}

// The expected places in the new file: shift is how far the media moves when it is copied behind a
// header of another length, and 0 when it stays where it is.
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

// Derives the timing into t, which the caller then hands to ExpectIndexOf, and builds and parses
// the moov. It returns a value, so it can use only EXPECT here; callers have to test for null
// before they go on.
mp4AtomPtr Build(const Reference& ref, const mp4Found& found, int64_t shift,
                 mp4RescueTiming* t) {
  EXPECT_TRUE(mp4RescueTimingOf(ref.file, ref.stream, t).ok());
  Bytes moov;
  Error err = mp4BuildRescueIndex(ref.file, found, *t, shift, &moov);
  EXPECT_TRUE(err.ok()) << err.message();
  mp4AtomPtr tree = test::ParseOne(moov);
  EXPECT_TRUE(tree != nullptr && tree->Typ == "moov");
  if (tree == nullptr) return nullptr;
  // Checks the tree's own consistency first, apart from whether it describes the found samples.
  err = mp4CheckIndex(*tree);
  EXPECT_TRUE(err.ok()) << err.message();
  return tree;
}

mp4Atom* TrakOf(mp4Atom* moov, const std::string& handler) {
  for (mp4Atom* trak : moov->FindAll("trak")) {
    mp4Atom* hdlr = trak->Find("mdia/hdlr");
    // The handler type is the four bytes at offset 8 of hdlr, after version and flags and one
    // 32-bit field. With no match the result is null, which is how a missing audio track is
    // noticed.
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
  // Times as placed: each sample lasts till the next one's decoding, the
  // last one frame; offsets shifted so that the smallest is 0.
  std::vector<uint32_t> durations, frames;
  // The smallest presentation offset in frames, never above 0. If a frame has Decode 5 and Present
  // 3, low becomes -2; that frame is then stored with offset 0, and one with equal times with
  // offset 2.
  int64_t low = 0;
  for (size_t i = 0; i < found.Video.size(); i++) {
    const mp4FoundVideo& v = found.Video[i];
    const int64_t next = i + 1 < found.Video.size() ? found.Video[i + 1].Decode : v.Decode + 1;
    durations.push_back(static_cast<uint32_t>(next - v.Decode) * t.VideoDelta);
    low = std::min(low, v.Present - v.Decode);
  }
  // Needs its own loop, because low is final only after all frames have been seen.
  for (const mp4FoundVideo& v : found.Video) {
    frames.push_back(static_cast<uint32_t>(v.Present - v.Decode - low) * t.VideoDelta);
  }
  EXPECT_EQ(Expand(vstbl->Find("stts")), durations);
  std::vector<uint32_t> keys;
  for (size_t i = 0; i < found.Video.size(); i++) {
    // stss numbers samples from 1, so key frames at indexes 0 and 10 are listed as 1 and 11.
    if (found.Video[i].Key) keys.push_back(static_cast<uint32_t>(i + 1));
  }
  if (const mp4Atom* stss = vstbl->Find("stss")) {
    std::vector<uint32_t> listed;
    for (uint32_t i = 0; i < U32(stss, 4); i++) listed.push_back(U32(stss, 8 + i * 4));
    EXPECT_EQ(listed, keys);
  } else {
    EXPECT_EQ(keys.size(), found.Video.size()) << "no stss: every sample a key frame";
  }
  // ctts may be left out only if each offset is zero; a reader then takes decoding time as
  // presentation time.
  const bool reorders = std::any_of(frames.begin(), frames.end(), [](uint32_t f) { return f != 0; });
  if (const mp4Atom* ctts = vstbl->Find("ctts")) {
    EXPECT_EQ(Expand(ctts), frames);
  } else {
    EXPECT_FALSE(reorders);
  }
  uint32_t ts = 0;
  uint64_t dur = 0;
  ASSERT_TRUE(mp4MdhdGet(video->Find("mdia/mdhd"), &ts, &dur).ok());
  EXPECT_EQ(ts, t.VideoTimescale);
  // The differences of decoding times add up to last minus first, plus one frame for the last
  // sample. The media duration must therefore equal the sum of the stts durations, including any
  // stretch across a gap.
  const uint64_t frames_total = found.Video.empty() ? 0
      : static_cast<uint64_t>(found.Video.back().Decode - found.Video.front().Decode + 1);
  EXPECT_EQ(dur, uint64_t{t.VideoDelta} * frames_total);
  // The edit starts the presentation at the first picture shown.
  const mp4Atom* elst = video->Find("edts/elst");
  ASSERT_TRUE(elst != nullptr);
  EXPECT_EQ(U32(elst, 4), 1u);
  // Raising the offsets by -low delays the first picture by as much, and the edit's media time
  // takes that delay off again: a low of -2 with 4004 ticks a frame gives 8008.
  EXPECT_EQ(U32(elst, 12), static_cast<uint32_t>(-low) * t.VideoDelta);

  mp4Atom* audio = TrakOf(moov, "soun");
  // Works both ways: found audio needs a track, and with none found there must be no empty audio
  // track.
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
    // Creation and modification times follow version and flags, 8 bytes each in version 1 and 4
    // each in version 0.
    size_t n = a->Payload[0] == 1 ? 16 : 8;
    EXPECT_EQ(Bytes(a->Payload.data() + 4, a->Payload.data() + 4 + n), Bytes(n, 0)) << a->Typ;
  }
  EXPECT_EQ(moov->Find("udta"), nullptr);
  EXPECT_EQ(moov->Find("meta"), nullptr);
  const mp4Atom* mvhd = moov->Find("mvhd");
  const bool v1 = mvhd->Payload[0] == 1;
  // The wider times of version 1 push the timescale from byte 12 to 20 and the duration from 16 to
  // 24, where it also grows to 64 bits.
  const uint32_t movie_ts = U32(mvhd, v1 ? 20 : 12);
  const uint64_t movie_dur = v1 ? GetU64(mvhd->Payload.data() + 24) : U32(mvhd, 16);
  const double video_s = static_cast<double>(frames_total) * t.VideoDelta / t.VideoTimescale;
  const double audio_s =
      found.Audio.empty() ? 0 : static_cast<double>(found.Audio.size()) * t.AudioDelta / t.AudioTimescale;
  // The movie lasts as long as its longer track. One movie tick is allowed for rounding, as the
  // track clocks need not divide evenly into the movie clock.
  EXPECT_NEAR(static_cast<double>(movie_dur) / movie_ts, std::max(video_s, audio_s), 1.0 / movie_ts);
}

// Interleaved runs of both tracks, a gap, B-frames.
const char kPattern[] = "VVAAVVAVVV.VVVAVAAAVVV";
// Display order numbers listed in decoding order: in 0, 3, 1, 2 the second frame decoded is shown
// last. Numbering starts again at 0 with the eleventh frame, which kKeys marks as the second key
// frame.
const std::vector<int32_t> kPocs = {0, 3, 1, 2, 6, 4, 5, 9, 7, 8, 0, 2, 1, 3};
const std::vector<bool> kKeys = {true, false, false, false, false, false, false,
                                 false, false, false, true, false, false, false};

TEST(RescueIndex, TablesAreTheFoundSamples) {
  RecordingPlan plan = test::SmallRecording();
  // Planted in the reference so that the list of children below proves it isn't carried over.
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
  // The chunk lengths 2, 2, 3, 3, 1, 3 fold into runs of 2, 3, 1 and 3. The last 3 can't join the
  // earlier one because the chunk of 1 lies between them.
  EXPECT_EQ(U32(stbl->Find("stsc"), 4), 4u);
}

// Varies the reference through plan, before it is written, or edit, on its parsed moov, while most
// found samples stay the same. The new index must not depend on such details of the reference.
TEST(RescueIndex, ReferenceShapes) {
  struct Case {
    const char* name;
    std::function<void(RecordingPlan*)> plan;
    std::function<void(mp4Atom* moov)> edit;
    std::string pattern = kPattern;
    std::vector<int32_t> pocs = kPocs;
    std::vector<bool> keys = kKeys;
  };
  // Relies on the video track being the first trak of the fixture.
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
           // Twelve zero bytes are enough, since the test only asks whether atoms of these types
           // disappear from the new sample table.
           a->Payload = SharedBytes(Bytes(12, 0));
           kids.push_back(std::move(a));
         }
       }},
      {"64-bit offsets in the reference", nullptr,
       [&](mp4Atom* moov) {
         for (mp4Atom* trak : moov->FindAll("trak")) {
           mp4Atom* stco = trak->Find("mdia/minf/stbl/stco");
           std::vector<uint64_t> offs;
           // The same offsets are stored again in 64 bits and the atom is retyped in place, so the
           // reference still points at the same media.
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
    // Counts tracks by what was found, so the extra timecode track must be gone and the audio
    // track must go when no audio was found.
    EXPECT_EQ(moov->FindAll("trak").size(), found.Audio.empty() ? 1u : 2u);
    // ExpectIndexOf insists on an edit list, so a reference without one is checked for its video
    // sample places only.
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
  // The pattern holds 14 video frames of at least 5000 bytes, more than 70000 in all, so starting
  // 30000 bytes below the limit makes the samples cross it.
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
  // 10637 is 5000 + 5037 for two video frames plus 2 * 300 for audio. The last frame thus starts 4
  // bytes below the largest 32-bit offset and still fits, until the shift of 8 puts it 4 bytes
  // above.
  ASSERT_EQ(found.Video.back().Off, int64_t{0xFFFFFFFF} - 4);
  mp4RescueTiming t;
  mp4AtomPtr moov = Build(ref, found, 8, &t);
  ASSERT_TRUE(moov != nullptr);
  ExpectIndexOf(moov.get(), found, t, 8);
  EXPECT_NE(TrakOf(moov.get(), "vide")->Find("mdia/minf/stbl/co64"), nullptr);
  // The width is chosen for each track by itself: after the shift the audio chunk starts 596 bytes
  // below the limit, so 32-bit offsets are still enough for it.
  EXPECT_NE(TrakOf(moov.get(), "soun")->Find("mdia/minf/stbl/stco"), nullptr);
}

}  // namespace
}  // namespace tavrel
