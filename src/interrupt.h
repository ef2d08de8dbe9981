// Clean-up of a half-written file when the user interrupts the program.
//
// While a path is armed, an interrupt (SIGINT, SIGTERM or SIGHUP; on Windows
// Ctrl-C, Ctrl-Break or closing the console) removes that file and ends the
// process with 128 + the signal number (130 for Ctrl-C, 143 for SIGTERM).
// While nothing is armed, interrupts keep their default effect: the in-place
// commit relies on its journal, not on a handler, to survive them.

#ifndef TAVREL_INTERRUPT_H_
#define TAVREL_INTERRUPT_H_

#include <string>

namespace tavrel {

void ArmInterruptCleanup(const std::string& path);
void DisarmInterruptCleanup();

// While a progress line of that many columns shows on standard error, an
// interrupt first blanks it, so that the prompt after it starts on a clean
// line; 0 when none shows.  With nothing armed, the interrupt then keeps its
// default effect.
void SetInterruptLineColumns(int columns);

// Arms for the lifetime of the object.
class InterruptCleanup {
 public:
  explicit InterruptCleanup(const std::string& path) { ArmInterruptCleanup(path); }
  ~InterruptCleanup() { DisarmInterruptCleanup(); }
  InterruptCleanup(const InterruptCleanup&) = delete;
  InterruptCleanup& operator=(const InterruptCleanup&) = delete;
};

}  // namespace tavrel

#endif  // TAVREL_INTERRUPT_H_
