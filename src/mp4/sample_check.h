// Whether an index's sample tables agree with each other and put every
// sample where the file holds media.
//
// mp4CheckIndex says that every box and every table is there and whole; an
// index torn by a write cut short can pass that and still say nothing true:
// half new and half old, its chunk offsets may point past the end of the
// file or into the index itself.  mp4CheckSamples reads what the tables say,
// in one pass over them and without reading any media.

#ifndef TAVREL_MP4_SAMPLE_CHECK_H_
#define TAVREL_MP4_SAMPLE_CHECK_H_

#include <cstdint>
#include <span>
#include <vector>

#include "base/error.h"
#include "mp4/track.h"

namespace tavrel {

// The bytes [Off, End) of a file.
struct mp4ByteRange {
  uint64_t Off = 0;
  uint64_t End = 0;
};

// For the decoded tracks of an index that mp4CheckIndex accepts.  Per
// track, in order: the sample-to-chunk entries start at chunk 1, never go
// back, address only chunks the chunk offset table has and only sample
// descriptions the stsd holds; the chunks hold every sample the sizes
// count, and none of them starts after the last sample.  Then every
// chunk's samples lie within one of media (the bodies of the file's media
// boxes), or, in a file without media boxes, within the bytes before the
// index at index_off: the index is no media, and the bytes after it move
// whenever a new index of another length is written.  A track whose data
// references are not all self-contained keeps its media in other files, so
// where its samples lie is not checked.  The first finding, as a fixed text
// naming the trak; ok when there is none.
Error mp4CheckSamples(const std::vector<mp4Track>& tracks, std::span<const mp4ByteRange> media,
                      uint64_t index_off);

// Whether the stts of some trak of a moov that mp4CheckIndex accepts times
// more samples than its stsz counts: the one way the tables of such an
// index can fail to decode that says they are damaged (durations of
// samples that do not exist), apart from decoding limits that a very long
// recording may reach.  Asked only once decoding has failed.
Error mp4CheckTimedSamples(const mp4Atom& moov);

}  // namespace tavrel

#endif  // TAVREL_MP4_SAMPLE_CHECK_H_
