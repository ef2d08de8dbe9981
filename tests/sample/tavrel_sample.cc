// tavrel-sample OUTDIR [--minutes N | --seconds N] [--seed N] [--one] [--mbps N]
//
// Writes recordings laid out and timed the way the device writes them, with
// its defects: zero-duration video samples in a 1000 Hz video timescale, AAC
// at 48 kHz in a 90000 Hz timescale with wandering frame durations, and an
// hvcC that declares level 4.1 and no frame rate.  The media data is a hole
// in the file, so hour-long recordings take no disk space and no time.
//
//   REC_0001.MP4  HEVC 3840x2160 59.94 fps + AAC (the device's usual file)
//   REC_0002.MP4  AVC 1920x1080 59.94 fps + AAC
//   REC_0003.MP4  HEVC with clean timing (nothing to repair)
//
// --one writes REC_0001.MP4 alone (benchmarks).  --mbps scales the video
// sample sizes to that average bitrate (same index, other media size).
// Default length: 1 minute.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "fixture.h"

namespace {

int Usage() {
  std::fprintf(stderr,
               "usage: tavrel-sample OUTDIR [--minutes N | --seconds N] [--seed N] [--one]"
               " [--mbps N]\n");
  return 2;
}

bool ParseNumber(const char* text, double* out) {
  char* end = nullptr;
  double v = std::strtod(text, &end);
  if (end == text || *end != '\0' || !(v > 0)) return false;
  *out = v;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tavrel::test;
  if (argc < 2 || argv[1][0] == '-') return Usage();
  std::string dir = argv[1];
  double seconds = 60, seed = 1, mbps = 0;
  bool one = false;
  for (int i = 2; i < argc; i++) {
    std::string a = argv[i];
    if (a == "--one") {
      one = true;
    } else if ((a == "--minutes" || a == "--seconds" || a == "--seed" || a == "--mbps") &&
               i + 1 < argc) {
      double v = 0;
      if (!ParseNumber(argv[++i], &v)) return Usage();
      if (a == "--minutes") seconds = v * 60;
      if (a == "--seconds") seconds = v;
      if (a == "--seed") seed = v;
      if (a == "--mbps") mbps = v;
    } else {
      return Usage();
    }
  }
  uint32_t s = static_cast<uint32_t>(seed);

  std::vector<std::pair<std::string, RecordingPlan>> files;
  files.emplace_back("REC_0001.MP4", DeviceRecording(seconds, s));
  if (!one) {
    RecordingPlan avc = DeviceRecording(seconds, s + 1);
    avc.video_codec = "avc1";
    avc.codec_config.clear();
    avc.width = 1920;
    avc.height = 1080;
    for (uint32_t& size : avc.video_sizes) size /= 3;
    files.emplace_back("REC_0002.MP4", avc);

    RecordingPlan clean = DeviceRecording(seconds, s + 2);
    clean.video_timescale = 60000;
    clean.video_deltas.assign(clean.video_deltas.size(), 1001);
    clean.audio_timescale = 48000;
    clean.audio_deltas.assign(clean.audio_deltas.size(), 1024);
    clean.codec_config = HvcCPayload(153, 15345, 1);
    files.emplace_back("REC_0003.MP4", clean);
  }
  if (mbps > 0) {
    for (auto& file : files) {
      std::vector<uint32_t>& sizes = file.second.video_sizes;
      double scale = mbps * 1e6 / 8 * seconds / static_cast<double>(Sum(sizes));
      for (uint32_t& size : sizes) size = static_cast<uint32_t>(size * scale) + 1;
    }
  }
  for (const auto& [name, plan] : files) {
    std::string path = dir + "/" + name;
    Recording r = WriteRecording(path, plan);
    std::printf("%s  %llu bytes, index %zu bytes\n", path.c_str(),
                static_cast<unsigned long long>(r.file_size), r.moov.size());
  }
  return 0;
}
