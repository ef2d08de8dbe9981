/*
 * Finds the hvcC box in a track's first sample entry, parses it and derives a level map from its
 * NAL units.
 */
#include "mp4/track_hevc.h"

#include <vector>

namespace tavrel {

Error mp4TrackHvcC(const mp4Track& track, mp4HvcCInfo* info,
                   mp4NalLevelMap* levels) {
  const mp4Atom* entry = track.SampleEntry();
  if (entry == nullptr) return Error::New("无 sample entry");
  const mp4Atom* hvcc = entry->Find("hvcC");
  if (hvcc == nullptr) return Error::New("无 hvcC");
  std::vector<mp4HvcCNal> nals;
  Error err = mp4HvcCParse(hvcc->Payload, info, &nals);
  // Every error return leaves the caller's levels as it was.
  if (!err.ok()) return err;
  *levels = mp4HvcCNalLevels(nals);
  return Error();
}

}  // namespace tavrel
