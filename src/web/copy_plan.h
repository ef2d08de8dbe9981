// The copies the page saves, planned as pieces of the dropped file and bytes
// the core made, so that the page can build them from slices of the file
// without holding it in memory.  The pieces read as mp4CopyPiece does: skip
// Skip bytes of the original, copy the next Copy bytes, then add Literal.

#ifndef TAVREL_WEB_COPY_PLAN_H_
#define TAVREL_WEB_COPY_PLAN_H_

#include <string>
#include <vector>

#include "mp4/atomic.h"

namespace tavrel {

struct webCopyPlan {
  // optimize's outcome: 1 a copy is planned, 2 nothing to do, 0 failed.
  int Outcome = 0;
  // What optimize prints of the file meanwhile, in a run of its own, up to
  // its closing line (the copy written); a failure ends it with optimize's
  // failure line.
  std::string Report;
  std::string Name;  // the copy's file name, as optimize --copy names it
  std::vector<mp4CopyPiece> Pieces;
};

// What `tavrel optimize --copy PATH` writes: the original's bytes up to its
// index, the new index, and the original's bytes after the old one.
webCopyPlan webPlanOptimizedCopy(const std::string& path);

}  // namespace tavrel

#endif  // TAVREL_WEB_COPY_PLAN_H_
