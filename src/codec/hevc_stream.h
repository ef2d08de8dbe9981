// HEVC: sequence and picture parameter sets, and the walker that finds
// access units, key frames and picture order counts in a stream of
// length-prefixed NAL units (the configuration record itself is parsed by
// mp4HvcCParse in codec/hevc.h).
//
// The walker starts with the record's VPS, SPS and PPS; an in-band one
// replaces the one of the same id (flagged when it differs from the
// record's).  Only base-layer units are video (nuh_layer_id 0); slice
// segment headers are parsed as far as the order count with the active
// parameter sets.  PicOrderCntVal follows prevTid0Pic; an IRAP picture that
// starts the stream or follows an end of sequence resets it.  Key frames are
// the IRAP pictures (IDR, CRA and BLA), as muxers mark them as sync samples.

#ifndef TAVREL_CODEC_HEVC_STREAM_H_
#define TAVREL_CODEC_HEVC_STREAM_H_

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "codec/hevc.h"
#include "codec/nal_stream.h"

namespace tavrel {

struct HevcSps {
  uint32_t id = 0;
  uint32_t vps_id = 0;
  uint32_t max_sub_layers = 1;
  uint8_t general_profile_idc = 0;
  uint8_t general_level_idc = 0;
  uint32_t chroma_format_idc = 1;
  bool separate_colour_plane = false;
  uint32_t width = 0;  // in luma samples, conformance window applied
  uint32_t height = 0;
  uint32_t log2_max_poc_lsb = 4;
  // For the highest sub-layer.
  uint32_t max_dec_pic_buffering = 0;  // minus1 + 1
  uint32_t max_num_reorder_pics = 0;
  uint32_t max_latency_increase_plus1 = 0;
  uint32_t pic_size_in_ctbs = 0;
  // VUI timing; num_units_in_tick 0 when absent or not reached.
  uint32_t num_units_in_tick = 0;
  uint32_t time_scale = 0;
};

struct HevcPps {
  uint32_t id = 0;
  uint32_t sps_id = 0;
  bool dependent_slice_segments_enabled = false;
  bool output_flag_present = false;
  uint32_t num_extra_slice_header_bits = 0;
};

// Parse a whole SPS or PPS NAL unit (header included, escaped as stored).
Error HevcSpsParse(std::span<const uint8_t> nal, HevcSps* out);
Error HevcPpsParse(std::span<const uint8_t> nal, HevcPps* out);

class HevcStream {
 public:
  // Starts from the record's units (as mp4HvcCParse returns them); an error
  // when one of its SPS or PPS does not parse.
  Error Init(const std::vector<mp4HvcCNal>& record);

  // How many of a unit's bytes Feed wants, from its first byte and size.
  static size_t NalPrefixWanted(uint8_t first_byte, uint64_t nal_size);

  // As AvcStream::Feed.
  Error Feed(std::span<const uint8_t> nal_prefix, uint64_t nal_size, NalVerdict* out);

  const std::map<uint32_t, HevcSps>& sps() const { return sps_; }
  const std::map<uint32_t, HevcPps>& pps() const { return pps_; }
  bool contradicts_record() const { return contradicts_; }
  // As AvcStream's: after a gap, the next IRAP picture also restarts the
  // order counts.
  void Resync();
  int MaxReorder() const;

 private:
  Error FeedParamSet(std::span<const uint8_t> nal, uint8_t type, NalVerdict* out, uint32_t* id);
  bool ParseSlice(std::span<const uint8_t> rbsp, uint8_t type, bool* first, uint32_t* pps_id,
                  uint32_t* poc_lsb, std::string* why) const;

  std::map<uint32_t, Bytes> vps_;
  std::map<uint32_t, HevcSps> sps_;
  std::map<uint32_t, HevcPps> pps_;
  std::map<uint32_t, Bytes> record_[3];  // VPS, SPS, PPS as stored, by id
  bool contradicts_ = false;
  bool first_picture_ = true;     // the next IRAP resets the order count
  int32_t prev_tid0_poc_ = 0;
  int32_t poc_ = 0;               // of the current picture
  bool key_ = false;
  bool have_au_ = false;
  bool au_has_vcl_ = false;
};

}  // namespace tavrel

#endif  // TAVREL_CODEC_HEVC_STREAM_H_
