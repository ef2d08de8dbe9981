#include "unicode.h"

#include <algorithm>
#include <iterator>

namespace tavrel {

namespace {

struct Range {
  int32_t lo, hi;
};

constexpr Range kPrintable[] = {
#include "unicode_table.inc"
};

}  // namespace

bool IsPrintableRune(int32_t cp) {
  if (cp == ' ') return true;
  // The first range that ends at or after cp is the only one that can hold it.
  const Range* r = std::lower_bound(std::begin(kPrintable), std::end(kPrintable), cp,
                                    [](const Range& a, int32_t v) { return a.hi < v; });
  return r != std::end(kPrintable) && r->lo <= cp;
}

}  // namespace tavrel
