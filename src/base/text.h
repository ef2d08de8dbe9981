// Text formatting with printf-style verbs, and quoting.
//
// Format understands the verbs used by the program's messages:
//   %d   integer in decimal
//   %s   text (an Error prints its message)
//   %q   text in double quotes with escapes (see Quote)
//   %v   default text: integers in decimal, texts as they are, an error's
//        message; lists and maps are pre-rendered with FormatList/FormatMap
//   %w   an Error's message; Errorf keeps that error as the cause
//   %f %.Nf %+.Nf   fixed-point, correctly rounded like printf; infinities
//        print as +Inf / -Inf and not-a-number as NaN
//   %%   a percent sign
// A verb that does not fit its argument prints "%!v(BAD)"; a missing argument
// prints "%!v(MISSING)".  Format never fails.

#ifndef TAVREL_BASE_TEXT_H_
#define TAVREL_BASE_TEXT_H_

#include <cstdint>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"

namespace tavrel {

// One argument of Format.
class FmtArg {
 public:
  enum class Kind { kInt, kUint, kFloat, kText, kError };

  template <typename T,
            typename = std::enable_if_t<std::is_integral_v<T> &&
                                        !std::is_same_v<T, bool>>>
  FmtArg(T v) {  // NOLINT: implicit by design
    if constexpr (std::is_signed_v<T>) {
      kind_ = Kind::kInt;
      i_ = v;
    } else {
      kind_ = Kind::kUint;
      u_ = v;
    }
  }
  FmtArg(double v) : kind_(Kind::kFloat), f_(v) {}       // NOLINT
  FmtArg(std::string_view v) : kind_(Kind::kText), s_(v) {}  // NOLINT
  FmtArg(const std::string& v) : kind_(Kind::kText), s_(v) {}  // NOLINT
  FmtArg(const char* v) : kind_(Kind::kText), s_(v) {}  // NOLINT
  FmtArg(const Error& e)  // NOLINT
      : kind_(Kind::kError), s_(e.message()), err_(&e) {}

  Kind kind() const { return kind_; }
  int64_t i() const { return i_; }
  uint64_t u() const { return u_; }
  double f() const { return f_; }
  std::string_view s() const { return s_; }
  const Error* err() const { return err_; }

 private:
  Kind kind_;
  int64_t i_ = 0;
  uint64_t u_ = 0;
  double f_ = 0;
  std::string_view s_;
  const Error* err_ = nullptr;
};

std::string FormatArgs(std::string_view fmt, std::initializer_list<FmtArg> args,
                       Error* wrapped = nullptr);

template <typename... A>
std::string Format(std::string_view fmt, const A&... args) {
  return FormatArgs(fmt, {FmtArg(args)...});
}

// An error whose text is Format(fmt, args...); the argument printed by %w
// becomes its cause.
template <typename... A>
Error Errorf(std::string_view fmt, const A&... args) {
  Error cause;
  std::string text = FormatArgs(fmt, {FmtArg(args)...}, &cause);
  return cause.ok() ? Error::New(std::move(text))
                    : Error::Wrapped(std::move(text), std::move(cause));
}

// %q: double quotes; backslash before " and \; \a \b \f \n \r \t \v; \xNN for
// other control bytes, DEL and bytes that are not valid UTF-8; printable code
// points (letters, marks, numbers, punctuation, symbols, the ASCII blank) as
// they are; \uNNNN or \UNNNNNNNN for every other code point.
std::string Quote(std::string_view s);

// Text as a terminal may be given it: every character that could move the
// cursor, start an escape sequence or reorder the line (controls, DEL, the
// C1 controls, format characters: IsHiddenRune) and every byte that is not
// valid UTF-8 becomes "?".  Everything else is kept as it is.
std::string TerminalSafe(std::string_view s);

// %.Nf, or %+.Nf when plus is set.
std::string FormatFixed(double v, int precision, bool plus = false);

// %v of a list: "[a b c]".
std::string FormatList(const std::vector<std::string>& items);

// %v of a map: "map[k:v k:v]" in ascending key order.
template <typename K, typename V>
std::string FormatMap(const std::map<K, V>& m) {
  std::string out = "map[";
  bool first = true;
  for (const auto& [k, v] : m) {
    if (!first) out += ' ';
    first = false;
    out += Format("%v:%v", k, v);
  }
  return out + "]";
}

// Decimal text with a comma before every group of three digits from the
// right: 1234567 -> "1,234,567", -1000 -> "-1,000".
std::string mp4Comma(int64_t n);

// Decodes one UTF-8 sequence at s[i].  Returns its length and stores the code
// point; an invalid sequence (overlong, surrogate, beyond U+10FFFF,
// truncated) returns 1 and stores -1.
int DecodeUtf8(std::string_view s, size_t i, int32_t* cp);

// Appends the UTF-8 encoding of a code point.
void AppendUtf8(std::string* out, int32_t cp);

}  // namespace tavrel

#endif  // TAVREL_BASE_TEXT_H_
