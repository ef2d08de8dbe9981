// The index of a rescued recording: the one the recorder would have written
// for the samples the media walk found.
//
// Its box structure comes from the reference (a healthy recording of the
// same device and settings); its tables, durations and sizes come from this
// recording alone.  What describes the reference as a recording (creation
// times, durations, user data) is not carried over: times are left at zero,
// user data out.  Video samples are decoded and shown at the frames the
// walk placed them (mp4/presentation.h), a frame lasting one period of the
// nominal frame rate; AAC frames last their 1024 samples, uncompressed
// samples as the reference's; a chunk is each run of samples of one track
// lying back to back in the file.

#ifndef TAVREL_MP4_RESCUE_INDEX_H_
#define TAVREL_MP4_RESCUE_INDEX_H_

#include <cstdint>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "mp4/media_walk.h"
#include "mp4/tail.h"

namespace tavrel {

struct mp4RescueTiming {
  std::string Rate;             // the nominal frame rate's name, "59.94"
  uint32_t VideoTimescale = 0;
  uint32_t VideoDelta = 0;      // ticks a frame
  uint32_t AudioTimescale = 0;
  uint32_t AudioDelta = 0;      // ticks an AAC frame, or an uncompressed sample
  uint32_t AudioSampleBytes = 0;  // uncompressed: every sample's size (a found piece holds many)
};
// From the reference's video track (its frame rate snapped to a nominal
// one) and the stream's audio configuration (uncompressed audio keeps the
// reference's timing).  A timescale stays the
// reference's when a period is a whole number of its ticks.
Error mp4RescueTimingOf(const mp4File& ref, const mp4Stream& stream, mp4RescueTiming* t);

// The new moov box.  Chunk offsets are the found offsets plus offset_shift
// (a copy whose media box header grew).
Error mp4BuildRescueIndex(const mp4File& ref, const mp4Found& found, const mp4RescueTiming& t,
                          int64_t offset_shift, Bytes* moov);

}  // namespace tavrel

#endif  // TAVREL_MP4_RESCUE_INDEX_H_
