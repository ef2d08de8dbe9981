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
constexpr uint64_t kMediaEnd = 13040;
constexpr uint64_t kIndexOff = 20000;

mp4Atom* Table(mp4Atom* moov, size_t trak, const char* type) {
  return moov->FindAll("trak")[trak]->Find(std::string("mdia/minf/stbl/") + type);
}

// Replaces a table of a trak (0 video, 1 audio) with another box.
void Swap(mp4Atom* moov, size_t trak, const char* type, const Bytes& box) {
  mp4Atom* stbl = moov->FindAll("trak")[trak]->Find("mdia/minf/stbl");
  for (mp4AtomPtr& c : *stbl->Children) {
    if (c->Typ == type) c = test::ParseOne(box);
  }
}

// The word at index i of a table's body.
void SetWord(mp4Atom* moov, size_t trak, const char* type, size_t i, uint32_t v) {
  PutU32(&Table(moov, trak, type)->Payload[4 * i], v);
}

Bytes Stsc(const std::vector<test::StscEntry>& entries) { return test::Stsc(entries); }

TEST(SampleCheckTest, TablesThatCannotPlaceTheirSamplesAndHealthyOnesBeside) {
  using Edit = std::function<void(mp4Atom*)>;
  const std::vector<mp4ByteRange> media = {{kMediaStart, kMediaEnd}};
  struct Case {
    const char* name;
    Edit edit;
    std::vector<mp4ByteRange> media;
    std::string want;
  };
  const std::string v = "第 1 个 trak 的", a = "第 2 个 trak 的";
  const Case cases[] = {
      {"as written", [](mp4Atom*) {}, media, ""},
      {"as written, no media box", [](mp4Atom*) {}, {}, ""},
      {"a chunk offset that reads \"trak\"",
       [](mp4Atom* m) { SetWord(m, 0, "stco", 3, 0x7472616b); }, media,
       v + "第 2 个 chunk(偏移 1953653099，5000 字节)不在任何 mdat 之内"},
      {"a chunk running into the index of a file without media box",
       [](mp4Atom* m) { SetWord(m, 0, "stco", 3, kIndexOff - 4999); }, {},
       v + "第 2 个 chunk(偏移 15001，5000 字节)不在索引(偏移 20000)之前"},
      {"a chunk ending at the index of a file without media box",
       [](mp4Atom* m) { SetWord(m, 0, "stco", 3, kIndexOff - 5000); }, {}, ""},
      {"an audio chunk ending a byte past the media",
       [](mp4Atom* m) { SetWord(m, 1, "stco", 3, kMediaEnd - 1499); }, media,
       a + "第 2 个 chunk(偏移 11541，1500 字节)不在任何 mdat 之内"},
      {"a chunk in front of the media",
       [](mp4Atom* m) { SetWord(m, 1, "stco", 2, kMediaStart - 1); }, media,
       a + "第 1 个 chunk(偏移 39，1500 字节)不在任何 mdat 之内"},
      {"media in two boxes, each chunk inside one",
       [](mp4Atom*) {}, {{kMediaStart, 6540}, {6540, kMediaEnd}}, ""},
      {"a chunk across the header of a second media box",
       [](mp4Atom*) {}, {{kMediaStart, 6000}, {6008, kMediaEnd}},
       a + "第 1 个 chunk(偏移 5040，1500 字节)不在任何 mdat 之内"},
      {"64-bit chunk offsets",
       [](mp4Atom* m) { Swap(m, 1, "stco", test::Co64({5040, 11540})); }, media, ""},
      {"a 64-bit chunk offset past every media",
       [](mp4Atom* m) { Swap(m, 1, "stco", test::Co64({5040, uint64_t{1} << 40})); }, media,
       a + "第 2 个 chunk(偏移 1099511627776，1500 字节)不在任何 mdat 之内"},
      {"media in another file",
       [](mp4Atom* m) {
         SetWord(m, 0, "stco", 3, 0x7472616b);
         mp4Atom* dref = m->FindAll("trak")[0]->Find("mdia/minf/dinf/dref");
         dref->Payload = Cat({U32s({0, 1}), FullBox("url ", 0, 0, Bytes{'x', 0})});
       },
       media, ""},
      {"no sample-to-chunk entry", [](mp4Atom* m) { Swap(m, 0, "stsc", Stsc({})); }, media,
       v + " stsc 没有条目，却有 10 个样本"},
      {"the first run starting at chunk 2",
       [](mp4Atom* m) { Swap(m, 0, "stsc", Stsc({{2, 5}})); }, media,
       v + " stsc 第 1 项从第 2 个 chunk 开始，不是第 1 个"},
      {"a run going back",
       [](mp4Atom* m) { Swap(m, 0, "stsc", Stsc({{1, 5}, {2, 5}, {1, 5}})); }, media,
       v + " stsc 第 3 项从第 1 个 chunk 开始，退到了前一项的第 2 个之前"},
      {"a run past the last chunk",
       [](mp4Atom* m) { Swap(m, 0, "stsc", Stsc({{1, 5}, {3, 5}})); }, media,
       v + " stsc 第 2 项从第 3 个 chunk 开始，但只有 2 个 chunk"},
      {"a sample description that is not there",
       [](mp4Atom* m) { Swap(m, 0, "stsc", Stsc({{1, 5, 2}})); }, media,
       v + " stsc 第 1 项引用第 2 个样本描述，stsd 只有 1 个"},
      {"chunks holding fewer samples than there are",
       [](mp4Atom* m) { Swap(m, 0, "stsc", Stsc({{1, 4}})); }, media,
       v + " 2 个 chunk 只装下 8 个样本，stsz 有 10 个"},
      {"a chunk after the last sample",
       [](mp4Atom* m) { Swap(m, 0, "stsc", Stsc({{1, 10}})); }, media,
       v + " 10 个样本在第 2 个 chunk 之前就已分完"},
      {"a last chunk holding fewer samples than its run says",
       [](mp4Atom* m) { Swap(m, 0, "stsc", Stsc({{1, 6}})); }, media, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    mp4AtomPtr moov = test::ParseOne(test::BuildMoov(test::SmallRecording(), kMediaStart));
    ASSERT_NE(moov, nullptr);
    c.edit(moov.get());
    ASSERT_TRUE(mp4CheckIndex(*moov).ok()) << mp4CheckIndex(*moov).message();
    std::vector<mp4Track> tracks(2);
    for (size_t i = 0; i < 2; i++) {
      ASSERT_TRUE(mp4NewTrack(moov->FindAll("trak")[i], &tracks[i]).ok());
    }
    EXPECT_EQ(mp4CheckSamples(tracks, c.media, kIndexOff).message(), c.want);
  }
}

}  // namespace
}  // namespace tavrel
