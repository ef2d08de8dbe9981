/*
 * Writes option values straight through pointers registered beforehand, so the Bool, Uint32 and
 * String calls must precede Parse and their targets must outlive it. Parse hands a copy of the
 * arguments to ParseOne, which takes one option off the front per call until it meets a path or an
 * error. Options read before an error keep their new values, while the path list is replaced only
 * on success.
 */
#include "cli/options.h"

#include "base/text.h"
#include "platform/console.h"

namespace tavrel {

void FlagSet::Bool(const std::string& name, bool* target) {
  Flag f;
  f.b = target;
  flags_.emplace_back(name, f);
}

void FlagSet::Uint32(const std::string& name, uint32_t* target) {
  Flag f;
  f.u = target;
  flags_.emplace_back(name, f);
}

void FlagSet::String(const std::string& name, std::string* target, bool* given) {
  Flag f;
  f.s = target;
  f.given = given;
  flags_.emplace_back(name, f);
}

// The returned error keeps the message as given; only the printed text passes through ForStderr.
Error FlagSet::Fail(const std::string& message) {
  WriteStderr(ForStderr(message) + "\n");
  if (usage_) usage_();
  return Error::New(message);
}

bool FlagSet::ParseOne(std::vector<std::string>* args, Error* err) {
  if (args->empty()) return false;
  const std::string s = args->front();
  if (s.size() < 2 || s[0] != '-') return false;
  size_t dashes = 1;
  if (s[1] == '-') {
    dashes = 2;
    if (s.size() == 2) {  // "--" ends the options and is consumed
      args->erase(args->begin());
      return false;
    }
  }
  std::string name = s.substr(dashes);
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    *err = Fail("bad flag syntax: " + s);
    return false;
  }
  args->erase(args->begin());
  bool has_value = false;
  std::string value;
  // The first "=" splits, so "-out=a=b" names out with the value "a=b".
  size_t eq = name.find('=', 1);
  if (eq != std::string::npos) {
    value = name.substr(eq + 1);
    name.resize(eq);
    has_value = true;
  }
  const Flag* flag = nullptr;
  // The search runs to the end, so a name registered twice resolves to its later registration.
  for (const auto& [n, f] : flags_) {
    if (n == name) flag = &f;
  }
  if (flag == nullptr) {
    if (name == "help" || name == "h") {
      if (usage_) usage_();
      *err = Error::New(kHelpRequested);
      return false;
    }
    *err = Fail("flag provided but not defined: -" + name);
    return false;
  }
  if (flag->b != nullptr) {
    // The next argument is left alone: in "-n false" the option becomes true and "false" stays as
    // the first path.
    if (!has_value) {
      *flag->b = true;
      return true;
    }
    Error perr = ParseBool(value, flag->b);
    if (!perr.ok()) {
      *err = Fail(Format("invalid boolean value %q for -%s: %v", value, name, perr));
      return false;
    }
    return true;
  }
  // The next argument is taken even when it begins with a dash. "-out=" already has a value, the
  // empty text, and takes nothing more.
  if (!has_value && !args->empty()) {
    value = args->front();
    args->erase(args->begin());
    has_value = true;
  }
  if (!has_value) {
    *err = Fail("flag needs an argument: -" + name);
    return false;
  }
  if (flag->s != nullptr) {
    *flag->s = value;
    *flag->given = true;
    return true;
  }
  uint64_t v = 0;
  Error perr = ParseUint64(value, &v);
  if (perr.ok() && v > UINT32_MAX) perr = Error::New("value out of range");
  if (!perr.ok()) {
    *err = Fail(Format("invalid value %q for flag -%s: %v", value, name, perr));
    return false;
  }
  *flag->u = static_cast<uint32_t>(v);
  return true;
}

Error FlagSet::Parse(const std::vector<std::string>& args) {
  std::vector<std::string> rest = args;
  Error err;
  // ParseOne returns false both at the end of the options and on failure; only err tells them
  // apart.
  while (ParseOne(&rest, &err)) {
  }
  if (!err.ok()) return err;
  rest_ = std::move(rest);
  return Error();
}

Error ParseUint64(const std::string& text, uint64_t* value) {
  const Error kSyntax = Error::New("parse error");
  std::string_view s = text;
  unsigned base = 10;
  if (s.size() >= 2 && s[0] == '0') {
    char p = static_cast<char>(s[1] | 0x20);
    if (p == 'x') {
      base = 16, s.remove_prefix(2);
    } else if (p == 'o') {
      base = 8, s.remove_prefix(2);
    } else if (p == 'b') {
      base = 2, s.remove_prefix(2);
    } else {
      // A bare 0 stops being a prefix only when it stands alone: "010" is 8, "08" fails on its
      // second digit, and "0" is read as decimal.
      base = 8, s.remove_prefix(1);
    }
  }
  if (s.empty()) return kSyntax;
  uint64_t v = 0;
  bool overflow = false;
  for (char c : s) {
    unsigned d;
    if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') {
      d = static_cast<unsigned>((c | 0x20) - 'a' + 10);
    } else {
      return kSyntax;
    }
    if (d >= base) return kSyntax;
    // Tested before multiplying: in decimal, 1844674407370955161 may still take a 5 but not a 6.
    // The loop goes on after an overflow so that a bad character further along is still reported
    // as a parse error.
    if (v > (UINT64_MAX - d) / base) overflow = true;
    v = v * base + d;
  }
  if (overflow) return Error::New("value out of range");
  *value = v;
  return Error();
}

Error ParseBool(const std::string& text, bool* value) {
  static const char* const kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static const char* const kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (const char* t : kTrue) {
    if (text == t) return *value = true, Error();
  }
  for (const char* f : kFalse) {
    if (text == f) return *value = false, Error();
  }
  return Error::New("parse error");
}

}  // namespace tavrel
