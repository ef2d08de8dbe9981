// The copies the page saves (optimized and rescued), planned as pieces of
// the dropped file and bytes the core made, so that the page can build them
// from slices of the file without holding it in memory.  The pieces read as mp4CopyPiece does: skip
// Skip bytes of the original, copy the next Copy bytes, then add Literal.

#ifndef TAVREL_WEB_COPY_PLAN_H_
#define TAVREL_WEB_COPY_PLAN_H_

#include <string>
#include <vector>

#include "base/progress_func.h"
#include "mp4/atomic.h"

namespace tavrel {

struct webCopyPlan {
  // The command's outcome: 1 a copy is planned, 2 nothing to do, 0 failed.
  int Outcome = 0;
  // What the command prints of the file meanwhile, in a run of its own, up
  // to its closing line (the copy written); a failure ends it with the
  // command's failure line.
  std::string Report;
  std::string Name;  // the copy's file name, as --copy names it
  std::vector<mp4CopyPiece> Pieces;
  // A rescue's: the recording whose settings were used (empty where none
  // was), and what --json prints of the file once the copy is written.
  std::string Reference;
  std::string Json;
};

// What `tavrel optimize --copy PATH` writes: the original's bytes up to its
// index, the new index, and the original's bytes after the old one.
webCopyPlan webPlanOptimizedCopy(const std::string& path);

// What `tavrel rescue --copy PATH` writes, with --reference reference
// unless it is empty (then the choice among the recordings of its folder):
// the original with its media box's size field set or its damaged index
// set aside, and the new index.  walk hears of the walk through the media.
webCopyPlan webPlanRescuedCopy(const std::string& path, const std::string& reference,
                               const ProgressFunc& walk);

}  // namespace tavrel

#endif  // TAVREL_WEB_COPY_PLAN_H_
