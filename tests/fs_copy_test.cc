#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <string>

#include "platform/fs.h"
#include "test_util.h"

namespace tavrel {
namespace {

using test::ReadFileOrDie;
using test::TempDir;
using test::WriteFileOrDie;

Bytes Seq(size_t n, uint8_t start) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(start + i);
  return b;
}

Bytes Slice(const Bytes& b, size_t from, size_t n) {
  return Bytes(b.begin() + static_cast<long>(from), b.begin() + static_cast<long>(from + n));
}

class BufferedWriterTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(CreateTrunc(out_path_, &out_).ok()); }

  // Writes pieces of sizes around the buffer size, then copies from src,
  // then writes again: bytes must arrive in order whichever way the copy
  // goes (kernel copy or the buffer).
  void WriteCopyWrite(File* src, int64_t n, const Bytes& src_bytes) {
    BufferedWriter w(&out_, 8);
    Bytes want;
    for (size_t size : {3, 8, 1, 20, 0, 5}) {
      Bytes piece = Seq(size, static_cast<uint8_t>(want.size()));
      ASSERT_TRUE(w.Write(piece.data(), piece.size()).ok());
      want.insert(want.end(), piece.begin(), piece.end());
    }
    int64_t copied = 0;
    ASSERT_TRUE(CopyN(src, &w, n, &copied).ok());
    EXPECT_EQ(copied, n);
    Bytes part = Slice(src_bytes, 0, static_cast<size_t>(n));
    want.insert(want.end(), part.begin(), part.end());
    ASSERT_TRUE(w.Write("xyz", 3).ok());
    AppendStr(&want, "xyz");
    ASSERT_TRUE(w.Flush().ok());
    ASSERT_TRUE(out_.Close().ok());
    EXPECT_EQ(ReadFileOrDie(out_path_), want);
  }

  TempDir dir_;
  std::string out_path_ = dir_.Join("out");
  File out_;
};

TEST_F(BufferedWriterTest, FileToFileCopyKeepsOrder) {
  Bytes src_bytes = Seq(1000, 100);
  WriteFileOrDie(dir_.Join("src"), src_bytes);
  File src;
  ASSERT_TRUE(OpenRead(dir_.Join("src"), &src).ok());
  WriteCopyWrite(&src, 600, src_bytes);
}

// A FIFO is refused at once, without waiting for a writer that never
// comes: a folder walk must not hang on one named like a recording.
TEST_F(BufferedWriterTest, OpenReadRefusesWhatIsNotARegularFile) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows has no FIFOs in the file system; fs_win_test covers its devices";
#else
  std::string fifo = dir_.Join("fifo.mp4");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& path : {fifo, dir_.path(), std::string("/dev/null")}) {
    File f;
    Error err = OpenRead(path, &f);
    EXPECT_EQ(err.message(), "open " + path + ": not a regular file");
    EXPECT_TRUE(err.IsNotRegular());
    EXPECT_FALSE(f.is_open());
  }
#endif
}

#if defined(__linux__)
// The kernel declines to copy from a proc file, so this takes the buffered
// path that platforms without an in-kernel copy always use.
TEST_F(BufferedWriterTest, UncopyableSourceGoesThroughTheBuffer) {
  Bytes want;
  ASSERT_TRUE(ReadFile("/proc/version", &want).ok());
  ASSERT_GT(want.size(), 20u);
  want.resize(20);
  File src;
  ASSERT_TRUE(OpenRead("/proc/version", &src).ok());
  WriteCopyWrite(&src, 20, want);
}
#endif

TEST_F(BufferedWriterTest, ShortSourceIsAnError) {
  std::string path = dir_.Join("src");
  WriteFileOrDie(path, Seq(100, 0));
  File src;
  ASSERT_TRUE(OpenRead(path, &src).ok());
  BufferedWriter w(&out_, 64);
  int64_t copied = -1;
  Error err = CopyN(&src, &w, 150, &copied);
  EXPECT_EQ(err.message(), "read " + path + ": unexpected end of file");
  EXPECT_EQ(copied, 100);
  ASSERT_TRUE(w.Flush().ok());
  EXPECT_EQ(ReadFileOrDie(out_path_), Seq(100, 0));
}

}  // namespace
}  // namespace tavrel
