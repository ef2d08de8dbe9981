#include "interrupt.h"

#ifndef _WIN32

#include <signal.h>
#include <unistd.h>

#include <cstring>

namespace tavrel {

namespace {

// The handler may only make async-signal-safe calls, so the path is kept in
// a fixed buffer set before the handler is installed.
char g_path[4096];
const int kSignals[] = {SIGINT, SIGTERM, SIGHUP};
struct sigaction g_previous[3];
bool g_armed = false;

extern "C" void OnInterrupt(int sig) {
  ::unlink(g_path);
  ::_exit(128 + sig);
}

}  // namespace

void ArmInterruptCleanup(const std::string& path) {
  if (g_armed || path.size() >= sizeof g_path) return;
  std::memcpy(g_path, path.c_str(), path.size() + 1);
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = OnInterrupt;
  sigfillset(&sa.sa_mask);  // one clean-up, whichever signal comes first
  for (int i = 0; i < 3; ++i) {
    ::sigaction(kSignals[i], nullptr, &g_previous[i]);
    // A signal the caller chose to ignore (nohup) stays ignored.
    if (g_previous[i].sa_handler != SIG_IGN) ::sigaction(kSignals[i], &sa, nullptr);
  }
  g_armed = true;
}

void DisarmInterruptCleanup() {
  if (!g_armed) return;
  for (int i = 0; i < 3; ++i) ::sigaction(kSignals[i], &g_previous[i], nullptr);
  g_armed = false;
}

}  // namespace tavrel

#endif  // _WIN32
