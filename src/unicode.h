// Which code points quoting prints as they are.
//
// The answer comes from a table generated once from the Unicode character
// database (tools/gen_printable.cc), so that every platform quotes the same
// name the same way whether or not it has a Unicode library.

#ifndef TAVREL_UNICODE_H_
#define TAVREL_UNICODE_H_

#include <cstdint>

namespace tavrel {

// Letters, marks, numbers, punctuation, symbols and the ASCII blank.
bool IsPrintableRune(int32_t cp);

}  // namespace tavrel

#endif  // TAVREL_UNICODE_H_
