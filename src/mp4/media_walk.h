// The samples of a recording's media data, found from the data itself.
//
// The recorder writes its samples back to back inside the media box, video
// access units (length-prefixed NAL units) and audio in runs of each: AAC
// frames, or uncompressed audio whose samples all have one size.
// The walk reads the data once, front to back, through a bounded window:
// at each position it tries audio and the next NAL unit of the video
// stream.  Where both fit, one by chance (a length field read from audio
// bytes can point anywhere in a file of several GB), each reading is
// followed a few samples on and the one that keeps parsing wins.
//
// What is listed is proven whole:
//   - a video access unit once something after it proves that it ended:
//     the next unit or audio; where the data stops right after it, the
//     start of an AAC frame that the data cuts (its syntax holding up to the
//     last byte before the zeros or the end), or, in a stream whose every
//     picture so far was one slice closing its unit, its slice ending where
//     the data ends or zeros follow;
//   - an AAC frame by its own syntax;
//   - uncompressed audio, which proves nothing by itself, in pieces of the
//     sizes the reference's chunks have, only where a video unit that opens
//     an access unit follows (its headers parse, even where the end of the
//     data cuts it) or the data ends exactly there.
//
// Where neither fits (zeros of a cluster never written, bytes of another
// recording, a damaged sector), the stretch from the last listed sample on
// is searched forward (zeros and holes passed over without parsing them)
// for the next place where sixteen samples in a row parse, the first
// a video unit that opens an access unit or an AAC frame; the walk goes on
// from there and the stretch becomes a gap.  The first access unit after
// a gap counts only where its start is proven (a kind of unit that only
// ever opens one in this stream; or audio before it).  A stretch after a
// gap is another recording's, and taken back, where the stream shows it:
// an in-band parameter set that differs from the reference's, pictures
// whose order counts go back in a stream that never reorders, audio that
// does not keep pace with the video at the reference's rates, or no
// picture that the order counts can place.  An older recording made by the
// same device with the same settings cannot be told apart: its samples
// after a gap are listed as this recording's.  A gap inside one video
// sample that moves no byte is not seen: the sample's framing is whole
// and it is listed (its picture shows the damage).
//
// When each picture is decoded and shown is placed from the order counts
// (mp4/presentation.h); pictures whose place nothing proves are left out.
//
// The stream's parameters come from a healthy recording of the same device
// and settings (mp4/media_stream.h).

#ifndef TAVREL_MP4_MEDIA_WALK_H_
#define TAVREL_MP4_MEDIA_WALK_H_

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "mp4/media_stream.h"
#include "platform/fs.h"

namespace tavrel {

struct mp4FoundVideo {
  int64_t Off = 0;
  uint32_t Size = 0;
  bool Key = false;
  int32_t Poc = 0;
  bool PocReset = false;  // order counts restart here
  bool Resumes = false;   // the first listed after a gap: pictures before it are lost
  // When it is decoded and shown, in frames from the first picture's
  // decoding (see mp4/presentation.h).
  int64_t Decode = 0;
  int64_t Present = 0;
};
// An AAC frame, or a piece of uncompressed audio holding Samples samples.
struct mp4FoundAudio {
  int64_t Off = 0;
  uint32_t Size = 0;
  uint32_t Samples = 1;
};
// The index samples a found sample stands for, and a list of them.
inline uint32_t mp4SamplesIn(const mp4FoundVideo&) { return 1; }
inline uint32_t mp4SamplesIn(const mp4FoundAudio& a) { return a.Samples; }
uint64_t mp4AudioSamples(const std::vector<mp4FoundAudio>& audio);
// The frames the pictures take, from the first one's decoding to the end
// of the last one's (pictures left out whole keep their time), and at
// least one a picture (before they are placed).
uint64_t mp4VideoFrames(const std::vector<mp4FoundVideo>& video);

// A stretch of the walked range that holds no sample the walk lists (the
// bytes it could not make sense of, and the samples next to them it could
// not prove whole or place).
struct mp4Gap {
  int64_t Off = 0;
  int64_t Len = 0;
  int64_t ZeroBytes = 0;  // how many of its bytes are 0 (clusters never written)
};

struct mp4Found {
  std::vector<mp4FoundVideo> Video;  // in file order
  std::vector<mp4FoundAudio> Audio;
  // Stretches left out between samples, in file order; the walk went on
  // after each.
  std::vector<mp4Gap> Gaps;
  // From End to the end of the walked range (its zeros counted in a whole
  // walk only, not in a quick look); OpenBytes of it, at its start, are a
  // sample that may be whole but that nothing proves whole.
  mp4Gap Tail;
  int64_t OpenBytes = 0;
  // Whole pictures of this recording left out because nothing proves when
  // they are shown (after a gap, in a stream that reorders; see
  // mp4/presentation.h), in file order.  They lie in the gaps, in the
  // stretch after the last sample, or between listed samples; the zeros
  // counted in a gap or the tail are none of theirs.
  std::vector<mp4FoundVideo> Unplaced;
  int64_t End = 0;        // just after the last listed sample
  int64_t Stop = 0;       // where the walk found neither video nor audio
  std::string StopWhy;    // what it found there
  // A whole in-band parameter set (a unit follows it), before any gap,
  // differs from the reference's.
  bool Contradicts = false;
};

// Walks [start, end) of f.  limit, when not 0, stops the walk after that
// many bytes (a quick look to match a reference).  progress hears of the
// bytes walked.
Error mp4FindSamples(const File& f, int64_t start, int64_t end, const mp4Stream& stream,
                     mp4Found* found, int64_t limit = 0,
                     const std::function<void(int64_t)>& progress = nullptr);

}  // namespace tavrel

#endif  // TAVREL_MP4_MEDIA_WALK_H_
