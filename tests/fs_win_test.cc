// What only Windows has: both separators, drives, UNC and \\?\ paths, names
// that need UTF-16, device names, sharing modes.  Built for Windows only.

#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "fixture.h"
#include "mp4/atomic.h"
#include "platform/console.h"
#include "platform/fs.h"
#include "platform/utf16.h"
#include "test_util.h"

namespace tavrel {
namespace {

using test::FileExists;
using test::ReadFileOrDie;
using test::RunTavrel;
using test::TempDir;
using test::WriteFileOrDie;
using Files = std::vector<std::string>;
Unreadable unread;  // what a walk could not read: nothing in these tests

// The units are copied one by one because char16_t and wchar_t are distinct types, though both
// hold 16 bits on Windows. Bad UTF-8 fails the test but the function still returns, since
// ASSERT_TRUE cannot be used where a value is returned.
std::wstring Wide(const std::string& s) {
  std::u16string w;
  EXPECT_TRUE(Utf8ToUtf16(s, &w));
  return std::wstring(w.begin(), w.end());
}

// A ".." goes away only right behind a root: "D:\..\clip.mp4" becomes "D:\clip.mp4", while
// "sub\.." stays, as only the system can tell where sub leads.
TEST(WindowsPathTest, HelpersKnowBothSeparatorsDrivesAndShares) {
  struct Case {
    const char *path, *clean, *base, *dir;
  } cases[] = {
      {"D:\\Videos\\clip.mp4", "D:\\Videos\\clip.mp4", "clip.mp4", "D:\\Videos"},
      {"D:/Videos/./sub/../clip.mp4", "D:\\Videos\\sub\\..\\clip.mp4", "clip.mp4",
       "D:\\Videos\\sub\\.."},
      {"D:\\..\\clip.mp4", "D:\\clip.mp4", "clip.mp4", "D:\\"},
      {"D:clip.mp4", "D:clip.mp4", "clip.mp4", "D:."},
      {"D:\\", "D:\\", "\\", "D:\\"},
      {"\\\\server\\share\\rec\\clip.mp4", "\\\\server\\share\\rec\\clip.mp4", "clip.mp4",
       "\\\\server\\share\\rec"},
      {"\\\\server\\share", "\\\\server\\share\\", "\\", "\\\\server\\share\\"},
      {"videos\\sub/", "videos\\sub", "sub", "videos\\sub"},
      {".\\videos\\", "videos", "videos", "videos"},
      {"..\\..\\a", "..\\..\\a", "a", "..\\.."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(Clean(c.path), c.clean);
    EXPECT_EQ(Base(c.path), c.base);
    // A trailing separator makes the path name a folder, so "videos\sub/" has the base "sub" and
    // yet the folder "videos\sub". The table's folder passes through Clean too, so its spelling
    // there need not be the clean one.
    EXPECT_EQ(Dir(c.path), Clean(c.dir));
  }
  EXPECT_EQ(Join("D:\\Videos", "clip.mp4"), "D:\\Videos\\clip.mp4");
  // No separator may be added here: "D:clip.mp4" lies in the current folder of drive D:,
  // "D:\clip.mp4" in its root.
  EXPECT_EQ(Join("D:", "clip.mp4"), "D:clip.mp4");
  EXPECT_EQ(Join(".", "clip.mp4"), "clip.mp4");
  EXPECT_EQ(Join("\\\\server\\share", "clip.mp4"), "\\\\server\\share\\clip.mp4");
}

// The extension is looked for in the last element only. "D:\rec.d\clip" has none, so the suffix
// goes to the end; a search of the whole path would split at "rec.d". Separators stay as the user
// typed them, unlike with Clean.
TEST(WindowsPathTest, CopyNameComesFromTheLastElementWhicheverSeparator) {
  struct Case {
    const char *path, *want;
  } cases[] = {
      {"D:\\Videos\\clip.mp4", "D:\\Videos\\clip.optimized.mp4"},
      {"D:\\rec.d\\clip", "D:\\rec.d\\clip.optimized"},
      {"D:/rec.d\\clip", "D:/rec.d\\clip.optimized"},
      {"\\\\server\\share\\a.b\\clip.MP4", "\\\\server\\share\\a.b\\clip.optimized.MP4"},
      {"D:clip.mp4", "D:clip.optimized.mp4"},
  };
  for (const Case& c : cases) EXPECT_EQ(copyPathFor(c.path), c.want) << c.path;
}

TEST(WindowsPathTest, OutputFolderOnAnyDriveOrShare) {
  struct Case {
    const char *path, *dir, *want;
  } cases[] = {
      {"D:\\Videos\\clip.mp4", "E:\\", "E:\\clip.optimized.mp4"},
      {"D:/card/REC_0001.MP4", "\\\\nas\\copies", "\\\\nas\\copies\\REC_0001.optimized.MP4"},
      {"clip.mp4", "E:copies", "E:copies\\clip.optimized.mp4"},
  };
  // Only the last element of the recording's path survives. "E:\" already ends in a separator and
  // gets no second one, and "E:copies" stays relative to the current folder of E:.
  for (const Case& c : cases) EXPECT_EQ(copyPathFor(c.path, c.dir), c.want) << c.path;
}

class WindowsCollectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(std::filesystem::path(dir_.path()) / "videos" / "sub");
    // Three of the five should be found by a recursive walk. "._clip.mp4" and "clip.mov" are there
    // to be left out, and the mixed-case extensions must still match.
    for (const char* f : {"videos\\clip.mp4", "videos\\B.MP4", "videos\\._clip.mp4",
                          "videos\\clip.mov", "videos\\sub\\deep.Mp4"}) {
      WriteFileOrDie(dir_.path() + "\\" + f, "x");
    }
  }
  TempDir dir_;
};

TEST_F(WindowsCollectTest, WalkJoinsWithBackslashFromAnyRootSpelling) {
  const std::string root = dir_.path();
  const Files want = {root + "\\videos\\B.MP4", root + "\\videos\\clip.mp4",
                      root + "\\videos\\sub\\deep.Mp4"};
  for (std::string arg : {root + "\\videos", root + "/videos/", root + "\\.\\videos\\"}) {
    Files got;
    // The second argument makes the walk descend, which brings in sub\deep.Mp4; the tests that
    // pass false get the top level only.
    ASSERT_TRUE(collectFiles({arg}, true, &got, &unread).ok()) << arg;
    EXPECT_EQ(got, want) << arg;
  }
}

TEST_F(WindowsCollectTest, DriveRelativeAndLongFormPathsWork) {
  const std::string root = dir_.path();
  // The drive is cut out below as the first two characters, so a temporary folder on a share would
  // make the rest meaningless.
  ASSERT_EQ(root[1], ':');
  std::filesystem::current_path(root);
  Files got;
  // "D:videos" is videos in the current folder of drive D:.
  ASSERT_TRUE(collectFiles({root.substr(0, 2) + "videos"}, false, &got, &unread).ok());
  // The results keep the drive-relative spelling of the argument and are not made absolute.
  EXPECT_EQ(got, (Files{root.substr(0, 2) + "videos\\B.MP4", root.substr(0, 2) + "videos\\clip.mp4"}));
  ASSERT_TRUE(collectFiles({"\\\\?\\" + root + "\\videos"}, false, &got, &unread).ok());
  // The list is expected to start afresh: with the two files of the call before kept, this would
  // be 4.
  EXPECT_EQ(got.size(), 2u);
  // Windows does not delete a folder that is the current one of a process, so the test steps out
  // before dir_ is cleaned up.
  std::filesystem::current_path(std::filesystem::temp_directory_path());
}

TEST_F(WindowsCollectTest, MissingFileAndMissingFolderAreBothNotExist) {
  // Windows reports these two with different codes, ERROR_FILE_NOT_FOUND and ERROR_PATH_NOT_FOUND;
  // callers must see one and the same kind of error.
  for (std::string path : {dir_.path() + "\\nope.mp4", dir_.path() + "\\nodir\\nope.mp4"}) {
    FileInfo info;
    Error err = Stat(path, &info);
    EXPECT_TRUE(err.IsNotExist()) << err.message();
    // rfind with position 0 tests for a prefix. What follows the colon is left open.
    EXPECT_EQ(err.message().rfind("stat " + path + ": ", 0), 0u) << err.message();
    File f;
    err = OpenRead(path, &f);
    EXPECT_TRUE(err.IsNotExist()) << err.message();
    EXPECT_EQ(err.message().rfind("open " + path + ": ", 0), 0u) << err.message();
  }
}

TEST(WindowsFsTest, PathsLongerThan260CharactersWork) {
  TempDir dir;
  // Each round adds 41 characters, a backslash and 40 letters, so the folder ends up 300 to 340
  // long, past MAX_PATH even before the file name.
  std::string path = dir.path();
  while (path.size() < 300) path += "\\" + std::string(40, 'd');
  std::filesystem::create_directories(L"\\\\?\\" + Wide(path));
  const std::string file = path + "\\clip.mp4";
  File f;
  ASSERT_TRUE(CreateTrunc(file, &f).ok());
  ASSERT_TRUE(f.Write("abc", 3).ok());
  ASSERT_TRUE(f.Close().ok());
  Bytes data;
  ASSERT_TRUE(ReadFile(file, &data).ok());
  EXPECT_EQ(data, (Bytes{'a', 'b', 'c'}));
  Files got;
  ASSERT_TRUE(collectFiles({dir.path()}, true, &got, &unread).ok());
  EXPECT_EQ(got, Files{file});
  ASSERT_TRUE(Rename(file, file + ".moved").ok());
  ASSERT_TRUE(Remove(file + ".moved").ok());
}

// The resolved name of a long path does not fit the first buffer offered
// for it; optimize resolves every recording before it writes.
TEST(WindowsFsTest, RecordingAtALongPathIsResolvedAndOptimized) {
  TempDir dir;
  std::string folder = dir.path();
  while (folder.size() < 280) folder += "\\" + std::string(60, 'd');
  std::filesystem::create_directories(L"\\\\?\\" + Wide(folder));
  const std::string path = folder + "\\clip.mp4";
  test::WriteRecording(path, test::OneZeroRecording());

  std::string real;
  Error err = RealPath(path, &real);
  ASSERT_TRUE(err.ok()) << err.message();
  FileInfo named, resolved;
  ASSERT_TRUE(Stat(path, &named).ok());
  ASSERT_TRUE(Stat(real, &resolved).ok()) << real;
  // The resolved name may be spelled differently from path, so the files are compared by identity
  // and not the strings.
  EXPECT_TRUE(SameFile(named, resolved)) << real;

  // The copy has to come first: it is made from the untouched recording, and the run in place must
  // then arrive at the same bytes.
  test::RunResult r = RunTavrel({"optimize", "--copy", path});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("clip.optimized.mp4"), std::string::npos) << r.out;
  r = RunTavrel({"optimize", path});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(ReadFileOrDie(path), ReadFileOrDie(folder + "\\clip.optimized.mp4"));
}

TEST(WindowsFsTest, DevicesAndFoldersAreNotRegularFiles) {
  TempDir dir;
  // Device names are reserved in either case, and also inside a folder with an extension behind
  // them, as in COM1.mp4.
  for (std::string path : {std::string("NUL"), std::string("con"), dir.path() + "\\COM1.mp4",
                           dir.path()}) {
    File f;
    EXPECT_EQ(OpenRead(path, &f).message(), "open " + path + ": not a regular file");
    EXPECT_EQ(OpenWriteOnly(path, &f).message(), "open " + path + ": not a regular file");
  }
  test::RunResult r = RunTavrel({"check", "NUL"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "NUL\n  SKIPPED - open NUL: not a regular file\n\n");
}

// Rewritten at the same size with the last-write time put back: the change
// time still moves, through a handle and through a name alike.
TEST(WindowsFsTest, RewriteWithTheWriteTimePutBackIsAChange) {
  TempDir dir;
  const std::string path = dir.Join("clip.mp4");
  WriteFileOrDie(path, "first");
  FileInfo seen;
  ASSERT_TRUE(Stat(path, &seen).ok());
  // The system clock may advance in steps of about 16 ms; without the pause both change times
  // could be equal.
  Sleep(20);
  HANDLE h = CreateFileW(Wide(path).c_str(), GENERIC_WRITE | FILE_WRITE_ATTRIBUTES, 0, nullptr,
                         OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  FILETIME written;
  // Read before the write, which would move it.
  ASSERT_TRUE(GetFileTime(h, nullptr, nullptr, &written));
  DWORD n = 0;
  // Five bytes over five, so the size gives nothing away.
  ASSERT_TRUE(WriteFile(h, "other", 5, &n, nullptr));
  ASSERT_TRUE(SetFileTime(h, nullptr, nullptr, &written));
  CloseHandle(h);

  FileInfo now;
  ASSERT_TRUE(Stat(path, &now).ok());
  EXPECT_TRUE(SameFile(now, seen));
  EXPECT_EQ(now.size, seen.size);
  EXPECT_EQ(now.mtime_ns, seen.mtime_ns);
  // Identity, size and write time all agree by now, which leaves the change time as the one sign
  // of the rewrite.
  EXPECT_FALSE(SameFileUnchanged(now, seen));
  File f;
  ASSERT_TRUE(OpenRead(path, &f).ok());
  FileInfo opened;
  ASSERT_TRUE(f.Info(&opened).ok());
  EXPECT_EQ(opened.ctime_ns, now.ctime_ns);
  EXPECT_TRUE(SameFileUnchanged(opened, now));
}

TEST(WindowsFsTest, RenameReplacesAnExistingDestination) {
  TempDir dir;
  WriteFileOrDie(dir.Join("a"), "new");
  WriteFileOrDie(dir.Join("b"), "old and longer");
  ASSERT_TRUE(Rename(dir.Join("a"), dir.Join("b")).ok());
  // The old content was longer; a rename that wrote into the old file without cutting it would
  // leave a tail here.
  EXPECT_EQ(ReadFileOrDie(dir.Join("b")), (Bytes{'n', 'e', 'w'}));
  EXPECT_FALSE(FileExists(dir.Join("a")));
}

// A name Windows allows but Unicode does not (U+D800 alone; the walk spells
// it as its three bytes): reported, never opened under another name.
TEST(WindowsFsTest, NameWithALoneSurrogateIsReportedNotMangled) {
  TempDir dir;
  // U+FFFD is what a lossy conversion puts in place of a lone surrogate, so a mangled name would
  // hit exactly this file.
  const std::string lookalike = dir.path() + "\\clip\xEF\xBF\xBD.mp4";  // U+FFFD
  test::WriteRecording(lookalike, test::OneZeroRecording());
  const Bytes before = ReadFileOrDie(lookalike);
  // ED A0 80 is U+D800 in the three-byte pattern of UTF-8, which the standard forbids for
  // surrogates.
  const std::string named = dir.path() + "\\clip\xED\xA0\x80.mp4";

  Files got;
  EXPECT_EQ(collectFiles({named}, false, &got, &unread).message(),
            "stat " + named + ": the name is not valid Unicode");
  Error err;
  {
    ConsoleCapture capture;
    EXPECT_EQ(repairOne(named, false, false, 240000, false, false, true, &err), 2);
    EXPECT_NE(capture.both.find("open " + named + ": the name is not valid Unicode"),
              std::string::npos) << capture.both;
  }
  EXPECT_EQ(ReadFileOrDie(lookalike), before);

  // Through the walk, where the file system can hold such a name (Wine keeps
  // names as UTF-8 on the host and cannot).
  std::wstring wide = Wide(dir.path()) + L"\\clip\xD800.mp4";
  HANDLE h = CreateFileW(wide.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) GTEST_SKIP() << "this file system refuses unpaired surrogates";
  CloseHandle(h);
  ASSERT_TRUE(collectFiles({dir.path()}, false, &got, &unread).ok());
  // In byte order ED sorts before EF, so the unreadable name comes first.
  EXPECT_EQ(got, (Files{named, lookalike}));
  test::RunResult r = RunTavrel({"optimize", dir.path()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("SKIPPED - open " + named + ": the name is not valid Unicode"),
            std::string::npos) << r.out;
  // The one optimized is the lookalike, reached under its own name; the skipped neighbour does not
  // turn the status into a failure.
  EXPECT_NE(r.out.find("Optimized 1"), std::string::npos) << r.out;
}

class WindowsRecordingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Besides the characters outside ASCII the name holds a space, so a suggested command works
    // only with the path in quotes.
    path_ = dir_.path() + "\\录像 01.mp4";
    test::WriteRecording(path_, test::OneZeroRecording());
    original_ = ReadFileOrDie(path_);
  }
  TempDir dir_;
  std::string path_;
  Bytes original_;
};

TEST_F(WindowsRecordingTest, ChineseNameThroughEveryCommand) {
  test::RunResult r = RunTavrel({"check", path_});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.rfind("录像 01.mp4\n", 0), 0u) << r.out;
  EXPECT_NE(r.out.find("To apply:  tavrel optimize \"" + path_ + "\""), std::string::npos) << r.out;

  r = RunTavrel({"check", "--json", dir_.path()});
  EXPECT_EQ(r.status, 0) << r.err;
  std::string json_path;  // backslashes escaped
  for (char c : path_) json_path += c == '\\' ? std::string(2, c) : std::string(1, c);
  EXPECT_NE(r.out.find("\"" + json_path + "\""), std::string::npos) << r.out;

  r = RunTavrel({"optimize", "--copy", path_});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("录像 01.optimized.mp4"), std::string::npos) << r.out;
  EXPECT_EQ(ReadFileOrDie(path_), original_);
  const Bytes copy = ReadFileOrDie(dir_.Join("录像 01.optimized.mp4"));

  r = RunTavrel({"optimize", path_});
  EXPECT_EQ(r.status, 0) << r.err;
  // In place or as a copy, the same recording must give the same bytes.
  EXPECT_EQ(ReadFileOrDie(path_), copy);
  EXPECT_FALSE(FileExists(path_ + ".moovfix"));
}

TEST_F(WindowsRecordingTest, CopyReplacesAnExistingDestination) {
  const std::string dst = dir_.Join("录像 01.optimized.mp4");
  WriteFileOrDie(dst, "an older copy");
  test::RunResult r = RunTavrel({"optimize", "--copy", path_});
  EXPECT_EQ(r.status, 0) << r.err;
  // A lower bound in place of an exact size: enough to tell a recording from the 13 bytes of text
  // that were there.
  EXPECT_GT(ReadFileOrDie(dst).size(), original_.size() / 2);
  EXPECT_FALSE(FileExists(dst + ".tmp"));
}

// The copy and its temporary file go to the output folder; the recording's
// folder gets nothing new.
TEST_F(WindowsRecordingTest, CopyIntoAnOutputFolder) {
  TempDir out;
  test::RunResult r = RunTavrel({"optimize", "--copy", "--out", out.path(), path_});
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string dst = out.Join("录像 01.optimized.mp4");
  EXPECT_NE(r.out.find("  Optimized copy written: " + dst + "\n"), std::string::npos) << r.out;
  EXPECT_EQ(ReadFileOrDie(path_), original_);
  EXPECT_GT(ReadFileOrDie(dst).size(), original_.size() / 2);
  // Counts whatever the folder holds, so a forgotten temporary file or journal would make it 2.
  // Wide keeps the name from being read in the system's code page.
  auto entries = [](const std::string& folder) {
    return std::distance(std::filesystem::directory_iterator(Wide(folder)),
                         std::filesystem::directory_iterator());
  };
  EXPECT_EQ(entries(dir_.path()), 1);
  EXPECT_EQ(entries(out.path()), 1);
}

// A player that opened the recording without letting others write: the
// commit fails before anything is written, and no journal is left behind.
TEST_F(WindowsRecordingTest, RecordingHeldWithoutWriteSharingIsLeftAlone) {
  // With FILE_SHARE_READ alone, an open that asks for writing fails with a sharing violation as
  // long as this handle lives.
  HANDLE h = CreateFileW(Wide(path_).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                         OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  test::RunResult r = RunTavrel({"optimize", path_});
  CloseHandle(h);
  EXPECT_EQ(r.status, 1);
  // The system's part of the message is asked for at run time, as its wording depends on the
  // Windows language.
  EXPECT_EQ(r.err, "  SKIPPED - 录像 01.mp4: 打开原文件失败: open " + path_ + ": " +
                       WindowsErrorText(ERROR_SHARING_VIOLATION) + "\n\nNote: files could not be optimized: 1\n");
  EXPECT_EQ(ReadFileOrDie(path_), original_);
  EXPECT_FALSE(FileExists(path_ + ".moovfix"));

  // Reading alongside a player that shares reading and writing is fine.
  h = CreateFileW(Wide(path_).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                  OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  r = RunTavrel({"optimize", path_});
  CloseHandle(h);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
}

// A second run finds the first one's lock and stops at once; reading is not
// held up by it.
TEST_F(WindowsRecordingTest, LockedRecordingFailsAtOnceAndCheckStillReads) {
  // Declared outside the calls so that it lives through both runs below.
  mp4Held held;
  ASSERT_TRUE(mp4HoldRecording(path_, mp4Operation::kOptimize, &held).ok());
  test::RunResult r = RunTavrel({"optimize", path_});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "  SKIPPED - 录像 01.mp4: another tavrel run is optimizing this recording - nothing "
            "was written\n"
            "\nNote: files could not be optimized: 1\n");
  EXPECT_EQ(ReadFileOrDie(path_), original_);
  EXPECT_EQ(RunTavrel({"check", path_}).status, 0);
}

}  // namespace
}  // namespace tavrel
