#include "mp4_atom.h"

#include <gtest/gtest.h>

#include "fixture.h"
#include "test_util.h"

namespace tavrel {
namespace {

using test::RecordingSpec;
using test::TempDir;

TEST(OpenTail, RecordingRoundTrip) {
  TempDir dir;
  std::string path = dir.Join("a.mp4");
  test::Recording rec = test::WriteRecording(path, test::DeviceRecording(20));
  mp4File f;
  ASSERT_TRUE(mp4OpenTail(path, &f).ok());
  EXPECT_EQ(f.MoovOff, static_cast<int64_t>(rec.moov_off));
  EXPECT_EQ(f.Moov->Serialize(), rec.moov);
  ASSERT_EQ(f.Tracks.size(), 2u);
  EXPECT_EQ(f.Track("video")->Timescale, 1000u);
  EXPECT_EQ(f.Track("audio")->SampleRate(), 48000u);
}

}  // namespace
}  // namespace tavrel
