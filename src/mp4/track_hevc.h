// The HEVC configuration a track's sample entry carries: the one place where
// the box tree meets the codec parser, so that codec/ knows nothing of boxes.

#ifndef TAVREL_MP4_TRACK_HEVC_H_
#define TAVREL_MP4_TRACK_HEVC_H_

#include "base/error.h"
#include "codec/hevc.h"
#include "mp4/track.h"

namespace tavrel {

// The configuration of the track's first sample entry.
Error mp4TrackHvcC(const mp4Track& track, mp4HvcCInfo* info,
                   mp4NalLevelMap* levels);

}  // namespace tavrel

#endif  // TAVREL_MP4_TRACK_HEVC_H_
