/*
 * Collects a probe's defects and looks up its tracks and defects by name. Each lookup scans in
 * order and returns a pointer to the first match inside the probe's own list, or null when none
 * matches.
 */
#include "mp4_probe.h"

namespace tavrel {

void mp4Probe::addDetail(std::string_view code, std::string_view track, int64_t count,
                         double value, std::string detail) {
  Defects.push_back(mp4Defect{std::string(code), std::string(track), count, value,
                              std::move(detail)});
  // Once raised, the flag stays up; a later cosmetic defect does not lower it.
  if (!mp4Cosmetic(code)) NeedsFix = true;
}

const mp4TrackProbe* mp4Probe::Track(std::string_view kind) const {
  for (const mp4TrackProbe& t : Tracks) {
    if (t.Kind == kind) return &t;
  }
  return nullptr;
}

const mp4Defect* mp4Probe::Defect(std::string_view code) const {
  for (const mp4Defect& d : Defects) {
    if (d.Code == code) return &d;
  }
  return nullptr;
}

bool mp4Cosmetic(std::string_view code) {
  return code == "meta_no_creation_time" || code == "meta_no_udta";
}

}  // namespace tavrel
