// The tracks of an index with their timing and size tables.
//
// A track is decoded from its trak box: timescale and duration (mdhd),
// durations (stts) and sample sizes (stsz), viewed in the boxes rather than
// copied.  Writers replace a table box's payload and re-decode.

#ifndef TAVREL_MP4_TRACK_H_
#define TAVREL_MP4_TRACK_H_

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "mp4/atom.h"
#include "platform/shared_bytes.h"

namespace tavrel {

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
  // Sum of the sizes, in bytes: of all, or of the n from first on.
  uint64_t Sum() const { return Sum(0, count_); }
  uint64_t Sum(size_t first, size_t n) const;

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

// What a track may still add when it is decoded as part of a file.
struct mp4SampleBudget {
  uint64_t used = 0;                // samples of the tracks before it
  uint64_t limit = kMp4MaxSamples;  // for all of them together
  uint64_t file_bytes = UINT64_MAX; // where the samples' bytes must lie
};

// mp4NewTrack held to a budget: a table costs index bytes per sample, a
// constant size does not, so there the samples' bytes are held against the
// file's size.
Error mp4NewTrackWithin(mp4Atom* trak, const mp4SampleBudget& budget, mp4Track* track);

}  // namespace tavrel

#endif  // TAVREL_MP4_TRACK_H_
