/*
 * Builds MP4 files in temporary directories, opens them with mp4OpenTail and compares the
 * resulting mp4File with what the fixture wrote. A RecordingPlan is shaped first, WriteRecording
 * turns it into a file and returns the true offsets and moov bytes, and the open is judged against
 * those. Some tests then pass a serialized moov and the opened source to mp4RebuildFromMoov, which
 * takes the offsets and the tail from that source. Two kinds of trouble are kept apart: an open
 * that returns an error, and an open that succeeds but describes a defective index in Damage.
 */
#include "mp4/tail.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/text.h"
#include "fixture.h"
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

TEST(OpenTail, DeviceLayout) {
  TempDir dir;
  RecordingPlan plan = test::DeviceRecording(10);
  plan.after_moov = {test::Free(12)};
  test::Recording rec = test::WriteRecording(dir.Join("a.mp4"), plan);
  mp4File f;
  ASSERT_TRUE(mp4OpenTail(dir.Join("a.mp4"), &f).ok());
  EXPECT_EQ(Types(f.Top), (std::vector<std::string>{"ftyp", "mdat", "moov", "free"}));
  // The ftyp takes 32 bytes on disk, an 8-byte header and 24 of payload, which is why the mdat
  // starts at 32. The mdat is listed with an empty payload: its media is located by offsets and
  // not held.
  EXPECT_EQ(f.Top[0]->Payload.size(), 24u);
  EXPECT_TRUE(f.Top[1]->Payload.empty());
  EXPECT_EQ(f.MdatOff, 32);
  EXPECT_EQ(f.MoovOff, f.MdatEnd);
  EXPECT_EQ(f.MoovOff, static_cast<int64_t>(rec.moov_off));
  EXPECT_EQ(f.FileSize, static_cast<int64_t>(rec.file_size));
  EXPECT_EQ(*f.Tail, test::Free(12));
  EXPECT_TRUE(f.TailComplete);
  EXPECT_EQ(f.Moov->Serialize(), rec.moov);
  EXPECT_EQ(f.Tracks.size(), 2u);
  EXPECT_EQ(f.Track("video")->Deltas(), plan.video_deltas);
  EXPECT_EQ(f.Track("audio")->Sizes, plan.audio_sizes);
  uint32_t ts = 0;
  uint64_t dur = 0;
  ASSERT_TRUE(f.MvhdTimescaleDuration(&ts, &dur));
  EXPECT_EQ(ts, 1000u);
  // Video ticks are already milliseconds at 1000 Hz, while audio ticks at 90000 Hz need dividing
  // by 90. The movie header carries the longer of the two.
  uint64_t video_ms = test::Sum(plan.video_deltas);
  uint64_t audio_ms = test::Sum(plan.audio_deltas) / 90;
  EXPECT_EQ(dur, std::max(video_ms, audio_ms));
  EXPECT_TRUE(f.MvhdCreationZero());

  // No tail: the moov ends the file.
  plan.after_moov.clear();
  test::WriteRecording(dir.Join("b.mp4"), plan);
  // The same mp4File is opened into again, so the open has to replace the tail left by the first
  // file, not add to it.
  ASSERT_TRUE(mp4OpenTail(dir.Join("b.mp4"), &f).ok());
  EXPECT_TRUE(f.Tail->empty());
  EXPECT_EQ(f.TailLen, 0);
}

TEST(OpenTail, OtherLayouts) {
  TempDir dir;
  // A free box before the mdat pushes the mdat out of the head: it is found
  // in the tail region, and the moov keeps its own offset.
  RecordingPlan plan = test::SmallRecording();
  plan.before_mdat = {test::Free(100)};
  test::Recording rec = test::WriteRecording(dir.Join("free.mp4"), plan);
  mp4File f;
  ASSERT_TRUE(mp4OpenTail(dir.Join("free.mp4"), &f).ok());
  EXPECT_EQ(Types(f.Top), (std::vector<std::string>{"ftyp", "free", "mdat", "moov"}));
  // The free box is 108 bytes with its header, so the mdat starts at 32 + 108 = 140 and not
  // directly after the ftyp.
  EXPECT_EQ(f.MdatOff, static_cast<int64_t>(rec.mdat_off));
  EXPECT_EQ(f.MoovOff, static_cast<int64_t>(rec.moov_off));
  EXPECT_EQ(f.MdatEnd, f.MoovOff);

  // Index before the media: the tail is everything after the moov.
  plan = test::SmallRecording();
  plan.moov_first = true;
  rec = test::WriteRecording(dir.Join("fast.mp4"), plan);
  ASSERT_TRUE(mp4OpenTail(dir.Join("fast.mp4"), &f).ok());
  EXPECT_EQ(Types(f.Top), (std::vector<std::string>{"ftyp", "moov", "mdat"}));
  EXPECT_EQ(f.MoovOff, 32);
  EXPECT_EQ(f.MdatOff, static_cast<int64_t>(rec.mdat_off));
  EXPECT_GT(f.MdatOff, f.MoovOff);
  // Nothing follows the mdat here, so the tail is exactly that box: its 8-byte header plus the
  // media.
  EXPECT_EQ(f.Tail->size(), rec.mdat_body_len + 8);
  EXPECT_TRUE(f.TailComplete);
  EXPECT_EQ(f.Moov->Serialize(), rec.moov);
}

TEST(OpenTail, IndexBeforeFourGigabytesOfMediaIsOpenedWithoutReadingIt) {
  TempDir dir;
  RecordingPlan plan = test::DeviceRecording(60);
  plan.moov_first = true;
  plan.video_sizes.assign(plan.video_deltas.size(), 1200000);  // about 4.3 GB
  plan.after_moov = {test::Free(16)};
  test::Recording rec = test::WriteRecording(dir.Join("big.mp4"), plan);
  // Guards the premise of the test: past 4 GiB the mdat length no longer fits a 32-bit size field,
  // so the wide header is in play.
  ASSERT_GT(rec.file_size, uint64_t{4} << 30);
  mp4File f;
  ASSERT_TRUE(mp4OpenTail(dir.Join("big.mp4"), &f).ok());
  EXPECT_EQ(Types(f.Top), (std::vector<std::string>{"ftyp", "moov", "mdat", "free"}));
  EXPECT_EQ(f.MdatOff, static_cast<int64_t>(rec.mdat_off));
  // The mdat header is 16 bytes here, 8 of the usual header and 8 of 64-bit size, where the small
  // files have 8.
  EXPECT_EQ(f.MdatEnd, static_cast<int64_t>(rec.mdat_off + 16 + rec.mdat_body_len));
  // A tail this large is not held: TailComplete is false and Tail is empty, yet TailLen still
  // gives its true length, which is the file less the 32-byte ftyp and the moov.
  EXPECT_FALSE(f.TailComplete);
  EXPECT_TRUE(f.Tail->empty());
  EXPECT_EQ(f.TailLen, static_cast<int64_t>(rec.file_size - 32 - rec.moov.size()));
  // Adds up the bytes kept in memory by the tail and each top-level box. Staying under twice the
  // moov's size shows that no part of the 4 GB of media was kept.
  uint64_t held = f.Tail->size();
  for (const mp4AtomPtr& a : f.Top) held += HeldBytes(*a);
  EXPECT_LT(held, 2 * rec.moov.size());
  EXPECT_EQ(f.Moov->Serialize(), rec.moov);

  // The same media behind a large free box ahead of the mdat.
  plan.moov_first = false;
  plan.after_moov.clear();
  plan.before_mdat = {test::Free(1000)};
  rec = test::WriteRecording(dir.Join("free.mp4"), plan);
  ASSERT_TRUE(mp4OpenTail(dir.Join("free.mp4"), &f).ok());
  EXPECT_EQ(Types(f.Top), (std::vector<std::string>{"ftyp", "free", "mdat", "moov"}));
  EXPECT_TRUE(f.Top[2]->Payload.empty());
  // With the moov last there is nothing after it, so the empty tail counts as complete however
  // large the media before it is.
  EXPECT_TRUE(f.TailComplete);
  EXPECT_EQ(f.MoovOff, static_cast<int64_t>(rec.moov_off));
  EXPECT_EQ(f.MdatOff, static_cast<int64_t>(rec.mdat_off));
}

TEST(OpenTail, Failures) {
  TempDir dir;
  // The inputs below are put together by hand because a RecordingPlan describes well-formed files;
  // each one breaks a single rule of the box structure or of the index.
  Bytes ftyp = test::Ftyp();
  Bytes moov = test::BuildMoov(test::SmallRecording(), 40);
  Bytes rec = test::RecordingBytes(test::SmallRecording());
  // The ftyp is 8 + 41 = 49 bytes, so the free box begins at 49 and its 64-bit size occupies bytes
  // 57 to 64. The file is 73 bytes long and does hold them, yet the expected error says the file
  // head is too short to read that size.
  Bytes big_size_at_49 = Cat({Box("ftyp", Bytes(41, 0)), U32s({1}), Bytes{'f', 'r', 'e', 'e'},
                              Bytes(16, 0)});
  // A box size of 0 means that the box runs to the end of the file, so the moov bytes after it
  // count as media and the walk ends without an index.
  Bytes mdat_size0 = Cat({ftyp, U32s({0}), Bytes{'m', 'd', 'a', 't'}, Bytes(100, 0), moov});
  // The moov is the last box, so cutting 10 bytes leaves it claiming more than the file holds.
  Bytes truncated(rec.begin(), rec.end() - 10);
  // The mdat claims 1000 bytes but only 108 are present, header included, so the next box would
  // start beyond the end of the file.
  Bytes mdat_past_end = Cat({ftyp, U32s({1000}), Bytes{'m', 'd', 'a', 't'}, Bytes(100, 0)});
  Bytes moov_no_trak = Cat({ftyp, Container("moov", {test::Mvhd(0, 1000, 0)})});
  // Every rate and length of the video would divide by it.
  RecordingPlan zero_plan = test::SmallRecording();
  zero_plan.video_timescale = 0;
  Bytes zero_video_timescale = Cat({ftyp, test::BuildMoov(zero_plan, 40)});
  // A moov too large to be an index (the file is sparse).
  Bytes huge_moov = Cat({ftyp, U32s({0x80000000u}), Bytes{'m', 'o', 'o', 'v'}});

  struct Case {
    const char* name;
    Bytes bytes;
    // Length to extend the file to after writing, or 0 to leave it alone. The oversized moov needs
    // it: the file must really reach 2 GiB + 32 bytes, so that the limit is what refuses the moov
    // and not the end of the file.
    uint64_t resize;
    const char* err;
  };
  // A plain size must cover its own 8-byte header, so 4 is refused, and a 64-bit size must cover
  // 16, so 0 is refused there. The moov limit is 1 GiB, and the last row declares 2 GiB.
  const Case cases[] = {
      {"empty file", {}, 0, "走完顶层原子也没找到 moov"},
      {"only ftyp", ftyp, 0, "走完顶层原子也没找到 moov"},
      {"mdat of size 0", mdat_size0, 0, "走完顶层原子也没找到 moov"},
      {"mdat past the end", mdat_past_end, 0, "走完顶层原子也没找到 moov"},
      {"64-bit size at 49", big_size_at_49, 0, "文件头不足以读 64 位 size"},
      {"size below header", Cat({ftyp, U32s({4}), Bytes{'f', 'r', 'e', 'e'}, Bytes(40, 0)}), 0,
       "原子 \"free\" size=4 非法"},
      {"64-bit size below header", Cat({U32s({1}), Bytes{'f', 't', 'y', 'p'}, Bytes(8, 0)}), 0,
       "原子 \"ftyp\" size=0 非法"},
      {"shortened recording", truncated, 0, "找不到 moov 原子 —— 不是可识别的 MP4"},
      {"moov without trak", moov_no_trak, 0, "moov 里没有任何 trak"},
      {"video timescale 0", zero_video_timescale, 0, "视频轨 timescale 为 0"},
      {"moov over the limit", huge_moov, 0x80000000u + 32, "moov 大小 2147483648 字节，超过上限 1073741824"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir.Join("f.mp4");
    test::WriteFileOrDie(path, c.bytes);
    if (c.resize != 0) test::ResizeOrDie(path, c.resize);
    // A fresh record for each case, so nothing from an earlier open can influence the next.
    mp4File f;
    EXPECT_EQ(mp4OpenTail(path, &f).message(), c.err);
  }
  mp4File f;
  Error err = mp4OpenTail(dir.Join("missing.mp4"), &f);
  // A missing file is told apart by the kind of error; its text is printed only when the check
  // fails.
  EXPECT_TRUE(err.IsNotExist()) << err.message();
}

TEST(OpenTail, TracksAndMovieHeader) {
  TempDir dir;
  RecordingPlan plan = test::SmallRecording();
  // A text track first: Track("video") must skip it.
  Bytes text_trak = Container(
      "trak", {Container("mdia", {test::Mdhd(0, 1000, 0), test::Hdlr("text"),
                                  Container("minf", {Container("stbl", {test::Stts({}),
                                                                        test::Stsz({})})})})});
  plan.extra_moov = {text_trak};
  plan.mvhd_version = 1;
  plan.creation_time = 0;
  // A zero creation time next to a nonzero modification time: MvhdCreationZero needs both to be
  // zero, so it answers false for this file.
  plan.modification_time = 5;
  test::WriteRecording(dir.Join("a.mp4"), plan);
  mp4File f;
  ASSERT_TRUE(mp4OpenTail(dir.Join("a.mp4"), &f).ok());
  ASSERT_EQ(f.Tracks.size(), 3u);
  // The extra trak decodes as the third track, after video and audio. Its empty stts and stsz are
  // enough for it to count as a track.
  EXPECT_EQ(f.Tracks[2].Kind(), "text");
  // Track returns a pointer into Tracks, not a copy, and nullptr for a kind the file does not
  // have.
  EXPECT_EQ(f.Track("video"), &f.Tracks[0]);
  EXPECT_EQ(f.Track("subtitle"), nullptr);
  uint32_t ts = 0;
  uint64_t dur = 0;
  ASSERT_TRUE(f.MvhdTimescaleDuration(&ts, &dur));
  // The video lasts 10 x 1001 / 60000 s, about 167 ms, so the longer audio decides the duration,
  // with the fraction of 213.3 ms dropped.
  EXPECT_EQ(ts, 1000u);
  EXPECT_EQ(dur, 213u);  // the audio's 10 x 1024 / 48000 s
  EXPECT_FALSE(f.MvhdCreationZero());

  // A version-0 mvhd body of 19 bytes: no timescale, but the times answer.
  mp4Atom* mvhd = f.Moov->Find("mvhd");
  // In version 0 the timescale is at bytes 12 to 15 and the duration at 16 to 19, so 19 bytes fall
  // one short, while both times at 4 to 11 are still whole.
  mvhd->Payload = Bytes(19, 0);
  EXPECT_FALSE(f.MvhdTimescaleDuration(&ts, &dur));
  // ts held 1000 from the earlier call, so the failing call must have cleared it.
  EXPECT_EQ(ts, 0u);
  EXPECT_TRUE(f.MvhdCreationZero());
  // Byte 8 is the top byte of the version 0 modification time.
  mvhd->Payload[8] = 1;
  EXPECT_FALSE(f.MvhdCreationZero());
  // Version 1 times are 8 bytes each and end at byte 20. With 19 bytes the second one is cut, and
  // the answer is false although the bytes present are zero.
  mvhd->Payload = Cat({Bytes{1}, Bytes(18, 0)});  // version 1, under 20 bytes
  EXPECT_FALSE(f.MvhdCreationZero());
}

// A damaged index opens, to be reported as damaged: its tracks are those
// that decode, up to the first that does not.
TEST(OpenTail, DamagedIndexOpensWithItsDamage) {
  TempDir dir;
  RecordingPlan plan = test::SmallRecording();
  // Without the udta the audio trak is the last box of the moov, so lengthening it runs past the
  // moov's end and not into a sibling.
  plan.udta = false;
  test::Recording rec = test::BuildRecording(plan);
  const std::string path = dir.Join("a.mp4");

  mp4AtomPtr m = ParseOne(rec.moov);
  auto& mdia = *m->FindAll("trak")[1]->Find("mdia")->Children;
  mdia.erase(mdia.begin() + 1);  // the audio track's hdlr
  Bytes no_hdlr = m->Serialize();
  // The audio trak one byte too long: the lenient parse loses it whole.
  Bytes longer = rec.moov;
  // Offset of the audio trak inside the moov: the moov's 8-byte header, then the mvhd, then the
  // video trak. The first four bytes there are the trak's size field.
  size_t audio = 8 + m->Find("mvhd")->Size() + m->FindAll("trak")[0]->Size();
  PutU32(&longer[audio], GetU32(&longer[audio]) + 1);

  struct Case {
    const char* name;
    Bytes moov;
    const char* damage;
  };
  const Case cases[] = {
      {"audio trak without hdlr", no_hdlr, "第 2 个 trak 缺 mdia/hdlr"},
      {"audio trak a byte too long", longer, "/moov 里的 \"trak\" 原子越过了它的末尾"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes file = test::RecordingBytes(plan);
    // Everything up to the moov stays as recorded and the damaged moov is appended, so the chunk
    // offsets still point at the right media.
    file.resize(rec.moov_off);
    test::WriteFileOrDie(path, Cat({file, c.moov}));
    mp4File f;
    ASSERT_TRUE(mp4OpenTail(path, &f).ok());
    EXPECT_EQ(f.Damage, c.damage);
    ASSERT_EQ(f.Tracks.size(), 1u);
    EXPECT_EQ(f.Tracks[0].Kind(), "video");
    mp4File re;
    // The rebuild decodes the moov bytes afresh and has to reach the same finding as the open.
    ASSERT_TRUE(mp4RebuildFromMoov(f, c.moov, &re).ok());
    EXPECT_EQ(re.Damage, c.damage);
  }
  // The control: the same plan written unharmed opens with no damage.
  test::WriteRecording(path, plan);
  mp4File f;
  ASSERT_TRUE(mp4OpenTail(path, &f).ok());
  EXPECT_EQ(f.Damage, "");
}

// Every media box is a place for samples; an index that puts one anywhere
// else opens with that damage, its tracks all decoded, and so does a record
// rebuilt from it.
TEST(OpenTail, SamplesOutsideTheMediaAreDamage) {
  TempDir dir;
  const std::string path = dir.Join("a.mp4");
  RecordingPlan plan = test::SmallRecording();
  plan.before_mdat = {Box("mdat", Bytes(8, 0))};
  test::Recording rec = test::WriteRecording(path, plan);
  mp4File f;
  ASSERT_TRUE(mp4OpenTail(path, &f).ok());
  EXPECT_EQ(f.Damage, "");
  ASSERT_EQ(f.Media.size(), 2u);
  // Media ranges cover the body without the header. The first mdat starts at 32 with 8 bytes of
  // body, giving 40 to 48; the second begins at 48.
  EXPECT_EQ(f.Media[0].Off, 40u);
  EXPECT_EQ(f.Media[0].End, 48u);
  EXPECT_EQ(f.Media[1].Off, rec.mdat_off + 8);
  EXPECT_EQ(f.Media[1].End, rec.moov_off);

  // The audio's second chunk moved into the index.
  mp4AtomPtr m = ParseOne(rec.moov);
  // An stco payload has version and flags, then the entry count, then 4-byte offsets from byte 8,
  // so byte 12 is the second chunk's. The moov's own offset lies in neither media range.
  mp4Atom* stco = m->FindAll("trak")[1]->Find("mdia/minf/stbl/stco");
  PutU32(&stco->Payload[12], static_cast<uint32_t>(rec.moov_off));
  const Bytes moved = m->Serialize();
  // Replacing one offset leaves the moov's length as it was, so it can be overwritten in place.
  test::WriteAtOrDie(path, rec.moov_off, moved);
  const std::string want = Format("track 2: chunk 2 (offset %d, 1500 bytes) lies in no mdat",
                                  rec.moov_off);
  ASSERT_TRUE(mp4OpenTail(path, &f).ok());
  EXPECT_EQ(f.Damage, want);
  EXPECT_EQ(f.Tracks.size(), 2u);
  mp4File re;
  ASSERT_TRUE(mp4RebuildFromMoov(f, moved, &re).ok());
  EXPECT_EQ(re.Damage, want);
}

TEST(OpenTail, RebuildFromSerializedIndex) {
  TempDir dir;
  RecordingPlan plan = test::DeviceRecording(5);
  plan.after_moov = {test::Free(4)};
  test::WriteRecording(dir.Join("a.mp4"), plan);
  mp4File src;
  ASSERT_TRUE(mp4OpenTail(dir.Join("a.mp4"), &src).ok());
  // Opened a second time so that the edits below go to a separate tree; src must still show the
  // recorded timing afterwards.
  mp4File repaired;
  ASSERT_TRUE(mp4OpenTail(dir.Join("a.mp4"), &repaired).ok());
  mp4Track* v = repaired.Track("video");
  std::vector<uint32_t> deltas(v->Samples(), 1001);
  // Writes go to the boxes in the tree, which is what Serialize reads. The mdhd is set to match:
  // 1001 ticks for each sample at 60000 Hz.
  mp4SttsSet(v->Stts, mp4SttsRunsFrom(deltas));
  ASSERT_TRUE(mp4MdhdSet(v->Mdhd, 60000, 1001 * deltas.size()).ok());
  Bytes moov = repaired.Moov->Serialize();

  mp4File re;
  ASSERT_TRUE(mp4RebuildFromMoov(src, moov, &re).ok());
  EXPECT_EQ(re.Tail, src.Tail);  // the same buffer
  EXPECT_EQ(re.MoovOff, src.MoovOff);
  EXPECT_EQ(re.MdatOff, src.MdatOff);
  EXPECT_EQ(re.MdatEnd, src.MdatEnd);
  // The size is computed, since no such file exists: the source's moov offset, the new moov, and
  // the 12-byte free box that follows, 8 of header and 4 of body.
  EXPECT_EQ(re.FileSize, src.MoovOff + static_cast<int64_t>(moov.size()) + 12);
  EXPECT_EQ(re.Track("video")->Deltas(), deltas);
  EXPECT_EQ(re.Track("video")->Timescale, 60000u);
  // The source was not touched.
  EXPECT_EQ(src.Track("video")->Deltas(), plan.video_deltas);
  EXPECT_EQ(src.Moov->Find("trak/mdia/minf/stbl/stts")->Payload,
            ParseOne(test::SttsOf(plan.video_deltas))->Payload);

  // Bytes that hold some other box are refused with the message a truncated file gets.
  EXPECT_EQ(mp4RebuildFromMoov(src, Box("free", {}), &re).message(),
            "找不到 moov 原子 —— 不是可识别的 MP4");
}

// The sample recordings must be real MP4 files to another demuxer, or every
// test built on the fixture proves nothing.
TEST(SampleRecordings, AnotherDemuxerListsTheirStreams) {
#ifdef _WIN32
  GTEST_SKIP() << "ffprobe is a program of the build machine, not of Windows";
#endif
  const std::string ffprobe = "/usr/bin/ffprobe";
  if (!test::FileExists(ffprobe)) GTEST_SKIP() << "ffprobe is not installed";
  TempDir dir;
  // The sample program writes its recordings into the directory passed to it; the names listed
  // below must be among them.
  test::RunResult r = test::Run(TAVREL_SAMPLE_BIN, {dir.path(), "--seconds", "10"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Expected ffprobe output, one line for each stream. In the first two files the audio is sampled
  // at 48000 Hz but timed in 1/90000 s; in the third the two agree.
  const std::pair<const char*, const char*> expect[] = {
      {"REC_0001.MP4", "hevc,3840,2160,1/1000\naac,48000,1/90000\n"},
      {"REC_0002.MP4", "h264,1920,1080,1/1000\naac,48000,1/90000\n"},
      {"REC_0003.MP4", "hevc,3840,2160,1/60000\naac,48000,1/48000\n"},
  };
  for (const auto& [name, streams] : expect) {
    SCOPED_TRACE(name);
    // The csv option p=0 leaves out the section name, so a line holds just the requested values.
    test::RunResult p = test::Run(
        ffprobe, {"-v", "quiet", "-show_entries", "stream=codec_name,width,height,sample_rate,time_base",
                  "-of", "csv=p=0", dir.Join(name)});
    EXPECT_EQ(p.status, 0);
    EXPECT_EQ(p.out, streams);
    mp4File f;
    ASSERT_TRUE(mp4OpenTail(dir.Join(name), &f).ok());
  }
  // The device's defects in its usual file.
  mp4File f;
  ASSERT_TRUE(mp4OpenTail(dir.Join("REC_0001.MP4"), &f).ok());
  EXPECT_FALSE(f.Track("video")->ZeroDurationIdx().empty());
  EXPECT_EQ(f.Track("audio")->Timescale, 90000u);
  EXPECT_EQ(f.Track("audio")->SampleRate(), 48000u);
  // Byte 12 of an hvcC is its general level, thirty times the level number: 123 is level 4.1.
  EXPECT_EQ(f.Track("video")->SampleEntry()->Find("hvcC")->Payload[12], 123);
}

}  // namespace
}  // namespace tavrel
