// Removing a half-written file when the user interrupts the program.
//
// While armed, an interrupt (SIGINT, SIGTERM; on Windows Ctrl-C, Ctrl-Break
// or closing the console) removes the file at that path and ends the
// process with status 130 (143 for SIGTERM).

#ifndef TAVREL_INTERRUPT_H_
#define TAVREL_INTERRUPT_H_

#include <string>

namespace tavrel {

void ArmInterruptCleanup(const std::string& path);
void DisarmInterruptCleanup();

}  // namespace tavrel

#endif  // TAVREL_INTERRUPT_H_
