// What optimize and rescue tell of each file, for scripts: with --json one
// record per file, written as one array when the run ends, in place of the
// lines for a person.  Members that do not apply to a file are left out of
// its record.

#ifndef TAVREL_CLI_FILE_RECORDS_H_
#define TAVREL_CLI_FILE_RECORDS_H_

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "mp4/verify.h"

namespace tavrel {

// The members every record has: the first three lead it, the last two end
// it.
struct FileRecord {
  std::string Path;
  std::string Outcome;
  bool CompletedInterruptedRun = false;  // a journal of an earlier run was replayed
  std::string WrittenTo;                 // the copy written
  std::string Error;                     // why it failed
};

struct OptimizeRecord : FileRecord {
  // Outcome: "optimized", "preview" (would be optimized), "already optimal",
  // "skipped" (none of the device's recordings, or not a regular file) or
  // "failed".
  std::vector<std::string> Improvements;  // what the repair adds, in the report's words
  std::string Verification;               // "passed" or "did not pass", once verified
  std::vector<mp4Check> FailedChecks;     // those that did not pass
};

struct RescueRecord : FileRecord {
  // Outcome: "rescued", "undone", "preview", "rescued earlier", "not
  // damaged", "not rescued", "skipped" (in a folder, not a recording cut
  // short), "journal waiting" (a preview met the journal of an interrupted
  // run and left it) or "failed".
  std::string JournalWaiting;  // what wrote the journal a preview left
  std::string Reference;       // the healthy recording used
  std::string RunnerUp;        // the next best, where it explains another amount
  bool Walked = false;         // the media was walked: the four below hold
  uint64_t VideoFrames = 0;
  uint64_t AudioFrames = 0;
  double Seconds = 0;
  int64_t UnindexedBytes = 0;  // after the last whole sample
  // Only where not 0: stretches left out between samples and their bytes,
  // zeros among everything left out, what the walk could not explain, and
  // whole pictures left out because nothing places them in time.
  int64_t Gaps = 0;
  int64_t GapBytes = 0;
  int64_t ZeroBytes = 0;
  int64_t UnexplainedBytes = 0;
  int64_t UnplacedPictures = 0;
};

// The records as a JSON array, in the byte-exact form of the other reports.
Error optimizeRecordsJSON(const std::vector<OptimizeRecord>& records, std::string* text);
Error rescueRecordsJSON(const std::vector<RescueRecord>& records, std::string* text);

}  // namespace tavrel

#endif  // TAVREL_CLI_FILE_RECORDS_H_
