/*
 * Writes text to the two standard streams and flushes after each call, or appends it to the live
 * capture's strings. A ConsoleCapture registers itself in g_capture, which the write functions
 * check first. Failures on standard output are kept for StdoutError; those on standard error are
 * dropped.
 */
#include "console.h"

#include <cerrno>
#include <cstdio>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/ioctl.h>
#include <unistd.h>
#endif

namespace tavrel {

namespace {
ConsoleCapture* g_capture = nullptr;
Error g_stdout_err;  // the first failure sticks: later lines do not undo it

// Returns the errno of a failed write or flush, or 0.
int WriteThrough(std::FILE* stream, std::string_view text) {
  errno = 0;
  bool ok = std::fwrite(text.data(), 1, text.size(), stream) == text.size();
  // The flush stands first in the condition so that it runs even after a short write.
  ok = std::fflush(stream) == 0 && ok;
  if (ok) return 0;
  // errno was cleared above, so 0 here means the library gave no reason and EIO stands in.
  return errno != 0 ? errno : EIO;
}

void NoteStdoutErrno(int errnum) {
  if (errnum != 0 && g_stdout_err.ok()) {
    g_stdout_err = Error::FromErrno("write", "standard output", errnum);
  }
}
}  // namespace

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
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) NoteStdoutErrno(errno != 0 ? errno : EIO);
  }
  return g_stdout_err;
}

bool StderrIsTerminal() {
  if (g_capture != nullptr) return false;
#ifdef _WIN32
  DWORD mode = 0;
  return GetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), &mode) != 0;
#else
  return ::isatty(2) == 1;
#endif
}

int StderrColumns() {
  constexpr int kFallback = 80;
#ifdef _WIN32
  CONSOLE_SCREEN_BUFFER_INFO info;
  if (!GetConsoleScreenBufferInfo(GetStdHandle(STD_ERROR_HANDLE), &info)) return kFallback;
  // Both edges are inclusive: 0 to 119 makes 120 columns.
  int cols = info.srWindow.Right - info.srWindow.Left + 1;
#else
  struct winsize ws {};
  if (::ioctl(2, TIOCGWINSZ, &ws) != 0) return kFallback;
  int cols = ws.ws_col;
#endif
  // A terminal that does not know its size can report 0 columns.
  return cols > 0 ? cols : kFallback;
}

ConsoleCapture::ConsoleCapture() { g_capture = this; }
ConsoleCapture::~ConsoleCapture() { g_capture = nullptr; }

}  // namespace tavrel
