// The file name in a command the user is told to paste: exact when pasted,
// and for ordinary names in the form the reports have always shown.

#include "cli/shell_arg.h"

#include <gtest/gtest.h>

#include "base/text.h"
#include "test_util.h"

namespace tavrel {
namespace {

struct Case {
  std::string name, want;
};

const Case kPosix[] = {
    {"REC_0001.MP4", "\"REC_0001.MP4\""},
    {"PS5 Session 1.mp4", "\"PS5 Session 1.mp4\""},
    {"it's.mp4", "\"it's.mp4\""},
    {"a*b?.mp4", "\"a*b?.mp4\""},
    {"~x;y&z|(w).mp4", "\"~x;y&z|(w).mp4\""},
    {"录像 01.mp4", "\"录像 01.mp4\""},
    {"", "\"\""},
    {"say \"hi\".mp4", "'say \"hi\".mp4'"},
    {"$HOME.mp4", "'$HOME.mp4'"},
    {"`id`.mp4", "'`id`.mp4'"},
    {"a\\b.mp4", "'a\\b.mp4'"},
    {"wow!.mp4", "'wow!.mp4'"},
    {"it's $5.mp4", "'it'\\''s $5.mp4'"},
    {"-r", "\"./-r\""},
    {"--copy.mp4", "\"./--copy.mp4\""},
    {"-$x.mp4", "'./-$x.mp4'"},
    {"a\nb.mp4", "$'a\\x0ab.mp4'"},
    {"\x1b]0;pwned\x07.mp4", "$'\\x1b]0;pwned\\x07.mp4'"},
    {"it's\t\\.mp4", "$'it\\'s\\x09\\\\.mp4'"},
    {"\xe2\x80\xaeMP4.exe", "$'\\xe2\\x80\\xaeMP4.exe'"},
    {"\xff\xfe", "$'\\xff\\xfe'"},
    {"-\x1b.mp4", "$'./-\\x1b.mp4'"},
    // Paths as reports suggest them for files outside the user's folder.
    {"card 1/Session 3.mp4", "\"card 1/Session 3.mp4\""},
    {"card/-r.mp4", "\"card/-r.mp4\""},
    {"-card/x.mp4", "\"./-card/x.mp4\""},
    {"/media/it's $5/a.mp4", "'/media/it'\\''s $5/a.mp4'"},
    {"../up/\x1b.mp4", "$'../up/\\x1b.mp4'"},
};

TEST(ShellArgTest, Posix) {
  for (const Case& c : kPosix) EXPECT_EQ(ShellArg(c.name, Shell::kPosix), c.want) << Quote(c.name);
}

// Windows names hold neither control characters nor double quotes.  The
// Command Prompt takes double quotes; PowerShell would expand $ and ` in
// them, so those names get its single quotes.
TEST(ShellArgTest, Windows) {
  const Case cases[] = {
      {"PS5 Session 1.mp4", "\"PS5 Session 1.mp4\""},
      {"it's 100% & more!.mp4", "\"it's 100% & more!.mp4\""},
      {"录像 01.mp4", "\"录像 01.mp4\""},
      {"-r.mp4", "\".\\-r.mp4\""},
      {"$env.mp4", "'$env.mp4'"},
      {"it's `n.mp4", "'it''s `n.mp4'"},
      {"D:\\Videos\\-r.mp4", "\"D:\\Videos\\-r.mp4\""},
      {"-dir\\a.mp4", "\".\\-dir\\a.mp4\""},
      {"..\\$x\\a.mp4", "'..\\$x\\a.mp4'"},
  };
  for (const Case& c : cases) EXPECT_EQ(ShellArg(c.name, Shell::kWindows), c.want) << c.name;
}

#ifndef _WIN32
// What the shell makes of each argument is the name itself ("./" before one
// that would pass for an option).  $'...' is bash's and zsh's, not every sh's.
TEST(ShellArgTest, ShellsGiveBackTheName) {
  for (const Case& c : kPosix) {
    const std::string arg = ShellArg(c.name, Shell::kPosix);
    const std::string shell = arg.rfind("$'", 0) == 0 ? "bash" : "sh";
    test::RunResult r = test::Run(shell, {"-c", "printf %s " + arg});
    const std::string want = (!c.name.empty() && c.name[0] == '-' ? "./" : "") + c.name;
    EXPECT_EQ(r.status, 0) << shell << " " << arg;
    EXPECT_EQ(r.out, want) << shell << " " << arg;
  }
}
#endif

}  // namespace
}  // namespace tavrel
