/*
 * Plans the optimized and rescued copies by running each command's planning step under a console
 * capture. The optimized copy's pieces are laid out here from the repair; for a rescue,
 * planRescueCopy fills them in.
 */
#include "web/copy_plan.h"

#include "cli/commands.h"
#include "cli/file_records.h"
#include "cli/ui_client.h"
#include "mp4/fix.h"
#include "platform/console.h"
#include "platform/fs.h"

namespace tavrel {

webCopyPlan webPlanOptimizedCopy(const std::string& path) {
  webCopyPlan plan;
  plan.Name = Base(copyPathFor(path));
  ConsoleCapture capture;
  // As a run of optimize on this one file reports it.
  uiNamesOfRun({path});
  uiRepairHeader(path);
  File f;
  Error err = OpenRead(path, &f);
  RepairPlan repair;
  if (err.ok()) {
    // optimize's own defaults: the plain mode, the device's files only.
    plan.Outcome =
        planRepair(f, path, true, false, kDefaultVideoTimescale, false, &repair, &err);
  } else {
    plan.Outcome = 0;
  }
  // Must come before the capture is read, so that the failure line lands in Report.
  if (plan.Outcome == 0) uiRepairFailed(err);
  plan.Report = capture.both;
  if (plan.Outcome != 1) return plan;
  const mp4File& first = repair.First;
  // With FileSize 1000, MoovOff 900 and TailLen 20 the old index takes 80 bytes: copy 900, add the
  // new index, skip 80, copy 20.
  const int64_t old_moov = first.FileSize - first.MoovOff - first.TailLen;
  plan.Pieces.resize(2);
  plan.Pieces[0].Copy = first.MoovOff;
  plan.Pieces[0].Literal.assign(repair.Tail->begin(),
                                repair.Tail->begin() + static_cast<ptrdiff_t>(repair.MoovSize));
  plan.Pieces[1].Skip = old_moov;
  plan.Pieces[1].Copy = first.TailLen;
  return plan;
}

webCopyPlan webPlanRescuedCopy(const std::string& path, const std::string& reference,
                               const ProgressFunc& walk) {
  webCopyPlan plan;
  RescueRecord record;
  ConsoleCapture capture;
  plan.Outcome = planRescueCopy(path, reference, walk, &plan.Pieces, &record);
  plan.Report = capture.both;
  if (plan.Outcome == 1) plan.Name = Base(record.WrittenTo);
  plan.Reference = record.Reference;
  // A failed conversion leaves Json empty, never partly filled; Outcome and Pieces stand.
  if (!rescueRecordsJSON({record}, &plan.Json).ok()) plan.Json.clear();
  return plan;
}

}  // namespace tavrel
