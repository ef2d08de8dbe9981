// What the stream walkers (AvcStream in codec/avc.h, HevcStream in
// codec/hevc_stream.h) tell about each NAL unit of a stream of
// length-prefixed units, and the grouping of units into access units.
//
// A walker is fed the units of the media data in file order, one at a time,
// each as a bounded prefix of its bytes (NalPrefixWanted says how many) plus
// its full size.  The verdict says whether the unit can belong to this
// stream at all (the caller stops the video where a unit cannot), whether it
// opens a new access unit, and for the first slice of a picture whether the
// picture is a sync sample and its picture order count.  A unit judged "not
// video" leaves the walker's state as it was, so a caller may try the same
// bytes as something else and carry on.
//
// AccessUnitBuilder turns the sizes and verdicts into samples: offset, byte
// size (length prefixes included), key flag, order count.  It is a pure
// function of what it is fed; nothing here reads a file.

#ifndef TAVREL_CODEC_NAL_STREAM_H_
#define TAVREL_CODEC_NAL_STREAM_H_

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace tavrel {

// Bytes of a unit enough for every slice header field the walkers read.
constexpr size_t kNalPrefixBytes = 512;
// Parameter sets are passed whole up to this size (the 16-bit length field
// of the configuration records bounds those stored there).  A larger one is
// passed as its first kMaxParamSetBytes and is judged on what fits.
constexpr size_t kMaxParamSetBytes = 65535;

struct NalVerdict {
  uint8_t type = 0;          // nal_unit_type from the header
  bool video = false;        // plausible as a unit of this stream
  std::string why;           // when !video: the first check that failed
  bool starts_au = false;    // the first unit of a new access unit
  bool vcl = false;          // a slice of a picture
  bool first_slice = false;  // the first slice of a new picture: the
                             // fields below describe that picture
  // The slice says it starts its picture (first_mb_in_slice 0 in H.264,
  // first_slice_segment_in_pic_flag in HEVC), whatever came before it.
  bool picture_start = false;
  bool key = false;          // the picture is a sync sample
  int32_t poc = 0;           // its picture order count
  // The order counts restart at this picture (IDR, an H.264 picture with
  // memory_management_control_operation 5, an HEVC IRAP that resets
  // them): pictures before it are all presented before those from it on.
  bool poc_reset = false;
  // A parameter set that differs from the one of the same kind and id that
  // the configuration record gave.
  bool contradicts_record = false;
};

// One sample found in the stream.
struct AccessUnit {
  uint64_t offset = 0;      // of the first unit's length prefix
  uint64_t size = 0;        // every unit with its length prefix
  uint32_t nal_count = 0;
  bool has_picture = false;  // holds at least one slice
  bool key = false;
  int32_t poc = 0;
  bool poc_reset = false;
};

// Whether two parameter sets are the same unit: stored ones compare without
// the zero bytes an encoder may pad them with.
bool NalSameUnit(std::span<const uint8_t> a, std::span<const uint8_t> b);

// Groups consecutive units into access units.
class AccessUnitBuilder {
 public:
  // A unit of `bytes` bytes (length prefix included) at `offset`, with its
  // verdict (video ones only).  When it opens a new access unit and one was
  // open, returns true with that finished one in *done.  A unit that does
  // not follow the previous one directly also closes it.
  bool Add(uint64_t offset, uint64_t bytes, const NalVerdict& v, AccessUnit* done);
  // The access unit still open, if any, at the end of the data.  Whether it
  // is complete cannot be told from its units: the caller decides.
  bool Finish(AccessUnit* done);

 private:
  AccessUnit open_;
  bool has_open_ = false;
};

}  // namespace tavrel

#endif  // TAVREL_CODEC_NAL_STREAM_H_
