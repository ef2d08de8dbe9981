// What the program needs to know about characters: which ones quoting prints
// as they are, which ones a terminal line must not show, and how many
// columns a terminal gives each.
//
// The answers come from tables generated once from the Unicode character
// database (tools/gen_unicode_table.cc), so that every platform quotes and
// measures the same text the same way, with or without a Unicode library.

#ifndef TAVREL_BASE_UNICODE_H_
#define TAVREL_BASE_UNICODE_H_

#include <cstdint>

namespace tavrel {

// Letters, marks, numbers, punctuation, symbols and the ASCII blank.
bool IsPrintableRune(int32_t cp);
// Controls, format characters, surrogates, unassigned code points and the
// line and paragraph separators: they would move the cursor or reorder a
// line.
bool IsHiddenRune(int32_t cp);
// Columns on a terminal: 0 (combining and zero-width), 2 (wide East Asian
// and emoji) or 1.
int RuneWidth(int32_t cp);

}  // namespace tavrel

#endif  // TAVREL_BASE_UNICODE_H_
