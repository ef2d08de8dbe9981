// The generated tables against the Unicode library they were made from, for
// every code point: a stale or hand-edited table shows up here.

#include "base/unicode.h"

#include <gtest/gtest.h>
#include <utf8proc.h>

namespace tavrel {
namespace {

bool LibraryPrintable(int32_t cp) {
  if (cp == ' ') return true;
  switch (utf8proc_category(cp)) {
    case UTF8PROC_CATEGORY_CN: case UTF8PROC_CATEGORY_CC:
    case UTF8PROC_CATEGORY_CF: case UTF8PROC_CATEGORY_CS:
    case UTF8PROC_CATEGORY_CO: case UTF8PROC_CATEGORY_ZS:
    case UTF8PROC_CATEGORY_ZL: case UTF8PROC_CATEGORY_ZP:
      return false;
    default:
      return true;
  }
}

bool LibraryHidden(int32_t cp) {
  utf8proc_category_t c = utf8proc_category(cp);
  return c == UTF8PROC_CATEGORY_CC || c == UTF8PROC_CATEGORY_CF || c == UTF8PROC_CATEGORY_CS ||
         c == UTF8PROC_CATEGORY_CN || c == UTF8PROC_CATEGORY_ZL || c == UTF8PROC_CATEGORY_ZP;
}

TEST(UnicodeTest, TablesMatchTheLibraryForEveryCodePoint) {
  int mismatches = 0;
  for (int32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    bool same = IsPrintableRune(cp) == LibraryPrintable(cp) &&
                IsHiddenRune(cp) == LibraryHidden(cp) &&
                RuneWidth(cp) == utf8proc_charwidth(cp);
    if (!same && ++mismatches <= 10) ADD_FAILURE() << "U+" << std::hex << cp;
  }
  EXPECT_EQ(mismatches, 0);
  EXPECT_FALSE(IsPrintableRune(-1));
  EXPECT_FALSE(IsPrintableRune(0x110000));
  EXPECT_EQ(RuneWidth(U'录'), 2);
  EXPECT_EQ(RuneWidth(0x0301), 0);  // combining acute accent
}

}  // namespace
}  // namespace tavrel
