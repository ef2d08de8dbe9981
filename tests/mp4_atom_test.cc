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

mp4AtomPtr ParseOne(const Bytes& b) {
  mp4AtomList list = mp4ParseAtoms(b, 0, b.size());
  if (list.size() != 1) return nullptr;
  return std::move(list[0]);
}

std::vector<std::string> Types(const mp4AtomList& list) {
  std::vector<std::string> out;
  for (const mp4AtomPtr& a : list) out.push_back(a->Typ);
  return out;
}

// Bytes of the tree held in memory: what a file record costs beyond its
// bookkeeping.
uint64_t HeldBytes(const mp4Atom& a) {
  uint64_t n = a.Payload.size() + a.Prefix.size() + a.Trailing.size();
  if (a.Children) {
    for (const mp4AtomPtr& c : *a.Children) n += HeldBytes(*c);
  }
  return n;
}

// ------------------------------------------------------------------ the tree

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

// ---------------------------------------------------------- timing tables

TEST(Timing, SttsDecodes) {
  auto stts = [](uint32_t count, std::vector<uint32_t> words, size_t pad) {
    mp4Atom a;
    a.Typ = "stts";
    a.Payload = U32s({0, count});
    Bytes w = U32s(words);
    a.Payload.insert(a.Payload.end(), w.begin(), w.end());
    a.Payload.insert(a.Payload.end(), pad, 0);
    return a;
  };
  std::vector<mp4SttsRun> runs;
  mp4Atom short20 = stts(2, {3, 1000, 1}, 0), exact = stts(2, {3, 1000, 1, 0}, 0),
          padded = stts(2, {3, 1000, 1, 0}, 6);
  EXPECT_EQ(mp4SttsGet(&short20, &runs).message(), "stts 声明 2 条 run 但载荷只有 20 字节");
  ASSERT_TRUE(mp4SttsGet(&exact, &runs).ok());
  EXPECT_EQ(runs, (std::vector<mp4SttsRun>{{3, 1000}, {1, 0}}));
  ASSERT_TRUE(mp4SttsGet(&padded, &runs).ok());
  EXPECT_EQ(runs, (std::vector<mp4SttsRun>{{3, 1000}, {1, 0}}));
  mp4Atom short_box;
  short_box.Payload = Bytes(7, 0);
  EXPECT_EQ(mp4SttsGet(&short_box, &runs).message(), "stts 载荷过短");
}

TEST(Timing, SampleCountsAboveTheCeilingAreRefused) {
  // A 40-byte stts declaring 2^32-1 samples would expand to 16 GiB.
  mp4Atom stts;
  stts.Payload = U32s({0, 3, 0xFFFFFFFFu, 1, 0, 0, 0, 0});
  ASSERT_EQ(stts.Size(), 40u);
  std::vector<mp4SttsRun> runs;
  EXPECT_EQ(mp4SttsGet(&stts, &runs).message(), "stts 共 4294967295 个样本，超过上限 134217728");
  // Runs each below the ceiling but together above it.
  stts.Payload = U32s({0, 2, 1u << 26, 1, (1u << 26) + 1, 1});
  EXPECT_FALSE(mp4SttsGet(&stts, &runs).ok());
  stts.Payload = U32s({0, 2, 1u << 26, 1, 1u << 26, 1});
  EXPECT_TRUE(mp4SttsGet(&stts, &runs).ok());

  mp4Atom stsz;
  stsz.Payload = U32s({0, 1024, 0xFFFFFFFFu});
  std::vector<uint32_t> sizes;
  EXPECT_EQ(mp4StszGet(&stsz, &sizes).message(), "stsz 声明 4294967295 个样本，超过上限 134217728");

  // Through a file: the track fails, nothing is expanded.
  mp4AtomPtr moov = ParseOne(test::BuildMoov(test::SmallRecording(), 40));
  moov->FindAll("trak")[1]->Find("mdia/minf/stbl/stts")->Payload = U32s({0, 1, 0xFFFFFFFFu, 1});
  TempDir dir;
  test::WriteFileOrDie(dir.Join("a.mp4"), Cat({test::Ftyp(), moov->Serialize()}));
  mp4File f;
  EXPECT_EQ(mp4OpenTail(dir.Join("a.mp4"), &f).message(),
            "stts 共 4294967295 个样本，超过上限 134217728");
}

// A few bytes of index can declare millions of samples; a file is held to
// the samples it can actually have before anything is expanded.
TEST(Timing, DeclaredSamplesMustExist) {
  TempDir dir;
  RecordingPlan plan = test::SmallRecording();
  plan.video_sizes[0] = 1u << 24;  // a 16 MiB hole of media data
  auto open_with = [&](const std::function<void(mp4Atom* audio_stbl)>& edit) {
    std::string path = dir.Join("a.mp4");
    test::Recording r = test::WriteRecording(path, plan);
    mp4AtomPtr moov = ParseOne(r.moov);
    edit(moov->FindAll("trak")[1]->Find("mdia/minf/stbl"));
    Bytes edited = moov->Serialize();
    test::WriteAtOrDie(path, r.moov_off, edited);
    test::ResizeOrDie(path, r.moov_off + edited.size());
    mp4File f;
    return mp4OpenTail(path, &f).message();
  };
  // Durations for samples that have no size.
  EXPECT_EQ(open_with([](mp4Atom* stbl) {
              stbl->Find("stts")->Payload = U32s({0, 1, 11, 1024});
            }),
            "stts 共 11 个样本，多于 stsz 的 10 个");
  // Ten thousand samples in an 8-byte run and a 12-byte stsz.
  EXPECT_EQ(open_with([](mp4Atom* stbl) {
              stbl->Find("stts")->Payload = U32s({0, 1, 10000, 1024});
              stbl->Find("stsz")->Payload = U32s({0, 1u << 20, 10000});
            }).rfind("stsz 声明 10000 个 1048576 字节的样本，超出文件大小 ", 0),
            0u);
  // Within the file's bytes, but beyond what one file's tracks may hold.
  ASSERT_GT(test::BuildRecording(plan).moov_off, uint64_t{1} << 24);
  EXPECT_EQ(open_with([](mp4Atom* stbl) {
              stbl->Find("stsz")->Payload = U32s({0, 1, (1u << 24) - 5});
            }),
            "各轨样本共 16777221 个，超过上限 16777216");
  EXPECT_EQ(open_with([](mp4Atom*) {}), "");
}

TEST(Timing, StszDecodes) {
  mp4Atom stsz;
  std::vector<uint32_t> sizes;
  stsz.Payload = U32s({0, 1024, 3});
  ASSERT_TRUE(mp4StszGet(&stsz, &sizes).ok());
  EXPECT_EQ(sizes, (std::vector<uint32_t>{1024, 1024, 1024}));
  stsz.Payload = U32s({0, 0, 3, 5, 6});
  EXPECT_EQ(mp4StszGet(&stsz, &sizes).message(), "stsz 声明 3 个样本但载荷只有 20 字节");
  stsz.Payload = U32s({0, 0, 3, 5, 6, 7});
  ASSERT_TRUE(mp4StszGet(&stsz, &sizes).ok());
  EXPECT_EQ(sizes, (std::vector<uint32_t>{5, 6, 7}));
  stsz.Payload = Bytes(11, 0);
  EXPECT_EQ(mp4StszGet(&stsz, &sizes).message(), "stsz 载荷过短");
}

TEST(Timing, RunsAndDurations) {
  std::vector<mp4SttsRun> runs = {{3, 1000}, {1, 0}, {2, 1000}};
  mp4Track t;
  t.Timescale = 4000;
  t.Runs = runs;
  EXPECT_EQ(t.Deltas(), (std::vector<uint32_t>{1000, 1000, 1000, 0, 1000, 1000}));
  EXPECT_EQ(mp4SttsExpand(runs), t.Deltas());
  EXPECT_EQ(mp4SttsRunsFrom(t.Deltas()), runs);
  EXPECT_EQ(t.Samples(), 6u);
  EXPECT_EQ(t.ZeroDurationIdx(), (std::vector<int64_t>{3}));
  EXPECT_EQ(t.ZeroCount(), 1);
  EXPECT_EQ(t.DupPTSCount(), 1);
  EXPECT_EQ(t.TotalTicks(), 5000u);
  EXPECT_DOUBLE_EQ(t.DurationSec(), 1.25);
  EXPECT_EQ(mp4SttsExpand({{0, 7}, {2, 1}}), (std::vector<uint32_t>{1, 1}));
  EXPECT_TRUE(mp4SttsRunsFrom({}).empty());
  EXPECT_EQ(mp4SttsRunsFrom({5, 6, 5}).size(), 3u);

  // A trailing zero is listed but starts no duplicate, even with empty runs
  // stored after it; two zeros in a row make two duplicates.
  t.Runs = std::vector<mp4SttsRun>{{1, 10}, {2, 0}, {1, 10}, {1, 0}, {0, 5}, {0, 0}};
  EXPECT_EQ(t.Deltas(), (std::vector<uint32_t>{10, 0, 0, 10, 0}));
  EXPECT_EQ(t.ZeroDurationIdx(), (std::vector<int64_t>{1, 2, 4}));
  EXPECT_EQ(t.ZeroCount(), 3);
  EXPECT_EQ(t.DupPTSCount(), 2);
  t.Runs = std::vector<mp4SttsRun>{{0, 0}, {2, 0}};
  EXPECT_EQ(t.DupPTSCount(), 1);
  t.Timescale = 0;
  EXPECT_EQ(t.DurationSec(), 0);
}

TEST(Timing, Histogram) {
  // Small and large durations alike, empty runs leave no bucket.
  mp4SttsTable runs(std::vector<mp4SttsRun>{
      {2, 16}, {1, 17}, {3, 16}, {0, 5}, {4, 90000}, {1, 0}, {2, 90000}, {0, 70000}});
  EXPECT_EQ(mp4SttsHistogram(runs),
            (std::map<uint32_t, int64_t>{{0, 1}, {16, 5}, {17, 1}, {90000, 6}}));
  EXPECT_EQ(runs.Samples(), 13u);
  EXPECT_EQ(runs.Ticks(), 5u * 16 + 17 + 6 * 90000);
}

TEST(Timing, SizeTables) {
  mp4SizeTable table(std::vector<uint32_t>{5, 0xFFFFFFFFu, 7});
  EXPECT_EQ(table.size(), 3u);
  EXPECT_EQ(table[1], 0xFFFFFFFFu);
  EXPECT_EQ(table.Sum(), uint64_t{12} + 0xFFFFFFFFu);
  mp4SizeTable constant(1000, 3);
  EXPECT_EQ(constant.Sum(), 3000u);
  EXPECT_EQ(constant, (std::vector<uint32_t>{1000, 1000, 1000}));
  EXPECT_FALSE(constant == table);
  EXPECT_EQ(mp4SizeTable(7, 0).Sum(), 0u);
}

TEST(Timing, SttsSetKeepsVersionAndFlags) {
  mp4Atom stts;
  stts.Payload = U32s({0x00000001, 1, 5, 5});
  mp4SttsSet(&stts, {});
  EXPECT_EQ(stts.Payload, U32s({1, 0}));
  mp4SttsSet(&stts, {{2, 7}, {1, 0}});
  EXPECT_EQ(stts.Payload, U32s({1, 2, 2, 7, 1, 0}));
  // Straight from durations: the same runs, the same bytes.
  for (const std::vector<uint32_t>& deltas :
       {std::vector<uint32_t>{}, {7}, {7, 7, 0}, {5, 6, 5, 5, 5, 0, 0, 9}}) {
    mp4Atom a;
    a.Payload = U32s({0x00000001, 0});
    mp4SttsSet(&a, mp4SttsRunsFrom(deltas));
    mp4Atom b;
    b.Payload = U32s({0x00000001, 0});
    mp4SttsSetDeltas(&b, deltas);
    EXPECT_EQ(a.Payload, b.Payload);
  }
}

TEST(Timing, MdhdFields) {
  struct Case {
    Bytes payload;
    const char* err;
  };
  const Case bad[] = {{Bytes(3, 0), "mdhd 载荷过短"},
                      {Cat({Bytes{1}, Bytes(30, 0)}), "mdhd(v1) 载荷过短"},
                      {Bytes(19, 0), "mdhd(v0) 载荷过短"}};
  for (const Case& c : bad) {
    mp4Atom a;
    a.Payload = c.payload;
    uint32_t ts = 0;
    uint64_t dur = 0;
    EXPECT_EQ(mp4MdhdGet(&a, &ts, &dur).message(), c.err);
    EXPECT_EQ(mp4MdhdSet(&a, 1, 1).message(), c.err);
    EXPECT_EQ(a.Payload, c.payload);
  }

  mp4AtomPtr v0 = ParseOne(test::Mdhd(0, 1000, 5000, 11, 12));
  EXPECT_EQ(mp4MdhdSet(v0.get(), 90000, 4294967296u).message(),
            "mdhd(v0) 装不下 duration=4294967296，需升级为 v1");
  EXPECT_EQ(v0->Serialize(), test::Mdhd(0, 1000, 5000, 11, 12));
  ASSERT_TRUE(mp4MdhdSet(v0.get(), 90000, 4294967295u).ok());
  EXPECT_EQ(v0->Serialize(), test::Mdhd(0, 90000, 4294967295u, 11, 12));

  mp4AtomPtr v1 = ParseOne(test::Mdhd(1, 1000, 5000, 11, 12));
  ASSERT_TRUE(mp4MdhdSet(v1.get(), 240000, uint64_t{1} << 40).ok());
  uint32_t ts = 0;
  uint64_t dur = 0;
  ASSERT_TRUE(mp4MdhdGet(v1.get(), &ts, &dur).ok());
  EXPECT_EQ(ts, 240000u);
  EXPECT_EQ(dur, uint64_t{1} << 40);
  EXPECT_EQ(v1->Serialize(), test::Mdhd(1, 240000, uint64_t{1} << 40, 11, 12));
}

TEST(Timing, TrackDecodingAndKinds) {
  struct Case {
    const char* name;
    std::function<Bytes(Bytes)> edit;  // on the serialized trak
    const char* err;
  };
  auto drop = [](const char* type) {
    return [type](Bytes trak) {
      mp4AtomPtr t = ParseOne(trak);
      for (const char* parent : {"mdia", "mdia/minf", "mdia/minf/stbl"}) {
        mp4Atom* p = t->Find(parent);
        if (p == nullptr) continue;
        auto& kids = *p->Children;
        for (size_t i = 0; i < kids.size(); i++) {
          if (kids[i]->Typ == type) kids.erase(kids.begin() + static_cast<std::ptrdiff_t>(i));
        }
      }
      return t->Serialize();
    };
  };
  auto shorten_hdlr = [](Bytes trak) {
    mp4AtomPtr t = ParseOne(trak);
    t->Find("mdia/hdlr")->Payload.resize(11);
    return t->Serialize();
  };
  const Case cases[] = {
      {"no hdlr", drop("hdlr"), "trak 缺 mdia/hdlr"},
      {"short hdlr", shorten_hdlr, "trak 缺 mdia/hdlr"},
      {"no mdhd", drop("mdhd"), "trak 缺 mdhd 或 stbl"},
      {"no stbl", drop("stbl"), "trak 缺 mdhd 或 stbl"},
      {"no stts", drop("stts"), "stbl 缺 stts 或 stsz"},
      {"no stsz", drop("stsz"), "stbl 缺 stts 或 stsz"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    mp4AtomPtr moov = ParseOne(test::BuildMoov(test::SmallRecording(), 40));
    mp4Atom* trak = moov->FindAll("trak")[1];
    mp4AtomPtr edited = ParseOne(c.edit(trak->Serialize()));
    mp4Track t;
    EXPECT_EQ(mp4NewTrack(edited.get(), &t).message(), c.err);
  }

  mp4AtomPtr moov = ParseOne(test::BuildMoov(test::SmallRecording(), 40));
  mp4Track v, a;
  ASSERT_TRUE(mp4NewTrack(moov->FindAll("trak")[0], &v).ok());
  ASSERT_TRUE(mp4NewTrack(moov->FindAll("trak")[1], &a).ok());
  EXPECT_EQ(v.Kind(), "video");
  EXPECT_EQ(a.Kind(), "audio");
  EXPECT_EQ(v.Timescale, 60000u);
  EXPECT_EQ(v.Deltas(), std::vector<uint32_t>(10, 1001));
  EXPECT_EQ(v.Sizes, std::vector<uint32_t>(10, 1000));
  EXPECT_EQ(v.SampleEntry()->Typ, "hvc1");
  EXPECT_EQ(v.SampleRate(), 0u);
  EXPECT_EQ(a.SampleRate(), 48000u);
  EXPECT_EQ(v.Stts, moov->Find("trak/mdia/minf/stbl/stts"));

  // The rate's fraction is dropped; other formats and short entries give 0.
  struct RateCase {
    Bytes entry;
    uint32_t rate;
  };
  Bytes frac = test::SoundEntry("mp4a", 0, 44100, 2, {});
  PutU16(&frac[8 + 26], 0x8000);
  const RateCase rates[] = {{frac, 44100},
                            {test::SoundEntry("sowt", 0, 48000, 2, {}), 0},
                            {Box("mp4a", Bytes(20, 0)), 0}};
  for (const RateCase& rc : rates) {
    mp4Track t;
    mp4AtomPtr stsd = ParseOne(test::Stsd({rc.entry}));
    t.Stsd = stsd.get();
    EXPECT_EQ(t.SampleRate(), rc.rate);
  }
  mp4Track text;
  text.Handler = "text";
  EXPECT_EQ(text.Kind(), "text");
  EXPECT_EQ(text.SampleEntry(), nullptr);
}

// ------------------------------------------------------------- opened file

TEST(OpenTail, DeviceLayout) {
  TempDir dir;
  RecordingPlan plan = test::DeviceRecording(10);
  plan.after_moov = {test::Free(12)};
  test::Recording rec = test::WriteRecording(dir.Join("a.mp4"), plan);
  mp4File f;
  ASSERT_TRUE(mp4OpenTail(dir.Join("a.mp4"), &f).ok());
  EXPECT_EQ(Types(f.Top), (std::vector<std::string>{"ftyp", "mdat", "moov", "free"}));
  EXPECT_EQ(f.Top[0]->Payload.size(), 24u);
  EXPECT_TRUE(f.Top[1]->Payload.empty());
  EXPECT_EQ(f.MdatOff, 32);
  EXPECT_EQ(f.MoovOff, f.MdatEnd);
  EXPECT_EQ(f.MoovOff, static_cast<int64_t>(rec.moov_off));
  EXPECT_EQ(f.FileSize, static_cast<int64_t>(rec.file_size));
  EXPECT_EQ(*f.Tail, test::Free(12));
  EXPECT_TRUE(f.TailComplete);
  EXPECT_EQ(f.Moov->Serialize(), rec.moov);
  EXPECT_EQ(f.Tracks.size(), 2u);
  EXPECT_EQ(f.Track("video")->Deltas(), plan.video_deltas);
  EXPECT_EQ(f.Track("audio")->Sizes, plan.audio_sizes);
  uint32_t ts = 0;
  uint64_t dur = 0;
  ASSERT_TRUE(f.MvhdTimescaleDuration(&ts, &dur));
  EXPECT_EQ(ts, 1000u);
  uint64_t video_ms = test::Sum(plan.video_deltas);
  uint64_t audio_ms = test::Sum(plan.audio_deltas) / 90;
  EXPECT_EQ(dur, std::max(video_ms, audio_ms));
  EXPECT_TRUE(f.MvhdCreationZero());

  // No tail: the moov ends the file.
  plan.after_moov.clear();
  test::WriteRecording(dir.Join("b.mp4"), plan);
  ASSERT_TRUE(mp4OpenTail(dir.Join("b.mp4"), &f).ok());
  EXPECT_TRUE(f.Tail->empty());
  EXPECT_EQ(f.TailLen, 0);
}

TEST(OpenTail, OtherLayouts) {
  TempDir dir;
  // A free box before the mdat pushes the mdat out of the head: it is found
  // in the tail region, and the moov keeps its own offset.
  RecordingPlan plan = test::SmallRecording();
  plan.before_mdat = {test::Free(100)};
  test::Recording rec = test::WriteRecording(dir.Join("free.mp4"), plan);
  mp4File f;
  ASSERT_TRUE(mp4OpenTail(dir.Join("free.mp4"), &f).ok());
  EXPECT_EQ(Types(f.Top), (std::vector<std::string>{"ftyp", "free", "mdat", "moov"}));
  EXPECT_EQ(f.MdatOff, static_cast<int64_t>(rec.mdat_off));
  EXPECT_EQ(f.MoovOff, static_cast<int64_t>(rec.moov_off));
  EXPECT_EQ(f.MdatEnd, f.MoovOff);

  // Index before the media: the tail is everything after the moov.
  plan = test::SmallRecording();
  plan.moov_first = true;
  rec = test::WriteRecording(dir.Join("fast.mp4"), plan);
  ASSERT_TRUE(mp4OpenTail(dir.Join("fast.mp4"), &f).ok());
  EXPECT_EQ(Types(f.Top), (std::vector<std::string>{"ftyp", "moov", "mdat"}));
  EXPECT_EQ(f.MoovOff, 32);
  EXPECT_EQ(f.MdatOff, static_cast<int64_t>(rec.mdat_off));
  EXPECT_GT(f.MdatOff, f.MoovOff);
  EXPECT_EQ(f.Tail->size(), rec.mdat_body_len + 8);
  EXPECT_TRUE(f.TailComplete);
  EXPECT_EQ(f.Moov->Serialize(), rec.moov);
}

TEST(OpenTail, IndexBeforeFourGigabytesOfMediaIsOpenedWithoutReadingIt) {
  TempDir dir;
  RecordingPlan plan = test::DeviceRecording(60);
  plan.moov_first = true;
  plan.video_sizes.assign(plan.video_deltas.size(), 1200000);  // about 4.3 GB
  plan.after_moov = {test::Free(16)};
  test::Recording rec = test::WriteRecording(dir.Join("big.mp4"), plan);
  ASSERT_GT(rec.file_size, uint64_t{4} << 30);
  mp4File f;
  ASSERT_TRUE(mp4OpenTail(dir.Join("big.mp4"), &f).ok());
  EXPECT_EQ(Types(f.Top), (std::vector<std::string>{"ftyp", "moov", "mdat", "free"}));
  EXPECT_EQ(f.MdatOff, static_cast<int64_t>(rec.mdat_off));
  EXPECT_EQ(f.MdatEnd, static_cast<int64_t>(rec.mdat_off + 16 + rec.mdat_body_len));
  EXPECT_FALSE(f.TailComplete);
  EXPECT_TRUE(f.Tail->empty());
  EXPECT_EQ(f.TailLen, static_cast<int64_t>(rec.file_size - 32 - rec.moov.size()));
  uint64_t held = f.Tail->size();
  for (const mp4AtomPtr& a : f.Top) held += HeldBytes(*a);
  EXPECT_LT(held, 2 * rec.moov.size());
  EXPECT_EQ(f.Moov->Serialize(), rec.moov);

  // The same media behind a large free box ahead of the mdat.
  plan.moov_first = false;
  plan.after_moov.clear();
  plan.before_mdat = {test::Free(1000)};
  rec = test::WriteRecording(dir.Join("free.mp4"), plan);
  ASSERT_TRUE(mp4OpenTail(dir.Join("free.mp4"), &f).ok());
  EXPECT_EQ(Types(f.Top), (std::vector<std::string>{"ftyp", "free", "mdat", "moov"}));
  EXPECT_TRUE(f.Top[2]->Payload.empty());
  EXPECT_TRUE(f.TailComplete);
  EXPECT_EQ(f.MoovOff, static_cast<int64_t>(rec.moov_off));
  EXPECT_EQ(f.MdatOff, static_cast<int64_t>(rec.mdat_off));
}

TEST(OpenTail, Failures) {
  TempDir dir;
  Bytes ftyp = test::Ftyp();
  Bytes moov = test::BuildMoov(test::SmallRecording(), 40);
  Bytes rec = test::RecordingBytes(test::SmallRecording());
  Bytes big_size_at_49 = Cat({Box("ftyp", Bytes(41, 0)), U32s({1}), Bytes{'f', 'r', 'e', 'e'},
                              Bytes(16, 0)});
  Bytes mdat_size0 = Cat({ftyp, U32s({0}), Bytes{'m', 'd', 'a', 't'}, Bytes(100, 0), moov});
  Bytes truncated(rec.begin(), rec.end() - 10);
  Bytes mdat_past_end = Cat({ftyp, U32s({1000}), Bytes{'m', 'd', 'a', 't'}, Bytes(100, 0)});
  Bytes moov_no_trak = Cat({ftyp, Container("moov", {test::Mvhd(0, 1000, 0)})});
  // Every rate and length of the video would divide by it.
  RecordingPlan zero_plan = test::SmallRecording();
  zero_plan.video_timescale = 0;
  Bytes zero_video_timescale = Cat({ftyp, test::BuildMoov(zero_plan, 40)});
  // A moov too large to be an index (the file is sparse).
  Bytes huge_moov = Cat({ftyp, U32s({0x80000000u}), Bytes{'m', 'o', 'o', 'v'}});

  struct Case {
    const char* name;
    Bytes bytes;
    uint64_t resize;
    const char* err;
  };
  const Case cases[] = {
      {"empty file", {}, 0, "走完顶层原子也没找到 moov"},
      {"only ftyp", ftyp, 0, "走完顶层原子也没找到 moov"},
      {"mdat of size 0", mdat_size0, 0, "走完顶层原子也没找到 moov"},
      {"mdat past the end", mdat_past_end, 0, "走完顶层原子也没找到 moov"},
      {"64-bit size at 49", big_size_at_49, 0, "文件头不足以读 64 位 size"},
      {"size below header", Cat({ftyp, U32s({4}), Bytes{'f', 'r', 'e', 'e'}, Bytes(40, 0)}), 0,
       "原子 \"free\" size=4 非法"},
      {"64-bit size below header", Cat({U32s({1}), Bytes{'f', 't', 'y', 'p'}, Bytes(8, 0)}), 0,
       "原子 \"ftyp\" size=0 非法"},
      {"shortened recording", truncated, 0, "找不到 moov 原子 —— 不是可识别的 MP4"},
      {"moov without trak", moov_no_trak, 0, "moov 里没有任何 trak"},
      {"video timescale 0", zero_video_timescale, 0, "视频轨 timescale 为 0"},
      {"moov over the limit", huge_moov, 0x80000000u + 32, "moov 大小 2147483648 字节，超过上限 1073741824"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir.Join("f.mp4");
    test::WriteFileOrDie(path, c.bytes);
    if (c.resize != 0) test::ResizeOrDie(path, c.resize);
    mp4File f;
    EXPECT_EQ(mp4OpenTail(path, &f).message(), c.err);
  }
  mp4File f;
  Error err = mp4OpenTail(dir.Join("missing.mp4"), &f);
  EXPECT_TRUE(err.IsNotExist()) << err.message();
}

TEST(OpenTail, TracksAndMovieHeader) {
  TempDir dir;
  RecordingPlan plan = test::SmallRecording();
  // A text track first: Track("video") must skip it.
  Bytes text_trak = Container(
      "trak", {Container("mdia", {test::Mdhd(0, 1000, 0), test::Hdlr("text"),
                                  Container("minf", {Container("stbl", {test::Stts({}),
                                                                        test::Stsz({})})})})});
  plan.extra_moov = {text_trak};
  plan.mvhd_version = 1;
  plan.creation_time = 0;
  plan.modification_time = 5;
  test::WriteRecording(dir.Join("a.mp4"), plan);
  mp4File f;
  ASSERT_TRUE(mp4OpenTail(dir.Join("a.mp4"), &f).ok());
  ASSERT_EQ(f.Tracks.size(), 3u);
  EXPECT_EQ(f.Tracks[2].Kind(), "text");
  EXPECT_EQ(f.Track("video"), &f.Tracks[0]);
  EXPECT_EQ(f.Track("subtitle"), nullptr);
  uint32_t ts = 0;
  uint64_t dur = 0;
  ASSERT_TRUE(f.MvhdTimescaleDuration(&ts, &dur));
  EXPECT_EQ(ts, 1000u);
  EXPECT_EQ(dur, 213u);  // the audio's 10 x 1024 / 48000 s
  EXPECT_FALSE(f.MvhdCreationZero());

  // A version-0 mvhd body of 19 bytes: no timescale, but the times answer.
  mp4Atom* mvhd = f.Moov->Find("mvhd");
  mvhd->Payload = Bytes(19, 0);
  EXPECT_FALSE(f.MvhdTimescaleDuration(&ts, &dur));
  EXPECT_EQ(ts, 0u);
  EXPECT_TRUE(f.MvhdCreationZero());
  mvhd->Payload[8] = 1;
  EXPECT_FALSE(f.MvhdCreationZero());
  mvhd->Payload = Cat({Bytes{1}, Bytes(18, 0)});  // version 1, under 20 bytes
  EXPECT_FALSE(f.MvhdCreationZero());
}

// A damaged index opens, to be reported as damaged: its tracks are those
// that decode, up to the first that does not.
TEST(OpenTail, DamagedIndexOpensWithItsDamage) {
  TempDir dir;
  RecordingPlan plan = test::SmallRecording();
  plan.udta = false;
  test::Recording rec = test::BuildRecording(plan);
  const std::string path = dir.Join("a.mp4");

  mp4AtomPtr m = ParseOne(rec.moov);
  auto& mdia = *m->FindAll("trak")[1]->Find("mdia")->Children;
  mdia.erase(mdia.begin() + 1);  // the audio track's hdlr
  Bytes no_hdlr = m->Serialize();
  // The audio trak one byte too long: the lenient parse loses it whole.
  Bytes longer = rec.moov;
  size_t audio = 8 + m->Find("mvhd")->Size() + m->FindAll("trak")[0]->Size();
  PutU32(&longer[audio], GetU32(&longer[audio]) + 1);

  struct Case {
    const char* name;
    Bytes moov;
    const char* damage;
  };
  const Case cases[] = {
      {"audio trak without hdlr", no_hdlr, "第 2 个 trak 缺 mdia/hdlr"},
      {"audio trak a byte too long", longer, "/moov 里的 \"trak\" 原子越过了它的末尾"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes file = test::RecordingBytes(plan);
    file.resize(rec.moov_off);
    test::WriteFileOrDie(path, Cat({file, c.moov}));
    mp4File f;
    ASSERT_TRUE(mp4OpenTail(path, &f).ok());
    EXPECT_EQ(f.Damage, c.damage);
    ASSERT_EQ(f.Tracks.size(), 1u);
    EXPECT_EQ(f.Tracks[0].Kind(), "video");
    mp4File re;
    ASSERT_TRUE(mp4RebuildFromMoov(f, c.moov, &re).ok());
    EXPECT_EQ(re.Damage, c.damage);
  }
  test::WriteRecording(path, plan);
  mp4File f;
  ASSERT_TRUE(mp4OpenTail(path, &f).ok());
  EXPECT_EQ(f.Damage, "");
}

TEST(OpenTail, RebuildFromSerializedIndex) {
  TempDir dir;
  RecordingPlan plan = test::DeviceRecording(5);
  plan.after_moov = {test::Free(4)};
  test::WriteRecording(dir.Join("a.mp4"), plan);
  mp4File src;
  ASSERT_TRUE(mp4OpenTail(dir.Join("a.mp4"), &src).ok());
  mp4File repaired;
  ASSERT_TRUE(mp4OpenTail(dir.Join("a.mp4"), &repaired).ok());
  mp4Track* v = repaired.Track("video");
  std::vector<uint32_t> deltas(v->Samples(), 1001);
  mp4SttsSet(v->Stts, mp4SttsRunsFrom(deltas));
  ASSERT_TRUE(mp4MdhdSet(v->Mdhd, 60000, 1001 * deltas.size()).ok());
  Bytes moov = repaired.Moov->Serialize();

  mp4File re;
  ASSERT_TRUE(mp4RebuildFromMoov(src, moov, &re).ok());
  EXPECT_EQ(re.Tail, src.Tail);  // the same buffer
  EXPECT_EQ(re.MoovOff, src.MoovOff);
  EXPECT_EQ(re.MdatOff, src.MdatOff);
  EXPECT_EQ(re.MdatEnd, src.MdatEnd);
  EXPECT_EQ(re.FileSize, src.MoovOff + static_cast<int64_t>(moov.size()) + 12);
  EXPECT_EQ(re.Track("video")->Deltas(), deltas);
  EXPECT_EQ(re.Track("video")->Timescale, 60000u);
  // The source was not touched.
  EXPECT_EQ(src.Track("video")->Deltas(), plan.video_deltas);
  EXPECT_EQ(src.Moov->Find("trak/mdia/minf/stbl/stts")->Payload,
            ParseOne(test::SttsOf(plan.video_deltas))->Payload);

  EXPECT_EQ(mp4RebuildFromMoov(src, Box("free", {}), &re).message(),
            "找不到 moov 原子 —— 不是可识别的 MP4");
}

}  // namespace
}  // namespace tavrel

namespace tavrel {
namespace {

// The sample recordings must be real MP4 files to another demuxer, or every
// test built on the fixture proves nothing.
TEST(SampleRecordings, AnotherDemuxerListsTheirStreams) {
#ifdef _WIN32
  GTEST_SKIP() << "ffprobe is a program of the build machine, not of Windows";
#endif
  const std::string ffprobe = "/usr/bin/ffprobe";
  if (!test::FileExists(ffprobe)) GTEST_SKIP() << "ffprobe is not installed";
  TempDir dir;
  test::RunResult r = test::Run(TAVREL_SAMPLE_BIN, {dir.path(), "--seconds", "10"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::pair<const char*, const char*> expect[] = {
      {"REC_0001.MP4", "hevc,3840,2160,1/1000\naac,48000,1/90000\n"},
      {"REC_0002.MP4", "h264,1920,1080,1/1000\naac,48000,1/90000\n"},
      {"REC_0003.MP4", "hevc,3840,2160,1/60000\naac,48000,1/48000\n"},
  };
  for (const auto& [name, streams] : expect) {
    SCOPED_TRACE(name);
    test::RunResult p = test::Run(
        ffprobe, {"-v", "quiet", "-show_entries", "stream=codec_name,width,height,sample_rate,time_base",
                  "-of", "csv=p=0", dir.Join(name)});
    EXPECT_EQ(p.status, 0);
    EXPECT_EQ(p.out, streams);
    mp4File f;
    ASSERT_TRUE(mp4OpenTail(dir.Join(name), &f).ok());
  }
  // The device's defects in its usual file.
  mp4File f;
  ASSERT_TRUE(mp4OpenTail(dir.Join("REC_0001.MP4"), &f).ok());
  EXPECT_FALSE(f.Track("video")->ZeroDurationIdx().empty());
  EXPECT_EQ(f.Track("audio")->Timescale, 90000u);
  EXPECT_EQ(f.Track("audio")->SampleRate(), 48000u);
  EXPECT_EQ(f.Track("video")->SampleEntry()->Find("hvcC")->Payload[12], 123);
}

}  // namespace
}  // namespace tavrel
