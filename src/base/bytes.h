// Byte buffers and big-endian field access.
//
// Every integer inside an MP4 box and inside the sidecar journal is stored
// big-endian.  The readers here never check bounds: callers check lengths
// first, because the error text for a short field belongs to the caller.

#ifndef TAVREL_BASE_BYTES_H_
#define TAVREL_BASE_BYTES_H_

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace tavrel {

using Bytes = std::vector<uint8_t>;

inline uint16_t GetU16(const uint8_t* p) {
  return static_cast<uint16_t>((p[0] << 8) | p[1]);
}
inline uint32_t GetU32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) |
         (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}
inline uint64_t GetU64(const uint8_t* p) {
  return (uint64_t{GetU32(p)} << 32) | GetU32(p + 4);
}

inline void PutU16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
inline void PutU32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}
inline void PutU64(uint8_t* p, uint64_t v) {
  PutU32(p, static_cast<uint32_t>(v >> 32));
  PutU32(p + 4, static_cast<uint32_t>(v));
}

// Appending writers, for building boxes and file images.
inline void AppendU16(Bytes* b, uint16_t v) {
  uint8_t t[2];
  PutU16(t, v);
  b->insert(b->end(), t, t + 2);
}
inline void AppendU32(Bytes* b, uint32_t v) {
  uint8_t t[4];
  PutU32(t, v);
  b->insert(b->end(), t, t + 4);
}
inline void AppendU64(Bytes* b, uint64_t v) {
  uint8_t t[8];
  PutU64(t, v);
  b->insert(b->end(), t, t + 8);
}
inline void AppendBytes(Bytes* b, const void* data, size_t n) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  b->insert(b->end(), p, p + n);
}
inline void AppendStr(Bytes* b, std::string_view s) {
  AppendBytes(b, s.data(), s.size());
}

}  // namespace tavrel

#endif  // TAVREL_BASE_BYTES_H_
