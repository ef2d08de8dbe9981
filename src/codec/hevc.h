// The HEVC decoder configuration record (hvcC) of a video sample entry.
//
// Reads the record's header fields and its arrays of parameter sets, reads
// the general_level_idc that each VPS and SPS carries in its
// profile_tier_level, and builds a patched copy of the record with a new
// level, average frame rate and constant-frame-rate code.  Parameter sets are
// stored with emulation-prevention bytes, so a level byte is read and written
// in the unescaped form and the unit escaped again afterwards.
//
// Also home of the HEVC level table (Main tier bitrate caps), the choice of a
// sufficient level and the printed level names.

#ifndef TAVREL_CODEC_HEVC_H_
#define TAVREL_CODEC_HEVC_H_

#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"

namespace tavrel {

// Header fields of a record.
struct mp4HvcCInfo {
  uint8_t ProfileSpace = 0;
  uint8_t Tier = 0;  // 0 is the Main tier
  uint8_t ProfileIdc = 0;
  uint8_t LevelIdc = 0;           // 30 times the level number
  uint16_t AvgFrameRate = 0;      // frames per 256 s; 0: not declared
  uint8_t ConstantFrameRate = 0;  // 0: not declared
  uint8_t NumTemporalLayers = 0;
  uint8_t LengthSize = 0;  // bytes of each NAL length prefix in the samples
  bool operator==(const mp4HvcCInfo&) const = default;
};

// One NAL unit of a record's arrays.  Data views the payload given to
// mp4HvcCParse and is valid only while that payload lives unchanged: copy it
// (or derive the level map) before the payload buffer is replaced or freed.
struct mp4HvcCNal {
  int ArrayIdx = 0;
  uint8_t Type = 0;  // the array's NAL unit type, not the unit's own header
  std::span<const uint8_t> Data;  // as stored, NAL header included
};

// NAL unit type -> level byte found in a unit of that type.
using mp4NalLevelMap = std::map<uint8_t, uint8_t>;

// Byte offset (from the NAL header) of profile_tier_level in the parameter
// sets that carry a level: VPS (32) and SPS (33).  False for other types.
bool mp4NalLevelOffset(uint8_t nal_type, size_t* offset);

// Header fields and the units in stored order.  On error neither output is
// meaningful.
Error mp4HvcCParse(std::span<const uint8_t> payload, mp4HvcCInfo* info,
                   std::vector<mp4HvcCNal>* nals);

// The level of each VPS and SPS type; a later unit overrides an earlier one.
mp4NalLevelMap mp4HvcCNalLevels(const std::vector<mp4HvcCNal>& nals);

// A copy of payload with the level in the header and in every VPS and SPS.
// constant_frame_rate < 0 keeps the stored code; avg_frame_rate <= 0 (frames
// per second) keeps the stored rate.  payload itself is never changed, nor
// *out on error: the truncation errors of mp4HvcCParse, or a parameter set
// that re-escaping would grow beyond its 16-bit length field.
Error mp4HvcCPatch(std::span<const uint8_t> payload, uint8_t level,
                   int constant_frame_rate, double avg_frame_rate, Bytes* out);

// Removal and insertion of emulation-prevention bytes (00 00 03).
Bytes mp4RBSPUnescape(std::span<const uint8_t> data);
Bytes mp4RBSPEscape(std::span<const uint8_t> data);

// ------------------------------------------------------------ level table

struct mp4HevcLevel {
  uint8_t LevelIdc;
  int64_t LimitKbps;  // Main tier maximum bitrate
};

// The fourteen rows, ascending by level_idc.
std::span<const mp4HevcLevel> mp4HevcLevels();

// The Main tier cap of a level; false when the level is not in the table.
bool mp4HevcLevelLimit(uint8_t level_idc, int64_t* kbps);

// The level with the smallest cap that carries needed_kbps (the smaller
// level_idc on equal caps); floor when none suffices or the choice would be
// below floor.
uint8_t mp4HevcPickLevel(int64_t needed_kbps, uint8_t floor);

// "L%.1f" of level_idc / 30: 123 -> "L4.1".
std::string mp4HevcLevelName(uint8_t level_idc);

}  // namespace tavrel

#endif  // TAVREL_CODEC_HEVC_H_
