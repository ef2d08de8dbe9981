#include "codec/nal_stream.h"

namespace tavrel {

bool AccessUnitBuilder::Add(uint64_t offset, uint64_t bytes, const NalVerdict& v,
                            AccessUnit* done) {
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
