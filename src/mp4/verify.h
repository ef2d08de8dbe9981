// The gate between repairing an index and writing it.
//
// mp4Verify compares the first parse of a file with the record rebuilt from the
// serialized repaired index and states, check by check, what a repair may and
// may not do: both indexes whole, the same tracks with the same handlers,
// offsets, sample counts and chunk offsets unchanged, no zero durations or
// duplicate timestamps left, bounded duration changes, no box changed but mdhd,
// stts and hvcC, and a rewritten HEVC level that covers the bitrate and agrees
// with the parameter sets.  Nothing is written unless every check passes.

#ifndef TAVREL_MP4_VERIFY_H_
#define TAVREL_MP4_VERIFY_H_

#include <set>
#include <string>
#include <vector>

#include "codec/hevc.h"
#include "mp4/tail.h"

namespace tavrel {

// One check's outcome.
struct mp4Check {
  std::string Name;
  bool Pass = false;
  bool Skip = false;  // never set by mp4Verify
  std::string Detail;
};

// The checks in the order made, and the verdict (every check passed).
std::vector<mp4Check> mp4Verify(const mp4File& old_file, const mp4File& new_file,
                                bool* verdict);

// Allowed growth of the video duration, in seconds: one typical frame for
// each zero-duration sample of the old track.
double mp4MaxGrowSec(const mp4Track& track);

// Same number of entries and, for every entry of a, the same value in b.
bool mp4SameLevels(const mp4NalLevelMap& a, const mp4NalLevelMap& b);

// Box types a repair may change: mdhd, stts, hvcC.
const std::set<std::string>& mp4ChangeableTypes();

// Differences between two moov trees outside the changeable types, as type
// paths from the moov down, in depth-first pre-order.
std::vector<std::string> mp4UnexpectedChanges(const mp4Atom& old_moov,
                                              const mp4Atom& new_moov);

}  // namespace tavrel

#endif  // TAVREL_MP4_VERIFY_H_
