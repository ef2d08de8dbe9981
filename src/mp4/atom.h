// The MP4 container model: the box (atom) tree of an index, tail-first
// reading of a recording, and the tracks with their timing tables.
//
// A tree is parsed from bytes, searched by slash-separated type paths, and
// serialized back with every size recomputed.  A parse reads its bytes once
// and every atom views its slice of that buffer (SharedBytes), so two parses
// of the same file region share nothing but what the page cache holds; a tree
// is changed only by replacing a leaf's Payload.  Reading a file touches its
// first 64 bytes and its index at the tail, never the media data.

#ifndef TAVREL_MP4_ATOM_H_
#define TAVREL_MP4_ATOM_H_

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "platform/shared_bytes.h"
#include "platform/fs.h"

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
  SharedBytes Prefix;
  SharedBytes Payload;
  std::optional<mp4AtomList> Children;
  SharedBytes Trailing;
  // For a pure container: the bytes after its last complete child up to its
  // end, which Serialize leaves out.  Empty when the children fill the box.
  SharedBytes Unparsed;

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
  // The box with its header, sizes recomputed from the current contents;
  // the buffer has room for spare more bytes, for what the caller appends.
  Bytes Serialize(size_t spare = 0) const;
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
// The same over a shared buffer: the atoms view it instead of one copy of
// buf made for them.
mp4AtomList mp4ParseShared(const SharedBytes& buf, uint64_t start, uint64_t end);
constexpr int kMp4MaxDepth = 64;
constexpr uint64_t kMp4MaxBoxes = uint64_t{1} << 18;

// Whether an index tree parses whole, where the parser above only keeps
// what fits: every opened box filled exactly by its children (a 4-byte zero
// terminator after the last child, and free or skip boxes, are fine), every
// trak with the boxes a track needs (tkhd, mdia with mdhd and hdlr, an stbl
// with stsd, stts, stsc, stsz or stz2, stco or co64), and every sample table
// holding the entries its count declares.  The first damage found, as a
// fixed text; ok when there is none.  Boxes kept opaque (too deep, too many)
// are taken as they are.
Error mp4CheckIndex(const mp4Atom& moov);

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
// with its audio.  A repair expands a track's durations to one per sample,
// and a few bytes of index (a constant-size stsz, long stts runs) can declare
// millions of them, so a file's index is held to this many.
constexpr uint64_t kMp4MaxFileSamples = uint64_t{1} << 24;

// The entries of an stts, viewed in the box they were decoded from, with
// their sample and tick sums.  Recorder tables hold about one entry for every
// one or two samples, so an entry list costs no less than the samples it
// times: statistics walk the entries instead of expanding them.
class mp4SttsTable {
 public:
  mp4SttsTable() = default;
  // The entries encoded afresh, for a table built by hand.
  mp4SttsTable(const std::vector<mp4SttsRun>& runs);  // NOLINT: implicit
  // Entries as stored: 8 bytes each (count, delta), big-endian.
  explicit mp4SttsTable(SharedBytes entries);

  size_t size() const { return entries_.size() / 8; }
  bool empty() const { return size() == 0; }
  mp4SttsRun operator[](size_t i) const {
    return {GetU32(entries_.data() + 8 * i), GetU32(entries_.data() + 8 * i + 4)};
  }
  // Samples timed (the sum of the counts) and their ticks.
  uint64_t Samples() const { return samples_; }
  uint64_t Ticks() const { return ticks_; }

  class iterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = mp4SttsRun;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = mp4SttsRun;
    explicit iterator(const uint8_t* p) : p_(p) {}
    mp4SttsRun operator*() const { return {GetU32(p_), GetU32(p_ + 4)}; }
    iterator& operator++() {
      p_ += 8;
      return *this;
    }
    bool operator==(const iterator&) const = default;

   private:
    const uint8_t* p_;
  };
  iterator begin() const { return iterator(entries_.data()); }
  iterator end() const { return iterator(entries_.data() + 8 * size()); }

  friend bool operator==(const mp4SttsTable& a, const mp4SttsTable& b) {
    return a.entries_ == b.entries_;
  }
  friend bool operator==(const mp4SttsTable& a, const std::vector<mp4SttsRun>& b) {
    return a == mp4SttsTable(b);
  }

 private:
  SharedBytes entries_;
  uint64_t samples_ = 0;
  uint64_t ticks_ = 0;
};

// The sample sizes of an stsz: one size for every sample, or a table viewed
// in the box.
class mp4SizeTable {
 public:
  mp4SizeTable() = default;
  // The sizes encoded afresh, for a table built by hand.
  mp4SizeTable(const std::vector<uint32_t>& sizes);  // NOLINT: implicit
  mp4SizeTable(uint32_t constant, uint64_t count) : constant_(constant), count_(count) {}
  // count sizes stored 4 bytes each, big-endian.
  explicit mp4SizeTable(SharedBytes table) : count_(table.size() / 4), table_(std::move(table)) {}

  size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  uint32_t operator[](size_t i) const {
    return constant_ != 0 || table_.empty() ? constant_ : GetU32(table_.data() + 4 * i);
  }
  // Sum of the sizes, in bytes.
  uint64_t Sum() const;

  class iterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = uint32_t;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = uint32_t;
    iterator(const mp4SizeTable* t, size_t i) : t_(t), i_(i) {}
    uint32_t operator*() const { return (*t_)[i_]; }
    iterator& operator++() {
      ++i_;
      return *this;
    }
    bool operator==(const iterator&) const = default;

   private:
    const mp4SizeTable* t_;
    size_t i_;
  };
  iterator begin() const { return iterator(this, 0); }
  iterator end() const { return iterator(this, count_); }

  friend bool operator==(const mp4SizeTable& a, const mp4SizeTable& b);
  friend bool operator==(const mp4SizeTable& a, const std::vector<uint32_t>& b) {
    return a == mp4SizeTable(b);
  }

 private:
  uint32_t constant_ = 0;
  uint64_t count_ = 0;
  SharedBytes table_;
};

// One trak with its timing boxes and decoded tables.  The atom pointers point
// into the owning mp4File's tree; the tables view the boxes as they were when
// the track was built, and keep those bytes alive when a repair replaces them.
struct mp4Track {
  mp4Atom* Trak = nullptr;
  std::string Handler;  // 4 bytes from hdlr
  mp4Atom* Mdhd = nullptr;
  mp4Atom* Stbl = nullptr;
  mp4Atom* Stts = nullptr;
  mp4Atom* Stsd = nullptr;  // may be null
  uint32_t Timescale = 0;
  uint64_t Duration = 0;
  mp4SttsTable Runs;
  mp4SizeTable Sizes;

  // "audio" for soun, "video" for vide, else the handler type itself.
  std::string Kind() const;
  // First child of Stsd, or null.
  mp4Atom* SampleEntry() const;
  // Integer part of an mp4a entry's 16.16 sample rate; 0 otherwise.
  uint32_t SampleRate() const;
  // Samples the stts times.
  uint64_t Samples() const { return Runs.Samples(); }
  // Per-sample durations, expanded from the runs: only for a repair that
  // rewrites them.
  std::vector<uint32_t> Deltas() const;
  uint64_t TotalTicks() const { return Runs.Ticks(); }
  // Sum of the sample sizes, in bytes.
  uint64_t TotalBytes() const { return Sizes.Sum(); }
  double DurationSec() const;
  std::vector<int64_t> ZeroDurationIdx() const;
  // Samples that last zero ticks.
  int64_t ZeroCount() const;
  // Samples whose start time equals an earlier sample's start time.
  int64_t DupPTSCount() const;
};

// Samples per duration, in one pass over the runs.
std::map<uint32_t, int64_t> mp4SttsHistogram(const mp4SttsTable& runs);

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
// mp4SttsSet of mp4SttsRunsFrom(deltas), without the list of runs between.
void mp4SttsSetDeltas(mp4Atom* stts, const std::vector<uint32_t>& deltas);
Error mp4StszGet(const mp4Atom* stsz, std::vector<uint32_t>* sizes);

// ------------------------------------------------------------- opened file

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
  std::vector<mp4Track> Tracks;
  // Empty when the index parses whole (mp4CheckIndex); otherwise what is
  // wrong with it.  A damaged index is reported, never written back.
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

#endif  // TAVREL_MP4_ATOM_H_
