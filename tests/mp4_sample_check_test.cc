// Whether the sample tables agree and place every sample in the media: each
// way a torn or broken table can go wrong, beside the healthy forms next
// to it.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "fixture.h"
#include "mp4/sample_check.h"

namespace tavrel {
namespace {

using test::Cat;
using test::FullBox;
using test::U32s;

// SmallRecording with its media from byte 40: video chunks of 5 samples of
// 1000 bytes at 40 and 6540, audio chunks of 5 of 300 at 5040 and 11540;
// the media ends at 13040.
constexpr uint64_t kMediaStart = 40;
// Each chunk pair takes 5 * 1000 + 5 * 300 = 6500 bytes, and two pairs from byte 40 end at 13040.
// The end is exclusive: the second audio chunk, 11540 + 1500, reaches it exactly and still fits.
constexpr uint64_t kMediaEnd = 13040;
// Passed straight to mp4CheckSamples as the index position. It decides a case only when the media
// list is empty: a chunk may then end at 20000 but not beyond it.
constexpr uint64_t kIndexOff = 20000;

// trak counts from 0 here, while the expected messages count tracks from 1. The result points into
// moov's own tree, so a change made through it changes that moov.
mp4Atom* Table(mp4Atom* moov, size_t trak, const char* type) {
  return moov->FindAll("trak")[trak]->Find(std::string("mdia/minf/stbl/") + type);
}

// Replaces a table of a trak (0 video, 1 audio) with another box.
void Swap(mp4Atom* moov, size_t trak, const char* type, const Bytes& box) {
  // The parent is looked up rather than the table, because the child pointer itself is replaced.
  // The match is on the old type, so the new box may have another one, as when co64 takes the
  // place of stco.
  mp4Atom* stbl = moov->FindAll("trak")[trak]->Find("mdia/minf/stbl");
  for (mp4AtomPtr& c : *stbl->Children) {
    if (c->Typ == type) c = test::ParseOne(box);
  }
}

// The word at index i of a table's body.
void SetWord(mp4Atom* moov, size_t trak, const char* type, size_t i, uint32_t v) {
  // Word 0 is version and flags and word 1 the entry count, so in stco word 2 is the offset of
  // chunk 1 and word 3 that of chunk 2.
  PutU32(&Table(moov, trak, type)->Payload[4 * i], v);
}

Bytes Stsc(const std::vector<test::StscEntry>& entries) { return test::Stsc(entries); }

// An edit may break only the placing of samples, not the structure of the index, since
// mp4CheckIndex must still pass after it.
TEST(SampleCheckTest, TablesThatCannotPlaceTheirSamplesAndHealthyOnesBeside) {
  using Edit = std::function<void(mp4Atom*)>;
  const std::vector<mp4ByteRange> media = {{kMediaStart, kMediaEnd}};
  struct Case {
    const char* name;
    Edit edit;
    // Empty stands for a file without a media box, where chunks are held against the index offset
    // instead.
    std::vector<mp4ByteRange> media;
    // The whole message, compared exactly; empty means the tables must be accepted.
    std::string want;
  };
  const std::string v = "track 1: ", a = "track 2: ";
  // The run lengths are weighed against 10 samples in 2 chunks: 4 per chunk hold only 8, and 10
  // per chunk leave nothing for chunk 2. With 6 per chunk the last one holds the remaining 4,
  // which is allowed.
  const Case cases[] = {
      {"as written", [](mp4Atom*) {}, media, ""},
      {"as written, no media box", [](mp4Atom*) {}, {}, ""},
      {"a chunk offset that reads \"trak\"",
       [](mp4Atom* m) { SetWord(m, 0, "stco", 3, 0x7472616b); }, media,
       v + "chunk 2 (offset 1953653099, 5000 bytes) lies in no mdat"},
      {"a chunk running into the index of a file without media box",
       [](mp4Atom* m) { SetWord(m, 0, "stco", 3, kIndexOff - 4999); }, {},
       v + "chunk 2 (offset 15001, 5000 bytes) does not lie before the index (offset 20000)"},
      {"a chunk ending at the index of a file without media box",
       [](mp4Atom* m) { SetWord(m, 0, "stco", 3, kIndexOff - 5000); }, {}, ""},
      {"an audio chunk ending a byte past the media",
       [](mp4Atom* m) { SetWord(m, 1, "stco", 3, kMediaEnd - 1499); }, media,
       a + "chunk 2 (offset 11541, 1500 bytes) lies in no mdat"},
      {"a chunk in front of the media",
       [](mp4Atom* m) { SetWord(m, 1, "stco", 2, kMediaStart - 1); }, media,
       a + "chunk 1 (offset 39, 1500 bytes) lies in no mdat"},
      {"media in two boxes, each chunk inside one",
       [](mp4Atom*) {}, {{kMediaStart, 6540}, {6540, kMediaEnd}}, ""},
      {"a chunk across the header of a second media box",
       [](mp4Atom*) {}, {{kMediaStart, 6000}, {6008, kMediaEnd}},
       a + "chunk 1 (offset 5040, 1500 bytes) lies in no mdat"},
      {"64-bit chunk offsets",
       [](mp4Atom* m) { Swap(m, 1, "stco", test::Co64({5040, 11540})); }, media, ""},
      {"a 64-bit chunk offset past every media",
       [](mp4Atom* m) { Swap(m, 1, "stco", test::Co64({5040, uint64_t{1} << 40})); }, media,
       a + "chunk 2 (offset 1099511627776, 1500 bytes) lies in no mdat"},
      {"media in another file",
       [](mp4Atom* m) {
         // The same offset is refused in an earlier case; here it must pass, because the data
         // reference below points outside the file.
         SetWord(m, 0, "stco", 3, 0x7472616b);
         mp4Atom* dref = m->FindAll("trak")[0]->Find("mdia/minf/dinf/dref");
         // One entry whose flags are 0: the flag for media in the same file is unset, so the
         // location "x" counts.
         dref->Payload = Cat({U32s({0, 1}), FullBox("url ", 0, 0, Bytes{'x', 0})});
       },
       media, ""},
      {"no sample-to-chunk entry", [](mp4Atom* m) { Swap(m, 0, "stsc", Stsc({})); }, media,
       v + "stsc has no entries for its 10 samples"},
      {"the first run starting at chunk 2",
       [](mp4Atom* m) { Swap(m, 0, "stsc", Stsc({{2, 5}})); }, media,
       v + "stsc entry 1 starts at chunk 2, not at chunk 1"},
      {"a run going back",
       [](mp4Atom* m) { Swap(m, 0, "stsc", Stsc({{1, 5}, {2, 5}, {1, 5}})); }, media,
       v + "stsc entry 3 starts at chunk 1, before the previous entry's chunk 2"},
      {"a run past the last chunk",
       [](mp4Atom* m) { Swap(m, 0, "stsc", Stsc({{1, 5}, {3, 5}})); }, media,
       v + "stsc entry 2 starts at chunk 3, but there are only 2 chunks"},
      {"a sample description that is not there",
       [](mp4Atom* m) { Swap(m, 0, "stsc", Stsc({{1, 5, 2}})); }, media,
       v + "stsc entry 1 names sample entry 2, but stsd has 1"},
      {"chunks holding fewer samples than there are",
       [](mp4Atom* m) { Swap(m, 0, "stsc", Stsc({{1, 4}})); }, media,
       v + "its 2 chunks hold 8 samples, stsz counts 10"},
      {"a chunk after the last sample",
       [](mp4Atom* m) { Swap(m, 0, "stsc", Stsc({{1, 10}})); }, media,
       v + "its 10 samples run out before chunk 2"},
      {"a last chunk holding fewer samples than its run says",
       [](mp4Atom* m) { Swap(m, 0, "stsc", Stsc({{1, 6}})); }, media, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Parsed anew for each case, so no edit carries over into the next.
    mp4AtomPtr moov = test::ParseOne(test::BuildMoov(test::SmallRecording(), kMediaStart));
    ASSERT_NE(moov, nullptr);
    c.edit(moov.get());
    ASSERT_TRUE(mp4CheckIndex(*moov).ok()) << mp4CheckIndex(*moov).message();
    std::vector<mp4Track> tracks(2);
    for (size_t i = 0; i < 2; i++) {
      // Made after the edit, so that the tracks are read from the changed tables.
      ASSERT_TRUE(mp4NewTrack(moov->FindAll("trak")[i], &tracks[i]).ok());
    }
    EXPECT_EQ(mp4CheckSamples(tracks, c.media, kIndexOff).message(), c.want);
  }
}

}  // namespace
}  // namespace tavrel
