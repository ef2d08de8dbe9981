// The real binary killed before each write, flush, allocation, truncation,
// rename and removal of an in-place optimize, and of the run that completes
// it: whatever the kill leaves, the next run must end byte for byte where an
// uninterrupted run ends, with no journal left.  Indexes that grow, keep
// their length and shrink, each canonical and in three spellings that do
// not re-serialise byte for byte.
//
// The kills come from strace's fault injection, so the binary under test is
// the one users run, with no hook of any kind.

#include <gtest/gtest.h>

#ifdef _WIN32
TEST(CrashSweepTest, NeedsStrace) { GTEST_SKIP() << "strace exists on Linux only"; }
#else

#include <unistd.h>

#include <string>
#include <vector>

#include "fixture.h"
#include "mp4/tail.h"
#include "mp4/atomic.h"
#include "test_util.h"

namespace tavrel {
namespace {

using test::FileExists;
using test::ReadFileOrDie;
using test::RunResult;
using test::RunTavrel;
using test::TempDir;
using test::WriteFileOrDie;

// Every call through which a run changes a file or a name.
const char* const kKillPoints[] = {"write",  "pwrite64",  "fsync",  "fdatasync",
                                   "ftruncate", "fallocate", "rename", "renameat",
                                   "renameat2", "unlink", "unlinkat"};

bool HaveStrace() { return ::access("/usr/bin/strace", X_OK) == 0; }

// Runs tavrel with its n-th call of syscall failing and the process killed
// as it returns, so the call itself never takes effect.  True when the kill
// happened; false when the run ended before its n-th such call.
bool RunKilledAt(const std::string& syscall, int n, const std::vector<std::string>& args) {
  std::vector<std::string> all = {"-f", "-qq", "-o", "/dev/null",
                                  // LeakSanitizer cannot work under a tracer.
                                  "-E", "ASAN_OPTIONS=detect_leaks=0", "-e", "trace=" + syscall,
                                  "-e", "inject=" + syscall + ":error=EIO:signal=KILL:when=" +
                                            std::to_string(n),
                                  TAVREL_BIN};
  all.insert(all.end(), args.begin(), args.end());
  RunResult r = test::Run("/usr/bin/strace", all);
  return r.status == -1 || r.status == 128 + 9;
}

test::RecordingPlan SmallMedia(test::RecordingPlan p) {
  p.video_sizes.assign(p.video_deltas.size(), 64);
  p.audio_sizes.assign(p.audio_deltas.size(), 16);
  return p;
}

// A repair that adds one run to the video timing (8 bytes), two runs, or
// none, and one that removes runs (full mode).
test::RecordingPlan OneZero() { return SmallMedia(test::OneZeroRecording()); }
test::RecordingPlan TwoZeros() {
  test::RecordingPlan p = OneZero();
  p.video_deltas[100] = 0;
  p.video_deltas[101] = 2002;
  return p;
}
test::RecordingPlan SameRuns() { return SmallMedia(test::DeviceRecording(10)); }

// Spellings of an index that parsing and writing again do not reproduce:
// the rewritten index loses the terminators (4 bytes each) or the long size
// header (8 bytes).
test::RecordingPlan UdtaTerminator(test::RecordingPlan plan) {
  plan.udta = false;
  Bytes udta = test::Udta();
  plan.extra_moov.push_back(
      test::Box("udta", test::Cat({Bytes(udta.begin() + 8, udta.end()), test::U32s({0})})));
  return plan;
}
test::RecordingPlan MoovTerminator(test::RecordingPlan plan) {
  plan.extra_moov.push_back(test::U32s({0}));
  return plan;
}
Bytes MoovSize64(const test::RecordingPlan& plan) {
  test::Recording rec = test::BuildRecording(plan);
  Bytes all = test::RecordingBytes(plan);
  Bytes body(rec.moov.begin() + 8, rec.moov.end());
  Bytes head(all.begin(), all.begin() + static_cast<int64_t>(rec.moov_off));
  return test::Cat({head, test::Box64("moov", body), rec.tail});
}

struct Input {
  const char* name;
  Bytes bytes;
  std::vector<std::string> flags;
  int growth;  // sign of the new length minus the old
};

std::vector<Input> Inputs() {
  const std::vector<std::string> full = {"--full"};
  auto bytes = [](const test::RecordingPlan& p) { return test::RecordingBytes(p); };
  return {
      {"LongerCanonical", bytes(OneZero()), {}, 1},
      {"SameLengthCanonical", bytes(SameRuns()), {}, 0},
      {"ShorterCanonical", bytes(SameRuns()), full, -1},
      {"LongerUdtaTerminator", bytes(UdtaTerminator(OneZero())), {}, 1},
      {"ShorterUdtaTerminator", bytes(UdtaTerminator(SameRuns())), {}, -1},
      {"LongerMoovTerminator", bytes(MoovTerminator(OneZero())), {}, 1},
      {"ShorterMoovTerminator", bytes(MoovTerminator(SameRuns())), {}, -1},
      {"SameLengthBothTerminators", bytes(MoovTerminator(UdtaTerminator(OneZero()))), {}, 0},
      {"LongerMoovSize64", MoovSize64(TwoZeros()), {}, 1},
      {"SameLengthMoovSize64", MoovSize64(OneZero()), {}, 0},
      {"ShorterMoovSize64", MoovSize64(SameRuns()), {}, -1},
  };
}

class CrashSweepTest : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    if (!HaveStrace()) GTEST_SKIP() << "strace is not installed";
    shape_ = Inputs()[GetParam()];
    before_ = shape_.bytes;
    path_ = dir_.Join("clip.mp4");
    WriteFileOrDie(path_, before_);
    RunResult r = RunTavrel(Args());
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    after_ = ReadFileOrDie(path_);
    ASSERT_NE(after_, before_);
    const int64_t diff = static_cast<int64_t>(after_.size()) - static_cast<int64_t>(before_.size());
    ASSERT_EQ((diff > 0) - (diff < 0), shape_.growth) << diff;
  }

  std::vector<std::string> Args() const {
    std::vector<std::string> a = {"optimize"};
    a.insert(a.end(), shape_.flags.begin(), shape_.flags.end());
    a.push_back(path_);
    return a;
  }

  // The next run ends where an uninterrupted one does.
  void ExpectNextRunCompletes(const std::string& where) {
    RunResult r = RunTavrel(Args());
    EXPECT_EQ(r.status, 0) << where << "\n" << r.out << r.err;
    EXPECT_TRUE(ReadFileOrDie(path_) == after_) << where;
    EXPECT_FALSE(FileExists(mp4SidecarPath(path_))) << where;
    EXPECT_FALSE(FileExists(mp4SidecarShortPath(path_))) << where;
  }

  // Kills the run given by args at every kill point in turn; after each,
  // check(where).  Returns how many kills there were.
  template <typename Setup, typename Check>
  int Sweep(Setup setup, const std::vector<std::string>& args, Check check) {
    int kills = 0;
    for (const char* syscall : kKillPoints) {
      for (int n = 1;; ++n) {
        setup();
        const std::string where = std::string(syscall) + " #" + std::to_string(n);
        if (!RunKilledAt(syscall, n, args)) break;
        ++kills;
        check(where);
        if (::testing::Test::HasFailure()) return kills;
      }
    }
    return kills;
  }

  TempDir dir_;
  Input shape_;
  std::string path_;
  Bytes before_, after_;
};

TEST_P(CrashSweepTest, EveryKillOfACommitIsCompletedByTheNextRun) {
  const int kills = Sweep([&] { WriteFileOrDie(path_, before_); }, Args(),
                          [&](const std::string& where) { ExpectNextRunCompletes(where); });
  // Journal: write, flush, folder flush; recording: at least two writes and a
  // flush; the removal.
  EXPECT_GE(kills, 7);
}

TEST_P(CrashSweepTest, EveryKillOfTheRunThatCompletesACommitIsCompletedAgain) {
  // A commit stopped before it wrote over the old index (grown, if the
  // index grows), then torn as a power loss tears a write: the first half
  // of the bytes that differ new, the rest old.
  WriteFileOrDie(path_, before_);
  ASSERT_TRUE(RunKilledAt("pwrite64", shape_.growth > 0 ? 2 : 1, Args()));
  Bytes torn = ReadFileOrDie(path_);
  const Bytes journal = ReadFileOrDie(mp4SidecarPath(path_));
  std::vector<size_t> differ;
  for (size_t i = 0; i < std::min(torn.size(), after_.size()); ++i) {
    if (torn[i] != after_[i]) differ.push_back(i);
  }
  ASSERT_GE(differ.size(), 2u);
  for (size_t k = 0; k < differ.size() / 2; ++k) torn[differ[k]] = after_[differ[k]];
  ASSERT_NE(torn, before_);
  ASSERT_NE(torn, after_);
  const int kills = Sweep(
      [&] {
        WriteFileOrDie(path_, torn);
        WriteFileOrDie(mp4SidecarPath(path_), journal);
      },
      Args(), [&](const std::string& where) { ExpectNextRunCompletes(where); });
  EXPECT_GE(kills, 3);
}

// States that an interrupted run of this journal cannot leave: another
// recording of the same name, whose index sits at the same offset with the
// same size; bytes an editor appended after the crash; a recording cut short
// or extended.  Nothing is written, the journal stays, and the run says so.
TEST_P(CrashSweepTest, StatesOfAnotherRecordingAreRefusedByteForByte) {
  WriteFileOrDie(path_, before_);
  ASSERT_TRUE(RunKilledAt("pwrite64", shape_.growth > 0 ? 3 : 2, Args()));
  const Bytes torn = ReadFileOrDie(path_);
  const Bytes journal = ReadFileOrDie(mp4SidecarPath(path_));
  // The same layout with other sample sizes: an index of the same length
  // at the same offset that describes other media.
  Bytes other = before_;
  for (size_t i = before_.size() - 200; i < before_.size(); i += 13) other[i] ^= 0x11;
  Bytes appended = torn;
  AppendBytes(&appended, "\0\0\0\x18uuid0123456789abcdef", 24);
  struct Case {
    const char* name;
    Bytes file;
  } cases[] = {
      {"another recording of the same name", other},
      {"bytes appended after the crash", appended},
      {"cut short", Bytes(torn.begin(), torn.end() - 1000)},
      {"extended", test::Cat({after_, Bytes(4096, 0)})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFileOrDie(path_, c.file);
    WriteFileOrDie(mp4SidecarPath(path_), journal);
    RunResult r = RunTavrel(Args());
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("does not belong to this recording"), std::string::npos) << r.err;
    EXPECT_TRUE(ReadFileOrDie(path_) == c.file);
    EXPECT_TRUE(ReadFileOrDie(mp4SidecarPath(path_)) == journal);
  }
}

// An earlier build's journal (its commit cut the recording at the offset,
// then wrote): from the states that sequence leaves, a run killed at any
// step while it completes the journal is completed again by the next.
TEST_P(CrashSweepTest, EveryKillWhileAFormerJournalIsCompletedIsCompletedAgain) {
  // Its rule reads the old index as a whole; one spelling beside the
  // canonical one is enough to show that spelling does not matter.
  const std::string name = shape_.name;
  if (name.find("Canonical") == std::string::npos && name.find("Size64") == std::string::npos) {
    GTEST_SKIP() << "covered by the canonical and the 64-bit-size spellings";
  }
  mp4File parsed;
  WriteFileOrDie(path_, before_);
  ASSERT_TRUE(mp4OpenTail(path_, &parsed).ok());
  const auto off = static_cast<int64_t>(parsed.MoovOff);
  const Bytes head(before_.begin(), before_.begin() + off);
  const Bytes payload(after_.begin() + off, after_.end());
  ASSERT_TRUE(test::Cat({head, payload}) == after_);
  const Bytes journal = test::V1JournalImage(off, payload);
  const Bytes half = test::Cat({head, Bytes(payload.begin(), payload.begin() + 100)});
  for (const Bytes* state : {static_cast<const Bytes*>(&before_), &half}) {
    const int kills = Sweep(
        [&] {
          WriteFileOrDie(path_, *state);
          WriteFileOrDie(mp4SidecarPath(path_), journal);
        },
        Args(), [&](const std::string& where) { ExpectNextRunCompletes(where); });
    EXPECT_GE(kills, 3);
  }
}

INSTANTIATE_TEST_SUITE_P(Indexes, CrashSweepTest, ::testing::Range(0, 11),
                         [](const auto& info) { return Inputs()[info.param].name; });

}  // namespace
}  // namespace tavrel

#endif
