/*
 * Tests how the head of a file is sorted into damaged, intact or other, and which files count as a
 * recording cut short by the device. Heads() builds byte images in memory and pairs them with the
 * expected verdict; ReadDamaged writes one to a temporary directory, opens it and compares what
 * mp4ReadDamaged reports. IsCutShort puts the narrower question of mp4IsCutShort to whole files,
 * and DeviceBrands feeds bare ftyp payloads to the brand check. The expected offsets rest on the
 * default ftyp being 32 bytes long, so a change to that fixture moves them.
 */
#include "mp4/damaged.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "fixture.h"
#include "platform/fs.h"
#include "test_util.h"

namespace tavrel {
namespace {

using test::Box;
using test::Cat;
using test::RecordingPlan;

// Media bytes that are neither zeros nor boxes, as a cut recording holds.
Bytes Media(size_t n) {
  // The pattern starts 5A 7F 10 35, which read as a box size is about 1.5 billion, so a walk that
  // lands on its first byte runs far past these small files.
  Bytes b(n);
  for (size_t i = 0; i < n; i++) b[i] = static_cast<uint8_t>(0x5A ^ (i * 37));
  return b;
}

// Headers filled at their size: g++ 12 warns falsely about small vectors
// grown by appending.
Bytes Mdat32(uint32_t size) {
  Bytes b(8);
  PutU32(b.data(), size);
  std::memcpy(b.data() + 4, "mdat", 4);
  return b;
}

// A 32-bit size of 1 says that the real size follows the type as 64 bits, which makes the header
// 16 bytes long instead of 8.
Bytes Mdat64(uint64_t size) {
  Bytes b(16);
  PutU32(b.data(), 1);
  std::memcpy(b.data() + 4, "mdat", 4);
  PutU64(b.data() + 8, size);
  return b;
}

// One file image with the verdict expected for it. Fields that do not belong to the kind keep
// neutral values and are not compared.
struct HeadCase {
  const char* name;
  Bytes file;
  mp4HeadKind kind;
  // For kDamaged: where the media box is, its header and its size field.
  int64_t mdat_off = 0;
  int64_t header = 8;
  uint64_t stored = 0;
  // For kOther: a piece of the reason.
  std::string why;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the name where it would
// otherwise dump the raw bytes of the parameter.
void PrintTo(const HeadCase& c, std::ostream* os) { *os << c.name; }

HeadCase Damaged(const char* name, Bytes file, int64_t mdat_off, int64_t header, uint64_t stored) {
  return {name, std::move(file), mp4HeadKind::kDamaged, mdat_off, header, stored, ""};
}
HeadCase Intact(const char* name, Bytes file) {
  return {name, std::move(file), mp4HeadKind::kIntact, 0, 8, 0, ""};
}
// The reason is matched as a substring, so its wording may change around the piece given here.
HeadCase Other(const char* name, Bytes file, std::string why) {
  return {name, std::move(file), mp4HeadKind::kOther, 0, 8, 0, std::move(why)};
}

std::vector<HeadCase> Heads() {
  const Bytes ftyp = test::Ftyp();  // 32 bytes
  const Bytes media = Media(1000);
  const uint32_t whole = 8 + 1000;
  std::vector<HeadCase> c;
  c.push_back(Damaged("size 0", Cat({ftyp, Mdat32(0), media}), 32, 8, 0));
  c.push_back(Damaged("placeholder 8", Cat({ftyp, Mdat32(8), media}), 32, 8, 8));
  // The claimed end, 32 + 408 = 440, falls 400 bytes into the media, where no box starts.
  c.push_back(Damaged("stale, inside the data", Cat({ftyp, Mdat32(8 + 400), media}),
               32, 8, 408));
  c.push_back(Damaged("stale, past the end", Cat({ftyp, Mdat32(whole + 5000), media}),
               32, 8, whole + 5000));
  // A media box that ends exactly at the end of the file is well formed, yet the file is damaged
  // because no index follows.
  c.push_back(Damaged("exact to the end", Cat({ftyp, Mdat32(whole), media}), 32, 8,
               whole));
  c.push_back(Damaged("size smaller than a header", Cat({ftyp, Mdat32(3), media}),
               32, 8, 3));
  c.push_back(Damaged("64-bit size 0", Cat({ftyp, Mdat64(0), media}), 32, 16, 0));
  c.push_back(Damaged("64-bit exact", Cat({ftyp, Mdat64(16 + 1000), media}), 32,
               16, 1016));
  // All ones is -1 as a signed number and wraps once an offset is added, so the stored size is
  // compared unsigned.
  c.push_back(Damaged("64-bit placeholder", Cat({ftyp, Mdat64(~uint64_t{0}), media}),
               32, 16, ~uint64_t{0}));
  c.push_back(Damaged("free, skip and wide before", Cat({ftyp, test::Free(20), Box("skip", {}),
                                                  Box("wide", {}), Mdat32(0), media}),
               32 + 28 + 8 + 8, 8, 0));
  // A stale size that lands on a box header inside the data: the chain it
  // starts leads to no index.
  c.push_back(Damaged("stale, onto a free box", Cat({ftyp, Mdat32(8 + 16), Media(16), test::Free(8),
                                              Box("mdat", Media(50))}),
               32, 8, 24));

  RecordingPlan plan = test::SmallRecording();
  c.push_back(Intact("index after the media", test::RecordingBytes(plan)));
  plan.after_moov = {test::Free(8)};
  plan.before_mdat = {test::Free(8)};
  c.push_back(Intact("index after the media and padding", test::RecordingBytes(plan)));
  RecordingPlan gap = test::SmallRecording();
  Bytes intact = test::RecordingBytes(gap);
  test::Recording r = test::BuildRecording(gap);
  // A free box between the media and the index.
  Bytes spaced(intact.begin(), intact.begin() + static_cast<long>(r.moov_off));
  // The 12-byte free box pushes the index back, while the media in front of it keeps its offsets.
  spaced = Cat({spaced, test::Free(4), r.moov});
  c.push_back(Intact("free box between media and index", spaced));
  // Start again from a fresh plan, or the padding set above would carry over into this case.
  plan = test::SmallRecording();
  plan.moov_first = true;
  c.push_back(Intact("index first", test::RecordingBytes(plan)));

  c.push_back(Other("empty file", {}, "too short"));
  c.push_back(Other("no ftyp", Cat({Mdat32(0), media}), "ftyp"));
  // The header still claims 32 bytes, of which 20 are there.
  c.push_back(Other("ftyp cut short", Bytes(ftyp.begin(), ftyp.begin() + 20), "ftyp box is incomplete"));
  c.push_back(Other("ftyp only", ftyp, "ends before"));
  c.push_back(Other("mdat header cut", Cat({ftyp, Bytes{0, 0, 0, 0, 'm', 'd'}}), "ends before"));
  // A size of 1 asks for a 16-byte header, and the file ends after 10 bytes of it.
  c.push_back(Other("64-bit mdat header cut", Cat({ftyp, Bytes{0, 0, 0, 1, 'm', 'd', 'a', 't', 0, 0}}),
               "mdat"));
  c.push_back(Other("another box before mdat", Cat({ftyp, Box("uuid", Bytes(16, 1)), Mdat32(0), media}),
               "uuid"));
  c.push_back(Other("padding, then the end", Cat({ftyp, Box("free", {})}), "ends before"));
  Bytes past = Cat({ftyp, test::Free(4)});
  // Offset 32 is the size field of the free box; 5000 reaches far past the 44-byte file.
  PutU32(past.data() + 32, 5000);
  c.push_back(Other("padding size past the end", past, "free"));
  return c;
}

class ReadDamaged : public testing::TestWithParam<HeadCase> {};

TEST_P(ReadDamaged, KindAndFields) {
  const HeadCase& c = GetParam();
  test::TempDir dir;
  const std::string path = dir.Join("clip.mp4");
  test::WriteFileOrDie(path, c.file);
  File f;
  ASSERT_TRUE(OpenRead(path, &f).ok());
  mp4Damaged d;
  mp4HeadKind kind;
  std::string why;
  // Even an empty or foreign file returns ok: the verdict comes back in kind and why, not as an
  // error.
  ASSERT_TRUE(mp4ReadDamaged(f, &d, &kind, &why).ok());
  ASSERT_EQ(kind, c.kind) << why;
  if (c.kind == mp4HeadKind::kDamaged) {
    EXPECT_EQ(d.FileSize, static_cast<int64_t>(c.file.size()));
    EXPECT_EQ(d.MdatOff, c.mdat_off);
    EXPECT_EQ(d.MdatHeader, c.header);
    EXPECT_EQ(d.DataStart, c.mdat_off + c.header);
    EXPECT_EQ(d.StoredSize, c.stored);
    EXPECT_EQ(d.MajorBrand, "isom");
  }
  if (c.kind == mp4HeadKind::kOther) {
    EXPECT_NE(why.find(c.why), std::string::npos) << why;
  }
}

INSTANTIATE_TEST_SUITE_P(Heads, ReadDamaged, testing::ValuesIn(Heads()),
                         [](const testing::TestParamInfo<HeadCase>& i) {
                           // GoogleTest accepts only letters, digits and underscores here and
                           // wants unique names, so "64-bit size 0" becomes 64_bit_size_0. Two
                           // case names that differ only in punctuation would collide.
                           std::string n;
                           for (char ch : std::string(i.param.name)) {
                             n += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                           }
                           return n;
                         });

// Cut short, as every command calls it: the device's brands, media, and no
// index.  Another maker's file of that shape is none of its recordings.
TEST(IsCutShort, TheDevicesMediaWithoutIndex) {
  const Bytes media = Media(1000);
  struct {
    const char* name;
    Bytes file;
    bool want;
  } cases[] = {
      {"the device's, cut", Cat({test::Ftyp(), Mdat32(0), media}), true},
      {"another maker's, cut", Cat({test::Ftyp("isom", 0x200, {"isom", "mp41"}), Mdat32(0), media}),
       false},
      {"whole", test::RecordingBytes(test::SmallRecording()), false},
      {"no ftyp", Cat({Mdat32(0), media}), false},
  };
  test::TempDir dir;
  for (const auto& c : cases) {
    const std::string path = dir.Join("clip.mp4");
    test::WriteFileOrDie(path, c.file);
    File f;
    ASSERT_TRUE(OpenRead(path, &f).ok());
    mp4Damaged d;
    EXPECT_EQ(mp4IsCutShort(f, &d), c.want) << c.name;
    // The position is checked only for a file accepted as cut short; 32 is the length of the ftyp
    // in front of the media box.
    if (c.want) {
      EXPECT_EQ(d.MdatOff, 32) << c.name;
    }
  }
}

TEST(DeviceBrands, NeedIsomAndQt) {
  // Drops the 8-byte box header, leaving the major brand at 0, the minor version at 4 and the
  // compatible brands from 8 on.
  auto payload = [](const std::string& major, const std::vector<std::string>& compat) {
    Bytes f = test::Ftyp(major, 0x200, compat);
    return Bytes(f.begin() + 8, f.end());
  };
  struct {
    Bytes p;
    bool want;
  } cases[] = {
      {payload("isom", {"isom", "iso2", "mp41", "qt  "}), true},
      {payload("isom", {"qt  "}), true},
      {payload("isom", {"isom", "mp41"}), false},
      {payload("qt  ", {"isom", "qt  "}), false},
      {payload("isom", {}), false},
      {Bytes{'i', 's', 'o', 'm'}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(mp4DeviceBrands(c.p.data(), c.p.size()), c.want);
  // The minor version is not a compatible brand.
  Bytes minor = payload("isom", {"isom"});
  // Bytes 4 to 7 hold the minor version, so a scan that started there instead of at 8 would
  // wrongly find the brand.
  std::memcpy(minor.data() + 4, "qt  ", 4);
  EXPECT_FALSE(mp4DeviceBrands(minor.data(), minor.size()));
}

}  // namespace
}  // namespace tavrel
