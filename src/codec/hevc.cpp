/*
 * Decodes an hvcC record into header fields and views of its NAL units, and rebuilds a record with
 * a different level and frame rate. Parsing and patching share one bounds-checked array walk, so
 * both reject the same truncated records; they differ only in the callbacks they pass. Level bytes
 * are located in unescaped data, through one offset table that serves both the level map and the
 * patch. The bitrate table at the end stands apart and serves the level lookups. No state is kept
 * between calls.
 */
#include "codec/hevc.h"

#include <cmath>

#include "base/text.h"

namespace tavrel {

namespace {

// Fixed layout of the record header.
constexpr size_t kHeaderLen = 23;
constexpr size_t kLevelPos = 12;
constexpr size_t kAvgFrameRatePos = 19;
constexpr size_t kFlagsPos = 21;  // constantFrameRate, layers, length size
constexpr size_t kNumArraysPos = 22;

// general_level_idc is the twelfth byte of profile_tier_level.
constexpr size_t kLevelInPtl = 11;

struct NalLevelRow {
  uint8_t Type;
  size_t PtlOffset;
};
constexpr NalLevelRow kNalLevelTable[] = {
    {32, 6},  // VPS: header, then 4 bytes of vps fields
    {33, 3},  // SPS: header, then one byte of sps fields
};

constexpr mp4HevcLevel kHevcLevels[] = {
    {30, 128},     {60, 1500},    {63, 3000},    {90, 6000},    {93, 10000},
    {120, 12000},  {123, 20000},  {126, 25000},  {150, 25000},  {153, 40000},
    {156, 60000},  {180, 60000},  {183, 120000}, {186, 240000},
};

Error ErrShort() { return Error::New("hvcC 载荷过短"); }

// Walks the arrays that follow the header.  on_array(first_byte, count) is
// called for each array header, on_unit(array_idx, type, unit) for each unit,
// both in stored order; *end receives the offset behind the last array.
template <typename OnArray, typename OnUnit>
Error WalkArrays(std::span<const uint8_t> p, OnArray on_array, OnUnit on_unit,
                 size_t* end) {
  const int num_arrays = p[kNumArraysPos];
  size_t pos = kHeaderLen;
  for (int i = 0; i < num_arrays; i++) {
    if (p.size() - pos < 3) return Error::New("hvcC 数组区截断");
    const uint8_t first = p[pos];
    const uint8_t type = first & 0x3f;
    const uint16_t count = GetU16(&p[pos + 1]);
    pos += 3;
    // The whole first byte is handed over, not just the type, so that a copy keeps its two upper
    // bits.
    on_array(first, count);
    for (int j = 0; j < count; j++) {
      if (p.size() - pos < 2) return Error::New("hvcC NAL 长度字段截断");
      const size_t len = GetU16(&p[pos]);
      pos += 2;
      if (p.size() - pos < len) return Error::New("hvcC NAL 载荷截断");
      Error err = on_unit(i, type, p.subspan(pos, len));
      if (!err.ok()) return err;
      pos += len;
    }
  }
  *end = pos;
  return Error();
}

}  // namespace

bool mp4NalLevelOffset(uint8_t nal_type, size_t* offset) {
  for (const NalLevelRow& row : kNalLevelTable) {
    if (row.Type == nal_type) {
      *offset = row.PtlOffset;
      return true;
    }
  }
  return false;
}

Error mp4HvcCParse(std::span<const uint8_t> payload, mp4HvcCInfo* info,
                   std::vector<mp4HvcCNal>* nals) {
  nals->clear();
  if (payload.size() < kHeaderLen) return ErrShort();
  const uint8_t* p = payload.data();
  *info = mp4HvcCInfo{};
  info->ProfileSpace = p[1] >> 6;
  info->Tier = (p[1] >> 5) & 1;
  info->ProfileIdc = p[1] & 0x1f;
  info->LevelIdc = p[kLevelPos];
  info->AvgFrameRate = GetU16(p + kAvgFrameRatePos);
  // One byte carries three fields: 0x0f gives a constant frame rate code of 0, 1 temporal layer
  // and 4-byte length prefixes.
  info->ConstantFrameRate = p[kFlagsPos] >> 6;
  info->NumTemporalLayers = (p[kFlagsPos] >> 3) & 7;
  info->LengthSize = (p[kFlagsPos] & 3) + 1;
  size_t end = 0;
  return WalkArrays(
      payload, [](uint8_t, uint16_t) {},
      [nals](int idx, uint8_t type, std::span<const uint8_t> unit) {
        nals->push_back(mp4HvcCNal{idx, type, unit});
        return Error();
      },
      &end);
}

mp4NalLevelMap mp4HvcCNalLevels(const std::vector<mp4HvcCNal>& nals) {
  mp4NalLevelMap levels;
  for (const mp4HvcCNal& nal : nals) {
    size_t off = 0;
    if (!mp4NalLevelOffset(nal.Type, &off)) continue;
    Bytes rbsp = mp4RBSPUnescape(nal.Data);
    // A unit too short to reach its level byte adds no entry. For an SPS the index is 3 + 11 = 14,
    // so at least 15 unescaped bytes are needed.
    if (rbsp.size() > off + kLevelInPtl) levels[nal.Type] = rbsp[off + kLevelInPtl];
  }
  return levels;
}

Error mp4HvcCPatch(std::span<const uint8_t> payload, uint8_t level,
                   int constant_frame_rate, double avg_frame_rate, Bytes* out) {
  if (payload.size() < kHeaderLen) return ErrShort();
  // Work goes into a separate buffer that is moved to *out only at the end, which keeps *out
  // intact on failure.
  Bytes result(payload.begin(), payload.begin() + kHeaderLen);
  result[kLevelPos] = level;
  if (avg_frame_rate > 0) {
    // The comparison also catches an infinite rate.
    const double v = std::round(avg_frame_rate * 256);
    // 29.97 frames per second is stored as 7672; rates too large for the field are capped at
    // 65535.
    PutU16(&result[kAvgFrameRatePos],
           v > 65535 ? uint16_t{65535} : static_cast<uint16_t>(v));
  }
  if (constant_frame_rate >= 0) {
    result[kFlagsPos] = static_cast<uint8_t>(((constant_frame_rate & 3) << 6) |
                                             (result[kFlagsPos] & 0x3f));
  }
  // The unit count can be copied as it stands because copy_unit appends exactly one unit for each
  // one read, or fails the whole patch.
  auto copy_array = [&result](uint8_t first, uint16_t count) {
    result.push_back(first);
    AppendU16(&result, count);
  };
  auto copy_unit = [&result, level](int, uint8_t type,
                                    std::span<const uint8_t> unit) {
    size_t off = 0;
    Bytes rbsp;
    if (mp4NalLevelOffset(type, &off)) rbsp = mp4RBSPUnescape(unit);
    // Other unit types leave rbsp empty and so land here too, together with parameter sets that
    // end before their level byte. They are copied byte for byte, and their size fits 16 bits
    // because it was read from such a field.
    if (rbsp.size() <= off + kLevelInPtl) {
      AppendU16(&result, static_cast<uint16_t>(unit.size()));
      result.insert(result.end(), unit.begin(), unit.end());
      return Error();
    }
    // Each escape byte ahead of the level shifts its stored position by one, so the index holds
    // only in the unescaped form. The new value may also need an escape that the old one did not.
    rbsp[off + kLevelInPtl] = level;
    Bytes stored = mp4RBSPEscape(rbsp);
    // A unit that held unescaped start-code patterns grows when escaped; one
    // that no longer fits its 16-bit length field would corrupt the record.
    if (stored.size() > 0xffff) return Error::New("hvcC NAL 转义后超长");
    AppendU16(&result, static_cast<uint16_t>(stored.size()));
    result.insert(result.end(), stored.begin(), stored.end());
    return Error();
  };
  size_t end = 0;
  Error err = WalkArrays(payload, copy_array, copy_unit, &end);
  if (!err.ok()) return err;
  // Bytes behind the last array are carried over unchanged.
  result.insert(result.end(), payload.begin() + end, payload.end());
  *out = std::move(result);
  return Error();
}

Bytes mp4RBSPUnescape(std::span<const uint8_t> data) {
  Bytes out;
  out.reserve(data.size());
  const size_t n = data.size();
  size_t p = 0;
  while (p < n) {
    if (p + 2 < n && data[p] == 0 && data[p + 1] == 0 && data[p + 2] == 3) {
      // Stepping over all three bytes restarts the zero count, so 00 00 03 00 00 03 becomes four
      // zeros.
      out.push_back(0);
      out.push_back(0);
      p += 3;
    } else {
      out.push_back(data[p]);
      p++;
    }
  }
  return out;
}

Bytes mp4RBSPEscape(std::span<const uint8_t> data) {
  Bytes out;
  out.reserve(data.size() + data.size() / 64 + 4);
  int zeros = 0;
  for (uint8_t b : data) {
    // After two zeros a byte of 0 to 3 would read as a start code or an escape: 00 00 01 becomes
    // 00 00 03 01. The inserted 03 breaks the run, so counting restarts with b itself.
    if (b <= 3 && zeros >= 2) {
      out.push_back(3);
      zeros = 0;
    }
    out.push_back(b);
    zeros = b == 0 ? zeros + 1 : 0;
  }
  return out;
}

std::span<const mp4HevcLevel> mp4HevcLevels() { return kHevcLevels; }

bool mp4HevcLevelLimit(uint8_t level_idc, int64_t* kbps) {
  for (const mp4HevcLevel& row : kHevcLevels) {
    if (row.LevelIdc == level_idc) {
      *kbps = row.LimitKbps;
      return true;
    }
  }
  return false;
}

uint8_t mp4HevcPickLevel(int64_t needed_kbps, uint8_t floor) {
  int64_t best_limit = 0;
  int best_level = -1;
  for (const mp4HevcLevel& row : kHevcLevels) {
    // The scan covers the whole table rather than stopping at the first fit, so the result does
    // not depend on row order. A need of 25000 fits both 126 and 150, and the tie goes to 126.
    if (row.LimitKbps < needed_kbps) continue;
    if (best_level < 0 || row.LimitKbps < best_limit ||
        (row.LimitKbps == best_limit && row.LevelIdc < best_level)) {
      best_limit = row.LimitKbps;
      best_level = row.LevelIdc;
    }
  }
  // With a need of 20000 the scan finds 123, but a floor of 150 still returns 150. A need above
  // 240000 also returns the floor, so the result does not prove that the bitrate fits.
  if (best_level < 0 || best_level < floor) return floor;
  return static_cast<uint8_t>(best_level);
}

std::string mp4HevcLevelName(uint8_t level_idc) {
  // Appended rather than "L" + ...: g++ 12 at -O2 and above reports a false
  // -Wrestrict on the operator+ form.
  std::string name = "L";
  name += FormatFixed(level_idc / 30.0, 1);
  return name;
}

}  // namespace tavrel
