// When each picture a media walk found is decoded and shown, in frames, as
// far as the pictures' order counts prove it.
//
// The pictures are cut into stretches at each picture where the order
// counts restart (every picture before it is shown before every picture from
// it on) and at each picture that follows a gap in the data (pictures before
// it were lost).  Within a stretch the counts give the order of
// presentation.  A stretch closed by a restart is whole: its pictures are
// shown rank by rank.  A stretch that ends where pictures were lost (a gap,
// or the end of the data) may miss pictures shown among its own: a picture
// that at least `reorder` found pictures follow in presentation cannot be
// preceded by a lost one (no picture is overtaken by more than `reorder`), so
// it keeps its rank; the last few keep their distance in counts from it, one
// frame a count step, where the stream proves its step (every two
// neighbours in presentation order known whole differ by the same count).
// A restart keeps its rank too where the stream shows its restarts first
// (no picture decoded after one is shown before it in any whole stretch).
// After a gap, in a stream that reorders, a picture that `reorder` found
// pictures of its stretch precede in decoding and follow in presentation
// has no room left for another such picture: none from before the gap is
// shown after it, nor after any picture shown later.  Those pictures are
// placed after everything before the gap; the ones shown earlier may
// belong among the pictures before the gap.
// What nothing proves is left out:
//   - in a stream that reorders, the pictures after a gap shown before the
//     first such picture (all of them up to the next restart where there is
//     none);
//   - the last pictures of a stretch ending in lost pictures when the step
//     is not proven.
// Pictures left out whole keep their time, so that the others keep theirs;
// the time lost in a gap is not known and closes up.  A stretch after a gap
// starts after the last picture shown before it.

#ifndef TAVREL_MP4_PRESENTATION_H_
#define TAVREL_MP4_PRESENTATION_H_

#include <cstdint>
#include <vector>

#include "mp4/media_walk.h"

namespace tavrel {

struct mp4PicturePlace {
  bool Placed = false;
  int64_t Decode = 0;   // frames from the first picture's decoding
  int64_t Present = 0;  // frames from the first picture's decoding
};

// video in decoding order (Poc, PocReset and Resumes are read); reorder is
// the most pictures that may precede a picture in decoding order and follow
// it in presentation, as the parameter sets say, -1 where they do not (then
// whether it reorders at all is read from the order counts, and 16 bounds
// it).  Where enough pictures show how far the stream really reorders
// (encoders state more than their pattern uses), that is the bound used.
std::vector<mp4PicturePlace> mp4PlacePictures(const std::vector<mp4FoundVideo>& video,
                                              int reorder);

// Applies mp4PlacePictures to found: drops the pictures not placed (into
// *left, where given), sets the others' Decode and Present, and sets
// found->End just after the last sample still listed (start where none is).
void mp4PlaceFound(mp4Found* found, int reorder, int64_t start,
                   std::vector<mp4FoundVideo>* left = nullptr);

}  // namespace tavrel

#endif  // TAVREL_MP4_PRESENTATION_H_
