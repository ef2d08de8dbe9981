#include "platform/utf16.h"

#include <gtest/gtest.h>

#include "base/text.h"

namespace tavrel {
namespace {

TEST(Utf16Test, ValidTextRoundTrips) {
  for (std::string s : {"", "clip.mp4", "PS5 Session 1.mp4", "录像 01.mp4", "🎬 clip.mp4",
                        "\x7F\xC2\x80\xEF\xBF\xBF\xF4\x8F\xBF\xBF"}) {
    std::u16string wide;
    ASSERT_TRUE(Utf8ToUtf16(s, &wide)) << s;
    EXPECT_EQ(Utf16ToUtf8(wide), s);
  }
  std::u16string wide;
  ASSERT_TRUE(Utf8ToUtf16("a🎬", &wide));
  EXPECT_EQ(wide, (std::u16string{u'a', 0xD83C, 0xDFAC}));
}

// A name with a lone surrogate stays distinct from every valid name, is
// escaped when quoted, and cannot be turned back into a path.
TEST(Utf16Test, LoneSurrogatesStayDistinctAndAreRefusedOnTheWayBack) {
  struct Case {
    std::u16string wide;
    const char* utf8;
  } cases[] = {
      {{u'a', 0xD800, u'b'}, "a\xED\xA0\x80" "b"},
      {{0xDC00}, "\xED\xB0\x80"},
      {{0xDBFF}, "\xED\xAF\xBF"},
      {{0xDC00, 0xD800}, "\xED\xB0\x80\xED\xA0\x80"},  // wrong order: two lone halves
  };
  for (const Case& c : cases) {
    std::string s = Utf16ToUtf8(c.wide);
    EXPECT_EQ(s, c.utf8);
    EXPECT_NE(s, Utf16ToUtf8(u"a\uFFFDb"));
    std::u16string back;
    EXPECT_FALSE(Utf8ToUtf16(s, &back)) << Quote(s);
  }
  EXPECT_EQ(Quote(Utf16ToUtf8(std::u16string{u'a', 0xD800})), "\"a\\xed\\xa0\\x80\"");
}

TEST(Utf16Test, InvalidUtf8IsRefused) {
  std::u16string out;
  for (std::string s : {"\xFF", "a\xC0\xAF", "\xE4\xB8", "\xF4\x90\x80\x80"}) {
    EXPECT_FALSE(Utf8ToUtf16(s, &out)) << Quote(s);
  }
}

}  // namespace
}  // namespace tavrel
