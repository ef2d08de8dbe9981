// Windows: a console control handler.  It runs on a thread of its own, so the
// path is prepared in its wide form when armed, and the handler only reads it.
// Files this program creates share deletion (fs_win.cpp), so the removal
// works while the main thread still holds the file open.

#ifdef _WIN32

#include <windows.h>

#include <atomic>
#include <string>

#include "interrupt.h"
#include "utf16.h"

namespace tavrel {

namespace {

std::wstring g_path;
std::atomic<bool> g_armed{false};
bool g_installed = false;

BOOL WINAPI OnControl(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      if (g_armed.exchange(false)) DeleteFileW(g_path.c_str());
      ExitProcess(130);
    default:
      return FALSE;
  }
}

}  // namespace

void ArmInterruptCleanup(const std::string& path) {
  g_armed = false;
  std::u16string wide;
  if (!Utf8ToUtf16(path, &wide)) return;  // such a file cannot have been created
  g_path.assign(wide.begin(), wide.end());
  if (!g_installed) g_installed = SetConsoleCtrlHandler(OnControl, TRUE) != 0;
  g_armed = true;
}

void DisarmInterruptCleanup() { g_armed = false; }

}  // namespace tavrel

#endif  // _WIN32
