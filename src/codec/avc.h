// H.264: the decoder configuration record (avcC), sequence and picture
// parameter sets, and the walker that finds access units, key frames and
// picture order counts in a stream of length-prefixed NAL units.
//
// The walker starts with the record's parameter sets; an in-band SPS or PPS
// replaces the one of the same id (and is flagged when it differs from the
// record's).  Slices are parsed as far as the order count and the memory
// management commands, with the active parameter sets; a slice that does not
// parse with them is "not video".  Order counts follow all three
// pic_order_cnt_type values, with memory_management_control_operation 5.
// Key frames are IDR pictures.

#ifndef TAVREL_CODEC_AVC_H_
#define TAVREL_CODEC_AVC_H_

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "codec/nal_stream.h"

namespace tavrel {

struct AvcSps {
  uint32_t id = 0;
  uint8_t profile_idc = 0;
  uint8_t level_idc = 0;
  uint32_t chroma_format_idc = 1;
  bool separate_colour_plane = false;
  uint32_t bit_depth_luma = 8;
  uint32_t log2_max_frame_num = 4;
  uint32_t poc_type = 0;
  uint32_t log2_max_poc_lsb = 4;
  bool delta_pic_order_always_zero = false;
  int32_t offset_for_non_ref_pic = 0;
  int32_t offset_for_top_to_bottom_field = 0;
  std::vector<int32_t> offset_for_ref_frame;
  uint32_t max_num_ref_frames = 0;
  bool frame_mbs_only = true;
  uint32_t pic_width_in_mbs = 0;
  uint32_t pic_height_in_map_units = 0;
  uint32_t width = 0;  // in luma samples, cropping applied
  uint32_t height = 0;
  // VUI timing; num_units_in_tick 0 when absent.
  uint32_t num_units_in_tick = 0;
  uint32_t time_scale = 0;
  bool fixed_frame_rate = false;
  // From the VUI's bitstream_restriction; -1 when absent.
  int32_t max_num_reorder_frames = -1;
  int32_t max_dec_frame_buffering = -1;
};

struct AvcPps {
  uint32_t id = 0;
  uint32_t sps_id = 0;
  bool entropy_coding_mode = false;
  bool bottom_field_pic_order_in_frame_present = false;
  uint32_t num_ref_idx_l0_default = 1;  // the active count, minus1 + 1
  uint32_t num_ref_idx_l1_default = 1;
  bool weighted_pred = false;
  uint32_t weighted_bipred_idc = 0;
  int32_t pic_init_qp = 26;
  bool deblocking_filter_control_present = false;
  bool redundant_pic_cnt_present = false;
};

// The header fields of an avcC and its parameter sets, as stored.
struct AvcConfig {
  uint8_t profile = 0;
  uint8_t compatibility = 0;
  uint8_t level = 0;
  uint8_t length_size = 0;  // 1, 2 or 4
  std::vector<Bytes> sps;
  std::vector<Bytes> pps;
};

Error AvcConfigParse(std::span<const uint8_t> payload, AvcConfig* out);

// Parse a whole SPS or PPS NAL unit (header included, escaped as stored).
// A PPS needs its SPS for the fields after the basic ones.
Error AvcSpsParse(std::span<const uint8_t> nal, AvcSps* out);
Error AvcPpsParse(std::span<const uint8_t> nal, const std::map<uint32_t, AvcSps>& sps,
                  AvcPps* out);

class AvcStream {
 public:
  // Starts from the record's parameter sets; an error when one of them does
  // not parse.
  Error Init(const AvcConfig& config);

  // How many of a unit's bytes Feed wants, from its first byte and size.
  static size_t NalPrefixWanted(uint8_t first_byte, uint64_t nal_size);

  // Judges the next unit.  nal_prefix holds its first bytes (at least
  // min(nal_size, NalPrefixWanted(...)) of them, or all when shorter);
  // an error only when the call breaks that contract or nal_size is 0.
  Error Feed(std::span<const uint8_t> nal_prefix, uint64_t nal_size, NalVerdict* out);

  // The parameter sets in force (from the record or replaced in-band).
  const std::map<uint32_t, AvcSps>& sps() const { return sps_; }
  const std::map<uint32_t, AvcPps>& pps() const { return pps_; }
  // Whether any in-band parameter set so far differed from the record's.
  bool contradicts_record() const { return contradicts_; }

  // Forgets the access unit in progress: after a gap in the data the next
  // unit is judged as the first of one.  Parameter sets are kept.
  void Resync();
  // The most pictures that may precede a picture in decoding order and
  // follow it in output order, as the parameter sets in force say; -1
  // where one of them does not say.
  int MaxReorder() const;

 private:
  struct SliceInfo;
  struct PocState {
    int32_t prev_poc_msb = 0;
    int32_t prev_poc_lsb = 0;
    int64_t prev_frame_num_offset = 0;
    uint32_t prev_frame_num = 0;
    bool prev_had_mmco5 = false;
    bool prev_ref_bottom_field = false;
    int32_t prev_top_poc = 0;
  };
  Error FeedParamSet(std::span<const uint8_t> nal, uint8_t type, NalVerdict* out);
  bool ParseSlice(std::span<const uint8_t> rbsp, uint8_t nal_ref_idc, uint8_t type,
                  SliceInfo* s, std::string* why) const;
  int32_t ComputePoc(const SliceInfo& s, const AvcSps& sps, PocState* st) const;

  std::map<uint32_t, AvcSps> sps_;
  std::map<uint32_t, AvcPps> pps_;
  std::map<uint32_t, Bytes> record_sps_;  // as stored, by id
  std::map<uint32_t, Bytes> record_pps_;
  bool contradicts_ = false;
  // The first slice of the current picture, for the new-picture tests.
  bool have_prev_slice_ = false;
  struct PrevSlice {
    uint32_t frame_num = 0, pps_id = 0, idr_pic_id = 0, poc_lsb = 0;
    bool field_pic = false, bottom_field = false, idr = false;
    uint8_t nal_ref_idc = 0;
    int32_t delta_poc_bottom = 0, delta_poc0 = 0, delta_poc1 = 0;
  } prev_;
  bool have_au_ = false;     // an access unit has begun
  bool au_has_vcl_ = false;  // a slice came since the last access unit start
  int32_t cur_poc_ = 0;      // of the current picture
  bool cur_key_ = false;
  PocState poc_;
};

}  // namespace tavrel

#endif  // TAVREL_CODEC_AVC_H_
