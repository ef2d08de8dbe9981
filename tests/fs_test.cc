// Path helpers of the file-system layer, and reads past the holes of a
// sparse file.

#include "platform/fs.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "test_util.h"

namespace tavrel {
namespace {

TEST(PathTest, CleanKeepsEveryDotDot) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows spells paths with \\ and drives: fs_win_test has its table";
#endif
  // "x/.." leads wherever the system resolves x; only "/.." is known.
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "."},
      {".", "."},
      {"./videos/", "videos"},
      {"a//b/./c", "a/b/c"},
      {"videos/../x", "videos/../x"},
      {"a/./../b/", "a/../b"},
      {"../x", "../x"},
      {"/..", "/"},
      {"/../a", "/a"},
      {"/a/../b", "/a/../b"},
  };
  for (const Case& c : cases) EXPECT_EQ(Clean(c.in), c.want) << c.in;
}

TEST(PathTest, JoinAndDir) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows spells paths with \\ and drives: fs_win_test has its table";
#endif
  EXPECT_EQ(Join(".", "a.mp4"), "a.mp4");
  EXPECT_EQ(Join("./videos/", "a.mp4"), "videos/a.mp4");
  EXPECT_EQ(Join("videos/../x", "clip.mp4"), "videos/../x/clip.mp4");
  // The folder whose entry is flushed is the one that holds the file.
  EXPECT_EQ(Dir("videos/../x/clip.mp4.moovfix"), "videos/../x");
  EXPECT_EQ(Dir("clip.mp4"), ".");
  EXPECT_EQ(Base("videos/../x/clip.mp4"), "clip.mp4");
}

// Holes of a sparse file are skipped without reading them; whatever the
// file system tells, nothing but zeros lies before the offset returned.
TEST(FileTest, DataFromSkipsOnlyHoles) {
  test::TempDir dir;
  const std::string path = dir.Join("sparse");
  File f;
  ASSERT_TRUE(CreateTrunc(path, &f).ok());
  const Bytes data(4096, 0x5a);
  const int64_t mib = int64_t{1} << 20;
  ASSERT_TRUE(f.WriteAt(data.data(), data.size(), 0).ok());
  ASSERT_TRUE(f.WriteAt(data.data(), data.size(), 32 * mib).ok());
  ASSERT_TRUE(f.Truncate(64 * mib).ok());
  ASSERT_TRUE(f.Close().ok());
  ASSERT_TRUE(OpenRead(path, &f).ok());
  struct Case {
    int64_t from, lowest, highest;
  } cases[] = {
      {0, 0, 0},                      // data
      {8192, 8192, 32 * mib},         // a hole up to the data at 32 MiB
      {32 * mib + 10, 32 * mib + 10, 32 * mib + 10},
      {33 * mib, 33 * mib, 64 * mib},  // nothing but a hole after it
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.from);
    const int64_t next = f.DataFrom(c.from);
    EXPECT_GE(next, c.lowest);
    EXPECT_LE(next, c.highest);
    Bytes between(static_cast<size_t>(std::min<int64_t>(next - c.from, 1 << 20)));
    size_t got = 0;
    ASSERT_TRUE(f.ReadAt(between.data(), between.size(), c.from, &got).ok());
    EXPECT_EQ(std::count(between.begin(), between.end(), 0), static_cast<long>(between.size()));
  }
}

}  // namespace
}  // namespace tavrel
