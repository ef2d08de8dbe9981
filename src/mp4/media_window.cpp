#include "mp4/media_window.h"

#include <algorithm>

#include "base/text.h"

namespace tavrel {

namespace {

// Bytes read at a time.  A video slice is mostly skipped (its first bytes
// tell all), so reads start at each unit that lies beyond what was read and
// take no more than the small units around it need.
constexpr size_t kReadAhead = size_t{16} << 10;
// How far ahead of the walk the system is asked to read.  The walk's own
// reads are small and skip, which a disk serves badly one by one; asked for
// ahead, the system reads the media in large requests while the walk
// parses, and the walk's reads find it in memory.  Nothing of it is copied
// to the walk unless read.
constexpr int64_t kPrefetch = int64_t{8} << 20;

}  // namespace

mp4MediaWindow::mp4MediaWindow(const File& f, int64_t start, int64_t end)
    : f_(f), end_(end),
      size_(static_cast<size_t>(std::clamp<int64_t>(end - start, 0, kMediaWindow))) {
  // Left unfilled: only bytes read are looked at.
  for (Buffer& b : bufs_) b.bytes.reset(new uint8_t[size_]);
}

Error mp4MediaWindow::Peek(int64_t off, size_t n, std::span<const uint8_t>* out) {
  if (!bufs_[last_].Holds(off, n, end_)) {
    if (bufs_[1 - last_].Holds(off, n, end_)) {
      last_ = 1 - last_;
    } else {
      // The other buffer goes: the one used last may be looked at again.
      last_ = 1 - last_;
      Buffer& b = bufs_[last_];
      size_t want = std::min(size_, std::max(n, kReadAhead));
      want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(want), end_ - off));
      Prefetch(off);
      size_t got = 0;
      Error err = f_.ReadAt(b.bytes.get(), want, off, &got);
      if (!err.ok()) return Errorf("reading the media data failed: %w", err);
      b.off = off;
      b.len = got;
    }
  }
  const Buffer& b = bufs_[last_];
  const size_t at = static_cast<size_t>(off - b.off);
  *out = std::span<const uint8_t>(b.bytes.get() + at, std::min(n, b.len - at));
  return Error();
}

// Keeps the system asked for the media from off to well ahead of it.  A
// look far ahead (a length field followed to see where it leads) asks for
// its own stretch; coming back starts over from there.
void mp4MediaWindow::Prefetch(int64_t off) {
  if (off + 2 * kPrefetch < prefetched_) prefetched_ = off;  // never so far behind in a walk
  if (off + kPrefetch / 2 <= prefetched_) return;
  const int64_t from = std::max(off, prefetched_);
  if (from < end_) f_.Prefetch(from, std::min(kPrefetch, end_ - from));
  prefetched_ = from + kPrefetch;
}

}  // namespace tavrel
