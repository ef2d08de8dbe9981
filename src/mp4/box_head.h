// The header of one box, as every reader of box headers in this layer
// decodes it (the tree parser, the tail-first reader, journal recovery).

#ifndef TAVREL_MP4_BOX_HEAD_H_
#define TAVREL_MP4_BOX_HEAD_H_

#include <cstdint>
#include <string>

namespace tavrel {

struct mp4BoxHead {
  std::string typ;
  uint64_t size = 0;  // stored size, header included (size 0 resolved)
  uint64_t header = 8;
};

// Decodes the box header at pos of a range ending at end, from the bytes
// hdr[0, avail) found there.  False where parsing stops: no room for a
// header, a 64-bit size without its 16 bytes, a size smaller than its header
// or running past the range.
bool mp4ReadBoxHead(const uint8_t* hdr, uint64_t avail, uint64_t pos, uint64_t end,
                    mp4BoxHead* h);

}  // namespace tavrel

#endif  // TAVREL_MP4_BOX_HEAD_H_
