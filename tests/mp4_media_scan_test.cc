#include "mp4/media_scan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "test_util.h"

namespace tavrel {
namespace {

// A file of pieces: bytes written, and holes (zeros never written).
struct Piece {
  Bytes bytes;
  int64_t hole = 0;
};

std::string WriteSparse(const test::TempDir& dir, const std::vector<Piece>& pieces, Bytes* all) {
  const std::string path = dir.Join("media");
  File f;
  EXPECT_TRUE(CreateTrunc(path, &f).ok());
  int64_t at = 0;
  for (const Piece& p : pieces) {
    if (!p.bytes.empty()) {
      EXPECT_TRUE(f.WriteAt(p.bytes.data(), p.bytes.size(), at).ok());
    }
    all->insert(all->end(), p.bytes.begin(), p.bytes.end());
    all->resize(all->size() + static_cast<size_t>(p.hole), 0);
    at += static_cast<int64_t>(p.bytes.size()) + p.hole;
  }
  EXPECT_TRUE(f.Truncate(at).ok());
  EXPECT_TRUE(f.Close().ok());
  return path;
}

// The places judged are those the tables let through, in order, each
// once, never deep inside a run of zeros; the zeros before the place found
// (or the end) are counted exactly, holes and long runs included.
TEST(MediaScan, JudgesWhereTheTablesAllowAndCountsZeros) {
  test::TempDir dir;
  const int64_t mib = int64_t{1} << 20;
  Bytes noise(3000);
  for (size_t i = 0; i < noise.size(); i++) noise[i] = static_cast<uint8_t>(i * 37 % 251 + 1);
  // A video unit after a long run of zeros: its length field's high bytes
  // are zeros of the run.
  Bytes unit = {0, 0, 0x10, 0x00, 0x65};
  unit.resize(300, 0x11);
  Bytes all;
  const std::string path = WriteSparse(
      dir, {{noise, 0}, {Bytes(5000, 0), 3 * mib}, {unit, 0}, {Bytes(100, 0), mib + 7}, {noise, 0}},
      &all);
  File f;
  ASSERT_TRUE(OpenRead(path, &f).ok());
  mp4ScanTables t;
  t.LengthSize = 4;
  t.MaxLength = 1 << 20;
  t.VideoHead[0x65] = true;
  t.AudioHead[0x21] = true;
  const int64_t size = static_cast<int64_t>(all.size());
  for (const int64_t hit_at : {int64_t{-1}, int64_t{3000 + 5000} + 3 * mib}) {
    SCOPED_TRACE(hit_at);
    std::vector<int64_t> judged;
    int64_t at = 0, zeros = 0;
    ASSERT_TRUE(mp4ScanForward(f, 10, size, t,
                               [&](int64_t q, bool* hit) {
                                 judged.push_back(q);
                                 *hit = q == hit_at;
                                 return Error();
                               },
                               &at, &zeros)
                    .ok());
    std::vector<int64_t> want;
    for (int64_t q = 10; q < size; q++) {
      const size_t i = static_cast<size_t>(q);
      const uint64_t length = q + 4 < size ? GetU32(&all[i]) : 0;
      const bool video = q + 4 < size && all[i + 4] == 0x65 && length != 0 && length <= t.MaxLength;
      if ((video || all[static_cast<size_t>(q)] == 0x21) && (hit_at < 0 || q <= hit_at)) {
        want.push_back(q);
      }
    }
    EXPECT_EQ(judged, want);
    EXPECT_EQ(at, hit_at < 0 ? size : hit_at);
    EXPECT_EQ(zeros, std::count(all.begin() + 10, all.begin() + at, 0));
  }
}

}  // namespace
}  // namespace tavrel
