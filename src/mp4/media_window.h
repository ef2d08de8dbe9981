// Reads of a recording's media through bounded buffers, for a walk that
// goes front to back but looks a little ahead and skips most bytes: each
// read starts at the byte asked for, and the system is asked to read the
// media ahead of the walk in large requests.  Two buffers are kept, so that
// a look far ahead (a length field followed to see where it leads) and the
// walk's own place do not push each other out.

#ifndef TAVREL_MP4_MEDIA_WINDOW_H_
#define TAVREL_MP4_MEDIA_WINDOW_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "base/error.h"
#include "platform/fs.h"

namespace tavrel {

// The most bytes one Peek may ask for.
constexpr size_t kMediaWindow = size_t{1} << 20;

class mp4MediaWindow {
 public:
  // No larger than the range it reads: a short file costs no full window.
  mp4MediaWindow(const File& f, int64_t start, int64_t end);

  // Up to n bytes at off (fewer only where the range ends); n <= kMediaWindow.
  Error Peek(int64_t off, size_t n, std::span<const uint8_t>* out);
  // Where the buffer read last begins.
  int64_t WindowStart() const { return bufs_[last_].off; }

 private:
  struct Buffer {
    std::unique_ptr<uint8_t[]> bytes;
    int64_t off = 0;
    size_t len = 0;
    // Whether it holds n bytes at `at`, or all there are up to end.
    bool Holds(int64_t at, size_t n, int64_t end) const {
      const int64_t stop = off + static_cast<int64_t>(len);
      return at >= off && at <= stop && (at + static_cast<int64_t>(n) <= stop || stop == end);
    }
  };
  void Prefetch(int64_t off);

  const File& f_;
  int64_t end_;
  size_t size_;
  Buffer bufs_[2];
  int last_ = 0;            // the buffer used last
  int64_t prefetched_ = 0;  // the system was asked for everything before
};

}  // namespace tavrel

#endif  // TAVREL_MP4_MEDIA_WINDOW_H_
