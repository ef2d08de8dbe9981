#include "mp4/atom.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "fixture.h"
#include "test_util.h"

namespace tavrel {
namespace {

using test::Box;
using test::Cat;
using test::Container;
using test::RecordingPlan;
using test::TempDir;
using test::U32s;
using test::HeldBytes;
using test::ParseOne;
using test::Types;

TEST(AtomTree, RealisticIndexesSerializeBackByteForByte) {
  RecordingPlan device = test::DeviceRecording(30);
  RecordingPlan avc = test::SmallRecording();
  avc.video_codec = "avc1";
  avc.codec_config.clear();
  avc.video_ctts = {{5, 2002}, {5, 0}};
  RecordingPlan v1 = test::SmallRecording();
  v1.mvhd_version = 1;
  v1.mdhd_version = 1;
  v1.mp4a_version = 1;
  RecordingPlan v2 = test::SmallRecording();
  v2.mp4a_version = 2;
  v2.video_codec = "hev1";
  v2.extra_moov = {Box("uuid", Bytes(20, 7))};
  for (const RecordingPlan& plan : {device, avc, v1, v2}) {
    // Offsets past 4 GB give co64 tables.
    for (uint64_t media_start : {uint64_t{40}, uint64_t{5} << 30}) {
      Bytes moov = test::BuildMoov(plan, media_start);
      mp4AtomPtr tree = ParseOne(moov);
      ASSERT_NE(tree, nullptr);
      EXPECT_EQ(tree->Size(), moov.size());
      EXPECT_EQ(tree->Serialize(), moov);
    }
  }
}

TEST(AtomTree, SampleEntriesOpenAtTheirPrefix) {
  Bytes hvc1 = test::VisualEntry("hvc1", 3840, 2160, {test::HvcC(test::HvcCPayload())});
  Bytes stsd = test::Stsd({hvc1});
  mp4AtomPtr a = ParseOne(stsd);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->Prefix.size(), 8u);
  ASSERT_NE(a->Find("hvc1/hvcC"), nullptr);
  const mp4Atom* entry = a->Find("hvc1");
  EXPECT_EQ(entry->Prefix.size(), 78u);
  EXPECT_EQ(GetU16(entry->Prefix.data() + 24), 3840);
  EXPECT_EQ(a->Find("hvc1/hvcC")->Payload, test::HvcCPayload());

  struct Case {
    const char* name;
    Bytes box;
    bool leaf;
    size_t prefix;
  };
  Bytes esds = test::Esds(48000, 2);
  const Case cases[] = {
      {"mp4a v0", test::SoundEntry("mp4a", 0, 48000, 2, {esds}), false, 28},
      {"mp4a v1", test::SoundEntry("mp4a", 1, 48000, 2, {esds}), false, 44},
      {"mp4a v2", test::SoundEntry("mp4a", 2, 48000, 2, {esds}), false, 64},
      {"9-byte mp4a", Box("mp4a", Bytes(9, 0)), true, 0},
      {"raw with space", test::SoundEntry("raw ", 0, 8000, 1, {esds}), false, 28},
      {"raw without it", test::SoundEntry("raw_", 0, 8000, 1, {esds}), true, 0},
      {"empty stsd", test::Stsd({}), false, 8},
      {"meta is a leaf", Container("meta", {Box("hdlr", Bytes(24, 0))}), true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    mp4AtomPtr e = ParseOne(c.box);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(!e->isContainer(), c.leaf);
    EXPECT_EQ(e->Prefix.size(), c.prefix);
    if (!c.leaf && c.prefix > 8) {
      EXPECT_NE(e->Find("esds"), nullptr);
    }
    EXPECT_EQ(e->Serialize(), c.box);
  }
}

TEST(AtomTree, SoundEntryPrefixLength) {
  auto body = [](size_t len, uint16_t version) {
    Bytes b(len, 0);
    if (len >= 10) PutU16(&b[8], version);
    return b;
  };
  EXPECT_EQ(mp4SoundEntryPrefixLen(body(9, 0)), 28);
  EXPECT_EQ(mp4SoundEntryPrefixLen(body(10, 0)), 28);
  EXPECT_EQ(mp4SoundEntryPrefixLen(body(10, 1)), 44);
  EXPECT_EQ(mp4SoundEntryPrefixLen(body(10, 2)), 64);
  EXPECT_EQ(mp4SoundEntryPrefixLen(body(10, 3)), 28);
}

TEST(AtomTree, MalformedAndUnusualBoxes) {
  Bytes free8 = Box("free", Bytes(8, 1));
  Bytes overrun = U32s({64});  // claims more than its parent holds
  AppendStr(&overrun, "junk");
  struct Case {
    const char* name;
    Bytes in;
    Bytes out;  // what Serialize gives back
  };
  const Case cases[] = {
      // Bytes behind a container's last child are not kept.
      {"container trailing bytes", Box("udta", Cat({free8, Bytes(4, 0)})),
       Box("udta", free8)},
      // A child overrunning a container is dropped with what follows it.
      {"child overruns container", Box("udta", Cat({free8, overrun, free8})),
       Box("udta", free8)},
      // Inside a prefixed box the same bytes are kept as trailing bytes.
      {"child overruns stsd", Box("stsd", Cat({U32s({0, 2}), free8, overrun, free8})),
       Box("stsd", Cat({U32s({0, 2}), free8, overrun, free8}))},
      // Size 0 runs to the parent's end and is written back explicitly.
      {"size 0 in container", Box("udta", Cat({free8, U32s({0}), Bytes{'f', 'r', 'e', 'e', 9}})),
       Box("udta", Cat({free8, Box("free", Bytes{9})}))},
      // A 64-bit size that fits comes back with the 32-bit header.
      {"64-bit size 24", test::Box64("free", Bytes(8, 1)), free8},
      {"64-bit child in stsd", Box("stsd", Cat({U32s({0, 1}), test::Box64("free", Bytes(8, 1))})),
       Box("stsd", Cat({U32s({0, 1}), free8}))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    mp4AtomPtr a = ParseOne(c.in);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->Serialize(), c.out);
    EXPECT_EQ(a->Size(), c.out.size());
  }

  // Size 0 at top level runs to the end of the range; parsing stops at the
  // first box that does not fit and keeps what came before.
  Bytes top = Cat({free8, U32s({0}), Bytes{'m', 'd', 'a', 't', 1, 2, 3}});
  mp4AtomList list = mp4ParseAtoms(top, 0, top.size());
  ASSERT_EQ(Types(list), (std::vector<std::string>{"free", "mdat"}));
  EXPECT_EQ(list[1]->Payload, (Bytes{1, 2, 3}));
  const Bytes stops[] = {Cat({free8, U32s({4}), Bytes{'f', 'r', 'e', 'e'}}),
                         Cat({free8, U32s({1}), Bytes{'f', 'r', 'e', 'e', 0, 0, 0}}),
                         Cat({free8, U32s({17}), Bytes{'f', 'r', 'e', 'e', 0}})};
  for (const Bytes& b : stops) EXPECT_EQ(Types(mp4ParseAtoms(b, 0, b.size())), (std::vector<std::string>{"free"}));
}

TEST(AtomTree, HeaderGrowsPastFourGigabytes) {
  EXPECT_EQ(mp4BoxSize(4294967287u), 4294967295u);
  EXPECT_EQ(mp4BoxSize(4294967288u), 4294967304u);
  EXPECT_EQ(mp4BoxSize(0), 8u);
}

TEST(AtomTree, FindFollowsDirectChildrenOnly) {
  Bytes stbl = Container("stbl", {Box("stts", {1})});
  Bytes trak = Container("trak", {Container("mdia", {Box("hdlr", {})}),
                                  Container("mdia", {Container("minf", {stbl})})});
  mp4AtomPtr t = ParseOne(trak);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->Find("mdia/minf/stbl"), nullptr);  // only the first mdia is followed
  EXPECT_NE(t->Find("mdia/hdlr"), nullptr);
  EXPECT_EQ(t->Find("hdlr"), nullptr);  // not a direct child
  for (const char* self : {"", "/", "//"}) EXPECT_EQ(t->Find(self), t.get());
  EXPECT_EQ(t->Find("/mdia//hdlr/"), t->Find("mdia/hdlr"));
  EXPECT_EQ(t->Find("mdia/hdlr/x"), nullptr);  // below a leaf
  EXPECT_EQ(t->Find("mdia/hdlr")->Find(""), t->Find("mdia/hdlr"));
  EXPECT_EQ(Find(static_cast<mp4Atom*>(nullptr), "mdia"), nullptr);
  EXPECT_EQ(t->FindAll("mdia").size(), 2u);
  EXPECT_TRUE(t->FindAll("minf").empty());
  EXPECT_EQ(mp4SplitPath("/a//b/"), (std::vector<std::string_view>{"a", "b"}));
}

TEST(AtomTree, DeepNestingIsCutIntoAnOpaqueLeaf) {
  // 100,000 nested containers: recursion on this would overflow the stack.
  const int levels = 100000;
  Bytes b(8 * levels + 4, 0);
  for (int i = 0; i < levels; i++) {
    PutU32(&b[8 * i], static_cast<uint32_t>(b.size() - 8 * i));
    std::copy_n("udta", 4, &b[8 * i + 4]);
  }
  mp4AtomPtr a = ParseOne(b);
  ASSERT_NE(a, nullptr);
  int depth = 0;
  const mp4Atom* cur = a.get();
  while (cur->isContainer()) {
    ASSERT_EQ(cur->Children->size(), 1u);
    cur = cur->Children->front().get();
    depth++;
  }
  EXPECT_EQ(depth, kMp4MaxDepth);
  EXPECT_EQ(cur->Payload.size(), b.size() - 8 * (kMp4MaxDepth + 1));
  // The cut-off leaf keeps its bytes, so its ancestors keep their sizes.
  EXPECT_EQ(a->Serialize(), b);
  EXPECT_EQ(a->Size(), b.size());
}

TEST(AtomTree, IndexOfTooManyBoxesIsKeptWhole) {
  // Over 2^18 empty boxes in one container would cost far more memory as
  // atoms than as bytes.
  Bytes body;
  for (uint64_t i = 0; i <= kMp4MaxBoxes; i++) {
    Bytes b = Box("free", {});
    body.insert(body.end(), b.begin(), b.end());
  }
  Bytes moov = Container("moov", {Box("mvhd", Bytes(100, 0)), Box("udta", body)});
  mp4AtomPtr a = ParseOne(moov);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(a->Find("udta"), nullptr);
  EXPECT_FALSE(a->Find("udta")->isContainer());
  EXPECT_EQ(a->Serialize(), moov);

  // With room left for the moov and its two children, it is opened up.
  Bytes fits(body.begin(), body.end() - 4 * 8);
  mp4AtomPtr b = ParseOne(Container("moov", {Box("mvhd", Bytes(100, 0)), Box("udta", fits)}));
  EXPECT_TRUE(b->Find("udta")->isContainer());
}

TEST(AtomTree, ParsesShareNoBytes) {
  Bytes moov = test::BuildMoov(test::SmallRecording(), 40);
  mp4AtomPtr a = ParseOne(moov), b = ParseOne(moov);
  mp4Atom* stts = a->Find("trak/mdia/minf/stbl/stts");
  ASSERT_NE(stts, nullptr);
  mp4SttsSet(stts, {{1, 5}});
  EXPECT_EQ(b->Serialize(), moov);
  EXPECT_NE(a->Serialize(), moov);
}

// -------------------------------------------------------- whole-index check

// The moov bytes with extra bytes put at the end of the box at path (the
// first box of each type along it), every enclosing size grown to hold
// them.  The fixture writes 8-byte headers, so offsets follow from sizes.
Bytes WithBytesAtEnd(const Bytes& moov, const std::string& path, const Bytes& extra) {
  mp4AtomPtr root = ParseOne(moov);
  std::vector<size_t> heads = {0};
  const mp4Atom* cur = root.get();
  for (std::string_view seg : mp4SplitPath(path)) {
    size_t off = heads.back() + 8 + cur->Prefix.size();
    for (const mp4AtomPtr& c : *cur->Children) {
      if (c->Typ == seg) {
        cur = c.get();
        break;
      }
      off += c->Size();
    }
    heads.push_back(off);
  }
  Bytes b = moov;
  b.insert(b.begin() + static_cast<std::ptrdiff_t>(heads.back() + cur->Size()), extra.begin(),
           extra.end());
  for (size_t h : heads) PutU32(&b[h], static_cast<uint32_t>(GetU32(&b[h]) + extra.size()));
  return b;
}

// Every way the fill of a box, the boxes of a track and the counts of its
// tables can go wrong, with the canonical forms that are fine beside them.
TEST(IndexCheck, DamagedShapesAndCanonicalOnes) {
  RecordingPlan plan = test::SmallRecording();
  plan.video_ctts = {{5, 2002}, {5, 0}};
  const Bytes moov = test::BuildMoov(plan, 40);
  RecordingPlan no_udta = plan;
  no_udta.udta = false;
  const Bytes last_trak = test::BuildMoov(no_udta, 40);
  RecordingPlan free_skip = plan;
  free_skip.extra_moov = {test::Free(16), Box("skip", Bytes(3, 7))};
  const std::string stbl = "trak/mdia/minf/stbl";
  Bytes overrun = Cat({U32s({100}), Bytes{'f', 'r', 'e', 'e'}});
  Bytes entry_overrun = Cat({U32s({100}), Bytes{'m', 'p', '4', 'a'}});
  const Bytes entry_tail = WithBytesAtEnd(moov, stbl + "/stsd/hvc1", overrun);
  EXPECT_EQ(ParseOne(entry_tail)->Serialize(), entry_tail);

  // The audio trak, one byte longer than it is.
  auto longer_audio = [](Bytes m) {
    mp4AtomPtr t = ParseOne(m);
    size_t off = 8 + t->Find("mvhd")->Size() + t->FindAll("trak")[0]->Size();
    PutU32(&m[off], GetU32(&m[off]) + 1);
    return m;
  };

  struct ByteCase {
    const char* name;
    Bytes moov;
    std::string want;
  };
  const ByteCase byte_cases[] = {
      {"as written", moov, ""},
      {"64-bit moov header", test::Box64("moov", Bytes(moov.begin() + 8, moov.end())), ""},
      {"free and skip boxes", test::BuildMoov(free_skip, 40), ""},
      {"udta ending in a zero terminator", WithBytesAtEnd(moov, "udta", Bytes(4, 0)), ""},
      {"stsd ending in a zero terminator", WithBytesAtEnd(moov, stbl + "/stsd", Bytes(4, 0)), ""},
      {"trak a byte too long before the udta", longer_audio(moov),
       "/moov/trak 末尾有 1 字节不是原子"},
      {"trak a byte too long at the end", longer_audio(last_trak),
       "/moov 里的 \"trak\" 原子越过了它的末尾"},
      {"bytes after the last table", WithBytesAtEnd(moov, stbl, {1, 2, 3}),
       "/moov/trak/mdia/minf/stbl 末尾有 3 字节不是原子"},
      {"four bytes that are no terminator", WithBytesAtEnd(moov, "udta", {0, 0, 0, 1}),
       "/moov/udta 末尾有 4 字节不是原子"},
      {"child running past its parent", WithBytesAtEnd(moov, stbl, overrun),
       "/moov/trak/mdia/minf/stbl 里的 \"free\" 原子越过了它的末尾"},
      {"sample entry running past stsd", WithBytesAtEnd(moov, stbl + "/stsd", entry_overrun),
       "/moov/trak/mdia/minf/stbl/stsd 里的 \"mp4a\" 原子越过了它的末尾"},
      // What a write torn inside the index leaves: a box whose header was
      // lost, its children one level too high; a box sized 0 swallowing the
      // boxes after it.
      {"a trak's box one level too high", WithBytesAtEnd(moov, "", Box("tkhd", Bytes(84, 0))),
       "/moov holds a \"tkhd\" box, which belongs in trak only"},
      {"a table outside its stbl", WithBytesAtEnd(moov, "trak/mdia/minf", test::Stts({{1, 5}})),
       "/moov/trak/mdia/minf holds a \"stts\" box, which belongs in stbl only"},
      {"a box sized 0 inside the index",
       WithBytesAtEnd(moov, "udta", Cat({U32s({0}), Bytes(12, 0)})),
       "/moov/udta holds a \"\\x00\\x00\\x00\\x00\" box of size 0"},
      // Kept as the entry's trailing bytes and written back as they are.
      {"sample entry ending in what reads as a box running past it", entry_tail, ""},
      {"sample entry ending in bytes that are no box",
       WithBytesAtEnd(moov, stbl + "/stsd/hvc1", {1, 2, 3}), ""},
  };
  for (const ByteCase& c : byte_cases) {
    SCOPED_TRACE(c.name);
    mp4AtomPtr tree = ParseOne(c.moov);
    ASSERT_NE(tree, nullptr);
    EXPECT_EQ(mp4CheckIndex(*tree).message(), c.want);
  }

  // Edits of the tree, in the audio trak (the second) for missing boxes and
  // in the video trak (the first) for tables.
  auto drop = [](const char* path) {
    return [path](mp4Atom* trak) {
      std::string_view p(path);
      size_t slash = p.rfind('/');
      mp4Atom* parent = slash == std::string_view::npos ? trak : trak->Find(p.substr(0, slash));
      std::string_view type = p.substr(slash + 1);
      auto& kids = *parent->Children;
      for (size_t i = 0; i < kids.size(); i++) {
        if (kids[i]->Typ == type) kids.erase(kids.begin() + static_cast<std::ptrdiff_t>(i));
      }
    };
  };
  auto replace = [](const char* type, Bytes box) {
    return [type, box](mp4Atom* trak) {
      for (mp4AtomPtr& c : *trak->Find("mdia/minf/stbl")->Children) {
        if (c->Typ == type) c = ParseOne(box);
      }
    };
  };
  auto one_more = [](const char* type) {
    return [type](mp4Atom* trak) {
      mp4Atom* t = trak->Find(std::string("mdia/minf/stbl/") + type);
      size_t at = std::string_view(type) == "stsz" ? 8 : 4;
      PutU32(&t->Payload[at], GetU32(&t->Payload[at]) + 1);
    };
  };
  auto shorten = [](const char* path, size_t len) {
    return [path, len](mp4Atom* trak) { trak->Find(path)->Payload.resize(len); };
  };
  Bytes stz2 = Box("stz2", Cat({U32s({0, 16, 10}), Bytes(20, 1)}));
  Bytes stz2_short = Box("stz2", Cat({U32s({0, 16, 11}), Bytes(20, 1)}));
  Bytes stz2_5bit = Box("stz2", Cat({U32s({0, 5, 10}), Bytes(8, 1)}));
  Bytes co64_short = Box("co64", U32s({0, 3, 0, 40, 0, 5040}));
  struct TreeCase {
    const char* name;
    int trak;
    std::function<void(mp4Atom*)> edit;
    std::string want;
  };
  const TreeCase tree_cases[] = {
      {"no tkhd", 1, drop("tkhd"), "第 2 个 trak 缺 tkhd"},
      {"no mdhd", 1, drop("mdia/mdhd"), "第 2 个 trak 缺 mdia/mdhd"},
      {"no hdlr", 1, drop("mdia/hdlr"), "第 2 个 trak 缺 mdia/hdlr"},
      {"no stbl", 1, drop("mdia/minf/stbl"), "第 2 个 trak 缺 mdia/minf/stbl"},
      {"no stsd", 1, drop("mdia/minf/stbl/stsd"), "第 2 个 trak 缺 mdia/minf/stbl/stsd"},
      {"no stts", 1, drop("mdia/minf/stbl/stts"), "第 2 个 trak 缺 mdia/minf/stbl/stts"},
      {"no stsc", 1, drop("mdia/minf/stbl/stsc"), "第 2 个 trak 缺 mdia/minf/stbl/stsc"},
      {"no stsz", 1, drop("mdia/minf/stbl/stsz"), "第 2 个 trak 缺 mdia/minf/stbl/stsz 或 stz2"},
      {"no stco", 1, drop("mdia/minf/stbl/stco"), "第 2 个 trak 缺 mdia/minf/stbl/stco 或 co64"},
      {"short hdlr", 1, shorten("mdia/hdlr", 11), "第 2 个 trak 的 hdlr 载荷过短"},
      {"short mdhd", 1, shorten("mdia/mdhd", 19), "第 2 个 trak 的 mdhd 载荷过短"},
      {"co64 for stco", 0, replace("stco", test::Co64({40, 5040})), ""},
      {"stz2 for stsz", 0, replace("stsz", stz2), ""},
      {"constant-size stsz", 0, replace("stsz", test::StszConst(1000, 10)), ""},
      {"stts a run short", 0, one_more("stts"), "第 1 个 trak 的 stts 声明 2 项但载荷只有 16 字节"},
      {"ctts a run short", 0, one_more("ctts"), "第 1 个 trak 的 ctts 声明 3 项但载荷只有 24 字节"},
      {"stsc an entry short", 0, one_more("stsc"), "第 1 个 trak 的 stsc 声明 2 项但载荷只有 20 字节"},
      {"stsz a size short", 0, one_more("stsz"), "第 1 个 trak 的 stsz 声明 11 项但载荷只有 52 字节"},
      {"stco an offset short", 0, one_more("stco"), "第 1 个 trak 的 stco 声明 3 项但载荷只有 16 字节"},
      {"stss a key frame short", 0, one_more("stss"), "第 1 个 trak 的 stss 声明 2 项但载荷只有 12 字节"},
      {"co64 an offset short", 0, replace("stco", co64_short),
       "第 1 个 trak 的 co64 声明 3 项但载荷只有 24 字节"},
      {"stz2 a size short", 0, replace("stsz", stz2_short),
       "第 1 个 trak 的 stz2 声明 11 项但载荷只有 32 字节"},
      {"stz2 of 5-bit sizes", 0, replace("stsz", stz2_5bit),
       "第 1 个 trak 的 stz2 字段宽度 5 非法"},
      {"stts without its count", 0, shorten("mdia/minf/stbl/stts", 7),
       "第 1 个 trak 的 stts 载荷过短"},
  };
  for (const TreeCase& c : tree_cases) {
    SCOPED_TRACE(c.name);
    mp4AtomPtr tree = ParseOne(moov);
    c.edit(tree->FindAll("trak")[c.trak]);
    EXPECT_EQ(mp4CheckIndex(*tree).message(), c.want);
  }
}

}  // namespace
}  // namespace tavrel
