// The samples of a recording's media data, found from the data itself.
//
// The recorder writes its samples back to back inside the media box, video
// access units (length-prefixed NAL units) and audio in runs of each: AAC
// frames, or uncompressed audio whose samples all have one size.
// The walk reads the data once, front to back, through a bounded window:
// at each position it tries audio and the next NAL unit of the video
// stream, and stops where neither fits (zeros of preallocated clusters,
// bytes of an earlier recording, the end of the file).  Where both fit, one
// by chance (a length field read from audio bytes can point anywhere in a
// file of several GB), each reading is followed a few samples on and the
// one that keeps parsing wins.  A video sample is
// taken only once something proves that it ended: audio or the next access
// unit after it; the one still open where the data stops is left out.  An
// AAC frame proves its own end.  Uncompressed audio proves nothing by itself:
// a run of it is taken in pieces of the sizes the reference's chunks have,
// and only where a video unit that parses follows it (or the file ends
// exactly there).  Nothing that is not a whole sample is ever listed.
//
// The stream's parameters come from a healthy recording of the same device
// and settings (mp4StreamOf): its video sample entry (avcC or hvcC) and its
// audio configuration (esds).

#ifndef TAVREL_MP4_MEDIA_WALK_H_
#define TAVREL_MP4_MEDIA_WALK_H_

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "codec/aac.h"
#include "mp4/tail.h"
#include "platform/fs.h"

namespace tavrel {

// What a reference tells of the stream.
struct mp4Stream {
  std::string VideoFormat;  // "avc1", "hvc1", "hev1"
  Bytes VideoConfig;        // the avcC or hvcC payload
  uint8_t LengthSize = 4;
  bool HasAudio = false;
  std::string AudioFormat;  // the sample entry's type: "mp4a", "sowt", "ipcm"...
  aacConfig Audio;          // for mp4a
  // Audio of samples of one size (uncompressed): their bytes and ticks, and
  // the sample counts of the reference's chunks, the most frequent first.
  uint32_t FixedBytes = 0;  // 0: AAC
  uint32_t FixedDelta = 0;
  std::vector<uint32_t> FixedPieces;
  bool Fixed() const { return FixedBytes != 0; }
};

// The stream of ref's first video track and first audio track; an error
// when the reference has none the walk can follow.  Audio other than AAC is
// followed when every sample has one size and one duration.
Error mp4StreamOf(const mp4File& ref, mp4Stream* stream);

struct mp4FoundVideo {
  int64_t Off = 0;
  uint32_t Size = 0;
  bool Key = false;
  int32_t Poc = 0;
  bool PocReset = false;  // order counts restart here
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

// A stretch of the walked range that holds no sample the walk could prove.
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
  // From End to the end of the walked range; OpenBytes of it, at its start,
  // are a sample that may be whole but that nothing proves whole.
  mp4Gap Tail;
  int64_t OpenBytes = 0;
  int64_t End = 0;        // just after the last listed sample
  int64_t Stop = 0;       // where the walk found neither video nor audio
  std::string StopWhy;    // what it found there
  bool Contradicts = false;  // in-band parameter sets differ from the stream's
};

// Walks [start, end) of f.  limit, when not 0, stops the walk after that
// many bytes (a quick look to match a reference).  progress hears of the
// bytes walked.
Error mp4FindSamples(const File& f, int64_t start, int64_t end, const mp4Stream& stream,
                     mp4Found* found, int64_t limit = 0,
                     const std::function<void(int64_t)>& progress = nullptr);

}  // namespace tavrel

#endif  // TAVREL_MP4_MEDIA_WALK_H_
