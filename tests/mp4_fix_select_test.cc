// Which defects each mode repairs.

#include <gtest/gtest.h>

#include "mp4/fix.h"
#include "mp4/probe.h"

namespace tavrel {
namespace {

TEST(FixSelectionTest, ModesAddressTheirCodes) {
  struct Case {
    std::vector<std::string> codes;
    bool minimal, conservative, full;  // does the mode need a repair
  } cases[] = {
      {{}, false, false, false},
      {{"meta_no_creation_time", "meta_no_udta"}, false, false, false},
      {{"video_timescale_coarse"}, false, false, true},
      {{"timescale_cannot_rate"}, false, false, true},
      {{"audio_timescale"}, false, false, true},
      {{"hevc_cfr_undeclared"}, false, true, true},
      {{"audio_first_sample"}, false, true, true},
      {{"meta_no_udta", "zero_duration"}, true, true, true},
      {{"dup_pts"}, true, true, true},
  };
  for (const Case& c : cases) {
    mp4Probe p;
    for (const std::string& code : c.codes) p.addDetail(code, "", 0, 0, "");
    std::string label = c.codes.empty() ? "(none)" : c.codes.back();
    EXPECT_EQ(mp4NeedsFix(p, true, false), c.minimal) << label;
    EXPECT_EQ(mp4NeedsFix(p, true, true), c.minimal) << label;  // keepTimescale moot
    EXPECT_EQ(mp4NeedsFix(p, false, true), c.conservative) << label;
    EXPECT_EQ(mp4NeedsFix(p, false, false), c.full) << label;
  }
  EXPECT_EQ(mp4AddressedBy(false, false).size(), 11u);
}

// A defect is repaired only where a step of the mode works on its track:
// the first video track, and the first audio track when its frame is
// known (AAC), in the minimal mode only as a whole number of ticks.
TEST(FixSelectionTest, DefectsNoStepRepairsAreNotRepairs) {
  auto track = [](const char* kind, uint32_t timescale, uint32_t rate) {
    mp4TrackProbe t;
    t.Kind = kind;
    t.Timescale = timescale;
    t.SampleRate = rate;
    return t;
  };
  const mp4TrackProbe video = track("video", 30000, 0);
  const mp4TrackProbe aac = track("audio", 90000, 48000);
  struct Case {
    const char* name;
    std::vector<mp4TrackProbe> tracks;
    size_t defect_track;  // the track of the one zero_duration defect
    bool minimal, conservative, full;
  } cases[] = {
      {"video", {video, aac}, 0, true, true, true},
      {"AAC, 1920 ticks a frame", {video, aac}, 1, true, true, true},
      // The other modes rewrite it, or refuse with the reason.
      {"AAC at 44.1 kHz in 90000", {video, track("audio", 90000, 44100)}, 1, false, true, true},
      {"audio of unknown frame (ALAC)", {video, track("audio", 44100, 0)}, 1, false, false, false},
      {"a second audio track", {video, aac, aac}, 2, false, false, false},
      {"a second video track", {video, aac, video}, 2, false, false, false},
      {"a text track", {video, track("text", 1000, 0)}, 1, false, false, false},
      {"AAC in a file without video", {aac}, 0, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    mp4Probe p;
    p.Tracks = c.tracks;
    p.addDetail("zero_duration", c.tracks[c.defect_track].Kind, 1, 0, "");
    p.Defects.back().TrackIndex = static_cast<int64_t>(c.defect_track);
    EXPECT_EQ(mp4NeedsFix(p, true, false), c.minimal);
    EXPECT_EQ(mp4NeedsFix(p, false, true), c.conservative);
    EXPECT_EQ(mp4NeedsFix(p, false, false), c.full);
    EXPECT_TRUE(p.NeedsFix) << "still reported";
  }
}

}  // namespace
}  // namespace tavrel
