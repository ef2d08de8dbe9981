/*
 * Runs the check command's probe and report on one file while console output is captured, and
 * reduces the result to one verdict word for the page.
 */
#include "web/check_file.h"

#include "cli/commands.h"
#include "cli/ui_client.h"
#include "platform/console.h"

namespace tavrel {

namespace {

const char* VerdictName(CheckVerdict verdict, const mp4Probe& probe) {
  // The report's verdict outranks the probe, which is consulted only when the file was neither cut
  // short nor unreadable.
  if (verdict == CheckVerdict::kCutShort) return "cut-short";
  if (verdict == CheckVerdict::kUnreadable) return "not-recording";
  switch (clientVerdictOf(probe)) {
    case clientVerdict::kDamaged:
      return "damaged";
    case clientVerdict::kNotOurs:
      return "not-recording";
    case clientVerdict::kCanOptimize:
      return "can-optimize";
    case clientVerdict::kOptimal:
      break;
  }
  return "optimal";
}

}  // namespace

webCheckResult webCheckFile(const std::string& path) {
  webCheckResult r;
  ConsoleCapture capture;
  Error err = probeOne(path, false, &r.Probe);
  r.Read = err.ok();
  r.Verdict = VerdictName(reportOne(path, err, r.Probe), r.Probe);
  r.Report = capture.out;
  return r;
}

}  // namespace tavrel
