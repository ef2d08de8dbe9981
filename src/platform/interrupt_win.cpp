// Windows: a console control handler.  It runs on a thread of its own, so the
// path is prepared in its wide form when armed, and the handler only reads it.
// Files this program creates share deletion (fs_win.cpp), so the removal
// works while the main thread still holds the file open.  A hold is a lock
// the handler takes before it looks at the state: it waits for the release.

#ifdef _WIN32

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <string>

#include "platform/console.h"
#include "platform/interrupt.h"
#include "platform/utf16.h"

namespace tavrel {

namespace {

enum { kIdle, kArmed, kCompleted };
std::wstring g_path;
std::atomic<int> g_state{kIdle};
std::atomic<bool> g_noted{false};
std::atomic<int> g_line_columns{0};
bool g_installed = false;
SRWLOCK g_hold = SRWLOCK_INIT;
int g_holds = 0;  // main thread only
std::string g_note;  // read and changed under the hold lock

// Return, blank the progress line, return again.
void BlankLine(int columns) {
  HANDLE h = GetStdHandle(STD_ERROR_HANDLE);
  std::string blank(static_cast<size_t>(columns) + 2, ' ');
  blank.front() = blank.back() = '\r';
  DWORD written;
  WriteFile(h, blank.data(), static_cast<DWORD>(blank.size()), &written, nullptr);
}

BOOL WINAPI OnControl(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      if (int columns = g_line_columns.load(); columns > 0) BlankLine(columns);
      AcquireSRWLockExclusive(&g_hold);
      if (g_state == kCompleted) {
        g_noted = true;
        ReleaseSRWLockExclusive(&g_hold);
        return TRUE;
      }
      if (!g_note.empty()) WriteStderr(g_note);
      if (g_state == kArmed) {
        DeleteFileW(g_path.c_str());
        ExitProcess(130);
      }
      ReleaseSRWLockExclusive(&g_hold);
      return FALSE;  // the next handler: by default, the end of the process
    default:
      return FALSE;
  }
}

void Install() {
  if (!g_installed) g_installed = SetConsoleCtrlHandler(OnControl, TRUE) != 0;
}

}  // namespace

void ArmInterruptCleanup(const std::string& path) {
  if (g_state == kArmed) return;
  std::u16string wide;
  if (!Utf8ToUtf16(path, &wide)) return;  // such a file cannot have been created
  // The handler reads the path under the lock.
  HoldInterrupts();
  g_path.assign(wide.begin(), wide.end());
  ReleaseInterrupts();
  Install();
  g_state = kArmed;
}

void CompleteInterruptCleanup() {
  Install();
  g_state = kCompleted;
}

void DisarmInterruptCleanup() { g_state = kIdle; }

void TakeNotedInterrupt() {
  if (!g_noted) return;
  if (!g_note.empty()) WriteStderr(g_note);
  ExitProcess(130);
}

void SetInterruptNote(const std::string& note) {
  HoldInterrupts();
  g_note = note;
  ReleaseInterrupts();
  if (!note.empty()) Install();
}

void HoldInterrupts() {
  if (g_holds++ == 0) AcquireSRWLockExclusive(&g_hold);
}

void ReleaseInterrupts() {
  if (--g_holds == 0) ReleaseSRWLockExclusive(&g_hold);
}

void SetInterruptLineColumns(int columns) {
  g_line_columns = std::clamp(columns, 0, 1023);
  if (columns > 0) Install();
}

}  // namespace tavrel

#endif  // _WIN32
