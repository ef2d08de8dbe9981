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

}  // namespace
}  // namespace tavrel
