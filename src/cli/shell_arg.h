// A file name written as an argument of a command the user is told to run,
// so that pasting the command into a shell passes exactly that name.
//
// An ordinary name keeps the form the reports have always shown: in double
// quotes.  A name that a shell would change there, or that it would take
// for an option, gets the quoting that keeps it whole, and a name holding
// characters a terminal must not be given (controls, format characters,
// bytes that are not UTF-8) spells them as escapes, so that the command is
// both safe to print and exact when pasted.

#ifndef TAVREL_CLI_SHELL_ARG_H_
#define TAVREL_CLI_SHELL_ARG_H_

#include <string>
#include <string_view>

namespace tavrel {

// kPosix: sh and its kin (bash and zsh for the escaped form, $'...').
// kWindows: the Command Prompt, and PowerShell where they differ.
enum class Shell { kPosix, kWindows };
#ifdef _WIN32
inline constexpr Shell kHostShell = Shell::kWindows;
#else
inline constexpr Shell kHostShell = Shell::kPosix;
#endif

std::string ShellArg(std::string_view name, Shell shell = kHostShell);

}  // namespace tavrel

#endif  // TAVREL_CLI_SHELL_ARG_H_
