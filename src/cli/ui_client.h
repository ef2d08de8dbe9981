// The console wording of this edition: usage text, version line, the
// improvement sentences and the report lines of check and optimize.  Every
// line a user reads comes from here; the commands decide when to call.

#ifndef TAVREL_CLI_UI_CLIENT_H_
#define TAVREL_CLI_UI_CLIENT_H_

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "mp4/probe.h"
#include "mp4/verify.h"

namespace tavrel {

// Writes the usage text to standard error.
void uiUsage();

// "tavrel 1.0.2  (build REV, DATE)" without a line break.
std::string versionString();

// ------------------------------------------------------ improvement wording

// Up to three sentences (timeline, audio alignment, header details) saying
// what a repair in the given mode would add to the file: only the defects
// that the repair acts on (mp4Repairs).
std::vector<std::string> clientOpportunitiesFor(const mp4Probe& probe, bool minimal,
                                                bool keep_timescale);
// The improvements of a plain optimize (minimal mode).
std::vector<std::string> clientOpportunities(const mp4Probe& probe);
// "1 improvement", "0 improvements".
std::string plural(int64_t n, const std::string& singular, const std::string& plural);
// "a", "a and b", "a, b, and c".
std::string joinAnd(const std::vector<std::string>& parts);

// ---------------------------------------------------------- file collection

// One line on standard error for a folder below a root that could not be
// listed, or (folder false) an entry whose status could not be read, so
// that whether it is a file or a folder is unknown; the error names it.
void uiUnreadableFolder(const Error& err, bool folder = true);

// ------------------------------------------------------------- check report

// Names and errors that name files are printed through ForStdout and
// ForStderr (console.h): a terminal is given no character of them that
// could drive it.

// A damaged index is said to be so before anything else; a journal waiting
// beside a file adds a line saying that optimize completes it.
void uiPrintProbe(const mp4Probe& probe);
void uiUnreadable(const std::string& path, const Error& err, bool journal_pending = false);
void uiPrintSummary(const std::vector<mp4Probe>& probes);
// "1920x1080  59.94 fps  HEVC  12 m 4 s  24.3 Mbps"; empty without video.
std::string clientMediaLine(const mp4Probe& probe);
// "42.0 s", "12 m 4 s", "2 h 3 m".
std::string humanDuration(double seconds);

// ---------------------------------------------------------- optimize report

void uiRepairHeader(const std::string& path);
void uiRecovered(bool found, bool replayed, bool discarded, const std::string& message);
void uiSkippedNotOurs();
// The skip line of a file that could not be opened: the error itself when
// the path is not a regular file, else the not-ours line.
void uiSkippedUnreadable(const Error& err);
// check: a recording of the device's layout with media data and no index,
// and the command that rescues it.
void uiCutShort(const std::string& path, bool journal_pending);
void uiForced();
void uiAlreadyFixed();
void uiRepairIssues(const mp4Probe& probe, bool minimal, bool keep_timescale);
void uiChecks(const std::vector<mp4Check>& checks, bool pass);
void uiDryRun();
// The copy's name, or its whole path when it was not written beside the
// recording.
void uiWroteCopy(const std::string& copy_path, bool whole_path = false);
void uiWroteInPlace();
void uiRepairFailed(const Error& err);
void uiRepairSummary(int64_t optimized, int64_t unchanged, int64_t failed);

}  // namespace tavrel

#endif  // TAVREL_CLI_UI_CLIENT_H_
