#include "cli/shell_arg.h"

#include <cstdint>

#include "base/text.h"
#include "base/unicode.h"

namespace tavrel {

namespace {

// Characters a POSIX shell still interprets inside double quotes; "!" is
// history expansion in interactive bash and zsh.
constexpr std::string_view kPosixActive = "\"\\$`!";
// PowerShell expands these inside double quotes; the Command Prompt does not.
constexpr std::string_view kPowerShellActive = "$`";

bool HasAny(std::string_view s, std::string_view chars) {
  return s.find_first_of(chars) != std::string_view::npos;
}

// Whether some character must not reach a terminal as it is.
bool HasHidden(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    int32_t cp;
    const int len = DecodeUtf8(s, i, &cp);
    if (cp < 0 || IsHiddenRune(cp)) return true;
    i += static_cast<size_t>(len);
  }
  return false;
}

// $'...': every byte of a hidden character or of broken UTF-8 as \xNN.
std::string AnsiCQuoted(std::string_view s) {
  static const char kHex[] = "0123456789abcdef";
  std::string out = "$'";
  for (size_t i = 0; i < s.size();) {
    int32_t cp;
    const size_t len = static_cast<size_t>(DecodeUtf8(s, i, &cp));
    if (cp < 0 || IsHiddenRune(cp)) {
      for (size_t k = i; k < i + len; ++k) {
        const auto b = static_cast<uint8_t>(s[k]);
        out += "\\x";
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 15]);
      }
    } else {
      if (cp == '\\' || cp == '\'') out.push_back('\\');
      out.append(s.substr(i, len));
    }
    i += len;
  }
  return out + "'";
}

// '...', where nothing is special but the closing quote itself.
std::string SingleQuoted(std::string_view s, std::string_view quote_in_quotes) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += quote_in_quotes;
    } else {
      out.push_back(c);
    }
  }
  return out + "'";
}

}  // namespace

std::string ShellArg(std::string_view name, Shell shell) {
  std::string arg(name);
  // Relative to the folder, so that no option parser takes it for one.
  if (!arg.empty() && arg[0] == '-') arg.insert(0, shell == Shell::kPosix ? "./" : ".\\");
  if (shell == Shell::kWindows) {
    if (HasAny(arg, kPowerShellActive)) return SingleQuoted(arg, "''");
    return "\"" + arg + "\"";
  }
  if (HasHidden(arg)) return AnsiCQuoted(arg);
  if (HasAny(arg, kPosixActive)) return SingleQuoted(arg, "'\\''");
  return "\"" + arg + "\"";
}

}  // namespace tavrel
