// The reads a walk through the media asks for ahead, for the browser build.
//
// Each read of a page's file is a round trip to the browser that costs as
// much as handing over a few hundred kilobytes (several megabytes on a busy
// machine), so a walk that reads a little at every sample would spend its
// time waiting.  What a caller asks for ahead (File::Prefetch) is therefore
// read in blocks of kWebAheadBlock bytes, one reader call each, at the
// first read inside it, and the reads that follow are served from those
// copies.  The few blocks kept (48 MiB), the least recently used given up
// first, bound the memory whatever the file, and let the walks of a
// reference's choice, which each start over at the beginning of the media,
// find it read already.  Reads outside what was asked for (a check's head
// and index) go straight to the browser.

#ifndef TAVREL_PLATFORM_WEB_AHEAD_H_
#define TAVREL_PLATFORM_WEB_AHEAD_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace tavrel {

constexpr int64_t kWebAheadBlock = int64_t{16} << 20;
constexpr size_t kWebAheadBlocks = 3;

class WebAhead {
 public:
  // Blocks of block bytes, at most blocks of them kept.
  explicit WebAhead(int64_t block = kWebAheadBlock, size_t blocks = kWebAheadBlocks)
      : block_(block), most_(blocks) {}

  // Up to n bytes at off into p, *got of them (fewer only at the end of the
  // file); false where the browser could not read them.
  using Reader = std::function<bool(uint8_t* p, size_t n, int64_t off, size_t* got)>;

  // [off, off + len) will be read soon: right after what was asked for
  // before, it extends it; anything else starts over there.
  void Want(int64_t off, int64_t len);

  // [off, off + n) of a file of size bytes from the blocks, those missing
  // read first; false where the read is none for them (outside what was
  // asked for, or past the end of the file) or a block could not be read
  // whole: the caller then reads straight, and reports what that finds.
  bool Read(const Reader& read, int64_t size, uint8_t* p, size_t n, int64_t off);

 private:
  struct Block {
    int64_t off = 0;
    std::vector<uint8_t> bytes;
    uint64_t used = 0;
  };
  const Block* Load(const Reader& read, int64_t size, int64_t off);

  int64_t block_;
  size_t most_;
  int64_t want_off_ = 0;
  int64_t want_end_ = 0;
  std::vector<Block> blocks_;
  uint64_t clock_ = 0;
};

}  // namespace tavrel

#endif  // TAVREL_PLATFORM_WEB_AHEAD_H_
