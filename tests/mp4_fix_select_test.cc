// Which defects each mode repairs, and the frame-rate table measured rates
// snap to.

#include <gtest/gtest.h>

#include "mp4_fix.h"
#include "mp4_probe.h"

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

TEST(SnapRateTest, NearestRowWithinTolerance) {
  struct Case {
    double fps;
    const char* want;  // nullptr: no row
  } cases[] = {
      {30000.0 / 1001, "29.97"}, {29.9, "29.97"}, {30.05, "30"},  {59.5, nullptr},
      {60, "60"},                {23.98, "23.976"}, {0, nullptr},  {25.09, "25"},
  };
  for (const Case& c : cases) {
    std::optional<mp4FrameRate> row = mp4SnapRate(c.fps);
    if (c.want == nullptr) {
      EXPECT_FALSE(row.has_value()) << c.fps;
    } else {
      ASSERT_TRUE(row.has_value()) << c.fps;
      EXPECT_STREQ(row->Name, c.want);
    }
  }
}

}  // namespace
}  // namespace tavrel
