/*
 * Messages are formatted printf-style from typed arguments, and arbitrary bytes are turned into
 * text fit for display. FormatArgs walks the format once: ParseConversion cuts out a directive and
 * AppendVerb renders the next argument, so a mismatch leaves a marker in the text instead of
 * failing. The quoting and terminal filters step through their input with DecodeUtf8, which
 * advances at least one byte even on malformed input, so their loops end.
 */
#include "base/text.h"

#include <cmath>
#include <cstdio>

#include "base/float_text.h"
#include "base/unicode.h"

namespace tavrel {

namespace {

const char kHex[] = "0123456789abcdef";

void AppendHexEscape(std::string* out, char kind, uint32_t v, int digits) {
  out->push_back('\\');
  out->push_back(kind);
  // Writes exactly the given number of digits, highest first: 0x0A with two digits uses shifts 4
  // and 0 and gives 0a.
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
    out->push_back(kHex[(v >> shift) & 0xF]);
  }
}

// Parses "%[+][.N]verb" starting after the '%'.  Returns the verb and moves i.
struct Conversion {
  bool plus = false;
  // -1 means no precision was given, which %f turns into 6; a bare point, as in "%.f", means 0.
  int precision = -1;
  char verb = 0;
};

Conversion ParseConversion(std::string_view fmt, size_t* i) {
  Conversion conv;
  if (*i < fmt.size() && fmt[*i] == '+') {
    conv.plus = true;
    ++*i;
  }
  if (*i < fmt.size() && fmt[*i] == '.') {
    ++*i;
    conv.precision = 0;
    while (*i < fmt.size() && fmt[*i] >= '0' && fmt[*i] <= '9') {
      conv.precision = conv.precision * 10 + (fmt[*i] - '0');
      ++*i;
    }
  }
  // Leaves i just past the verb, where FormatArgs resumes copying. The verb stays 0 if the format
  // ends first.
  if (*i < fmt.size()) conv.verb = fmt[(*i)++];
  return conv;
}

std::string IntText(const FmtArg& a) {
  return a.kind() == FmtArg::Kind::kInt ? std::to_string(a.i())
                                        : std::to_string(a.u());
}

bool IsInteger(const FmtArg& a) {
  return a.kind() == FmtArg::Kind::kInt || a.kind() == FmtArg::Kind::kUint;
}

void AppendVerb(std::string* out, const Conversion& conv, const FmtArg& a,
                Error* wrapped) {
  // A case returns once it has written its argument; a break, or a verb not listed, falls through
  // to the marker below, so %d with a text argument gives %!d(BAD).
  switch (conv.verb) {
    case 'd':
      if (IsInteger(a)) {
        // The kind is tested first so that i() is read only for signed values. Zero gets a plus
        // too, and negative numbers bring their own sign.
        if (conv.plus && (a.kind() == FmtArg::Kind::kUint || a.i() >= 0)) {
          out->push_back('+');
        }
        *out += IntText(a);
        return;
      }
      break;
    case 'f':
      if (a.kind() == FmtArg::Kind::kFloat) {
        *out += FormatFixed(a.f(), conv.precision < 0 ? 6 : conv.precision,
                            conv.plus);
        return;
      }
      break;
    case 's':
    case 'v':
      // These two verbs take any kind of argument and ignore plus and precision.
      if (IsInteger(a)) {
        *out += IntText(a);
      } else if (a.kind() == FmtArg::Kind::kFloat) {
        *out += ShortestDouble(a.f(), FloatStyle::kShortest);
      } else {
        *out += a.s();
      }
      return;
    case 'q':
      if (a.kind() == FmtArg::Kind::kText || a.kind() == FmtArg::Kind::kError) {
        *out += Quote(a.s());
        return;
      }
      break;
    case 'w':
      if (a.kind() == FmtArg::Kind::kError) {
        *out += a.s();
        // The text is the same as for %s; what %w adds is handing the error to the caller. With
        // several %w the last one wins.
        if (wrapped != nullptr) *wrapped = *a.err();
        return;
      }
      break;
  }
  *out += "%!";
  out->push_back(conv.verb);
  *out += "(BAD)";
}

}  // namespace

std::string FormatArgs(std::string_view fmt, std::initializer_list<FmtArg> args,
                       Error* wrapped) {
  std::string out;
  out.reserve(fmt.size() + 16 * args.size());
  const FmtArg* next = args.begin();
  size_t i = 0;
  while (i < fmt.size()) {
    char c = fmt[i++];
    if (c != '%') {
      out.push_back(c);
      continue;
    }
    if (i < fmt.size() && fmt[i] == '%') {
      out.push_back('%');
      ++i;
      continue;
    }
    Conversion conv = ParseConversion(fmt, &i);
    // The scan goes on, so every later directive is marked as well. Surplus arguments add nothing
    // to the text.
    if (next == args.end()) {
      out += "%!";
      out.push_back(conv.verb);
      out += "(MISSING)";
      continue;
    }
    AppendVerb(&out, conv, *next++, wrapped);
  }
  return out;
}

std::string FormatFixed(double v, int precision, bool plus) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[512];
  int n = std::snprintf(buf, sizeof buf, plus ? "%+.*f" : "%.*f", precision, v);
  // snprintf returns the length it needed without the terminator, so n equal to the buffer size
  // already means the text was cut.
  if (n >= 0 && static_cast<size_t>(n) < sizeof buf) return std::string(buf, n);
  // Very large magnitudes: fall back to a heap buffer of the needed size.
  std::string big(static_cast<size_t>(n) + 1, '\0');
  std::snprintf(big.data(), big.size(), plus ? "%+.*f" : "%.*f", precision, v);
  // Drops the extra byte that held snprintf's terminating zero.
  big.resize(static_cast<size_t>(n));
  return big;
}

int DecodeUtf8(std::string_view s, size_t i, int32_t* cp) {
  auto byte = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  // The caller must pass i below s.size(); only the bytes after the first are checked against the
  // end.
  uint8_t b0 = byte(i);
  *cp = -1;
  if (b0 < 0x80) {
    *cp = b0;
    return 1;
  }
  int len;
  int32_t min;
  int32_t v;
  // The lead ranges leave out stray continuation bytes, 0xC0 and 0xC1, which could only start
  // overlong forms, and bytes above 0xF4, which would exceed 0x10FFFF.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, min = 0x80, v = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, min = 0x800, v = b0 & 0x0F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, min = 0x10000, v = b0 & 0x07;
  } else {
    return 1;
  }
  if (i + len > s.size()) return 1;
  for (int k = 1; k < len; ++k) {
    uint8_t b = byte(i + k);
    if ((b & 0xC0) != 0x80) return 1;
    // Each continuation byte adds six bits: E2 82 AC starts with 2, then becomes 0x82, then
    // 0x20AC.
    v = (v << 6) | (b & 0x3F);
  }
  // Rejects what the lead byte alone cannot: E0 80 80 is an overlong zero, ED A0 80 the surrogate
  // 0xD800, and F4 90 80 80 is 0x110000.
  if (v < min || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return 1;
  *cp = v;
  return len;
}

void AppendUtf8(std::string* out, int32_t cp) {
  // Nothing is validated here, so cp must already be a code point from 0 to 0x10FFFF.
  if (cp < 0x80) {
    out->push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string Quote(std::string_view s) {
  std::string out = "\"";
  size_t i = 0;
  while (i < s.size()) {
    int32_t cp;
    int len = DecodeUtf8(s, i, &cp);
    if (cp < 0) {
      // The raw byte is shown rather than a replacement character, so the reader can still tell
      // which byte it was.
      AppendHexEscape(&out, 'x', static_cast<uint8_t>(s[i]), 2);
    } else if (cp == '"' || cp == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(cp));
    } else if (cp != 0x7F && IsPrintableRune(cp)) {
      out.append(s.substr(i, len));
    } else {
      switch (cp) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          // The width follows the value: 0x1B gives \x1b, an unprintable code point below 0x10000
          // gets four digits, and the rest get eight.
          if (cp < ' ' || cp == 0x7F) {
            AppendHexEscape(&out, 'x', static_cast<uint32_t>(cp), 2);
          } else if (cp < 0x10000) {
            AppendHexEscape(&out, 'u', static_cast<uint32_t>(cp), 4);
          } else {
            AppendHexEscape(&out, 'U', static_cast<uint32_t>(cp), 8);
          }
      }
    }
    i += len;
  }
  out.push_back('"');
  return out;
}

std::string TerminalSafe(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    int32_t cp;
    const int len = DecodeUtf8(s, i, &cp);
    // One question mark replaces each undecodable byte or whole hidden character, so the result is
    // never longer than the input.
    if (cp < 0 || IsHiddenRune(cp)) {
      out.push_back('?');
    } else {
      out.append(s.substr(i, static_cast<size_t>(len)));
    }
    i += static_cast<size_t>(len);
  }
  return out;
}

std::string FormatList(const std::vector<std::string>& items) {
  // Items are joined as they are, without quoting, so a blank inside an item looks like a
  // separator. No items give [].
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out.push_back(' ');
    out += items[i];
  }
  return out + "]";
}

std::string mp4Comma(int64_t n) {
  // Work on the magnitude as unsigned so that INT64_MIN has no overflow.
  uint64_t mag = n < 0 ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  std::string digits = std::to_string(mag);
  std::string out;
  if (n < 0) out.push_back('-');
  for (size_t i = 0; i < digits.size(); ++i) {
    // A comma goes in wherever the digits still to come form whole groups of three: 1234567 gets
    // them before index 1 and index 4. Testing i > 0 keeps 123456 from starting with one.
    if (i > 0 && (digits.size() - i) % 3 == 0) out.push_back(',');
    out.push_back(digits[i]);
  }
  return out;
}

}  // namespace tavrel
