// Safe writing of a repaired index.
//
// A recording is held for a whole optimize run over it (mp4HoldRecording):
// opened for reading, locked against a second run, its links resolved so
// that its journal always sits beside the real file.  What a write must
// still find is the file that was read, as it was read (mp4Target); a write
// opens the recording, compares, and only then journals and commits through
// that same descriptor.
//
// In place: no other program may have the recording open for writing,
// and where the platform can, whoever opens it meanwhile waits until the
// write is done.  A change (journal.h) is first journaled beside the
// recording, old and new bytes with a checksum, in NAME.moovfix (or, when
// that name is too long for the file system, a short name derived from it);
// only when the disk has room for the journal and the growth (and, on a
// copy-on-write file system, for every byte written), the journal is
// durable and the recording still holds the old bytes is the recording
// changed and flushed, and then the journal removed.  mp4RecoverSidecar, run
// before a recording is processed, compares a leftover journal with the
// recording: untouched, it is dropped; partly written, the write is
// completed; done, it is removed; anything else is not this recording's
// state and both are left alone.
//
// As a copy: the new file is created exclusively under dst + ".tmp",
// flushed, closed and only then renamed to dst, so dst is either the old file
// or the complete new one.

#ifndef TAVREL_MP4_ATOMIC_H_
#define TAVREL_MP4_ATOMIC_H_

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "base/progress_func.h"
#include "mp4/journal.h"
#include "platform/fs.h"

namespace tavrel {

// A recording held for one optimize run.
struct mp4Held {
  File Recording;    // open for reading, with the run's exclusive lock
  std::string Path;  // as the user or the folder walk named it
  std::string Real;  // every link resolved: where the journal lives
};
// Opens path (a regular file only, never blocking) and locks it for op.  A
// recording locked by another run fails at once, saying what that run does.
Error mp4HoldRecording(const std::string& path, mp4Operation op, mp4Held* held);

// The file a write must still find: its real path and its status when it
// was read (same file, same size, same modification time).  Hold, when
// given, is the run's own descriptor of it (mp4Held::Recording): a write in
// place may take over its lock and close it, so that its own descriptor is
// the only one open while it writes (see mp4WriteChange).
struct mp4Target {
  std::string Path;
  FileInfo Seen;
  File* Hold = nullptr;
};
// The error of a recording that changed between reading and writing.
extern const char kMp4ChangedText[];
// The refusal of a recording that another program has open for writing.
extern const char kMp4WriterText[];
// The error of a write in place that ended at another length than it
// leaves: another program wrote to the recording meanwhile.
extern const char kMp4WrittenMeanwhileText[];

// The journal's name beside the recording at path, and the short name used
// instead where the file system refuses that one as too long.
std::string mp4SidecarPath(const std::string& path);
std::string mp4SidecarShortPath(const std::string& path);
// True when a journal of an interrupted in-place write waits beside the
// recording at path (links resolved); *op, when given, says what wrote it
// (an optimize where its first bytes do not say).
bool mp4JournalPending(const std::string& path, mp4Operation* op = nullptr);
// Of the names of one folder's entries, the journals under a short name
// whose recording is none of them: their recording was renamed or moved
// after the write was interrupted, so no run meets them.  They are never
// replayed and never removed; only the user can say where they belong.
std::vector<std::string> mp4OrphanJournals(const std::vector<std::string>& names);
// Creates the journal of change beside the recording at path exclusively
// (never through a link, never over a file) with the permission bits perm,
// flushes it and its folder; *sidecar says which name it got.  On failure
// no journal is left.
Error mp4WriteSidecar(const std::string& path, const mp4Change& change, uint32_t perm,
                      std::string* sidecar);
// Reads and decodes the journal file at sidecar.
Error mp4ReadSidecar(const std::string& sidecar, mp4Journal* journal);
// Flushes a directory's entries; never fails visibly.
void mp4SyncDir(const std::string& dir);

// Opens the target for writing, checks that it is still the file that was
// read and holds the change's old bytes, journals, checks again, commits,
// cleans up.  A failure before the commit leaves neither a changed
// recording nor a journal; a failure during it keeps the journal and says
// so, and the next mp4RecoverSidecar completes the write.
//
// A recording another program has open for writing is refused
// (kMp4WriterText) before it is opened; where the platform has a way
// (Linux: a write lease, which needs target.Hold handed over), whoever opens
// it after that waits until the write is done.  Where nothing held another
// writer off, a length other than the change leaves is reported
// (kMp4WrittenMeanwhileText).  The file system must have room for the
// journal and the growth (mp4RoomNeeded), or nothing is written.
Error mp4WriteChange(const mp4Target& target, const mp4Change& change);
// Bytes of room a change needs on a file system, beyond what the recording
// already takes: its journal and what the recording grows by, in the file
// system's units; where written bytes do not simply replace old ones
// (copy-on-write, or a type not known to overwrite in place), every byte
// written and a margin for the file system's own records besides.
int64_t mp4RoomNeeded(const mp4Change& change, const SpaceInfo& space);
// Replaces everything from moovOff to the end with payload.  seen is what
// the recording held there when it was parsed, in pieces (the moov box and
// the bytes after it); the write happens only while it still does.
Error mp4WriteInPlace(const mp4Target& target, int64_t moovOff,
                      const std::vector<std::span<const uint8_t>>& seen, const Bytes& payload);

struct mp4Recovery {
  bool Found = false;      // a journal existed
  mp4Operation Op = mp4Operation::kOptimize;  // what wrote it, when it was read
  bool Replayed = false;   // its write is now complete
  bool Discarded = false;  // it was dropped; the recording is as before that run
  std::string Message;     // what was done; empty when nothing found or on error
  Error Err;               // stops the processing of this recording
};
// path is the recording's real path.  When held is given, the recording
// must still be that file.
mp4Recovery mp4RecoverSidecar(const std::string& path, const FileInfo* held = nullptr);

// Runs op up to 8 times, waiting 20, 40, ... 1280 ms between attempts;
// returns ok on the first success, else the last error.
Error mp4RetryIO(const std::function<Error()>& op);
// A file that does not exist counts as removed.
Error mp4RetryRemove(const std::string& path);
Error mp4RetryRename(const std::string& from, const std::string& to);

// Produces the content of a copy into a sink.
using mp4CopyProducer = std::function<Error(Writer& sink)>;
// The source's first moovOff bytes (streamed, never held whole), then the
// payload: byte for byte what mp4CommitMoov would leave in the source.  The
// source is read only while it is the file that was read, as it was.
// progress hears of the bytes produced.
mp4CopyProducer mp4WriteCopyStreaming(const mp4Target& src, int64_t moovOff,
                                      const Bytes& payload,
                                      const ProgressFunc& progress = nullptr);
// A copy made of the source's bytes in order: each piece skips Skip bytes
// of the source, copies the next Copy bytes, then adds Literal.
struct mp4CopyPiece {
  int64_t Skip = 0;
  int64_t Copy = 0;
  Bytes Literal;
};
mp4CopyProducer mp4WriteCopyPieces(const mp4Target& src, std::vector<mp4CopyPiece> pieces,
                                   const ProgressFunc& progress = nullptr);
// Removes whatever is at dst's temporary name (dst + ".tmp", or a short
// name beside dst where that is too long), never following a link there.
// Removing a hard link to the source moves the source's change time: a
// caller that compares the source's status clears the name before it takes
// that status.
Error mp4RemoveCopyLeftover(const std::string& dst);
// Writes dst durably through its temporary name with the permission bits perm; a
// leftover temporary file is removed first, never written through.  Before
// the rename, still_valid (when given) must pass.  On failure or interrupt
// dst is unchanged and the temporary file is removed.  Once renamed the copy
// is complete: on_written (when given) reports it, and an interrupt until
// then is noted for TakeNotedInterrupt (interrupt.h) instead of acted on.
Error mp4WriteCopyFunc(const std::string& dst, const mp4CopyProducer& produce,
                       uint32_t perm = 0644,
                       const std::function<Error()>& still_valid = nullptr,
                       const std::function<void()>& on_written = nullptr);
// still_valid for a copy of target: the name still leads to the file that
// was read, unchanged.
Error mp4StillTarget(const mp4Target& target);

// Seams for tests only; the program never sets them.
//
// step runs before each of the steps below; a non-ok result is taken as that
// step's failure (the step itself is skipped, except that a file due to be
// closed is still closed).  A test can also end the process from it to
// leave the files as a crash between two steps would.
enum class mp4Step {
  kSidecarCreate,
  kSidecarWrite,
  kSidecarSync,
  kSidecarClose,
  kSidecarSyncDir,
  kCommitOpen,       // before the recording is opened for writing
  kCommitReread,     // the old bytes compared again, just before the first write
  kCommitReserve,
  kCommitGrow,       // the part of the payload beyond the old end
  kCommitWrite,      // the first half of what lands on existing bytes
  kCommitWriteRest,  // second half
  kCommitTruncate,   // cut to the new length
  kCommitSync,
  kSidecarRemove,    // every removal of a sidecar
  kCopyArm,      // the temporary file's clean-up on interrupt, once it exists
  kCopySync,
  kCopyClose,
  kCopyRename,
  kCopySyncDir,  // after the rename
};
struct mp4TestSeams {
  std::function<Error(mp4Step)> step;
  // Replaces the wait between retries.
  std::function<void(int ms)> sleep;
};
extern mp4TestSeams mp4Seams;

}  // namespace tavrel

#endif  // TAVREL_MP4_ATOMIC_H_
