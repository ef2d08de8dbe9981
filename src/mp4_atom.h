// The MP4 container model: the box (atom) tree of an index, tail-first
// reading of a recording, and the tracks with their timing tables.
//
// A tree is parsed from bytes, searched by slash-separated type paths, and
// serialized back with every size recomputed.  Every byte buffer of an atom
// is a private copy, so two parses of the same bytes share nothing; a tree is
// changed only by replacing a leaf's Payload.  Reading a file touches its
// first 64 bytes and its index at the tail, never the media data.

#ifndef TAVREL_MP4_ATOM_H_
#define TAVREL_MP4_ATOM_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bytes.h"
#include "error.h"
#include "fs.h"

namespace tavrel {

// ---------------------------------------------------------------- atom tree

struct mp4Atom;
using mp4AtomPtr = std::unique_ptr<mp4Atom>;
using mp4AtomList = std::vector<mp4AtomPtr>;

// One box.  Three shapes: a leaf (no Children list; Payload is the body), a
// pure container (Children present, everything else empty) and a prefixed
// box (stsd and sample entries: Prefix, Children, Trailing).
struct mp4Atom {
  std::string Typ;  // 4 raw bytes, case-sensitive
  Bytes Prefix;
  Bytes Payload;
  std::optional<mp4AtomList> Children;
  Bytes Trailing;

  // True when the Children list is present (possibly empty).
  bool isContainer() const { return Children.has_value(); }
  // The box at a "/"-separated path of direct-child types below this one;
  // the empty path gives this box; null when absent.
  mp4Atom* Find(std::string_view path);
  const mp4Atom* Find(std::string_view path) const;
  // All direct children of a type, in order.
  std::vector<mp4Atom*> FindAll(std::string_view type) const;
  // Bytes that Serialize will produce.
  uint64_t Size() const;
  // The box with its header, sizes recomputed from the current contents.
  Bytes Serialize() const;
};

// Find on a possibly null receiver.
mp4Atom* Find(mp4Atom* atom, std::string_view path);
const mp4Atom* Find(const mp4Atom* atom, std::string_view path);

// Boxes found in buf[start, end), in file order.  Never fails: parsing stops
// at the first box that does not fit.  Boxes nested deeper than
// kMp4MaxDepth are kept as opaque leaves.
// A parse creates at most kMp4MaxBoxes boxes (real indexes hold a few
// thousand): a container or sample entry whose children would pass that is
// kept as an opaque leaf as well, and the top-level list stops there.
mp4AtomList mp4ParseAtoms(std::span<const uint8_t> buf, uint64_t start, uint64_t end);
constexpr int kMp4MaxDepth = 64;
constexpr uint64_t kMp4MaxBoxes = uint64_t{1} << 18;

// Size of a box whose body has body_len bytes: the 8-byte header, or the
// 16-byte one when the size would not fit in 32 bits.  Size and Serialize
// follow it.
uint64_t mp4BoxSize(uint64_t body_len);

// Prefix length of a sound sample entry: 28, 44 (version 1) or 64 (version 2).
int mp4SoundEntryPrefixLen(std::span<const uint8_t> body);
// The non-empty segments of a "/"-separated path.
std::vector<std::string_view> mp4SplitPath(std::string_view path);
// A fresh copy of a byte range.
Bytes mp4Clone(std::span<const uint8_t> bytes);

// ---------------------------------------------------------- tracks, timing

struct mp4SttsRun {
  uint32_t Count = 0;
  uint32_t Delta = 0;
  bool operator==(const mp4SttsRun&) const = default;
};

// Samples per track above which a track is refused rather than expanded:
// about 26 days at 60 frames per second, far beyond any real recording.
constexpr uint64_t kMp4MaxSamples = uint64_t{1} << 27;
// Samples of all tracks of one file together: over 40 hours of 60 fps video
// with its audio.  Every decoded sample costs memory (its duration and its
// size, in each parse an optimize run holds), and a few bytes of index can
// declare millions of them, so a file's index is held to this many.
constexpr uint64_t kMp4MaxFileSamples = uint64_t{1} << 24;

// One trak with its timing boxes and decoded tables.  The atom pointers point
// into the owning mp4File's tree; the decoded values describe the boxes as
// they were when the track was built.
struct mp4Track {
  mp4Atom* Trak = nullptr;
  std::string Handler;  // 4 bytes from hdlr
  mp4Atom* Mdhd = nullptr;
  mp4Atom* Stbl = nullptr;
  mp4Atom* Stts = nullptr;
  mp4Atom* Stsd = nullptr;  // may be null
  uint32_t Timescale = 0;
  uint64_t Duration = 0;
  std::vector<mp4SttsRun> Runs;
  std::vector<uint32_t> Deltas;
  std::vector<uint32_t> Sizes;

  // "audio" for soun, "video" for vide, else the handler type itself.
  std::string Kind() const;
  // First child of Stsd, or null.
  mp4Atom* SampleEntry() const;
  // Integer part of an mp4a entry's 16.16 sample rate; 0 otherwise.
  uint32_t SampleRate() const;
  uint64_t TotalTicks() const;
  // Sum of the sample sizes, in bytes.
  uint64_t TotalBytes() const;
  double DurationSec() const;
  std::vector<int64_t> ZeroDurationIdx() const;
  // Samples whose start time equals an earlier sample's start time.
  int64_t DupPTSCount() const;
};

// Decodes a trak.  Beyond the checks of the single boxes, refuses an stts
// that times more samples than the stsz sizes (the format has them equal;
// durations of samples that do not exist are damage).
Error mp4NewTrack(mp4Atom* trak, mp4Track* track);
Error mp4MdhdGet(const mp4Atom* mdhd, uint32_t* timescale, uint64_t* duration);
Error mp4MdhdSet(mp4Atom* mdhd, uint32_t timescale, uint64_t duration);
Error mp4SttsGet(const mp4Atom* stts, std::vector<mp4SttsRun>* runs);
std::vector<uint32_t> mp4SttsExpand(const std::vector<mp4SttsRun>& runs);
std::vector<mp4SttsRun> mp4SttsRunsFrom(const std::vector<uint32_t>& deltas);
void mp4SttsSet(mp4Atom* stts, const std::vector<mp4SttsRun>& runs);
Error mp4StszGet(const mp4Atom* stsz, std::vector<uint32_t>* sizes);

// ------------------------------------------------------------- opened file

// One opened recording.  Owns its trees; movable, not copyable.
struct mp4File {
  std::string Path;
  int64_t FileSize = 0;
  mp4AtomList Top;           // head-walk leaves, then the tail region's boxes
  mp4Atom* Moov = nullptr;   // points into Top
  int64_t MoovOff = -1;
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
  std::vector<mp4Track> Tracks;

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
// whose samples would need more bytes than the file has.
Error mp4OpenTail(const std::string& path, mp4File* file);
// The same through a file already open for reading, so that a caller that
// checked or locked that descriptor parses exactly the file it holds; path
// only names the record.
Error mp4OpenTailFile(const File& f, const std::string& path, mp4File* file);
Error mp4RebuildFromMoov(const mp4File& source, const Bytes& moov_bytes, mp4File* file);
Error mp4FinishParse(mp4File* file);

}  // namespace tavrel

#endif  // TAVREL_MP4_ATOM_H_
