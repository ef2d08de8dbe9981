/*
 * Routes text for the two standard streams either into the live ConsoleCapture or through
 * WriteThrough to the system. One global pointer makes that choice for writing and for the
 * terminal test alike, so ForStdout and ForStderr follow a capture too. Failures on standard
 * output gather in a second global that StdoutError returns; those on standard error are dropped.
 */
#include "platform/console.h"

#include <cerrno>
#include <cstdio>

#include "base/text.h"

#ifdef _WIN32
#include <windows.h>
#include <shellapi.h>

#include "platform/utf16.h"
#else
#include <sys/ioctl.h>
#include <unistd.h>
#endif

namespace tavrel {

namespace {
// Not owned: the capture's constructor sets it and its destructor resets it to null, so captures
// must not overlap.
ConsoleCapture* g_capture = nullptr;
Error g_stdout_err;  // the first failure sticks: later lines do not undo it

// Returns the errno of a failed write or flush, or 0.
#ifdef _WIN32
int WriteThrough(std::FILE* stream, std::string_view text) {
  HANDLE h = GetStdHandle(stream == stderr ? STD_ERROR_HANDLE : STD_OUTPUT_HANDLE);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return 0;  // no stream at all: nothing lost
  DWORD mode;
  // This succeeds only for a console handle; a file or pipe falls through to the byte loop below.
  if (GetConsoleMode(h, &mode)) {
    // Invalid bytes (a name quoted as it is) become U+FFFD on screen only.
    int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    // The call above only measured the text in UTF-16 units; the next one fills a buffer of that
    // size.
    std::wstring wide(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), n);
    DWORD written;
    return WriteConsoleW(h, wide.data(), static_cast<DWORD>(wide.size()), &written, nullptr) ? 0
                                                                                           : EIO;
  }
  // One WriteFile may take only part of the text, so each round drops what was written and sends
  // the rest.
  while (!text.empty()) {
    DWORD written = 0;
    if (!WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &written, nullptr)) {
      DWORD code = GetLastError();
      if (code == ERROR_DISK_FULL || code == ERROR_HANDLE_DISK_FULL) return ENOSPC;
      if (code == ERROR_BROKEN_PIPE || code == ERROR_NO_DATA) return EPIPE;
      return EIO;
    }
    // Success without progress would otherwise loop forever.
    if (written == 0) return EIO;
    text.remove_prefix(written);
  }
  return 0;
}
#else
int WriteThrough(std::FILE* stream, std::string_view text) {
  // Cleared so that a stale value is not taken for this failure; if stdio sets none, EIO stands
  // in.
  errno = 0;
  bool ok = std::fwrite(text.data(), 1, text.size(), stream) == text.size();
  // The flush is the left operand so that it runs even after a short write.
  ok = std::fflush(stream) == 0 && ok;
  if (ok) return 0;
  return errno != 0 ? errno : EIO;
}
#endif

void NoteStdoutErrno(int errnum) {
  if (errnum != 0 && g_stdout_err.ok()) {
    g_stdout_err = Error::FromErrno("write", "standard output", errnum);
  }
}
}  // namespace

std::vector<std::string> CommandLineArgs(int argc, char** argv) {
#ifdef _WIN32
  (void)argc;
  (void)argv;
  int n = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &n);
  std::vector<std::string> args;
  // Starts at 1 to skip the program's name; a failed split leaves the list empty.
  for (int i = 1; wide != nullptr && i < n; ++i) {
    args.push_back(Utf16ToUtf8(std::u16string(wide[i], wide[i] + wcslen(wide[i]))));
  }
  LocalFree(wide);
  return args;
#else
  return std::vector<std::string>(argv + 1, argv + argc);
#endif
}

void WriteStdout(std::string_view text) {
  if (g_capture != nullptr) {
    g_capture->out.append(text);
    g_capture->both.append(text);
    return;
  }
  NoteStdoutErrno(WriteThrough(stdout, text));
}

void WriteStderr(std::string_view text) {
  if (g_capture != nullptr) {
    g_capture->err.append(text);
    g_capture->both.append(text);
    return;
  }
  WriteThrough(stderr, text);
}

Error StdoutError() {
  if (g_capture == nullptr) {
    errno = 0;
    // The stream's error flag also catches a failure from an earlier write, when errno may no
    // longer tell the cause.
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) NoteStdoutErrno(errno != 0 ? errno : EIO);
  }
  return g_stdout_err;
}

namespace {
bool IsTerminal(bool err) {
  if (g_capture != nullptr) return g_capture->terminal;
#ifdef _WIN32
  DWORD mode = 0;
  return GetConsoleMode(GetStdHandle(err ? STD_ERROR_HANDLE : STD_OUTPUT_HANDLE), &mode) != 0;
#else
  return ::isatty(err ? 2 : 1) == 1;
#endif
}
}  // namespace

bool StdoutIsTerminal() { return IsTerminal(false); }

bool StderrIsTerminal() { return IsTerminal(true); }

std::string ForStdout(std::string_view text) {
  return StdoutIsTerminal() ? TerminalSafe(text) : std::string(text);
}

std::string ForStderr(std::string_view text) {
  return StderrIsTerminal() ? TerminalSafe(text) : std::string(text);
}

int StderrColumns() {
  constexpr int kFallback = 80;
#ifdef _WIN32
  CONSOLE_SCREEN_BUFFER_INFO info;
  if (!GetConsoleScreenBufferInfo(GetStdHandle(STD_ERROR_HANDLE), &info)) return kFallback;
  // Both edges are inclusive: a window from 0 to 119 has 120 columns.
  int cols = info.srWindow.Right - info.srWindow.Left + 1;
#else
  struct winsize ws {};
  if (::ioctl(2, TIOCGWINSZ, &ws) != 0) return kFallback;
  int cols = ws.ws_col;
#endif
  // A terminal can answer the query and still report 0 columns, which becomes 80.
  return cols > 0 ? cols : kFallback;
}

ConsoleCapture::ConsoleCapture() { g_capture = this; }
ConsoleCapture::~ConsoleCapture() { g_capture = nullptr; }

}  // namespace tavrel
