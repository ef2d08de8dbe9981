/*
 * Compares parameter sets and folds a run of judged units into samples. Add extends the open
 * access unit, or hands it out and starts the next; Finish hands out the last one and leaves none
 * open.
 */
#include "codec/nal_stream.h"

#include <algorithm>

namespace tavrel {

namespace {

std::span<const uint8_t> TrimZeros(std::span<const uint8_t> b) {
  size_t n = b.size();
  while (n > 0 && b[n - 1] == 0) n--;
  return b.first(n);
}

}  // namespace

bool NalSameUnit(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  a = TrimZeros(a);
  b = TrimZeros(b);
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

bool AccessUnitBuilder::Add(uint64_t offset, uint64_t bytes, const NalVerdict& v,
                            AccessUnit* done) {
  // A gap in the offsets closes the access unit even without starts_au, since a sample must be one
  // contiguous byte range.
  bool closes = has_open_ && (v.starts_au || offset != open_.offset + open_.size);
  if (closes) *done = open_;
  if (closes || !has_open_) {
    open_ = AccessUnit{};
    open_.offset = offset;
    has_open_ = true;
  }
  open_.size += bytes;
  open_.nal_count++;
  if (v.vcl && !open_.has_picture) {
    open_.has_picture = true;
    open_.key = v.key;
    open_.poc = v.poc;
    open_.poc_reset = v.poc_reset;
  }
  return closes;
}

bool AccessUnitBuilder::Finish(AccessUnit* done) {
  if (!has_open_) return false;
  *done = open_;
  has_open_ = false;
  return true;
}

}  // namespace tavrel
