// The optimize command end to end: the built binary over recordings written
// by the fixture builder, each in its own temporary folder.

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include <gtest/gtest.h>

#include "base/json.h"
#include "cli/shell_arg.h"
#include "codec/hevc.h"
#include "fixture.h"
#include "mp4/tail.h"
#include "mp4/atomic.h"
#include "mp4/track_hevc.h"
#include "platform/fs.h"
#include "test_util.h"

namespace tavrel {
namespace {

using test::ReadFileOrDie;
using test::RecordingPlan;
using test::RunTavrel;
using test::TempDir;

const std::string kBar = std::string(60, '-');
#ifdef _WIN32
const std::string kSep = "\\";
#else
const std::string kSep = "/";
#endif
const std::string kTimeline =
    "    - Timeline precision - the recording contains 1 video frame without an explicit "
    "display duration and 1 pair of video frames sharing a timestamp. Adding this detail "
    "helps desktop players and editors show smooth motion and import the file reliably.\n";
const std::string kHeader =
    "    - Header details - frame rate, video profile and audio timing are not fully "
    "declared in the file header. Filling these in widens compatibility with third-party "
    "software.\n";

RecordingPlan Fixable() { return test::OneZeroRecording(); }

Bytes Head(const Bytes& file, uint64_t n) { return Bytes(file.begin(), file.begin() + n); }

mp4File Open(const std::string& path) {
  mp4File f;
  Error err = mp4OpenTail(path, &f);
  EXPECT_TRUE(err.ok()) << err.message();
  return f;
}

TEST(OptimizeCommandTest, InPlaceRepairThenAlreadyOptimal) {
  TempDir dir;
  std::string path = dir.Join("fix.mp4");
  test::Recording rec = test::WriteRecording(path, Fixable());
  Bytes before = ReadFileOrDie(path);

  test::RunResult r = RunTavrel({"optimize", path});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "fix.mp4\n  Applying 1 improvement:\n" + kTimeline +
                       "  Verification: passed\n"
                       "  Optimized (video data untouched)\n"
                       "\n" + kBar + "\nDone.  Optimized 1,  already optimal 0\n");
  Bytes after = ReadFileOrDie(path);
  EXPECT_EQ(Head(after, rec.moov_off), Head(before, rec.moov_off));
  mp4File f = Open(path);
  EXPECT_EQ(f.MoovOff, static_cast<int64_t>(rec.moov_off));
  EXPECT_EQ(after.size(), rec.moov_off + f.Moov->Size());
  EXPECT_EQ(f.Track("video")->ZeroDurationIdx().size(), 0u);
  EXPECT_FALSE(test::FileExists(path + ".moovfix"));

  test::RunResult again = RunTavrel({"repair", path});
  EXPECT_EQ(again.status, 0);
  EXPECT_EQ(again.out, "fix.mp4\n  Already optimal - skipped\n\n" + kBar +
                           "\nDone.  Optimized 0,  already optimal 1\n");
  EXPECT_EQ(ReadFileOrDie(path), after);
}

TEST(OptimizeCommandTest, PreviewWritesNothing) {
  TempDir dir;
  std::string path = dir.Join("fix.mp4");
  test::WriteRecording(path, Fixable());
  Bytes before = ReadFileOrDie(path);
  test::RunResult r = RunTavrel({"optimize", "-n", "--copy", path});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "fix.mp4\n  Applying 1 improvement:\n" + kTimeline +
                       "  Verification: passed\n"
                       "  Preview only - nothing was written\n"
                       "\n" + kBar + "\nDone.  Optimized 1,  already optimal 0\n");
  EXPECT_EQ(ReadFileOrDie(path), before);
  EXPECT_FALSE(test::FileExists(dir.Join("fix.optimized.mp4")));
}

TEST(OptimizeCommandTest, CopyEqualsWhatInPlaceWrites) {
  TempDir dir;
  test::WriteRecording(dir.Join("a.mp4"), Fixable());
  test::WriteRecording(dir.Join("b.mp4"), Fixable());
  test::WriteFileOrDie(dir.Join("a.optimized.mp4"), std::string("old copy"));
  Bytes original = ReadFileOrDie(dir.Join("a.mp4"));

  test::RunResult copy = RunTavrel({"optimize", "--copy", dir.Join("a.mp4")});
  EXPECT_EQ(copy.status, 0);
  EXPECT_NE(copy.out.find("  Optimized copy written: a.optimized.mp4\n"), std::string::npos);
  ASSERT_EQ(RunTavrel({"optimize", dir.Join("b.mp4")}).status, 0);

  EXPECT_EQ(ReadFileOrDie(dir.Join("a.mp4")), original);
  EXPECT_EQ(ReadFileOrDie(dir.Join("a.optimized.mp4")), ReadFileOrDie(dir.Join("b.mp4")));
  EXPECT_FALSE(test::FileExists(dir.Join("a.optimized.mp4.tmp")));
}

// The device's own defects: coarse video clock, audio at 48 kHz counted in
// 90 kHz ticks, an hvcC that understates the level.
RecordingPlan DeviceLike() {
  RecordingPlan s = test::DeviceRecording(8.0);
  s.creation_time = s.modification_time = 3700000000u;
  return s;
}

TEST(OptimizeCommandTest, ModesRewriteWhatTheySay) {
  struct Case {
    std::vector<std::string> flags;
    uint32_t video_ts, audio_ts;
    bool hvcc_patched;
  } cases[] = {
      {{}, 1000, 90000, false},
      {{"--device-safe"}, 1000, 90000, true},
      {{"--conservative", "--full"}, 1000, 90000, true},
      {{"--full"}, 240000, 48000, true},
      {{"--full", "--video-timescale", "60000"}, 60000, 48000, true},
      {{"--full", "--video-timescale=0"}, 240000, 48000, true},  // 0: the default
  };
  for (const Case& c : cases) {
    TempDir dir;
    std::string path = dir.Join("rec.mp4");
    test::WriteRecording(path, DeviceLike());
    std::vector<std::string> args = {"optimize"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    args.push_back(path);
    test::RunResult r = RunTavrel(args);
    std::string label = c.flags.empty() ? "(default)" : c.flags[0];
    ASSERT_EQ(r.status, 0) << label << "\n" << r.out << r.err;
    mp4File f = Open(path);
    EXPECT_EQ(f.Track("video")->Timescale, c.video_ts) << label;
    EXPECT_EQ(f.Track("audio")->Timescale, c.audio_ts) << label;
    EXPECT_TRUE(f.Track("video")->ZeroDurationIdx().empty()) << label;
    mp4HvcCInfo info;
    mp4NalLevelMap levels;
    ASSERT_TRUE(mp4TrackHvcC(*f.Track("video"), &info, &levels).ok());
    EXPECT_EQ(info.ConstantFrameRate == 1, c.hvcc_patched) << label;
    EXPECT_EQ(info.AvgFrameRate != 0, c.hvcc_patched) << label;
    EXPECT_EQ(r.out.find(kHeader) != std::string::npos, c.hvcc_patched) << label;
    if (!c.hvcc_patched) continue;
    for (const auto& [type, level] : levels) EXPECT_EQ(level, info.LevelIdc) << label;
    std::vector<uint32_t> audio = f.Track("audio")->Deltas();
    EXPECT_EQ(audio.front(), c.audio_ts == 48000 ? 1024u : 1920u) << label;
  }
}

TEST(OptimizeCommandTest, PendingJournalIsReplayedFirstInEveryMode) {
  for (int format : {1, 2})
  for (const std::vector<std::string>& flags :
       {std::vector<std::string>{}, {"-n"}, {"--copy"}}) {
    SCOPED_TRACE(format);
    TempDir dir;
    std::string path = dir.Join("fix.mp4");
    test::Recording rec = test::WriteRecording(path, Fixable());
    // A run that died after journaling a clean index: an earlier build's
    // before it touched the recording, this build's halfway through.
    RecordingPlan clean = Fixable();
    clean.video_deltas[5] = 1001;
    clean.video_deltas[6] = 1001;
    Bytes moov = test::BuildMoov(clean, rec.mdat_off + 8);
    const int64_t off = static_cast<int64_t>(rec.moov_off);
    if (format == 1) {
      test::WriteFileOrDie(path + ".moovfix", test::V1JournalImage(off, moov));
    } else {
      std::string at;
      ASSERT_TRUE(mp4WriteSidecar(path, mp4TailChange(off, rec.moov, moov), 0644, &at).ok());
      test::WriteAtOrDie(path, rec.moov_off, Bytes(moov.begin(), moov.begin() + 100));
    }

    std::vector<std::string> args = {"optimize"};
    args.insert(args.end(), flags.begin(), flags.end());
    args.push_back(path);
    test::RunResult r = RunTavrel(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "fix.mp4\n  Completed an interrupted run from last time.\n"
                     "  Already optimal - skipped\n\n" + kBar +
                         "\nDone.  Optimized 0,  already optimal 1\n");
    EXPECT_FALSE(test::FileExists(path + ".moovfix"));
    Bytes after = ReadFileOrDie(path);
    EXPECT_EQ(Bytes(after.begin() + static_cast<long>(rec.moov_off), after.end()), moov);
  }
}

// A journal of ours torn while it was written is discarded; a file of
// someone else's at that name is left alone and the recording with it.
TEST(OptimizeCommandTest, TornJournalIsDiscardedForeignFileIsKept) {
  TempDir dir;
  std::string path = dir.Join("fix.mp4");
  std::string journal = path + ".moovfix";
  test::WriteRecording(path, Fixable());
  const Bytes before = ReadFileOrDie(path);
  Bytes torn = test::V1JournalImage(100, Bytes(300, 1));
  torn.resize(20);
  test::WriteFileOrDie(journal, torn);
  test::RunResult r = RunTavrel({"optimize", "-n", path});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.substr(0, 32), "fix.mp4\n  Applying 1 improvement");
  EXPECT_FALSE(test::FileExists(journal));

  test::WriteFileOrDie(journal, std::string(20, 'x'));
  r = RunTavrel({"optimize", "-n", path});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "  SKIPPED - fix.mp4: " + journal +
                       " is not a journal this version of tavrel can use (sidecar 魔数不符) - it and "
                       "the recording were left as they are; move it elsewhere and run again\n"
                       "\nNote: files could not be optimized: 1\n");
  EXPECT_EQ(ReadFileOrDie(journal), Bytes(20, 'x'));
  EXPECT_EQ(ReadFileOrDie(path), before);
}

// Audio frames of 1024 samples at 48 kHz are not a whole number of ticks
// at 44100 Hz, so the default mode cannot fill zero-duration audio frames.
RecordingPlan AudioZerosAt44100() {
  RecordingPlan s = Fixable();
  s.audio_timescale = 44100;
  s.audio_deltas.assign(470, 941);
  s.audio_deltas[10] = s.audio_deltas[20] = s.audio_deltas[30] = 0;
  return s;
}

// What the mode offers (the video's zero) it repairs, but the verification
// refuses the audio zeros that no step fills.
TEST(OptimizeCommandTest, FailedVerificationWritesNothing) {
  TempDir dir;
  std::string path = dir.Join("a44.mp4");
  test::WriteRecording(path, AudioZerosAt44100());
  Bytes before = ReadFileOrDie(path);
  test::RunResult r = RunTavrel({"optimize", path});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out,
            "a44.mp4\n"
            "  Applying 1 improvement:\n"
            "    - Timeline precision - the recording contains 1 video frame without an "
            "explicit display duration and 1 pair of video frames sharing a timestamp. Adding "
            "this detail helps desktop players and editors show smooth motion and import the "
            "file reliably.\n"
            "  Verification: did not pass - nothing was written\n"
            "    - audio 无零时长样本 零时长 3 个\n"
            "    - audio 无重复 PTS 重复 3 组\n"
            "\n" + kBar + "\nDone.  Optimized 0,  already optimal 0,  skipped 1\n");
  EXPECT_EQ(r.err,
            "  SKIPPED - a44.mp4: verification did not pass - nothing was written, your file "
            "is unchanged\n\nNote: files could not be optimized: 1\n");
  EXPECT_EQ(ReadFileOrDie(path), before);
}

// A defect that no step of the mode repairs is reported, never offered:
// check and optimize find nothing to do, and the mode whose step fills the
// zeros (full, which takes the audio to 48000 Hz) offers and repairs them.
TEST(OptimizeCommandTest, DefectsNoStepRepairsAreReportedNotOffered) {
  TempDir dir;
  std::string path = dir.Join("a44.mp4");
  RecordingPlan s = AudioZerosAt44100();
  s.video_deltas.assign(300, 1001);
  // One zero: three would grow the audio by more than the full mode allows.
  s.audio_deltas[20] = s.audio_deltas[30] = 941;
  test::WriteRecording(path, s);
  Bytes before = ReadFileOrDie(path);
  test::RunResult r = RunTavrel({"check", path});
  EXPECT_NE(r.out.find("  ALREADY OPTIMAL - no changes needed\n"), std::string::npos) << r.out;
  r = RunTavrel({"check", "--json", path});
  EXPECT_NE(r.out.find("\"Detail\": \"audio 轨有 1 个零时长样本(MP4 非法)\""), std::string::npos)
      << r.out;
  r = RunTavrel({"optimize", path});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "a44.mp4\n  Already optimal - skipped\n\n" + kBar +
                       "\nDone.  Optimized 0,  already optimal 1\n");
  EXPECT_EQ(ReadFileOrDie(path), before);
  r = RunTavrel({"optimize", "--full", path});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("1 audio frame without an explicit duration"), std::string::npos) << r.out;
  EXPECT_NE(ReadFileOrDie(path), before);
}

// An index that does not parse whole is never rewritten, in any mode and
// even when forced: a lenient reading of these two loses their audio trak,
// and a repair written from it would make the loss permanent.  Neither
// they nor a recording cut short (no index at all) are optimal: each is
// counted as not optimized, with the rescue command that rebuilds it.
TEST(OptimizeCommandTest, DamagedOrMissingIndexIsLeftToRescue) {
  TempDir dir;
  RecordingPlan last = Fixable();
  last.udta = false;  // the audio trak ends the index
  test::Recording rec = test::WriteRecording(dir.Join("long.mp4"), last);
  uint64_t trak = test::TrakOffset(rec.moov, 1);
  test::WriteAtOrDie(dir.Join("long.mp4"), rec.moov_off + trak,
                     test::U32s({GetU32(&rec.moov[trak]) + 1}));
  RecordingPlan clean = Fixable();
  clean.video_deltas.assign(300, 1001);
  test::WriteHalfWritten(dir.Join("half.mp4"), Fixable(), test::BuildRecording(clean).moov);
  Bytes cut = test::RecordingBytes(Fixable());
  cut.resize(test::BuildRecording(Fixable()).moov_off);
  test::WriteFileOrDie(dir.Join("cut.mp4"), cut);

  auto damaged = [&dir](const char* name, const char* damage) {
    return "the index is damaged, so nothing was written and your file is unchanged (tavrel "
           "rescue " + ShellArg(dir.Join(name)) + " rebuilds it from the media): " + damage;
  };
  const std::pair<const char*, std::string> files[] = {
      {"long.mp4", damaged("long.mp4", "/moov 里的 \"trak\" 原子越过了它的末尾")},
      {"half.mp4", damaged("half.mp4", "/moov 末尾有 61 字节不是原子")},
      {"cut.mp4", "cut short: no index - run tavrel rescue " + ShellArg(dir.Join("cut.mp4"))},
  };
  for (const auto& [name, why] : files) {
    const std::string path = dir.Join(name);
    const Bytes before = ReadFileOrDie(path);
    for (const std::vector<std::string>& command :
         {std::vector<std::string>{"optimize"}, {"optimize", "--copy"}, {"optimize", "-n"},
          {"repair", "--force", "--full"}}) {
      std::vector<std::string> args = command;
      args.push_back(path);
      test::RunResult r = RunTavrel(args);
      SCOPED_TRACE(std::string(name) + " " + command.back());
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out, std::string(name) + "\n\n" + kBar +
                           "\nDone.  Optimized 0,  already optimal 0,  skipped 1\n");
      EXPECT_EQ(r.err, "  SKIPPED - " + std::string(name) + ": " + why +
                           "\n\nNote: files could not be optimized: 1\n");
      EXPECT_EQ(ReadFileOrDie(path), before);
      EXPECT_FALSE(test::FileExists(mp4SidecarPath(path)));
      EXPECT_FALSE(test::FileExists(path.substr(0, path.size() - 4) + ".optimized.mp4"));
    }
  }
}

// With --json, one record a file in place of the report, each file's
// failure told in its record instead of on standard error; the closing note
// and the exit status are those of the run without it.
TEST(OptimizeCommandTest, JsonHasOneRecordAFile) {
  TempDir card, out;
  RecordingPlan clean = Fixable();
  clean.video_deltas.assign(300, 1001);
  test::WriteRecording(card.Join("a.mp4"), Fixable());
  test::WriteRecording(card.Join("b.mp4"), clean);
  Bytes cut = test::RecordingBytes(Fixable());
  cut.resize(test::BuildRecording(Fixable()).moov_off);
  test::WriteFileOrDie(card.Join("c.mp4"), cut);
  test::WriteFileOrDie(card.Join("d.mp4"), std::string("garbage"));
  test::WriteRecording(card.Join("e.mp4"), AudioZerosAt44100());
  auto at = [&card](const char* name) { return card.path() + kSep + name; };
  // A record: its path, then its other members, one a line.
  auto record = [&at](const char* name, const std::vector<std::string>& members) {
    std::string text = "  {\n    \"Path\": " + JsonQuote(at(name));
    for (const std::string& m : members) text += ",\n    " + m;
    return text + "\n  }";
  };
  const std::string improvements =
      "\"Improvements\": [\n      " + JsonQuote(kTimeline.substr(6, kTimeline.size() - 7)) +
      "\n    ]";

  test::RunResult r =
      RunTavrel({"optimize", "--json", "--copy", "--out", out.path(), card.path()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "\nNote: files could not be optimized: 2\n");
  EXPECT_EQ(r.out,
            "[\n" +
                record("a.mp4", {"\"Outcome\": \"optimized\"", improvements,
                                 "\"Verification\": \"passed\"",
                                 "\"WrittenTo\": " + JsonQuote(out.Join("a.optimized.mp4"))}) +
                ",\n" + record("b.mp4", {"\"Outcome\": \"already optimal\""}) + ",\n" +
                record("c.mp4", {"\"Outcome\": \"failed\"",
                                 "\"Error\": " + JsonQuote("cut short: no index - run tavrel "
                                                           "rescue " + ShellArg(at("c.mp4")))}) +
                ",\n" + record("d.mp4", {"\"Outcome\": \"skipped\""}) + ",\n" +
                record("e.mp4", {"\"Outcome\": \"failed\"", improvements,
                                 "\"Verification\": \"did not pass\"",
                                 "\"FailedChecks\": [\n"
                                 "      {\n"
                                 "        \"Name\": \"audio 无零时长样本\",\n"
                                 "        \"Detail\": \"零时长 3 个\"\n"
                                 "      },\n"
                                 "      {\n"
                                 "        \"Name\": \"audio 无重复 PTS\",\n"
                                 "        \"Detail\": \"重复 3 组\"\n"
                                 "      }\n"
                                 "    ]",
                                 "\"Error\": \"verification did not pass - nothing was written, "
                                 "your file is unchanged\""}) +
                "\n]\n");
  EXPECT_EQ(ReadFileOrDie(card.Join("c.mp4")), cut);
}

TEST(OptimizeCommandTest, FilesThatAreNotRecordings) {
  TempDir dir;
  RecordingPlan foreign = Fixable();
  foreign.compat = {"isom", "mp41"};
  test::WriteRecording(dir.Join("a.mp4"), foreign);
  test::WriteFileOrDie(dir.Join("b.mp4"), std::string("garbage"));
  Bytes before = ReadFileOrDie(dir.Join("a.mp4"));
  test::RunResult r = RunTavrel({"optimize", dir.path()});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "a.mp4\n  SKIPPED - not a Kestrane recording\n"
                   "b.mp4\n  SKIPPED - not a Kestrane recording\n"
                   "\n" + kBar + "\nDone.  Optimized 0,  already optimal 2\n");

  test::RunResult forced = RunTavrel({"optimize", "--force", dir.Join("a.mp4")});
  EXPECT_EQ(forced.status, 0);
  EXPECT_EQ(forced.out.rfind(
                "a.mp4\n  Note: file signature not recognized, continuing anyway.\n  Applying", 0),
            0u)
      << forced.out;
  EXPECT_NE(ReadFileOrDie(dir.Join("a.mp4")), before);
}

TEST(OptimizeCommandTest, ZeroVideoTimescaleIsSkippedEvenWhenForced) {
  TempDir dir;
  RecordingPlan zero = Fixable();
  zero.video_timescale = 0;
  std::string path = dir.Join("zero.mp4");
  test::WriteRecording(path, zero);
  Bytes before = ReadFileOrDie(path);
  test::RunResult r = RunTavrel({"optimize", "--force", "--full", path});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "zero.mp4\n  SKIPPED - not a Kestrane recording\n"
                   "\n" + kBar + "\nDone.  Optimized 0,  already optimal 1\n");
  EXPECT_EQ(ReadFileOrDie(path), before);
}

TEST(OptimizeCommandTest, DotDotAfterALinkOpensTheFolderThatWasListed) {
#ifdef _WIN32
  GTEST_SKIP() << "creating symbolic links needs a privilege Windows users rarely have";
#endif
  // From work/: videos is a link to ../cam/DCIM, so videos/../x is cam/x to
  // the system, while the text alone would say work/x.
  TempDir dir;
  for (const char* d : {"work/x", "cam/DCIM", "cam/x"}) {
    std::filesystem::create_directories(dir.Join(d));
  }
  std::filesystem::create_directory_symlink("../cam/DCIM", dir.Join("work/videos"));
  test::WriteRecording(dir.Join("work/x/clip.mp4"), Fixable());
  test::WriteRecording(dir.Join("cam/x/clip.mp4"), Fixable());
  const Bytes before = ReadFileOrDie(dir.Join("work/x/clip.mp4"));

  test::RunResult json = RunTavrel({"check", "--json", "videos/../x"}, dir.Join("work"));
  EXPECT_NE(json.out.find("\"Path\": \"videos/../x/clip.mp4\""), std::string::npos) << json.out;

  test::RunResult r = RunTavrel({"optimize", "videos/../x"}, dir.Join("work"));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.rfind("clip.mp4\n  Applying 1 improvement:\n", 0), 0u) << r.out;
  EXPECT_EQ(ReadFileOrDie(dir.Join("work/x/clip.mp4")), before);
  EXPECT_NE(ReadFileOrDie(dir.Join("cam/x/clip.mp4")), before);
  EXPECT_TRUE(Open(dir.Join("cam/x/clip.mp4")).Track("video")->ZeroDurationIdx().empty());
  EXPECT_FALSE(test::FileExists(dir.Join("cam/x/clip.mp4.moovfix")));
}

TEST(OptimizeCommandTest, SameFileTwiceIsHandledTwice) {
  TempDir dir;
  std::string path = dir.Join("fix.mp4");
  test::WriteRecording(path, Fixable());
  test::RunResult r = RunTavrel({"optimize", path, path});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("fix.mp4\n  Already optimal - skipped\n"), std::string::npos);
  EXPECT_NE(r.out.find("Done.  Optimized 1,  already optimal 1\n"), std::string::npos);
}

TEST(OptimizeCommandTest, IndexInFrontOfTheMediaIsNeverGrownOrShrunk) {
  // With the index ahead of the media data, a new index of another length
  // would shift the media away from the chunk offsets.
  TempDir dir;
  RecordingPlan s = DeviceLike();
  s.moov_first = true;
  std::string path = dir.Join("fast.mp4");
  test::WriteRecording(path, s);
  Bytes before = ReadFileOrDie(path);
  for (const char* mode : {"--full", "--copy"}) {
    test::RunResult r = RunTavrel({"optimize", "--force", "--full", mode, path});
    EXPECT_EQ(r.status, 1) << mode;
    EXPECT_NE(r.err.find("  SKIPPED - fast.mp4: the index lies in front of the media data"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(ReadFileOrDie(path), before);
    EXPECT_FALSE(test::FileExists(dir.Join("fast.optimized.mp4")));
  }
}

// Names at the file system's limit: the journal and the temporary copy take
// short names beside the recording, and a preview needs no name at all.
TEST(OptimizeCommandTest, NamesAtTheLengthLimitWorkInEveryMode) {
  for (size_t len : {size_t{255}, size_t{242}}) {
    for (const std::vector<std::string>& flags :
         {std::vector<std::string>{"-n"}, {}, {"--copy"}}) {
      if (len == 255 && flags == std::vector<std::string>{"--copy"}) continue;
      SCOPED_TRACE(testing::Message() << len << " " << (flags.empty() ? "" : flags[0]));
      TempDir dir;
      const std::string path = dir.Join(std::string(len - 4, 'r') + ".mp4");
      test::WriteRecording(path, Fixable());
      std::vector<std::string> args = {"optimize"};
      args.insert(args.end(), flags.begin(), flags.end());
      args.push_back(path);
      test::RunResult r = RunTavrel(args);
      EXPECT_EQ(r.status, 0) << r.out << r.err;
      size_t files = 0;
      for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
        (void)e;
        ++files;
      }
      EXPECT_EQ(files, flags == std::vector<std::string>{"--copy"} ? 2u : 1u);
    }
  }
}

// A journal left under its short name (the recording's name was too long
// for the usual one) whose recording was then renamed: no run over a
// recording meets it, so check and optimize name it when they list its
// folder, and leave it as it is.  One whose recording is there is not
// named: it is that recording's to complete.
TEST(OptimizeCommandTest, JournalWhoseRecordingWasRenamedIsNamedAndLeftAlone) {
  TempDir dir;
  const std::string old_name = dir.Join(std::string(251, 'r') + ".mp4");
  const std::string renamed = dir.Join("renamed.mp4");
  test::Recording rec = test::WriteRecording(old_name, Fixable());
  const Bytes moov = test::BuildMoov(Fixable(), rec.mdat_off + 8);
  std::string journal;
  ASSERT_TRUE(mp4WriteSidecar(old_name, mp4TailChange(static_cast<int64_t>(rec.moov_off), rec.moov,
                                                      moov),
                              0644, &journal)
                  .ok());
  ASSERT_EQ(journal, mp4SidecarShortPath(old_name));
  const Bytes image = ReadFileOrDie(journal);
  std::filesystem::rename(old_name, renamed);
  const std::string line = "Left alone: " + journal +
                           " is the journal of an interrupted write whose recording was since "
                           "renamed or moved\n";
  for (const std::string command : {"check", "optimize"}) {
    SCOPED_TRACE(command);
    test::RunResult r = RunTavrel({command, dir.path()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, line);
    EXPECT_EQ(ReadFileOrDie(journal), image);
  }

  std::filesystem::rename(renamed, old_name);
  test::RunResult r = RunTavrel({"check", dir.path()});
  EXPECT_EQ(r.err, "");
  EXPECT_NE(r.out.find("An interrupted optimize of this file is waiting"), std::string::npos)
      << r.out;
}

// ---- copies into an output folder ----

std::vector<std::string> Listing(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(folder)) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The copy is what an in-place run leaves; the recording's folder is not
// written at all: a stale temporary copy there is neither used nor cleared.
TEST(OptimizeOutTest, CopyGoesIntoTheFolderAndNothingBesideTheRecording) {
  TempDir card, out, ref;
  const std::string path = card.Join("fix.mp4");
  test::WriteRecording(path, Fixable());
  test::WriteFileOrDie(card.Join("fix.optimized.mp4.tmp"), std::string("stale"));
  test::WriteRecording(ref.Join("fix.mp4"), Fixable());
  ASSERT_EQ(RunTavrel({"optimize", ref.Join("fix.mp4")}).status, 0);
  const Bytes before = ReadFileOrDie(path);
  FileInfo folder_before, folder_after;
  ASSERT_TRUE(Stat(card.path(), &folder_before).ok());

  test::RunResult r = RunTavrel({"optimize", "--copy", "--out", out.path(), path});
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string dst = out.Join("fix.optimized.mp4");
  EXPECT_EQ(r.out, "fix.mp4\n  Applying 1 improvement:\n" + kTimeline +
                       "  Verification: passed\n"
                       "  Optimized copy written: " + dst + "\n"
                       "\n" + kBar + "\nDone.  Optimized 1,  already optimal 0\n");
  EXPECT_EQ(ReadFileOrDie(dst), ReadFileOrDie(ref.Join("fix.mp4")));
  EXPECT_EQ(Listing(out.path()), std::vector<std::string>{"fix.optimized.mp4"});
  EXPECT_EQ(ReadFileOrDie(path), before);
  EXPECT_EQ(Listing(card.path()), (std::vector<std::string>{"fix.mp4", "fix.optimized.mp4.tmp"}));
  EXPECT_EQ(ReadFileOrDie(card.Join("fix.optimized.mp4.tmp")), (Bytes{'s', 't', 'a', 'l', 'e'}));
  ASSERT_TRUE(Stat(card.path(), &folder_after).ok());
  EXPECT_EQ(folder_after.mtime_ns, folder_before.mtime_ns);
  EXPECT_EQ(folder_after.ctime_ns, folder_before.ctime_ns);
}

// Checked once, before any file is read: a run with nowhere to put its
// copies writes nothing anywhere.
TEST(OptimizeOutTest, OutputFolderMustExistAndBeAFolder) {
  TempDir dir;
  const std::string path = dir.Join("fix.mp4");
  test::WriteRecording(path, Fixable());
  test::WriteFileOrDie(dir.Join("file"), std::string("x"));
  const Bytes before = ReadFileOrDie(path);
  struct Case {
    std::string out, reason;
  } cases[] = {
      {dir.Join("missing"), ErrnoText(ENOENT)},
      {dir.Join("missing") + "/sub", ErrnoText(ENOENT)},
      {dir.Join("file"), ErrnoText(ENOTDIR)},
  };
  for (const Case& c : cases) {
    test::RunResult r = RunTavrel({"optimize", "--copy", "--out", c.out, path});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "\nNote: output folder " + c.out + ": " + c.reason + "\n");
    EXPECT_EQ(Listing(dir.path()), (std::vector<std::string>{"file", "fix.mp4"}));
    EXPECT_EQ(ReadFileOrDie(path), before);
  }
}

// Two recordings of one name from two folders: the first one's copy is
// kept, the second is refused.  A copy left by an earlier run is replaced,
// as beside the recording, and so is the copy of a recording named twice.
TEST(OptimizeOutTest, SameNameFromTwoFoldersIsNotCopiedOverTheFirst) {
  TempDir card, out;
  std::filesystem::create_directories(card.Join("a"));
  std::filesystem::create_directories(card.Join("b"));
  test::WriteRecording(card.Join("a") + "/clip.mp4", Fixable());
  RecordingPlan other = Fixable();
  other.creation_time += 60;
  test::WriteRecording(card.Join("b") + "/clip.mp4", other);
  TempDir ref;
  test::WriteRecording(ref.Join("clip.mp4"), Fixable());
  ASSERT_EQ(RunTavrel({"optimize", ref.Join("clip.mp4")}).status, 0);
  const std::string dst = out.Join("clip.optimized.mp4");

  for (int run = 0; run < 2; ++run) {
    test::RunResult r = RunTavrel(
        {"optimize", "--copy", "--out", out.path(), "-r", card.path(), card.Join("a/clip.mp4")});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("Done.  Optimized 2,  already optimal 0,  skipped 1\n"),
              std::string::npos) << r.out;
    EXPECT_EQ(r.err, "  SKIPPED - " + card.Join("b") + kSep + "clip.mp4" +
                         ": another recording of this name was copied to " + dst +
                         " earlier in this run - nothing was written\n"
                         "\nNote: files could not be optimized: 1\n");
    EXPECT_EQ(ReadFileOrDie(dst), ReadFileOrDie(ref.Join("clip.mp4"))) << "run " << run;
    EXPECT_EQ(Listing(out.path()), std::vector<std::string>{"clip.optimized.mp4"});
  }
}

// Completing an interrupted in-place write would write beside the
// recording, and copying it as it is would copy a half-written index.
TEST(OptimizeOutTest, AWaitingJournalIsLeftForARunWithoutOutputFolder) {
  TempDir card, out;
  const std::string path = card.Join("fix.mp4");
  test::WriteRecording(path, Fixable());
  const Bytes before = ReadFileOrDie(path);
  test::WriteFileOrDie(path + ".moovfix", std::string(20, 'x'));
  for (bool preview : {false, true}) {
    test::RunResult r = RunTavrel(
        {"optimize", preview ? "-n" : "-r", "--copy", "--out", out.path(), path});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "  SKIPPED - fix.mp4: an interrupted optimize of this file is waiting to be "
              "completed beside it - run tavrel optimize " + ShellArg(path) +
                  " first, without --out; nothing was written\n"
              "\nNote: files could not be optimized: 1\n");
    EXPECT_EQ(ReadFileOrDie(path), before);
    EXPECT_EQ(ReadFileOrDie(path + ".moovfix"), Bytes(20, 'x'));
    EXPECT_EQ(Listing(out.path()), std::vector<std::string>{});
  }
}

#ifndef _WIN32
// A write-protected card: as a user the folder's permissions hold for.  The
// copy is written all the same; an output folder the user may not write
// fails the file, with nothing left anywhere, and so does a copy beside the
// recording, saying to add --out.
TEST(OptimizeOutTest, ReadOnlyCardAndUnwritableOutputFolder) {
  TempDir card, out;
  const std::string path = card.Join("fix.mp4");
  test::WriteRecording(path, Fixable());
  const Bytes before = ReadFileOrDie(path);
  ASSERT_EQ(::chmod(card.path().c_str(), 0555), 0);
  ASSERT_EQ(::chmod(out.path().c_str(), 0777), 0);
  test::RunOptions options;
  options.unprivileged = true;
  test::RunResult r = test::RunTavrelWith({"optimize", "--copy", "--out", out.path(), path}, options);
  if (r.status == test::kCannotRunUnprivileged) {
    ::chmod(card.path().c_str(), 0755);
    GTEST_SKIP() << "cannot run as another user";
  }
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Listing(out.path()), std::vector<std::string>{"fix.optimized.mp4"});
  EXPECT_EQ(Listing(card.path()), std::vector<std::string>{"fix.mp4"});
  EXPECT_EQ(ReadFileOrDie(path), before);

  TempDir locked;
  ASSERT_EQ(::chmod(locked.path().c_str(), 0555), 0);
  r = test::RunTavrelWith({"optimize", "--copy", "--out", locked.path(), path}, options);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "  SKIPPED - fix.mp4: open " + locked.Join("fix.optimized.mp4.tmp") + ": " +
                       ErrnoText(EACCES) + "\n\nNote: files could not be optimized: 1\n");
  EXPECT_EQ(Listing(locked.path()), std::vector<std::string>{});
  EXPECT_EQ(Listing(card.path()), std::vector<std::string>{"fix.mp4"});

  // Without an output folder the card refuses the copy, and the user is
  // told where else it can go.
  r = test::RunTavrelWith({"optimize", "--copy", path}, options);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "  SKIPPED - fix.mp4: the folder cannot be written - add --out FOLDER to put "
                   "the copy in another folder: open " + card.Join("fix.optimized.mp4.tmp") +
                       ": " + ErrnoText(EACCES) + "\n\nNote: files could not be optimized: 1\n");
  EXPECT_EQ(Listing(card.path()), std::vector<std::string>{"fix.mp4"});
  ASSERT_EQ(::chmod(card.path().c_str(), 0755), 0);  // so that it can be removed
}
#endif

}  // namespace
}  // namespace tavrel
