#include "platform/web_ahead.h"

#include <algorithm>

namespace tavrel {

void WebAhead::Want(int64_t off, int64_t len) {
  if (off < want_off_ || off > want_end_) {
    want_off_ = off;
    want_end_ = off + len;
  } else {
    want_end_ = std::max(want_end_, off + len);
  }
}

// The block that starts at off, read now where it is not kept; nullptr
// where it cannot be read whole.
const WebAhead::Block* WebAhead::Load(const Reader& read, int64_t size, int64_t off) {
  for (Block& b : blocks_) {
    if (b.off == off) {
      b.used = ++clock_;
      return &b;
    }
  }
  Block* b = nullptr;
  if (blocks_.size() < most_) {
    b = &blocks_.emplace_back();
  } else {
    b = &*std::min_element(blocks_.begin(), blocks_.end(),
                           [](const Block& x, const Block& y) { return x.used < y.used; });
  }
  b->off = off;
  b->used = ++clock_;
  b->bytes.resize(static_cast<size_t>(std::min(block_, size - off)));
  size_t got = 0;
  if (!read(b->bytes.data(), b->bytes.size(), off, &got) || got != b->bytes.size()) {
    b->off = -1;  // kept for no offset
    return nullptr;
  }
  return b;
}

bool WebAhead::Read(const Reader& read, int64_t size, uint8_t* p, size_t n, int64_t off) {
  const int64_t end = off + static_cast<int64_t>(n);
  if (off < want_off_ || off >= want_end_ || end > size) return false;
  for (int64_t at = off; at < end;) {
    const Block* b = Load(read, size, at - at % block_);
    if (b == nullptr) return false;
    const int64_t from = at - b->off;
    const int64_t len = std::min(end - at, static_cast<int64_t>(b->bytes.size()) - from);
    std::copy_n(b->bytes.data() + from, len, p + (at - off));
    at += len;
  }
  return true;
}

}  // namespace tavrel
