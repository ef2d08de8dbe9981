// The program's entry and its two commands.
//
// RunMain (main.cpp) reads the command word and dispatches; cmdCheck
// (check.cpp) and cmdRepair (optimize.cpp) take the arguments after the
// command word and return one error that sums up the run.  collectFiles
// (collect.h) turns path arguments into the ordered list of files a command
// handles one by one.

#ifndef TAVREL_CLI_COMMANDS_H_
#define TAVREL_CLI_COMMANDS_H_

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "cli/collect.h"
#include "cli/progress.h"
#include "mp4/tail.h"
#include "platform/fs.h"

namespace tavrel {

struct mp4Probe;
struct mp4CopyPiece;
struct RescueRecord;

// The whole program: returns the process exit status (0, 1 or 2).
int RunMain(const std::vector<std::string>& args);

Error cmdCheck(const std::vector<std::string>& args);
Error cmdRepair(const std::vector<std::string>& args);
Error cmdRescue(const std::vector<std::string>& args);

// Reads and diagnoses one file; the checksum of the whole file only when
// asked for.  A recording cut short is diagnosed as such (CutShort, from
// its head).  A file that cannot be read returns the error, with *probe
// holding its path, its size and whether a journal waits beside it.
// progress hears of the checksum's reading.
Error probeOne(const std::string& path, bool with_sha256, mp4Probe* probe,
               const ProgressFunc& progress = nullptr);
// What check's report says of a file: the report of the record probeOne
// read, that of a recording cut short, or that of a file it could not read
// (none of the device's recordings, or one whose journal waits).
enum class CheckVerdict { kRead, kCutShort, kUnreadable };
// Prints that report, given what probeOne returned for path.
CheckVerdict reportOne(const std::string& path, const Error& probe_err, const mp4Probe& probe);
// SHA-256 of a whole file, streamed, as 64 lower-case hex characters.
Error fileSHA256(const std::string& path, std::string* hex,
                 const ProgressFunc& progress = nullptr);

// Where the copies of one run go, and the files they became: a run never
// replaces the copy of one recording with that of another (two recordings
// of one name, from two folders, into one output folder).
struct CopyPlace {
  struct Written {
    FileInfo copy, recording;
  };
  std::string dir;  // empty: beside each recording
  std::vector<Written> written;
};

// A copy that another recording of the same name wrote at dst earlier in
// this run is refused; one left by an earlier run, or of this very
// recording, is replaced.
Error CheckNotOthersCopy(const std::string& dst, const FileInfo& recording,
                         const CopyPlace* place);

// One file through optimize: 1 optimized (or would be, in preview), 2 left
// unchanged, 0 failed with the error saying why.  A progress, when given,
// shows the copy and is blanked before the copy is reported.  A copy goes
// where place says (beside the recording without one); with an output
// folder nothing is written, created or removed beside the recording.
int repairOne(const std::string& path, bool minimal, bool keep_timescale,
              uint32_t video_timescale, bool preview, bool copy, bool force, Error* err,
              Progress* progress = nullptr, CopyPlace* place = nullptr);
// What optimize writes over a recording from its index on: the recording
// as first parsed (the reference the repair was verified against, with the
// index's offset and the bytes the write replaces) and the new tail region,
// the new moov (its first MoovSize bytes) followed by the bytes that
// followed the old one.
struct RepairPlan {
  mp4File First;
  std::shared_ptr<Bytes> Tail;
  size_t MoovSize = 0;
};
// The steps of optimize from the first parse to the verification, on the
// recording open as f (named path), with their report lines; reads only.
// 1: verified, *plan says what to write; 2: nothing to do (none of the
// device's recordings, or already optimal); 0: failed, *err says why.
int planRepair(const File& f, const std::string& path, bool minimal, bool keep_timescale,
               uint32_t video_timescale, bool force, RepairPlan* plan, Error* err);
// What `tavrel rescue --copy PATH` (with --reference reference, unless
// empty) does to the recording at path in a run of its own, reported as
// that run reports it, up to the copy, whose pieces it hands back in place
// of writing them: for a caller that writes the copy itself.  walk hears of
// the walk's advance; *record is what --json would say once the copy is
// written.  1: the pieces make the copy; 2: nothing to rescue; 0: failed.
int planRescueCopy(const std::string& path, const std::string& reference,
                   const ProgressFunc& walk, std::vector<mp4CopyPiece>* pieces,
                   RescueRecord* record);
// A copy of the recording at path: its name with mark (".optimized",
// ".rescued") before the extension, beside it or, when out_dir is given, in
// out_dir.
std::string copyPathFor(const std::string& path, const std::string& out_dir = "",
                        const std::string& mark = ".optimized");
// The error of a copy that could not be written beside its recording; when
// the folder refused it (a write-protected card), it says how to write the
// copy elsewhere.
Error CopyBesideError(const Error& err);
// An output folder that exists and is a folder, or the error to stop on
// ("output folder DIR: no such file or directory").
Error CheckOutputFolder(const std::string& dir);

}  // namespace tavrel

#endif  // TAVREL_CLI_COMMANDS_H_
