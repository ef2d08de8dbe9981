/*
 * Tests how the timing and size tables of a track are decoded, expanded, summarised and written
 * back. Most cases build a bare mp4Atom payload and call the mp4SttsGet, mp4StszGet or mp4Mdhd
 * functions directly, while others decode a whole trak with mp4NewTrack or go through a file with
 * mp4OpenTail. The limits on sample counts matter most: a few bytes of index can declare billions
 * of samples, so declared counts have to be refused before any table is expanded. Setters change
 * the box in place, and a setter that fails must leave the payload as it was.
 */
#include "mp4/track.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "fixture.h"
#include "mp4/tail.h"
#include "test_util.h"

namespace tavrel {
namespace {

using test::Box;
using test::Cat;
using test::Container;
using test::RecordingPlan;
using test::TempDir;
using test::U32s;
using test::HeldBytes;
using test::ParseOne;
using test::Types;

TEST(Timing, SttsDecodes) {
  // Builds an stts whose declared run count is independent of the words that follow it, so a
  // payload can be made too short, exact, or followed by pad zero bytes.
  auto stts = [](uint32_t count, std::vector<uint32_t> words, size_t pad) {
    mp4Atom a;
    a.Typ = "stts";
    a.Payload = U32s({0, count});
    Bytes w = U32s(words);
    a.Payload.insert(a.Payload.end(), w.begin(), w.end());
    a.Payload.insert(a.Payload.end(), pad, 0);
    return a;
  };
  std::vector<mp4SttsRun> runs;
  mp4Atom short20 = stts(2, {3, 1000, 1}, 0), exact = stts(2, {3, 1000, 1, 0}, 0),
          padded = stts(2, {3, 1000, 1, 0}, 6);
  // Two runs need 8 + 2 x 8 = 24 bytes, and three words after the 8-byte head make 20. Extra
  // bytes, as in the padded box, are ignored.
  EXPECT_EQ(mp4SttsGet(&short20, &runs).message(), "stts 声明 2 条 run 但载荷只有 20 字节");
  ASSERT_TRUE(mp4SttsGet(&exact, &runs).ok());
  EXPECT_EQ(runs, (std::vector<mp4SttsRun>{{3, 1000}, {1, 0}}));
  ASSERT_TRUE(mp4SttsGet(&padded, &runs).ok());
  EXPECT_EQ(runs, (std::vector<mp4SttsRun>{{3, 1000}, {1, 0}}));
  mp4Atom short_box;
  // Seven bytes cannot hold the version word and the run count, so the payload is refused before
  // any count is read.
  short_box.Payload = Bytes(7, 0);
  EXPECT_EQ(mp4SttsGet(&short_box, &runs).message(), "stts 载荷过短");
}

TEST(Timing, SampleCountsAboveTheCeilingAreRefused) {
  // A 40-byte stts declaring 2^32-1 samples would expand to 16 GiB.
  mp4Atom stts;
  // Eight words make 32 bytes of payload, 40 with the header. The first run alone declares
  // 4294967295 samples; the ceiling is 2^27 = 134217728.
  stts.Payload = U32s({0, 3, 0xFFFFFFFFu, 1, 0, 0, 0, 0});
  ASSERT_EQ(stts.Size(), 40u);
  std::vector<mp4SttsRun> runs;
  EXPECT_EQ(mp4SttsGet(&stts, &runs).message(), "stts 共 4294967295 个样本，超过上限 134217728");
  // Runs each below the ceiling but together above it.
  stts.Payload = U32s({0, 2, 1u << 26, 1, (1u << 26) + 1, 1});
  // 2^26 + 2^26 + 1 is one sample over the ceiling, so the sum over the runs is what must be
  // tested.
  EXPECT_FALSE(mp4SttsGet(&stts, &runs).ok());
  // Exactly 2^27 samples are still accepted: the ceiling is inclusive.
  stts.Payload = U32s({0, 2, 1u << 26, 1, 1u << 26, 1});
  EXPECT_TRUE(mp4SttsGet(&stts, &runs).ok());

  mp4Atom stsz;
  // A nonzero second word is one size shared by all samples, so no table follows and 12 bytes are
  // enough to declare any count. The ceiling must therefore apply to this form too.
  stsz.Payload = U32s({0, 1024, 0xFFFFFFFFu});
  std::vector<uint32_t> sizes;
  EXPECT_EQ(mp4StszGet(&stsz, &sizes).message(), "stsz 声明 4294967295 个样本，超过上限 134217728");

  // Through a file: the track fails, nothing is expanded, and durations
  // for samples the sizes do not count are damage.
  mp4AtomPtr moov = ParseOne(test::BuildMoov(test::SmallRecording(), 40));
  moov->FindAll("trak")[1]->Find("mdia/minf/stbl/stts")->Payload = U32s({0, 1, 0xFFFFFFFFu, 1});
  TempDir dir;
  // The file has no mdat at all, yet the damage reported is the count mismatch in the audio track,
  // not the placement of its chunks.
  test::WriteFileOrDie(dir.Join("a.mp4"), Cat({test::Ftyp(), moov->Serialize()}));
  mp4File f;
  ASSERT_TRUE(mp4OpenTail(dir.Join("a.mp4"), &f).ok());
  EXPECT_EQ(f.Damage, "track 2: stts times 4294967295 samples, stsz counts 10");
  // The audio track is left out, and the video track before it still decodes.
  EXPECT_EQ(f.Tracks.size(), 1u);
}

// A few bytes of index can declare millions of samples; a file is held to
// the samples it can actually have before anything is expanded.
TEST(Timing, DeclaredSamplesMustExist) {
  TempDir dir;
  RecordingPlan plan = test::SmallRecording();
  // The large first sample makes the file longer than 2^24 bytes, so a later case can declare
  // about that many one-byte samples without exceeding the file size.
  plan.video_sizes[0] = 1u << 24;  // a 16 MiB hole of media data
  // Writes the plan, applies edit to the audio track's stbl, puts the edited moov back and opens
  // the file. The result is the Damage text of a successful open or else the error message, so an
  // empty string means that the file opened with nothing to report.
  auto open_with = [&](const std::function<void(mp4Atom* audio_stbl)>& edit) {
    std::string path = dir.Join("a.mp4");
    test::Recording r = test::WriteRecording(path, plan);
    mp4AtomPtr moov = ParseOne(r.moov);
    edit(moov->FindAll("trak")[1]->Find("mdia/minf/stbl"));
    Bytes edited = moov->Serialize();
    test::WriteAtOrDie(path, r.moov_off, edited);
    // The edited moov may differ in length. The file is made to end exactly with it, or stale
    // bytes of the longer moov would be left behind.
    test::ResizeOrDie(path, r.moov_off + edited.size());
    mp4File f;
    Error err = mp4OpenTail(path, &f);
    return err.ok() ? f.Damage : err.message();
  };
  // Durations for samples that have no size: damage.
  EXPECT_EQ(open_with([](mp4Atom* stbl) {
              stbl->Find("stts")->Payload = U32s({0, 1, 11, 1024});
            }),
            "track 2: stts times 11 samples, stsz counts 10");
  // Ten thousand samples in an 8-byte run and a 12-byte stsz.
  EXPECT_EQ(open_with([](mp4Atom* stbl) {
              // The stts is raised to 10000 along with the stsz so that the two counts agree and
              // the size check is the one that refuses.
              stbl->Find("stts")->Payload = U32s({0, 1, 10000, 1024});
              // Ten thousand samples of 1 MiB come to nearly 10 GiB, against a file of about 16
              // MiB. The message ends with the actual file size, so just its beginning is
              // compared, by asking rfind for a match at position 0.
              stbl->Find("stsz")->Payload = U32s({0, 1u << 20, 10000});
            }).rfind("stsz 声明 10000 个 1048576 字节的样本，超出文件大小 ", 0),
            0u);
  // Within the file's bytes, but beyond what one file's tracks may hold.
  ASSERT_GT(test::BuildRecording(plan).moov_off, uint64_t{1} << 24);
  EXPECT_EQ(open_with([](mp4Atom* stbl) {
              // 2^24 - 5 one-byte samples fit in the file, but with the video's 10 the tracks hold
              // 16777221, five over the limit. The limit is on the sum, not on one track.
              stbl->Find("stsz")->Payload = U32s({0, 1, (1u << 24) - 5});
            }),
            "各轨样本共 16777221 个，超过上限 16777216");
  // The same path with no edit opens without damage, so the failures above come from the edits and
  // not from the helper.
  EXPECT_EQ(open_with([](mp4Atom*) {}), "");
}

TEST(Timing, StszDecodes) {
  mp4Atom stsz;
  std::vector<uint32_t> sizes;
  // Words are version and flags, the shared size, and the count. A shared size of 0 means that one
  // size for each sample follows.
  stsz.Payload = U32s({0, 1024, 3});
  ASSERT_TRUE(mp4StszGet(&stsz, &sizes).ok());
  EXPECT_EQ(sizes, (std::vector<uint32_t>{1024, 1024, 1024}));
  stsz.Payload = U32s({0, 0, 3, 5, 6});
  // Three samples need 12 + 3 x 4 = 24 bytes, and two sizes give 20.
  EXPECT_EQ(mp4StszGet(&stsz, &sizes).message(), "stsz 声明 3 个样本但载荷只有 20 字节");
  stsz.Payload = U32s({0, 0, 3, 5, 6, 7});
  ASSERT_TRUE(mp4StszGet(&stsz, &sizes).ok());
  EXPECT_EQ(sizes, (std::vector<uint32_t>{5, 6, 7}));
  // One byte short of the 12-byte fixed part.
  stsz.Payload = Bytes(11, 0);
  EXPECT_EQ(mp4StszGet(&stsz, &sizes).message(), "stsz 载荷过短");
}

TEST(Timing, RunsAndDurations) {
  std::vector<mp4SttsRun> runs = {{3, 1000}, {1, 0}, {2, 1000}};
  mp4Track t;
  t.Timescale = 4000;
  t.Runs = runs;
  EXPECT_EQ(t.Deltas(), (std::vector<uint32_t>{1000, 1000, 1000, 0, 1000, 1000}));
  EXPECT_EQ(mp4SttsExpand(runs), t.Deltas());
  EXPECT_EQ(mp4SttsRunsFrom(t.Deltas()), runs);
  EXPECT_EQ(t.Samples(), 6u);
  // The first three samples take 1000 ticks each, so the zero is sample 3, counted from 0. The
  // sample after it starts at the same time, which is the one duplicate. The total is 5000 ticks,
  // or 1.25 s at 4000 Hz.
  EXPECT_EQ(t.ZeroDurationIdx(), (std::vector<int64_t>{3}));
  EXPECT_EQ(t.ZeroCount(), 1);
  EXPECT_EQ(t.DupPTSCount(), 1);
  EXPECT_EQ(t.TotalTicks(), 5000u);
  EXPECT_DOUBLE_EQ(t.DurationSec(), 1.25);
  // A run with a count of 0 adds no samples, whatever duration it names.
  EXPECT_EQ(mp4SttsExpand({{0, 7}, {2, 1}}), (std::vector<uint32_t>{1, 1}));
  EXPECT_TRUE(mp4SttsRunsFrom({}).empty());
  // Only neighbouring equal durations are merged; the second 5 starts a run of its own.
  EXPECT_EQ(mp4SttsRunsFrom({5, 6, 5}).size(), 3u);

  // A trailing zero is listed but starts no duplicate, even with empty runs
  // stored after it; two zeros in a row make two duplicates.
  t.Runs = std::vector<mp4SttsRun>{{1, 10}, {2, 0}, {1, 10}, {1, 0}, {0, 5}, {0, 0}};
  EXPECT_EQ(t.Deltas(), (std::vector<uint32_t>{10, 0, 0, 10, 0}));
  EXPECT_EQ(t.ZeroDurationIdx(), (std::vector<int64_t>{1, 2, 4}));
  EXPECT_EQ(t.ZeroCount(), 3);
  // Samples 1 and 2 are each followed by a sample at the same time. The zero at 4 is the last
  // sample, so it counts as a zero but not as a duplicate.
  EXPECT_EQ(t.DupPTSCount(), 2);
  // The leading empty run is skipped; of the two zeros, the first one shares its time with the
  // second.
  t.Runs = std::vector<mp4SttsRun>{{0, 0}, {2, 0}};
  EXPECT_EQ(t.DupPTSCount(), 1);
  t.Timescale = 0;
  // With no timescale the duration is given as 0 and not divided by it.
  EXPECT_EQ(t.DurationSec(), 0);
}

TEST(Timing, Histogram) {
  // Small and large durations alike, empty runs leave no bucket.
  mp4SttsTable runs(std::vector<mp4SttsRun>{
      {2, 16}, {1, 17}, {3, 16}, {0, 5}, {4, 90000}, {1, 0}, {2, 90000}, {0, 70000}});
  EXPECT_EQ(mp4SttsHistogram(runs),
            (std::map<uint32_t, int64_t>{{0, 1}, {16, 5}, {17, 1}, {90000, 6}}));
  // 2 + 1 + 3 + 4 + 1 + 2 = 13. Runs of the same duration are added together even when they are
  // not neighbours, as with 2 + 3 for 16 and 4 + 2 for 90000.
  EXPECT_EQ(runs.Samples(), 13u);
  EXPECT_EQ(runs.Ticks(), 5u * 16 + 17 + 6 * 90000);
}

TEST(Timing, SizeTables) {
  mp4SizeTable table(std::vector<uint32_t>{5, 0xFFFFFFFFu, 7});
  EXPECT_EQ(table.size(), 3u);
  EXPECT_EQ(table[1], 0xFFFFFFFFu);
  // The sum passes 32 bits, so it has to be accumulated in 64.
  EXPECT_EQ(table.Sum(), uint64_t{12} + 0xFFFFFFFFu);
  // The two-number form takes the size first and then the count. It must compare equal to the same
  // sizes written out one by one.
  mp4SizeTable constant(1000, 3);
  EXPECT_EQ(constant.Sum(), 3000u);
  EXPECT_EQ(constant, (std::vector<uint32_t>{1000, 1000, 1000}));
  EXPECT_FALSE(constant == table);
  EXPECT_EQ(mp4SizeTable(7, 0).Sum(), 0u);
}

TEST(Timing, SttsSetKeepsVersionAndFlags) {
  mp4Atom stts;
  stts.Payload = U32s({0x00000001, 1, 5, 5});
  // An empty list leaves the first word, 1 here, and a run count of 0; the old run is gone.
  mp4SttsSet(&stts, {});
  EXPECT_EQ(stts.Payload, U32s({1, 0}));
  mp4SttsSet(&stts, {{2, 7}, {1, 0}});
  EXPECT_EQ(stts.Payload, U32s({1, 2, 2, 7, 1, 0}));
  // Straight from durations: the same runs, the same bytes.
  for (const std::vector<uint32_t>& deltas :
       {std::vector<uint32_t>{}, {7}, {7, 7, 0}, {5, 6, 5, 5, 5, 0, 0, 9}}) {
    // Two boxes start out alike and are filled by the two routes, through a run list and straight
    // from the durations, so their payloads can be compared whole.
    mp4Atom a;
    a.Payload = U32s({0x00000001, 0});
    mp4SttsSet(&a, mp4SttsRunsFrom(deltas));
    mp4Atom b;
    b.Payload = U32s({0x00000001, 0});
    mp4SttsSetDeltas(&b, deltas);
    EXPECT_EQ(a.Payload, b.Payload);
  }
}

TEST(Timing, MdhdFields) {
  struct Case {
    Bytes payload;
    const char* err;
  };
  // Three bytes are less than the version word. Version 1 needs 4 + 8 + 8 + 4 + 8 = 32 bytes and
  // gets 31; version 0 needs 20 and gets 19.
  const Case bad[] = {{Bytes(3, 0), "mdhd 载荷过短"},
                      {Cat({Bytes{1}, Bytes(30, 0)}), "mdhd(v1) 载荷过短"},
                      {Bytes(19, 0), "mdhd(v0) 载荷过短"}};
  for (const Case& c : bad) {
    mp4Atom a;
    a.Payload = c.payload;
    uint32_t ts = 0;
    uint64_t dur = 0;
    EXPECT_EQ(mp4MdhdGet(&a, &ts, &dur).message(), c.err);
    EXPECT_EQ(mp4MdhdSet(&a, 1, 1).message(), c.err);
    // The getter and the setter refuse with the same message, and the refused setter leaves the
    // payload untouched.
    EXPECT_EQ(a.Payload, c.payload);
  }

  mp4AtomPtr v0 = ParseOne(test::Mdhd(0, 1000, 5000, 11, 12));
  // 2^32 is one more than a version 0 duration can hold. The new timescale must not be written
  // either, as the comparison after it shows.
  EXPECT_EQ(mp4MdhdSet(v0.get(), 90000, 4294967296u).message(),
            "mdhd(v0) 装不下 duration=4294967296，需升级为 v1");
  EXPECT_EQ(v0->Serialize(), test::Mdhd(0, 1000, 5000, 11, 12));
  // 2^32 - 1 is the largest duration that fits. The trailing 11 and 12 must come through
  // unchanged.
  ASSERT_TRUE(mp4MdhdSet(v0.get(), 90000, 4294967295u).ok());
  EXPECT_EQ(v0->Serialize(), test::Mdhd(0, 90000, 4294967295u, 11, 12));

  mp4AtomPtr v1 = ParseOne(test::Mdhd(1, 1000, 5000, 11, 12));
  ASSERT_TRUE(mp4MdhdSet(v1.get(), 240000, uint64_t{1} << 40).ok());
  uint32_t ts = 0;
  uint64_t dur = 0;
  ASSERT_TRUE(mp4MdhdGet(v1.get(), &ts, &dur).ok());
  EXPECT_EQ(ts, 240000u);
  EXPECT_EQ(dur, uint64_t{1} << 40);
  EXPECT_EQ(v1->Serialize(), test::Mdhd(1, 240000, uint64_t{1} << 40, 11, 12));
}

TEST(Timing, TrackDecodingAndKinds) {
  struct Case {
    const char* name;
    std::function<Bytes(Bytes)> edit;  // on the serialized trak
    const char* err;
  };
  // Returns an edit that removes boxes of the given type from the mdia, minf and stbl of a
  // serialized trak and serializes what is left.
  auto drop = [](const char* type) {
    return [type](Bytes trak) {
      mp4AtomPtr t = ParseOne(trak);
      for (const char* parent : {"mdia", "mdia/minf", "mdia/minf/stbl"}) {
        mp4Atom* p = t->Find(parent);
        // Happens when the container itself was just removed: after dropping the stbl, the path to
        // it finds nothing.
        if (p == nullptr) continue;
        auto& kids = *p->Children;
        for (size_t i = 0; i < kids.size(); i++) {
          if (kids[i]->Typ == type) kids.erase(kids.begin() + static_cast<std::ptrdiff_t>(i));
        }
      }
      return t->Serialize();
    };
  };
  auto shorten_hdlr = [](Bytes trak) {
    mp4AtomPtr t = ParseOne(trak);
    // The handler type occupies bytes 8 to 11 of an hdlr, so 11 bytes cut its last letter. Such a
    // box is reported as if it were absent.
    t->Find("mdia/hdlr")->Payload.resize(11);
    return t->Serialize();
  };
  const Case cases[] = {
      {"no hdlr", drop("hdlr"), "trak 缺 mdia/hdlr"},
      {"short hdlr", shorten_hdlr, "trak 缺 mdia/hdlr"},
      {"no mdhd", drop("mdhd"), "trak 缺 mdhd 或 stbl"},
      {"no stbl", drop("stbl"), "trak 缺 mdhd 或 stbl"},
      {"no stts", drop("stts"), "stbl 缺 stts 或 stsz"},
      {"no stsz", drop("stsz"), "stbl 缺 stts 或 stsz"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    mp4AtomPtr moov = ParseOne(test::BuildMoov(test::SmallRecording(), 40));
    mp4Atom* trak = moov->FindAll("trak")[1];
    // The edited trak is parsed from bytes again, and the tree must stay alive while mp4NewTrack
    // reads it.
    mp4AtomPtr edited = ParseOne(c.edit(trak->Serialize()));
    mp4Track t;
    EXPECT_EQ(mp4NewTrack(edited.get(), &t).message(), c.err);
  }

  mp4AtomPtr moov = ParseOne(test::BuildMoov(test::SmallRecording(), 40));
  mp4Track v, a;
  ASSERT_TRUE(mp4NewTrack(moov->FindAll("trak")[0], &v).ok());
  ASSERT_TRUE(mp4NewTrack(moov->FindAll("trak")[1], &a).ok());
  EXPECT_EQ(v.Kind(), "video");
  EXPECT_EQ(a.Kind(), "audio");
  EXPECT_EQ(v.Timescale, 60000u);
  EXPECT_EQ(v.Deltas(), std::vector<uint32_t>(10, 1001));
  EXPECT_EQ(v.Sizes, std::vector<uint32_t>(10, 1000));
  EXPECT_EQ(v.SampleEntry()->Typ, "hvc1");
  EXPECT_EQ(v.SampleRate(), 0u);
  EXPECT_EQ(a.SampleRate(), 48000u);
  // The track points at the boxes of the parsed tree and does not copy them, so a change made
  // through Stts shows up in the moov, and the moov has to outlive the track.
  EXPECT_EQ(v.Stts, moov->Find("trak/mdia/minf/stbl/stts"));

  // The rate's fraction is dropped; other formats and short entries give 0.
  struct RateCase {
    Bytes entry;
    uint32_t rate;
  };
  Bytes frac = test::SoundEntry("mp4a", 0, 44100, 2, {});
  // In a sound entry the 16.16 sample rate starts 24 bytes into the body, so its fraction is at
  // 26, after the 8-byte header. 0x8000 is one half: 44100.5 reads as 44100.
  PutU16(&frac[8 + 26], 0x8000);
  const RateCase rates[] = {{frac, 44100},
                            {test::SoundEntry("sowt", 0, 48000, 2, {}), 0},
                            {Box("mp4a", Bytes(20, 0)), 0}};
  for (const RateCase& rc : rates) {
    mp4Track t;
    mp4AtomPtr stsd = ParseOne(test::Stsd({rc.entry}));
    // SampleRate needs nothing but the stsd. The 20-byte mp4a body ends before the rate field and
    // gives 0.
    t.Stsd = stsd.get();
    EXPECT_EQ(t.SampleRate(), rc.rate);
  }
  mp4Track text;
  text.Handler = "text";
  // A handler other than video or sound is returned as it stands, and without an stsd there is no
  // sample entry.
  EXPECT_EQ(text.Kind(), "text");
  EXPECT_EQ(text.SampleEntry(), nullptr);
}

}  // namespace
}  // namespace tavrel
