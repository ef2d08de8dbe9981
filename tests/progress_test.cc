/*
 * Checks the progress display from the inside out: byte amounts as text, then a whole line fitted
 * to a terminal width, then the Progress object that decides when to draw, redraw and blank. The
 * first two are plain functions of their arguments. Progress gets its clock, terminal width and
 * output through a ProgressIo, which the fixture ties to its own fields, so a test moves time by
 * changing a number and reads back exactly what was written.
 */
#include "cli/progress.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tavrel {
namespace {

// The unit is chosen after rounding: 99950000 would round to 100.0 MB and so loses its decimal,
// and 999500000 would round to 1000 MB and so becomes 1.0 GB.
TEST(ProgressBytesTest, DecimalUnitsWithThreeFigures) {
  struct Case {
    int64_t n;
    const char* want;
  } cases[] = {
      {0, "0 B"},           {999, "999 B"},         {1000, "1.0 kB"},
      {12345678, "12.3 MB"}, {99949999, "99.9 MB"}, {99950000, "100 MB"},
      {999499999, "999 MB"}, {999500000, "1.0 GB"}, {4000000000, "4.0 GB"},
      {INT64_MAX, "9.2 EB"},
  };
  for (const Case& c : cases) EXPECT_EQ(ProgressBytes(c.n), c.want) << c.n;
}

// 1.2 GB in 4 seconds is 300 MB/s, and the 2.8 GB left then take 9.3 seconds, shown as 0:09.
ProgressState State(std::string name, size_t index = 1, size_t count = 1) {
  ProgressState st;
  st.name = std::move(name);
  st.done = 1200000000;
  st.total = 4000000000;
  st.seconds = 4;
  st.index = index;
  st.count = count;
  return st;
}

// With the 12-column name, the line takes 34 columns up to the percentage; the count adds 13, the
// time left 11 and the speed 10. At width 48, name, amounts and count make 47 and just fit. The
// long name is cut to 16 columns at width 60, which keeps speed and time at 59 columns in all.
TEST(ProgressLineTest, DropsDetailBeforeShorteningTheNameTooFar) {
  struct Case {
    ProgressState st;
    int width;
    const char* want;
  } cases[] = {
      {State("REC_0001.MP4"), 80, "REC_0001.MP4  1.2 GB / 4.0 GB  30%  300 MB/s  0:09 left"},
      {State("REC_0001.MP4", 2, 5), 80,
       "REC_0001.MP4  1.2 GB / 4.0 GB  30%  300 MB/s  0:09 left  file 2 of 5"},
      // Narrower: the speed goes first, then the time left, then the count.
      {State("REC_0001.MP4", 2, 5), 60, "REC_0001.MP4  1.2 GB / 4.0 GB  30%  0:09 left  file 2 of 5"},
      {State("REC_0001.MP4", 2, 5), 48, "REC_0001.MP4  1.2 GB / 4.0 GB  30%  file 2 of 5"},
      {State("REC_0001.MP4", 2, 5), 36, "REC_0001.MP4  1.2 GB / 4.0 GB  30%"},
      {State("REC_0001.MP4", 2, 5), 20, ""},
      // The name keeps its start and its end.
      {State("a_very_long_recording_name_from_the_card_0001.MP4"), 60,
       "a_very_...01.MP4  1.2 GB / 4.0 GB  30%  300 MB/s  0:09 left"},
      // Two columns a character, and nothing that moves the cursor.
      {State("视频视频视频视频视频视频.MP4"), 44, "视频视频...视频.MP4  1.2 GB / 4.0 GB  30%"},
      {State("evil\r\n\x1b[2Jname.mp4"), 80,
       "evil???[2Jname.mp4  1.2 GB / 4.0 GB  30%  300 MB/s  0:09 left"},
  };
  for (const Case& c : cases) {
    std::string line = ProgressLine(c.st, c.width);
    EXPECT_EQ(line, c.want) << c.width;
    // Strictly less: the last column stays free.
    EXPECT_LT(DisplayWidth(line), c.width);
  }
}

TEST(ProgressLineTest, EdgeAmounts) {
  ProgressState st = State("a.mp4");
  st.seconds = 0;  // no rate yet
  EXPECT_EQ(ProgressLine(st, 80), "a.mp4  1.2 GB / 4.0 GB  30%  0 B/s  --:-- left");
  st = State("a.mp4");
  st.done = 1000;
  st.seconds = 1;
  // 3999000 bytes at 1000 a second are 3999 seconds, or 1:06:39.
  st.total = 4000000;  // an hour and more
  EXPECT_EQ(ProgressLine(st, 80), "a.mp4  1.0 kB / 4.0 MB  0%  1.0 kB/s  1:06:39 left");
  // done is still 1000 here, yet the line shows 0 B, so the amount is held to the total.
  st.total = 0;  // an empty file is all done
  EXPECT_EQ(ProgressLine(st, 80), "a.mp4  0 B / 0 B  100%  0 B/s  --:-- left");
}

// No width and no name may give a line the terminal would wrap.
TEST(ProgressLineTest, NeverWiderThanTheTerminal) {
  // Includes bytes that are not valid UTF-8 and accents that take no column of their own. The last
  // literal is split because e is a hex digit and would otherwise be read as part of the \x81
  // escape.
  const std::string names[] = {"", "x", std::string(300, 'n'), "\xff\xfe\xc3", "日本語のファイル名前.mp4",
                               "e\xcc\x81" "e\xcc\x81" "e\xcc\x81.mp4"};
  for (const std::string& name : names) {
    for (int width = 0; width <= 120; ++width) {
      std::string line = ProgressLine(State(name, 12, 345), width);
      // At width 0 nothing can be narrower than the terminal, so the bound becomes 1 and only a
      // line of no columns passes.
      ASSERT_LT(DisplayWidth(line), std::max(width, 1)) << name << " at " << width;
    }
  }
}

// The callbacks from Io() capture this, so a Progress made with them must not outlive the fixture;
// each test keeps its own as a local.
class ProgressTest : public ::testing::Test {
 protected:
  ProgressIo Io() {
    ProgressIo io;
    io.now_ms = [this] { return now_; };
    io.columns = [this] { return columns_; };
    io.write = [this](std::string_view s) { out_ += s; };
    io.showing = [this](int n) { showing_.push_back(n); };
    return io;
  }
  // Half a second of work on the file begun, and its first line.
  void DrawFirstLine(Progress* p) {
    p->Update(0, 10);
    now_ += 500;
    p->Update(5, 10);
    // A fatal assertion leaves only this helper; the calling test would still go on.
    ASSERT_FALSE(out_.empty());
  }
  int64_t now_ = 1000;
  int columns_ = 80;
  std::string out_;
  std::vector<int> showing_;
};

// The clock starts at 1000, so 1500 is the first moment a line may appear. The next may follow 100
// ms later: 1599 is too early, 1600 is not.
TEST_F(ProgressTest, AppearsAfterHalfASecondAndRedrawsTenTimesASecondAtMost) {
  Progress p(1, true, Io());
  p.Begin("dir/a.mp4", 1);
  const std::string first = "\ra.mp4  500 B / 1.0 kB  50%  1.0 kB/s  0:01 left";
  struct Step {
    int64_t at;
    int64_t done;
    std::string drawn;
  } steps[] = {
      {1000, 0, ""}, {1499, 400, ""}, {1500, 500, first}, {1599, 600, ""}, {1600, 700, ""},
  };
  // 700 bytes in 0.6 seconds give 1.2 kB/s, and the remaining 0.26 seconds round to 0:00.
  steps[4].drawn = "\ra.mp4  700 B / 1.0 kB  70%  1.2 kB/s  0:00 left";
  for (const Step& s : steps) {
    now_ = s.at;
    out_.clear();
    p.Func()(s.done, 1000);
    EXPECT_EQ(out_, s.drawn) << s.at;
  }
  out_.clear();
  p.End();
  // first counts its leading carriage return, which takes no column, hence the minus one: 47
  // spaces.
  EXPECT_EQ(out_, "\r" + std::string(first.size() - 1, ' ') + "\r");
  EXPECT_EQ(showing_, (std::vector<int>{47, 47, 0}));
  out_.clear();
  p.End();  // nothing left to blank
  EXPECT_EQ(out_, "");
}

TEST_F(ProgressTest, ShorterLineBlanksTheRestOfTheLongerOne) {
  Progress p(1, true, Io());
  p.Begin("a.mp4", 1);
  p.Update(0, 10000000);
  now_ += 500;
  p.Update(1000, 10000000);
  const std::string longer = "a.mp4  1.0 kB / 10.0 MB  0%  2.0 kB/s  1:23:20 left";
  ASSERT_EQ(out_, "\r" + longer);
  out_.clear();
  // Five seconds since the start in all, so 9 MB makes 1.8 MB/s.
  now_ += 4500;
  p.Update(9000000, 10000000);
  const std::string shorter = "a.mp4  9.0 MB / 10.0 MB  90%  1.8 MB/s  0:01 left";
  EXPECT_EQ(out_, "\r" + shorter + std::string(longer.size() - shorter.size(), ' '));
  // The first draw reports 51 columns. The second reports 51 again, the wider of the two lines,
  // and then the 49 that remain.
  EXPECT_EQ(showing_, (std::vector<int>{static_cast<int>(longer.size()),
                                        static_cast<int>(longer.size()),
                                        static_cast<int>(shorter.size())}));
}

TEST_F(ProgressTest, EachFileStartsItsOwnClockAndANewFileBlanksTheOldLine) {
  Progress p(2, true, Io());
  p.Begin("a.mp4", 1);
  DrawFirstLine(&p);
  ASSERT_NE(out_.find("file 1 of 2"), std::string::npos);
  out_.clear();
  p.Begin("b.mp4", 2);
  EXPECT_EQ(out_.find_first_not_of(" \r"), std::string::npos);  // blanked only
  out_.clear();
  p.Update(0, 10);
  // By the first file's clock 900 ms would have passed, enough to draw; by the second file's own
  // it is only 400.
  now_ += 400;
  p.Update(5, 10);
  EXPECT_EQ(out_, "");
}

TEST_F(ProgressTest, TooNarrowATerminalGetsNothingOrABlankedLine) {
  Progress p(1, true, Io());
  p.Begin("a.mp4", 1);
  DrawFirstLine(&p);
  out_.clear();
  columns_ = 10;  // shrunk
  // Enough time for a redraw, so the narrow width alone decides what is written.
  now_ += 100;
  p.Update(6, 10);
  EXPECT_EQ(out_.front(), '\r');
  EXPECT_EQ(out_.back(), '\r');
  EXPECT_EQ(out_.find_first_not_of(" \r"), std::string::npos);
  EXPECT_EQ(showing_.back(), 0);
}

TEST_F(ProgressTest, DisabledWritesNothingAndGivesNoCallback) {
  Progress p(3, false, Io());
  p.Begin("a.mp4", 1);
  // The callback is empty, so a caller can test it before use.
  EXPECT_FALSE(p.Func());
  for (int i = 0; i < 20; ++i) {
    now_ += 1000;
    p.Update(i, 20);
  }
  p.End();
  EXPECT_EQ(out_, "");
  EXPECT_TRUE(showing_.empty());
}

}  // namespace
}  // namespace tavrel
