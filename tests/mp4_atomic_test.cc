#include "mp4_atomic.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "test_util.h"

namespace tavrel {
namespace {

using test::FileExists;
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
    case mp4Step::kCommitOpen: return "CommitOpen";
    case mp4Step::kCommitTruncate: return "CommitTruncate";
    case mp4Step::kCommitWrite: return "CommitWrite";
    case mp4Step::kCommitWriteRest: return "CommitWriteRest";
    case mp4Step::kCommitSync: return "CommitSync";
    case mp4Step::kSidecarRemove: return "SidecarRemove";
    case mp4Step::kCopySync: return "CopySync";
    case mp4Step::kCopyClose: return "CopyClose";
  }
  return "?";
}

#ifdef _WIN32
const char kNoFork[] = "a crash between two steps is simulated with fork(), which Windows lacks";
#define SKIP_WITHOUT_FORK() GTEST_SKIP() << kNoFork
#else
#define SKIP_WITHOUT_FORK() (void)0
#endif

// A recording whose new tail region is shorter than the old one, so a
// commit that forgot to truncate would leave stale bytes behind.
class Mp4AtomicTest : public ::testing::Test {
 protected:
  static constexpr int64_t kMoovOff = 4000;

  void SetUp() override {
    mp4Seams = {};
    mp4Seams.sleep = [this](int ms) { sleeps_.push_back(ms); };
    clip_ = dir_.Join("clip.mp4");
    sidecar_ = clip_ + ".moovfix";
    media_ = Pattern(kMoovOff, 1);
    original_ = Concat(media_, Pattern(2500, 2));
    payload_ = Pattern(1500, 3);
    expected_ = Concat(media_, payload_);
    WriteFileOrDie(clip_, original_);
  }
  void TearDown() override { mp4Seams = {}; }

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
      ASSERT_TRUE(mp4WriteInPlace(clip_, kMoovOff, payload_).ok());
    }
    EXPECT_EQ(ReadFileOrDie(clip_), expected_);
    EXPECT_FALSE(FileExists(sidecar_));
  }

  TempDir dir_;
  std::string clip_, sidecar_;
  Bytes media_, original_, payload_, expected_;
  std::vector<int> sleeps_;
};

// ---- sidecar format ----

TEST_F(Mp4AtomicTest, SidecarIsTheDocumentedImage) {
  WriteFileOrDie(sidecar_, Pattern(500, 9));  // an older, longer journal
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

TEST_F(Mp4AtomicTest, EmptyPayloadIsValid) {
  ASSERT_TRUE(mp4WriteSidecar(clip_, 7, Bytes()).ok());
  EXPECT_EQ(ReadFileOrDie(sidecar_).size(), 56u);
  int64_t off = 0;
  Bytes got = {1};
  ASSERT_TRUE(mp4ReadSidecar(clip_, &off, &got).ok());
  EXPECT_EQ(off, 7);
  EXPECT_TRUE(got.empty());
}

TEST_F(Mp4AtomicTest, ReadSidecarRejectsDamage) {
  ASSERT_TRUE(mp4WriteSidecar(clip_, kMoovOff, {'a', 'b', 'c'}).ok());
  const Bytes good = ReadFileOrDie(sidecar_);
  struct Case {
    const char* name;
    Bytes image;
    std::string want;
  } cases[] = {
      {"55 bytes", Bytes(good.begin(), good.begin() + 55), "sidecar 截断(头部不完整)"},
      {"magic 00 02", [&] { Bytes b = good; b[7] = 0x02; return b; }(), "sidecar 魔数不符"},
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

TEST_F(Mp4AtomicTest, NothingToRecover) {
  mp4Recovery r = mp4RecoverSidecar(dir_.Join("absent.mp4"));
  EXPECT_FALSE(r.Found || r.Replayed || r.Discarded);
  EXPECT_EQ(r.Message, "");
  EXPECT_TRUE(r.Err.ok());
}

TEST_F(Mp4AtomicTest, ValidSidecarIsReplayed) {
  ASSERT_TRUE(mp4WriteSidecar(clip_, kMoovOff, payload_).ok());
  mp4Recovery r = mp4RecoverSidecar(clip_);
  ASSERT_TRUE(r.Err.ok()) << r.Err.message();
  EXPECT_TRUE(r.Found && r.Replayed && !r.Discarded);
  EXPECT_EQ(r.Message, "发现上次未完成的写(moovOff=4000, 1,500 B)，已重放补完");
  EXPECT_EQ(ReadFileOrDie(clip_), expected_);
  EXPECT_FALSE(FileExists(sidecar_));
}

TEST_F(Mp4AtomicTest, ShortSidecarIsDiscarded) {
  WriteFileOrDie(sidecar_, Pattern(20, 5));
  mp4Recovery r = mp4RecoverSidecar(clip_);
  ASSERT_TRUE(r.Err.ok());
  EXPECT_TRUE(r.Found && r.Discarded && !r.Replayed);
  EXPECT_EQ(r.Message,
            "sidecar 损坏(sidecar 截断(头部不完整))，判定为上次崩在落盘之前，原文件未被改动，已丢弃");
  EXPECT_EQ(ReadFileOrDie(clip_), original_);
  EXPECT_FALSE(FileExists(sidecar_));
}

// A torn journal write can stop at any byte, and any payload or header byte
// may be wrong.  The moov offset field is the one part the checksum does not
// cover; its damage is refused further down only when it points outside.
TEST_F(Mp4AtomicTest, SidecarDamagedAnywhereIsDiscarded) {
  ASSERT_TRUE(mp4WriteSidecar(clip_, kMoovOff, Pattern(40, 4)).ok());
  const Bytes good = ReadFileOrDie(sidecar_);
  std::vector<std::pair<std::string, Bytes>> damaged;
  for (size_t n = 0; n < good.size(); ++n) {
    damaged.push_back({"cut at " + std::to_string(n), Bytes(good.begin(), good.begin() + n)});
  }
  for (size_t i = 0; i < good.size(); ++i) {
    if (i >= 8 && i < 16) continue;
    Bytes b = good;
    b[i] ^= 0x5a;
    damaged.push_back({"byte " + std::to_string(i) + " changed", b});
  }
  for (const auto& [name, image] : damaged) {
    WriteFileOrDie(sidecar_, image);
    mp4Recovery r = mp4RecoverSidecar(clip_);
    EXPECT_TRUE(r.Err.ok() && r.Found && r.Discarded && !r.Replayed) << name;
    EXPECT_EQ(r.Message.rfind("sidecar 损坏(sidecar ", 0), 0u) << name;
    EXPECT_FALSE(FileExists(sidecar_)) << name;
  }
  EXPECT_EQ(ReadFileOrDie(clip_), original_);
}

// A journal whose offset lies outside the file with the recording's name
// belongs to some other file: replaying it would pad that file with zeros
// and write an index over its end, or truncate at a negative size.
TEST_F(Mp4AtomicTest, SidecarPointingOutsideTheRecordingIsRefused) {
  const int64_t size = static_cast<int64_t>(original_.size());
  struct Case {
    int64_t off;
    std::string want;
  } cases[] = {
      {size + 1, "sidecar 的 moovOff=6501 不在原文件范围内(文件长 6,500 B)，未重放，已保留 "},
      {int64_t{1} << 56, "sidecar 的 moovOff=72057594037927936 不在原文件范围内(文件长 6,500 B)，未重放，已保留 "},
      {-1, "sidecar 的 moovOff=-1 不在原文件范围内(文件长 6,500 B)，未重放，已保留 "},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(mp4WriteSidecar(clip_, c.off, payload_).ok());
    const Bytes journal = ReadFileOrDie(sidecar_);
    mp4Recovery r = mp4RecoverSidecar(clip_);
    EXPECT_EQ(r.Err.message(), c.want + sidecar_);
    EXPECT_TRUE(r.Found && !r.Replayed && !r.Discarded && r.Message.empty());
    EXPECT_EQ(ReadFileOrDie(clip_), original_);
    EXPECT_EQ(ReadFileOrDie(sidecar_), journal);
  }
  // The offset at the very end is what a crash right after the truncation
  // leaves; it must still replay.
  ASSERT_TRUE(mp4WriteSidecar(clip_, size, payload_).ok());
  mp4Recovery r = mp4RecoverSidecar(clip_);
  EXPECT_TRUE(r.Err.ok() && r.Replayed);
  EXPECT_EQ(ReadFileOrDie(clip_), Concat(original_, payload_));
}

// A file of the sidecar's name larger than any journal this tool writes is
// not one of them: it is neither read into memory nor deleted.
TEST_F(Mp4AtomicTest, OversizedSidecarIsNeitherLoadedNorDiscarded) {
  ASSERT_TRUE(mp4WriteSidecar(clip_, kMoovOff, payload_).ok());
  const int64_t huge = (int64_t{2} << 30) + 57;  // sparse
  std::filesystem::resize_file(sidecar_, static_cast<uintmax_t>(huge));
  const std::string want = "sidecar 过大(2147483705 字节)，不是本工具写的";
  int64_t off = 0;
  Bytes got;
  EXPECT_EQ(mp4ReadSidecar(clip_, &off, &got).message(), want);
  mp4Recovery r = mp4RecoverSidecar(clip_);
  EXPECT_EQ(r.Err.message(), "读 sidecar 失败: " + want);
  EXPECT_TRUE(r.Found && !r.Replayed && !r.Discarded);
  EXPECT_EQ(std::filesystem::file_size(sidecar_), static_cast<uintmax_t>(huge));
  EXPECT_EQ(ReadFileOrDie(clip_), original_);
}

// Unreadable is not incomplete: the journal may hold the only copy of an
// index the recording has lost, so it is kept.
TEST_F(Mp4AtomicTest, UnreadableSidecarIsKept) {
  ASSERT_TRUE(std::filesystem::create_directory(sidecar_));
  mp4Recovery r = mp4RecoverSidecar(clip_);
  EXPECT_TRUE(r.Found && !r.Replayed && !r.Discarded);
#ifdef _WIN32
  const std::string op = "open ";  // a folder is refused at the open there
#else
  const std::string op = "read ";
#endif
  EXPECT_EQ(r.Err.message().rfind("读 sidecar 失败: " + op + sidecar_ + ": ", 0), 0u)
      << r.Err.message();
  EXPECT_TRUE(FileExists(sidecar_));
  EXPECT_EQ(ReadFileOrDie(clip_), original_);
}

TEST_F(Mp4AtomicTest, RecoveryFailuresKeepWhatIsNeeded) {
  struct Case {
    mp4Step step;
    bool damaged_journal;
    std::string want;
    bool sidecar_left, replayed;
  } cases[] = {
      {mp4Step::kCommitOpen, false, "重放 sidecar 失败: 打开原文件失败: " + kInjected, true, false},
      {mp4Step::kCommitTruncate, false, "重放 sidecar 失败: 截断到 4000 失败: " + kInjected, true, false},
      {mp4Step::kCommitWriteRest, false, "重放 sidecar 失败: 写新 moov 失败: " + kInjected, true, false},
      {mp4Step::kCommitSync, false, "重放 sidecar 失败: fsync 失败: " + kInjected, true, false},
      {mp4Step::kSidecarRemove, false, "重放成功但删除 sidecar 失败: " + kInjected, true, true},
      {mp4Step::kSidecarRemove, true, "sidecar 损坏且删除失败: sidecar 魔数不符 / " + kInjected, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(StepName(c.step));
    mp4Seams.step = nullptr;
    WriteFileOrDie(clip_, original_);
    if (c.damaged_journal) {
      WriteFileOrDie(sidecar_, Pattern(80, 6));
    } else {
      ASSERT_TRUE(mp4WriteSidecar(clip_, kMoovOff, payload_).ok());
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

TEST_F(Mp4AtomicTest, UninterruptedCommit) {
  ASSERT_TRUE(mp4WriteInPlace(clip_, kMoovOff, payload_).ok());
  EXPECT_EQ(ReadFileOrDie(clip_), expected_);
  EXPECT_FALSE(FileExists(sidecar_));
}

TEST_F(Mp4AtomicTest, CrashAtAnyStepIsCompletedByTheNextRun) {
  SKIP_WITHOUT_FORK();
  struct Case {
    mp4Step step;
    bool found, replayed;
  } cases[] = {
      {mp4Step::kSidecarCreate, false, false},  // nothing written yet
      {mp4Step::kSidecarWrite, true, false},    // empty journal: discarded
      {mp4Step::kSidecarSync, true, true},
      {mp4Step::kSidecarClose, true, true},
      {mp4Step::kCommitOpen, true, true},       // journal durable
      {mp4Step::kCommitTruncate, true, true},
      {mp4Step::kCommitWrite, true, true},      // truncated, no index
      {mp4Step::kCommitWriteRest, true, true},  // half the payload written
      {mp4Step::kCommitSync, true, true},
      {mp4Step::kSidecarRemove, true, true},    // committed, journal left
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(StepName(c.step));
    WriteFileOrDie(clip_, original_);
    CrashAt(c.step, [&] { mp4WriteInPlace(clip_, kMoovOff, payload_); });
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

TEST_F(Mp4AtomicTest, CrashDuringReplayIsReplayedAgain) {
  SKIP_WITHOUT_FORK();
  for (mp4Step step : {mp4Step::kCommitOpen, mp4Step::kCommitTruncate, mp4Step::kCommitWrite,
                       mp4Step::kCommitWriteRest, mp4Step::kCommitSync,
                       mp4Step::kSidecarRemove}) {
    SCOPED_TRACE(StepName(step));
    WriteFileOrDie(clip_, original_);
    ASSERT_TRUE(mp4WriteSidecar(clip_, kMoovOff, payload_).ok());
    CrashAt(step, [&] { mp4RecoverSidecar(clip_); });
    mp4Recovery r = mp4RecoverSidecar(clip_);
    EXPECT_TRUE(r.Err.ok() && r.Replayed);
    FinishLikeNextRun();
  }
}

TEST_F(Mp4AtomicTest, WriteErrorAtAnyStepLeavesRecordingUntouchedOrRecoverable) {
  const std::string kept = "（已保留 " + sidecar_ + "，重跑本工具会自动补完）";
  struct Case {
    mp4Step step;
    std::string want;  // empty: the commit reports success
    bool untouched;
  } cases[] = {
      {mp4Step::kSidecarCreate, "建 sidecar 失败: " + kInjected, true},
      {mp4Step::kSidecarWrite, "写 sidecar 失败: " + kInjected, true},
      {mp4Step::kSidecarSync, "sidecar fsync 失败: " + kInjected, true},
      {mp4Step::kSidecarClose, "关闭 sidecar 失败: " + kInjected, true},
      {mp4Step::kCommitOpen, "打开原文件失败: " + kInjected + kept, true},
      {mp4Step::kCommitTruncate, "截断到 4000 失败: " + kInjected + kept, true},
      {mp4Step::kCommitWrite, "写新 moov 失败: " + kInjected + kept, false},
      {mp4Step::kCommitWriteRest, "写新 moov 失败: " + kInjected + kept, false},
      {mp4Step::kCommitSync, "fsync 失败: " + kInjected + kept, false},
      {mp4Step::kSidecarRemove, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(StepName(c.step));
    WriteFileOrDie(clip_, original_);
    sleeps_.clear();
    FailAt(c.step);
    Error err = mp4WriteInPlace(clip_, kMoovOff, payload_);
    EXPECT_EQ(err.message(), c.want);
    if (!c.want.empty()) {
      EXPECT_EQ(err.Errno(), ENOSPC);
    }
    if (c.untouched) {
      EXPECT_EQ(ReadFileOrDie(clip_), original_);
    }
    if (c.step >= mp4Step::kCommitOpen) {
      EXPECT_TRUE(FileExists(sidecar_));
    }
    if (c.step == mp4Step::kSidecarRemove) {
      EXPECT_EQ(sleeps_.size(), 7u);
    }
    FinishLikeNextRun();
  }
}

// ---- retries ----

TEST_F(Mp4AtomicTest, RetryScheduleDoublesUpTo1280ms) {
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

TEST_F(Mp4AtomicTest, RetryRemoveOfMissingFileSucceedsAtOnce) {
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
  std::string dst_, tmp_;
  Bytes old_dst_;
};

TEST_F(Mp4CopyTest, CopyEqualsInPlaceResult) {
  WriteFileOrDie(tmp_, Pattern(9000, 7));  // leftover from an earlier run
  ASSERT_TRUE(mp4WriteCopyFunc(dst_, mp4WriteCopyStreaming(clip_, kMoovOff, payload_)).ok());
  EXPECT_EQ(ReadFileOrDie(dst_), expected_);
  EXPECT_FALSE(FileExists(tmp_));
  EXPECT_EQ(ReadFileOrDie(clip_), original_);
  ASSERT_TRUE(mp4WriteInPlace(clip_, kMoovOff, payload_).ok());
  EXPECT_EQ(ReadFileOrDie(clip_), ReadFileOrDie(dst_));
}

// Larger than the copy buffer, so the bulk crosses buffer boundaries.
TEST_F(Mp4CopyTest, LargeSourceCopiesExactly) {
  const int64_t off = (3 << 20) + 12345;
  Bytes big = Pattern(static_cast<size_t>(off) + 100, 11);
  WriteFileOrDie(clip_, big);
  ASSERT_TRUE(mp4WriteCopyFunc(dst_, mp4WriteCopyStreaming(clip_, off, payload_)).ok());
  EXPECT_EQ(ReadFileOrDie(dst_), Concat(Bytes(big.begin(), big.begin() + off), payload_));
}

// A sink that is not a file takes the plain read path.
TEST_F(Mp4CopyTest, ProducerFeedsAnySink) {
  struct MemorySink : Writer {
    Bytes data;
    Error Write(const void* p, size_t n) override {
      AppendBytes(&data, p, n);
      return Error();
    }
  } sink;
  ASSERT_TRUE(mp4WriteCopyStreaming(clip_, kMoovOff, payload_)(sink).ok());
  EXPECT_EQ(sink.data, expected_);
}

TEST_F(Mp4CopyTest, FailedCopyLeavesNoTmpAndDestinationUnchanged) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    mp4CopyProducer producer;
    std::string want;
  };
  const std::string shortSrc = dir_.Join("short.mp4");
  WriteFileOrDie(shortSrc, Pattern(3000, 1));
  std::vector<Case> cases = {
      {"producer error", nullptr, [](Writer&) { return Injected(); }, kInjected},
      {"shortened source", nullptr, mp4WriteCopyStreaming(shortSrc, kMoovOff, payload_),
       "拷贝前 4000 字节时失败(已拷 3000): read " + shortSrc + ": unexpected end of file"},
      {"missing source", nullptr, mp4WriteCopyStreaming(dir_.Join("gone.mp4"), kMoovOff, payload_),
       "open " + dir_.Join("gone.mp4") + ": " + test::NoSuchFileText()},
      {"sync", [&] { FailAt(mp4Step::kCopySync); },
       mp4WriteCopyStreaming(clip_, kMoovOff, payload_), kInjected},
      {"close", [&] { FailAt(mp4Step::kCopyClose); },
       mp4WriteCopyStreaming(clip_, kMoovOff, payload_), kInjected},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    mp4Seams.step = nullptr;
    if (c.arrange) c.arrange();
    EXPECT_EQ(mp4WriteCopyFunc(dst_, c.producer).message(), c.want);
    EXPECT_FALSE(FileExists(tmp_));
    EXPECT_EQ(ReadFileOrDie(dst_), old_dst_);
    EXPECT_EQ(ReadFileOrDie(clip_), original_);
  }
  // Without an older file the destination must simply not appear.
  ASSERT_TRUE(std::filesystem::remove(dst_));
  mp4Seams.step = nullptr;
  EXPECT_FALSE(mp4WriteCopyFunc(dst_, mp4WriteCopyStreaming(shortSrc, kMoovOff, payload_)).ok());
  EXPECT_FALSE(FileExists(dst_));
  EXPECT_FALSE(FileExists(tmp_));
}

TEST_F(Mp4CopyTest, RenameFailureIsRetriedThenCleanedUp) {
  const std::string blocked = dir_.Join("blocked");
  ASSERT_TRUE(std::filesystem::create_directory(blocked));
  WriteFileOrDie(blocked + "/inside", Bytes{1});
  Error err = mp4WriteCopyFunc(blocked, mp4WriteCopyStreaming(clip_, kMoovOff, payload_));
  EXPECT_EQ(err.message().rfind("rename " + blocked + ".tmp " + blocked + ": ", 0), 0u)
      << err.message();
  EXPECT_EQ(sleeps_.size(), 7u);
  EXPECT_FALSE(FileExists(blocked + ".tmp"));
  EXPECT_EQ(ReadFileOrDie(blocked + "/inside"), Bytes{1});
}

}  // namespace
}  // namespace tavrel
