#include "cli/prologue.h"

#include "base/text.h"
#include "cli/ui_client.h"

namespace tavrel {

Error beginRecording(const std::string& path, const PrologueOptions& o, Prologue* p) {
  // Held, and locked against a second run, from the journal replay to the
  // last write; every parse reads through this descriptor.
  Error err = mp4HoldRecording(path, o.op, &p->held);
  if (!err.ok()) return err;
  p->holding = true;
  FileInfo seen;
  err = p->held.Recording.Info(&seen);
  if (!err.ok()) return err;
  mp4Operation waiting = mp4Operation::kOptimize;
  const bool pending = mp4JournalPending(p->held.Real, &waiting);
  // Completing it would write beside the recording, which an output folder
  // promises not to do (the card may be write-protected); copying the file
  // as it is would copy a half-written index.
  if (pending && o.elsewhere) {
    return Errorf(
        "an interrupted %s of this file is waiting to be completed beside it - run %s first, "
        "without --out; nothing was written",
        operationName(waiting), uiCommand(completingCommand(waiting), path));
  }
  if (pending && !o.complete) {
    p->waiting = true;
    p->waiting_op = waiting;
    return Error();
  }
  // Completing an earlier run's write is a write under way until it ends.
  uiInterruptWriting(pending, waiting);
  p->recovery = mp4RecoverSidecar(p->held.Real, &seen);
  uiInterruptWriting(false);
  if (!p->recovery.Err.ok()) return p->recovery.Err;
  const mp4Recovery& r = p->recovery;
  if (r.Found && !o.quiet) uiRecovered(r.Found, r.Replayed, r.Discarded, r.Message);
  // Our own removal of a hard link to the recording left at the copy's
  // temporary name would move the recording's change time.  A name that
  // cannot be cleared now is met again when a copy is written.
  if (!o.copy_dst.empty()) mp4RemoveCopyLeftover(o.copy_dst);
  // What a write must still find: the file as this run reads it.
  err = p->held.Recording.Info(&seen);
  if (!err.ok()) return err;
  p->target = mp4Target{p->held.Real, seen, &p->held.Recording};
  return Error();
}

}  // namespace tavrel
