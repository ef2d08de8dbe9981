// Clean-up of a half-written file when the user interrupts the program.
//
// While a path is armed, an interrupt (SIGINT, SIGTERM or SIGHUP; on Windows
// Ctrl-C, Ctrl-Break or closing the console) removes that file and ends the
// process with 128 + the signal number (130 for Ctrl-C, 143 for SIGTERM).
// Once the file has taken its final name the clean-up is completed: an
// interrupt then removes nothing and is only noted, so that the finished
// file is still reported; the caller decides when it takes effect.  While
// nothing is armed or completed, interrupts keep their default effect: the
// in-place commit relies on its journal, not on a handler, to survive them.
// A note, when set, is written to standard error by the interrupt that ends
// the process, so that the user learns what was left.

#ifndef TAVREL_PLATFORM_INTERRUPT_H_
#define TAVREL_PLATFORM_INTERRUPT_H_

#include <string>

namespace tavrel {

void ArmInterruptCleanup(const std::string& path);
// The armed file is complete under another name: until the next disarm, an
// interrupt is noted instead of acted on.
void CompleteInterruptCleanup();
// Interrupts have their default effect again; one noted stays noted.
void DisarmInterruptCleanup();
// Ends the process as an interrupt noted while completed would have, or
// returns when none was: for the point where more work would begin.
void TakeNotedInterrupt();

// Interrupts wait while held and take effect at the release: for steps
// that must not be cut in two, such as creating a file and arming its
// clean-up, or renaming it and completing the clean-up.  Not nested across
// threads; the program holds them only from its main thread.
void HoldInterrupts();
void ReleaseInterrupts();

// The bytes an interrupt that ends the process writes to standard error
// first (after blanking the progress line); none when empty.  A noted
// interrupt writes the note set when it is taken.
void SetInterruptNote(const std::string& note);

// While a progress line of that many columns shows on standard error, an
// interrupt first blanks it, so that the prompt after it starts on a clean
// line; 0 when none shows.  With nothing armed, the interrupt then keeps its
// default effect.
void SetInterruptLineColumns(int columns);

// Holds interrupts for the lifetime of the object.
class InterruptHold {
 public:
  InterruptHold() { HoldInterrupts(); }
  ~InterruptHold() { ReleaseInterrupts(); }
  InterruptHold(const InterruptHold&) = delete;
  InterruptHold& operator=(const InterruptHold&) = delete;
};

}  // namespace tavrel

#endif  // TAVREL_PLATFORM_INTERRUPT_H_
