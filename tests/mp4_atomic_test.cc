#include "mp4/atomic.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "platform/sha256.h"
#include "base/text.h"
#include "fixture.h"
#include "test_util.h"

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
    case mp4Step::kCommitReread: return "CommitReread";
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
// repair would give it (the same media, even durations).  Longer swaps the
// two roles, so that the new index is the longer one; SameLength changes a
// time stamp only.
enum class Shape { kShorter, kSameLength, kLonger };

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

Repair MakeRepair(Shape shape) {
  RecordingPlan from = Jittery(shape != Shape::kLonger), to = Jittery(shape == Shape::kLonger);
  if (shape == Shape::kSameLength) {
    to = from;
    to.modification_time = 12345;
  }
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

class Mp4AtomicTest : public ::testing::TestWithParam<Shape> {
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
    old_ = Bytes(original_.begin() + moov_off_, original_.end());
    WriteFileOrDie(clip_, original_);
  }
  void TearDown() override { mp4Seams = {}; }

  mp4Change Change() const { return mp4TailChange(moov_off_, old_, payload_); }
  Error WriteInPlace() { return mp4WriteInPlace(TargetOf(clip_), moov_off_, {old_}, payload_); }
  void Journal() {
    std::string at;
    ASSERT_TRUE(mp4WriteSidecar(clip_, Change(), 0644, &at).ok());
    ASSERT_EQ(at, sidecar_);
  }
  bool Grows() const { return expected_.size() > original_.size(); }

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
  Bytes original_, payload_, expected_, old_;
  int64_t moov_off_ = 0;
  std::vector<int> sleeps_;
};

INSTANTIATE_TEST_SUITE_P(NewIndex, Mp4AtomicTest,
                         ::testing::Values(Shape::kShorter, Shape::kSameLength, Shape::kLonger),
                         [](const auto& info) {
                           switch (info.param) {
                             case Shape::kShorter: return "Shorter";
                             case Shape::kSameLength: return "SameLength";
                             case Shape::kLonger: return "Longer";
                           }
                           return "?";
                         });

// ---- journal format ----

TEST_P(Mp4AtomicTest, SidecarIsTheDocumentedImage) {
  const Bytes old = {'x', 'y'}, now = {'a', 'b', 'c'}, field = {1, 2, 3, 4}, size = {5, 6, 7, 8};
  mp4Change c;
  c.LenBefore = 0x0102030405060708;
  c.LenAfter = c.LenBefore + 1;
  c.Edits = {{40, field, size}, {c.LenBefore - 2, old, now}};
  c.Op = mp4Operation::kUndo;
  c.Media = {16, 0x0a0b, {}};
  c.Media.Sum[0] = 0xee;
  c.Media.Sum[31] = 0xdd;
  std::string at;
  ASSERT_TRUE(mp4WriteSidecar(clip_, c, 0644, &at).ok());

  Bytes want = {'T', 'A', 'V', 'R', 'E', 'L', 0x00, 0x03};
  AppendU64(&want, 0x0102030405060708);
  AppendU64(&want, 0x0102030405060709);
  AppendU32(&want, 2);
  AppendU32(&want, 3);
  Bytes rest;
  AppendU64(&rest, 16);
  AppendU64(&rest, 0x0a0b);
  AppendBytes(&rest, c.Media.Sum.data(), c.Media.Sum.size());
  for (uint64_t v : {uint64_t{40}, uint64_t{4}, uint64_t{4}, uint64_t{0x0102030405060706},
                     uint64_t{2}, uint64_t{3}}) {
    AppendU64(&rest, v);
  }
  rest = test::Cat({rest, field, size, old, now});
  Sha256 sha;
  sha.Update(want.data(), 32);
  sha.Update(rest.data(), rest.size());
  Digest d = sha.Final();
  want = test::Cat({want, Bytes(d.begin(), d.end()), rest});
  EXPECT_EQ(ReadFileOrDie(sidecar_), want);

  mp4Journal j;
  ASSERT_TRUE(mp4ReadSidecar(sidecar_, &j).ok());
  EXPECT_EQ(j.Version, 3);
  EXPECT_EQ(j.Change.Op, mp4Operation::kUndo);
  EXPECT_EQ(j.Change.Media, c.Media);
  EXPECT_EQ(j.Change.LenBefore, c.LenBefore);
  EXPECT_EQ(j.Change.LenAfter, c.LenAfter);
  ASSERT_EQ(j.Change.Edits.size(), 2u);
  EXPECT_EQ(j.Change.Edits[1].Off, c.LenBefore - 2);
  EXPECT_EQ(Bytes(j.Change.Edits[1].New.begin(), j.Change.Edits[1].New.end()), now);
  EXPECT_EQ(Bytes(j.Change.Edits[0].Old.begin(), j.Change.Edits[0].Old.end()), field);
  EXPECT_EQ(mp4SidecarPath("a/clip.mp4"), "a/clip.mp4.moovfix");
  mp4Operation waiting = mp4Operation::kOptimize;
  EXPECT_TRUE(mp4JournalPending(clip_, &waiting));
  EXPECT_EQ(waiting, mp4Operation::kUndo);

  // Format 2, which earlier builds wrote, reads as an optimize's journal
  // without a fingerprint.
  Bytes v2 = {'T', 'A', 'V', 'R', 'E', 'L', 0x00, 0x02};
  AppendU64(&v2, 0x0102030405060708);
  AppendU64(&v2, 0x0102030405060709);
  AppendU32(&v2, 2);
  AppendU32(&v2, 0);
  Bytes table(rest.begin() + 48, rest.end());
  Sha256 sha2;
  sha2.Update(v2.data(), 32);
  sha2.Update(table.data(), table.size());
  d = sha2.Final();
  WriteFileOrDie(sidecar_, test::Cat({v2, Bytes(d.begin(), d.end()), table}));
  ASSERT_TRUE(mp4ReadSidecar(sidecar_, &j).ok());
  EXPECT_EQ(j.Version, 2);
  EXPECT_EQ(j.Change.Op, mp4Operation::kOptimize);
  EXPECT_EQ(j.Change.Media.Len, 0);
  ASSERT_EQ(j.Change.Edits.size(), 2u);
  EXPECT_EQ(Bytes(j.Change.Edits[1].Old.begin(), j.Change.Edits[1].Old.end()), old);
  EXPECT_TRUE(mp4JournalPending(clip_, &waiting));
  EXPECT_EQ(waiting, mp4Operation::kOptimize);
}

// Changes this tool never makes are refused before anything is written.
TEST_P(Mp4AtomicTest, ChangesOfAnotherShapeAreRefused) {
  const Bytes two = {1, 2}, three = {1, 2, 3};
  auto change = [](int64_t before, int64_t after, std::vector<mp4Edit> edits) {
    mp4Change c;
    c.LenBefore = before;
    c.LenAfter = after;
    c.Edits = std::move(edits);
    return c;
  };
  struct Case {
    const char* name;
    mp4Change change;
  } cases[] = {
      {"no edit", change(10, 10, {})},
      {"overlapping edits", change(10, 10, {{2, two, two}, {3, two, two}})},
      {"an inner edit changes length", change(10, 11, {{2, two, three}, {8, two, two}})},
      {"a resize not at the end", change(10, 11, {{2, two, three}})},
      {"past the end", change(10, 10, {{9, two, two}})},
      {"negative length", change(-1, 10, {{0, two, two}})},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(mp4CheckChange(c.change).ok()) << c.name;
    EXPECT_FALSE(mp4WriteChange(TargetOf(clip_), c.change).ok()) << c.name;
  }
  const Bytes four = {1, 2, 3, 4};
  EXPECT_TRUE(mp4CheckChange(change(10, 12, {{2, two, two}, {8, two, four}})).ok());
  EXPECT_EQ(ReadFileOrDie(clip_), original_);
  EXPECT_FALSE(FileExists(sidecar_));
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
    std::string at;
    Error err = mp4WriteSidecar(clip_, Change(), 0644, &at);
    EXPECT_EQ(err.message(), "建 sidecar 失败: open " + sidecar_ + ": " + test::FileExistsText());
    EXPECT_EQ(ReadFileOrDie(sidecar_), Pattern(500, 9));
  }
  EXPECT_EQ(ReadFileOrDie(elsewhere), Pattern(500, 9));
}

TEST_P(Mp4AtomicTest, ReadSidecarRejectsDamage) {
  const Bytes good = [&] {
    Journal();
    return ReadFileOrDie(sidecar_);
  }();
  const int64_t n = static_cast<int64_t>(good.size());
  const std::string not_ours = sidecar_ + " is not a journal this version of tavrel can use (";
  const std::string kept = ") - it and the recording were left as they are; move it elsewhere and run again";
  auto changed = [&](size_t at, uint8_t to) {
    Bytes b = good;
    b[at] = to;
    return b;
  };
  struct Case {
    const char* name;
    Bytes image;
    std::string want;
  } cases[] = {
      {"63 bytes", Bytes(good.begin(), good.begin() + 63), "sidecar 截断(头部不完整)"},
      {"a prefix of the magic", Bytes(good.begin(), good.begin() + 5), "sidecar 截断(头部不完整)"},
      {"10 bytes extra", Concat(good, Bytes(10, 0)),
       Format("sidecar 截断(声明 %d 字节，实有 %d)", n, n + 10)},
      {"cut before the end", Bytes(good.begin(), good.end() - 1),
       Format("sidecar 截断(声明 %d 字节，实有 %d)", n, n - 1)},
      {"a length changed", changed(8, good[8] ^ 1), "sidecar 校验和不符"},
      {"flipped new byte", changed(good.size() - 3, good[good.size() - 3] ^ 1), "sidecar 校验和不符"},
      {"flipped digest", changed(40, good[40] ^ 1), "sidecar 校验和不符"},
      {"version 4", changed(7, 4), not_ours + "its format 4 is of a later version" + kept},
      {"an operation this build does not know", [&] {
         Bytes b = changed(31, 9);
         Sha256 sha;
         sha.Update(b.data(), 32);
         sha.Update(b.data() + 64, b.size() - 64);
         Digest d = sha.Final();
         std::copy(d.begin(), d.end(), b.begin() + 32);
         return b;
       }(), not_ours + "its header is malformed" + kept},
      {"the operation torn", changed(31, 9), "sidecar 校验和不符"},
      {"not a journal", Pattern(100, 3), not_ours + "sidecar 魔数不符" + kept},
      {"format 1, 55 bytes", Bytes(55, 0), not_ours + "sidecar 魔数不符" + kept},
      {"format 1, cut", [&] {
         Bytes b = test::V1JournalImage(moov_off_, {'a', 'b', 'c'});
         b.pop_back();
         return b;
       }(), "sidecar 截断(声明 3 字节，实有 2)"},
  };
  for (const Case& c : cases) {
    WriteFileOrDie(sidecar_, c.image);
    mp4Journal j;
    EXPECT_EQ(mp4ReadSidecar(sidecar_, &j).message(), c.want) << c.name;
  }
  ASSERT_TRUE(std::filesystem::remove(sidecar_));
  mp4Journal j;
  EXPECT_TRUE(mp4ReadSidecar(sidecar_, &j).IsNotExist());
}

// ---- recovery: the state of the recording decides ----

TEST_P(Mp4AtomicTest, NothingToRecover) {
  mp4Recovery r = mp4RecoverSidecar(dir_.Join("absent.mp4"));
  EXPECT_FALSE(r.Found || r.Replayed || r.Discarded);
  EXPECT_EQ(r.Message, "");
  EXPECT_TRUE(r.Err.ok());
}

// Every state the write can leave, however it was torn: the old bytes
// untouched, the new ones complete, or any mix of the two at any length the
// write passes through.
TEST_P(Mp4AtomicTest, EveryStateTheWriteCanLeaveEndsDone) {
  const size_t off = static_cast<size_t>(moov_off_);
  const size_t old_end = original_.size(), new_end = expected_.size();
  const size_t common = std::min(old_end, new_end);
  // The file as the old one, with positions of the common part taken from
  // the new one where pick says so, at length len (grown bytes new).
  auto mix = [&](auto pick, size_t len) {
    Bytes b(original_.begin(), original_.begin() + static_cast<int64_t>(std::min(len, old_end)));
    for (size_t i = off; i < common && i < len; ++i) {
      if (pick(i - off)) b[i] = expected_[i];
    }
    for (size_t i = old_end; i < len; ++i) b.push_back(expected_[i]);
    return b;
  };
  const size_t half = (common - off) / 2;
  std::mt19937 rng(7);
  std::vector<bool> random(common - off);
  for (size_t i = 0; i < random.size(); ++i) random[i] = rng() % 2 == 0;
  struct Case {
    std::string name;
    Bytes file;
    const char* message;
    bool replayed;
  } cases[] = {
      {"untouched", original_, "that had not touched the recording yet; its journal was removed", false},
      {"done", expected_, "that had been completed; its journal was removed", true},
      {"first half new", mix([&](size_t i) { return i < half; }, std::max(old_end, new_end)),
       "已重放补完", true},
      {"second half new", mix([&](size_t i) { return i >= half; }, std::max(old_end, new_end)),
       "已重放补完", true},
      {"every other byte new", mix([](size_t i) { return i % 2 == 0; }, std::max(old_end, new_end)),
       "已重放补完", true},
      {"torn anywhere", mix([&](size_t i) { return random[i]; }, std::max(old_end, new_end)),
       "已重放补完", true},
      // Without a flush between them, a power loss may keep the writes over
      // the old bytes and lose the growth.
      {"all new, not yet cut or grown", mix([](size_t) { return true; }, old_end), "已重放补完",
       true},
  };
  for (const Case& c : cases) {
    // Same length: the mixes may be the old or the new file itself.
    if (c.file == original_ && c.replayed) continue;
    if (c.file == expected_ && std::string(c.message) == "已重放补完") continue;
    SCOPED_TRACE(c.name);
    WriteFileOrDie(clip_, c.file);
    Journal();
    mp4Recovery r = mp4RecoverSidecar(clip_);
    ASSERT_TRUE(r.Err.ok()) << r.Err.message();
    EXPECT_TRUE(r.Found);
    EXPECT_NE(r.Message.find(c.message), std::string::npos) << r.Message;
    EXPECT_EQ(r.Replayed, c.replayed);
    EXPECT_EQ(r.Discarded, !c.replayed);
    EXPECT_EQ(ReadFileOrDie(clip_), c.replayed ? expected_ : original_);
    EXPECT_FALSE(FileExists(sidecar_));
  }
  if (Grows()) {
    // Room taken past the old end reads as zeros until written, and a
    // growth write may have landed in part.
    for (size_t len : {old_end + 1, (old_end + new_end) / 2, new_end}) {
      SCOPED_TRACE(len);
      Bytes file = original_;
      file.resize(len, 0);
      if (len < new_end) std::copy(expected_.begin() + old_end, expected_.begin() + len, file.begin() + old_end);
      WriteFileOrDie(clip_, file);
      Journal();
      mp4Recovery r = mp4RecoverSidecar(clip_);
      ASSERT_TRUE(r.Err.ok() && r.Replayed) << r.Err.message();
      EXPECT_EQ(ReadFileOrDie(clip_), expected_);
    }
  }
}

// Whatever the write cannot leave is someone else's state: the journal and
// the recording both stay exactly as they are.
TEST_P(Mp4AtomicTest, StatesTheWriteCannotLeaveAreRefused) {
  const size_t off = static_cast<size_t>(moov_off_);
  const size_t longest = std::max(original_.size(), expected_.size());
  // Another recording of the same name, its index at the same offset and
  // of the same size, describing other media.
  Bytes other = original_;
  for (size_t i = off + 40; i < original_.size(); i += 97) other[i] ^= 0x20;
  Bytes appended = expected_;
  AppendBytes(&appended, "\0\0\0\x10uuidXMP!", 12);
  Bytes longer_than_any = original_;
  longer_than_any.resize(longest + 1, 0);
  Bytes one_byte = expected_;
  one_byte[off + (expected_.size() - off) / 3] ^= 0x01;
  if (one_byte[off + (expected_.size() - off) / 3] == original_[off + (expected_.size() - off) / 3]) {
    one_byte[off + (expected_.size() - off) / 3] ^= 0x03;
  }
  struct Case {
    std::string name;
    Bytes file;
    std::string why;
  } cases[] = {
      {"another recording's index at the same offset", other, "is neither the one before the write"},
      {"bytes appended after the crash", appended, "this write leaves"},
      {"cut short", Bytes(original_.begin(), original_.begin() + static_cast<int64_t>(off) + 10),
       "this write leaves"},
      {"longer than any length of the write", longer_than_any, "this write leaves"},
      {"one byte that is neither", one_byte, "is neither the one before the write"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(sidecar_);
    WriteFileOrDie(clip_, c.file);
    Journal();
    const Bytes journal = ReadFileOrDie(sidecar_);
    mp4Recovery r = mp4RecoverSidecar(clip_);
    EXPECT_EQ(r.Err.message().rfind("the journal " + sidecar_ + " does not belong to this recording (", 0), 0u)
        << r.Err.message();
    EXPECT_NE(r.Err.message().find(c.why), std::string::npos) << r.Err.message();
    EXPECT_TRUE(r.Found && !r.Replayed && !r.Discarded && r.Message.empty());
    EXPECT_EQ(ReadFileOrDie(clip_), c.file);
    EXPECT_EQ(ReadFileOrDie(sidecar_), journal);
  }
}

// A rescue's change: the media box's size field and an index appended.
// Its old bytes are four bytes and zeros past the end count as room, so
// only the fingerprint tells this recording's media from another's of the
// same name, length and first bytes.
TEST(RescueJournalTest, CompletedOnlyOverTheMediaItDescribes) {
  TempDir dir;
  const std::string clip = dir.Join("clip.mp4"), sidecar = clip + ".moovfix";
  const Bytes head = {0, 0, 0, 16, 'f', 't', 'y', 'p', 'i', 's', 'o', 'm', 0, 0, 0, 0,
                      0, 0, 0, 0,  'm', 'd', 'a', 't'};
  const Bytes media = Pattern(3 << 20, 5), size = {0, 0x30, 0, 0x18}, index = Pattern(5000, 9);
  const Bytes cut = Concat(head, media);
  Bytes done = Concat(cut, index);
  std::copy(size.begin(), size.end(), done.begin() + 16);
  mp4Change c;
  c.LenBefore = static_cast<int64_t>(cut.size());
  c.LenAfter = static_cast<int64_t>(done.size());
  const Bytes zero_size(4, 0);
  c.Edits = {{16, zero_size, size}, {c.LenBefore, {}, index}};
  c.Op = mp4Operation::kRescue;
  // Another recording of the same length whose first 64 KiB are this one's.
  Bytes other = cut;
  for (size_t i = head.size() + (64 << 10); i < other.size(); i++) other[i] ^= 0x5a;
  Bytes partial = Concat(cut, Bytes(index.begin(), index.begin() + 100));
  partial.resize(done.size(), 0);

  struct Case {
    const char* name;
    Bytes file;
    bool completed;
  } cases[] = {
      {"untouched", cut, true},
      {"its room taken, part written", partial, true},
      {"done", done, true},
      {"another recording of the same length and first bytes", other, false},
      {"another recording, shorter than the media", Bytes(cut.begin(), cut.end() - 9000), false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    WriteFileOrDie(clip, cut);
    File f;
    bool whole = false;
    ASSERT_TRUE(OpenRead(clip, &f).ok());
    ASSERT_TRUE(mp4FingerprintOf(f, 24, static_cast<int64_t>(media.size()), &c.Media, &whole).ok());
    ASSERT_TRUE(whole);
    std::string at;
    ASSERT_TRUE(mp4WriteSidecar(clip, c, 0644, &at).ok());
    const Bytes journal = ReadFileOrDie(sidecar);
    WriteFileOrDie(clip, k.file);
    mp4Recovery r = mp4RecoverSidecar(clip);
    EXPECT_EQ(r.Op, mp4Operation::kRescue);
    if (k.completed) {
      EXPECT_TRUE(r.Err.ok()) << r.Err.message();
      EXPECT_FALSE(FileExists(sidecar));
      EXPECT_EQ(ReadFileOrDie(clip), k.file == cut ? cut : done);
    } else {
      EXPECT_NE(r.Err.message().find("are not the media its index describes"), std::string::npos)
          << r.Err.message();
      EXPECT_EQ(ReadFileOrDie(clip), k.file);
      EXPECT_EQ(ReadFileOrDie(sidecar), journal);
      std::filesystem::remove(sidecar);
    }
  }
}

// The windows of a fingerprint are fixed by the length alone and reach
// both ends of the range; a range that small is taken whole.
TEST(RescueJournalTest, FingerprintSamplesTheWholeRange) {
  TempDir dir;
  const std::string path = dir.Join("media");
  const Bytes media = Pattern(1 << 20, 3);
  auto print = [&](const Bytes& b, int64_t off, int64_t len) {
    WriteFileOrDie(path, b);
    File f;
    EXPECT_TRUE(OpenRead(path, &f).ok());
    mp4Fingerprint p;
    bool whole = false;
    EXPECT_TRUE(mp4FingerprintOf(f, off, len, &p, &whole).ok());
    EXPECT_TRUE(whole);
    return p.Sum;
  };
  const int64_t n = static_cast<int64_t>(media.size());
  const Digest base = print(media, 0, n);
  EXPECT_EQ(print(media, 0, n), base);
  EXPECT_NE(print(media, 0, n - 1), base);
  for (size_t at : {size_t{0}, media.size() - 1}) {
    Bytes changed = media;
    changed[at] ^= 1;
    EXPECT_NE(print(changed, 0, n), base) << at;
  }
  Bytes small = Pattern(1000, 1);
  const Digest whole = print(small, 10, 900);
  small[909] ^= 1;
  EXPECT_NE(print(small, 10, 900), whole);
}

// Journals of earlier builds: their commit cut the recording at the offset
// and then wrote; only the states of that sequence are completed.
TEST_P(Mp4AtomicTest, FormerFormatIsCompletedOnlyFromItsOwnStates) {
  const size_t off = static_cast<size_t>(moov_off_);
  const Bytes head(original_.begin(), original_.begin() + static_cast<int64_t>(off));
  auto cut_and = [&](size_t k) { return Concat(head, Bytes(payload_.begin(), payload_.begin() + static_cast<int64_t>(k))); };
  // A torn write shows zeros where the payload did not land.
  Bytes zeros = cut_and(payload_.size() / 2);
  std::fill(zeros.end() - 100, zeros.end(), 0);
  Bytes grown_first = original_;  // a build that took the growth first
  if (expected_.size() > original_.size()) {
    grown_first.insert(grown_first.end(), expected_.begin() + static_cast<int64_t>(original_.size()),
                       expected_.end());
  }
  // The new index's first bytes over the old one, as a build that wrote the
  // header first left it: of another size, the old index no longer parses
  // whole; of the same size, it still describes the same media.
  Bytes header_first = original_;
  std::copy(payload_.begin(), payload_.begin() + 64, header_first.begin() + static_cast<int64_t>(off));
  RecordingPlan other_media = Jittery(GetParam() != Shape::kLonger);
  other_media.video_sizes = {1200, 800, 1000, 1000, 1000, 1000, 1000, 1000, 1000, 1000};
  Bytes other = Concat(head, Concat(test::BuildMoov(other_media, test::BuildRecording(other_media).head.size()),
                                    test::BuildRecording(other_media).tail));
  struct Case {
    std::string name;
    Bytes file;
    bool replayed;
  } cases[] = {
      {"cut at the offset", cut_and(0), true},
      {"one byte written", cut_and(1), true},
      {"half written", cut_and(payload_.size() / 2), true},
      {"all but one byte", cut_and(payload_.size() - 1), true},
      {"torn write with zeros", zeros, true},
      {"done", expected_, true},
      {"old index intact", original_, true},
      {"old index intact, grown", grown_first, true},
      {"new header over the old index", header_first, GetParam() == Shape::kSameLength},
      {"another recording's index", other, GetParam() == Shape::kSameLength && other == original_},
      {"cut inside the media", Bytes(original_.begin(), original_.begin() + static_cast<int64_t>(off) - 10), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(sidecar_);
    WriteFileOrDie(clip_, c.file);
    WriteFileOrDie(sidecar_, test::V1JournalImage(moov_off_, payload_));
    mp4Recovery r = mp4RecoverSidecar(clip_);
    EXPECT_EQ(r.Replayed, c.replayed) << r.Err.message();
    if (c.replayed) {
      EXPECT_TRUE(r.Err.ok()) << r.Err.message();
      EXPECT_EQ(ReadFileOrDie(clip_), expected_);
      EXPECT_FALSE(FileExists(sidecar_));
    } else {
      EXPECT_EQ(r.Err.message().rfind("the journal " + sidecar_ + " does not belong to this recording (", 0), 0u)
          << r.Err.message();
      EXPECT_EQ(ReadFileOrDie(clip_), c.file);
      EXPECT_EQ(ReadFileOrDie(sidecar_), test::V1JournalImage(moov_off_, payload_));
    }
  }
}

// A torn journal write can stop at any byte, and any byte past the magic
// may be wrong: such a journal is ours and never became durable, so it is
// discarded.
TEST_P(Mp4AtomicTest, SidecarDamagedAnywhereIsDiscarded) {
  Journal();
  const Bytes good = ReadFileOrDie(sidecar_);
  std::vector<std::pair<std::string, Bytes>> damaged;
  for (size_t n = 0; n < 200; ++n) {
    damaged.push_back({"cut at " + std::to_string(n), Bytes(good.begin(), good.begin() + n)});
  }
  damaged.push_back({"cut before the end", Bytes(good.begin(), good.end() - 1)});
  for (size_t i = 8; i < 200; ++i) {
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

// Anything at the journal's name that is not one of our journals stays as
// it is, and the recording with it.
TEST_P(Mp4AtomicTest, FilesThatAreNotOurJournalsAreKept) {
  const std::string not_ours = sidecar_ + " is not a journal this version of tavrel can use (";
  const std::string end = ") - it and the recording were left as they are; move it elsewhere and run again";
  const std::string notes = "my notes about this clip\n";
  WriteFileOrDie(sidecar_, notes);
  mp4Recovery r = mp4RecoverSidecar(clip_);
  EXPECT_EQ(r.Err.message(), not_ours + "sidecar 魔数不符" + end);
  EXPECT_EQ(ReadFileOrDie(sidecar_), Bytes(notes.begin(), notes.end()));
  // Former-format journals whose payload is not an index.
  for (const Bytes& payload : {Bytes(), Pattern(300, 4)}) {
    WriteFileOrDie(sidecar_, test::V1JournalImage(moov_off_, payload));
    r = mp4RecoverSidecar(clip_);
    EXPECT_EQ(r.Err.message(), not_ours + "it holds no index" + end);
  }
  std::filesystem::remove(sidecar_);
  if (test::MakeSymlink(dir_.Join("nowhere"), sidecar_)) {
    r = mp4RecoverSidecar(clip_);
    EXPECT_EQ(r.Err.message(), not_ours + "not a regular file" + end);
    EXPECT_FALSE(FileExists(dir_.Join("nowhere")));
    std::filesystem::remove(sidecar_);
  }
  ASSERT_TRUE(std::filesystem::create_directory(sidecar_));
  r = mp4RecoverSidecar(clip_);
  EXPECT_EQ(r.Err.message(), not_ours + "not a regular file" + end);
  EXPECT_TRUE(r.Found && !r.Replayed && !r.Discarded);
  EXPECT_EQ(ReadFileOrDie(clip_), original_);
}

// A file of the journal's name larger than any journal this tool writes is
// not one of them: it is neither read into memory nor deleted.
TEST_P(Mp4AtomicTest, OversizedSidecarIsNeitherLoadedNorDiscarded) {
  Journal();
  const int64_t huge = (int64_t{5} << 30) + 57;  // sparse
  std::filesystem::resize_file(sidecar_, static_cast<uintmax_t>(huge));
  const std::string want = sidecar_ + Format(
      " is not a journal this version of tavrel can use (too large: %s bytes) - it and the "
      "recording were left as they are; move it elsewhere and run again",
      mp4Comma(huge));
  mp4Journal j;
  EXPECT_EQ(mp4ReadSidecar(sidecar_, &j).message(), want);
  mp4Recovery r = mp4RecoverSidecar(clip_);
  EXPECT_EQ(r.Err.message(), want);
  EXPECT_TRUE(r.Found && !r.Replayed && !r.Discarded);
  EXPECT_EQ(std::filesystem::file_size(sidecar_), static_cast<uintmax_t>(huge));
  EXPECT_EQ(ReadFileOrDie(clip_), original_);
}

// Where the file system refuses NAME.moovfix as too long, the journal takes
// a short name beside the recording, where recovery looks as well.
TEST_P(Mp4AtomicTest, JournalOfANameTooLongForItsSuffixTakesAShortName) {
  const std::string longest = dir_.Join(std::string(251, 'r') + ".mp4");
  WriteFileOrDie(longest, original_);
  mp4Recovery r = mp4RecoverSidecar(longest);
  EXPECT_TRUE(r.Err.ok() && !r.Found) << r.Err.message();
  std::string at;
  ASSERT_TRUE(mp4WriteSidecar(longest, Change(), 0644, &at).ok());
  EXPECT_EQ(at, mp4SidecarShortPath(longest));
  EXPECT_EQ(Base(at).size(), 32u);
  EXPECT_TRUE(mp4JournalPending(longest));
  WriteFileOrDie(longest, expected_);
  r = mp4RecoverSidecar(longest);
  EXPECT_TRUE(r.Err.ok() && r.Found && r.Replayed) << r.Err.message();
  EXPECT_FALSE(FileExists(at));
  EXPECT_FALSE(mp4JournalPending(longest));
}

TEST_P(Mp4AtomicTest, RecoveryFailuresKeepWhatIsNeeded) {
  const std::string end = Format("%d", static_cast<int64_t>(expected_.size()));
  // A recording stopped halfway: half of the new bytes over the old.
  Bytes half = original_;
  const size_t off = static_cast<size_t>(moov_off_);
  half.resize(std::max(original_.size(), expected_.size()));
  std::copy(expected_.begin() + static_cast<int64_t>(off),
            expected_.begin() + static_cast<int64_t>(off + (std::min(original_.size(), expected_.size()) - off) / 2),
            half.begin() + static_cast<int64_t>(off));
  std::copy(expected_.begin() + static_cast<int64_t>(std::min(original_.size(), expected_.size())), expected_.end(),
            half.begin() + static_cast<int64_t>(std::min(original_.size(), expected_.size())));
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
    // Only a file that must shrink is cut.
    if (c.step == mp4Step::kCommitTruncate && expected_.size() >= original_.size()) continue;
    SCOPED_TRACE(StepName(c.step));
    mp4Seams.step = nullptr;
    WriteFileOrDie(clip_, half);
    Journal();
    if (c.damaged_journal) {
      Bytes b = ReadFileOrDie(sidecar_);
      b[b.size() - 1] ^= 1;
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
  const bool shrinks = expected_.size() < original_.size();
  struct Case {
    mp4Step step;
    bool found, replayed;
  } cases[] = {
      {mp4Step::kSidecarCreate, false, false},  // nothing written yet
      {mp4Step::kSidecarWrite, true, false},    // empty journal: discarded
      {mp4Step::kSidecarSync, true, false},     // journal complete, recording untouched
      {mp4Step::kSidecarClose, true, false},
      {mp4Step::kSidecarSyncDir, true, false},
      {mp4Step::kCommitReread, true, false},
      {mp4Step::kCommitReserve, true, false},
      {mp4Step::kCommitGrow, true, false},
      {mp4Step::kCommitWrite, true, Grows()},   // grown, old index intact
      {mp4Step::kCommitWriteRest, true, true},  // half the new bytes written
      {mp4Step::kCommitTruncate, true, true},
      {mp4Step::kCommitSync, true, true},
      {mp4Step::kSidecarRemove, true, true},    // committed, journal left
  };
  for (const Case& c : cases) {
    if (!Grows() && (c.step == mp4Step::kCommitReserve || c.step == mp4Step::kCommitGrow)) continue;
    if (!shrinks && c.step == mp4Step::kCommitTruncate) continue;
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
    if (step == mp4Step::kCommitTruncate && expected_.size() >= original_.size()) continue;
    SCOPED_TRACE(StepName(step));
    WriteFileOrDie(clip_, original_);
    CrashAt(mp4Step::kCommitWriteRest, [&] { WriteInPlace(); });
    CrashAt(step, [&] { mp4RecoverSidecar(clip_); });
    mp4Recovery r = mp4RecoverSidecar(clip_);
    EXPECT_TRUE(r.Err.ok() && r.Replayed) << r.Err.message();
    FinishLikeNextRun();
  }
}

// A failure before the recording is touched leaves no journal behind.
TEST_P(Mp4AtomicTest, WriteErrorAtAnyStepLeavesRecordingUntouchedOrRecoverable) {
  const bool shrinks = expected_.size() < original_.size();
  const std::string kept = "（已保留 " + sidecar_ + "，重跑本工具会自动补完）";
  const std::string end = Format("%d", static_cast<int64_t>(expected_.size()));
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
      {mp4Step::kSidecarSyncDir, "flushing the journal's folder failed: " + kInjected, true},
      {mp4Step::kCommitReread, kInjected, true},
      {mp4Step::kCommitReserve, "reserving room for the new bytes failed: " + kInjected, true},
      {mp4Step::kCommitGrow, "写新 moov 失败: " + kInjected, true},
      {mp4Step::kCommitWrite, "写新 moov 失败: " + kInjected + kept, false},
      {mp4Step::kCommitWriteRest, "写新 moov 失败: " + kInjected + kept, false},
      {mp4Step::kCommitTruncate, "截断到 " + end + " 失败: " + kInjected + kept, false},
      {mp4Step::kCommitSync, "fsync 失败: " + kInjected + kept, false},
      {mp4Step::kSidecarRemove, "", false},
  };
  for (const Case& c : cases) {
    if (!Grows() && (c.step == mp4Step::kCommitReserve || c.step == mp4Step::kCommitGrow)) continue;
    if (!shrinks && c.step == mp4Step::kCommitTruncate) continue;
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

// The journal cannot be removed either, or its removal cannot be shown to
// have happened: the message says so.
TEST_P(Mp4AtomicTest, JournalThatCannotBeRemovedIsNamed) {
  mp4Seams.step = [](mp4Step s) {
    return s == mp4Step::kSidecarSyncDir || s == mp4Step::kSidecarRemove ? Injected() : Error();
  };
  Error err = WriteInPlace();
  EXPECT_EQ(err.message(), "flushing the journal's folder failed: " + kInjected +
                               " (and its journal " + sidecar_ + " could not be removed: " +
                               kInjected + ")");
  EXPECT_EQ(ReadFileOrDie(clip_), original_);

  // A removal answered with "not found" while the journal is still there
  // (a device that went away answers so) is not taken for a removal.
  std::filesystem::remove(sidecar_);
  mp4Seams.step = [](mp4Step s) {
    if (s == mp4Step::kSidecarRemove) return Error::FromErrno("remove", "journal", ENOENT);
    return s == mp4Step::kSidecarSyncDir ? Injected() : Error();
  };
  err = WriteInPlace();
  EXPECT_EQ(err.message(), "flushing the journal's folder failed: " + kInjected +
                               " (and its journal " + sidecar_ + " could not be removed: remove " +
                               sidecar_ + ": still there)");
}

// Between reading and writing, the recording grew, another file took its
// name, or its index was rewritten in place with the time stamps kept:
// nothing is written and no journal is left.
//
// A program that opens the recording for writing once the check for
// writers is behind, as the commit opens it, keeps the commit from holding
// other openers off (which would make every later change below wait): only
// the comparisons stand between it and the commit.
TEST_P(Mp4AtomicTest, ChangedRecordingIsNotWritten) {
  const std::string other = dir_.Join("other.mp4");
  Bytes rewritten = original_;
  rewritten[static_cast<size_t>(moov_off_) + 30] ^= 0x40;
  File writer;
  auto write_at = [&](int64_t off, const Bytes& b) {
    ASSERT_TRUE(writer.WriteAt(b.data(), b.size(), off).ok());
  };
  struct Case {
    const char* name;
    mp4Step when;
    std::function<void()> change;
  } cases[] = {
      {"appended before the write", mp4Step::kCommitOpen,
       [&] { WriteFileOrDie(clip_, Concat(original_, Bytes(10, 7))); }},
      {"appended while journaling", mp4Step::kSidecarClose,
       [&] { write_at(static_cast<int64_t>(original_.size()), Bytes(10, 7)); }},
      {"renamed over", mp4Step::kCommitOpen, [&] {
         WriteFileOrDie(other, original_);
         std::filesystem::rename(other, clip_);
       }},
      {"index rewritten before the write", mp4Step::kCommitReread,
       [&] { write_at(moov_off_, Bytes(rewritten.begin() + moov_off_, rewritten.end())); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
#ifdef _WIN32
    // Once opened for the commit, the recording shares only reading there:
    // nobody else can write to it.
    if (c.when == mp4Step::kSidecarClose || c.when == mp4Step::kCommitReread) continue;
#endif
    WriteFileOrDie(clip_, original_);
    mp4Target target = TargetOf(clip_);
    mp4Seams.step = [&](mp4Step s) {
      if (s == mp4Step::kCommitOpen && c.when != s) {
        EXPECT_TRUE(OpenWriteOnly(clip_, &writer).ok());
      }
      if (s == c.when) c.change();
      return Error();
    };
    Error err = mp4WriteInPlace(target, moov_off_, {old_}, payload_);
    writer.Close();
    mp4Seams.step = nullptr;
    EXPECT_EQ(err.message(), kMp4ChangedText);
    Bytes now = ReadFileOrDie(clip_);
    EXPECT_NE(now, expected_);
    EXPECT_FALSE(FileExists(sidecar_));
  }
  // What the parse saw differs from what the file holds before anything is
  // opened: the same.
  WriteFileOrDie(clip_, rewritten);
  Error err = mp4WriteInPlace(TargetOf(clip_), moov_off_, {old_}, payload_);
  EXPECT_EQ(err.message(), kMp4ChangedText);
  EXPECT_EQ(ReadFileOrDie(clip_), rewritten);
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

INSTANTIATE_TEST_SUITE_P(NewIndex, Mp4CopyTest,
                         ::testing::Values(Shape::kShorter, Shape::kLonger),
                         [](const auto& info) {
                           return info.param == Shape::kLonger ? "Longer" : "Shorter";
                         });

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

// ---- journals whose recording is gone ----

TEST(Mp4OrphanJournalsTest, ShortNamedJournalsWithoutTheirRecording) {
  const std::string kept = std::string(251, 'k') + ".mp4", gone = std::string(251, 'g') + ".mp4";
  const std::string kept_journal = Base(mp4SidecarShortPath(kept));
  const std::string gone_journal = Base(mp4SidecarShortPath(gone));
  const std::string upper = ".tavrel-" + std::string(16, 'A') + ".moovfix";
  EXPECT_EQ(mp4OrphanJournals({kept, kept_journal, gone_journal, "clip.mp4", "clip.mp4.moovfix",
                               upper, ".tavrel-0123.moovfix", gone_journal + ".tmp"}),
            (std::vector<std::string>{gone_journal}));
  EXPECT_EQ(mp4OrphanJournals({gone, gone_journal}), std::vector<std::string>{});
}

// ---- room ----

// The case that met users: a rescue writing about 9 KB onto a card with
// 188 KB free.  A file system that overwrites in place needs the journal
// and the growth, in its own units; a copy-on-write one needs every byte
// written over again besides, with its margin.
TEST(Mp4RoomTest, InPlaceFileSystemsAskForTheJournalAndTheGrowthOnly) {
  const Bytes field_old = {0, 0, 0, 0}, field_new = {0, 0x12, 0x34, 0x56}, index(9000, 1);
  mp4Change rescue;
  rescue.LenBefore = 5'000'000;
  rescue.LenAfter = rescue.LenBefore + static_cast<int64_t>(index.size());
  rescue.Edits = {{40, field_old, field_new}, {rescue.LenBefore, {}, index}};
  const int64_t free_on_card = 188'416;
  SpaceInfo ext4{free_on_card, 4096, true}, btrfs{free_on_card, 4096, false};
  EXPECT_LE(mp4RoomNeeded(rescue, ext4), 6 * 4096);
  EXPECT_GT(mp4RoomNeeded(rescue, btrfs), int64_t{1} << 20);

  // The growth counts only the units the file gains: none where the last
  // one has room, and at most one more than its bytes need.
  SpaceInfo exfat{free_on_card, 128 << 10, true};
  const int64_t journal_units = 128 << 10;
  EXPECT_EQ(mp4RoomNeeded(rescue, exfat), journal_units);
  rescue.LenBefore = (int64_t{40} << 17) - 100;  // 100 bytes left in the last unit
  rescue.LenAfter = rescue.LenBefore + static_cast<int64_t>(index.size());
  rescue.Edits[1].Off = rescue.LenBefore;
  EXPECT_EQ(mp4RoomNeeded(rescue, exfat), journal_units + (128 << 10));

  // An index rewritten at the same length grows nothing.
  const Bytes old_moov(20000, 2), new_moov(20000, 3);
  mp4Change same = mp4TailChange(1'000'000, old_moov, new_moov);
  EXPECT_EQ(mp4RoomNeeded(same, ext4), 11 * 4096);
  EXPECT_GT(mp4RoomNeeded(same, btrfs), mp4RoomNeeded(same, ext4) + 20000);
}

// ---- another program writing the recording ----

// The units of a real HEVC encode of four pictures (an IDR picture, then
// three), each with its 4-byte length, and its configuration record.
struct HevcPictures {
  Bytes record;
  std::vector<Bytes> units;
};

HevcPictures ReadHevcPictures() {
  // As the stream walker's seeds hold them: a flag byte, the record's
  // length (2 bytes, low first), the record, then units with 2-byte
  // lengths (high first).
  const Bytes d = ReadFileOrDie(TAVREL_SOURCE_DIR "/tests/fuzz/corpus/nal/hevc_4_pictures");
  HevcPictures p;
  size_t pos = 3 + (d[1] | size_t{d[2]} << 8);
  p.record.assign(d.begin() + 3, d.begin() + static_cast<int64_t>(pos));
  while (pos + 2 <= d.size()) {
    const size_t n = size_t{d[pos]} << 8 | d[pos + 1];
    Bytes u;
    AppendU32(&u, static_cast<uint32_t>(n));
    u.insert(u.end(), d.begin() + static_cast<int64_t>(pos + 2),
             d.begin() + static_cast<int64_t>(pos + 2 + n));
    p.units.push_back(u);
    pos += 2 + n;
  }
  return p;
}

// Writes a recording of those pictures twice over (video only) at ref, and
// at cut the same recording as a power loss leaves it: no index, the media
// box's size field 0, the last picture cut short.  The second key frame
// restarts the order counts, which places the pictures before it.
void WriteCutRecording(const std::string& ref, const std::string& cut) {
  HevcPictures p = ReadHevcPictures();
  const size_t group = p.units.size();
  const std::vector<Bytes> once = p.units;
  p.units.insert(p.units.end(), once.begin(), once.end());
  RecordingPlan plan;
  plan.video_timescale = 30000;
  plan.video_deltas.assign(p.units.size(), 1001);
  for (const Bytes& u : p.units) plan.video_sizes.push_back(static_cast<uint32_t>(u.size()));
  plan.video_sync = {1, static_cast<uint32_t>(group + 1)};
  plan.codec_config = p.record;
  plan.width = 320;
  plan.height = 240;
  plan.audio = false;
  test::Recording rec = test::BuildRecording(plan);
  Bytes whole = test::RecordingBytes(plan);
  const Bytes media = test::Cat(p.units);
  std::copy(media.begin(), media.end(), whole.begin() + static_cast<int64_t>(rec.head.size()));
  WriteFileOrDie(ref, whole);
  Bytes cut_short(whole.begin(), whole.begin() + static_cast<int64_t>(rec.head.size() + media.size() - 10));
  PutU32(cut_short.data() + rec.mdat_off, 0);
  WriteFileOrDie(cut, cut_short);
}

// A recording still being written (a copy from the card still running, a
// recorder over USB) is refused by both commands that write in place, with
// every byte the other program did not write as it was, and nothing left
// beside it; once the other program is done, the same run succeeds.  The
// other program is a process of its own: appending, or only holding the
// file open for writing.
TEST(OtherWriterTest, RecordingStillBeingWrittenIsRefusedInPlace) {
  for (const char* mode : {"--append", "--hold"}) {
    for (const std::string command : {"optimize", "rescue"}) {
      SCOPED_TRACE(command + " " + mode);
      TempDir dir;
      const std::string path = dir.Join("REC_0002.MP4"), ready = dir.Join("ready");
      std::vector<std::string> args = {command, path};
      if (command == "optimize") {
        test::WriteRecording(path, test::OneZeroRecording());
      } else {
        WriteCutRecording(dir.Join("REC_0001.MP4"), path);
        args = {command, "--reference", dir.Join("REC_0001.MP4"), path};
      }
      const Bytes before = ReadFileOrDie(path);
      test::RunResult r;
      {
        test::Background writer(TAVREL_WRITER_BIN, {path, ready, mode});
        ASSERT_TRUE(writer.started() && test::WaitForFile(ready, 30));
        r = test::RunTavrel(args);
      }
      EXPECT_EQ(r.status, 1) << r.out << r.err;
      EXPECT_NE(r.err.find(std::string(": ") + kMp4WriterText + "\n"), std::string::npos) << r.err;
      const Bytes after = ReadFileOrDie(path);
      ASSERT_GE(after.size(), before.size());
      EXPECT_EQ(Bytes(after.begin(), after.begin() + static_cast<int64_t>(before.size())), before);
      EXPECT_EQ(std::count(after.begin() + static_cast<int64_t>(before.size()), after.end(), 'w'),
                static_cast<int64_t>(after.size() - before.size()));
      EXPECT_EQ(std::string(mode) == "--hold", after.size() == before.size());
      EXPECT_FALSE(FileExists(path + ".moovfix"));

      WriteFileOrDie(path, before);
      r = test::RunTavrel(args);
      EXPECT_EQ(r.status, 0) << r.out << r.err;
      EXPECT_NE(ReadFileOrDie(path), before);
    }
  }
}

}  // namespace
}  // namespace tavrel
