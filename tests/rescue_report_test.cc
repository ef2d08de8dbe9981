#include "cli/rescue_report.h"

#include <gtest/gtest.h>

namespace tavrel {
namespace {

// Scripts read this form: members in a fixed order, those that do not apply
// left out, nothing but the array on the line after the last record.
TEST(RescueReportTest, RecordsKeepTheirFormToTheByte) {
  RescueRecord rescued;
  rescued.File = "card/A <1>.MP4";
  rescued.Outcome = "rescued";
  rescued.CompletedInterruptedRun = true;
  rescued.Reference = "card/B.MP4";
  rescued.Walked = true;
  rescued.VideoFrames = 2880;
  rescued.AudioFrames = 2257;
  rescued.Seconds = 48.048;
  rescued.UnindexedBytes = 0;
  rescued.WrittenTo = "out/A <1>.rescued.MP4";
  RescueRecord failed;
  failed.File = "card/C.MP4";
  failed.Outcome = "failed";
  failed.Error = "no healthy recording in this folder fits it";
  RescueRecord intact;
  intact.File = "card/B.MP4";
  intact.Outcome = "not damaged";

  std::string text;
  ASSERT_TRUE(rescueRecordsJSON({rescued, failed, intact}, &text).ok());
  EXPECT_EQ(text, R"([
  {
    "File": "card/A \u003c1\u003e.MP4",
    "Outcome": "rescued",
    "CompletedInterruptedRun": true,
    "Reference": "card/B.MP4",
    "VideoFrames": 2880,
    "AudioFrames": 2257,
    "Seconds": 48.048,
    "UnindexedBytes": 0,
    "WrittenTo": "out/A \u003c1\u003e.rescued.MP4"
  },
  {
    "File": "card/C.MP4",
    "Outcome": "failed",
    "Error": "no healthy recording in this folder fits it"
  },
  {
    "File": "card/B.MP4",
    "Outcome": "not damaged"
  }
]
)");
  ASSERT_TRUE(rescueRecordsJSON({}, &text).ok());
  EXPECT_EQ(text, "[]\n");
}

}  // namespace
}  // namespace tavrel
