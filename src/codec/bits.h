// Bit-level reading of NAL unit payloads.
//
// BitReader reads an RBSP (a payload with its emulation-prevention bytes
// already removed) most significant bit first: fixed-width fields, and the
// Exp-Golomb codes ue(v) and se(v).  Reading past the end never touches
// memory outside the span: the reader turns failed, stays failed, and every
// later read returns 0, so a parser checks failed() once after a group of
// fields instead of after each one.
//
// RbspPrefix removes the emulation-prevention bytes (00 00 03) of the first
// bytes of a NAL unit, stopping after a given number of output bytes, so
// that a header can be parsed without unescaping the whole unit.

#ifndef TAVREL_CODEC_BITS_H_
#define TAVREL_CODEC_BITS_H_

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/bytes.h"

namespace tavrel {

class BitReader {
 public:
  explicit BitReader(std::span<const uint8_t> rbsp) : data_(rbsp) {}

  // u(n) for n in [0, 32]; n outside that range fails the reader.
  uint32_t U(int n);
  // u(1) as a flag.
  bool Flag() { return U(1) != 0; }
  // ue(v) up to 2^32 - 2; a longer code (more than 31 leading zeros) fails
  // the reader, since no syntax element of the parsers here may be that big.
  uint32_t Ue();
  // se(v) in [-(2^31 - 1), 2^31 - 1].
  int32_t Se();
  // Skips n bits.
  void Skip(size_t n);

  bool failed() const { return failed_; }
  // Bits not yet read; 0 once failed.
  size_t BitsLeft() const;
  size_t BitPos() const { return pos_; }

 private:
  std::span<const uint8_t> data_;
  size_t pos_ = 0;  // in bits
  bool failed_ = false;
};

// The unescaped form of nal's first bytes: at most max_out bytes, fewer when
// nal ends first.  Every 03 that follows two zero bytes goes, as a decoder
// drops it, whatever byte comes next.
Bytes RbspPrefix(std::span<const uint8_t> nal, size_t max_out);

// Whether an SEI payload (its RBSP, without the NAL header) is a run of
// well-formed messages closed by the trailing bits.  With whole false the
// RBSP is only the unit's first bytes, and a message running past them is
// taken as well-formed.
bool SeiMessagesParse(std::span<const uint8_t> rbsp, bool whole);

}  // namespace tavrel

#endif  // TAVREL_CODEC_BITS_H_
