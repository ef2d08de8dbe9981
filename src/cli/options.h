// Command-line option parsing shared by the commands.
//
// Options come first and may be written with one or two dashes; parsing stops
// at the first argument that does not start with "-", at a lone "-", or after
// "--".  Boolean options take a value only as "-name=value"; numeric and
// text options take "-name=value" or "-name value".  On a bad option the parser
// writes the message line to standard error, calls the usage hook and returns
// the message as the error.  -h / -help (when not defined) call the usage hook
// alone and return "flag: help requested".

#ifndef TAVREL_CLI_OPTIONS_H_
#define TAVREL_CLI_OPTIONS_H_

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"

namespace tavrel {

class FlagSet {
 public:
  explicit FlagSet(std::function<void()> usage) : usage_(std::move(usage)) {}

  void Bool(const std::string& name, bool* target);
  // An unsigned 32-bit number; a larger value is refused as out of range
  // rather than cut to its low bits.
  void Uint32(const std::string& name, uint32_t* target);
  // Any text; *given says whether the option was named at all.
  void String(const std::string& name, std::string* target, bool* given);

  Error Parse(const std::vector<std::string>& args);
  // The arguments left after the options: the paths.
  const std::vector<std::string>& Args() const { return rest_; }
  // For a combination of options the command refuses: reported as a bad
  // option is (message, usage text) and returned as the error.
  Error Fail(const std::string& message);

 private:
  struct Flag {
    bool* b = nullptr;
    uint32_t* u = nullptr;
    std::string* s = nullptr;
    bool* given = nullptr;
  };
  // Returns true when an option was consumed and parsing should go on.
  bool ParseOne(std::vector<std::string>* args, Error* err);

  std::function<void()> usage_;
  std::vector<std::pair<std::string, Flag>> flags_;
  std::vector<std::string> rest_;
};

// Unsigned 64-bit integer in decimal, or with the prefixes 0x, 0o (or a bare
// leading 0) and 0b in either case.  Errors are "parse error" and
// "value out of range".
Error ParseUint64(const std::string& text, uint64_t* value);
// 1 t T TRUE true True / 0 f F FALSE false False; otherwise "parse error".
Error ParseBool(const std::string& text, bool* value);

// The error returned for -h and -help.
const char* const kHelpRequested = "flag: help requested";

}  // namespace tavrel

#endif  // TAVREL_CLI_OPTIONS_H_
