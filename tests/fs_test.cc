// Path helpers of the file-system layer.

#include "platform/fs.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace tavrel
