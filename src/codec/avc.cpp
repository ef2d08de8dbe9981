/*
 * Parses H.264 parameter sets and slice headers, and follows a stream of NAL units to find where
 * access units and pictures begin and what order count each picture has. AvcStream::Init loads the
 * parameter sets of an avcC record, SPS before PPS; Feed then takes one unit at a time in decoding
 * order. A slice is read through the PPS it names and that PPS's SPS, compared with the previous
 * slice to detect a new picture, and given an order count by ComputePoc from state carried between
 * pictures. Parameter sets met in the stream replace those with the same id, so the order of calls
 * decides how later slices are read.
 */
#include "codec/avc.h"

#include <algorithm>
#include <string>

#include "base/text.h"
#include "codec/bits.h"

namespace tavrel {
namespace {

// Values of nal_unit_type, the low five bits of a unit's first byte. Feed refuses types outside
// this list.
enum : uint8_t {
  kSlice = 1, kIdr = 5, kSei = 6, kSps = 7, kPps = 8, kAud = 9,
  kEndSeq = 10, kEndStream = 11, kFiller = 12,
};

// Profiles whose SPS carries the chroma format, bit depths and scaling lists right after its id.
// The answer decides whether those fields are read at all, so a wrong entry would shift every
// later field of the SPS.
bool HighProfile(uint8_t p) {
  switch (p) {
    case 100: case 110: case 122: case 244: case 44: case 83: case 86:
    case 118: case 128: case 138: case 139: case 134: case 135:
      return true;
    default:
      return false;
  }
}

// Reads past one scaling list, whose length in bits depends on its values. Once next becomes 0 the
// rest of the list repeats the last value and codes nothing, so the loop goes on without reading.
// With last = 8, a delta of -8 gives next = 0 and ends the coded part, while -10 wraps to 254.
void SkipScalingList(BitReader* r, int size) {
  int last = 8, next = 8;
  for (int j = 0; j < size && !r->failed(); j++) {
    if (next != 0) {
      int32_t delta = r->Se();
      if (delta < -128 || delta > 127) {
        // No error is returned from here; the caller sees the failure through r.failed() once the
        // fields are read.
        r->Skip(~size_t{0});  // out of range: fail the reader
        return;
      }
      next = (last + delta + 256) % 256;
    }
    if (next != 0) last = next;
  }
}

// Reads past one set of HRD parameters: the count, two 4-bit scales, then two Exp-Golomb values
// and a flag per buffer, and four 5-bit lengths at the end. Nothing is kept, but the reader must
// land exactly on the field that follows.
bool SkipHrd(BitReader* r) {
  uint32_t cpb_cnt = r->Ue() + 1;
  if (cpb_cnt > 32) return false;
  r->Skip(8);
  for (uint32_t i = 0; i < cpb_cnt; i++) {
    r->Ue();
    r->Ue();
    r->Skip(1);
  }
  r->Skip(20);
  return !r->failed();
}

// Keeps only the timing and reorder fields, but must step over all the others because every
// optional block is announced by a flag whose position depends on those before it. Fields whose
// flag is clear keep the values they had in *s.
bool ParseVui(BitReader* r, AvcSps* s) {
  // Only the value 255 is followed by an explicit ratio, two 16-bit numbers.
  if (r->Flag() && r->U(8) == 255) r->Skip(32);  // aspect ratio, SAR
  if (r->Flag()) r->Skip(1);                     // overscan
  if (r->Flag()) {                               // video signal type
    r->Skip(4);
    if (r->Flag()) r->Skip(24);
  }
  if (r->Flag()) {  // chroma location
    r->Ue();
    r->Ue();
  }
  if (r->Flag()) {
    s->num_units_in_tick = r->U(32);
    s->time_scale = r->U(32);
    s->fixed_frame_rate = r->Flag();
  }
  bool nal_hrd = r->Flag();
  if (nal_hrd && !SkipHrd(r)) return false;
  bool vcl_hrd = r->Flag();
  if (vcl_hrd && !SkipHrd(r)) return false;
  // The low-delay flag is present once if either HRD set is, not once for each.
  if (nal_hrd || vcl_hrd) r->Skip(1);
  r->Skip(1);  // pic_struct_present_flag
  if (r->Flag()) {
    r->Skip(1);
    // Four limits on bytes, bits and motion vector lengths come before the two values that are
    // kept.
    for (int i = 0; i < 4; i++) r->Ue();
    uint32_t reorder = r->Ue();
    uint32_t dpb = r->Ue();
    if (reorder > 16 || dpb > 16) return false;
    s->max_num_reorder_frames = static_cast<int32_t>(reorder);
    s->max_dec_frame_buffering = static_cast<int32_t>(dpb);
  }
  return !r->failed();
}

// The unit's RBSP without its one-byte header.
Bytes Payload(std::span<const uint8_t> nal, size_t max_out) {
  // An empty unit has no header to drop, and subspan(1) would be out of bounds.
  if (nal.size() < 1) return {};
  return RbspPrefix(nal.subspan(1), max_out);
}

// rbsp_trailing_bits at the reader's position, and nothing after them but
// zero bytes.
bool TrailingBitsEnd(BitReader* r, std::span<const uint8_t> rbsp) {
  // Example: with the reader at bit 13, bit 13 must be 1, bits 14 and 15 must be 0, and the bytes
  // from index 2 on must be 0.
  if (r->U(1) != 1) return false;
  while (!r->failed() && r->BitPos() % 8 != 0) {
    if (r->U(1) != 0) return false;
  }
  if (r->failed()) return false;
  for (size_t i = r->BitPos() / 8; i < rbsp.size(); i++) {
    if (rbsp[i] != 0) return false;
  }
  return true;
}

}  // namespace

// Reads an avcC record: five fixed bytes, then a counted list of SPS and one of PPS, each entry
// behind a 16-bit length. The sets are copied raw and not parsed here. Bytes after the PPS list
// are ignored, and after an error *out may be partly filled.
Error AvcConfigParse(std::span<const uint8_t> p, AvcConfig* out) {
  *out = AvcConfig{};
  // Five fixed bytes and the two list counts make 7, the size of a record with both lists empty.
  if (p.size() < 7) return Error::New("avcC too short");
  if (p[0] != 1) return Error::New(Format("avcC version %d", p[0]));
  out->profile = p[1];
  out->compatibility = p[2];
  out->level = p[3];
  // The low two bits hold the size of the NAL length field minus one: 0, 1 and 3 give 1, 2 and 4
  // bytes. The value 2 would mean 3 bytes, which is refused.
  out->length_size = static_cast<uint8_t>((p[4] & 3) + 1);
  if (out->length_size == 3) return Error::New("avcC NAL length size 3");
  size_t pos = 5;
  for (int list = 0; list < 2; list++) {
    if (pos >= p.size()) return Error::New("avcC parameter set count missing");
    // The SPS count has only five bits, with reserved bits above it; the PPS count takes the whole
    // byte.
    size_t n = list == 0 ? (p[pos] & 0x1f) : p[pos];
    pos++;
    for (size_t i = 0; i < n; i++) {
      // pos never exceeds p.size() here, so the subtraction cannot wrap, whereas adding a length
      // to pos before comparing would need its own check.
      if (p.size() - pos < 2) return Error::New("avcC parameter set length missing");
      size_t len = GetU16(&p[pos]);
      pos += 2;
      if (p.size() - pos < len) return Error::New("avcC parameter set beyond the record");
      (list == 0 ? out->sps : out->pps).emplace_back(p.begin() + pos, p.begin() + pos + len);
      pos += len;
    }
  }
  return Error();
}

// Parses an SPS from header byte to trailing bits. The strict end check means a unit cut short, or
// one with other data behind it, is refused. *out is reset first and may be partly filled after an
// error.
Error AvcSpsParse(std::span<const uint8_t> nal, AvcSps* out) {
  *out = AvcSps{};
  if (nal.empty() || (nal[0] & 0x1f) != kSps) return Error::New("not an SPS");
  Bytes rbsp = Payload(nal, kMaxParamSetBytes);
  BitReader r(rbsp);
  AvcSps& s = *out;
  s.profile_idc = static_cast<uint8_t>(r.U(8));
  r.Skip(8);
  s.level_idc = static_cast<uint8_t>(r.U(8));
  s.id = r.Ue();
  if (s.id > 31) return Error::New("SPS id beyond 31");
  if (HighProfile(s.profile_idc)) {
    s.chroma_format_idc = r.Ue();
    if (s.chroma_format_idc > 3) return Error::New("SPS chroma format beyond 3");
    if (s.chroma_format_idc == 3) s.separate_colour_plane = r.Flag();
    s.bit_depth_luma = r.Ue() + 8;
    // The second r.Ue() is the chroma bit depth minus 8. It is read only to be checked, but it has
    // to be consumed here for the fields after it to line up.
    if (s.bit_depth_luma > 14 || r.Ue() > 6) return Error::New("SPS bit depth beyond 14");
    r.Skip(1);
    if (r.Flag()) {
      // Six 4x4 lists come first, followed by two 8x8 lists, or six of them for 4:4:4.
      int lists = s.chroma_format_idc != 3 ? 8 : 12;
      for (int i = 0; i < lists; i++) {
        if (r.Flag()) SkipScalingList(&r, i < 6 ? 16 : 64);
      }
    }
  }
  uint32_t frame_num_bits = r.Ue();
  if (frame_num_bits > 12) return Error::New("SPS frame_num length beyond 16");
  // Coded as the width minus 4, so the field in slice headers is 4 to 16 bits wide. ParseSlice
  // reads frame_num with exactly this width.
  s.log2_max_frame_num = frame_num_bits + 4;
  s.poc_type = r.Ue();
  if (s.poc_type == 0) {
    uint32_t lsb_bits = r.Ue();
    if (lsb_bits > 12) return Error::New("SPS order count length beyond 16");
    s.log2_max_poc_lsb = lsb_bits + 4;
  } else if (s.poc_type == 1) {
    s.delta_pic_order_always_zero = r.Flag();
    s.offset_for_non_ref_pic = r.Se();
    s.offset_for_top_to_bottom_field = r.Se();
    uint32_t n = r.Ue();
    if (n > 255) return Error::New("SPS order count cycle beyond 255");
    // The failure test stops the loop from filling the vector once the data has run out.
    for (uint32_t i = 0; i < n && !r.failed(); i++) s.offset_for_ref_frame.push_back(r.Se());
  } else if (s.poc_type > 2) {
    return Error::New("SPS order count type beyond 2");
  }
  s.max_num_ref_frames = r.Ue();
  r.Skip(1);
  s.pic_width_in_mbs = r.Ue() + 1;
  s.pic_height_in_map_units = r.Ue() + 1;
  if (s.pic_width_in_mbs > 1024 || s.pic_height_in_map_units > 1024) {
    return Error::New("SPS picture beyond 16384 samples");
  }
  s.frame_mbs_only = r.Flag();
  if (!s.frame_mbs_only) r.Skip(1);
  r.Skip(1);
  uint32_t crop[4] = {0, 0, 0, 0};
  if (r.Flag()) {
    for (uint32_t& c : crop) c = r.Ue();
  }
  // Checked before the size is worked out, so that width and height never come from a reader that
  // has already failed.
  if (r.failed()) return Error::New("SPS ends early");
  // Crop values are in chroma sample units, and vertically doubled again when the map units are
  // field based. For 4:2:0 frames of 120 by 68 macroblocks, unit_y is 2 and a bottom crop of 4
  // gives 1088 - 8 = 1080 lines. With 34 map units and frame_mbs_only clear, unit_y is 4 and a
  // crop of 2 gives the same.
  uint32_t chroma_array = s.separate_colour_plane ? 0 : s.chroma_format_idc;
  uint32_t unit_x = chroma_array == 0 || chroma_array == 3 ? 1 : 2;
  uint32_t unit_y = (chroma_array == 1 ? 2 : 1) * (s.frame_mbs_only ? 1 : 2);
  uint64_t w = uint64_t{s.pic_width_in_mbs} * 16;
  uint64_t h = uint64_t{s.pic_height_in_map_units} * 16 * (s.frame_mbs_only ? 1 : 2);
  // The sums are 64-bit because two 32-bit crop values can overflow 32 bits and then pass the
  // check below.
  uint64_t cx = (uint64_t{crop[0]} + crop[1]) * unit_x;
  uint64_t cy = (uint64_t{crop[2]} + crop[3]) * unit_y;
  if (cx >= w || cy >= h) return Error::New("SPS cropping beyond the picture");
  s.width = static_cast<uint32_t>(w - cx);
  s.height = static_cast<uint32_t>(h - cy);
  if (r.Flag() && !ParseVui(&r, &s)) return Error::New("SPS VUI does not parse");
  if (!TrailingBitsEnd(&r, rbsp)) return Error::New("SPS trailing bits");
  return Error();
}

// Parses a PPS up to the redundant_pic_cnt flag; whatever follows is not looked at. The SPS it
// names must already be in `sps`, so sets have to arrive SPS first.
Error AvcPpsParse(std::span<const uint8_t> nal, const std::map<uint32_t, AvcSps>& sps,
                  AvcPps* out) {
  *out = AvcPps{};
  if (nal.empty() || (nal[0] & 0x1f) != kPps) return Error::New("not a PPS");
  Bytes rbsp = Payload(nal, kMaxParamSetBytes);
  BitReader r(rbsp);
  AvcPps& p = *out;
  p.id = r.Ue();
  p.sps_id = r.Ue();
  if (r.failed() || p.id > 255) return Error::New("PPS id beyond 255");
  if (!sps.contains(p.sps_id)) return Error::New(Format("PPS refers to SPS %d, not known", p.sps_id));
  p.entropy_coding_mode = r.Flag();
  p.bottom_field_pic_order_in_frame_present = r.Flag();
  uint32_t groups = r.Ue() + 1;
  if (groups > 8) return Error::New("PPS slice groups beyond 8");
  if (groups > 1) {
    uint32_t map_type = r.Ue();
    if (map_type > 6) return Error::New("PPS slice group map type beyond 6");
    if (map_type == 0) {
      for (uint32_t i = 0; i < groups; i++) r.Ue();
    } else if (map_type == 2) {
      for (uint32_t i = 0; i + 1 < groups; i++) {
        r.Ue();
        r.Ue();
      }
    } else if (map_type >= 3 && map_type <= 5) {
      r.Skip(1);
      r.Ue();
    } else if (map_type == 6) {
      uint32_t units = r.Ue() + 1;
      // Each unit's group id takes the smallest number of bits that can count the groups: 3 groups
      // need 2 bits, 8 need 3.
      int bits = 0;
      while ((1u << bits) < groups) bits++;
      r.Skip(size_t{units} * bits);
    }
  }
  p.num_ref_idx_l0_default = r.Ue() + 1;
  p.num_ref_idx_l1_default = r.Ue() + 1;
  // The bound is 32 because these defaults also serve field slices; ParseSlice applies the tighter
  // limit of 16 to frames.
  if (p.num_ref_idx_l0_default > 32 || p.num_ref_idx_l1_default > 32) {
    return Error::New("PPS reference count beyond 32");
  }
  p.weighted_pred = r.Flag();
  p.weighted_bipred_idc = r.U(2);
  if (p.weighted_bipred_idc > 2) return Error::New("PPS weighted_bipred_idc 3");
  p.pic_init_qp = 26 + r.Se();
  r.Se();  // pic_init_qs
  int32_t chroma_qp_offset = r.Se();
  if (chroma_qp_offset < -12 || chroma_qp_offset > 12) return Error::New("PPS chroma QP offset");
  p.deblocking_filter_control_present = r.Flag();
  r.Skip(1);
  p.redundant_pic_cnt_present = r.Flag();
  if (r.failed()) return Error::New("PPS ends early");
  return Error();
}

// -------------------------------------------------------------- the walker

struct AvcStream::SliceInfo {
  // Fields that a slice header does not code stay at these defaults, so Feed can compare them
  // between slices without knowing which were present.
  uint32_t first_mb = 0;
  uint32_t slice_type = 0;
  uint32_t pps_id = 0;
  uint32_t sps_id = 0;
  uint32_t frame_num = 0;
  bool field_pic = false;
  bool bottom_field = false;
  bool idr = false;
  uint32_t idr_pic_id = 0;
  uint32_t poc_lsb = 0;
  int32_t delta_poc_bottom = 0;
  int32_t delta_poc[2] = {0, 0};
  uint32_t redundant_pic_cnt = 0;
  uint8_t nal_ref_idc = 0;
  bool mmco5 = false;
};

namespace {

// Reads past one list's reordering commands, a code and a value each, ended by code 3. At most
// `refs` commands may precede the end, so the loop runs refs + 1 times: with 2 references, two
// commands and the terminator. A list that does not end by then is refused.
bool SkipRefPicListModification(BitReader* r, uint32_t refs) {
  if (!r->Flag()) return true;
  for (uint32_t n = 0; n <= refs; n++) {
    uint32_t idc = r->Ue();
    if (r->failed() || idc > 3) return false;
    if (idc == 3) return true;
    r->Ue();
  }
  return false;
}

// Reads past the explicit weights: the denominators, then for each reference an optional luma
// weight and offset and an optional chroma group of four values. Without chroma neither the chroma
// denominator nor the chroma flags are coded. l1 is 0 for P slices, which drops the second list.
bool SkipPredWeightTable(BitReader* r, uint32_t chroma_array, uint32_t l0, uint32_t l1) {
  if (r->Ue() > 7) return false;
  if (chroma_array != 0 && r->Ue() > 7) return false;
  for (uint32_t count : {l0, l1}) {
    for (uint32_t i = 0; i < count; i++) {
      if (r->Flag()) {
        r->Se();
        r->Se();
      }
      if (chroma_array != 0 && r->Flag()) {
        for (int j = 0; j < 4; j++) r->Se();
      }
    }
  }
  return !r->failed();
}

// dec_ref_pic_marking of a non-IDR reference slice; sets *mmco5.
bool SkipAdaptiveMarking(BitReader* r, bool* mmco5) {
  if (!r->Flag()) return true;
  // Each operation but the last frees or marks a picture: a real list is
  // at most a few dozen long.
  for (int n = 0; n < 100; n++) {
    uint32_t op = r->Ue();
    if (r->failed() || op > 6) return false;
    if (op == 0) return true;
    if (op == 5) *mmco5 = true;
    // Operation 3 carries two values and so matches here and again two lines down; 1, 2, 4 and 6
    // carry one, and 5 none.
    if (op == 1 || op == 3) r->Ue();
    if (op == 2) r->Ue();
    if (op == 3 || op == 6) r->Ue();
    if (op == 4) r->Ue();
  }
  return false;
}

}  // namespace

// Reads a slice header in full, since a field can be found only after parsing all those before it,
// and checks each bound to tell slices from unrelated bytes. It changes no stream state; on
// failure it returns false with the reason in *why. The header has to fit in `rbsp`, which may
// hold only the beginning of the slice.
bool AvcStream::ParseSlice(std::span<const uint8_t> rbsp, uint8_t nal_ref_idc, uint8_t type,
                           SliceInfo* s, std::string* why) const {
  BitReader r(rbsp);
  s->nal_ref_idc = nal_ref_idc;
  s->idr = type == kIdr;
  s->first_mb = r.Ue();
  s->slice_type = r.Ue();
  s->pps_id = r.Ue();
  if (r.failed() || s->slice_type > 9) return *why = "slice type beyond 9", false;
  auto pit = pps_.find(s->pps_id);
  if (pit == pps_.end()) return *why = "slice refers to an unknown PPS", false;
  const AvcPps& pps = pit->second;
  auto sit = sps_.find(pps.sps_id);
  if (sit == sps_.end()) return *why = "slice refers to an unknown SPS", false;
  const AvcSps& sps = sit->second;
  s->sps_id = sps.id;
  // Types 5 to 9 repeat 0 to 4 with the added promise that the whole picture uses that type, so 7
  // and 2 are both I.
  uint32_t kind = s->slice_type % 5;  // 0 P, 1 B, 2 I, 3 SP, 4 SI
  if (s->idr && kind != 2 && kind != 4) return *why = "IDR slice not intra", false;
  if (sps.separate_colour_plane && r.U(2) > 2) return *why = "colour plane beyond 2", false;
  // The width comes from the SPS, which is why both lookups have to precede this read.
  s->frame_num = r.U(static_cast<int>(sps.log2_max_frame_num));
  if (s->idr && s->frame_num != 0) return *why = "IDR frame_num not 0", false;
  bool mbaff = false;
  if (!sps.frame_mbs_only) {
    s->field_pic = r.Flag();
    if (s->field_pic) s->bottom_field = r.Flag();
    mbaff = !s->field_pic;  // the MBAFF flag is not kept: assume the worst
  }
  // The number of macroblocks in the coded picture, which is half a frame for a field: 120 by 34
  // map units make a frame of 8160 and fields of 4080.
  uint64_t mbs = uint64_t{sps.pic_width_in_mbs} * sps.pic_height_in_map_units *
                 (sps.frame_mbs_only ? 1 : 2) / (s->field_pic ? 2 : 1);
  if (uint64_t{s->first_mb} * (mbaff ? 2 : 1) >= mbs * (mbaff ? 2 : 1) ||
      s->first_mb >= mbs) {
    return *why = "first macroblock beyond the picture", false;
  }
  if (s->idr) {
    s->idr_pic_id = r.Ue();
    if (s->idr_pic_id > 65535) return *why = "idr_pic_id beyond 65535", false;
  }
  bool bottom_present = pps.bottom_field_pic_order_in_frame_present && !s->field_pic;
  if (sps.poc_type == 0) {
    s->poc_lsb = r.U(static_cast<int>(sps.log2_max_poc_lsb));
    if (bottom_present) s->delta_poc_bottom = r.Se();
  } else if (sps.poc_type == 1 && !sps.delta_pic_order_always_zero) {
    s->delta_poc[0] = r.Se();
    if (bottom_present) s->delta_poc[1] = r.Se();
  }
  if (pps.redundant_pic_cnt_present) {
    s->redundant_pic_cnt = r.Ue();
    if (s->redundant_pic_cnt > 127) return *why = "redundant_pic_cnt beyond 127", false;
  }
  if (kind == 1) r.Skip(1);
  uint32_t l0 = 0, l1 = 0;
  // The reference counts come from the PPS unless the slice overrides them. They must be settled
  // here because the list modifications and the weight table are sized by them.
  if (kind == 0 || kind == 1 || kind == 3) {
    l0 = pps.num_ref_idx_l0_default;
    l1 = kind == 1 ? pps.num_ref_idx_l1_default : 0;
    if (r.Flag()) {
      l0 = r.Ue() + 1;
      if (kind == 1) l1 = r.Ue() + 1;
    }
    uint32_t max_refs = s->field_pic ? 32 : 16;
    if (r.failed() || l0 > max_refs || l1 > max_refs) {
      return *why = "reference count beyond the limit", false;
    }
    if (!SkipRefPicListModification(&r, l0) ||
        (kind == 1 && !SkipRefPicListModification(&r, l1))) {
      return *why = "reference list modification does not parse", false;
    }
  }
  // Only explicit weighting puts a table in the slice. For B slices that is weighted_bipred_idc 1;
  // 2 derives the weights and codes nothing.
  if ((pps.weighted_pred && (kind == 0 || kind == 3)) ||
      (pps.weighted_bipred_idc == 1 && kind == 1)) {
    uint32_t chroma_array = sps.separate_colour_plane ? 0 : sps.chroma_format_idc;
    if (!SkipPredWeightTable(&r, chroma_array, l0, l1)) {
      return *why = "weight table does not parse", false;
    }
  }
  if (nal_ref_idc != 0) {
    if (s->idr) {
      // An IDR picture has two plain flags here in place of the list of marking operations.
      r.Skip(2);
    } else if (!SkipAdaptiveMarking(&r, &s->mmco5)) {
      return *why = "reference marking does not parse", false;
    }
  }
  // The value is read inside the condition, and only when the tests before it hold, because intra
  // slices and CAVLC streams do not code it.
  if (pps.entropy_coding_mode && kind != 2 && kind != 4 && r.Ue() > 2) {
    return *why = "cabac_init_idc beyond 2", false;
  }
  int64_t qp = int64_t{pps.pic_init_qp} + r.Se();
  // The lower bound falls by 6 for each bit of luma depth above 8: 0 for 8-bit video, -12 for
  // 10-bit.
  if (qp < -6 * int64_t{sps.bit_depth_luma - 8} || qp > 51) {
    return *why = "slice QP out of range", false;
  }
  if (kind == 3 || kind == 4) {
    if (kind == 3) r.Skip(1);
    r.Se();
  }
  if (pps.deblocking_filter_control_present) {
    uint32_t idc = r.Ue();
    if (idc > 2) return *why = "deblocking filter idc beyond 2", false;
    if (idc != 1) {
      int32_t a = r.Se(), b = r.Se();
      if (a < -6 || a > 6 || b < -6 || b > 6) return *why = "deblocking offsets beyond 6", false;
    }
  }
  if (r.failed()) return *why = "slice header ends early", false;
  return true;
}

// Derives the picture's order count by the SPS's type: type 0 extends the coded low bits, type 1
// adds up a cycle of offsets, type 2 follows frame_num. It advances *st, so it has to run once per
// picture and in decoding order.
int32_t AvcStream::ComputePoc(const SliceInfo& s, const AvcSps& sps, PocState* st) const {
  int64_t top = 0, bottom = 0;
  int64_t frame_num_offset = 0;
  if (sps.poc_type == 0) {
    int64_t prev_msb = st->prev_poc_msb, prev_lsb = st->prev_poc_lsb;
    if (s.idr) {
      prev_msb = prev_lsb = 0;
    } else if (st->prev_had_mmco5) {
      prev_msb = 0;
      prev_lsb = st->prev_ref_bottom_field ? 0 : st->prev_top_poc;
    }
    int64_t max_lsb = int64_t{1} << sps.log2_max_poc_lsb;
    int64_t lsb = s.poc_lsb;
    int64_t msb = prev_msb;
    // Picks the high part that puts the count nearest the previous one. With max_lsb 16, going
    // from 14 to 2 is a drop of 12, at least 8, so the low bits wrapped and msb grows by 16. A
    // jump from 2 to 14 is taken as a step back over the wrap instead.
    if (lsb < prev_lsb && prev_lsb - lsb >= max_lsb / 2) {
      msb = prev_msb + max_lsb;
    } else if (lsb > prev_lsb && lsb - prev_lsb > max_lsb / 2) {
      msb = prev_msb - max_lsb;
    }
    top = msb + lsb;
    bottom = s.field_pic ? top : top + s.delta_poc_bottom;
    // Non-reference pictures leave the predictor alone, so later counts do not depend on pictures
    // that may be dropped.
    if (s.nal_ref_idc != 0) {
      st->prev_poc_msb = static_cast<int32_t>(msb);
      st->prev_poc_lsb = static_cast<int32_t>(lsb);
    }
  } else {
    int64_t max_frame_num = int64_t{1} << sps.log2_max_frame_num;
    int64_t prev_offset = st->prev_had_mmco5 ? 0 : st->prev_frame_num_offset;
    if (s.idr) {
      // frame_num restarts at 0 after reaching its maximum; a value below the previous one marks
      // that wrap. With 4-bit numbers, 15 followed by 0 adds 16 to the offset.
      frame_num_offset = 0;
    } else if (st->prev_frame_num > s.frame_num) {
      frame_num_offset = prev_offset + max_frame_num;
    } else {
      frame_num_offset = prev_offset;
    }
    if (sps.poc_type == 1) {
      int64_t cycle_len = static_cast<int64_t>(sps.offset_for_ref_frame.size());
      // An empty cycle leaves this at 0, which skips the block below and with it the division by
      // cycle_len.
      int64_t abs_frame_num = cycle_len != 0 ? frame_num_offset + s.frame_num : 0;
      if (s.nal_ref_idc == 0 && abs_frame_num > 0) abs_frame_num--;
      int64_t expected = 0;
      if (abs_frame_num > 0) {
        int64_t per_cycle = 0;
        for (int32_t o : sps.offset_for_ref_frame) per_cycle += o;
        // Whole cycles first, then the offsets into the current one. With offsets {2, 4} and
        // abs_frame_num 3, cycles is 1 and in_cycle is 0, giving 6 + 2 = 8.
        int64_t cycles = (abs_frame_num - 1) / cycle_len;
        int64_t in_cycle = (abs_frame_num - 1) % cycle_len;
        expected = cycles * per_cycle;
        for (int64_t i = 0; i <= in_cycle; i++) expected += sps.offset_for_ref_frame[i];
      }
      if (s.nal_ref_idc == 0) expected += sps.offset_for_non_ref_pic;
      if (!s.field_pic) {
        top = expected + s.delta_poc[0];
        bottom = top + sps.offset_for_top_to_bottom_field + s.delta_poc[1];
      } else if (!s.bottom_field) {
        top = bottom = expected + s.delta_poc[0];
      } else {
        top = bottom = expected + sps.offset_for_top_to_bottom_field + s.delta_poc[0];
      }
    } else {
      // Reference pictures take even counts and non-reference ones the odd count just below:
      // frame_num 3 with no offset gives 6 or 5.
      int64_t t = s.idr ? 0 : 2 * (frame_num_offset + s.frame_num) - (s.nal_ref_idc == 0);
      top = bottom = t;
    }
  }
  int64_t poc = s.field_pic ? (s.bottom_field ? bottom : top) : std::min(top, bottom);
  st->prev_frame_num_offset = frame_num_offset;
  st->prev_frame_num = s.frame_num;
  st->prev_had_mmco5 = s.mmco5;
  if (s.mmco5) {
    // The picture counts as order count 0 and frame_num 0 for those after it.
    st->prev_frame_num = 0;
    st->prev_frame_num_offset = 0;
    st->prev_ref_bottom_field = s.field_pic && s.bottom_field;
    // Stored relative to the picture's own count, which now stands for 0: top 10 and bottom 8 give
    // poc 8 and leave 2.
    st->prev_top_poc = static_cast<int32_t>(top - poc);
    return 0;
  }
  return static_cast<int32_t>(poc);
}

// Drops all earlier state, then parses every SPS before any PPS, because AvcPpsParse looks its SPS
// up in sps_. The raw bytes are kept beside the parsed sets so that FeedParamSet can compare units
// from the stream with the record. An error leaves the sets stored so far in place.
Error AvcStream::Init(const AvcConfig& config) {
  *this = AvcStream{};
  for (const Bytes& nal : config.sps) {
    AvcSps s;
    Error err = AvcSpsParse(nal, &s);
    if (!err.ok()) return Error::Wrapped("avcC: " + err.message(), err);
    sps_[s.id] = s;
    record_sps_[s.id] = nal;
  }
  for (const Bytes& nal : config.pps) {
    AvcPps p;
    Error err = AvcPpsParse(nal, sps_, &p);
    if (!err.ok()) return Error::Wrapped("avcC: " + err.message(), err);
    pps_[p.id] = p;
    record_pps_[p.id] = nal;
  }
  return Error();
}

// For carrying on at another place in the stream: the next slice then counts as a new picture and
// opens an access unit. Parameter sets and the order count state are kept.
void AvcStream::Resync() {
  have_au_ = false;
  au_has_vcl_ = false;
  have_prev_slice_ = false;
}

// The largest reorder depth among the known SPSs, or -1 when one that can reorder does not state
// it. ParseVui stores only 0 to 16, so a negative value means the field was not in the SPS.
int AvcStream::MaxReorder() const {
  int most = 0;
  for (const auto& [id, s] : sps_) {
    // Order counts of type 2 follow the decoding order: nothing reorders.
    if (s.poc_type == 2) continue;
    if (s.max_num_reorder_frames < 0) return -1;
    most = std::max(most, s.max_num_reorder_frames);
  }
  return most;
}

// How many leading bytes of a unit Feed needs, never more than the unit has. Parameter sets get a
// larger limit because an SPS is checked to its very end, whereas slices need only their header.
size_t AvcStream::NalPrefixWanted(uint8_t first_byte, uint64_t nal_size) {
  uint8_t type = first_byte & 0x1f;
  size_t want = type == kSps || type == kPps ? kMaxParamSetBytes : kNalPrefixBytes;
  return nal_size < want ? static_cast<size_t>(nal_size) : want;
}

// Parses and stores a set from the stream, replacing the one with its id. It contradicts the
// record only if the record has that id with different content; a new id does not. contradicts_
// stays set for the rest of the stream, and a set that does not parse changes nothing.
Error AvcStream::FeedParamSet(std::span<const uint8_t> nal, uint8_t type, NalVerdict* out) {
  if (type == kSps) {
    AvcSps s;
    Error err = AvcSpsParse(nal, &s);
    if (!err.ok()) return Error::New(err.message());
    auto rec = record_sps_.find(s.id);
    out->contradicts_record = rec != record_sps_.end() && !NalSameUnit(rec->second, nal);
    sps_[s.id] = s;
  } else {
    AvcPps p;
    Error err = AvcPpsParse(nal, sps_, &p);
    if (!err.ok()) return Error::New(err.message());
    auto rec = record_pps_.find(p.id);
    out->contradicts_record = rec != record_pps_.end() && !NalSameUnit(rec->second, nal);
    pps_[p.id] = p;
  }
  if (out->contradicts_record) contradicts_ = true;
  return Error();
}

// Classifies one unit and updates the access unit state. An error means the call itself was wrong;
// a unit that does not belong to the stream returns success with the reason in out->why. Rejection
// comes before any member is changed, so a refused unit does not disturb the units after it.
Error AvcStream::Feed(std::span<const uint8_t> nal, uint64_t nal_size, NalVerdict* out) {
  *out = NalVerdict{};
  if (nal_size == 0) return Error::New("empty NAL unit");
  if (nal.size() > nal_size || nal.size() < NalPrefixWanted(nal[0], nal_size)) {
    return Error::New("NAL prefix of the wrong length");
  }
  const uint8_t header = nal[0];
  const uint8_t type = header & 0x1f;
  const uint8_t ref_idc = (header >> 5) & 3;
  out->type = type;
  // Clears whatever the verdict already held, leaving only the type and the reason.
  auto reject = [&](std::string why) {
    *out = NalVerdict{};
    out->type = type;
    out->why = std::move(why);
    return Error();
  };
  if (header & 0x80) return reject("forbidden bit set");
  const bool whole = nal.size() == nal_size;
  const bool opens = !have_au_ || au_has_vcl_;  // a non-VCL unit that may start one
  switch (type) {
    case kSlice:
    case kIdr: {
      if (type == kIdr && ref_idc == 0) return reject("IDR slice with nal_ref_idc 0");
      Bytes rbsp = Payload(nal, kNalPrefixBytes);
      SliceInfo s;
      std::string why;
      if (!ParseSlice(rbsp, ref_idc, type, &s, &why)) return reject(why);
      const AvcSps& sps = sps_.at(s.sps_id);
      // A unit that opened an access unit clears au_has_vcl_, so the first slice after it starts a
      // picture even if its header matches the previous one.
      bool new_pic = !have_prev_slice_ || !au_has_vcl_;
      // A redundant slice repeats part of the current picture and so never starts a new one. For
      // the others, a difference in any of these fields does; nal_ref_idc counts only as zero or
      // non-zero.
      if (!new_pic && s.redundant_pic_cnt == 0) {
        const PrevSlice& p = prev_;
        new_pic = s.frame_num != p.frame_num || s.pps_id != p.pps_id ||
                  s.field_pic != p.field_pic || (s.field_pic && s.bottom_field != p.bottom_field) ||
                  ((s.nal_ref_idc == 0) != (p.nal_ref_idc == 0)) ||
                  (sps.poc_type == 0 && (s.poc_lsb != p.poc_lsb ||
                                         s.delta_poc_bottom != p.delta_poc_bottom)) ||
                  (sps.poc_type == 1 && (s.delta_poc[0] != p.delta_poc0 ||
                                         s.delta_poc[1] != p.delta_poc1)) ||
                  s.idr != p.idr || (s.idr && p.idr && s.idr_pic_id != p.idr_pic_id);
      }
      out->video = true;
      out->vcl = true;
      out->picture_start = s.first_mb == 0;
      if (new_pic) {
        // False when a delimiter, parameter set or SEI has already opened the unit. In delimiter,
        // slice, slice of the next picture, the delimiter and the last slice start access units
        // and the first slice does not.
        out->starts_au = au_has_vcl_ || !have_au_;
        out->first_slice = true;
        out->key = s.idr;
        out->poc_reset = s.idr || s.mmco5;
        // Called only for a picture's first slice, since it moves poc_ on; the later slices reuse
        // cur_poc_ and cur_key_.
        out->poc = ComputePoc(s, sps, &poc_);
        cur_poc_ = out->poc;
        cur_key_ = s.idr;
        prev_ = PrevSlice{s.frame_num, s.pps_id, s.idr_pic_id, s.poc_lsb, s.field_pic,
                          s.bottom_field, s.idr, s.nal_ref_idc, s.delta_poc_bottom,
                          s.delta_poc[0], s.delta_poc[1]};
        have_prev_slice_ = true;
      } else {
        out->key = cur_key_;
        out->poc = cur_poc_;
      }
      au_has_vcl_ = true;
      have_au_ = true;
      return Error();
    }
    case kSps:
    case kPps: {
      if (ref_idc == 0) return reject("parameter set with nal_ref_idc 0");
      // Works on a copy, which keeps the type already set and reaches *out only if the set parses.
      NalVerdict v = *out;
      Error err = FeedParamSet(nal, type, &v);
      if (!err.ok()) return reject(err.message());
      *out = v;
      break;
    }
    case kSei: {
      if (ref_idc != 0) return reject("SEI with nal_ref_idc");
      Bytes rbsp = Payload(nal, kNalPrefixBytes);
      if (!SeiMessagesParse(rbsp, whole)) {
        return reject("SEI messages do not parse");
      }
      break;
    }
    case kAud:
      if (ref_idc != 0) return reject("delimiter with nal_ref_idc");
      // The second byte is a 3-bit picture type, the stop bit and four zero bits, so 0xF0 passes
      // and 0xFF does not.
      if (nal_size != 2 || (nal[1] & 0x1f) != 0x10) return reject("delimiter of the wrong form");
      break;
    case kEndSeq:
    case kEndStream:
      if (ref_idc != 0 || nal_size != 1) return reject("end of sequence of the wrong form");
      // Returns without touching the access unit state, so the unit still belongs to the picture
      // before it.
      out->video = true;
      return Error();
    case kFiller: {
      if (ref_idc != 0) return reject("filler with nal_ref_idc");
      // The last byte held is left out of the loop: in a whole unit it is the trailing 0x80,
      // checked below, and in a prefix it goes unchecked.
      for (size_t i = 1; i + 1 < nal.size(); i++) {
        if (nal[i] != 0xff) return reject("filler of the wrong form");
      }
      if (whole && (nal_size < 2 || nal.back() != 0x80)) return reject("filler of the wrong form");
      out->video = true;
      return Error();
    }
    default:
      return reject(Format("NAL type %d is not used by this stream", type));
  }
  // An SPS, PPS, SEI or delimiter: starts an access unit after a picture.
  out->video = true;
  out->starts_au = opens;
  // When the access unit has no slice yet, as for an SPS after a delimiter, the unit joins it and
  // nothing changes.
  if (opens) {
    au_has_vcl_ = false;
    have_au_ = true;
  }
  return Error();
}

}  // namespace tavrel
