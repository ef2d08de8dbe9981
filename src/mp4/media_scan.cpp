#include "mp4/media_scan.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>

#include "base/text.h"

namespace tavrel {

namespace {

// Bytes read at a time, and a few more so that a place near a block's end
// can be tested whole.
constexpr size_t kBlock = size_t{256} << 10;
constexpr size_t kOver = 8;
// Zeros in a row after which holes are asked for.
constexpr int64_t kHoleAfter = int64_t{1} << 20;

// Index of the first nonzero byte of b[i, n), or n.
size_t SkipZeros(const uint8_t* b, size_t i, size_t n) {
  while (i < n && (i & 7) != 0 && b[i] == 0) i++;
  while (i + 8 <= n) {
    uint64_t w;
    std::memcpy(&w, b + i, 8);
    if (w != 0) break;
    i += 8;
  }
  while (i < n && b[i] == 0) i++;
  return i;
}

bool Zero16(const uint8_t* b) {
  uint64_t w[2];
  std::memcpy(w, b, 16);
  return (w[0] | w[1]) == 0;
}

}  // namespace

Error mp4ScanForward(const File& f, int64_t from, int64_t to, const mp4ScanTables& tables,
                     const std::function<Error(int64_t q, bool* hit)>& judge, int64_t* at,
                     int64_t* zeros, const std::function<void(int64_t)>& progress) {
  *at = to;
  *zeros = 0;
  const size_t L = static_cast<size_t>(tables.LengthSize);
  // A zero may begin a sample only this close to the next nonzero byte.
  const size_t lead = std::max<size_t>(L, 1);
  // A header byte that no table lets through stands where a video unit's
  // length field runs past the data: the buffer is padded with it.
  std::array<bool, 256> video = tables.VideoHead;
  if (L == 0) video.fill(false);
  video[0] = false;
  const std::array<bool, 256>& audio = tables.AudioHead;
  const size_t block = static_cast<size_t>(std::clamp<int64_t>(to - from, 0, kBlock));
  std::unique_ptr<uint8_t[]> buf(new uint8_t[block + kOver]);
  int64_t zero_run = 0;
  for (int64_t pos = from; pos < to;) {
    const size_t len = static_cast<size_t>(std::min<int64_t>(block, to - pos));
    const size_t want = static_cast<size_t>(std::min<int64_t>(block + kOver, to - pos));
    size_t got = 0;
    Error err = f.ReadAt(buf.get(), want, pos, &got);
    if (!err.ok()) return Errorf("reading the media data failed: %w", err);
    if (got < want) return Errorf("the media data ends early, at offset %d", pos + static_cast<int64_t>(got));
    std::memset(buf.get() + want, 0, block + kOver - want);
    const uint8_t* b = buf.get();
    for (size_t i = 0; i < len; i++) {
      const uint8_t x = b[i];
      if (x == 0 && i + 16 <= want && Zero16(b + i)) {
        // A run of zeros: only its last bytes may begin a sample.
        const size_t e = SkipZeros(b, i, want);
        const size_t next = std::min(len, e - lead);
        zero_run += static_cast<int64_t>(e - i);
        *zeros += static_cast<int64_t>(next - i);
        i = next - 1;
        continue;
      }
      *zeros += x == 0;
      if (x != 0) zero_run = 0;
      if (!audio[x] && !video[b[i + L]]) continue;
      if (video[b[i + L]]) {
        uint64_t n = 0;
        for (size_t k = 0; k < L; k++) n = n << 8 | b[i + k];
        if ((n == 0 || n > tables.MaxLength) && !audio[x]) continue;
      }
      bool hit = false;
      err = judge(pos + static_cast<int64_t>(i), &hit);
      if (!err.ok()) return err;
      if (hit) {
        *zeros -= x == 0;  // the place found is not the gap's
        *at = pos + static_cast<int64_t>(i);
        return Error();
      }
    }
    pos += static_cast<int64_t>(len);
    if (zero_run >= kHoleAfter && pos < to) {
      // Deep in zeros: a sparse file's hole ends where its data begins, and
      // the last zeros before the data may still begin a sample.
      const int64_t data = std::min(f.DataFrom(pos), to);
      const int64_t resume = std::max(pos, data - static_cast<int64_t>(lead));
      *zeros += resume - pos;
      pos = resume;
    }
    if (progress) progress(pos);
  }
  return Error();
}

}  // namespace tavrel
