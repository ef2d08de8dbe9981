// Helpers shared by the tests: temporary folders, whole-file reads and
// writes, and running the built binary with its output captured.

#ifndef TAVREL_TESTS_TEST_UTIL_H_
#define TAVREL_TESTS_TEST_UTIL_H_

#include <cstdint>
#include <string>
#include <vector>

#include "base/bytes.h"

namespace tavrel::test {

// A fresh folder under the system's temporary folder, removed with all its
// contents when the object dies.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  // Joined with the platform's separator, as the program's own real paths
  // are spelled.
  std::string Join(const std::string& name) const {
#ifdef _WIN32
    return path_ + "\\" + name;
#else
    return path_ + "/" + name;
#endif
  }

 private:
  std::string path_;
};

void WriteFileOrDie(const std::string& path, const Bytes& data);
void WriteFileOrDie(const std::string& path, const std::string& data);
Bytes ReadFileOrDie(const std::string& path);
bool FileExists(const std::string& path);
// The full path of a program on PATH, or "" (always "" on Windows, where
// the build machine's tools do not run).
std::string FindProgram(const std::string& name);

// The platform's reason text for a missing file, and for a path whose
// folder is missing: one text on POSIX, two on Windows.
std::string NoSuchFileText();
std::string NoSuchPathText();
// The reason when a file is created exclusively over an existing name.
std::string FileExistsText();

// Makes a symbolic link; false where the system will not (Windows without
// the privilege, Wine), and the test then leaves that case out.
bool MakeSymlink(const std::string& target, const std::string& link);
extern const char kNoSymlinks[];

struct RunResult {
  int status = -1;  // exit status, or -1 when killed by a signal
  std::string out;
  std::string err;
  int64_t peak_rss_kb = 0;  // the child's largest resident set, in KiB
};

// Runs the program (searched on PATH when it has no slash) with the arguments in the folder cwd (empty: the current
// one) and collects both output streams.
RunResult Run(const std::string& program, const std::vector<std::string>& args,
              const std::string& cwd = "");

// Runs the built tavrel binary.
RunResult RunTavrel(const std::vector<std::string>& args, const std::string& cwd = "");

// What a run changes about the child beyond its arguments.
struct RunOptions {
  std::string cwd;          // empty: the current folder
  std::string stdout_path;  // standard output goes to this file ("/dev/full"); out stays empty
  // A child of a root process drops to user and group nobody, losing the
  // capabilities that override file permissions; others run as they are.
  bool unprivileged = false;
};
// Exit status of an unprivileged child that could not drop its privileges
// or cannot reach the binary as that user (a checkout in a private folder).
constexpr int kCannotRunUnprivileged = 125;
RunResult RunTavrelWith(const std::vector<std::string>& args, const RunOptions& options);

// A program started in the background, its output discarded; ended
// (killed) and waited for by End or when the object dies.
class Background {
 public:
  Background(const std::string& program, const std::vector<std::string>& args);
  ~Background() { End(); }
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;
  bool started() const;
  void End();

 private:
#ifdef _WIN32
  void* process_ = nullptr;
#else
  int pid_ = -1;
#endif
};

// Waits up to seconds for something to appear at path.
bool WaitForFile(const std::string& path, int seconds);

// Runs the built tavrel binary with at most cpu_seconds of processor time
// (beyond it the system kills it: status -1).  Under AddressSanitizer its
// leak check is off (the tests' own process checks leaks) and an allocation
// beyond max_alloc_mb aborts it, so that a runaway allocation fails the test
// instead of exhausting the machine.
RunResult RunTavrelLimited(const std::vector<std::string>& args, int cpu_seconds,
                           int max_alloc_mb);

}  // namespace tavrel::test

#endif  // TAVREL_TESTS_TEST_UTIL_H_
