#include "console.h"

#include <cerrno>
#include <cstdio>

namespace tavrel {

namespace {
ConsoleCapture* g_capture = nullptr;
Error g_stdout_err;  // the first failure sticks: later lines do not undo it

// Returns the errno of a failed write or flush, or 0.
int WriteThrough(std::FILE* stream, std::string_view text) {
  errno = 0;
  bool ok = std::fwrite(text.data(), 1, text.size(), stream) == text.size();
  ok = std::fflush(stream) == 0 && ok;
  if (ok) return 0;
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

ConsoleCapture::ConsoleCapture() { g_capture = this; }
ConsoleCapture::~ConsoleCapture() { g_capture = nullptr; }

}  // namespace tavrel
