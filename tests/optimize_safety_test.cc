// The optimize command against a hostile file system: links at the names it
// creates, recordings that grow, are replaced or are worked on by a second
// run, a full disk, FIFOs, permissions and interrupts.  Real processes on
// real files; every case that must not write checks that every file
// involved is byte for byte what it was.

#include <gtest/gtest.h>

#ifdef _WIN32
// Every case here drives real processes with fork, signals, flock, mounts
// and POSIX permissions.  fs_win_test covers what Windows has instead:
// sharing modes, its lock and its devices.
TEST(OptimizeSafetyTest, NeedsAPosixSystem) {
  GTEST_SKIP() << "fork, signals, flock and mounts do not exist on Windows";
}
#else

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <thread>

#include "base/text.h"
#include "cli/commands.h"
#include "fixture.h"
#include "mp4/atom.h"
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

const std::string kChanged = kMp4ChangedText;
const std::string kBusy = "another tavrel run is optimizing this recording - nothing was written";

// A started tavrel process whose output goes to files.
struct Child {
  pid_t pid = -1;
  std::string out_path, err_path;
};

Child Spawn(const TempDir& dir, const std::string& tag, const std::vector<std::string>& args) {
  Child c;
  c.out_path = dir.Join(tag + ".out");
  c.err_path = dir.Join(tag + ".err");
  c.pid = ::fork();
  if (c.pid == 0) {
    int out = ::open(c.out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = ::open(c.err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(out, 1);
    ::dup2(err, 2);
    std::vector<char*> argv = {const_cast<char*>(TAVREL_BIN)};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(TAVREL_BIN, argv.data());
    ::_exit(127);
  }
  return c;
}

// The command run by a forked child as the program would run it, with the
// test seam set in the child only.
Child SpawnWithSeam(const TempDir& dir, const std::string& tag,
                    const std::vector<std::string>& args,
                    const std::function<Error(mp4Step)>& seam) {
  Child c;
  c.out_path = dir.Join(tag + ".out");
  c.err_path = dir.Join(tag + ".err");
  c.pid = ::fork();
  if (c.pid == 0) {
    ::dup2(::open(c.out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 1);
    ::dup2(::open(c.err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 2);
    mp4Seams.step = seam;
    ::_exit(RunMain(args));
  }
  return c;
}

// status: the exit status, or 128 + the signal that ended it.
RunResult Wait(const Child& c) {
  int status = 0;
  ::waitpid(c.pid, &status, 0);
  RunResult r;
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  Bytes out = ReadFileOrDie(c.out_path), err = ReadFileOrDie(c.err_path);
  r.out.assign(out.begin(), out.end());
  r.err.assign(err.begin(), err.end());
  return r;
}

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// A recording with one repairable defect, and what an uninterrupted
// optimize (with the given flags) makes of it.
struct Sample {
  std::string path;
  Bytes before, after;
};

Bytes OptimizedBytes(const Bytes& before, const std::vector<std::string>& flags) {
  TempDir scratch;
  std::string p = scratch.Join("r.mp4");
  WriteFileOrDie(p, before);
  std::vector<std::string> args = {"optimize"};
  args.insert(args.end(), flags.begin(), flags.end());
  args.push_back(p);
  RunResult r = RunTavrel(args);
  EXPECT_EQ(r.status, 0) << r.err;
  return ReadFileOrDie(p);
}

Sample MakeSample(const std::string& path, test::RecordingPlan plan = test::OneZeroRecording()) {
  Sample s;
  s.path = path;
  test::WriteRecording(path, plan);
  s.before = ReadFileOrDie(path);
  s.after = OptimizedBytes(s.before, {});
  return s;
}

// A long recording (a large index) whose media data is small enough to be
// read whole by the test.
test::RecordingPlan LongIndex(double seconds) {
  test::RecordingPlan plan = test::DeviceRecording(seconds);
  plan.video_sizes.assign(plan.video_deltas.size(), 64);
  plan.audio_sizes.assign(plan.audio_deltas.size(), 16);
  return plan;
}

// ---- links at the names the tool creates ----

TEST(OptimizeSafetyTest, LinksAtTheTemporaryAndJournalNamesAreNeverWrittenThrough) {
  const std::string note = "someone else's file\n";
  struct Case {
    const char* name;
    bool copy;
    std::function<void(const std::string& rec, const std::string& other)> plant;
    bool succeeds;
  } cases[] = {
      {"symlink at the temporary name to the recording", true,
       [](const std::string& rec, const std::string&) {
         ASSERT_EQ(::symlink(rec.c_str(), (rec.substr(0, rec.size() - 4) + ".optimized.mp4.tmp").c_str()), 0);
       },
       true},
      {"hard link at the temporary name to the recording", true,
       [](const std::string& rec, const std::string&) {
         ASSERT_EQ(::link(rec.c_str(), (rec.substr(0, rec.size() - 4) + ".optimized.mp4.tmp").c_str()), 0);
       },
       true},
      {"hard link at the temporary name to another file", true,
       [](const std::string& rec, const std::string& other) {
         ASSERT_EQ(::link(other.c_str(), (rec.substr(0, rec.size() - 4) + ".optimized.mp4.tmp").c_str()), 0);
       },
       true},
      {"dangling symlink at the journal name", false,
       [](const std::string& rec, const std::string& other) {
         ASSERT_EQ(::symlink((other + ".new").c_str(), (rec + ".moovfix").c_str()), 0);
       },
       false},
      {"symlink at the journal name to another file", false,
       [](const std::string& rec, const std::string& other) {
         ASSERT_EQ(::symlink(other.c_str(), (rec + ".moovfix").c_str()), 0);
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    Sample s = MakeSample(dir.Join("fix.mp4"));
    const std::string other = dir.Join("other.txt");
    WriteFileOrDie(other, note);
    c.plant(s.path, other);
    RunResult r = c.copy ? RunTavrel({"optimize", "--copy", s.path}) : RunTavrel({"optimize", s.path});
    EXPECT_EQ(r.status, c.succeeds ? 0 : 1) << r.err;
    EXPECT_EQ(ReadFileOrDie(s.path), s.before);
    EXPECT_EQ(ReadFileOrDie(other), Bytes(note.begin(), note.end()));
    EXPECT_FALSE(FileExists(other + ".new"));
    if (c.copy) {
      EXPECT_EQ(ReadFileOrDie(dir.Join("fix.optimized.mp4")), s.after);
      EXPECT_FALSE(FileExists(dir.Join("fix.optimized.mp4.tmp")));
    } else {
      EXPECT_TRUE(Contains(r.err, "is not a journal this version of tavrel can use (not a regular file)"))
          << r.err;
      EXPECT_TRUE(FileExists(s.path + ".moovfix"));
    }
  }
}

// ---- the recording changes while it is worked on ----

// Bytes a recorder appends while the index would be rewritten must all
// survive: a recording open for writing elsewhere is refused.
TEST(OptimizeSafetyTest, BytesAppendedDuringARunAreNeverLost) {
  TempDir dir;
  Sample s = MakeSample(dir.Join("grow.mp4"), LongIndex(1800));
  const size_t kChunk = 4096;
  for (int attempt = 0; attempt < 3; ++attempt) {
    WriteFileOrDie(s.path, s.before);
    pid_t appender = ::fork();
    if (appender == 0) {
      int fd = ::open(s.path.c_str(), O_WRONLY | O_APPEND);
      for (uint32_t i = 0;; ++i) {
        Bytes chunk(kChunk, static_cast<uint8_t>(i));
        if (::write(fd, chunk.data(), chunk.size()) != static_cast<ssize_t>(chunk.size())) ::_exit(1);
        ::usleep(2000);
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    RunResult r = RunTavrel({"optimize", s.path});
    ::kill(appender, SIGKILL);
    ::waitpid(appender, nullptr, 0);

    Bytes now = ReadFileOrDie(s.path);
    ASSERT_GE(now.size(), s.before.size());
    EXPECT_EQ(Bytes(now.begin(), now.begin() + s.before.size()), s.before)
        << "the recording was rewritten under the appender: " << r.out << r.err;
    size_t appended = now.size() - s.before.size();
    ASSERT_EQ(appended % kChunk, 0u);
    for (size_t i = 0; i < appended / kChunk; ++i) {
      ASSERT_EQ(now[s.before.size() + i * kChunk], static_cast<uint8_t>(i)) << "chunk " << i;
    }
    EXPECT_FALSE(FileExists(s.path + ".moovfix"));
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(Contains(r.err, kMp4WriterText)) << r.out << r.err;
  }
}

// From the check for writers to the end of the commit, whoever opens the
// recording waits.  A reader that comes halfway through the new index reads
// it whole once it is done; a program that opens the recording for writing
// while the journal is written gets its turn, and the run gives way with
// nothing written.
TEST(OptimizeSafetyTest, OpenersWaitUntilTheCommitIsDone) {
  struct Case {
    const char* name;
    mp4Step when;
    int flags;
    bool optimized;
  } cases[] = {
      {"a reader", mp4Step::kCommitWriteRest, O_RDONLY, true},
      {"a writer", mp4Step::kSidecarSync, O_WRONLY | O_APPEND, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    Sample s = MakeSample(dir.Join("fix.mp4"));
    const std::string reached = dir.Join("reached");
    Child run = SpawnWithSeam(dir, "run", {"optimize", s.path}, [&](mp4Step step) {
      if (step == c.when) {
        WriteFileOrDie(reached, "");
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
      }
      return Error();
    });
    ASSERT_TRUE(test::WaitForFile(reached, 60));
    int fd = ::open(s.path.c_str(), c.flags);
    ASSERT_GE(fd, 0);
    Bytes seen(s.after.size() + 1);
    ssize_t got = ::pread(fd, seen.data(), seen.size(), 0);
    const Bytes chunk(4096, 'w');
    if (c.flags != O_RDONLY) {
      EXPECT_EQ(::write(fd, chunk.data(), chunk.size()), static_cast<ssize_t>(chunk.size()));
    }
    ::close(fd);
    RunResult r = Wait(run);
    if (c.optimized) {
      EXPECT_EQ(r.status, 0) << r.err;
      ASSERT_EQ(got, static_cast<ssize_t>(s.after.size()));
      seen.resize(s.after.size());
      EXPECT_EQ(seen, s.after);
      EXPECT_EQ(ReadFileOrDie(s.path), s.after);
    } else {
      EXPECT_EQ(r.status, 1);
      EXPECT_TRUE(Contains(r.err, kMp4WriterText)) << r.err;
      EXPECT_EQ(ReadFileOrDie(s.path), test::Cat({s.before, chunk}));
    }
    EXPECT_FALSE(FileExists(s.path + ".moovfix"));
  }
}

// The recording swapped between reading and writing, in place and as a
// copy: another file renamed over it, or its bytes rewritten at the same
// size with the modification time put back (touch -r), which only the
// change time tells.
TEST(OptimizeSafetyTest, RecordingSwappedMidRunIsNotWritten) {
  struct Case {
    const char* name;
    std::function<void(const Sample& s, const std::string& other)> swap;
  } cases[] = {
      {"another file renamed over it",
       [](const Sample& s, const std::string& other) {
         EXPECT_EQ(::rename(other.c_str(), s.path.c_str()), 0);
       }},
      {"rewritten with its size and modification time kept",
       [](const Sample& s, const std::string&) {
         struct stat before = {}, after = {};
         ASSERT_EQ(::stat(s.path.c_str(), &before), 0);
         Bytes swapped = s.before;
         for (size_t i = swapped.size() / 4; i < swapped.size() / 2; ++i) swapped[i] ^= 0x5a;
         WriteFileOrDie(s.path, swapped);
         const struct timespec times[2] = {{0, UTIME_OMIT}, before.st_mtim};
         ASSERT_EQ(::utimensat(AT_FDCWD, s.path.c_str(), times, 0), 0);
         ASSERT_EQ(::stat(s.path.c_str(), &after), 0);
         ASSERT_EQ(after.st_ino, before.st_ino);
         ASSERT_EQ(after.st_size, before.st_size);
         ASSERT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
         ASSERT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
       }},
  };
  for (const Case& c : cases) {
    for (bool copy : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (copy ? ", copy" : ", in place"));
      TempDir dir;
      Sample s = MakeSample(dir.Join("fix.mp4"));
      const std::string other = dir.Join("other.mp4");
      MakeSample(other, LongIndex(3));
      Bytes swapped;
      mp4Seams.step = [&](mp4Step step) {
        if (step == (copy ? mp4Step::kCopyRename : mp4Step::kCommitOpen)) {
          c.swap(s, other);
          swapped = ReadFileOrDie(s.path);
        }
        return Error();
      };
      Error err;
      int outcome = repairOne(s.path, true, false, 240000, false, copy, false, &err);
      mp4Seams = {};
      EXPECT_EQ(outcome, 0);
      EXPECT_EQ(err.message(), kChanged);
      ASSERT_FALSE(swapped.empty()) << "the run never reached the write";
      EXPECT_EQ(ReadFileOrDie(s.path), swapped);
      EXPECT_FALSE(FileExists(s.path + ".moovfix"));
      EXPECT_FALSE(FileExists(dir.Join("fix.optimized.mp4")));
      EXPECT_FALSE(FileExists(dir.Join("fix.optimized.mp4.tmp")));
    }
  }
}

// ---- one run at a time ----

// A run turned away by the lock says what the holder is doing, as its
// lock's tag tells; a lock without a tag says nothing it does not know.
TEST(OptimizeSafetyTest, LockedRecordingFailsAtOnceAndCheckStillReads) {
  TempDir dir;
  Sample s = MakeSample(dir.Join("fix.mp4"));
  struct Case {
    int tag;  // -1: a plain lock
    const char* doing;
  } cases[] = {
      {-1, "working on"},
      {static_cast<int>(mp4Operation::kOptimize), "optimizing"},
      {static_cast<int>(mp4Operation::kRescue), "rescuing"},
      {static_cast<int>(mp4Operation::kUndo), "undoing the rescue of"},
  };
  for (const Case& c : cases) {
    File held;
    ASSERT_TRUE(OpenRead(s.path, &held).ok());
    bool busy = false;
    ASSERT_TRUE(held.TryLock(&busy, c.tag).ok());
    for (const char* command : {"optimize", "rescue"}) {
      RunResult r = RunTavrel({command, s.path});
      EXPECT_EQ(r.status, 1);
      const std::string why = Format("another tavrel run is %s this recording - nothing was written",
                                     c.doing);
      EXPECT_NE(r.err.find(why), std::string::npos) << command << ": " << r.err;
    }
    EXPECT_EQ(ReadFileOrDie(s.path), s.before);
    EXPECT_EQ(RunTavrel({"check", s.path}).status, 0);
  }
  RunResult r;
  {
    File held;
    ASSERT_TRUE(OpenRead(s.path, &held).ok());
    bool busy = false;
    ASSERT_TRUE(held.TryLock(&busy).ok());
    r = RunTavrel({"optimize", s.path});
  }
  EXPECT_EQ(r.err, "  SKIPPED - fix.mp4: another tavrel run is working on this recording - "
                   "nothing was written\n\nNote: files could not be optimized: 1\n");
}

// Two runs in different modes started together: each either does its whole
// verified work or stops at the lock, and the file ends as some sequence of
// whole runs left it.
TEST(OptimizeSafetyTest, ConcurrentRunsLeaveOnlyVerifiedIndexes) {
  TempDir dir;
  Sample s = MakeSample(dir.Join("fix.mp4"), LongIndex(600));
  const Bytes plain = s.after, full = OptimizedBytes(s.before, {"--full"});
  // A list rather than a set: g++ 12 warns falsely about ordering byte
  // vectors in optimized builds.
  const std::vector<Bytes> possible = {plain, full, OptimizedBytes(plain, {"--full"}),
                                       OptimizedBytes(full, {})};
  int busy = 0;
  for (int i = 0; i < 12; ++i) {
    WriteFileOrDie(s.path, s.before);
    Child a = Spawn(dir, "a", {"optimize", s.path});
    Child b = Spawn(dir, "b", {"optimize", "--full", s.path});
    RunResult ra = Wait(a), rb = Wait(b);
    for (const RunResult* r : {&ra, &rb}) {
      if (r->status != 0) {
        EXPECT_EQ(r->status, 1);
        EXPECT_TRUE(Contains(r->err, kBusy)) << r->err;
        ++busy;
      }
    }
    EXPECT_NE(std::find(possible.begin(), possible.end(), ReadFileOrDie(s.path)), possible.end())
        << "run " << i;
    EXPECT_FALSE(FileExists(s.path + ".moovfix"));
  }
  std::printf("runs that met the other's lock: %d of 24\n", busy);
}

// ---- a full disk ----

// Room for the journal but not for what the rewrite needs on a file system
// not known to overwrite in place: the run fails before the recording loses
// its index, names both figures, and leaves no journal.
TEST(OptimizeSafetyTest, FullDiskKeepsTheOldIndex) {
  TempDir dir;
  const std::string mnt = dir.Join("mnt");
  ASSERT_EQ(::mkdir(mnt.c_str(), 0755), 0);
  if (::mount("tavrel-test", mnt.c_str(), "tmpfs", 0, "size=4m") != 0) {
    GTEST_SKIP() << "cannot mount a small tmpfs here (" << std::strerror(errno) << ")";
  }
  struct Unmount {
    std::string path;
    ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
  } unmount{mnt};

  // The recording ends on a page boundary, so any growth needs a new page.
  test::RecordingPlan plan = test::OneZeroRecording();
  uint64_t size = test::BuildRecording(plan).file_size;
  plan.after_moov = {test::Free((4096 - (size + 8) % 4096) % 4096)};
  Sample s = MakeSample(mnt + "/fix.mp4", plan);
  ASSERT_EQ(s.before.size() % 4096, 0u);
  ASSERT_GT(s.after.size(), s.before.size());
  const int64_t moov_off = static_cast<int64_t>(test::BuildRecording(plan).moov_off);
  const uint64_t journal_pages = (56 + s.after.size() - moov_off + 4095) / 4096;

  // Leave exactly the journal's pages free.
  struct statvfs vfs = {};
  ASSERT_EQ(::statvfs(mnt.c_str(), &vfs), 0);
  uint64_t free_pages = vfs.f_bavail * vfs.f_frsize / 4096;
  ASSERT_GT(free_pages, journal_pages);
  int fd = ::open((mnt + "/filler").c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_EQ(::posix_fallocate(fd, 0, static_cast<off_t>((free_pages - journal_pages) * 4096)), 0);
  ::close(fd);

  RunResult r = RunTavrel({"optimize", s.path});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(Contains(r.err, "SKIPPED - fix.mp4: too little free space to change this recording in place ("))
      << r.err;
  EXPECT_TRUE(Contains(r.err, " free) - nothing was written; use --copy --out FOLDER to write the "
                              "result to another drive\n"))
      << r.err;
  EXPECT_EQ(ReadFileOrDie(s.path), s.before);
  EXPECT_FALSE(FileExists(s.path + ".moovfix"));
  EXPECT_EQ(RunTavrel({"check", s.path}).status, 0);

  // With room again, the same run completes.
  ASSERT_EQ(::unlink((mnt + "/filler").c_str()), 0);
  r = RunTavrel({"optimize", s.path});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ReadFileOrDie(s.path), s.after);
}

// ---- links to recordings ----

// A commit cut short through a link keeps its journal beside the real file,
// where a later run over the real folder finds and completes it.
TEST(OptimizeSafetyTest, JournalOfACommitThroughALinkSitsBesideTheRealFile) {
  TempDir dir;
  const std::string real_dir = dir.Join("cam"), link_dir = dir.Join("v");
  ASSERT_EQ(::mkdir(real_dir.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(link_dir.c_str(), 0755), 0);
  Sample s = MakeSample(real_dir + "/clip.mp4");
  const std::string link = link_dir + "/link.mp4";
  ASSERT_EQ(::symlink(s.path.c_str(), link.c_str()), 0);

  pid_t pid = ::fork();
  if (pid == 0) {
    mp4Seams.step = [](mp4Step step) {
      if (step == mp4Step::kCommitWriteRest) ::_exit(77);
      return Error();
    };
    Error err;
    repairOne(link, true, false, 240000, false, false, false, &err);
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 77);
  EXPECT_TRUE(FileExists(s.path + ".moovfix"));
  EXPECT_FALSE(FileExists(link + ".moovfix"));

  RunResult r = RunTavrel({"optimize", real_dir});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(Contains(r.out, "clip.mp4\n  Completed an interrupted run from last time.\n")) << r.out;
  EXPECT_EQ(ReadFileOrDie(s.path), s.after);
  EXPECT_FALSE(FileExists(s.path + ".moovfix"));
}

// ---- what is not a regular file ----

TEST(OptimizeSafetyTest, FifoNamedLikeARecordingIsSkippedAndTheRunGoesOn) {
  TempDir dir;
  Sample a = MakeSample(dir.Join("a.mp4"));
  ASSERT_EQ(::mkfifo(dir.Join("b.mp4").c_str(), 0644), 0);
  Sample c = MakeSample(dir.Join("c.mp4"));
  const std::string skip = "b.mp4\n  SKIPPED - open " + dir.Join("b.mp4") + ": not a regular file\n";
  for (std::vector<std::string> args :
       {std::vector<std::string>{"check", dir.path()}, {"check", "-r", dir.path()},
        {"check", "--json", dir.path()}, {"optimize", "-n", dir.path()},
        {"optimize", dir.path()}}) {
    SCOPED_TRACE(args[1]);
    args.insert(args.begin(), {"60", TAVREL_BIN});
    RunResult r = test::Run("timeout", args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(args[3] == "--json" || Contains(r.out, skip)) << r.out;
    EXPECT_TRUE(Contains(r.out, "c.mp4")) << r.out;
  }
  EXPECT_EQ(ReadFileOrDie(a.path), a.after);
  EXPECT_EQ(ReadFileOrDie(c.path), c.after);
}

// ---- permissions ----

TEST(OptimizeSafetyTest, CopyKeepsThePermissionsOfThePrivateSource) {
  TempDir dir;
  Sample s = MakeSample(dir.Join("fix.mp4"));
  ASSERT_EQ(::chmod(s.path.c_str(), 0600), 0);
  ASSERT_EQ(RunTavrel({"optimize", "--copy", s.path}).status, 0);
  struct stat st = {};
  ASSERT_EQ(::stat(dir.Join("fix.optimized.mp4").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A recording the user may not write fails before anything is journaled,
// so no later run finds a journal to replay.
TEST(OptimizeSafetyTest, ReadOnlyRecordingLeavesNoJournal) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the tool as another user";
  TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);
  Sample s = MakeSample(dir.Join("fix.mp4"));
  ASSERT_EQ(::chmod(s.path.c_str(), 0444), 0);
  for (int run = 0; run < 2; ++run) {
    test::RunOptions options;
    options.unprivileged = true;
    RunResult r = test::RunTavrelWith({"optimize", s.path}, options);
    if (r.status == test::kCannotRunUnprivileged) {
      GTEST_SKIP() << "cannot run the binary as another user here";
    }
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "  SKIPPED - fix.mp4: 打开原文件失败: open " + s.path +
                         ": permission denied\n\nNote: files could not be optimized: 1\n");
    EXPECT_FALSE(FileExists(s.path + ".moovfix"));
    EXPECT_EQ(ReadFileOrDie(s.path), s.before);
  }
}

// ---- interrupts ----

// Ctrl-C or SIGTERM while a large copy streams removes the temporary file
// and ends with the shell's status for that signal.
TEST(OptimizeSafetyTest, InterruptedCopyLeavesNoTemporaryFile) {
  TempDir dir;
  test::RecordingPlan plan = test::DeviceRecording(100);
  test::Recording rec = test::WriteRecording(dir.Join("big.mp4"), plan);
  const std::string path = dir.Join("big.mp4");
  // Real media bytes, so that the copy has to move every one of them.
  {
    int fd = ::open(path.c_str(), O_WRONLY);
    Bytes chunk(8 << 20, 0x5a);
    for (uint64_t off = rec.mdat_off + 16; off < rec.moov_off; off += chunk.size()) {
      size_t n = static_cast<size_t>(std::min<uint64_t>(chunk.size(), rec.moov_off - off));
      ASSERT_EQ(::pwrite(fd, chunk.data(), n, static_cast<off_t>(off)), static_cast<ssize_t>(n));
    }
    ::close(fd);
  }
  struct stat before = {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  const std::string tmp = dir.Join("big.optimized.mp4.tmp");
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    Child c = Spawn(dir, "copy", {"optimize", "--copy", path});
    struct stat st = {};
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while ((::stat(tmp.c_str(), &st) != 0 || st.st_size == 0) &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    ASSERT_EQ(::stat(tmp.c_str(), &st), 0) << "the copy never started";
    ASSERT_LT(st.st_size, static_cast<off_t>(rec.moov_off)) << "the copy finished too soon";
    ::kill(c.pid, sig);
    RunResult r = Wait(c);
    EXPECT_EQ(r.status, 128 + sig);
    EXPECT_FALSE(FileExists(tmp));
    EXPECT_FALSE(FileExists(dir.Join("big.optimized.mp4")));
  }
  struct stat after = {};
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  EXPECT_EQ(after.st_size, before.st_size);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
}

// An interrupt at either edge of the copy's clean-up: just after the
// temporary file is created (held until the clean-up is armed, then it
// removes the file) and just after the rename (the copy is complete: it is
// reported and the run ends as it would have).  With more files to go the
// run stops before the next one.
TEST(OptimizeSafetyTest, InterruptAtTheEdgesOfACopy) {
  struct Case {
    const char* name;
    mp4Step when;
    int sig;
    bool two_files;
    int status;
    bool copied;
  } cases[] = {
      {"Ctrl-C before the clean-up is armed", mp4Step::kCopyArm, SIGINT, false, 130, false},
      {"SIGTERM before the clean-up is armed", mp4Step::kCopyArm, SIGTERM, false, 143, false},
      {"Ctrl-C after the rename", mp4Step::kCopySyncDir, SIGINT, false, 0, true},
      {"SIGHUP after the rename", mp4Step::kCopySyncDir, SIGHUP, false, 0, true},
      {"Ctrl-C after the rename, more files to go", mp4Step::kCopySyncDir, SIGINT, true, 130,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    Sample a = MakeSample(dir.Join("a.mp4"));
    Sample b = MakeSample(dir.Join("b.mp4"));
    std::vector<std::string> args = {"optimize", "--copy", a.path};
    if (c.two_files) args.push_back(b.path);
    int signals = 0;
    RunResult r = Wait(SpawnWithSeam(dir, "run", args, [&](mp4Step step) {
      if (step == c.when && signals++ == 0) ::raise(c.sig);
      return Error();
    }));
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    EXPECT_EQ(ReadFileOrDie(a.path), a.before);
    EXPECT_EQ(ReadFileOrDie(b.path), b.before);
    EXPECT_FALSE(FileExists(dir.Join("a.optimized.mp4.tmp")));
    EXPECT_FALSE(FileExists(dir.Join("b.optimized.mp4.tmp")));
    EXPECT_FALSE(FileExists(dir.Join("b.optimized.mp4")));
    if (!c.copied) {
      EXPECT_FALSE(FileExists(dir.Join("a.optimized.mp4")));
      EXPECT_FALSE(Contains(r.out, "written")) << r.out;
      continue;
    }
    EXPECT_EQ(ReadFileOrDie(dir.Join("a.optimized.mp4")), a.after);
    EXPECT_TRUE(Contains(r.out, "a.mp4\n")) << r.out;
    EXPECT_TRUE(Contains(r.out, "  Optimized copy written: a.optimized.mp4\n")) << r.out;
    EXPECT_FALSE(Contains(r.out, "b.mp4")) << r.out;
    EXPECT_EQ(Contains(r.out, "Done.  Optimized 1,  already optimal 0\n"), !c.two_files)
        << r.out;
    EXPECT_EQ(r.err, "");
  }
}

}  // namespace
}  // namespace tavrel

#endif  // _WIN32
