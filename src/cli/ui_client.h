// The console wording of this edition: usage text, version line, the
// improvement sentences and the report lines of check and optimize.  Every
// line a user reads comes from here; the commands decide when to call.

#ifndef TAVREL_CLI_UI_CLIENT_H_
#define TAVREL_CLI_UI_CLIENT_H_

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "cli/file_records.h"
#include "mp4/journal.h"
#include "mp4/probe.h"
#include "mp4/verify.h"

namespace tavrel {

// Writes the usage text to standard error.
void uiUsage();

// "tavrel 1.0.2  (build REV, DATE)" without a line break.
std::string versionString();
// "1.0.2".
std::string toolVersion();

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

// The files of this run.  Reports name a file by its final element; two
// files of one name in different folders are named by their paths as
// reached, so that their reports can be told apart.
void uiNamesOfRun(const std::vector<std::string>& paths);
// The name a report gives the file at path.
std::string uiShownName(const std::string& path);

// One line on standard error for a folder below a root that could not be
// listed, or (folder false) an entry whose status could not be read, so
// that whether it is a file or a folder is unknown; the error names it.
void uiUnreadableFolder(const Error& err, bool folder = true);
// One line on standard error for a journal found in a folder whose
// recording is no longer there.
void uiOrphanJournal(const std::string& path);

// ------------------------------------------------------------- check report

// Names and errors that name files are printed through ForStdout and
// ForStderr (console.h): a terminal is given no character of them that
// could drive it.  A command the user is told to run names the file as it
// is reached from the user's folder: the bare name for a file there.

// What the report calls a file it read, in the order it decides: a damaged
// index before anything else, then a file that is none of the device's
// recordings, then one whose plain optimize would bring improvements.
enum class clientVerdict { kDamaged, kNotOurs, kCanOptimize, kOptimal };
clientVerdict clientVerdictOf(const mp4Probe& probe);

// A damaged index is said to be so before anything else; a journal waiting
// beside a file adds a line saying which command completes it.
void uiPrintProbe(const mp4Probe& probe);
// A file check could not read: none of the device's recordings, unless a
// journal waits beside it (the file is then half-written, and completing
// the journal is what to do).
void uiUnreadable(const std::string& path, const Error& err, bool journal_pending = false,
                  mp4Operation op = mp4Operation::kOptimize);
// The command and the file at path as a shell in the user's folder reaches it:
// "tavrel rescue \"clip.mp4\"".
std::string uiCommand(const std::string& command, const std::string& path);
// The line of a journal left by an interrupted op: what is waiting and the
// command that completes it.
void uiJournalWaiting(const std::string& path, mp4Operation op);
// What an operation is called ("optimize", "rescue --undo") and the command
// that completes its journal ("tavrel rescue --undo"): completing is all a
// run of it does to a file whose journal was an undo's.
std::string operationName(mp4Operation op);
std::string completingCommand(mp4Operation op);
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
// and the command that rescues it, or the one that completes its journal.
void uiCutShort(const std::string& path, bool journal_pending,
                mp4Operation op = mp4Operation::kOptimize);
void uiForced();
void uiAlreadyFixed();
void uiRepairIssues(const mp4Probe& probe, bool minimal, bool keep_timescale);
void uiChecks(const std::vector<mp4Check>& checks, bool pass);
void uiDryRun();
// The copy's name, or its whole path when it was not written beside the
// recording.
void uiWroteCopy(const std::string& copy_path, bool whole_path = false);
void uiWroteInPlace();
// On standard error, which may be read apart from the report: the line
// names the file of the last header.
void uiRepairFailed(const Error& err);
// The same for rescue, which calls a failure so.
void uiRescueFailed(const Error& err);
void uiRepairSummary(int64_t optimized, int64_t unchanged, int64_t failed);

// ---------------------------------------------------------- optimize --json

// From uiRecordFiles(true) on, the lines of optimize's report (uiRepairHeader
// to uiRepairFailed) are not printed: each file's are told in its record
// instead, which uiRecords gives in the order of the files.
void uiRecordFiles(bool on);
const std::vector<OptimizeRecord>& uiRecords();

// ---------------------------------------------------------------- interrupts

// At a terminal, Ctrl-C leaves one line on standard error: which files were
// not done (the one in hand and `after` more; verb "checked", "optimized",
// "rescued"...), and that nothing was left half-written or, while an
// in-place write of op may be under way, the command that completes it.
// Set before each file; nothing is set when standard error is no terminal.
void uiInterruptFile(const std::string& path, size_t after, const char* verb);
void uiInterruptWriting(bool writing, mp4Operation op = mp4Operation::kOptimize);
// The run is over: an interrupt says nothing any more.
void uiInterruptDone();
// The line, without its line break.
std::string uiInterruptedLine(const std::string& path, size_t after, const std::string& verb,
                              bool writing, mp4Operation op = mp4Operation::kOptimize);

}  // namespace tavrel

#endif  // TAVREL_CLI_UI_CLIENT_H_
