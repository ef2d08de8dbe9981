/*
 * Reads HEVC parameter sets and slice headers just far enough to tell where access units begin,
 * which pictures are key frames and what their order counts are. Init loads the configuration
 * record through FeedParamSet, which also takes the in-band sets; Feed then judges units one by
 * one in stream order. For a slice it calls ParseSlice, which finds the PPS and through it the
 * SPS, so both must have arrived earlier. Between calls the class keeps the parameter sets, the
 * order count that the next picture builds on, and whether an access unit is open and already
 * holds a slice.
 */
#include "codec/hevc_stream.h"

#include <algorithm>
#include <string>

#include "base/text.h"
#include "codec/bits.h"

namespace tavrel {
namespace {

enum : uint8_t {
  kRaslR = 9, kBlaWLp = 16, kIdrWRadl = 19, kIdrNLp = 20, kCra = 21,
  kVps = 32, kSps = 33, kPps = 34, kAud = 35, kEos = 36, kEob = 37, kFd = 38,
  kPrefixSei = 39, kSuffixSei = 40,
};

bool IsIrap(uint8_t t) { return t >= kBlaWLp && t <= kCra; }
bool IsIdr(uint8_t t) { return t == kIdrWRadl || t == kIdrNLp; }
bool IsVcl(uint8_t t) { return t <= kRaslR || IsIrap(t); }
// RADL, RASL and sub-layer non-reference pictures never serve as
// prevTid0Pic.
bool CanBePrevTid0(uint8_t t) { return !(t >= 6 && t <= 9) && !(t <= 14 && t % 2 == 0); }

// Drops the two-byte NAL header; max_out bounds the result, so a reader over it can run out before
// the unit itself ends. A unit without a full header gives an empty payload.
Bytes Payload(std::span<const uint8_t> nal, size_t max_out) {
  if (nal.size() < 2) return {};
  return RbspPrefix(nal.subspan(2), max_out);
}

// Must consume exactly the bits of profile_tier_level, since the SPS fields after it are found by
// position alone. The general part is 96 bits: 3 + 5 + 80 + 8.
void SkipProfileTierLevel(BitReader* r, uint32_t max_sub_layers_minus1, HevcSps* s) {
  r->Skip(3);
  uint32_t profile = r->U(5);
  r->Skip(32 + 48);
  uint32_t level = r->U(8);
  if (s != nullptr) {
    s->general_profile_idc = static_cast<uint8_t>(profile);
    s->general_level_idc = static_cast<uint8_t>(level);
  }
  bool profile_present[8] = {}, level_present[8] = {};
  for (uint32_t i = 0; i < max_sub_layers_minus1; i++) {
    profile_present[i] = r->Flag();
    level_present[i] = r->Flag();
  }
  // The flag pairs are padded to eight entries once any sub-layer is present: with 2 of them, 2 *
  // (8 - 2) = 12 bits follow the 4 flag bits.
  if (max_sub_layers_minus1 > 0) r->Skip(2 * (8 - max_sub_layers_minus1));
  for (uint32_t i = 0; i < max_sub_layers_minus1; i++) {
    if (profile_present[i]) r->Skip(88);
    if (level_present[i]) r->Skip(8);
  }
}

void SkipScalingListData(BitReader* r) {
  for (int size_id = 0; size_id < 4; size_id++) {
    for (int matrix = 0; matrix < 6; matrix += size_id == 3 ? 3 : 1) {
      if (!r->Flag()) {
        r->Ue();
        continue;
      }
      // 16 coefficients for 4x4 lists and 64 for the larger ones, which are coded as 8x8; sizes
      // from 16x16 up carry a separate DC value first.
      int coefs = std::min(64, 1 << (4 + (size_id << 1)));
      if (size_id > 1) r->Se();
      for (int i = 0; i < coefs && !r->failed(); i++) r->Se();
    }
  }
}

// st_ref_pic_set(idx) of an SPS; num_delta_pocs holds the counts of the
// sets before idx and receives this one's.
bool SkipShortTermRefPicSet(BitReader* r, uint32_t idx, std::vector<uint32_t>* num_delta_pocs) {
  bool predicted = idx != 0 && r->Flag();
  uint32_t count = 0;
  if (predicted) {
    r->Skip(1);
    if (r->Ue() > 32767) return false;
    uint32_t ref = (*num_delta_pocs)[idx - 1];
    // One entry for each picture of the set before, plus one for that set itself, so j runs to ref
    // inclusive. The second flag is coded only when the first is 0, and counts as 1 when absent.
    // With ref 2 and flags 1, then 0 0, then 0 1, the new count is 2.
    for (uint32_t j = 0; j <= ref; j++) {
      bool used = r->Flag();
      bool use_delta = used || r->Flag();
      if (use_delta) count++;
    }
  } else {
    uint32_t neg = r->Ue(), pos = r->Ue();
    if (neg > 16 || pos > 16) return false;
    for (uint32_t j = 0; j < neg + pos; j++) {
      if (r->Ue() > 32767) return false;
      r->Skip(1);
    }
    count = neg + pos;
  }
  if (count > 32) return false;
  num_delta_pocs->push_back(count);
  return !r->failed();
}

// The VUI up to its timing information.
void ParseVuiTiming(BitReader* r, HevcSps* s) {
  if (r->Flag() && r->U(8) == 255) r->Skip(32);
  if (r->Flag()) r->Skip(1);
  if (r->Flag()) {
    r->Skip(4);
    if (r->Flag()) r->Skip(24);
  }
  if (r->Flag()) {
    r->Ue();
    r->Ue();
  }
  r->Skip(3);
  if (r->Flag()) {
    for (int i = 0; i < 4; i++) r->Ue();
  }
  if (r->Flag()) {
    uint32_t units = r->U(32), scale = r->U(32);
    if (!r->failed()) {
      s->num_units_in_tick = units;
      s->time_scale = scale;
    }
  }
}

}  // namespace

Error HevcSpsParse(std::span<const uint8_t> nal, HevcSps* out) {
  *out = HevcSps{};
  if (nal.size() < 2 || ((nal[0] >> 1) & 0x3f) != kSps) return Error::New("not an SPS");
  Bytes rbsp = Payload(nal, kMaxParamSetBytes);
  BitReader r(rbsp);
  HevcSps& s = *out;
  s.vps_id = r.U(4);
  uint32_t sub_minus1 = r.U(3);
  if (sub_minus1 > 6) return Error::New("SPS sub-layers beyond 7");
  s.max_sub_layers = sub_minus1 + 1;
  r.Skip(1);
  SkipProfileTierLevel(&r, sub_minus1, &s);
  s.id = r.Ue();
  if (r.failed() || s.id > 15) return Error::New("SPS id beyond 15");
  s.chroma_format_idc = r.Ue();
  if (s.chroma_format_idc > 3) return Error::New("SPS chroma format beyond 3");
  if (s.chroma_format_idc == 3) s.separate_colour_plane = r.Flag();
  uint32_t w = r.Ue(), h = r.Ue();
  if (w == 0 || h == 0 || w > 16888 || h > 16888) return Error::New("SPS picture size");
  uint32_t win[4] = {0, 0, 0, 0};
  if (r.Flag()) {
    for (uint32_t& v : win) v = r.Ue();
  }
  uint32_t chroma_array = s.separate_colour_plane ? 0 : s.chroma_format_idc;
  // Window offsets count chroma samples, so they scale by the subsampling: in 4:2:0 a coded height
  // of 1088 with a bottom offset of 4 gives 1088 - 4 * 2 = 1080. The 64-bit sums keep large
  // offsets from wrapping past the check.
  uint64_t unit_x = chroma_array == 1 || chroma_array == 2 ? 2 : 1;
  uint64_t unit_y = chroma_array == 1 ? 2 : 1;
  uint64_t cx = (uint64_t{win[0]} + win[1]) * unit_x, cy = (uint64_t{win[2]} + win[3]) * unit_y;
  if (cx >= w || cy >= h) return Error::New("SPS conformance window beyond the picture");
  s.width = static_cast<uint32_t>(w - cx);
  s.height = static_cast<uint32_t>(h - cy);
  if (r.Ue() > 8 || r.Ue() > 8) return Error::New("SPS bit depth beyond 16");
  uint32_t lsb_bits = r.Ue();
  if (lsb_bits > 12) return Error::New("SPS order count length beyond 16");
  s.log2_max_poc_lsb = lsb_bits + 4;
  bool all_layers = r.Flag();
  // Without the flag only the highest sub-layer's entry is coded. Each pass overwrites the one
  // before, so the highest one's values remain either way.
  for (uint32_t i = all_layers ? 0 : sub_minus1; i <= sub_minus1; i++) {
    s.max_dec_pic_buffering = r.Ue() + 1;
    s.max_num_reorder_pics = r.Ue();
    s.max_latency_increase_plus1 = r.Ue();
  }
  if (s.max_dec_pic_buffering > 16 || s.max_num_reorder_pics > 16) {
    return Error::New("SPS picture buffer beyond 16");
  }
  uint32_t min_cb = r.Ue() + 3;
  uint32_t ctb = min_cb + r.Ue();
  if (r.failed() || ctb > 6 || ctb < 4) return Error::New("SPS coding tree block size");
  uint64_t ctb_size = uint64_t{1} << ctb;
  // Rounded up and taken from the coded size, not the cropped one: 1920x1088 with 64-sample blocks
  // gives 30 * 17 = 510. ParseSlice derives the length of the slice address from it.
  s.pic_size_in_ctbs =
      static_cast<uint32_t>(((w + ctb_size - 1) / ctb_size) * ((h + ctb_size - 1) / ctb_size));
  r.Ue();
  r.Ue();
  r.Ue();
  r.Ue();
  if (r.Flag() && r.Flag()) SkipScalingListData(&r);
  r.Skip(2);
  if (r.Flag()) {
    r.Skip(8);
    r.Ue();
    r.Ue();
    r.Skip(1);
  }
  uint32_t sets = r.Ue();
  if (sets > 64) return Error::New("SPS reference picture sets beyond 64");
  std::vector<uint32_t> num_delta_pocs;
  for (uint32_t i = 0; i < sets; i++) {
    if (!SkipShortTermRefPicSet(&r, i, &num_delta_pocs)) {
      return Error::New("SPS reference picture set does not parse");
    }
  }
  if (r.Flag()) {
    uint32_t lt = r.Ue();
    if (lt > 32) return Error::New("SPS long-term pictures beyond 32");
    r.Skip(size_t{lt} * (s.log2_max_poc_lsb + 1));
  }
  r.Skip(2);
  if (r.Flag()) ParseVuiTiming(&r, &s);
  if (r.failed()) return Error::New("SPS ends early");
  return Error();
}

// Reads only as far as the chroma QP offsets: ParseSlice needs just the SPS id and the three slice
// header fields, and the rest serves as a plausibility check. The SPS is not looked up here, so a
// PPS may arrive before it.
Error HevcPpsParse(std::span<const uint8_t> nal, HevcPps* out) {
  *out = HevcPps{};
  if (nal.size() < 2 || ((nal[0] >> 1) & 0x3f) != kPps) return Error::New("not a PPS");
  Bytes rbsp = Payload(nal, kMaxParamSetBytes);
  BitReader r(rbsp);
  HevcPps& p = *out;
  p.id = r.Ue();
  p.sps_id = r.Ue();
  if (r.failed() || p.id > 63 || p.sps_id > 15) return Error::New("PPS id beyond its range");
  p.dependent_slice_segments_enabled = r.Flag();
  p.output_flag_present = r.Flag();
  p.num_extra_slice_header_bits = r.U(3);
  r.Skip(2);
  if (r.Ue() > 14 || r.Ue() > 14) return Error::New("PPS reference count beyond 15");
  int32_t init_qp = 26 + r.Se();
  if (init_qp < -48 || init_qp > 51) return Error::New("PPS initial QP out of range");
  r.Skip(2);
  if (r.Flag()) r.Ue();
  int32_t cb = r.Se(), cr = r.Se();
  if (cb < -12 || cb > 12 || cr < -12 || cr > 12) return Error::New("PPS chroma QP offset");
  if (r.failed()) return Error::New("PPS ends early");
  return Error();
}

// -------------------------------------------------------------- the walker

Error HevcStream::Init(const std::vector<mp4HvcCNal>& record) {
  *this = HevcStream{};
  for (const mp4HvcCNal& n : record) {
    if (n.Data.size() < 2) return Error::New("hvcC parameter set shorter than its header");
    uint8_t type = (n.Data[0] >> 1) & 0x3f;
    NalVerdict v;
    if (type == kVps || type == kSps || type == kPps) {
      uint32_t id = 0;
      Error err = FeedParamSet(n.Data, type, &v, &id);
      if (!err.ok()) return Error::Wrapped("hvcC: " + err.message(), err);
      // Stored after FeedParamSet so that the unit is not compared with itself. In-band sets are
      // later measured against this copy, not against the latest one in use.
      record_[type - kVps][id] = Bytes(n.Data.begin(), n.Data.end());
    }
  }
  return Error();
}

void HevcStream::Resync() {
  have_au_ = false;
  au_has_vcl_ = false;
  // As a decoder that starts over: the next IRAP picture restarts the
  // order counts, which tell nothing across the gap.
  first_picture_ = true;
}

// The largest over the SPSs held, whether or not a picture uses them; 0 when there is none.
int HevcStream::MaxReorder() const {
  int most = 0;
  for (const auto& [id, s] : sps_) most = std::max(most, static_cast<int>(s.max_num_reorder_pics));
  return most;
}

size_t HevcStream::NalPrefixWanted(uint8_t first_byte, uint64_t nal_size) {
  uint8_t type = (first_byte >> 1) & 0x3f;
  size_t want = type >= kVps && type <= kPps ? kMaxParamSetBytes : kNalPrefixBytes;
  return nal_size < want ? static_cast<size_t>(nal_size) : want;
}

namespace {

bool VpsParses(std::span<const uint8_t> nal, uint32_t* id) {
  Bytes rbsp = Payload(nal, 16);
  BitReader r(rbsp);
  *id = r.U(4);
  bool three = r.U(2) == 3;
  r.Skip(6);
  uint32_t sub = r.U(3);
  r.Skip(1);
  return three && sub <= 6 && r.U(16) == 0xffff && !r.failed();
}

}  // namespace

// A set that does not parse returns before any map changes, so the previous one of that id stays
// active. The verdict tells about this unit alone, while contradicts_ stays set once any unit
// differed.
Error HevcStream::FeedParamSet(std::span<const uint8_t> nal, uint8_t type, NalVerdict* out,
                               uint32_t* id_out) {
  uint32_t id = 0;
  if (type == kVps) {
    if (!VpsParses(nal, &id)) return Error::New("VPS does not parse");
    vps_[id] = Bytes(nal.begin(), nal.end());
  } else if (type == kSps) {
    HevcSps s;
    Error err = HevcSpsParse(nal, &s);
    if (!err.ok()) return err;
    id = s.id;
    sps_[id] = s;
  } else {
    HevcPps p;
    Error err = HevcPpsParse(nal, &p);
    if (!err.ok()) return err;
    id = p.id;
    pps_[id] = p;
  }
  const auto& rec = record_[type - kVps];
  auto it = rec.find(id);
  out->contradicts_record = it != rec.end() && !NalSameUnit(it->second, nal);
  if (out->contradicts_record) contradicts_ = true;
  *id_out = id;
  return Error();
}

// Const, so a rejected slice leaves no trace in the walker. On success *poc_lsb is 0 for IDR
// pictures and dependent segments, which do not carry it; Feed uses it only for a first slice,
// which is never dependent.
bool HevcStream::ParseSlice(std::span<const uint8_t> rbsp, uint8_t type, bool* first,
                            uint32_t* pps_id_out, uint32_t* poc_lsb, std::string* why) const {
  BitReader r(rbsp);
  *first = r.Flag();
  if (IsIrap(type)) r.Skip(1);
  uint32_t pps_id = r.Ue();
  if (r.failed()) return *why = "slice header ends early", false;
  auto pit = pps_.find(pps_id);
  if (pit == pps_.end()) return *why = "slice refers to an unknown PPS", false;
  *pps_id_out = pps_id;
  const HevcPps& pps = pit->second;
  auto sit = sps_.find(pps.sps_id);
  if (sit == sps_.end()) return *why = "slice refers to an unknown SPS", false;
  const HevcSps& sps = sit->second;
  bool dependent = false;
  if (!*first) {
    if (pps.dependent_slice_segments_enabled) dependent = r.Flag();
    // The address takes the smallest number of bits that can count the blocks: 510 blocks need 9,
    // as 2^9 = 512. Address 0 belongs to the first slice only.
    int bits = 0;
    while ((uint64_t{1} << bits) < sps.pic_size_in_ctbs) bits++;
    uint32_t address = r.U(bits);
    if (address == 0 || address >= sps.pic_size_in_ctbs) {
      return *why = "slice address beyond the picture", false;
    }
  }
  *poc_lsb = 0;
  if (!dependent) {
    r.Skip(pps.num_extra_slice_header_bits);
    uint32_t slice_type = r.Ue();
    if (slice_type > 2) return *why = "slice type beyond 2", false;
    if (IsIrap(type) && slice_type != 2) return *why = "IRAP slice not intra", false;
    if (pps.output_flag_present) r.Skip(1);
    if (sps.separate_colour_plane && r.U(2) > 2) return *why = "colour plane beyond 2", false;
    if (!IsIdr(type)) *poc_lsb = r.U(static_cast<int>(sps.log2_max_poc_lsb));
  } else if (!au_has_vcl_) {
    return *why = "dependent slice segment without its picture", false;
  }
  if (r.failed()) return *why = "slice header ends early", false;
  return true;
}

// There are two kinds of failure: a returned Error means the call itself was wrong, such as a
// prefix of the wrong length, while a unit that does not fit the stream returns ok with video
// false and why set.
Error HevcStream::Feed(std::span<const uint8_t> nal, uint64_t nal_size, NalVerdict* out) {
  *out = NalVerdict{};
  if (nal_size == 0) return Error::New("empty NAL unit");
  if (nal.size() > nal_size || nal.size() < NalPrefixWanted(nal[0], nal_size)) {
    return Error::New("NAL prefix of the wrong length");
  }
  const uint8_t type = (nal[0] >> 1) & 0x3f;
  out->type = type;
  auto reject = [&](std::string why) {
    *out = NalVerdict{};
    out->type = type;
    out->why = std::move(why);
    return Error();
  };
  if (nal_size < 2) return reject("shorter than its header");
  if (nal[0] & 0x80) return reject("forbidden bit set");
  if (((nal[0] & 1) << 5 | nal[1] >> 3) != 0) return reject("not the base layer");
  const uint32_t tid_plus1 = nal[1] & 7;
  if (tid_plus1 == 0) return reject("temporal id field 0");
  const uint32_t tid = tid_plus1 - 1;
  // Taken before this unit changes the flags. A unit that can begin an access unit does so when
  // none is open or the open one already has a slice; after a delimiter, say, the first slice
  // joins the unit the delimiter opened.
  const bool opens = !have_au_ || au_has_vcl_;
  if (IsVcl(type)) {
    if (IsIrap(type) && tid != 0) return reject("IRAP picture above temporal layer 0");
    Bytes rbsp = Payload(nal, kNalPrefixBytes);
    bool first = false;
    uint32_t lsb = 0, pps_id = 0;
    std::string why;
    if (!ParseSlice(rbsp, type, &first, &pps_id, &lsb, &why)) return reject(why);
    if (!first && !au_has_vcl_) return reject("picture without its first slice");
    out->video = true;
    out->vcl = true;
    out->picture_start = first;
    if (first) {
      out->starts_au = opens;
      out->first_slice = true;
      const HevcSps& sps = sps_.at(pps_.at(pps_id).sps_id);
      // IDR and BLA pictures reset in any case; a CRA does so only while first_picture_ is set: at
      // the start, after an end of sequence or after Resync.
      bool reset = IsIrap(type) && (IsIdr(type) || type < kIdrWRadl || first_picture_);
      int64_t max_lsb = int64_t{1} << sps.log2_max_poc_lsb;
      int64_t msb = 0;
      if (!reset) {
        // The slice carries only the low bits, so the high part is chosen to land near the
        // previous reference count. With max_lsb 16 and previous 30 (msb 16, lsb 14), lsb 2 has
        // wrapped: 32 + 2 = 34. With previous 33, lsb 15 lies behind it: 16 + 15 = 31.
        int64_t prev_lsb = prev_tid0_poc_ & (max_lsb - 1);
        int64_t prev_msb = int64_t{prev_tid0_poc_} - prev_lsb;
        msb = prev_msb;
        if (lsb < prev_lsb && prev_lsb - lsb >= max_lsb / 2) {
          msb = prev_msb + max_lsb;
        } else if (lsb > prev_lsb && lsb - prev_lsb > max_lsb / 2) {
          msb = prev_msb - max_lsb;
        }
      }
      poc_ = static_cast<int32_t>(msb + lsb);
      key_ = IsIrap(type);
      // Pictures of higher sub-layers, and types a decoder may drop, are left out, so that later
      // counts do not depend on their presence.
      if (tid == 0 && CanBePrevTid0(type)) prev_tid0_poc_ = poc_;
      if (IsIrap(type)) first_picture_ = false;
      out->poc_reset = reset;
    }
    out->key = key_;
    out->poc = poc_;
    au_has_vcl_ = true;
    have_au_ = true;
    return Error();
  }
  switch (type) {
    case kVps:
    case kSps:
    case kPps: {
      if (tid != 0 && type != kPps) return reject("parameter set above temporal layer 0");
      NalVerdict v = *out;
      uint32_t id = 0;
      Error err = FeedParamSet(nal, type, &v, &id);
      if (!err.ok()) return reject(err.message());
      *out = v;
      break;
    }
    case kAud:
      if (nal_size != 3 || (nal[2] & 0x1f) != 0x10) return reject("delimiter of the wrong form");
      break;
    case kPrefixSei:
      if (!SeiMessagesParse(Payload(nal, kNalPrefixBytes), nal.size() == nal_size)) {
        return reject("SEI messages do not parse");
      }
      break;
    case kSuffixSei:
      if (!SeiMessagesParse(Payload(nal, kNalPrefixBytes), nal.size() == nal_size)) {
        return reject("SEI messages do not parse");
      }
      [[fallthrough]];
    case kFd:
      // Suffix units belong to the picture before them, so they neither open an access unit nor
      // touch the flags.
      if (!au_has_vcl_) return reject("suffix unit before any picture");
      out->video = true;
      return Error();
    case kEos:
    case kEob:
      if (nal_size != 2 || tid != 0) return reject("end of sequence of the wrong form");
      // Makes a CRA that comes next restart the order counts, as an IDR does by itself.
      if (type == kEos) first_picture_ = true;
      out->video = true;
      return Error();
    default:
      return reject(Format("NAL type %d is not used by this stream", type));
  }
  // A parameter set, delimiter or prefix SEI: starts an access unit after
  // a picture.
  out->video = true;
  out->starts_au = opens;
  // With the slice flag cleared, further leading units join this access unit, and a slice that is
  // not a picture's first is rejected until a first one comes.
  if (opens) {
    au_has_vcl_ = false;
    have_au_ = true;
  }
  return Error();
}

}  // namespace tavrel
