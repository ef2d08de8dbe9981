#include "mp4_fix.h"

#include <cfloat>
#include <cmath>

#include "mp4_probe.h"

namespace tavrel {

// ------------------------------------------------------- frame-rate table

namespace {
const mp4FrameRate kFrameRates[] = {
    {"60", 60, 1},    {"59.94", 60000, 1001}, {"50", 50, 1},          {"30", 30, 1},
    {"29.97", 30000, 1001}, {"25", 25, 1},    {"24", 24, 1},          {"23.976", 24000, 1001},
};
}  // namespace

std::span<const mp4FrameRate> mp4FrameRates() { return kFrameRates; }

std::optional<mp4FrameRate> mp4SnapRate(double fps) {
  std::optional<mp4FrameRate> found;
  double best = DBL_MAX;
  for (const mp4FrameRate& row : kFrameRates) {
    double rate = static_cast<double>(row.Num) / static_cast<double>(row.Den);
    double d = std::fabs(fps - rate) / rate;
    if (d < 0.004 && d < best) {
      best = d;
      found = row;
    }
  }
  return found;
}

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
