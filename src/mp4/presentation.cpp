#include "mp4/presentation.h"

#include <algorithm>
#include <numeric>
#include <optional>

namespace tavrel {

namespace {

// The decoded picture buffer never holds more: the bound where a stream
// does not state its own.
constexpr int kMostReorder = 16;

struct Stretch {
  size_t a = 0, b = 0;   // [a, b) in decoding order
  bool resumed = false;  // follows a gap without restarting the counts
  bool closed = false;   // a restart follows directly: nothing of it was lost
};

std::vector<Stretch> StretchesOf(const std::vector<mp4FoundVideo>& v) {
  std::vector<Stretch> out;
  for (size_t i = 0; i < v.size(); i++) {
    if (i == 0 || v[i].PocReset || v[i].Resumes) {
      if (!out.empty()) out.back().b = i;
      out.push_back({i, v.size(), v[i].Resumes && !v[i].PocReset, false});
    }
  }
  for (Stretch& s : out) s.closed = s.b < v.size() && v[s.b].PocReset && !v[s.b].Resumes;
  return out;
}

// For each picture of [a, b) of v: how many before it there are shown
// after it.
std::vector<size_t> Overtaken(const std::vector<mp4FoundVideo>& v, size_t a, size_t b) {
  std::vector<int32_t> pocs;
  for (size_t i = a; i < b; i++) pocs.push_back(v[i].Poc);
  std::sort(pocs.begin(), pocs.end());
  pocs.erase(std::unique(pocs.begin(), pocs.end()), pocs.end());
  std::vector<size_t> tree(pocs.size() + 1), out;  // counts by rank, Fenwick
  for (size_t i = a; i < b; i++) {
    const size_t rank = static_cast<size_t>(std::lower_bound(pocs.begin(), pocs.end(), v[i].Poc) -
                                            pocs.begin()) + 1;
    size_t not_after = 0;
    for (size_t k = rank; k > 0; k -= k & (~k + 1)) not_after += tree[k];
    out.push_back(i - a - not_after);
    for (size_t k = rank; k < tree.size(); k += k & (~k + 1)) tree[k]++;
  }
  return out;
}

// How far the stream reorders, as it shows it: the most pictures seen to
// precede one in decoding and follow it in presentation, in the stretches
// where none is missing before a picture, once enough pictures show it;
// never more than its parameter sets allow (bound).  Encoders state a
// bound above what their pattern of pictures uses.
constexpr size_t kShownEnough = 16;
size_t ShownReorder(const std::vector<mp4FoundVideo>& v, const std::vector<Stretch>& stretches,
                    size_t bound) {
  size_t most = 0, seen = 0;
  for (const Stretch& s : stretches) {
    if (s.resumed) continue;
    for (size_t c : Overtaken(v, s.a, s.b)) most = std::max(most, c);
    seen += s.b - s.a;
  }
  return seen >= kShownEnough ? std::min(most, bound) : bound;
}

// The pictures of a stretch that can be placed, in decoding order: all of
// them, but after a gap only those shown from the first picture that
// `reorder` found pictures precede in decoding and follow in presentation:
// no other picture can do so, so none before the gap (or lost in it) is
// shown after that one.  Pictures shown before it may belong among those
// before the gap.
std::vector<size_t> Members(const std::vector<mp4FoundVideo>& v, const Stretch& s,
                            size_t reorder) {
  std::vector<size_t> all(s.b - s.a);
  std::iota(all.begin(), all.end(), s.a);
  if (!s.resumed) return all;
  const std::vector<size_t> overtaken = Overtaken(v, s.a, s.b);
  std::optional<int32_t> from;
  for (size_t i = s.a; i < s.b; i++) {
    if (overtaken[i - s.a] >= reorder && (!from || v[i].Poc < *from)) from = v[i].Poc;
  }
  std::vector<size_t> out;
  for (size_t i : all) {
    if (from && v[i].Poc >= *from) out.push_back(i);
  }
  return out;
}

// The members in presentation order (by order count; ties keep decoding
// order).
std::vector<size_t> PresentationOrder(const std::vector<mp4FoundVideo>& v,
                                      std::vector<size_t> members) {
  std::stable_sort(members.begin(), members.end(),
                   [&](size_t x, size_t y) { return v[x].Poc < v[y].Poc; });
  return members;
}

// How many of n members first in presentation order are known to keep
// their rank: all of a closed stretch; in one that ends where pictures were
// lost, those that at least `reorder` found pictures follow.
size_t RankedCount(size_t n, bool closed, size_t reorder) {
  return closed ? n : (n > reorder ? n - reorder : 0);
}

// The order-count step of one frame, where the stream proves it; 0 where
// it does not.
int64_t ProvenStep(const std::vector<mp4FoundVideo>& v, const std::vector<Stretch>& stretches,
                   size_t reorder) {
  int64_t step = 0;
  for (const Stretch& s : stretches) {
    const std::vector<size_t> order = PresentationOrder(v, Members(v, s, reorder));
    const size_t ranked = RankedCount(order.size(), s.closed, reorder);
    for (size_t r = 1; r < ranked; r++) {
      const int64_t d = int64_t{v[order[r]].Poc} - v[order[r - 1]].Poc;
      if (d <= 0 || (step != 0 && d != step)) return 0;
      step = d;
    }
  }
  return step;
}

bool Reorders(const std::vector<mp4FoundVideo>& v, const std::vector<Stretch>& stretches) {
  for (const Stretch& s : stretches) {
    for (size_t i = s.a + 1; i < s.b; i++) {
      if (v[i].Poc < v[i - 1].Poc) return true;
    }
  }
  return false;
}

// Whether the stream shows its restarts first: in every whole stretch
// that opens with one (and there is one), no picture decoded after it is
// shown before it.  Encoders either give a restart leading pictures or
// never do.
bool RestartsFirst(const std::vector<mp4FoundVideo>& v, const std::vector<Stretch>& stretches) {
  bool seen = false;
  for (const Stretch& s : stretches) {
    if (!s.closed || s.resumed || !v[s.a].PocReset) continue;
    for (size_t i = s.a + 1; i < s.b; i++) {
      if (v[i].Poc < v[s.a].Poc) return false;
    }
    seen = true;
  }
  return seen;
}

// Each picture's slot in its stretch's presentation (indexed from s.a), -1
// where nothing proves it.  first: the stream shows its restarts first.
std::vector<int64_t> Slots(const std::vector<mp4FoundVideo>& v, const Stretch& s, size_t reorder,
                           int64_t step, bool first) {
  const std::vector<size_t> order = PresentationOrder(v, Members(v, s, reorder));
  size_t ranked = RankedCount(order.size(), s.closed, reorder);
  // A restart shown first keeps its rank whatever follows it.
  if (first && !s.resumed && v[s.a].PocReset && !order.empty() && order[0] == s.a) {
    ranked = std::max<size_t>(ranked, 1);
  }
  std::vector<int64_t> slot(s.b - s.a, -1);
  for (size_t r = 0; r < ranked; r++) slot[order[r] - s.a] = static_cast<int64_t>(r);
  if (ranked == 0 || step == 0) return slot;
  // The rest keep their distance in counts from the last one ranked.
  const size_t anchor = order[ranked - 1];
  int64_t last = static_cast<int64_t>(ranked) - 1;
  for (size_t r = ranked; r < order.size(); r++) {
    const int64_t d = int64_t{v[order[r]].Poc} - v[anchor].Poc;
    if (d <= 0 || d % step != 0) break;
    const int64_t at = static_cast<int64_t>(ranked) - 1 + d / step;
    if (at <= last) break;
    slot[order[r] - s.a] = last = at;
  }
  return slot;
}

}  // namespace

std::vector<mp4PicturePlace> mp4PlacePictures(const std::vector<mp4FoundVideo>& video,
                                              int reorder) {
  std::vector<mp4PicturePlace> out(video.size());
  const std::vector<Stretch> stretches = StretchesOf(video);
  const size_t bound = ShownReorder(video, stretches, reorder < 0 ? kMostReorder : reorder);
  const bool reorders = bound > 0 && (reorder > 0 || Reorders(video, stretches));
  const int64_t step = reorders ? ProvenStep(video, stretches, bound) : 0;
  const bool first = RestartsFirst(video, stretches);
  int64_t next = 0, last_shown = -1;  // in frames
  for (const Stretch& s : stretches) {
    const int64_t base = std::max(next, last_shown + 1);
    std::vector<int64_t> slot(s.b - s.a, -1);
    if (!reorders) {
      std::iota(slot.begin(), slot.end(), 0);
    } else {
      slot = Slots(video, s, bound, step, first);
    }
    for (size_t i = s.a; i < s.b; i++) {
      mp4PicturePlace& p = out[i];
      p.Decode = base + static_cast<int64_t>(i - s.a);
      p.Placed = slot[i - s.a] >= 0;
      if (p.Placed) {
        p.Present = base + slot[i - s.a];
        last_shown = std::max(last_shown, p.Present);
      }
    }
    next = base + static_cast<int64_t>(s.b - s.a);
  }
  return out;
}

void mp4PlaceFound(mp4Found* found, int reorder, int64_t start,
                   std::vector<mp4FoundVideo>* left) {
  const std::vector<mp4PicturePlace> places = mp4PlacePictures(found->Video, reorder);
  std::vector<mp4FoundVideo> kept;
  kept.reserve(found->Video.size());
  int64_t end = start;
  for (const mp4FoundAudio& a : found->Audio) end = std::max(end, a.Off + a.Size);
  for (size_t i = 0; i < found->Video.size(); i++) {
    mp4FoundVideo v = found->Video[i];
    if (!places[i].Placed) {
      if (left != nullptr) left->push_back(v);
      continue;
    }
    v.Decode = places[i].Decode;
    v.Present = places[i].Present;
    end = std::max(end, v.Off + int64_t{v.Size});
    kept.push_back(v);
  }
  found->Video = std::move(kept);
  found->End = end;
}

}  // namespace tavrel
