// The generated printability table against the Unicode library it was made
// from, for every code point: a stale or hand-edited table shows up here.

#include "unicode.h"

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

TEST(UnicodeTest, TableMatchesTheLibraryForEveryCodePoint) {
  int mismatches = 0;
  for (int32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    if (IsPrintableRune(cp) != LibraryPrintable(cp) && ++mismatches <= 10) {
      ADD_FAILURE() << "U+" << std::hex << cp;
    }
  }
  EXPECT_EQ(mismatches, 0);
  EXPECT_FALSE(IsPrintableRune(-1));
  EXPECT_FALSE(IsPrintableRune(0x110000));
}

}  // namespace
}  // namespace tavrel
