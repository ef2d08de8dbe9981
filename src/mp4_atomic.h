// Safe writing of a repaired index.
//
// In place: the bytes that replace a recording from its moov offset to the
// end are first journaled, with a SHA-256 checksum, in a sidecar file beside
// it (the recording's path + ".moovfix"); only when the sidecar is durable is
// the recording truncated, rewritten and flushed, and then the sidecar
// removed.  mp4RecoverSidecar, run before a recording is processed, replays a
// valid leftover sidecar or discards a damaged one (a damaged one means the
// run died before the recording was touched).
//
// As a copy: the new file is written under dst + ".tmp", flushed, closed and
// only then renamed to dst, so dst is either the old file or the complete new
// one.
//
// Sidecar layout (big-endian, 56-byte header, then the payload):
//   0  8  "TAVREL" 0x00 0x01
//   8  8  moov offset
//  16  8  payload length n
//  24 32  SHA-256 of the payload
//  56  n  payload: the new moov followed by the bytes after the old one

#ifndef TAVREL_MP4_ATOMIC_H_
#define TAVREL_MP4_ATOMIC_H_

#include <cstdint>
#include <functional>
#include <string>

#include "bytes.h"
#include "error.h"
#include "fs.h"

namespace tavrel {

// The sidecar journal.
std::string mp4SidecarPath(const std::string& path);
Error mp4WriteSidecar(const std::string& path, int64_t moovOff, const Bytes& payload);
Error mp4ReadSidecar(const std::string& path, int64_t* moovOff, Bytes* payload);
// Flushes a directory's entries; never fails visibly.
void mp4SyncDir(const std::string& dir);

// Truncates the recording at moovOff and writes payload there, flushed.
Error mp4CommitMoov(const std::string& path, int64_t moovOff, const Bytes& payload);
// Journal, commit, clean up.  On a commit failure the sidecar stays and the
// error says so; the next mp4RecoverSidecar completes the write.
Error mp4WriteInPlace(const std::string& path, int64_t moovOff, const Bytes& payload);

struct mp4Recovery {
  bool Found = false;      // a sidecar existed
  bool Replayed = false;   // it was valid and its write is now complete
  bool Discarded = false;  // it was damaged and is deleted; recording untouched
  std::string Message;     // what was done; empty when nothing found or on error
  Error Err;               // stops the processing of this recording
};
mp4Recovery mp4RecoverSidecar(const std::string& path);

// Runs op up to 8 times, waiting 20, 40, ... 1280 ms between attempts;
// returns ok on the first success, else the last error.
Error mp4RetryIO(const std::function<Error()>& op);
// A file that does not exist counts as removed.
Error mp4RetryRemove(const std::string& path);
Error mp4RetryRename(const std::string& from, const std::string& to);

// Produces the content of a copy into a sink.
using mp4CopyProducer = std::function<Error(Writer& sink)>;
// The source's first moovOff bytes (streamed, never held whole), then the
// payload: byte for byte what mp4CommitMoov would leave in the source.
mp4CopyProducer mp4WriteCopyStreaming(const std::string& src, int64_t moovOff,
                                      const Bytes& payload);
// Writes dst durably through dst + ".tmp"; on failure dst is unchanged and
// the temporary file is removed.
Error mp4WriteCopyFunc(const std::string& dst, const mp4CopyProducer& produce);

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
  kCommitOpen,
  kCommitTruncate,
  kCommitWrite,      // first half of the payload
  kCommitWriteRest,  // second half
  kCommitSync,
  kSidecarRemove,    // every removal of a sidecar
  kCopySync,
  kCopyClose,
};
struct mp4TestSeams {
  std::function<Error(mp4Step)> step;
  // Replaces the wait between retries.
  std::function<void(int ms)> sleep;
};
extern mp4TestSeams mp4Seams;

}  // namespace tavrel

#endif  // TAVREL_MP4_ATOMIC_H_
