#include "mp4_fix.h"

#include <cfloat>
#include <cmath>

#include "mp4_probe.h"

namespace tavrel {

// ------------------------------------------------------- frame-rate table

namespace {
const mp4FrameRate kFrameRates[] = {
    {"60", 60, 1},    {"59.94", 60000, 1001}, {"50", 50, 1},          {"30", 30, 1},
    {"29.97", 30000, 1001}, {"25", 25, 1},    {"24", 24, 1},          {"23.976", 24000, 1001},
};
}  // namespace

std::span<const mp4FrameRate> mp4FrameRates() { return kFrameRates; }

std::optional<mp4FrameRate> mp4SnapRate(double fps) {
  std::optional<mp4FrameRate> found;
  double best = DBL_MAX;
  for (const mp4FrameRate& row : kFrameRates) {
    double rate = static_cast<double>(row.Num) / static_cast<double>(row.Den);
    double d = std::fabs(fps - rate) / rate;
    if (d < 0.004 && d < best) {
      best = d;
      found = row;
    }
  }
  return found;
}

// ----------------------------------------------------------- fix selection

std::set<std::string> mp4AddressedBy(bool minimal, bool keep_timescale) {
  std::set<std::string> codes = {"zero_duration", "dup_pts"};
  if (minimal) return codes;
  codes.insert({"audio_frame_len", "audio_first_sample", "hevc_level_low",
                "hevc_level_mismatch", "hevc_cfr_undeclared", "hevc_avgfps_undeclared"});
  if (keep_timescale) return codes;
  codes.insert({"video_timescale_coarse", "timescale_cannot_rate", "audio_timescale"});
  return codes;
}

bool mp4NeedsFix(const mp4Probe& probe, bool minimal, bool keep_timescale) {
  const std::set<std::string> addressed = mp4AddressedBy(minimal, keep_timescale);
  for (const mp4Defect& d : probe.Defects) {
    if (addressed.count(d.Code) > 0) return true;
  }
  return false;
}

// ------------------------------------------------------------------ repair

namespace {

// The donors that remain, for finding the nearest one on either side of a
// position.  Samples only ever lose donor status (a donor shrinks, a filled
// zero holds a single unit), so the set shrinks monotonically and a pair of
// path-compressed "skip to the next candidate" arrays answers each query in
// near-constant amortized time.  A plain rescan per zero would be quadratic
// on a track where zeros are many and donors few.
class DonorIndex {
 public:
  DonorIndex(const std::vector<uint32_t>& deltas, uint64_t min_donor)
      : n_(deltas.size()), next_(n_ + 1), prev_(n_ + 1) {
    // next_ covers samples 0..n-1 plus the sentinel n; prev_ is shifted by
    // one so that slot 0 is the sentinel for "none before".
    for (size_t k = 0; k <= n_; k++) {
      bool donor = k < n_ && deltas[k] >= min_donor;
      next_[k] = donor || k == n_ ? k : k + 1;
    }
    prev_[0] = 0;
    for (size_t k = 0; k < n_; k++) prev_[k + 1] = deltas[k] >= min_donor ? k + 1 : k;
  }

  void Remove(size_t k) {
    next_[k] = k + 1;
    prev_[k + 1] = k;
  }

  // The nearest donor to i (the earlier one on equal distance); false when
  // none is left.
  bool Nearest(size_t i, size_t* donor) {
    size_t after = Find(&next_, i);
    size_t before_slot = Find(&prev_, i);  // slot i is sample i - 1
    bool has_after = after < n_;
    bool has_before = before_slot > 0;
    if (!has_after && !has_before) return false;
    size_t before = before_slot - 1;
    if (has_before && (!has_after || i - before <= after - i)) {
      *donor = before;
    } else {
      *donor = after;
    }
    return true;
  }

 private:
  // Follows the chain from x to its root (a slot that points to itself),
  // halving the path on the way.
  static size_t Find(std::vector<size_t>* parent, size_t x) {
    std::vector<size_t>& p = *parent;
    while (p[x] != x) {
      p[x] = p[p[x]];
      x = p[x];
    }
    return x;
  }

  size_t n_;
  std::vector<size_t> next_;
  std::vector<size_t> prev_;
};

}  // namespace

void mp4RedistributeZeros(std::vector<uint32_t>* deltas, uint32_t unit) {
  // With a unit of 0 every sample "lends" nothing and every zero stays 0.
  if (unit == 0) return;
  std::vector<uint32_t>& d = *deltas;
  const size_t n = d.size();
  const uint64_t min_donor = uint64_t{2} * unit;
  auto is_donor = [&](size_t k) { return d[k] >= min_donor; };
  // Built only once a zero has no lending neighbour: most recordings never
  // need it.
  std::optional<DonorIndex> index;

  for (size_t i = 0; i < n; i++) {
    if (d[i] != 0) continue;
    size_t donor = n;
    if (i > 0 && is_donor(i - 1)) {
      donor = i - 1;
    } else if (i + 1 < n && is_donor(i + 1)) {
      donor = i + 1;
    } else {
      if (!index) index.emplace(d, min_donor);
      size_t k;
      if (index->Nearest(i, &k)) donor = k;
    }
    d[i] = unit;
    if (donor == n) continue;  // nobody can lend: the track grows by a unit
    d[donor] -= unit;
    if (index && !is_donor(donor)) index->Remove(donor);
  }
}

}  // namespace tavrel
