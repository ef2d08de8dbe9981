// A small JSON writer whose output is fixed to the byte: two blanks of
// indentation per level, one member or element per line, "key": value with
// one blank after the colon, [] and {} for empty containers, HTML-safe string
// escaping, and floats as the shortest text that reads back as the same
// double.  A non-finite number cannot be written; the writer then remembers
// the error "json: unsupported value: +Inf" and the caller discards the text.

#ifndef TAVREL_BASE_JSON_H_
#define TAVREL_BASE_JSON_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tavrel {

class JsonWriter {
 public:
  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  // The key of the next member of the current object.
  void Key(std::string_view key);

  void String(std::string_view s);
  void Int(int64_t v);
  void Uint(uint64_t v);
  void Double(double v);
  void Bool(bool v);
  void Null();

  // The first failure, or ok.
  const Error& error() const { return error_; }
  // The text written so far.
  const std::string& text() const { return out_; }

 private:
  void BeforeValue();
  void Open(char bracket);
  void Close(char bracket);
  void Indent(size_t depth);

  struct Level {
    bool empty = true;
  };
  std::string out_;
  std::vector<Level> stack_;
  bool after_key_ = false;
  Error error_;
};

// The shortest text of a double as the JSON writer prints it.
std::string JsonNumber(double v);
// A JSON string literal, quotes included, with HTML-safe escaping; bytes that
// are not valid UTF-8 become \ufffd.
std::string JsonQuote(std::string_view s);

}  // namespace tavrel

#endif  // TAVREL_BASE_JSON_H_
