/*
 * Builds rescue and optimize records by hand, turns each list into JSON text and compares the
 * whole string, so a change in member order, indentation, escaping or the final newline fails a
 * test. Each test passes one well-filled record beside sparser ones, which shows both where a
 * member goes and when it is left out. Each then serialises an empty list into the same string.
 */
#include "cli/file_records.h"

#include <gtest/gtest.h>

namespace tavrel {
namespace {

// A record with its path and outcome alone, and a failed one.
template <typename Record>
Record Plain(const char* path, const char* outcome, const char* error = "") {
  // An error left at its empty default must yield no "Error" member, as the "not damaged" and
  // "already optimal" records show.
  Record r;
  r.Path = path;
  r.Outcome = outcome;
  r.Error = error;
  return r;
}

// Scripts read this form: members in a fixed order, those that do not apply
// left out, nothing but the array on the line after the last record.
TEST(FileRecordsTest, RescueRecordsKeepTheirFormToTheByte) {
  RescueRecord rescued;
  rescued.Path = "card/A <1>.MP4";
  rescued.Outcome = "rescued";
  rescued.CompletedInterruptedRun = true;
  rescued.Reference = "card/B.MP4";
  // Has no member of its own in the output. The records that leave it unset are expected to show
  // no counts.
  rescued.Walked = true;
  rescued.VideoFrames = 2880;
  rescued.AudioFrames = 2257;
  rescued.Seconds = 48.048;
  // Zero is still expected in the output here, so a zero count is not treated as absent.
  rescued.UnindexedBytes = 0;
  rescued.WrittenTo = "out/A <1>.rescued.MP4";
  std::string text;
  ASSERT_TRUE(rescueRecordsJSON({rescued,
                                 Plain<RescueRecord>("card/C.MP4", "failed",
                                                     "no healthy recording in this folder fits it"),
                                 Plain<RescueRecord>("card/B.MP4", "not damaged")},
                                &text)
                  .ok());
  EXPECT_EQ(text, R"([
  {
    "Path": "card/A \u003c1\u003e.MP4",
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
    "Path": "card/C.MP4",
    "Outcome": "failed",
    "Error": "no healthy recording in this folder fits it"
  },
  {
    "Path": "card/B.MP4",
    "Outcome": "not damaged"
  }
]
)");
  // The string still holds the previous array, so this also checks that the text is replaced, not
  // appended to.
  ASSERT_TRUE(rescueRecordsJSON({}, &text).ok());
  EXPECT_EQ(text, "[]\n");
}

TEST(FileRecordsTest, OptimizeRecordsKeepTheirFormToTheByte) {
  OptimizeRecord copied;
  copied.Path = "card/A.MP4";
  copied.Outcome = "optimized";
  copied.CompletedInterruptedRun = true;
  copied.Improvements = {"Timeline precision - 1 frame", "Header details"};
  copied.Verification = "passed";
  copied.WrittenTo = "out/A.optimized.MP4";
  OptimizeRecord refused = Plain<OptimizeRecord>(
      "card/B.MP4", "failed",
      "verification did not pass - nothing was written, your file is unchanged");
  refused.Improvements = {"Timeline precision - 2 frames"};
  refused.Verification = "did not pass";
  // Only the name and detail are expected in the output, not the two flags, and the non-ASCII text
  // stays unescaped.
  refused.FailedChecks = {{"audio 无零时长样本", false, false, "零时长 3 个"}};

  std::string text;
  ASSERT_TRUE(optimizeRecordsJSON(
                  {copied, refused, Plain<OptimizeRecord>("card/C.MP4", "already optimal")}, &text)
                  .ok());
  EXPECT_EQ(text, R"([
  {
    "Path": "card/A.MP4",
    "Outcome": "optimized",
    "CompletedInterruptedRun": true,
    "Improvements": [
      "Timeline precision - 1 frame",
      "Header details"
    ],
    "Verification": "passed",
    "WrittenTo": "out/A.optimized.MP4"
  },
  {
    "Path": "card/B.MP4",
    "Outcome": "failed",
    "Improvements": [
      "Timeline precision - 2 frames"
    ],
    "Verification": "did not pass",
    "FailedChecks": [
      {
        "Name": "audio 无零时长样本",
        "Detail": "零时长 3 个"
      }
    ],
    "Error": "verification did not pass - nothing was written, your file is unchanged"
  },
  {
    "Path": "card/C.MP4",
    "Outcome": "already optimal"
  }
]
)");
  ASSERT_TRUE(optimizeRecordsJSON({}, &text).ok());
  EXPECT_EQ(text, "[]\n");
}

}  // namespace
}  // namespace tavrel
