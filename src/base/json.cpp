/*
 * JSON text is appended to one string while a stack of open containers decides where commas, line
 * breaks and indentation go. Keys, values and opening brackets all pass through BeforeValue, so
 * the layout rules live in one place. The writer relies on its caller to pair each Begin with its
 * End and to call Key before each member's value.
 */
#include "base/json.h"

#include <cmath>

#include "base/float_text.h"
#include "base/text.h"

namespace tavrel {

void JsonWriter::Indent(size_t depth) {
  out_.push_back('\n');
  out_.append(2 * depth, ' ');
}

void JsonWriter::BeforeValue() {
  // A value that follows its key stays on the key's line: Key has already written the comma and
  // the indentation for the pair.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (stack_.empty()) return;
  if (!stack_.back().empty) out_.push_back(',');
  stack_.back().empty = false;
  Indent(stack_.size());
}

void JsonWriter::Key(std::string_view key) {
  BeforeValue();
  out_ += JsonQuote(key);
  out_ += ": ";
  after_key_ = true;
}

void JsonWriter::Open(char bracket) {
  // Must run before the push, so that the comma and indentation count against the parent and not
  // the new container.
  BeforeValue();
  out_.push_back(bracket);
  stack_.push_back(Level{});
}

void JsonWriter::Close(char bracket) {
  // Read before the pop, which needs an open container. Indenting after the pop lines the bracket
  // up with the line that opened it; an empty container closes at once, as [].
  bool empty = stack_.back().empty;
  stack_.pop_back();
  if (!empty) Indent(stack_.size());
  out_.push_back(bracket);
}

void JsonWriter::BeginObject() { Open('{'); }
void JsonWriter::EndObject() { Close('}'); }
void JsonWriter::BeginArray() { Open('['); }
void JsonWriter::EndArray() { Close(']'); }

void JsonWriter::String(std::string_view s) {
  BeforeValue();
  out_ += JsonQuote(s);
}

void JsonWriter::Int(int64_t v) {
  BeforeValue();
  out_ += std::to_string(v);
}

void JsonWriter::Uint(uint64_t v) {
  BeforeValue();
  out_ += std::to_string(v);
}

void JsonWriter::Double(double v) {
  BeforeValue();
  // Only the first failure is kept. JsonNumber then writes null, so the layout carries on.
  if (!std::isfinite(v) && error_.ok()) {
    error_ = Error::New("json: unsupported value: " +
                        std::string(std::isnan(v) ? "NaN" : v > 0 ? "+Inf" : "-Inf"));
  }
  out_ += JsonNumber(v);
}

void JsonWriter::Bool(bool v) {
  BeforeValue();
  out_ += v ? "true" : "false";
}

void JsonWriter::Null() {
  BeforeValue();
  out_ += "null";
}

std::string JsonNumber(double v) {
  if (!std::isfinite(v)) return "null";
  double mag = std::fabs(v);
  // Zero is kept out because it would pass the small-number test. So 1e-6 prints as 0.000001, 1e20
  // with all its digits, and 1e21 as 1e+21.
  bool exponent = mag != 0 && (mag < 1e-6 || mag >= 1e21);
  std::string s = ShortestDouble(v, exponent ? FloatStyle::kScientific : FloatStyle::kFixed);
  // Exponents are written without a leading zero: 1e-07 becomes 1e-7.
  size_t n = s.size();
  // Matches two-digit negative exponents only: in 1e-07 the 'e' is fourth from the end and the
  // erased zero second from the end. 1e-10 and 1e-100 do not match.
  if (exponent && n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') {
    s.erase(n - 2, 1);
  }
  return s;
}

std::string JsonQuote(std::string_view s) {
  static const char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  size_t i = 0;
  while (i < s.size()) {
    int32_t cp;
    int len = DecodeUtf8(s, i, &cp);
    if (cp < 0) {
      // DecodeUtf8 reports a length of 1 here, so each undecodable byte gets its own replacement.
      out += "\\ufffd";
    } else if (cp == '"' || cp == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(cp));
    } else if (cp == '\n') {
      out += "\\n";
    } else if (cp == '\r') {
      out += "\\r";
    } else if (cp == '\t') {
      out += "\\t";
    } else if (cp < 0x20 || cp == '<' || cp == '>' || cp == '&') {
      out += "\\u00";
      out.push_back(kHex[cp >> 4]);
      out.push_back(kHex[cp & 0xF]);
    } else if (cp == 0x2028 || cp == 0x2029) {
      // Both are legal unescaped in JSON, but older JavaScript treats them as line ends inside a
      // string literal.
      out += cp == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  out.push_back('"');
  return out;
}

}  // namespace tavrel
