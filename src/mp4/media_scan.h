// The search of a recording's media for the next place where a sample may
// begin, where a walk found bytes that are none of its stream's (a lost
// cluster, a damaged sector, bytes of another recording).
//
// The range is read once, front to back, in blocks.  Runs of zeros are
// passed over a word at a time and holes of a sparse file without reading
// them (only the last bytes before the data may begin a sample: a length
// field's high bytes are zeros); every other byte is tested with two
// tables, a video unit's length field and header byte and an audio
// frame's first byte, and only where one fits is the caller asked to judge
// the place.  The cost is one pass over the bytes, whatever is found.

#ifndef TAVREL_MP4_MEDIA_SCAN_H_
#define TAVREL_MP4_MEDIA_SCAN_H_

#include <array>
#include <cstdint>
#include <functional>

#include "base/error.h"
#include "platform/fs.h"

namespace tavrel {

struct mp4ScanTables {
  // Video units: the length field's size (0: none looked for), the
  // largest length it may hold, and the header bytes that may follow it.
  int LengthSize = 0;
  uint64_t MaxLength = 0;
  std::array<bool, 256> VideoHead{};
  // The first bytes an audio frame may have.
  std::array<bool, 256> AudioHead{};
};

// Searches [from, to) of f: judge(q, &hit) is called for each place q that
// the tables let through, in order, until one hits.  *at is that place, or
// `to`; *zeros counts the zero bytes in [from, *at), holes included.
// progress hears of the position now and then.
Error mp4ScanForward(const File& f, int64_t from, int64_t to, const mp4ScanTables& tables,
                     const std::function<Error(int64_t q, bool* hit)>& judge, int64_t* at,
                     int64_t* zeros, const std::function<void(int64_t)>& progress = nullptr);

}  // namespace tavrel

#endif  // TAVREL_MP4_MEDIA_SCAN_H_
