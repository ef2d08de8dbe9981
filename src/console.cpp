#include "console.h"

#include <cstdio>

#ifdef _WIN32
#include <windows.h>
#include <shellapi.h>

#include "utf16.h"
#endif

namespace tavrel {

namespace {
ConsoleCapture* g_capture = nullptr;

#ifdef _WIN32
void WriteThrough(std::FILE* stream, std::string_view text) {
  HANDLE h = GetStdHandle(stream == stderr ? STD_ERROR_HANDLE : STD_OUTPUT_HANDLE);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return;
  DWORD mode;
  if (GetConsoleMode(h, &mode)) {
    // Invalid bytes (a name quoted as it is) become U+FFFD on screen only.
    int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), n);
    DWORD written;
    WriteConsoleW(h, wide.data(), static_cast<DWORD>(wide.size()), &written, nullptr);
    return;
  }
  while (!text.empty()) {
    DWORD written = 0;
    if (!WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) ||
        written == 0) {
      return;
    }
    text.remove_prefix(written);
  }
}
#else
void WriteThrough(std::FILE* stream, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}
#endif

}  // namespace

std::vector<std::string> CommandLineArgs(int argc, char** argv) {
#ifdef _WIN32
  (void)argc;
  (void)argv;
  int n = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &n);
  std::vector<std::string> args;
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
