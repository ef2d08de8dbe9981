// The command words, usage and exit statuses, seen from outside the process.

#include <cerrno>

#include <gtest/gtest.h>

#include "cli/ui_client.h"
#include "fixture.h"
#include "test_util.h"

namespace tavrel {
namespace {

using test::RunTavrel;

// The usage text goes to standard error even when asked for, so it is read from there. The tests
// below use it as the expected text; its wording is pinned only by the test that follows.
std::string Usage() {
  test::RunResult r = RunTavrel({"help"});
  return r.err;
}

// The start, two lines from the middle and the end are compared. The first 40 characters reach one
// letter into the second paragraph, which also fixes the blank line after the title.
TEST(CliTest, UsageTextIsExact) {
  std::string usage = Usage();
  EXPECT_EQ(usage.substr(0, 40), "tavrel - Kestrane Recording Optimizer\n\nO");
  EXPECT_NE(usage.find("  tavrel optimize [-r] [-n] [--copy] [--device-safe] <file or folder>...\n"),
            std::string::npos);
  EXPECT_NE(usage.find("  tavrel check     D:\\Videos\n"), std::string::npos);
  const std::string ending = "simply run it again -\n    it finishes the job automatically.\n";
  EXPECT_EQ(usage.substr(usage.size() - ending.size()), ending);
}

// Each row is one run with its status and both streams in full. Status 2 means that no known
// command was given, status 1 that a command was recognized but failed. A bad flag prints its
// message, the usage and then the message again as the closing note, always with one dash, however
// it was typed. The paths don't exist, so a row that complains about a flag instead also proves
// that flags are checked first.
TEST(CliTest, CommandWords) {
  const std::string usage = Usage();
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out, err;
  } cases[] = {
      {{}, 2, "", usage},
      {{"help", "more", "words"}, 0, "", usage},
      {{"-h"}, 0, "", usage},
      {{"--help"}, 0, "", usage},
      {{"-help"}, 2, "", "Unknown command: \"-help\"\n\n" + usage},
      {{"Check"}, 2, "", "Unknown command: \"Check\"\n\n" + usage},
      {{""}, 2, "", "Unknown command: \"\"\n\n" + usage},
      {{"a\tb"}, 2, "", "Unknown command: \"a\\tb\"\n\n" + usage},
      {{"--version", "x"}, 0, versionString() + "\n", ""},
      {{"-v"}, 0, versionString() + "\n", ""},
      {{"check", "-nosuch"}, 1, "",
       "flag provided but not defined: -nosuch\n" + usage +
           "\nNote: flag provided but not defined: -nosuch\n"},
      {{"optimize", "--video-timescale"}, 1, "",
       "flag needs an argument: -video-timescale\n" + usage +
           "\nNote: flag needs an argument: -video-timescale\n"},
      // Where a copy goes means nothing without one; checked before the paths.
      {{"optimize", "--out", "/tmp", "/nonexistent/x.mp4"}, 1, "",
       "flag -out needs -copy\n" + usage + "\nNote: flag -out needs -copy\n"},
      {{"optimize", "--copy", "--out=", "/nonexistent/x.mp4"}, 1, "",
       "invalid value \"\" for flag -out: no folder named\n" + usage +
           "\nNote: invalid value \"\" for flag -out: no folder named\n"},
      {{"optimize", "--copy", "--out", "/nonexistent/copies", "/nonexistent/x.mp4"}, 1, "",
       "\nNote: output folder /nonexistent/copies: " + ErrnoText(ENOENT) + "\n"},
      {{"check", "-h"}, 1, "", usage + "\nNote: flag: help requested\n"},
      {{"repair", "--help"}, 1, "", usage + "\nNote: flag: help requested\n"},
      {{"check", "/nonexistent/x.mp4"}, 1, "",
       "\nNote: stat /nonexistent/x.mp4: " + test::NoSuchPathText() + "\n"},
      // A reference that cannot be opened is named once, before any path.
      {{"rescue", "--reference", "/nonexistent/ref.mp4", "/nonexistent/x.mp4"}, 1, "",
       "invalid value \"/nonexistent/ref.mp4\" for flag -reference: open /nonexistent/ref.mp4: " +
           test::NoSuchPathText() + "\n" + usage +
           "\nNote: invalid value \"/nonexistent/ref.mp4\" for flag -reference: open "
           "/nonexistent/ref.mp4: " + test::NoSuchPathText() + "\n"},
      // An undo has no use for one.
      {{"rescue", "--undo", "--reference", "/nonexistent/ref.mp4", "/nonexistent/x.mp4"}, 1, "",
       "\nNote: stat /nonexistent/x.mp4: " + test::NoSuchPathText() + "\n"},
      // Refused before the paths are looked at, never wrapped to 30000.
      {{"optimize", "--video-timescale", "4294997296", "/nonexistent/x.mp4"}, 1, "",
       "invalid value \"4294997296\" for flag -video-timescale: value out of range\n" +
           usage +
           "\nNote: invalid value \"4294997296\" for flag -video-timescale: value out of "
           "range\n"},
  };
  for (const Case& c : cases) {
    test::RunResult r = RunTavrel(c.args);
    // A row may have no arguments at all, in which case args[0] would be out of range.
    std::string label = c.args.empty() ? "(none)" : c.args[0];
    EXPECT_EQ(r.status, c.status) << label;
    EXPECT_EQ(r.out, c.out) << label;
    EXPECT_EQ(r.err, c.err) << label;
  }
}

// Output that can't be written must not end in status 0, or a script would take an empty or
// partial report for a good one.
TEST(CliTest, LostStandardOutputFailsTheRun) {
  if (!test::FileExists("/dev/full")) GTEST_SKIP() << "no /dev/full to write to";
  test::TempDir dir;
  test::WriteRecording(dir.Join("fix.mp4"), test::OneZeroRecording());
  test::RunOptions full;
  // Writes to this device fail as if the disk were full.
  full.stdout_path = "/dev/full";
  const std::string note = "\nNote: write standard output: no space left on device\n";
  // A single word, a report, a list and a dry run: the short outputs matter too, since a buffered
  // write may fail only when it is flushed at the end.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"version"}, {"check", dir.path()},
        {"check", "--json", dir.path()}, {"optimize", "-n", dir.path()}}) {
    test::RunResult r = test::RunTavrelWith(args, full);
    // The index is 0 for one argument and 1 for more, so the lone "version" is printed twice
    // instead of reading past the end.
    EXPECT_EQ(r.status, 1) << args[0] << " " << args[1 % args.size()];
    EXPECT_EQ(r.err, note) << args[0] << " " << args[1 % args.size()];
  }
}

// An empty folder is an error for both commands, unlike a folder with only unreadable .mp4 files,
// which check passes with status 0.
TEST(CliTest, EmptyFolderHasNoMp4Files) {
  test::TempDir dir;
  for (const char* cmd : {"check", "optimize"}) {
    test::RunResult r = RunTavrel({cmd, dir.path()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "\nNote: no .mp4 files found\n");
  }
}

TEST(CliTest, VersionLineShape) {
  std::string v = versionString();
  // The sample serves only for its length, so the hash and the date may differ but not their
  // widths. The positions used below rest on this check.
  ASSERT_EQ(v.size(), std::string("tavrel 1.0.2  (build 0123456, 2026-01-01)").size()) << v;
  // These 21 characters contain the version number, so it has to be changed here, and in the
  // sample above if its length changes, with each release.
  EXPECT_EQ(v.substr(0, 21), "tavrel 1.0.2  (build ");
  // Positions 21 to 27 are the seven digits of the build hash, in lower case; the comma follows at
  // 28.
  for (size_t i = 21; i < 28; ++i) EXPECT_TRUE(isxdigit(v[i]) && !isupper(v[i])) << v;
  EXPECT_EQ(v.substr(28, 2), ", ");
  EXPECT_EQ(v.back(), ')');
}

}  // namespace
}  // namespace tavrel
