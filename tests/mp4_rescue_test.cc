#include "mp4/rescue.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "fixture.h"
#include "mp4/rescue_record.h"
#include "platform/fs.h"
#include "test_util.h"

namespace tavrel {
namespace {

using test::Cat;
using test::ReadFileOrDie;
using test::TempDir;
using test::WriteFileOrDie;

// Media bytes that are neither zeros nor boxes.
Bytes Noise(size_t n, uint8_t seed = 1) {
  Bytes b(n);
  for (size_t i = 0; i < n; i++) b[i] = static_cast<uint8_t>(0x5A ^ (seed + i * 37 + i / 7)) | 1;
  return b;
}

mp4RescueRecord Record() {
  mp4RescueRecord r;
  r.LenBefore = 5000;
  r.MediaStart = 48;
  r.MediaEnd = 4900;
  r.VideoSamples = 183;
  r.AudioSamples = 285;
  r.Edits = {{40, {0, 0, 0, 0}, {0, 0, 0x13, 0x78}}, {4904, {'m', 'o', 'o', 'v'}, {'f', 'r', 'e', 'e'}}};
  r.Reference = "REC_0001.MP4";
  r.Tool = "1.0.2";
  return r;
}

bool SameRecord(const mp4RescueRecord& a, const mp4RescueRecord& b) {
  if (a.Edits.size() != b.Edits.size()) return false;
  for (size_t i = 0; i < a.Edits.size(); i++) {
    if (a.Edits[i].Off != b.Edits[i].Off || a.Edits[i].Old != b.Edits[i].Old ||
        a.Edits[i].New != b.Edits[i].New) {
      return false;
    }
  }
  return a.LenBefore == b.LenBefore && a.MediaStart == b.MediaStart &&
         a.MediaEnd == b.MediaEnd && a.VideoSamples == b.VideoSamples &&
         a.AudioSamples == b.AudioSamples && a.Reference == b.Reference && a.Tool == b.Tool;
}

// The record in a moov read back: as written, found among other boxes,
// and nothing from a box that is not wholly one.
TEST(RescueRecordTest, ReadBackOnlyWhole) {
  const mp4RescueRecord r = Record();
  const Bytes box = mp4RescueRecordBox(r);
  Bytes moov = test::Container("moov", {test::Mvhd(0, 1000, 0)});
  ASSERT_TRUE(mp4AppendToMoov(box, &moov).ok());
  EXPECT_EQ(GetU32(moov.data()), moov.size());
  mp4AtomList top = mp4ParseAtoms(moov, 0, moov.size());
  ASSERT_EQ(top.size(), 1u);
  EXPECT_TRUE(mp4CheckIndex(*top[0]).ok());
  mp4RescueRecord back;
  ASSERT_TRUE(mp4FindRescueRecord(*top[0], &back));
  EXPECT_TRUE(SameRecord(back, r));

  auto body = [&](const std::function<void(Bytes*)>& change) {
    Bytes b(box.begin() + 8, box.end());
    change(&b);
    return test::Box("uuid", b);
  };
  const size_t edits_at = 16 + 44;  // after the user type and the fixed fields
  struct Case {
    const char* name;
    Bytes box;
  } broken[] = {
      {"another user type", body([](Bytes* b) { (*b)[0] ^= 1; })},
      {"a later version", body([](Bytes* b) { (*b)[16] = 2; })},
      {"cut short", body([](Bytes* b) { b->pop_back(); })},
      {"a byte more", body([](Bytes* b) { b->push_back(0); })},
      {"an edit past the old end", body([&](Bytes* b) { PutU64(b->data() + edits_at + 2, 4999); })},
      {"edits out of order", body([&](Bytes* b) { PutU64(b->data() + edits_at + 2, 4905); })},
      {"the media past the old end", body([](Bytes* b) { PutU64(b->data() + 16 + 20, 5001); })},
  };
  for (const Case& c : broken) {
    Bytes m = test::Container("moov", {test::Mvhd(0, 1000, 0), c.box});
    mp4AtomList t = mp4ParseAtoms(m, 0, m.size());
    ASSERT_EQ(t.size(), 1u) << c.name;
    EXPECT_FALSE(mp4FindRescueRecord(*t[0], &back)) << c.name;
  }
  Bytes not_moov = test::Box("free", {});
  EXPECT_FALSE(mp4AppendToMoov(box, &not_moov).ok());
}

// What a walk left out, where the walk itself does not say: the access unit
// it had parsed when it stopped, a unit the end of the file cut, runs of
// zeros, and the rest, which is what refuses an in-place rescue.
TEST(RescueLeftoverTest, TheTailWeighed) {
  TempDir dir;
  const std::string path = dir.Join("clip.mp4");
  const int64_t start = 48, end_of_samples = 4048;
  // A unit's header: a 4-byte length, then a NAL header without the
  // forbidden bit.
  auto unit = [](uint32_t length) {
    Bytes b(5);
    PutU32(b.data(), length);
    b[4] = 0x02;
    return b;
  };
  struct Case {
    const char* name;
    Bytes tail;
    int64_t parsed;  // bytes of the tail the walk had parsed when it stopped
    int64_t open, zeros, unexplained, unexplained_at;
  } cases[] = {
      {"nothing left", {}, 0, 0, 0, 0, -1},
      {"an access unit parsed, then zeros", Cat({Noise(700), Bytes(3000, 0)}), 700, 700, 3000, 0,
       -1},
      {"zeros, then another recording's bytes", Cat({Bytes(1024, 0), Noise(900)}), 0, 0, 1024,
       900, end_of_samples + 1024},
      {"short runs of zeros among other bytes",
       Cat({Noise(100), Bytes(511, 0), Noise(100), Bytes(512, 0)}), 0, 0, 512, 711,
       end_of_samples},
      {"a unit the end of the file cut", Cat({unit(6000), Noise(2000)}), 0, 2005, 0, 0, -1},
      {"a length no sample of the stream has", Cat({unit(900000), Noise(2000)}), 0, 0, 0, 2005,
       end_of_samples},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes file = Cat({Bytes(start, 0), Noise(end_of_samples - start, 9), c.tail});
    WriteFileOrDie(path, file);
    mp4RescuePlan p;
    p.Site.Head.DataStart = start;
    p.Site.MediaEnd = static_cast<int64_t>(file.size());
    p.Ref.Stream.LengthSize = 4;
    p.Found.Video = {{start, 4000, true, 0, false}};  // the largest sample: 4000 bytes
    p.Found.End = end_of_samples;
    p.Found.Stop = end_of_samples + c.parsed;
    File f;
    ASSERT_TRUE(OpenRead(path, &f).ok());
    mp4Leftover left;
    ASSERT_TRUE(mp4LeftoverOf(f, p, &left).ok());
    EXPECT_EQ(left.TailBytes, static_cast<int64_t>(c.tail.size()));
    EXPECT_EQ(left.OpenBytes, c.open);
    EXPECT_EQ(left.TailZeros, c.zeros);
    EXPECT_EQ(left.Unexplained, c.unexplained);
    EXPECT_EQ(left.UnexplainedAt, c.unexplained_at);
  }
}

// A walk that describes what it left out is taken at its word: gaps in the
// middle weigh as the tail does.
TEST(RescueLeftoverTest, GapsAndATailTheWalkDescribes) {
  TempDir dir;
  const std::string path = dir.Join("clip.mp4");
  WriteFileOrDie(path, Noise(20000));
  mp4RescuePlan p;
  p.Site.MediaEnd = 20000;
  p.Ref.Stream.LengthSize = 4;
  p.Found.End = 18000;
  p.Found.Gaps = {{1000, 4096, 4096}, {9000, 3000, 1000}};
  p.Found.Tail = {18000, 2000, 500};
  p.Found.OpenBytes = 300;
  File f;
  ASSERT_TRUE(OpenRead(path, &f).ok());
  mp4Leftover left;
  ASSERT_TRUE(mp4LeftoverOf(f, p, &left).ok());
  EXPECT_EQ(left.Gaps, 2);
  EXPECT_EQ(left.GapBytes, 7096);
  EXPECT_EQ(left.GapZeros, 5096);
  EXPECT_EQ(left.TailUnexplained(), 1200);
  EXPECT_EQ(left.Unexplained, 2000 + 1200);
  EXPECT_EQ(left.UnexplainedAt, 9000);

  // Whole pictures left out for want of a place are neither zeros nor what
  // the walk could not explain: in a gap, between samples (counted with the
  // gaps) and in the tail, where the open sample can only follow them.
  p.Found.OpenBytes = 0;
  p.Found.Unplaced = {{9000, 2000}, {13000, 700}, {18000, 1500}};
  ASSERT_TRUE(mp4LeftoverOf(f, p, &left).ok());
  EXPECT_EQ(left.GapBytes, 7096 + 700);
  EXPECT_EQ(left.GapPictures, 2);
  EXPECT_EQ(left.GapPictureBytes, 2700);
  EXPECT_EQ(left.GapUnexplained(), 0);
  EXPECT_EQ(left.TailPictures, 1);
  EXPECT_EQ(left.TailPictureBytes, 1500);
  EXPECT_EQ(left.TailZeros, 500);
  EXPECT_EQ(left.TailUnexplained(), 0);
  EXPECT_EQ(left.Unexplained, 0);
  EXPECT_EQ(left.UnexplainedAt, -1);
}

TEST(RescueLeftoverTest, MoreThanTheBoundIsNoInPlaceRescue) {
  mp4Leftover left;
  left.Unexplained = kMp4MostUnexplained;
  left.UnexplainedAt = 123456;
  EXPECT_TRUE(mp4CheckExplained(left).ok());
  left.Unexplained++;
  const std::string why = mp4CheckExplained(left).message();
  EXPECT_NE(why.find("1,048,577 bytes of the media, from offset 123,456 on"), std::string::npos)
      << why;
  EXPECT_NE(why.find("--copy"), std::string::npos);
  EXPECT_NE(why.find("--force"), std::string::npos);
}

// A recording in its states before and after a rescue, as a rescue site and
// through an undo.
class RescueSiteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::RecordingPlan plan = test::SmallRecording();
    plan.after_moov = {};
    rec_ = test::BuildRecording(plan);
    whole_ = test::RecordingBytes(plan);
    // Cut short: the index never written, the size field 0.
    cut_.assign(whole_.begin(), whole_.begin() + static_cast<int64_t>(rec_.moov_off));
    PutU32(cut_.data() + rec_.mdat_off, 0);
    path_ = dir_.Join("clip.mp4");
  }

  mp4RescueSite SiteOf(const Bytes& file) {
    WriteFileOrDie(path_, file);
    File f;
    EXPECT_TRUE(OpenRead(path_, &f).ok());
    mp4RescueSite site;
    EXPECT_TRUE(mp4RescueSiteOf(f, &site).ok());
    return site;
  }

  // The cut file as a rescue leaves it: its size field set, an index with
  // the record appended, which says the field was set to recorded.
  Bytes Rescued(const Bytes& recorded) {
    mp4RescueRecord r;
    r.LenBefore = static_cast<int64_t>(cut_.size());
    r.MediaStart = static_cast<int64_t>(rec_.mdat_off + 8);
    r.MediaEnd = r.LenBefore;
    r.Edits = {{static_cast<int64_t>(rec_.mdat_off), {0, 0, 0, 0}, recorded}};
    r.Reference = "ref.mp4";
    r.Tool = "1.0.2";
    Bytes moov = rec_.moov;
    EXPECT_TRUE(mp4AppendToMoov(mp4RescueRecordBox(r), &moov).ok());
    Bytes file = Cat({cut_, moov});
    const Bytes field = Field();
    std::copy(field.begin(), field.end(), file.begin() + static_cast<int64_t>(rec_.mdat_off));
    return file;
  }
  Bytes Field() const {
    Bytes b(4);
    PutU32(b.data(), static_cast<uint32_t>(rec_.moov_off - rec_.mdat_off));
    return b;
  }

  TempDir dir_;
  std::string path_;
  test::Recording rec_;
  Bytes whole_, cut_;
};

TEST_F(RescueSiteTest, WhatAFileIsToARescue) {
  mp4RescueSite site = SiteOf(cut_);
  EXPECT_EQ(site.Kind, mp4SiteKind::kCutShort);
  EXPECT_EQ(site.MediaEnd, static_cast<int64_t>(cut_.size()));
  EXPECT_EQ(site.IndexOff, -1);

  EXPECT_EQ(SiteOf(whole_).Kind, mp4SiteKind::kIntact);

  // The index cut in its middle, as a torn rewrite leaves it: the walk
  // ends where the index begins, which the rescue sets aside.
  Bytes torn(whole_.begin(), whole_.begin() + static_cast<int64_t>(rec_.moov_off + rec_.moov.size() / 2));
  PutU32(torn.data() + rec_.moov_off, static_cast<uint32_t>(rec_.moov.size() / 2));
  site = SiteOf(torn);
  EXPECT_EQ(site.Kind, mp4SiteKind::kDamagedIndex) << site.Why;
  EXPECT_EQ(site.IndexOff, static_cast<int64_t>(rec_.moov_off));
  EXPECT_EQ(site.MediaEnd, static_cast<int64_t>(rec_.moov_off));
  EXPECT_FALSE(site.Why.empty());

  site = SiteOf(Rescued(Field()));
  ASSERT_EQ(site.Kind, mp4SiteKind::kRescued);
  EXPECT_EQ(site.Head.FileSize, static_cast<int64_t>(cut_.size()));
  EXPECT_EQ(site.Record.Reference, "ref.mp4");

  // A record the file does not match (its edit not as the record says) is
  // no rescue that can be taken back.
  EXPECT_EQ(SiteOf(Rescued({0, 0, 0, 9})).Kind, mp4SiteKind::kIntact);

  EXPECT_EQ(SiteOf(Noise(3000)).Kind, mp4SiteKind::kOther);
}

// A rescued index was built from another reference, and its record would
// pass into the index built from it: only what the device wrote is a
// reference.
TEST_F(RescueSiteTest, ARescuedRecordingIsNoReference) {
  mp4Reference ref;
  WriteFileOrDie(path_, whole_);
  Error err = mp4OpenReference(path_, &ref);
  ASSERT_TRUE(err.ok()) << err.message();
  WriteFileOrDie(path_, Rescued(Field()));
  EXPECT_EQ(mp4OpenReference(path_, &ref).message(),
            "its index was rebuilt by a rescue, not written by the device");
}

TEST_F(RescueSiteTest, UndoReturnsTheFileByteForByte) {
  const Bytes rescued = Rescued(Field());
  mp4RescueSite site = SiteOf(rescued);
  ASSERT_EQ(site.Kind, mp4SiteKind::kRescued);
  mp4Target target{path_, {}};
  ASSERT_TRUE(Stat(path_, &target.Seen).ok());
  Error err = mp4WriteUndo(target, site);
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(ReadFileOrDie(path_), cut_);
  EXPECT_FALSE(test::FileExists(mp4SidecarPath(path_)));
}

}  // namespace
}  // namespace tavrel
