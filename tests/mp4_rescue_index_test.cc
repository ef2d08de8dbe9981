#include "mp4/rescue_index.h"

#include <gtest/gtest.h>

#include <vector>

namespace tavrel {
namespace {

// Composition offsets (in frames) from the order counts of the pictures in
// decode order; a negative count marks a picture where the counts restart.
TEST(CompositionFrames, FollowTheOrderCounts) {
  struct Case {
    const char* name;
    std::vector<int> pocs;
    std::vector<uint32_t> frames;
    uint32_t shift;
  } cases[] = {
      {"no reordering", {0, 1, 2, 3}, {}, 0},
      {"whole groups", {0, 4, 2, 1, 3, 8, 6, 5, 7}, {2, 5, 2, 0, 1, 5, 2, 0, 1}, 2},
      // The pictures presented before the last one were cut off: it keeps
      // its time instead of moving up to theirs.
      {"cut after a group's anchor", {0, 4, 2, 1, 3, 8}, {2, 5, 2, 0, 1, 5}, 2},
      {"cut after an anchor, counts in steps of two", {0, 8, 4, 2, 6, 16}, {2, 5, 2, 0, 1, 5}, 2},
      {"cut inside a group", {0, 4, 2, 1, 3, 8, 6}, {2, 5, 2, 0, 1, 5, 2}, 2},
      {"counts restart", {0, 2, 1, -1, 2, 1}, {1, 2, 0, 1, 2, 0}, 1},
      // Uneven steps early on are no lost pictures: rank by rank.
      {"uneven steps",
       {0, 5, 2, 7, 9, 11, 13, 15, 17, 19, 21, 23, 25, 27, 29, 31, 33, 35, 37, 39},
       {1, 2, 0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1},
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<mp4FoundVideo> video;
    for (int poc : c.pocs) {
      mp4FoundVideo v;
      v.Poc = poc < 0 ? 0 : poc;
      v.PocReset = poc < 0;
      video.push_back(v);
    }
    uint32_t shift = 99;
    EXPECT_EQ(mp4CompositionFrames(video, &shift), c.frames);
    EXPECT_EQ(shift, c.shift);
  }
}

}  // namespace
}  // namespace tavrel
