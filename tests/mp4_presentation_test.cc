#include "mp4/presentation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace tavrel {
namespace {

// Pictures in decoding order: "r" before a count marks a restart of the
// order counts, "|" a gap in the data before the next picture.
std::vector<mp4FoundVideo> Pictures(const std::string& pattern) {
  std::vector<mp4FoundVideo> out;
  bool reset = false, gap = false;
  size_t i = 0;
  while (i < pattern.size()) {
    const char c = pattern[i];
    if (c == 'r') {
      reset = true;
      i++;
    } else if (c == '|') {
      gap = true;
      i++;
    } else if (c == ' ') {
      i++;
    } else {
      size_t used = 0;
      mp4FoundVideo v;
      v.Poc = std::stoi(pattern.substr(i), &used);
      v.PocReset = v.Key = reset;
      v.Resumes = gap;
      out.push_back(v);
      reset = gap = false;
      i += used;
    }
  }
  return out;
}

constexpr int64_t kLeftOut = -99;

// Each picture's composition offset in frames (presented minus decoded),
// kLeftOut where it is not placed.
std::vector<int64_t> Offsets(const std::vector<mp4PicturePlace>& places) {
  std::vector<int64_t> out;
  for (const mp4PicturePlace& p : places) out.push_back(p.Placed ? p.Present - p.Decode : kLeftOut);
  return out;
}

// What holds of every placement: decoding times rise one frame a picture
// or more, no two pictures are shown at once, and the pictures placed are
// shown in the order of their counts within each run between restarts and
// gaps, every run after the ones before it.
void ExpectSound(const std::vector<mp4FoundVideo>& v, const std::vector<mp4PicturePlace>& p) {
  ASSERT_EQ(p.size(), v.size());
  std::vector<int64_t> shown;
  int64_t run_start_shown = -1, prev_shown_max = -1;
  for (size_t i = 0; i < v.size(); i++) {
    if (i > 0) {
      EXPECT_GT(p[i].Decode, p[i - 1].Decode) << i;
    }
    if (i == 0 || v[i].PocReset || v[i].Resumes) run_start_shown = prev_shown_max;
    if (!p[i].Placed) continue;
    EXPECT_GT(p[i].Present, run_start_shown) << "picture " << i << " shown before an earlier run";
    for (size_t j = 0; j < i; j++) {
      if (!p[j].Placed || p[j].Present <= run_start_shown) continue;
      EXPECT_EQ(v[j].Poc < v[i].Poc, p[j].Present < p[i].Present) << j << " and " << i;
    }
    shown.push_back(p[i].Present);
    prev_shown_max = std::max(prev_shown_max, p[i].Present);
  }
  std::sort(shown.begin(), shown.end());
  EXPECT_EQ(std::adjacent_find(shown.begin(), shown.end()), shown.end()) << "two shown at once";
}

struct Case {
  const char* name;
  const char* pictures;
  int reorder;
  std::vector<int64_t> offsets;
};

void ExpectOffsets(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<mp4FoundVideo> v = Pictures(c.pictures);
    const std::vector<mp4PicturePlace> p = mp4PlacePictures(v, c.reorder);
    ExpectSound(v, p);
    EXPECT_EQ(Offsets(p), c.offsets);
  }
}

TEST(PlacePictures, OffsetsFollowTheOrderCounts) {
  const int64_t X = kLeftOut;
  ExpectOffsets({
      {"no reordering", "r0 1 2 3", 0, {0, 0, 0, 0}},
      // An open end: the last two in presentation order keep their
      // distance in counts from the last one ranked.
      {"groups of four", "r0 4 2 1 3 8 6 5 7", 2, {0, 3, 0, -2, -1, 3, 0, -2, -1}},
      {"cut after a group's anchor", "r0 4 2 1 3 8", 2, {0, 3, 0, -2, -1, 3}},
      {"counts in steps of two", "r0 8 4 2 6 16", 2, {0, 3, 0, -2, -1, 3}},
      {"cut inside a group", "r0 4 2 1 3 8 6", 2, {0, 3, 0, -2, -1, 3, 0}},
      // A restart closes the run before it: it is whole, rank by rank.
      {"counts restart", "r0 2 1 r0 2 1", 1, {0, 1, -1, 0, 1, -1}},
      // A run cut short just after its key frame: the counts of its own
      // three pictures step by four, the stream's by two (proven by the
      // whole run before it).  The anchor keeps three frames, as in the
      // first run, not one.
      {"short last run", "r0 8 4 2 6 r0 8 4", 2, {0, 3, 0, -2, -1, 0, 3, 0}},
      // Nothing proves the step: the last pictures are left out.
      {"step unproven", "r0 8 4", 2, {0, X, X}},
      // The restart before is shown first: this one too.
      {"a restart shown first", "r0 8 4 2 6 r0 8", 2, {0, 3, 0, -2, -1, 0, 3}},
      {"a restart and no more", "r0 8 4 2 6 r0", 2, {0, 3, 0, -2, -1, 0}},
      // Leading pictures after a restart, with negative counts.
      {"leading pictures", "r0 4 2 6 r0 -4 -2 2", 1, {0, 1, -1, 0, 2, -1, -1, 0}},
  });
}

TEST(PlacePictures, AfterAGap) {
  const int64_t X = kLeftOut;
  ExpectOffsets({
      // From the third picture on, two found pictures precede each in
      // decoding and follow it in presentation: nothing from before the
      // gap can; everything is placed, as in the groups before.
      {"groups resume", "r0 4 2 1 3 8 | 12 10 9 11 16 14 13 15", 2,
       {0, 3, 0, -2, -1, 3, 3, 0, -2, -1, 3, 0, -2, -1}},
      // The first picture after the gap is shown before 9: it may belong
      // to the group of the anchor before the gap.  It keeps its time, so
      // the others' offsets, exact among themselves, differ by one frame
      // from those of the same pictures of a group before the gap (the
      // time lost in a gap is not known).
      {"a picture of the group before", "r0 4 2 1 3 8 | 7 12 10 9 11", 2,
       {0, 3, 0, -2, -1, 3, X, 2, -1, -3, -2}},
      // The parameter sets allow two, the pictures before the gap never
      // show more than one overtaking another: one is the bound.
      {"reorders less than it may",
       "r0 3 1 2 6 4 5 9 7 8 12 10 11 15 13 14 18 16 17 | 24 22 23 27 25 26", 2,
       {0, 2, -1, -1, 2, -1, -1, 2, -1, -1, 2, -1, -1, 2, -1, -1, 2, -1, -1,
        2, -1, -1, 2, -1, -1}},
      // Pictures that never show reordering prove nothing in a stream that
      // reorders: left out up to the next restart.
      {"no proof till a restart", "r0 2 1 | 10 12 14 r0 2 1", 1, {0, 1, -1, X, X, X, 0, 1, -1}},
      // In a stream that does not reorder nothing is left out.
      {"no reordering", "r0 1 2 | 10 11 r0 1", 0, {0, 0, 0, 0, 0, 0, 0}},
      // Unknown reordering, none seen.
      {"unknown, none seen", "r0 1 2 | 40 41", -1, {0, 0, 0, 0, 0}},
  });
}

// The pictures shown after a gap come after every picture shown before it,
// even where those keep places for pictures lost in the gap; the time lost
// in the gap itself is not known and closes up.
TEST(PlacePictures, TimeAcrossAGap) {
  const std::vector<mp4FoundVideo> v = Pictures("r0 4 2 1 3 8 | r0 4 2 1 3");
  const std::vector<mp4PicturePlace> p = mp4PlacePictures(v, 2);
  ExpectSound(v, p);
  // 8 is shown at frame 8 (three pictures lost before it); the restart
  // after the gap is decoded at frame 9, not 6.
  EXPECT_EQ(p[5].Present, 8);
  EXPECT_EQ(p[6].Decode, 9);
  EXPECT_EQ(p[6].Present, 9);
  // Pictures left out keep their time.
  const std::vector<mp4FoundVideo> w = Pictures("r0 8 4 5");
  const std::vector<mp4PicturePlace> q = mp4PlacePictures(w, 2);
  EXPECT_FALSE(q[1].Placed);
  EXPECT_EQ(q[3].Decode, 3);
}

TEST(PlaceFound, DropsWhatIsNotPlaced) {
  for (const bool audio : {true, false}) {
    SCOPED_TRACE(audio);
    mp4Found f;
    f.Video = Pictures("r0 8 4");
    for (size_t i = 0; i < f.Video.size(); i++) {
      f.Video[i].Off = 100 + 10 * static_cast<int64_t>(i);
      f.Video[i].Size = 10;
    }
    if (audio) f.Audio.push_back({130, 5, 1});
    f.End = 135;
    std::vector<mp4FoundVideo> left;
    mp4PlaceFound(&f, 2, 100, &left);
    ASSERT_EQ(f.Video.size(), 1u);
    EXPECT_EQ(left.size(), 2u);
    // The end follows the last sample still listed.
    EXPECT_EQ(f.End, audio ? 135 : 110);
  }
}

}  // namespace
}  // namespace tavrel
