// The journal of an in-place write, and the exact rule that decides what an
// interrupted write left behind.
//
// A change takes a recording from one length to another and, in a few
// ranges (edits), from old bytes to new ones; every other byte stays.  The
// journal keeps both sides, so that the next run decides by comparison, not
// by guessing: within an edit every byte is the old or the new one (a write
// torn anywhere, even by a power loss, leaves nothing else; bytes past the
// old end may also still be the zeros of room taken for them), and the
// length is one that the write sequence passes through.  Then the recording
// is untouched, done, or partly written; anything else is not a state this
// change can leave, and nothing is written.
//
// A rescue's change also names the media its new index describes
// (mp4Fingerprint): its old bytes are only a few header bytes, and zeros
// past the old end count as room, so without it another recording of the
// same name and length would look untouched, and receive this one's index.
//
// Format 3 (big-endian):
//    0   8  "TAVREL" 0x00 0x03
//    8   8  length before
//   16   8  length after
//   24   4  number of edits k (1 to kMp4MaxEdits)
//   28   4  the operation that wrote it (mp4Operation)
//   32  32  SHA-256 of bytes 0 to 31 and of every byte from 64 on
//   64   8  the fingerprinted media's offset
//   72   8  its length (0: no fingerprint)
//   80  32  the fingerprint
//  112 24k  per edit: offset, old length, new length
//  ...      per edit: its old bytes, then its new bytes
// Format 2, which earlier builds wrote: the same without the operation
// (bytes 28 to 31 zero) and without the fingerprint (the edits' table at
// 64).  Format 1 (56-byte header, then the payload, which was written at
// the offset after the recording was cut there):
//    0   8  "TAVREL" 0x00 0x01
//    8   8  offset
//   16   8  payload length n
//   24  32  SHA-256 of the payload

#ifndef TAVREL_MP4_JOURNAL_H_
#define TAVREL_MP4_JOURNAL_H_

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "platform/fs.h"
#include "platform/sha256.h"

namespace tavrel {

struct mp4Edit {
  int64_t Off = 0;
  std::span<const uint8_t> Old;  // the bytes at Off before
  std::span<const uint8_t> New;  // the bytes at Off after
};

// What wrote a journal, so that a run that finds it waiting can say which
// command completes it.  Journals of earlier formats are an optimize's.
enum class mp4Operation : uint32_t {
  kOptimize = 1,
  kRescue = 2,
  kUndo = 3,  // rescue --undo
  kRedo = 4,  // rescue --redo
};

// A digest of the bytes of [Off, Off + Len) of a recording, read in
// kMp4PrintWindows windows of kMp4PrintWindow bytes spread evenly over it
// (the whole range when it is that small), their places fixed by the
// length alone.  Another recording differs in nearly every window, even
// one of the same length that starts with the same bytes; reading them
// costs a few hundred kilobytes, not the media.
struct mp4Fingerprint {
  int64_t Off = 0;
  int64_t Len = 0;  // 0: none
  Digest Sum{};
  bool operator==(const mp4Fingerprint&) const = default;
};
constexpr int kMp4PrintWindows = 64;
constexpr int64_t kMp4PrintWindow = 4096;
// The fingerprint of [off, off + len) of f; *whole false when f ends
// before off + len (no fingerprint of that range can match then).
Error mp4FingerprintOf(const File& f, int64_t off, int64_t len, mp4Fingerprint* print,
                       bool* whole);

// Edits ascend and do not overlap.  All but the last keep their length and
// lie inside the file; when the length changes, the last edit runs to the
// end of the file both before and after.
struct mp4Change {
  int64_t LenBefore = 0;
  int64_t LenAfter = 0;
  std::vector<mp4Edit> Edits;
  mp4Operation Op = mp4Operation::kOptimize;
  // The media the change's new index describes, which it never writes; its
  // Sum is taken from the recording when the change is journaled.
  mp4Fingerprint Media;
};
constexpr uint32_t kMp4MaxEdits = 16;
// Refuses a change of another shape.
Error mp4CheckChange(const mp4Change& change);
// The change that replaces everything from off to the end of a file: old is
// what is there now, now what goes there.
mp4Change mp4TailChange(int64_t off, std::span<const uint8_t> old, std::span<const uint8_t> now);

// A journal read back.  Format 1 knows neither the length before (-1) nor
// the old bytes: its one edit has an empty Old.  Formats 1 and 2 are an
// optimize's, without a fingerprint.
struct mp4Journal {
  int Version = 0;
  mp4Change Change;
  std::shared_ptr<const Bytes> Image;  // the journal's bytes, which Change views
};

// The journal's image in pieces, in file order: the header, then each
// edit's old and new bytes (views of the change).
std::vector<std::span<const uint8_t>> mp4JournalPieces(const mp4Change& change, Bytes* header);

enum class mp4JournalKind {
  kValid,
  kDamaged,  // ours, torn or altered before it became durable
  kForeign,  // not a journal this build may replay or delete
};
// Decodes a journal's bytes; *why says what is wrong when it is not valid.
mp4JournalKind mp4DecodeJournal(std::shared_ptr<const Bytes> image, mp4Journal* journal,
                                Error* why);
// The magic's first bytes, shared by every format.
bool mp4StartsLikeJournal(std::span<const uint8_t> bytes);

// Where the recording open in f stands in the write of a format-2 or 3
// change.  A change with a fingerprint is kOther, before any byte is
// compared, unless the recording holds that very media.
enum class mp4WriteState { kUntouched, kPartial, kDone, kOther };
// *why names the first thing that rules the change out when kOther.
Error mp4StateOf(const File& f, const mp4Change& change, mp4WriteState* state,
                 std::string* why);

// Whether f holds exactly want at off (false when it ends before), read
// in pieces so that a check costs no second copy of an index.
Error mp4HoldsBytes(const File& f, int64_t off, std::span<const uint8_t> want, bool* holds);

// Writes the change into f from whatever state of it f is in: the bytes
// past the current end first (their room taken beforehand, so that a full
// disk is found while nothing else has changed), then the rest, then the
// cut when the file must shrink, then a flush.  *touched says whether f may
// differ from before; a failure with *touched false left it as it was.
// step, when given, runs before each step (tests stop there).
enum class mp4ApplyStep { kReserve, kGrow, kWrite, kWriteRest, kTruncate, kSync };
Error mp4ApplyChange(File* f, const mp4Change& change, bool* touched,
                     Error (*step)(mp4ApplyStep) = nullptr);

}  // namespace tavrel

#endif  // TAVREL_MP4_JOURNAL_H_
