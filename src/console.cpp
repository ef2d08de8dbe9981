#include "console.h"

#include <cstdio>

namespace tavrel {

namespace {
ConsoleCapture* g_capture = nullptr;

void WriteThrough(std::FILE* stream, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}
}  // namespace

void WriteStdout(std::string_view text) {
  if (g_capture != nullptr) {
    g_capture->out.append(text);
    g_capture->both.append(text);
    return;
  }
  WriteThrough(stdout, text);
}

void WriteStderr(std::string_view text) {
  if (g_capture != nullptr) {
    g_capture->err.append(text);
    g_capture->both.append(text);
    return;
  }
  WriteThrough(stderr, text);
}

ConsoleCapture::ConsoleCapture() { g_capture = this; }
ConsoleCapture::~ConsoleCapture() { g_capture = nullptr; }

}  // namespace tavrel
