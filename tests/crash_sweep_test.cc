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

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "cli/ui_client.h"
#include "fixture.h"
#include "mp4/tail.h"
#include "mp4/atomic.h"
#include "mp4/probe.h"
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
const std::vector<const char*> kKillPoints = {"write",     "pwrite64",  "fsync",  "fdatasync",
                                              "ftruncate", "fallocate", "rename", "renameat",
                                              "renameat2", "unlink",    "unlinkat"};
// Those through which a commit changes the recording.
const std::vector<const char*> kRecordingWrites = {"pwrite64", "ftruncate", "fallocate"};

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
  int Sweep(Setup setup, const std::vector<std::string>& args, Check check,
            const std::vector<const char*>& points = kKillPoints) {
    int kills = 0;
    for (const char* syscall : points) {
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

// ---- torn indexes without their journal ----

// One call through which the commit changes the recording, as strace saw it.
struct WriteCall {
  enum Kind { kWrite, kTruncate } kind;
  int64_t off = 0;  // kWrite only
  int64_t len = 0;  // bytes written, or the length cut to
};

// The calls of an uninterrupted run of args that change the file at path,
// in order; strace names each descriptor's file (-y).
std::vector<WriteCall> RecordWrites(const std::string& path, const std::vector<std::string>& args,
                                    const TempDir& dir) {
  const std::string log = dir.Join("writes.log");
  std::vector<std::string> all = {"-f", "-qq", "-y", "-o", log, "-E", "ASAN_OPTIONS=detect_leaks=0",
                                  "-e", "trace=pwrite64,ftruncate", TAVREL_BIN};
  all.insert(all.end(), args.begin(), args.end());
  RunResult r = test::Run("/usr/bin/strace", all);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  const Bytes text = ReadFileOrDie(log);
  std::istringstream lines(std::string(text.begin(), text.end()));
  const std::regex write_re("pwrite64\\(\\d+<" + path + ">, .*, (\\d+), (\\d+)\\) = (\\d+)");
  const std::regex cut_re("ftruncate\\(\\d+<" + path + ">, (\\d+)\\) = 0");
  std::vector<WriteCall> calls;
  std::smatch m;
  for (std::string line; std::getline(lines, line);) {
    if (std::regex_search(line, m, write_re)) {
      EXPECT_EQ(m[1], m[3]) << line;
      calls.push_back({WriteCall::kWrite, std::stoll(m[2]), std::stoll(m[1])});
    } else if (std::regex_search(line, m, cut_re)) {
      calls.push_back({WriteCall::kTruncate, 0, std::stoll(m[1])});
    }
  }
  return calls;
}

// Hands every state those calls pass through to visit, a power loss
// keeping any prefix of a write: before each call, and within each write
// after every byte that changes the file.  The bytes written are the new
// file's.
template <typename Visit>
void ForEachTornState(const Bytes& before, const Bytes& after,
                      const std::vector<WriteCall>& calls, Visit visit) {
  Bytes now = before;
  for (const WriteCall& c : calls) {
    visit(now);
    if (c.kind == WriteCall::kTruncate) {
      now.resize(static_cast<size_t>(c.len));
      continue;
    }
    for (int64_t k = 0; k < c.len; k++) {
      const size_t at = static_cast<size_t>(c.off + k);
      if (now.size() > at && now[at] == after[at]) continue;
      if (now.size() <= at) now.resize(at + 1);
      now[at] = after[at];
      visit(now);
    }
  }
  EXPECT_TRUE(now == after) << "the recorded writes do not make the optimized file";
}

// Whether every sample the index counts lies inside a media box of the
// file, worked out here sample by sample and apart from the tool's own
// check.  Reads only what the tables hold.
bool WholeIndex(const Bytes& file, const mp4File& f) {
  std::vector<std::pair<uint64_t, uint64_t>> media;
  for (uint64_t pos = 0; pos + 8 <= file.size();) {
    uint64_t size = GetU32(&file[pos]);
    if (size < 8 || pos + size > file.size()) break;
    if (std::memcmp(&file[pos + 4], "mdat", 4) == 0) media.push_back({pos + 8, pos + size});
    pos += size;
  }
  auto in_media = [&](uint64_t off, uint64_t len) {
    for (const auto& [from, to] : media) {
      if (off >= from && off <= to && len <= to - off) return true;
    }
    return false;
  };
  // The entries of a table, each of per words of width bytes.
  auto words = [](const mp4Atom* box, size_t head, size_t width, size_t per = 1) {
    std::vector<uint64_t> out;
    if (box == nullptr || box->Payload.size() < head) return out;
    const uint8_t* p = box->Payload.data();
    const uint64_t n = GetU32(p + head - 4) * per;
    for (uint64_t i = 0; i < n && head + (i + 1) * width <= box->Payload.size(); i++) {
      out.push_back(width == 4 ? GetU32(p + head + 4 * i) : GetU64(p + head + 8 * i));
    }
    return out;
  };
  for (const mp4Atom* trak : f.Moov->FindAll("trak")) {
    const mp4Atom* stbl = trak->Find("mdia/minf/stbl");
    const mp4Atom* stsz = Find(stbl, "stsz");
    if (stsz == nullptr || stsz->Payload.size() < 12) return false;
    const uint32_t constant = GetU32(stsz->Payload.data() + 4);
    std::vector<uint64_t> sizes = words(stsz, 12, 4);
    if (constant != 0) sizes.assign(GetU32(stsz->Payload.data() + 8), constant);
    std::vector<uint64_t> chunks = words(Find(stbl, "stco"), 8, 4);
    if (Find(stbl, "co64") != nullptr) chunks = words(Find(stbl, "co64"), 8, 8);
    const std::vector<uint64_t> stsc = words(Find(stbl, "stsc"), 8, 4, 3);
    size_t sample = 0;
    for (size_t c = 1; c <= chunks.size() && sample < sizes.size(); c++) {
      uint64_t per = 0;
      bool found = false;
      for (size_t e = 0; e + 3 <= stsc.size(); e += 3) {
        if (stsc[e] <= c) per = stsc[e + 1], found = true;
      }
      if (!found) return false;
      uint64_t off = chunks[c - 1];
      for (uint64_t k = 0; k < per && sample < sizes.size(); k++, sample++) {
        if (!in_media(off, sizes[sample])) return false;
        off += sizes[sample];
      }
    }
    if (sample != sizes.size()) return false;
  }
  return true;
}

enum class Verdict { kUnreadable, kDamaged, kNotOurs, kOptimal, kCanOptimize };

// What check says of a recording, from its record as check builds it.
Verdict VerdictOf(const mp4File& f) {
  if (!f.Damage.empty()) return Verdict::kDamaged;  // the probe's IndexDamage
  mp4Probe probe = mp4DoProbe(f, f.FileSize, "");
  if (!probe.Recognized) return Verdict::kNotOurs;
  return clientOpportunities(probe).empty() ? Verdict::kOptimal : Verdict::kCanOptimize;
}

const char* VerdictName(Verdict v) {
  switch (v) {
    case Verdict::kUnreadable: return "it cannot read it";
    case Verdict::kDamaged: return "INDEX DAMAGED";
    case Verdict::kNotOurs: return "not a Kestrane recording";
    case Verdict::kOptimal: return "ALREADY OPTIMAL";
    case Verdict::kCanOptimize: return "CAN BE OPTIMIZED";
  }
  return "";
}

// What the binary's check report says.
Verdict VerdictIn(const std::string& out) {
  auto says = [&](const char* text) { return out.find(text) != std::string::npos; };
  return says("INDEX DAMAGED")      ? Verdict::kDamaged
         : says("ALREADY OPTIMAL")  ? Verdict::kOptimal
         : says("CAN BE OPTIMIZED") ? Verdict::kCanOptimize
         : says("not a Kestrane")   ? Verdict::kNotOurs
                                    : Verdict::kUnreadable;
}

// Every state a commit can leave, killed at each of its writes into the
// recording or torn by a power loss at any byte of each, and then found
// without its journal: it holds the old or the new index, or check reports
// it damaged (or cannot read it at all), or it is an index whose every
// sample lies in the media, which is judged like any other.  Never
// "optimal" or "can be optimized" otherwise.
TEST_P(CrashSweepTest, EveryTornIndexWithoutItsJournalIsOldNewDamagedOrWhole) {
  mp4File old_file, new_file;
  WriteFileOrDie(path_, before_);
  ASSERT_TRUE(mp4OpenTail(path_, &old_file).ok());
  const std::vector<WriteCall> calls = RecordWrites(path_, Args(), dir_);
  ASSERT_FALSE(calls.empty());
  ASSERT_TRUE(ReadFileOrDie(path_) == after_);
  ASSERT_TRUE(mp4OpenTail(path_, &new_file).ok());
  const size_t off = static_cast<size_t>(old_file.MoovOff);
  auto holds = [&](const Bytes& state, const mp4File& index) {
    const size_t n = index.MoovBytes.size();
    return state.size() >= off + n &&
           std::equal(index.MoovBytes.begin(), index.MoovBytes.end(),
                      state.begin() + static_cast<std::ptrdiff_t>(off));
  };

  int old_or_new = 0, damaged = 0, unreadable = 0, whole = 0;
  // state is on disk; told is what the binary said of it, when it was run.
  auto judge = [&](const Bytes& state, std::optional<Verdict> told, const std::string& where) {
    if (holds(state, old_file) || holds(state, new_file)) return ++old_or_new, void();
    mp4File f;
    const bool parsed = mp4OpenTail(path_, &f).ok() && f.Moov != nullptr;
    if (parsed && WholeIndex(state, f)) return ++whole, void();
    const Verdict v = told ? *told : parsed ? VerdictOf(f) : Verdict::kUnreadable;
    EXPECT_TRUE(v == Verdict::kDamaged || v == Verdict::kUnreadable)
        << where << ": a sample lies outside the media, and check says " << VerdictName(v);
    ++(v == Verdict::kDamaged ? damaged : unreadable);
  };

  // The binary killed at each write into the recording (the tears below
  // pass through the same states, in every spelling).
  if (std::string(shape_.name).find("Canonical") != std::string::npos) {
    auto check = [&](const std::string& where) {
      for (const std::string& j : {mp4SidecarPath(path_), mp4SidecarShortPath(path_)}) {
        std::remove(j.c_str());
      }
      judge(ReadFileOrDie(path_), VerdictIn(RunTavrel({"check", path_}).out), where);
    };
    Sweep([&] { WriteFileOrDie(path_, before_); }, Args(), check, kRecordingWrites);
  }
  // Torn at every byte.  Only the bytes from the index on ever differ: they
  // are put in place, and the length, for each state that needs reading.
  WriteFileOrDie(path_, before_);
  const int fd = ::open(path_.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  int n = 0;
  ForEachTornState(before_, after_, calls, [&](const Bytes& state) {
    if (HasFailure()) return;
    if (holds(state, old_file) || holds(state, new_file)) return ++old_or_new, void();
    const size_t len = state.size() - off;
    ASSERT_EQ(::pwrite(fd, state.data() + off, len, static_cast<off_t>(off)),
              static_cast<ssize_t>(len));
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(state.size())), 0);
    judge(state, std::nullopt, "torn state " + std::to_string(++n));
  });
  ::close(fd);
  std::printf("states: %d the old or the new index, %d damaged, %d unreadable, %d whole\n",
              old_or_new, damaged, unreadable, whole);
}

INSTANTIATE_TEST_SUITE_P(Indexes, CrashSweepTest, ::testing::Range(0, 11),
                         [](const auto& info) { return Inputs()[info.param].name; });

}  // namespace
}  // namespace tavrel

#endif
