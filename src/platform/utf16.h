// Conversions between UTF-8, the program's text everywhere inside, and
// UTF-16, the text of Windows' interfaces.
//
// A Windows name may hold unpaired surrogates.  Utf16ToUtf8 encodes each one
// as if it were a code point of its own (three bytes, as WTF-8 does): two
// different names never become the same text, and quoting escapes those
// bytes.  Utf8ToUtf16 is strict and refuses them like any invalid UTF-8, so a
// name that has no exact UTF-16 spelling is reported, never silently turned
// into another file's name.

#ifndef TAVREL_PLATFORM_UTF16_H_
#define TAVREL_PLATFORM_UTF16_H_

#include <string>
#include <string_view>

namespace tavrel {

std::string Utf16ToUtf8(std::u16string_view s);
// False when s is not valid UTF-8; *out is then unspecified.
bool Utf8ToUtf16(std::string_view s, std::u16string* out);

}  // namespace tavrel

#endif  // TAVREL_PLATFORM_UTF16_H_
