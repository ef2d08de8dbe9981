#include "platform/interrupt.h"

#ifndef _WIN32

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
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
enum : sig_atomic_t { kIdle, kArmed, kCompleted };
volatile sig_atomic_t g_state = kIdle;
volatile sig_atomic_t g_noted = 0;  // the signal that came while completed
volatile sig_atomic_t g_line_columns = 0;
char g_blank[1024];  // '\r' and blanks
int g_holds = 0;
sigset_t g_unheld_mask;  // the mask before the outermost hold
// Changed only while interrupts are held, so the handler never sees half of
// a new note.
char g_note[4096];
size_t g_note_len = 0;

void WriteNote() {
  if (g_note_len == 0) return;
  ssize_t ignored = ::write(2, g_note, g_note_len);
  (void)ignored;
}

extern "C" void OnInterrupt(int sig) {
  int columns = g_line_columns;
  if (columns > 0) {
    // Return, blank the line, return again: works on any terminal.
    ssize_t ignored = ::write(2, g_blank, static_cast<size_t>(columns) + 1);
    ignored = ::write(2, "\r", 1);
    (void)ignored;
  }
  if (g_state == kCompleted) {
    g_noted = sig;
    return;
  }
  WriteNote();
  if (g_state == kArmed) {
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
  // A noted interrupt returns into the program: calls it cut short go on.
  sa.sa_flags = SA_RESTART;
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
  if (g_state != kIdle || g_line_columns > 0 || g_note_len > 0) {
    Install();
    return;
  }
  if (!g_installed) return;
  for (int i = 0; i < 3; ++i) ::sigaction(kSignals[i], &g_previous[i], nullptr);
  g_installed = false;
}

}  // namespace

void ArmInterruptCleanup(const std::string& path) {
  if (g_state == kArmed || path.size() >= sizeof g_path) return;
  std::memcpy(g_path, path.c_str(), path.size() + 1);
  g_state = kArmed;
  InstallOrRemove();
}

void CompleteInterruptCleanup() {
  g_state = kCompleted;
  InstallOrRemove();
}

void DisarmInterruptCleanup() {
  g_state = kIdle;
  InstallOrRemove();
}

void TakeNotedInterrupt() {
  int sig = g_noted;
  if (sig == 0) return;
  WriteNote();
  ::signal(sig, SIG_DFL);
  ::raise(sig);
  ::_exit(128 + sig);  // only if the signal is held
}

void HoldInterrupts() {
  if (g_holds++ > 0) return;
  sigset_t set;
  sigemptyset(&set);
  for (int sig : kSignals) sigaddset(&set, sig);
  ::pthread_sigmask(SIG_BLOCK, &set, &g_unheld_mask);
}

void ReleaseInterrupts() {
  if (--g_holds > 0) return;
  ::pthread_sigmask(SIG_SETMASK, &g_unheld_mask, nullptr);
}

void SetInterruptNote(const std::string& note) {
  HoldInterrupts();
  g_note_len = std::min(note.size(), sizeof g_note);
  std::memcpy(g_note, note.data(), g_note_len);
  InstallOrRemove();
  ReleaseInterrupts();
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
