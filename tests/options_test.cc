/*
 * Feeds argument lists to a FlagSet and checks the values stored, the arguments left over, the
 * returned error and the text sent to stderr. Each case goes through ParseWith, which builds a new
 * FlagSet over a new Parsed, so no flag value carries over from one case to the next. The tests
 * cover refused input first, then help, booleans, numbers and text, and last the point where flags
 * end and paths begin.
 */
#include "cli/options.h"

#include <gtest/gtest.h>

#include "platform/console.h"

namespace tavrel {
namespace {

struct Parsed {
  Error err;
  std::vector<std::string> rest;
  bool r = false, copy = false;
  uint32_t ts = 240000;
  // A word no case passes, so an empty value from -out= can be told from a flag never given.
  std::string out = "unset";
  bool out_given = false;
  std::string stderr_text;
  int usage_calls = 0;
};

// The FlagSet writes through pointers into p, and its usage callback holds p by reference, so p is
// declared first and outlives both.
Parsed ParseWith(const std::vector<std::string>& args) {
  Parsed p;
  // Has to be in place before Parse runs, and its text is taken while it still exists.
  ConsoleCapture capture;
  FlagSet flags([&p] { ++p.usage_calls; });
  flags.Bool("r", &p.r);
  flags.Bool("copy", &p.copy);
  flags.Uint32("video-timescale", &p.ts);
  flags.String("out", &p.out, &p.out_given);
  p.err = flags.Parse(args);
  p.rest = flags.Args();
  p.stderr_text = capture.err;
  return p;
}

// An undefined flag or a bad value is reported with one dash even when two were typed (--out
// becomes -out), while a malformed argument is quoted as typed. 0x100000000 is 2^32, which cut to
// 32 bits would pass as 0.
TEST(FlagSetTest, Errors) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"-nosuch"}, "flag provided but not defined: -nosuch"},
      {{"--nosuch=1"}, "flag provided but not defined: -nosuch"},
      {{"---r"}, "bad flag syntax: ---r"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"--video-timescale"}, "flag needs an argument: -video-timescale"},
      {{"-copy", "--out"}, "flag needs an argument: -out"},
      {{"-copy=yes"}, "invalid boolean value \"yes\" for -copy: parse error"},
      {{"-copy="}, "invalid boolean value \"\" for -copy: parse error"},
      {{"-video-timescale=abc"}, "invalid value \"abc\" for flag -video-timescale: parse error"},
      {{"-video-timescale", "18446744073709551616"},
       "invalid value \"18446744073709551616\" for flag -video-timescale: value out of range"},
      // Beyond 32 bits: refused, never wrapped (4294997296 would become 30000).
      {{"-video-timescale=4294997296"},
       "invalid value \"4294997296\" for flag -video-timescale: value out of range"},
      {{"-video-timescale=0x100000000"},
       "invalid value \"0x100000000\" for flag -video-timescale: value out of range"},
      {{"-video-timescale=-1"}, "invalid value \"-1\" for flag -video-timescale: parse error"},
  };
  for (const Case& c : cases) {
    Parsed p = ParseWith(c.args);
    EXPECT_EQ(p.err.message(), c.message);
    // Parse prints the message itself, so a caller that printed the returned error as well would
    // show it twice.
    EXPECT_EQ(p.stderr_text, c.message + "\n");
    EXPECT_EQ(p.usage_calls, 1) << c.message;
  }
}

// Help comes back as an error with nothing printed, so a caller that looks only at ok() would take
// it for a failure.
TEST(FlagSetTest, HelpCallsUsageWithoutMessage) {
  for (const char* h : {"-h", "-help", "--h", "--help"}) {
    Parsed p = ParseWith({h, "x.mp4"});
    EXPECT_EQ(p.err.message(), "flag: help requested");
    EXPECT_EQ(p.stderr_text, "");
    EXPECT_EQ(p.usage_calls, 1);
  }
}

TEST(FlagSetTest, BooleanSpellings) {
  for (const char* v : {"1", "t", "T", "TRUE", "true", "True"}) {
    Parsed p = ParseWith({std::string("--copy=") + v});
    EXPECT_TRUE(p.err.ok());
    EXPECT_TRUE(p.copy) << v;
  }
  for (const char* v : {"0", "f", "F", "FALSE", "false", "False"}) {
    // Since copy starts false, the bare -copy sets it first; only a later value that really
    // overwrites it can make this pass.
    Parsed p = ParseWith({"-copy", std::string("-copy=") + v});
    EXPECT_TRUE(p.err.ok());
    EXPECT_FALSE(p.copy) << v;
  }
}

// The prefix picks the base: 017 and 0o17 are both octal 15, and 0b101 is 5. 4294967295 is the
// largest value 32 bits hold.
TEST(FlagSetTest, NumbersInEveryBase) {
  struct Case {
    std::vector<std::string> args;
    uint32_t want;
  } cases[] = {
      {{"-video-timescale=90000"}, 90000},   {{"--video-timescale", "0x3A980"}, 240000},
      {{"-video-timescale=0X10"}, 16},       {{"-video-timescale=0o17"}, 15},
      {{"-video-timescale=017"}, 15},        {{"-video-timescale=0b101"}, 5},
      {{"-video-timescale=0"}, 0},
      {{"-video-timescale=4294967295"}, 4294967295u},
  };
  for (const Case& c : cases) {
    Parsed p = ParseWith(c.args);
    ASSERT_TRUE(p.err.ok()) << p.err.message();
    EXPECT_EQ(p.ts, c.want) << c.args.back();
  }
  // The leading 0 makes this octal, where 8 is no digit; 0x below has no digits at all.
  EXPECT_FALSE(ParseWith({"-video-timescale=08"}).err.ok());
  EXPECT_FALSE(ParseWith({"-video-timescale=0x"}).err.ok());
}

// Only the first = splits name from value, so a=b survives inside a path, and the last of repeated
// flags wins.
TEST(FlagSetTest, TextValues) {
  struct Case {
    std::vector<std::string> args;
    std::string out;
    bool given;
  } cases[] = {
      {{}, "unset", false},
      {{"--out", "D:\\Copies"}, "D:\\Copies", true},
      {{"-out=/mnt/disk/a=b"}, "/mnt/disk/a=b", true},
      {{"-out="}, "", true},
      {{"-out", "a", "-out", "b"}, "b", true},
  };
  for (const Case& c : cases) {
    Parsed p = ParseWith(c.args);
    ASSERT_TRUE(p.err.ok()) << p.err.message();
    EXPECT_EQ(p.out, c.out);
    EXPECT_EQ(p.out_given, c.given);
  }
}

// Parsing stops at the first argument that is not a flag, so -r after clip.mp4 stays a path. A
// lone - is kept as a path too, while -- ends the flags and is itself dropped.
TEST(FlagSetTest, WherePathsBegin) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> rest;
    bool r;
  } cases[] = {
      {{"clip.mp4", "-r"}, {"clip.mp4", "-r"}, false},
      {{"-r", "--", "-copy"}, {"-copy"}, true},
      {{"--r", "-", "x"}, {"-", "x"}, true},
      {{"-r", "--copy", "a", "b"}, {"a", "b"}, true},
      {{}, {}, false},
  };
  for (const Case& c : cases) {
    Parsed p = ParseWith(c.args);
    ASSERT_TRUE(p.err.ok());
    EXPECT_EQ(p.rest, c.rest);
    EXPECT_EQ(p.r, c.r);
  }
  Parsed out = ParseWith({"--out", "-r", "a.mp4"});  // a value, whatever it looks like
  EXPECT_EQ(out.out, "-r");
  EXPECT_FALSE(out.r);
  EXPECT_EQ(out.rest, std::vector<std::string>{"a.mp4"});
  Parsed two = ParseWith({"-video-timescale", "30000", "a.mp4"});
  EXPECT_EQ(two.ts, 30000u);
  EXPECT_EQ(two.rest, std::vector<std::string>{"a.mp4"});
}

}  // namespace
}  // namespace tavrel
