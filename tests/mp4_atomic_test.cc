#include "mp4_atomic.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "fixture.h"
#include "test_util.h"
#include "text.h"

namespace tavrel {
namespace {

using test::FileExists;
using test::RecordingPlan;
using test::ReadFileOrDie;
using test::TempDir;
using test::WriteFileOrDie;

Bytes Pattern(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 7 + i / 251);
  return b;
}

Bytes Concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The injected failure, kept recognisable through the wrappers.
Error Injected() { return Error::FromErrno("inject", "disk", ENOSPC); }
const std::string kInjected = "inject disk: no space left on device";

const char* StepName(mp4Step s) {
  switch (s) {
    case mp4Step::kSidecarCreate: return "SidecarCreate";
    case mp4Step::kSidecarWrite: return "SidecarWrite";
    case mp4Step::kSidecarSync: return "SidecarSync";
    case mp4Step::kSidecarClose: return "SidecarClose";
    case mp4Step::kSidecarSyncDir: return "SidecarSyncDir";
    case mp4Step::kCommitOpen: return "CommitOpen";
    case mp4Step::kCommitReserve: return "CommitReserve";
    case mp4Step::kCommitGrow: return "CommitGrow";
    case mp4Step::kCommitWrite: return "CommitWrite";
    case mp4Step::kCommitWriteRest: return "CommitWriteRest";
    case mp4Step::kCommitTruncate: return "CommitTruncate";
    case mp4Step::kCommitSync: return "CommitSync";
    case mp4Step::kSidecarRemove: return "SidecarRemove";
    case mp4Step::kCopyArm: return "CopyArm";
    case mp4Step::kCopySync: return "CopySync";
    case mp4Step::kCopyClose: return "CopyClose";
    case mp4Step::kCopyRename: return "CopyRename";
    case mp4Step::kCopySyncDir: return "CopySyncDir";
  }
  return "?";
}

#ifdef _WIN32
const char kNoFork[] = "a crash between two steps is simulated with fork(), which Windows lacks";
#define SKIP_WITHOUT_FORK() GTEST_SKIP() << kNoFork
#else
#define SKIP_WITHOUT_FORK() (void)0
#endif

// A small recording whose video durations jitter, and the new index a
// repair would give it (the same media, even durations).  With grow set the
// two swap roles, so that the new index is the longer one.
struct Repair {
  Bytes original, payload, expected;
  int64_t moov_off = 0;
};

RecordingPlan Jittery(bool jitter) {
  RecordingPlan p = test::SmallRecording();
  if (jitter) p.video_deltas = {1000, 1002, 1001, 1000, 1002, 1001, 1000, 1002, 1001, 1001};
  p.after_moov = {test::Free(24)};
  return p;
}

Repair MakeRepair(bool grow) {
  RecordingPlan from = Jittery(!grow), to = Jittery(grow);
  test::Recording rec = test::BuildRecording(from);
  Repair r;
  r.original = test::RecordingBytes(from);
  // Media bytes that a wrong write would visibly damage.
  Bytes media = Pattern(rec.mdat_body_len, 1);
  std::copy(media.begin(), media.end(), r.original.begin() + rec.head.size());
  r.moov_off = static_cast<int64_t>(rec.moov_off);
  r.payload = Concat(test::BuildMoov(to, rec.head.size()), rec.tail);
  r.expected = Concat(Bytes(r.original.begin(), r.original.begin() + r.moov_off), r.payload);
  return r;
}

// The recording's current status, as a run would see it when it reads it.
mp4Target TargetOf(const std::string& path) {
  mp4Target t;
  t.Path = path;
  EXPECT_TRUE(Stat(path, &t.Seen).ok());
  return t;
}

class Mp4AtomicTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    mp4Seams = {};
    mp4Seams.sleep = [this](int ms) { sleeps_.push_back(ms); };
    clip_ = dir_.Join("clip.mp4");
    sidecar_ = clip_ + ".moovfix";
    Repair r = MakeRepair(GetParam());
    original_ = r.original;
    payload_ = r.payload;
    expected_ = r.expected;
    moov_off_ = r.moov_off;
    WriteFileOrDie(clip_, original_);
  }
  void TearDown() override { mp4Seams = {}; }

  Error WriteInPlace() { return mp4WriteInPlace(TargetOf(clip_), moov_off_, payload_); }

  // Fails the given step every time it comes up.
  void FailAt(mp4Step target) {
    mp4Seams.step = [target](mp4Step s) { return s == target ? Injected() : Error(); };
  }

  // Runs fn in a child that dies, as a crash would, at the start of target;
  // the child must get there.
  template <typename Fn>
  void CrashAt(mp4Step target, Fn fn) {
#ifdef _WIN32
    (void)target;
    (void)fn;
    FAIL() << kNoFork;
#else
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      mp4Seams.step = [target](mp4Step s) {
        if (s == target) ::_exit(77);
        return Error();
      };
      fn();
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 77)
        << "the child never reached " << StepName(target);
#endif
  }

  // Completes the repair the way the next run would: recover, and commit
  // again when the recovery left the recording as it was.
  void FinishLikeNextRun() {
    mp4Seams.step = nullptr;
    mp4Recovery r = mp4RecoverSidecar(clip_);
    ASSERT_TRUE(r.Err.ok()) << r.Err.message();
    if (ReadFileOrDie(clip_) == original_) {
      Error err = WriteInPlace();
      ASSERT_TRUE(err.ok()) << err.message();
    }
    EXPECT_EQ(ReadFileOrDie(clip_), expected_);
    EXPECT_FALSE(FileExists(sidecar_));
  }

  TempDir dir_;
  std::string clip_, sidecar_;
  Bytes original_, payload_, expected_;
  int64_t moov_off_ = 0;
  std::vector<int> sleeps_;
};

INSTANTIATE_TEST_SUITE_P(NewIndex, Mp4AtomicTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Longer" : "Shorter"; });

// ---- sidecar format ----

TEST_P(Mp4AtomicTest, SidecarIsTheDocumentedImage) {
  Bytes abc = {'a', 'b', 'c'};
  ASSERT_TRUE(mp4WriteSidecar(clip_, 0x0102030405060708, abc).ok());

  Bytes want = {'T', 'A', 'V', 'R', 'E', 'L', 0x00, 0x01,
                0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08,
                0, 0, 0, 0, 0, 0, 0, 3,
                0xba, 0x78, 0x16, 0xbf, 0x8f, 0x01, 0xcf, 0xea,
                0x41, 0x41, 0x40, 0xde, 0x5d, 0xae, 0x22, 0x23,
                0xb0, 0x03, 0x61, 0xa3, 0x96, 0x17, 0x7a, 0x9c,
                0xb4, 0x10, 0xff, 0x61, 0xf2, 0x00, 0x15, 0xad,
                'a', 'b', 'c'};
  EXPECT_EQ(ReadFileOrDie(sidecar_), want);

  int64_t off = 0;
  Bytes got;
  ASSERT_TRUE(mp4ReadSidecar(clip_, &off, &got).ok());
  EXPECT_EQ(off, 0x0102030405060708);
  EXPECT_EQ(got, abc);
  EXPECT_EQ(mp4SidecarPath("a/clip.mp4"), "a/clip.mp4.moovfix");
}

// The journal is created, never reused: whatever is at its name, a file or
// a link, stays as it is and nothing is written through it.
TEST_P(Mp4AtomicTest, SidecarIsNeverWrittenOverOrThrough) {
  const std::string elsewhere = dir_.Join("elsewhere");
  WriteFileOrDie(elsewhere, Pattern(500, 9));
  for (bool link : {false, true}) {
    if (link) {
      ASSERT_TRUE(std::filesystem::remove(sidecar_));
      if (!test::MakeSymlink(elsewhere, sidecar_)) GTEST_SKIP() << test::kNoSymlinks;
    } else {
      WriteFileOrDie(sidecar_, Pattern(500, 9));
    }
    Error err = mp4WriteSidecar(clip_, moov_off_, payload_);
    EXPECT_EQ(err.message(), "建 sidecar 失败: open " + sidecar_ + ": " + test::FileExistsText());
    EXPECT_EQ(ReadFileOrDie(sidecar_), Pattern(500, 9));
  }
  EXPECT_EQ(ReadFileOrDie(elsewhere), Pattern(500, 9));
}

TEST_P(Mp4AtomicTest, EmptyPayloadIsValid) {
  ASSERT_TRUE(mp4WriteSidecar(clip_, 7, Bytes()).ok());
  EXPECT_EQ(ReadFileOrDie(sidecar_).size(), 56u);
  int64_t off = 0;
  Bytes got = {1};
  ASSERT_TRUE(mp4ReadSidecar(clip_, &off, &got).ok());
  EXPECT_EQ(off, 7);
  EXPECT_TRUE(got.empty());
}

TEST_P(Mp4AtomicTest, ReadSidecarRejectsDamage) {
  ASSERT_TRUE(mp4WriteSidecar(clip_, moov_off_, {'a', 'b', 'c'}).ok());
  const Bytes good = ReadFileOrDie(sidecar_);
  const std::string not_ours =
      sidecar_ + " 不是本工具的 sidecar(sidecar 魔数不符)，它和原文件都未改动；请把它移走后重跑";
  struct Case {
    const char* name;
    Bytes image;
    std::string want;
  } cases[] = {
      {"55 bytes", Bytes(good.begin(), good.begin() + 55), "sidecar 截断(头部不完整)"},
      {"magic 00 02", [&] { Bytes b = good; b[7] = 0x02; return b; }(), not_ours},
      {"10 bytes extra", Concat(good, Bytes(10, 0)), "sidecar 截断(声明 3 字节，实有 13)"},
      {"payload cut", Bytes(good.begin(), good.end() - 1), "sidecar 截断(声明 3 字节，实有 2)"},
      {"flipped payload", [&] { Bytes b = good; b[57] ^= 1; return b; }(), "sidecar 校验和不符"},
      {"flipped digest", [&] { Bytes b = good; b[30] ^= 1; return b; }(), "sidecar 校验和不符"},
  };
  for (const Case& c : cases) {
    WriteFileOrDie(sidecar_, c.image);
    int64_t off;
    Bytes got;
    EXPECT_EQ(mp4ReadSidecar(clip_, &off, &got).message(), c.want) << c.name;
  }
  ASSERT_TRUE(std::filesystem::remove(sidecar_));
  int64_t off;
  Bytes got;
  EXPECT_TRUE(mp4ReadSidecar(clip_, &off, &got).IsNotExist());
}

// ---- recovery ----

TEST_P(Mp4AtomicTest, NothingToRecover) {
  mp4Recovery r = mp4RecoverSidecar(dir_.Join("absent.mp4"));
  EXPECT_FALSE(r.Found || r.Replayed || r.Discarded);
  EXPECT_EQ(r.Message, "");
  EXPECT_TRUE(r.Err.ok());
}

TEST_P(Mp4AtomicTest, ValidSidecarIsReplayed) {
  ASSERT_TRUE(mp4WriteSidecar(clip_, moov_off_, payload_).ok());
  mp4Recovery r = mp4RecoverSidecar(clip_);
  ASSERT_TRUE(r.Err.ok()) << r.Err.message();
  EXPECT_TRUE(r.Found && r.Replayed && !r.Discarded);
  EXPECT_EQ(r.Message, Format("发现上次未完成的写(moovOff=%d, %s B)，已重放补完", moov_off_,
                              mp4Comma(static_cast<int64_t>(payload_.size()))));
  EXPECT_EQ(ReadFileOrDie(clip_), expected_);
  EXPECT_FALSE(FileExists(sidecar_));
}

// A torn journal write can stop at any byte, and any payload or header byte
// past the magic may be wrong: such a journal is ours and never became
// durable, so it is discarded.
TEST_P(Mp4AtomicTest, SidecarDamagedAnywhereIsDiscarded) {
  ASSERT_TRUE(mp4WriteSidecar(clip_, moov_off_, payload_).ok());
  const Bytes good = ReadFileOrDie(sidecar_);
  std::vector<std::pair<std::string, Bytes>> damaged;
  for (size_t n = 0; n < 200; ++n) {
    damaged.push_back({"cut at " + std::to_string(n), Bytes(good.begin(), good.begin() + n)});
  }
  damaged.push_back({"cut before the end", Bytes(good.begin(), good.end() - 1)});
  for (size_t i = 16; i < 200; ++i) {
    Bytes b = good;
    b[i] ^= 0x5a;
    damaged.push_back({"byte " + std::to_string(i) + " changed", b});
  }
  for (const auto& [name, image] : damaged) {
    WriteFileOrDie(sidecar_, image);
    mp4Recovery r = mp4RecoverSidecar(clip_);
    EXPECT_TRUE(r.Err.ok() && r.Found && r.Discarded && !r.Replayed) << name << r.Err.message();
    EXPECT_EQ(r.Message.rfind("sidecar 损坏(sidecar ", 0), 0u) << name;
    EXPECT_FALSE(FileExists(sidecar_)) << name;
  }
  EXPECT_EQ(ReadFileOrDie(clip_), original_);
}

// Only a journal made for this very recording is replayed.  Anything else
// at the journal's name, or a journal that another recording of the same
// name left, is kept as it is and the recording is not touched.
TEST_P(Mp4AtomicTest, ForeignJournalIsKeptAndNothingReplayed) {
  const int64_t size = static_cast<int64_t>(original_.size());
  test::Recording rec = test::BuildRecording(Jittery(!GetParam()));
  const int64_t mdat_off = static_cast<int64_t>(rec.mdat_off);
  // Another recording of the same layout whose samples have other sizes:
  // its index sits at the same offset but describes other media.
  RecordingPlan other = Jittery(GetParam());
  other.video_sizes = {1200, 800, 1000, 1000, 1000, 1000, 1000, 1000, 1000, 1000};
  const Bytes other_payload = Concat(test::BuildMoov(other, rec.head.size()), rec.tail);
  const std::string belongs = "sidecar " + sidecar_ + " 不属于这个文件(";
  const std::string kept = ")，未重放，它和原文件都未改动；请把它移走后重跑";
  const std::string not_ours = sidecar_ + " 不是本工具的 sidecar(";
  const std::string not_ours_end = ")，它和原文件都未改动；请把它移走后重跑";
  struct Case {
    std::string name;
    int64_t off;
    Bytes payload;
    std::string want;
  } cases[] = {
      {"inside the media", mdat_off + 100, payload_,
       belongs + Format("moovOff=%d 不在顶层 box 的边界上", mdat_off + 100) + kept},
      {"at the media box", mdat_off, payload_, belongs + "那里既不是 moov，也不是 sidecar 的内容" + kept},
      {"a byte before the index", moov_off_ - 1, payload_,
       belongs + Format("moovOff=%d 不在顶层 box 的边界上", moov_off_ - 1) + kept},
      {"the index of other media", moov_off_, other_payload,
       belongs + "那里的 moov 与 sidecar 的 chunk 偏移或样本大小不同" + kept},
      {"past the end", size + 1, payload_,
       belongs + Format("moovOff=%d 不在原文件范围内，文件长 %s B", size + 1, mp4Comma(size)) + kept},
      {"negative", -1, payload_,
       belongs + Format("moovOff=-1 不在原文件范围内，文件长 %s B", mp4Comma(size)) + kept},
      {"empty payload", moov_off_, Bytes(), not_ours + "内容不是 moov" + not_ours_end},
      {"payload not an index", moov_off_, Pattern(300, 4), not_ours + "内容不是 moov" + not_ours_end},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(sidecar_);
    ASSERT_TRUE(mp4WriteSidecar(clip_, c.off, c.payload).ok());
    const Bytes journal = ReadFileOrDie(sidecar_);
    mp4Recovery r = mp4RecoverSidecar(clip_);
    EXPECT_EQ(r.Err.message(), c.want);
    EXPECT_TRUE(r.Found && !r.Replayed && !r.Discarded && r.Message.empty());
    EXPECT_EQ(ReadFileOrDie(clip_), original_);
    EXPECT_EQ(ReadFileOrDie(sidecar_), journal);
  }

  // Files that are not journals at all.
  std::filesystem::remove(sidecar_);
  const std::string notes = "my notes about this clip\n";
  WriteFileOrDie(sidecar_, notes);
  mp4Recovery r = mp4RecoverSidecar(clip_);
  EXPECT_EQ(r.Err.message(), not_ours + "sidecar 魔数不符" + not_ours_end);
  EXPECT_EQ(ReadFileOrDie(sidecar_), Bytes(notes.begin(), notes.end()));
  std::filesystem::remove(sidecar_);
  if (test::MakeSymlink(dir_.Join("nowhere"), sidecar_)) {
    r = mp4RecoverSidecar(clip_);
    EXPECT_EQ(r.Err.message(), not_ours + "不是普通文件" + not_ours_end);
    EXPECT_FALSE(FileExists(dir_.Join("nowhere")));
    std::filesystem::remove(sidecar_);
  }
  ASSERT_TRUE(std::filesystem::create_directory(sidecar_));
  r = mp4RecoverSidecar(clip_);
  EXPECT_EQ(r.Err.message(), not_ours + "不是普通文件" + not_ours_end);
  EXPECT_TRUE(r.Found && !r.Replayed && !r.Discarded);
  EXPECT_EQ(ReadFileOrDie(clip_), original_);
}

// The offset at the very end is what a crash right after the cut of an
// older build's commit leaves; it must still replay.
TEST_P(Mp4AtomicTest, RecordingCutAtTheOffsetIsReplayed) {
  ASSERT_TRUE(mp4WriteSidecar(clip_, moov_off_, payload_).ok());
  WriteFileOrDie(clip_, Bytes(original_.begin(), original_.begin() + moov_off_));
  mp4Recovery r = mp4RecoverSidecar(clip_);
  EXPECT_TRUE(r.Err.ok() && r.Replayed) << r.Err.message();
  EXPECT_EQ(ReadFileOrDie(clip_), expected_);
  // A torn write leaves zeros where the payload was to go.
  ASSERT_TRUE(mp4WriteSidecar(clip_, moov_off_, payload_).ok());
  WriteFileOrDie(clip_, Concat(Bytes(original_.begin(), original_.begin() + moov_off_),
                               Bytes(4096, 0)));
  r = mp4RecoverSidecar(clip_);
  EXPECT_TRUE(r.Err.ok() && r.Replayed) << r.Err.message();
  EXPECT_EQ(ReadFileOrDie(clip_), expected_);
}

// A file of the sidecar's name larger than any journal this tool writes is
// not one of them: it is neither read into memory nor deleted.
TEST_P(Mp4AtomicTest, OversizedSidecarIsNeitherLoadedNorDiscarded) {
  ASSERT_TRUE(mp4WriteSidecar(clip_, moov_off_, payload_).ok());
  const int64_t huge = (int64_t{2} << 30) + 57;  // sparse
  std::filesystem::resize_file(sidecar_, static_cast<uintmax_t>(huge));
  const std::string want = sidecar_ +
      " 不是本工具的 sidecar(过大，2147483705 字节)，它和原文件都未改动；请把它移走后重跑";
  int64_t off = 0;
  Bytes got;
  EXPECT_EQ(mp4ReadSidecar(clip_, &off, &got).message(), want);
  mp4Recovery r = mp4RecoverSidecar(clip_);
  EXPECT_EQ(r.Err.message(), want);
  EXPECT_TRUE(r.Found && !r.Replayed && !r.Discarded);
  EXPECT_EQ(std::filesystem::file_size(sidecar_), static_cast<uintmax_t>(huge));
  EXPECT_EQ(ReadFileOrDie(clip_), original_);
}

TEST_P(Mp4AtomicTest, RecoveryFailuresKeepWhatIsNeeded) {
  const std::string end = Format("%d", moov_off_ + static_cast<int64_t>(payload_.size()));
  struct Case {
    mp4Step step;
    bool damaged_journal;
    std::string want;
    bool sidecar_left, replayed;
  } cases[] = {
      {mp4Step::kCommitOpen, false, "重放 sidecar 失败: 打开原文件失败: " + kInjected, true, false},
      {mp4Step::kCommitWriteRest, false, "重放 sidecar 失败: 写新 moov 失败: " + kInjected, true, false},
      {mp4Step::kCommitTruncate, false, "重放 sidecar 失败: 截断到 " + end + " 失败: " + kInjected, true, false},
      {mp4Step::kCommitSync, false, "重放 sidecar 失败: fsync 失败: " + kInjected, true, false},
      {mp4Step::kSidecarRemove, false, "重放成功但删除 sidecar 失败: " + kInjected, true, true},
      {mp4Step::kSidecarRemove, true, "sidecar 损坏且删除失败: sidecar 校验和不符 / " + kInjected, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(StepName(c.step));
    mp4Seams.step = nullptr;
    WriteFileOrDie(clip_, original_);
    ASSERT_TRUE(mp4WriteSidecar(clip_, moov_off_, payload_).ok());
    if (c.damaged_journal) {
      Bytes b = ReadFileOrDie(sidecar_);
      b[60] ^= 1;
      WriteFileOrDie(sidecar_, b);
    }
    FailAt(c.step);
    mp4Recovery r = mp4RecoverSidecar(clip_);
    EXPECT_EQ(r.Err.message(), c.want);
    EXPECT_EQ(r.Err.Errno(), ENOSPC);
    EXPECT_TRUE(r.Found && r.Message.empty() && !r.Discarded);
    EXPECT_EQ(r.Replayed, c.replayed);
    EXPECT_EQ(FileExists(sidecar_), c.sidecar_left);
    if (!c.damaged_journal) FinishLikeNextRun();
    std::filesystem::remove(sidecar_);
  }
}

// ---- in-place commit: crashes and write errors at every step ----

TEST_P(Mp4AtomicTest, UninterruptedCommit) {
  ASSERT_TRUE(WriteInPlace().ok());
  EXPECT_EQ(ReadFileOrDie(clip_), expected_);
  EXPECT_FALSE(FileExists(sidecar_));
}

TEST_P(Mp4AtomicTest, CrashAtAnyStepIsCompletedByTheNextRun) {
  SKIP_WITHOUT_FORK();
  const bool grows = payload_.size() > original_.size() - static_cast<size_t>(moov_off_);
  struct Case {
    mp4Step step;
    bool found, replayed;
  } cases[] = {
      {mp4Step::kSidecarCreate, false, false},  // nothing written yet
      {mp4Step::kSidecarWrite, true, false},    // empty journal: discarded
      {mp4Step::kSidecarSync, true, true},
      {mp4Step::kSidecarClose, true, true},
      {mp4Step::kSidecarSyncDir, true, true},
      {mp4Step::kCommitReserve, true, true},    // journal durable
      {mp4Step::kCommitGrow, true, true},
      {mp4Step::kCommitWrite, true, true},      // grown, old index intact
      {mp4Step::kCommitWriteRest, true, true},  // half the payload written
      {mp4Step::kCommitTruncate, true, true},
      {mp4Step::kCommitSync, true, true},
      {mp4Step::kSidecarRemove, true, true},    // committed, journal left
  };
  for (const Case& c : cases) {
    if (!grows && (c.step == mp4Step::kCommitReserve || c.step == mp4Step::kCommitGrow)) continue;
    SCOPED_TRACE(StepName(c.step));
    WriteFileOrDie(clip_, original_);
    CrashAt(c.step, [&] { WriteInPlace(); });
    if (!c.replayed) {
      EXPECT_EQ(ReadFileOrDie(clip_), original_);
    }

    mp4Recovery r = mp4RecoverSidecar(clip_);
    ASSERT_TRUE(r.Err.ok()) << r.Err.message();
    EXPECT_EQ(r.Found, c.found);
    EXPECT_EQ(r.Replayed, c.replayed);
    EXPECT_EQ(r.Discarded, c.found && !c.replayed);
    FinishLikeNextRun();
  }
}

TEST_P(Mp4AtomicTest, CrashDuringReplayIsReplayedAgain) {
  SKIP_WITHOUT_FORK();
  for (mp4Step step : {mp4Step::kCommitWrite, mp4Step::kCommitWriteRest,
                       mp4Step::kCommitTruncate, mp4Step::kCommitSync,
                       mp4Step::kSidecarRemove}) {
    SCOPED_TRACE(StepName(step));
    WriteFileOrDie(clip_, original_);
    ASSERT_TRUE(mp4WriteSidecar(clip_, moov_off_, payload_).ok());
    CrashAt(step, [&] { mp4RecoverSidecar(clip_); });
    mp4Recovery r = mp4RecoverSidecar(clip_);
    EXPECT_TRUE(r.Err.ok() && r.Replayed) << r.Err.message();
    FinishLikeNextRun();
  }
}

// A failure before the recording is touched leaves no journal behind: a
// later run, even a preview, must not rewrite the recording from it.
TEST_P(Mp4AtomicTest, WriteErrorAtAnyStepLeavesRecordingUntouchedOrRecoverable) {
  const bool grows = payload_.size() > original_.size() - static_cast<size_t>(moov_off_);
  const std::string kept = "（已保留 " + sidecar_ + "，重跑本工具会自动补完）";
  const std::string end = Format("%d", moov_off_ + static_cast<int64_t>(payload_.size()));
  struct Case {
    mp4Step step;
    std::string want;  // empty: the commit reports success
    bool untouched;
  } cases[] = {
      {mp4Step::kCommitOpen, "打开原文件失败: " + kInjected, true},
      {mp4Step::kSidecarCreate, "建 sidecar 失败: " + kInjected, true},
      {mp4Step::kSidecarWrite, "写 sidecar 失败: " + kInjected, true},
      {mp4Step::kSidecarSync, "sidecar fsync 失败: " + kInjected, true},
      {mp4Step::kSidecarClose, "关闭 sidecar 失败: " + kInjected, true},
      {mp4Step::kSidecarSyncDir, "sidecar 目录 fsync 失败: " + kInjected, true},
      {mp4Step::kCommitReserve, "预留空间失败: " + kInjected, true},
      {mp4Step::kCommitGrow, "写新 moov 失败: " + kInjected, true},
      {mp4Step::kCommitWrite, "写新 moov 失败: " + kInjected + kept, false},
      {mp4Step::kCommitWriteRest, "写新 moov 失败: " + kInjected + kept, false},
      {mp4Step::kCommitTruncate, "截断到 " + end + " 失败: " + kInjected + kept, false},
      {mp4Step::kCommitSync, "fsync 失败: " + kInjected + kept, false},
      {mp4Step::kSidecarRemove, "", false},
  };
  for (const Case& c : cases) {
    if (!grows && (c.step == mp4Step::kCommitReserve || c.step == mp4Step::kCommitGrow)) continue;
    SCOPED_TRACE(StepName(c.step));
    WriteFileOrDie(clip_, original_);
    sleeps_.clear();
    FailAt(c.step);
    Error err = WriteInPlace();
    EXPECT_EQ(err.message(), c.want);
    if (!c.want.empty()) {
      EXPECT_EQ(err.Errno(), ENOSPC);
    }
    if (c.untouched) {
      EXPECT_EQ(ReadFileOrDie(clip_), original_);
    }
    EXPECT_EQ(FileExists(sidecar_), !c.untouched);
    if (c.step == mp4Step::kSidecarRemove) {
      EXPECT_EQ(sleeps_.size(), 7u);
    }
    FinishLikeNextRun();
  }
}

// The journal cannot be removed either: the message says so, because the
// next run would replay it.
TEST_P(Mp4AtomicTest, JournalThatCannotBeRemovedIsNamed) {
  mp4Seams.step = [](mp4Step s) {
    return s == mp4Step::kSidecarSyncDir || s == mp4Step::kSidecarRemove ? Injected() : Error();
  };
  Error err = WriteInPlace();
  EXPECT_EQ(err.message(), "sidecar 目录 fsync 失败: " + kInjected + "（sidecar " + sidecar_ +
                               " 也未能删除: " + kInjected + "）");
  EXPECT_EQ(ReadFileOrDie(clip_), original_);
}

// Between reading and writing, the recording grew or another file took its
// name: nothing is written and no journal is left.
TEST_P(Mp4AtomicTest, ChangedRecordingIsNotWritten) {
  const std::string other = dir_.Join("other.mp4");
  struct Case {
    const char* name;
    mp4Step when;
    std::function<void()> change;
  } cases[] = {
      {"appended before the write", mp4Step::kCommitOpen,
       [&] { WriteFileOrDie(clip_, Concat(original_, Bytes(10, 7))); }},
      {"appended while journaling", mp4Step::kSidecarClose,
       [&] { test::WriteAtOrDie(clip_, original_.size(), Bytes(10, 7)); }},
      {"renamed over", mp4Step::kCommitOpen, [&] {
         WriteFileOrDie(other, original_);
         std::filesystem::rename(other, clip_);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
#ifdef _WIN32
    // Once opened for the commit, the recording shares only reading there:
    // nobody else can append to it.
    if (c.when == mp4Step::kSidecarClose) continue;
#endif
    WriteFileOrDie(clip_, original_);
    mp4Target target = TargetOf(clip_);
    mp4Seams.step = [&](mp4Step s) {
      if (s == c.when) c.change();
      return Error();
    };
    Error err = mp4WriteInPlace(target, moov_off_, payload_);
    mp4Seams.step = nullptr;
    EXPECT_EQ(err.message(), kMp4ChangedText);
    Bytes now = ReadFileOrDie(clip_);
    EXPECT_EQ(Bytes(now.begin(), now.begin() + original_.size()), original_);
    EXPECT_FALSE(FileExists(sidecar_));
  }
}

// ---- retries ----

TEST_P(Mp4AtomicTest, RetryScheduleDoublesUpTo1280ms) {
  int calls = 0;
  Error err = mp4RetryIO([&] { return ++calls <= 2 ? Injected() : Error(); });
  EXPECT_TRUE(err.ok());
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(sleeps_, (std::vector<int>{20, 40}));

  calls = 0;
  sleeps_.clear();
  err = mp4RetryIO([&] { return Error::New("attempt " + std::to_string(++calls)); });
  EXPECT_EQ(err.message(), "attempt 8");
  EXPECT_EQ(sleeps_, (std::vector<int>{20, 40, 80, 160, 320, 640, 1280}));
}

TEST_P(Mp4AtomicTest, RetryRemoveOfMissingFileSucceedsAtOnce) {
  EXPECT_TRUE(mp4RetryRemove(dir_.Join("absent")).ok());
  EXPECT_TRUE(mp4RetryRemove(clip_).ok());
  EXPECT_FALSE(FileExists(clip_));
  EXPECT_TRUE(sleeps_.empty());
}

// ---- copy output ----

class Mp4CopyTest : public Mp4AtomicTest {
 protected:
  void SetUp() override {
    Mp4AtomicTest::SetUp();
    dst_ = dir_.Join("clip.optimized.mp4");
    tmp_ = dst_ + ".tmp";
    old_dst_ = Pattern(321, 8);
    WriteFileOrDie(dst_, old_dst_);
  }
  mp4CopyProducer Producer(const std::string& src) {
    return mp4WriteCopyStreaming(TargetOf(src), moov_off_, payload_);
  }
  std::string dst_, tmp_;
  Bytes old_dst_;
};

INSTANTIATE_TEST_SUITE_P(NewIndex, Mp4CopyTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Longer" : "Shorter"; });

// Whatever an earlier run left at the temporary name, a file or a link (to
// the recording itself or elsewhere), is removed, never written through.
// Removing a hard link to the recording moves the recording's change time,
// so that copy is refused: optimize clears the name before it takes the
// recording's status.
TEST_P(Mp4CopyTest, CopyEqualsInPlaceResultWhateverIsLeftAtTheTemporaryName) {
  const std::string elsewhere = dir_.Join("elsewhere");
  struct Case {
    const char* name;
    std::function<bool()> leave;  // false: cannot be arranged on this system
    bool moves_source = false;
  } cases[] = {
      {"nothing", [] { return true; }},
      {"a file", [&] {
         WriteFileOrDie(tmp_, Pattern(9000, 7));
         return true;
       }},
      {"a link to the recording", [&] { return test::MakeSymlink(clip_, tmp_); }},
      {"a hard link to the recording", [&] {
         std::filesystem::create_hard_link(clip_, tmp_);
         return true;
       }, true},
      {"a link elsewhere", [&] { return test::MakeSymlink(elsewhere, tmp_); }},
      {"a dangling link", [&] { return test::MakeSymlink(dir_.Join("none"), tmp_); }},
  };
  std::string left_out;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFileOrDie(elsewhere, old_dst_);
    if (!c.leave()) {
      left_out += std::string(left_out.empty() ? "" : ", ") + c.name;
      continue;
    }
    Error err = mp4WriteCopyFunc(dst_, Producer(clip_));
    if (c.moves_source) {
      EXPECT_EQ(err.message(), kMp4ChangedText);
      EXPECT_FALSE(FileExists(tmp_));
      EXPECT_EQ(ReadFileOrDie(clip_), original_);
      continue;
    }
    ASSERT_TRUE(err.ok()) << err.message();
    EXPECT_EQ(ReadFileOrDie(dst_), expected_);
    EXPECT_FALSE(FileExists(tmp_));
    EXPECT_FALSE(FileExists(dir_.Join("none")));
    EXPECT_EQ(ReadFileOrDie(clip_), original_);
    EXPECT_EQ(ReadFileOrDie(elsewhere), old_dst_);
  }
  ASSERT_TRUE(WriteInPlace().ok());
  EXPECT_EQ(ReadFileOrDie(clip_), ReadFileOrDie(dst_));
  if (!left_out.empty()) GTEST_SKIP() << "left out " << left_out << ": " << test::kNoSymlinks;
}

TEST_P(Mp4CopyTest, CopyTakesThePermissionBitsGiven) {
#ifdef _WIN32
  // Windows keeps one bit of them: read-only.
  ASSERT_TRUE(mp4WriteCopyFunc(dst_, Producer(clip_), 0444).ok());
  FileInfo info;
  ASSERT_TRUE(Stat(dst_, &info).ok());
  EXPECT_EQ(info.perm, 0444u);
#else
  ASSERT_TRUE(mp4WriteCopyFunc(dst_, Producer(clip_), 0600).ok());
  struct stat st = {};
  ASSERT_EQ(::stat(dst_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
#endif
}

// Larger than the copy buffer, so the bulk crosses buffer boundaries.
TEST_P(Mp4CopyTest, LargeSourceCopiesExactly) {
  const int64_t off = (3 << 20) + 12345;
  Bytes big = Pattern(static_cast<size_t>(off) + 100, 11);
  WriteFileOrDie(clip_, big);
  ASSERT_TRUE(mp4WriteCopyFunc(dst_, mp4WriteCopyStreaming(TargetOf(clip_), off, payload_)).ok());
  EXPECT_EQ(ReadFileOrDie(dst_), Concat(Bytes(big.begin(), big.begin() + off), payload_));
}

// Told at the start, after every step of the bulk, in order, up to the index.
TEST_P(Mp4CopyTest, ProgressHearsOfTheBulkInSteps) {
  const int64_t off = (40 << 20) + 7;
  Bytes big = Pattern(static_cast<size_t>(off) + 100, 13);
  WriteFileOrDie(clip_, big);
  const int64_t total = off + static_cast<int64_t>(payload_.size());
  std::vector<int64_t> done;
  auto progress = [&](int64_t d, int64_t t) {
    EXPECT_EQ(t, total);
    done.push_back(d);
  };
  ASSERT_TRUE(
      mp4WriteCopyFunc(dst_, mp4WriteCopyStreaming(TargetOf(clip_), off, payload_, progress)).ok());
  EXPECT_EQ(ReadFileOrDie(dst_), Concat(Bytes(big.begin(), big.begin() + off), payload_));
  ASSERT_GE(done.size(), 4u);
  EXPECT_EQ(done.front(), 0);
  EXPECT_EQ(done.back(), off);
  for (size_t i = 1; i < done.size(); ++i) EXPECT_GT(done[i], done[i - 1]);
}

// A sink that is not a file takes the plain read path.
TEST_P(Mp4CopyTest, ProducerFeedsAnySink) {
  struct MemorySink : Writer {
    Bytes data;
    Error Write(const void* p, size_t n) override {
      AppendBytes(&data, p, n);
      return Error();
    }
  } sink;
  ASSERT_TRUE(Producer(clip_)(sink).ok());
  EXPECT_EQ(sink.data, expected_);
}

TEST_P(Mp4CopyTest, FailedCopyLeavesNoTmpAndDestinationUnchanged) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    mp4CopyProducer producer;
    std::string want;
    std::function<Error()> still_valid = nullptr;
  };
  const std::string shortSrc = dir_.Join("short.mp4");
  WriteFileOrDie(shortSrc, Bytes(original_.begin(), original_.begin() + moov_off_ - 1000));
  const std::string gone = dir_.Join("gone.mp4");
  WriteFileOrDie(gone, original_);
  mp4CopyProducer gone_producer = Producer(gone);
  ASSERT_TRUE(std::filesystem::remove(gone));
  const mp4Target target = TargetOf(clip_);
  // The last case changes the source.
  std::vector<Case> cases = {
      {"producer error", nullptr, [](Writer&) { return Injected(); }, kInjected},
      {"shortened source", nullptr, Producer(shortSrc),
       Format("拷贝前 %d 字节时失败(已拷 %d): read %s: unexpected end of file", moov_off_,
              moov_off_ - 1000, shortSrc)},
      {"missing source", nullptr, gone_producer, "open " + gone + ": " + test::NoSuchFileText()},
      {"sync", [&] { FailAt(mp4Step::kCopySync); }, Producer(clip_), kInjected},
      {"close", [&] { FailAt(mp4Step::kCopyClose); }, Producer(clip_), kInjected},
      {"source grew before the rename",
       [&] {
         mp4Seams.step = [&](mp4Step s) {
           if (s == mp4Step::kCopyRename) test::WriteAtOrDie(clip_, original_.size(), Bytes{1});
           return Error();
         };
       },
       mp4WriteCopyStreaming(target, moov_off_, payload_), kMp4ChangedText,
       [&] { return mp4StillTarget(target); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    mp4Seams.step = nullptr;
    if (c.arrange) c.arrange();
    EXPECT_EQ(mp4WriteCopyFunc(dst_, c.producer, 0644, c.still_valid).message(), c.want);
    EXPECT_FALSE(FileExists(tmp_));
    EXPECT_EQ(ReadFileOrDie(dst_), old_dst_);
  }
  // Without an older file the destination must simply not appear.
  ASSERT_TRUE(std::filesystem::remove(dst_));
  mp4Seams.step = nullptr;
  EXPECT_FALSE(mp4WriteCopyFunc(dst_, Producer(shortSrc)).ok());
  EXPECT_FALSE(FileExists(dst_));
  EXPECT_FALSE(FileExists(tmp_));
}

TEST_P(Mp4CopyTest, RenameFailureIsRetriedThenCleanedUp) {
  const std::string blocked = dir_.Join("blocked");
  ASSERT_TRUE(std::filesystem::create_directory(blocked));
  WriteFileOrDie(blocked + "/inside", Bytes{1});
  Error err = mp4WriteCopyFunc(blocked, Producer(clip_));
  EXPECT_EQ(err.message().rfind("rename " + blocked + ".tmp " + blocked + ": ", 0), 0u)
      << err.message();
  EXPECT_EQ(sleeps_.size(), 7u);
  EXPECT_FALSE(FileExists(blocked + ".tmp"));
  EXPECT_EQ(ReadFileOrDie(blocked + "/inside"), Bytes{1});
}

}  // namespace
}  // namespace tavrel
