// The browser build's reads ahead: what a walk asks for is read in whole
// blocks, one reader call each, served from them afterwards, and the few
// blocks kept bound the memory; anything else is left to a straight read.

#include "platform/web_ahead.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace tavrel {
namespace {

// Small blocks, so that a test walks many of them quickly; the walk's
// steps are scaled down alike.
constexpr int64_t kBlock = 64 << 10;
constexpr size_t kBlocks = 3;
constexpr int64_t kAsk = kBlock / 2;       // the walk asks for this much ahead
constexpr int64_t kStep = kBlock / 50 + 1;  // from one sample to the next
constexpr size_t kPeek = 1024;              // read at each sample

uint8_t ByteAt(int64_t at) { return static_cast<uint8_t>((at * 2654435761u) >> 13); }

// A file of size bytes that reads as ByteAt, and records its reads.
struct FakeFile {
  int64_t size = 0;
  int64_t shrunk_to = -1;  // reads stop here: the file was cut since
  bool fail = false;
  std::vector<std::pair<int64_t, size_t>> reads;  // offset, count

  WebAhead::Reader Reader() {
    return [this](uint8_t* p, size_t n, int64_t off, size_t* got) {
      reads.push_back({off, n});
      if (fail) return false;
      const int64_t end = shrunk_to >= 0 ? shrunk_to : size;
      *got = static_cast<size_t>(std::clamp<int64_t>(end - off, 0, static_cast<int64_t>(n)));
      for (size_t i = 0; i < *got; i++) p[i] = ByteAt(off + static_cast<int64_t>(i));
      return true;
    };
  }
};

// Reads n bytes at off through ahead; whether it served them, and that
// they are the file's.
bool ReadsRight(WebAhead* ahead, FakeFile* f, int64_t off, size_t n) {
  std::vector<uint8_t> buf(n);
  if (!ahead->Read(f->Reader(), f->size, buf.data(), n, off)) return false;
  for (size_t i = 0; i < n; i++) {
    if (buf[i] != ByteAt(off + static_cast<int64_t>(i))) {
      ADD_FAILURE() << "byte " << off + static_cast<int64_t>(i) << " is wrong";
      return false;
    }
  }
  return true;
}

TEST(WebAheadTest, AWalkReadsWholeBlocksOnce) {
  FakeFile f;
  const int64_t blocks = kBlocks;
  f.size = (blocks - 1) * kBlock + kBlock / 3;  // as many blocks as are kept, the last short
  WebAhead ahead(kBlock, kBlocks);
  // The walk's pattern: a stretch asked for ahead of where it stands,
  // small reads that skip, some straddling a block boundary.
  int64_t asked = 0;
  for (int64_t at = 100; at + static_cast<int64_t>(kPeek) <= f.size; at += kStep) {
    if (at + kAsk / 2 > asked) {
      ahead.Want(asked, kAsk);
      asked += kAsk;
    }
    ASSERT_TRUE(ReadsRight(&ahead, &f, at, kPeek)) << at;
  }
  std::vector<std::pair<int64_t, size_t>> want;
  for (int64_t b = 0; b < blocks; b++) {
    want.push_back({b * kBlock, static_cast<size_t>(std::min(kBlock, f.size - b * kBlock))});
  }
  EXPECT_EQ(f.reads, want);
  // Starting over at the beginning, as each reference tried does, finds
  // the blocks kept.
  ahead.Want(0, kAsk);
  EXPECT_TRUE(ReadsRight(&ahead, &f, 100, kBlock));
  EXPECT_EQ(f.reads.size(), want.size());
}

TEST(WebAheadTest, MemoryIsBounded) {
  FakeFile f;
  f.size = int64_t{kBlocks + 1} * kBlock;
  WebAhead ahead(kBlock, kBlocks);
  ahead.Want(0, f.size);
  for (int64_t b = 0; b <= static_cast<int64_t>(kBlocks); b++) {
    ASSERT_TRUE(ReadsRight(&ahead, &f, b * kBlock + 7, 100));
  }
  // The least recently used block was given up for the last one.
  EXPECT_TRUE(ReadsRight(&ahead, &f, 7, 100));
  EXPECT_EQ(f.reads.size(), kBlocks + 2);
  EXPECT_EQ(f.reads.back().first, 0);
  // The most recent ones are still there.
  EXPECT_TRUE(ReadsRight(&ahead, &f, int64_t{kBlocks} * kBlock, 100));
  EXPECT_EQ(f.reads.size(), kBlocks + 2);
}

TEST(WebAheadTest, LeftToAStraightRead) {
  struct Case {
    const char* what;
    int64_t want_off, want_len;  // asked for ahead
    int64_t off;
    size_t n;
    int64_t shrunk_to;
    bool fail;
  } cases[] = {
      {"nothing asked for ahead (a check's reads)", 0, 0, 0, 64, -1, false},
      {"before what was asked for", kBlock, kBlock, 100, 64, -1, false},
      {"after what was asked for", 0, kBlock, kBlock + 100, 64, -1, false},
      {"past the end of the file", 0, 2 * kBlock, kBlock + kBlock / 2 - 10, 64, -1, false},
      {"the file shorter than it was", 0, kBlock, 100, 64, kBlock / 2, false},
      {"the browser cannot read it", 0, kBlock, 100, 64, -1, true},
  };
  for (const Case& c : cases) {
    FakeFile f;
    f.size = kBlock + kBlock / 2;
    f.shrunk_to = c.shrunk_to;
    f.fail = c.fail;
    WebAhead ahead(kBlock, kBlocks);
    ahead.Want(c.want_off, c.want_len);
    std::vector<uint8_t> buf(c.n);
    EXPECT_FALSE(ahead.Read(f.Reader(), f.size, buf.data(), c.n, c.off)) << c.what;
    // A block that could not be read is not kept as if it had been.
    f.fail = false;
    f.shrunk_to = -1;
    if (c.fail || c.shrunk_to >= 0) {
      EXPECT_TRUE(ReadsRight(&ahead, &f, c.off, c.n)) << c.what;
    }
  }
}

}  // namespace
}  // namespace tavrel
