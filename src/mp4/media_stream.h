// What a healthy recording of a device tells of the stream its recordings
// carry, for a walk through the media of one cut short: the video sample
// entry (avcC or hvcC, the NAL length size), the audio configuration (AAC's
// esds, or uncompressed samples of one size), and the nominal rates.

#ifndef TAVREL_MP4_MEDIA_STREAM_H_
#define TAVREL_MP4_MEDIA_STREAM_H_

#include <cstdint>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "codec/aac.h"
#include "mp4/tail.h"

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
  // Seconds a video frame lasts at the reference's nominal rate, and an
  // audio sample of the index (an AAC frame, an uncompressed sample); 0
  // where unknown.
  double FrameSeconds = 0;
  double AudioSeconds = 0;
};

// The stream of ref's first video track and first audio track; an error
// when the reference has none the walk can follow.  Audio other than AAC is
// followed when every sample has one size and one duration.
Error mp4StreamOf(const mp4File& ref, mp4Stream* stream);

}  // namespace tavrel

#endif  // TAVREL_MP4_MEDIA_STREAM_H_
