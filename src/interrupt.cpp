#include "interrupt.h"

#ifndef _WIN32

#include <signal.h>
#include <unistd.h>

#include <cstring>

namespace tavrel {

namespace {

// The handler may only make async-signal-safe calls, so the path and the
// blanking text are kept in fixed buffers set before the handler can see
// them.
char g_path[4096];
const int kSignals[] = {SIGINT, SIGTERM, SIGHUP};
struct sigaction g_previous[3];
bool g_installed = false;
volatile sig_atomic_t g_armed = 0;
volatile sig_atomic_t g_line_columns = 0;
char g_blank[1024];  // '\r' and blanks

extern "C" void OnInterrupt(int sig) {
  int columns = g_line_columns;
  if (columns > 0) {
    // Return, blank the line, return again: works on any terminal.
    ssize_t ignored = ::write(2, g_blank, static_cast<size_t>(columns) + 1);
    ignored = ::write(2, "\r", 1);
    (void)ignored;
  }
  if (g_armed) {
    ::unlink(g_path);
    ::_exit(128 + sig);
  }
  // Blocked until this handler returns, then the default effect.
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

void Install() {
  if (g_installed) return;
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = OnInterrupt;
  sigfillset(&sa.sa_mask);  // one clean-up, whichever signal comes first
  for (int i = 0; i < 3; ++i) {
    ::sigaction(kSignals[i], nullptr, &g_previous[i]);
    // A signal the caller chose to ignore (nohup) stays ignored.
    if (g_previous[i].sa_handler != SIG_IGN) ::sigaction(kSignals[i], &sa, nullptr);
  }
  g_installed = true;
}

// The handler stays while it has something to do.
void InstallOrRemove() {
  if (g_armed || g_line_columns > 0) {
    Install();
    return;
  }
  if (!g_installed) return;
  for (int i = 0; i < 3; ++i) ::sigaction(kSignals[i], &g_previous[i], nullptr);
  g_installed = false;
}

}  // namespace

void ArmInterruptCleanup(const std::string& path) {
  if (g_armed || path.size() >= sizeof g_path) return;
  std::memcpy(g_path, path.c_str(), path.size() + 1);
  g_armed = 1;
  InstallOrRemove();
}

void DisarmInterruptCleanup() {
  g_armed = 0;
  InstallOrRemove();
}

void SetInterruptLineColumns(int columns) {
  if (columns < 0) columns = 0;
  if (columns > static_cast<int>(sizeof g_blank) - 1) columns = sizeof g_blank - 1;
  if (g_blank[0] != '\r') {
    g_blank[0] = '\r';
    std::memset(g_blank + 1, ' ', sizeof g_blank - 1);
  }
  g_line_columns = columns;
  InstallOrRemove();
}

}  // namespace tavrel

#endif  // _WIN32
