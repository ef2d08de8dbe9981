// Tail-first reading of a recording: its first 64 bytes, then the index and
// whatever lies around it at the end of the file, never the media data.
//
// A recording opens into an mp4File that owns its box trees and the tracks
// decoded from them; a writer builds the record of a new index from an old
// one with mp4RebuildFromMoov.

#ifndef TAVREL_MP4_TAIL_H_
#define TAVREL_MP4_TAIL_H_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "mp4/atom.h"
#include "mp4/sample_check.h"
#include "mp4/track.h"
#include "platform/fs.h"
#include "platform/shared_bytes.h"

namespace tavrel {

// One opened recording.  Owns its trees; movable, not copyable.
struct mp4File {
  std::string Path;
  int64_t FileSize = 0;
  mp4AtomList Top;           // head-walk leaves, then the tail region's boxes
  mp4Atom* Moov = nullptr;   // points into Top
  int64_t MoovOff = -1;
  // The moov box exactly as read from the file (empty for a rebuilt record).
  SharedBytes MoovBytes;
  // Bytes after the stored moov to the end of the file; shared with records
  // rebuilt from this one.  Never null after a successful open.
  std::shared_ptr<const Bytes> Tail = std::make_shared<const Bytes>();
  // False when the bytes after the moov were too many to hold (they are then
  // media data, as in a file whose index precedes its media) and Tail was
  // left empty: such a record can be inspected but never written back.
  bool TailComplete = true;
  // Number of bytes after the stored moov in the file; equals Tail->size()
  // when TailComplete.
  int64_t TailLen = 0;
  int64_t MdatOff = -1;
  int64_t MdatEnd = 0;
  // The bodies of every top-level mdat, in file order: where the samples
  // must lie.
  std::vector<mp4ByteRange> Media;
  std::vector<mp4Track> Tracks;
  // Empty when the index parses whole (mp4CheckIndex) and its tables place
  // every sample in the media (mp4CheckSamples); otherwise what is wrong
  // with it.  A damaged index is reported, never written back.
  std::string Damage;

  // First track of a kind ("video", "audio"), or null.
  mp4Track* Track(std::string_view kind);
  const mp4Track* Track(std::string_view kind) const;
  // From the mvhd child of Moov; false when it cannot be read.
  bool MvhdTimescaleDuration(uint32_t* timescale, uint64_t* duration) const;
  bool MvhdCreationZero() const;
};

// Bytes after the moov that are read into Tail; a longer run of bytes there
// is media data, never a recorder's tail.
constexpr int64_t kMp4MaxTailBytes = int64_t{4} << 20;
// Largest moov that is read at all: a 4-hour recording's index is about
// 15 MB, so a bigger size field is damage, not an index.
constexpr int64_t kMp4MaxMoovBytes = int64_t{1} << 30;

// Both build the tracks through mp4FinishParse, which also refuses a file
// whose tracks together exceed kMp4MaxFileSamples, and a constant-size stsz
// whose samples would need more bytes than the file has.  A damaged index
// still opens, with Damage set, so that it can be reported as damaged; its
// Tracks are then those that decode, up to the first that does not (possibly
// none).
Error mp4OpenTail(const std::string& path, mp4File* file);
// The same through a file already open for reading, so that a caller that
// checked or locked that descriptor parses exactly the file it holds; path
// only names the record.
Error mp4OpenTailFile(const File& f, const std::string& path, mp4File* file);
Error mp4RebuildFromMoov(const mp4File& source, const Bytes& moov_bytes, mp4File* file);
// The same over a shared buffer, which the rebuilt tree views.
Error mp4RebuildFromMoov(const mp4File& source, const SharedBytes& moov_bytes, mp4File* file);
Error mp4FinishParse(mp4File* file);

}  // namespace tavrel

#endif  // TAVREL_MP4_TAIL_H_
