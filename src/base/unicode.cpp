#include "base/unicode.h"

#include <algorithm>
#include <iterator>

namespace tavrel {

namespace {

struct Range {
  int32_t lo, hi;
};

#include "base/unicode_table.inc"

template <size_t N>
bool In(const Range (&table)[N], int32_t cp) {
  // The first range that ends at or after cp is the only one that can hold it.
  const Range* r = std::lower_bound(std::begin(table), std::end(table), cp,
                                    [](const Range& a, int32_t v) { return a.hi < v; });
  return r != std::end(table) && r->lo <= cp;
}

}  // namespace

bool IsPrintableRune(int32_t cp) { return cp == ' ' || In(kPrintable, cp); }

bool IsHiddenRune(int32_t cp) { return In(kHidden, cp); }

int RuneWidth(int32_t cp) {
  if (In(kZeroWidth, cp)) return 0;
  return In(kDoubleWidth, cp) ? 2 : 1;
}

}  // namespace tavrel
