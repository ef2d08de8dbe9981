// AAC frames as MP4 stores them: one raw_data_block per sample, no ADTS
// header, byte-aligned at its end and packed back to back in a chunk.
//
// Nothing in a raw frame tells its length, so the only way to find where a
// frame ends is to parse its whole syntax: the elements, each channel's
// section data, scale factors, pulse, TNS and gain-control data and the
// Huffman-coded spectral data.  aacFrameSize does that without decoding any
// audio and checks the frame strictly against the stream's configuration, so
// that zeros or unrelated bytes are told apart from a frame.  Only AAC-LC
// with 1024-sample frames is parsed; other object types are refused when the
// configuration is read.

#ifndef TAVREL_CODEC_AAC_H_
#define TAVREL_CODEC_AAC_H_

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/error.h"

namespace tavrel {

struct aacConfig {
  uint8_t ObjectType = 0;       // 2: AAC-LC
  uint8_t SampleRateIndex = 0;  // 15: explicit rate
  uint32_t SampleRate = 0;
  uint8_t ChannelConfig = 0;  // 1..7
  uint16_t FrameSamples = 0;  // 1024
  bool operator==(const aacConfig&) const = default;
};

// The AudioSpecificConfig (the payload of the DecoderSpecificInfo in esds).
// Refuses object types other than AAC-LC, 960-sample frames, channel
// configuration 0 (a program config element) and reserved rates.
Error aacParseConfig(std::span<const uint8_t> asc, aacConfig* out);

// The AudioSpecificConfig inside an esds box's payload (after its version
// and flags): ES_Descriptor -> DecoderConfigDescriptor (MPEG-4 audio) ->
// DecSpecificInfo, then aacParseConfig.
Error aacConfigFromEsds(std::span<const uint8_t> esds_payload, aacConfig* out);

// The most bytes one frame may take for this configuration: twice the
// decoder buffer's 6144 bits for each channel (encoders overshoot it).
size_t aacMaxFrameBytes(const aacConfig& c);

// Size in bytes of the raw_data_block at the start of `bytes`, which may
// hold more after it (the next frame, other media) and may be cut short
// (then an error that says the frame runs past the data).  Strict: the
// elements must match the channel configuration, every Huffman code must
// exist, section lengths must end exactly at max_sfb, max_sfb must be within
// the window's limits, the padding bits after END must be zero and the
// frame at least 1 byte long; otherwise an error naming what did not fit.
// Reads nothing past `bytes` and does work bounded by aacMaxFrameBytes.
Error aacFrameSize(const aacConfig& c, std::span<const uint8_t> bytes,
                   size_t* size);

// aacFrameSize where the reason does not matter: whether a whole frame is
// there, and its size.  Much cheaper where most bytes are not frames.
bool aacFrameFits(const aacConfig& c, std::span<const uint8_t> bytes, size_t* size);

// A quick look at the first element's header: whether a frame may begin
// at `bytes` (the element the channel configuration puts first, or a fill
// or data element; its window information within the bounds).  Turns away
// most places where no frame begins at a fraction of aacFrameSize's cost.
bool aacFrameMayBegin(const aacConfig& c, std::span<const uint8_t> bytes);

// How many of `bytes` a frame's syntax holds over from their start: all
// of them where the frame goes on past their end (they begin a frame that
// they cut short); where an element, code or bound breaks, the bytes before
// the one it broke in; a whole frame's size where one fits.  0 for an
// unsupported configuration.
size_t aacFrameHolds(const aacConfig& c, std::span<const uint8_t> bytes);

}  // namespace tavrel

#endif  // TAVREL_CODEC_AAC_H_
