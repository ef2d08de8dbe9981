// Repair of a recording's index in memory, and the choice of what a mode
// repairs.
//
// mp4ApplyFix re-times the video track (exact timescale change, every
// zero-duration sample given one old tick), gives the audio track nominal AAC
// frames, and patches the HEVC decoder configuration.  It changes the tree
// only by replacing the payloads of stts, mdhd and hvcC boxes; the mp4Track
// records keep describing the old index.

#ifndef TAVREL_MP4_FIX_H_
#define TAVREL_MP4_FIX_H_

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "base/error.h"
#include "mp4/tail.h"

namespace tavrel {

struct mp4Defect;
struct mp4Probe;

// ----------------------------------------------------------- fix selection

// The defect codes a mode addresses.
std::set<std::string> mp4AddressedBy(bool minimal, bool keep_timescale);
// Whether the repair in a mode acts on a defect of the diagnosis: its code
// is addressed and a step of the mode works on its track.  The steps work
// on the first video and the first audio track, and on the audio only where
// they know its frame: AAC, and in the minimal mode only where a frame is a
// whole number of ticks.  Any other defect stays whatever the mode, and the
// verification would refuse the result for the zero durations among them,
// so it is reported but never offered.  A defect that names no track of the
// probe is judged by its code.
bool mp4Repairs(const mp4Probe& probe, const mp4Defect& defect, bool minimal,
                bool keep_timescale);
// Whether the repair in a mode acts on some defect of the diagnosis.
bool mp4NeedsFix(const mp4Probe& probe, bool minimal, bool keep_timescale);

// ------------------------------------------------------------------ repair

constexpr uint32_t kDefaultVideoTimescale = 240000;

// Repairs file's tree in place.  After an error the tree may hold some new
// payloads already; the caller discards it.
Error mp4ApplyFix(mp4File* file, bool minimal, bool keep_timescale,
                  uint32_t video_timescale);

// Gives every zero entry the duration unit, borrowing it from the nearest
// sample that has at least two units (neighbours first, the earlier one on
// equal distance), or adding it when no sample can lend.
void mp4RedistributeZeros(std::vector<uint32_t>* deltas, uint32_t unit);

}  // namespace tavrel

#endif  // TAVREL_MP4_FIX_H_
