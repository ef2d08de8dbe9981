#include "mp4_fix.h"

#include "mp4_probe.h"

namespace tavrel {

// ----------------------------------------------------------- fix selection

std::set<std::string> mp4AddressedBy(bool minimal, bool keep_timescale) {
  std::set<std::string> codes = {"zero_duration", "dup_pts"};
  if (minimal) return codes;
  codes.insert({"audio_frame_len", "audio_first_sample", "hevc_level_low",
                "hevc_level_mismatch", "hevc_cfr_undeclared", "hevc_avgfps_undeclared"});
  if (keep_timescale) return codes;
  codes.insert({"video_timescale_coarse", "timescale_cannot_rate", "audio_timescale"});
  return codes;
}

bool mp4NeedsFix(const mp4Probe& probe, bool minimal, bool keep_timescale) {
  const std::set<std::string> addressed = mp4AddressedBy(minimal, keep_timescale);
  for (const mp4Defect& d : probe.Defects) {
    if (addressed.count(d.Code) > 0) return true;
  }
  return false;
}

}  // namespace tavrel
