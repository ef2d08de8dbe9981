// Helpers shared by the tests: temporary folders, whole-file reads and
// writes, and running the built binary with its output captured.

#ifndef TAVREL_TESTS_TEST_UTIL_H_
#define TAVREL_TESTS_TEST_UTIL_H_

#include <string>
#include <vector>

#include "bytes.h"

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
  std::string Join(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

void WriteFileOrDie(const std::string& path, const Bytes& data);
void WriteFileOrDie(const std::string& path, const std::string& data);
Bytes ReadFileOrDie(const std::string& path);
bool FileExists(const std::string& path);

struct RunResult {
  int status = -1;  // exit status, or -1 when killed by a signal
  std::string out;
  std::string err;
};

// Runs the program (searched on PATH when it has no slash) with the arguments in the folder cwd (empty: the current
// one) and collects both output streams.
RunResult Run(const std::string& program, const std::vector<std::string>& args,
              const std::string& cwd = "");

// Runs the built tavrel binary.
RunResult RunTavrel(const std::vector<std::string>& args, const std::string& cwd = "");

}  // namespace tavrel::test

#endif  // TAVREL_TESTS_TEST_UTIL_H_
