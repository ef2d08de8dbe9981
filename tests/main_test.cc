// File collection over real folders.

#include "cli/commands.h"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#endif

#include <algorithm>
#include <filesystem>

#include <gtest/gtest.h>

#include "fixture.h"
#include "platform/console.h"
#include "platform/fs.h"
#include "test_util.h"

namespace tavrel {
namespace {

using test::TempDir;
using test::WriteFileOrDie;
using Files = std::vector<std::string>;

// Paths as the walk joins them: with the platform's separator.
Files Native(Files files) {
  // Where the first separator is already a slash this changes nothing, so one list of expected
  // paths serves every platform.
  for (std::string& f : files) std::replace(f.begin(), f.end(), '/', kPathSeparators[0]);
  return files;
}

// Each test runs with a fresh temporary folder as its current directory, so arguments and expected
// paths can be relative. The tests pass through Collect, and may add links or change modes in the
// tree, since no other test sees it.
class CollectFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::current_path(dir_.path());
    std::filesystem::create_directories("videos/sub");
    // A folder with a recording's name: it must never be listed itself, but a recursive walk has
    // to enter it.
    std::filesystem::create_directories("videos/x.mp4");
    for (const char* f : {"videos/clip.mp4", "videos/sub/deep.mp4", "videos/B.MP4",
                          "videos/a.Mp4", "videos/._clip.mp4", "videos/clip.mp4.bak",
                          "videos/clip.mov", "videos/clip10.mp4", "videos/clip2.mp4",
                          "videos/x.mp4/inner.mp4", "notes.txt", "._clip.mp4"}) {
      WriteFileOrDie(f, "x");
    }
  }
  void TearDown() override {
    // Step out before dir_ is destroyed, which happens after TearDown; Windows refuses to remove a
    // current directory.
    std::filesystem::current_path(std::filesystem::temp_directory_path());
  }

  // Returns the list even when the collection fails, so a test can check what is left in it. A
  // caller that passes no err sees a failure only through a wrong list.
  Files Collect(const Files& args, bool recursive, Error* err = nullptr,
                Unreadable* unread = nullptr) {
    Files files;
    // Starting at -1 exposes a count that collectFiles leaves unset, since it would not match an
    // expected 0.
    Unreadable u{-1, -1};
    Error e = collectFiles(args, recursive, &files, &u);
    if (err != nullptr) *err = e;
    if (unread != nullptr) *unread = u;
    return files;
  }

  TempDir dir_;
};

// Byte order puts B (0x42) before a (0x61), and clip.mp4 before clip10.mp4 because '.' is below
// '1'; clip10 precedes clip2 because digits are not read as numbers. The extension matches in any
// case, while the ._ file, the .bak and the .mov are left out.
TEST_F(CollectFilesTest, FlatFolderTakesOnlyMp4FilesSortedByBytes) {
  EXPECT_EQ(Collect({"videos"}, false),
            Native(Files{"videos/B.MP4", "videos/a.Mp4", "videos/clip.mp4", "videos/clip10.mp4",
                   "videos/clip2.mp4"}));
}

TEST_F(CollectFilesTest, RecursiveDescendsIntoEveryFolder) {
  // The leading ./ and the trailing slash of the argument must not show up in the results.
  EXPECT_EQ(Collect({"./videos/"}, true),
            Native(Files{"videos/B.MP4", "videos/a.Mp4", "videos/clip.mp4", "videos/clip10.mp4",
                   "videos/clip2.mp4", "videos/sub/deep.mp4", "videos/x.mp4/inner.mp4"}));
}

TEST_F(CollectFilesTest, DotRootGivesBareNames) {
  std::filesystem::current_path("videos/sub");
  EXPECT_EQ(Collect({"."}, false), (Files{"deep.mp4"}));
  // ".." stays: the system, not the text, decides where it leads.
  EXPECT_EQ(Collect({"./../sub/"}, false), Native({"../sub/deep.mp4"}));
}

// The filters for folder contents do not apply to a named file, so notes.txt and ._clip.mp4 are
// both taken. clip.mp4 comes out twice, once by name and once through its folder.
TEST_F(CollectFilesTest, NamedFilesAreTakenAsTypedAndDuplicatesKept) {
  Files want = Native({"videos/B.MP4", "videos/a.Mp4", "videos/clip.mp4", "videos/clip10.mp4",
                       "videos/clip2.mp4"});
  want.push_back("._clip.mp4");
  want.push_back("notes.txt");
  want.push_back("videos/clip.mp4");  // as typed
  // The result is sorted as a whole, not argument by argument, so ._clip.mp4 comes first although
  // it is named second.
  std::sort(want.begin(), want.end());
  EXPECT_EQ(Collect({"notes.txt", "._clip.mp4", "videos/clip.mp4", "videos"}, false), want);
}

TEST_F(CollectFilesTest, OnlyARootLinkIsFollowed) {
#ifdef _WIN32
  GTEST_SKIP() << "creating symbolic links needs a privilege Windows users rarely have";
#endif
  std::filesystem::create_directories("links");
  // A link's target is resolved from the folder that holds the link, hence the ../ here and none
  // for vlink below.
  std::filesystem::create_directory_symlink("../videos", "links/folder");
  std::filesystem::create_directory_symlink("../videos", "links/folder.mp4");
  std::filesystem::create_symlink("../videos/clip.mov", "links/file.mp4");
  // Inside a walk a link is judged by its own name alone. folder is dropped, folder.mp4 is listed
  // but not entered, and file.mp4 is listed although it leads to a .mov.
  EXPECT_EQ(Collect({"links"}, true), (Files{"links/file.mp4", "links/folder.mp4"}));
  // A root that is a link to a folder is that folder.
  std::filesystem::create_directory_symlink("videos", "vlink");
  EXPECT_EQ(Collect({"vlink"}, false),
            (Files{"vlink/B.MP4", "vlink/a.Mp4", "vlink/clip.mp4", "vlink/clip10.mp4",
                   "vlink/clip2.mp4"}));
}

TEST_F(CollectFilesTest, MissingArgumentFailsTheWholeCollection) {
  Error err;
  // The folder comes first and holds recordings, so the empty list below shows that a later
  // failure leaves no partial result.
  Files files = Collect({"videos", "nope.mp4"}, false, &err);
  EXPECT_EQ(err.message(), "stat nope.mp4: " + test::NoSuchFileText());
  EXPECT_TRUE(err.IsNotExist());
  EXPECT_TRUE(files.empty());
}

TEST_F(CollectFilesTest, UnlistableSubfolderIsCountedAndSkipped) {
#ifdef _WIN32
  GTEST_SKIP() << "folder permissions are access lists on Windows, not mode bits";
#else
  // The command tests cover this as an unprivileged child when run as root.
  if (::geteuid() == 0) GTEST_SKIP() << "root can list any folder";
  ASSERT_EQ(::chmod("videos/sub", 0), 0);
  // Must be in place before the collection, because the message printed during it is compared
  // below.
  ConsoleCapture capture;
  Error err;
  Unreadable unread;
  Files files = Collect({"videos"}, true, &err, &unread);
  EXPECT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(unread.folders, 1);
  EXPECT_EQ(unread.entries, 0);
  // The five recordings directly in videos plus x.mp4/inner.mp4; only sub/deep.mp4 is lost.
  EXPECT_EQ(files.size(), 6u);
  EXPECT_EQ(capture.err,
            "Skipped a folder that could not be read: open videos/sub: permission denied\n");
  // The folder that was named must be readable.
  Collect({"videos/sub"}, true, &err);
  EXPECT_EQ(err.message(), "open videos/sub: permission denied");
#endif
}

// ---- entries whose status cannot be read: reported and counted, never
// passed over in silence ----

#ifndef _WIN32
const char kEntryLine[] = "Skipped a file or folder that could not be read: ";

// A folder the user may list but not search (r--): its names are known, not
// what they are.  Without descending only a name that would be taken as a
// recording can matter.
TEST(UnreadableEntryTest, FolderListedButNotSearchableIsReportedEntryByEntry) {
  TempDir dir;
  const std::string card = dir.Join("card");
  std::filesystem::create_directories(card + "/locked/sub");
  std::filesystem::create_directories(card + "/trash");
  WriteFileOrDie(card + "/locked/clip.mp4", "x");
  WriteFileOrDie(card + "/locked/notes.txt", "x");
  test::WriteRecording(card + "/zz.mp4", test::OneZeroRecording());
  // Modes are set last, since 0444 and 0 would stop an ordinary user from creating the files
  // above. The temporary folder and card are opened to everyone so that the unprivileged child can
  // reach what lies inside them.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(card.c_str(), 0755), 0);
  ASSERT_EQ(::chmod((card + "/locked").c_str(), 0444), 0);
  ASSERT_EQ(::chmod((card + "/trash").c_str(), 0), 0);
  test::RunOptions unprivileged;
  unprivileged.unprivileged = true;

  const std::string denied = ": permission denied\n";
  test::RunResult r = test::RunTavrelWith({"check", "-r", card}, unprivileged);
  if (r.status == test::kCannotRunUnprivileged) {
    GTEST_SKIP() << "cannot run the binary without the privileges that bypass permissions";
  }
  EXPECT_EQ(r.status, 1);
  // Messages follow name order, locked before trash. The total of 4 is the three entries in
  // locked, each failing at lstat, plus trash, which cannot even be opened.
  EXPECT_EQ(r.err, kEntryLine + ("lstat " + card + "/locked/clip.mp4" + denied) + kEntryLine +
                       ("lstat " + card + "/locked/notes.txt" + denied) + kEntryLine +
                       ("lstat " + card + "/locked/sub" + denied) +
                       "Skipped a folder that could not be read: open " + card + "/trash" +
                       denied + "\nNote: files or folders could not be read: 4\n");
  // rfind from position 0 is a prefix test: the readable recording beside the locked folders must
  // still be checked.
  EXPECT_EQ(r.out.rfind("zz.mp4\n", 0), 0u) << r.out;

  // Without -r the same folder gives one report instead of three, because notes.txt and sub would
  // not be taken by their names.
  r = test::RunTavrelWith({"optimize", "-n", card + "/locked"}, unprivileged);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, kEntryLine + ("lstat " + card + "/locked/clip.mp4" + denied) +
                       "\nNote: no .mp4 files found; files or folders could not be read: 1\n");
}

// A tree deeper than the longest path the system takes.
TEST(UnreadableEntryTest, EntryBeyondTheLongestPathIsReported) {
  TempDir dir;
  test::WriteRecording(dir.Join("clip.mp4"), test::OneZeroRecording());
  // Made one level at a time from inside: no call sees the whole path.
  const std::string name(200, 'd');
  std::string deepest = dir.path();
  int parent = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(parent, 0);
  // Each level adds 201 bytes. With a 20-byte root and a PATH_MAX of 4096, level 20 reaches 4040
  // and level 21 reaches 4241, which ends the loop.
  for (;;) {
    deepest += "/" + name;
    ASSERT_EQ(::mkdirat(parent, name.c_str(), 0755), 0);
    // Leaves before the new folder is opened, so parent still refers to the folder that holds it;
    // the unlinkat at the end depends on that.
    if (deepest.size() >= PATH_MAX) break;
    int child = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(child, 0);
    ::close(parent);
    parent = child;
  }

  test::RunResult r = test::RunTavrel({"check", "-r", dir.path()});
  EXPECT_EQ(r.status, 1);
  // Only the last level is too long, so the walk lists its parent normally and fails once, at
  // lstat of the deepest name.
  EXPECT_EQ(r.err, kEntryLine + ("lstat " + deepest + ": file name too long\n") +
                       "\nNote: files or folders could not be read: 1\n");
  EXPECT_EQ(r.out.rfind("clip.mp4\n", 0), 0u) << r.out;
  // What is left is short enough for the folder's own clean-up.
  EXPECT_EQ(::unlinkat(parent, name.c_str(), AT_REMOVEDIR), 0);
  ::close(parent);
}
#endif

}  // namespace
}  // namespace tavrel

namespace tavrel {
namespace {

// The checksum with progress is the checksum without; progress starts at 0
// and ends at the file's size.
TEST(FileSHA256Test, ProgressFollowsTheReading) {
  TempDir dir;
  const std::string path = dir.Join("big.mp4");
  // The shift binds before the or, giving 3 MiB and 5 bytes, so the reading ends with a short
  // piece.
  std::string data(size_t{3} << 20 | 5, '\0');
  // i * 7 alone repeats every 256 bytes; adding i / 4096 makes neighbouring 4 KiB blocks differ.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + i / 4096);
  WriteFileOrDie(path, data);
  std::string plain, with;
  ASSERT_TRUE(fileSHA256(path, &plain).ok());
  std::vector<int64_t> done;
  ASSERT_TRUE(fileSHA256(path, &with, [&](int64_t d, int64_t total) {
                EXPECT_EQ(total, static_cast<int64_t>(data.size()));
                done.push_back(d);
              }).ok());
  // The two runs are compared with each other, not with a known digest.
  EXPECT_EQ(with, plain);
  // Reports must come at exact 1 MiB steps, so a different step in fileSHA256 has to be matched
  // here.
  EXPECT_EQ(done, (std::vector<int64_t>{0, 1 << 20, 2 << 20, 3 << 20,
                                        static_cast<int64_t>(data.size())}));
}

// The extension starts at the last dot of the last path component: a.b.mp4 splits before .mp4, and
// the dot in rec.d does not count. A leading dot does count, so .mp4 is all extension, and a
// trailing dot is an extension by itself.
TEST(CopyPathTest, OptimizedGoesBeforeTheExtension) {
  struct Case {
    const char* path;
    const char* want;
  } cases[] = {{"rec/clip.mp4", "rec/clip.optimized.mp4"},
               {"rec/clip.MP4", "rec/clip.optimized.MP4"},
               {"rec/a.b.mp4", "rec/a.b.optimized.mp4"},
               {"rec.d/clip", "rec.d/clip.optimized"},
               {"rec/.mp4", "rec/.optimized.mp4"},
               {"clip.", "clip.optimized."}};
  for (const Case& c : cases) EXPECT_EQ(copyPathFor(c.path), c.want) << c.path;
}

#ifndef _WIN32  // Windows joins with its own separator: fs_win_test
// The given folder replaces the source's own. A trailing slash is not doubled, a leading ../ is
// kept, and "." adds no prefix.
TEST(CopyPathTest, AnOutputFolderTakesTheCopysName) {
  struct Case {
    const char* path;
    const char* dir;
    const char* want;
  } cases[] = {{"rec/clip.mp4", "out", "out/clip.optimized.mp4"},
               {"/media/card/DCIM/REC_0001.MP4", "/home/me/", "/home/me/REC_0001.optimized.MP4"},
               {"clip", "../copies", "../copies/clip.optimized"},
               {"a.d/clip.mp4", ".", "clip.optimized.mp4"}};
  for (const Case& c : cases) EXPECT_EQ(copyPathFor(c.path, c.dir), c.want) << c.path;
}
#endif

}  // namespace
}  // namespace tavrel
