#include "base/text.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace tavrel {
namespace {

TEST(QuoteTest, EscapesLikeTheReportsNeed) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"foo", "\"foo\""},
      {"", "\"\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\t\n\r\a\b\f\v", "\"\\t\\n\\r\\a\\b\\f\\v\""},
      {"\x01", "\"\\x01\""},
      {"\x7f", "\"\\x7f\""},
      {"ab\xff", "\"ab\\xff\""},               // invalid byte
      {"\xe4\xb8", "\"\\xe4\\xb8\""},          // truncated sequence
      {"\xc0\xaf", "\"\\xc0\\xaf\""},          // overlong
      {"\xed\xa0\x80", "\"\\xed\\xa0\\x80\""}, // surrogate
      {"视频编码", "\"视频编码\""},
      {"\xc2\xa0", "\"\\u00a0\""},            // no-break space is not printable
      {"\xe2\x80\xa8", "\"\\u2028\""},
      {"\xf0\x9f\x8e\xac", "\"\xf0\x9f\x8e\xac\""},  // emoji is a symbol
      {"\xf3\xa0\x80\x81", "\"\\U000e0001\""},      // language tag (format char)
      {"qt  ", "\"qt  \""},
  };
  for (const Case& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

// What a terminal may be given of a name: nothing that starts an escape
// sequence, moves the cursor or reorders the line.
TEST(TerminalSafeTest, HidesWhatCouldDriveATerminal) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"REC_0001.MP4", "REC_0001.MP4"},
      {"a b-c_d.e", "a b-c_d.e"},
      {"\x1b]0;pwned\x07x.mp4", "?]0;pwned?x.mp4"},  // retitles the window
      {"\x1b[31mred\x1b[0m", "?[31mred?[0m"},
      {"a\rb\nc\td\be", "a?b?c?d?e"},
      {"\x7f", "?"},
      {"\xc2\x9b" "2J", "?2J"},           // C1 control sequence introducer
      {"\xe2\x80\xaegnp.exe", "?gnp.exe"},  // right-to-left override
      {"ab\xff\xfe", "ab??"},             // not UTF-8: one "?" a byte
      {"\xe4\xb8", "??"},                 // truncated sequence
      {"录像 01.mp4", "录像 01.mp4"},
      {"e\xcc\x81", "e\xcc\x81"},          // a combining mark is shown
      {"\xf0\x9f\x8e\xac", "\xf0\x9f\x8e\xac"},
  };
  for (const Case& c : cases) EXPECT_EQ(TerminalSafe(c.in), c.want) << Quote(c.in);
}

TEST(FormatTest, Verbs) {
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_EQ(Format("%d|%d|%s", -5, uint64_t{18446744073709551615u}, "x"),
            "-5|18446744073709551615|x");
  EXPECT_EQ(Format("%.0f %.0f %.0f %.0f", 0.5, 1.5, 2.5, -0.5), "0 2 2 -0");
  EXPECT_EQ(Format("%.3f", 1.0005), "1.000");  // 1.0005 is below the tie in binary
  EXPECT_EQ(Format("%+.1f %+.2f %+.0f", 21.3333, -0.004, 0.0), "+21.3 -0.00 +0");
  EXPECT_EQ(Format("%.3f %+.2f %.1f", inf, -inf, std::nan("")), "+Inf -Inf NaN");
  EXPECT_EQ(Format("%q %v", "a b", Error::New("boom")), "\"a b\" boom");
  EXPECT_EQ(Format("100%% %d", 1), "100% 1");
  EXPECT_EQ(Format("%d"), "%!d(MISSING)");
  EXPECT_EQ(Format("%d", "text"), "%!d(BAD)");
}

TEST(FormatTest, ListsAndMaps) {
  EXPECT_EQ(FormatList({}), "[]");
  EXPECT_EQ(FormatList({"isom", "qt  "}), "[isom qt  ]");
  std::map<uint8_t, uint8_t> levels{{33, 120}, {32, 123}};
  EXPECT_EQ(FormatMap(levels), "map[32:123 33:120]");
  EXPECT_EQ(FormatMap(std::map<int, int>{}), "map[]");
}

TEST(FormatTest, ErrorfKeepsTheCause) {
  Error root = Error::FromErrno("open", "a.mp4", ENOENT);
  Error wrapped = Errorf("读文件头失败: %w", root);
  Error outer = Errorf("%s: %w", "the new index could not be re-read", wrapped);
  EXPECT_EQ(outer.message(),
            "the new index could not be re-read: 读文件头失败: open a.mp4: no such file or "
            "directory");
  EXPECT_TRUE(outer.IsNotExist());
  EXPECT_FALSE(Errorf("x %v", root).IsNotExist());  // %v does not wrap
  EXPECT_FALSE(Error::New("plain").IsNotExist());
  EXPECT_EQ(Error::FromErrno("open", "p", EACCES).message(), "open p: permission denied");
}

TEST(CommaTest, GroupsDigits) {
  struct Case {
    int64_t n;
    const char* want;
  } cases[] = {{0, "0"},           {999, "999"},
               {1000, "1,000"},    {-1000, "-1,000"},
               {1234567, "1,234,567"}, {-999, "-999"},
               {INT64_MIN, "-9,223,372,036,854,775,808"}};
  for (const Case& c : cases) EXPECT_EQ(mp4Comma(c.n), c.want) << c.n;
}

}  // namespace
}  // namespace tavrel
