#include "codec/bits.h"

#include <algorithm>
#include <cstring>

namespace tavrel {

size_t BitReader::BitsLeft() const {
  if (failed_) return 0;
  return data_.size() * 8 - pos_;
}

uint32_t BitReader::U(int n) {
  if (n < 0 || n > 32 || static_cast<size_t>(n) > BitsLeft()) {
    failed_ = true;
    return 0;
  }
  uint64_t v = 0;
  for (int i = 0; i < n; i++) {
    v = (v << 1) | ((data_[pos_ >> 3] >> (7 - (pos_ & 7))) & 1);
    pos_++;
  }
  return static_cast<uint32_t>(v);
}

uint32_t BitReader::Ue() {
  int zeros = 0;
  while (!failed_ && U(1) == 0) {
    if (++zeros > 31) failed_ = true;
  }
  if (failed_) return 0;
  uint64_t v = (uint64_t{1} << zeros) - 1 + U(zeros);
  if (failed_ || v > 0xfffffffeu) {
    failed_ = true;
    return 0;
  }
  return static_cast<uint32_t>(v);
}

int32_t BitReader::Se() {
  uint32_t k = Ue();
  // k = 2^32 - 2 would map to -(2^31 - 1); only k = 2^32 - 1 overflows, and
  // Ue never returns it.
  int64_t mag = (int64_t{k} + 1) / 2;
  return static_cast<int32_t>((k & 1) ? mag : -mag);
}

void BitReader::Skip(size_t n) {
  if (n > BitsLeft()) {
    failed_ = true;
    return;
  }
  pos_ += n;
}

namespace {

// The next emulation-prevention byte (an 03 after two zeros) at or after
// from, or nal.size().  The zeros are looked at as stored: a removed 03
// before them is no zero, so this agrees with counting zeros as the bytes
// are taken.
size_t NextEscape(std::span<const uint8_t> nal, size_t from) {
  const uint8_t* p = nal.data();
  size_t k = from < 2 ? 2 : from;
  while (k < nal.size()) {
    const void* hit = std::memchr(p + k, 0x03, nal.size() - k);
    if (hit == nullptr) break;
    k = static_cast<size_t>(static_cast<const uint8_t*>(hit) - p);
    if (p[k - 1] == 0 && p[k - 2] == 0) return k;
    k++;
  }
  return nal.size();
}

}  // namespace

Bytes RbspPrefix(std::span<const uint8_t> nal, size_t max_out) {
  Bytes out(nal.size() < max_out ? nal.size() : max_out);
  size_t n = 0, i = 0;
  while (n < out.size() && i < nal.size()) {
    const size_t escape = NextEscape(nal, i);
    const size_t take = std::min(escape - i, out.size() - n);
    std::memcpy(out.data() + n, nal.data() + i, take);
    n += take;
    i += take;
    if (i == escape) i++;  // the escape itself is dropped
  }
  out.resize(n);
  return out;
}

bool SeiMessagesParse(std::span<const uint8_t> rbsp, bool whole) {
  size_t pos = 0;
  for (;;) {
    // payloadType, then payloadSize and the payload.
    for (int field = 0; field < 2; field++) {
      uint64_t v = 0;
      while (pos < rbsp.size() && rbsp[pos] == 0xff) {
        v += 255;
        pos++;
      }
      if (pos >= rbsp.size()) return !whole;
      v += rbsp[pos++];
      if (field == 1) {
        if (rbsp.size() - pos < v) return !whole;
        pos += v;
      }
    }
    if (pos >= rbsp.size()) return !whole;
    if (rbsp[pos] == 0x80) {
      for (size_t i = pos + 1; i < rbsp.size(); i++) {
        if (rbsp[i] != 0) return false;
      }
      return true;
    }
  }
}

}  // namespace tavrel
