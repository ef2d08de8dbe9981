// The start of every command that writes to a recording: the recording held
// (opened, locked against a second run, its identity checked), a journal of
// an interrupted earlier run met, a copy's leftover temporary file cleared,
// and the status every later write must still find taken.

#ifndef TAVREL_CLI_PROLOGUE_H_
#define TAVREL_CLI_PROLOGUE_H_

#include <string>

#include "base/error.h"
#include "mp4/atomic.h"
#include "platform/fs.h"

namespace tavrel {

// How one recording ended, as a command counts it: done (written, or would
// be in a preview), left as it was with nothing to do, or failed with the
// error saying why.
enum Outcome : int { kOutcomeFailed = 0, kOutcomeDone = 1, kOutcomeLeft = 2 };

struct PrologueOptions {
  mp4Operation op = mp4Operation::kOptimize;  // what the run will do: its lock says so
  std::string copy_dst;  // the copy to be written, whose leftover is cleared; empty: none
  bool elsewhere = false;  // copies go to an output folder: nothing is written beside
  bool quiet = false;      // the completion of a journal is not reported on stdout
  // False: a waiting journal is not completed (a preview that writes
  // nothing at all) but named in Prologue::waiting, and nothing else done.
  bool complete = true;
};

struct Prologue {
  bool holding = false;  // the recording is open and locked
  mp4Held held;
  mp4Target target;  // the recording as read after the journal was met
  mp4Recovery recovery;
  bool waiting = false;  // a journal waits, left as it was (complete false)
  mp4Operation waiting_op = mp4Operation::kOptimize;
};

// On failure *p is partly filled; an error without an errno (Errno() == 0)
// is one of this tool's own refusals (locked, changed, a journal waiting),
// any other is the system's answer to opening the file.
Error beginRecording(const std::string& path, const PrologueOptions& o, Prologue* p);

}  // namespace tavrel

#endif  // TAVREL_CLI_PROLOGUE_H_
