#include "codec/aac.h"

#include <array>
#include <bit>
#include <cstring>
#include <vector>

#include "base/text.h"
#include "codec/aac_tables.h"

namespace tavrel {

namespace {

constexpr uint32_t kSampleRates[13] = {96000, 88200, 64000, 48000, 44100,
                                       32000, 24000, 22050, 16000, 12000,
                                       11025, 8000,  7350};

// Channels that each channel configuration carries (the LFE counts).
constexpr uint8_t kConfigChannels[8] = {0, 1, 2, 3, 4, 5, 6, 8};

enum ElementId : uint8_t {
  kSce = 0, kCpe = 1, kCce = 2, kLfe = 3, kDse = 4, kPce = 5, kFil = 6, kEnd = 7
};

// The channel elements each configuration needs, in bitstream order.
constexpr std::array<const char*, 8> kConfigElements = {
    "", "S", "C", "SC", "SCS", "SCC", "SCCL", "SCCCL"};

enum WindowSequence : uint8_t {
  kOnlyLong = 0, kLongStart = 1, kEightShort = 2, kLongStop = 3
};

// Books 13..15 (noise, intensity) carry no spectral codes.
constexpr uint8_t kZeroBook = 0, kEscBook = 11, kNoiseBook = 13;

// Reads bits most significant first.  Past the end it yields zeros and
// remembers that it ran over, so that loops stay simple and the caller
// checks once per unit of syntax.
class BitReader {
 public:
  BitReader(std::span<const uint8_t> data, size_t limit_bits)
      : data_(data), limit_(limit_bits) {}
  uint32_t Peek(int n) const {  // n <= 32
    return n == 0 ? 0 : static_cast<uint32_t>(Peek57() >> (64 - n));
  }
  // The next 57 bits (at least), at the top of the word.
  uint64_t Peek57() const {
    const size_t byte = pos_ >> 3;
    uint64_t v = 0;
    if (byte + 8 <= data_.size()) {
      std::memcpy(&v, data_.data() + byte, 8);
      if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
    } else {
      for (size_t i = 0; i < 8; i++) v = v << 8 | (byte + i < data_.size() ? data_[byte + i] : 0);
    }
    return v << (pos_ & 7);
  }
  uint32_t Get(int n) {
    uint32_t v = Peek(n);
    pos_ += n;
    return v;
  }
  bool Flag() { return Get(1) != 0; }
  void Skip(size_t n) { pos_ += n; }
  size_t Pos() const { return pos_; }
  bool Over() const { return pos_ > limit_; }

 private:
  std::span<const uint8_t> data_;
  size_t limit_;
  size_t pos_ = 0;
};

// Codewords up to kPeekBits long are found with one look-up; the few longer
// ones by a scan.
constexpr int kPeekBits = 10;

// What a codeword means to the parser, packed so that a look-up gives all:
// its length, how many sign bits follow it and how many escape sequences
// (book 11's value 16) follow those.  Length 0: no codeword starts so.
struct Codeword {
  uint32_t Packed = 0;  // index << 16 | escapes << 8 | signs << 5 | length
  int Length() const { return static_cast<int>(Packed & 0x1f); }
  int Signs() const { return static_cast<int>(Packed >> 5 & 7); }
  int Escapes() const { return static_cast<int>(Packed >> 8 & 3); }
};

struct LongCode {
  uint32_t Code;
  Codeword Word;
};

struct Decoder {
  std::vector<Codeword> Table;  // by the next kPeekBits bits
  std::vector<LongCode> Long;
};

Codeword Describe(const aacCodebook& b, bool escapes, uint16_t index) {
  uint32_t signs = 0, escs = 0;
  int rest = index;
  for (int i = 0; b.Unsigned && i < b.Dim; i++) {
    const int v = rest % b.Mod;
    rest /= b.Mod;
    signs += v != 0;  // the sign bits of all values come first
    escs += escapes && v == 16;
  }
  return {static_cast<uint32_t>(index) << 16 | escs << 8 | signs << 5 | b.Codes[index].Length};
}

Decoder BuildDecoder(const aacCodebook& b, bool escapes) {
  Decoder d;
  d.Table.assign(1u << kPeekBits, Codeword());
  for (uint16_t i = 0; i < b.Count; i++) {
    const aacCode& c = b.Codes[i];
    const Codeword w = Describe(b, escapes, i);
    if (c.Length <= kPeekBits) {
      uint32_t first = c.Code << (kPeekBits - c.Length);
      uint32_t n = 1u << (kPeekBits - c.Length);
      for (uint32_t k = 0; k < n; k++) d.Table[first + k] = w;
    } else {
      d.Long.push_back({c.Code, w});
    }
  }
  return d;
}

// 0: scale factors, 1..11 the spectral books.
const std::array<Decoder, 12>& Decoders() {
  static const std::array<Decoder, 12> all = [] {
    std::array<Decoder, 12> v;
    v[0] = BuildDecoder(kAacScalefactorBook, false);
    for (int i = 1; i <= 11; i++) v[i] = BuildDecoder(kAacSpectralBooks[i], i == kEscBook);
    return v;
  }();
  return all;
}

// The codeword at the reader, consumed; Length() 0 when none matches.
Codeword DecodeCode(BitReader* br, const Decoder& d) {
  Codeword w = d.Table.data()[br->Peek(kPeekBits)];
  if (w.Length() == 0) {
    for (const LongCode& c : d.Long) {
      if (br->Peek(c.Word.Length()) == c.Code) {
        w = c.Word;
        break;
      }
    }
  }
  br->Skip(w.Length());
  return w;
}

// Where nobody reads why a frame does not parse (a search through bytes that
// are mostly not frames), the reason is not formatted: one error stands for
// all.
const Error& QuietFault() {
  static const Error e = Error::New("the AAC frame does not parse");
  return e;
}

// The parts of ics_info that later syntax depends on.
struct IcsInfo {
  uint8_t WindowSequence = 0;
  uint8_t MaxSfb = 0;
  uint8_t NumGroups = 1;
  uint8_t GroupLen[8] = {1};
  bool Short() const { return WindowSequence == kEightShort; }
};

// Per group and band: the codebook of the section the band lies in.
struct Sections {
  uint8_t Book[8][64] = {};
};

class FrameParser {
 public:
  FrameParser(const aacConfig& c, BitReader* br, bool quiet)
      : br_(br), bands_(kAacBands[c.SampleRateIndex]), quiet_(quiet) {}

  Error Element(uint8_t id);
  // The error a broken frame gets: fmt with args, or QuietFault.
  template <typename... A>
  Error Fault(std::string_view fmt, const A&... args) const {
    return quiet_ ? QuietFault() : Errorf(fmt, args...);
  }
  Error Past() const { return Fault("the AAC frame runs past the data"); }

 private:
  Error IcsInfoRead(IcsInfo* ics);
  Error Ics(bool common_window, IcsInfo* ics);
  Error SectionData(const IcsInfo& ics, Sections* s);
  Error ScaleFactorData(const IcsInfo& ics, const Sections& s);
  Error PulseData(const IcsInfo& ics);
  Error TnsData(const IcsInfo& ics);
  Error SpectralData(const IcsInfo& ics, const Sections& s);
  Error EscapeSequences(int count);
  Error Fill();
  Error DataStream();

  BitReader* br_;
  const aacBandLayout& bands_;
  bool quiet_;
};

Error FrameParser::IcsInfoRead(IcsInfo* ics) {
  if (br_->Flag()) return Fault("AAC ics_info reserved bit set");
  ics->WindowSequence = static_cast<uint8_t>(br_->Get(2));
  br_->Skip(1);  // window_shape
  if (ics->Short()) {
    ics->MaxSfb = static_cast<uint8_t>(br_->Get(4));
    if (ics->MaxSfb > bands_.ShortBands)
      return Fault("AAC short window max_sfb=%d beyond its %d bands", ics->MaxSfb, bands_.ShortBands);
    uint32_t grouping = br_->Get(7);
    ics->NumGroups = 1;
    ics->GroupLen[0] = 1;
    for (int w = 6; w >= 0; w--) {
      if (grouping >> w & 1) {
        ics->GroupLen[ics->NumGroups - 1]++;
      } else {
        ics->GroupLen[ics->NumGroups++] = 1;
      }
    }
    return Error();
  }
  ics->MaxSfb = static_cast<uint8_t>(br_->Get(6));
  if (ics->MaxSfb > bands_.LongBands)
    return Fault("AAC long window max_sfb=%d beyond its %d bands", ics->MaxSfb, bands_.LongBands);
  ics->NumGroups = 1;
  ics->GroupLen[0] = 1;
  // Prediction belongs to other object types than AAC-LC.
  if (br_->Flag()) return Fault("predictor_data in an AAC-LC frame");
  return Error();
}

Error FrameParser::SectionData(const IcsInfo& ics, Sections* s) {
  const int bits = ics.Short() ? 3 : 5;
  const uint32_t esc = (1u << bits) - 1;
  for (int g = 0; g < ics.NumGroups; g++) {
    int k = 0;
    while (k < ics.MaxSfb) {
      uint8_t book = static_cast<uint8_t>(br_->Get(4));
      if (book == 12) return Fault("AAC section uses the reserved codebook 12");
      uint32_t len = 0, incr;
      while ((incr = br_->Get(bits)) == esc) {
        len += esc;
        if (br_->Over()) return Past();
      }
      len += incr;
      if (len == 0) return Fault("AAC section of length zero");
      if (k + len > ics.MaxSfb)
        return Fault("AAC section ends at band %d, beyond max_sfb=%d", k + len, ics.MaxSfb);
      for (uint32_t i = 0; i < len; i++) s->Book[g][k + i] = book;
      k += static_cast<int>(len);
    }
  }
  return br_->Over() ? Past() : Error();
}

Error FrameParser::ScaleFactorData(const IcsInfo& ics, const Sections& s) {
  bool noise_pcm = true;
  const Decoder& d = Decoders()[0];
  for (int g = 0; g < ics.NumGroups; g++) {
    for (int sfb = 0; sfb < ics.MaxSfb; sfb++) {
      uint8_t book = s.Book[g][sfb];
      if (book == kZeroBook) continue;
      if (book == kNoiseBook && noise_pcm) {
        noise_pcm = false;
        br_->Skip(9);
        continue;
      }
      if (DecodeCode(br_, d).Length() == 0) return Fault("AAC scale factor codeword does not exist");
    }
  }
  return br_->Over() ? Past() : Error();
}

Error FrameParser::PulseData(const IcsInfo& ics) {
  if (ics.Short()) return Fault("pulse_data in an AAC short window");
  uint32_t n = br_->Get(2) + 1;
  uint32_t start = br_->Get(6);
  if (start >= bands_.LongBands)
    return Fault("AAC pulse_start_sfb=%d beyond the bands", start);
  br_->Skip(n * 9);  // offset (5) and amplitude (4) of each pulse
  return Error();
}

Error FrameParser::TnsData(const IcsInfo& ics) {
  const bool s = ics.Short();
  const int windows = s ? 8 : 1;
  const uint32_t max_order = s ? 7 : 12;
  for (int w = 0; w < windows; w++) {
    uint32_t filters = br_->Get(s ? 1 : 2);
    if (filters == 0) continue;
    uint32_t coef_res = br_->Get(1);
    for (uint32_t f = 0; f < filters; f++) {
      br_->Skip(s ? 4 : 6);  // length
      uint32_t order = br_->Get(s ? 3 : 5);
      if (order > max_order) return Fault("AAC TNS order %d beyond its limit %d", order, max_order);
      if (order == 0) continue;
      br_->Skip(1);  // direction
      uint32_t compress = br_->Get(1);
      br_->Skip(order * (coef_res + 3 - compress));
    }
  }
  return br_->Over() ? Past() : Error();
}

// The escape sequences that follow book 11's sign bits.
Error FrameParser::EscapeSequences(int count) {
  for (int i = 0; i < count; i++) {
    int prefix = 0;
    while (br_->Flag()) {
      // An escape codes at most 13 bits of magnitude.
      if (++prefix > 8) return Fault("AAC escape prefix too long");
    }
    br_->Skip(prefix + 4);
  }
  return Error();
}

Error FrameParser::SpectralData(const IcsInfo& ics, const Sections& s) {
  const uint16_t* off = ics.Short() ? bands_.ShortOffsets : bands_.LongOffsets;
  // The hot loop: a copy of the reader that stays in registers, and the
  // bits ahead of it in one word, so that each codeword costs one look-up
  // and two shifts.  The parser's own reader catches up where the loop
  // leaves.
  BitReader br = *br_;
  auto done = [&](Error e) {
    *br_ = br;
    return e;
  };
  for (int g = 0; g < ics.NumGroups; g++) {
    int sfb = 0;
    while (sfb < ics.MaxSfb) {
      const uint8_t book = s.Book[g][sfb];
      int end = sfb;
      while (end < ics.MaxSfb && s.Book[g][end] == book) end++;
      if (book != kZeroBook && book < kNoiseBook) {
        const int lines = ics.GroupLen[g] * (off[end] - off[sfb]);
        const int dim = kAacSpectralBooks[book].Dim;
        const Decoder& d = Decoders()[book];
        const Codeword* table = d.Table.data();
        uint64_t ahead = br.Peek57();
        int left = 57;  // bits of `ahead` that are the data's
        for (int k = 0; k < lines; k += dim) {
          if (left < 32) {
            ahead = br.Peek57();
            left = 57;
          }
          Codeword w = table[ahead >> (64 - kPeekBits)];
          if (w.Length() == 0) {
            w = DecodeCode(&br, d);  // a long one
            if (w.Length() == 0) return done(Fault("AAC codebook %d has no such codeword", book));
            br.Skip(w.Signs());
            left = 0;
          } else {
            const int n = w.Length() + w.Signs();
            br.Skip(static_cast<size_t>(n));
            ahead <<= n;
            left -= n;
          }
          if (w.Escapes() != 0) {
            *br_ = br;
            if (Error e = EscapeSequences(w.Escapes()); !e.ok()) return e;
            br = *br_;
            left = 0;
          }
          if (br.Over()) return done(Past());
        }
      }
      sfb = end;
    }
  }
  return done(Error());
}

Error FrameParser::Ics(bool common_window, IcsInfo* ics) {
  br_->Skip(8);  // global_gain
  if (!common_window) {
    if (Error e = IcsInfoRead(ics); !e.ok()) return e;
  }
  Sections s;
  if (Error e = SectionData(*ics, &s); !e.ok()) return e;
  if (Error e = ScaleFactorData(*ics, s); !e.ok()) return e;
  if (br_->Flag()) {
    if (Error e = PulseData(*ics); !e.ok()) return e;
  }
  if (br_->Flag()) {
    if (Error e = TnsData(*ics); !e.ok()) return e;
  }
  if (br_->Flag()) return Fault("gain_control_data in an AAC-LC frame");
  if (Error e = SpectralData(*ics, s); !e.ok()) return e;
  return br_->Over() ? Past() : Error();
}

Error FrameParser::Fill() {
  uint32_t count = br_->Get(4);
  if (count == 15) count += br_->Get(8) - 1;
  br_->Skip(size_t{count} * 8);
  return br_->Over() ? Past() : Error();
}

Error FrameParser::DataStream() {
  br_->Skip(4);  // element_instance_tag
  bool align = br_->Flag();
  uint32_t count = br_->Get(8);
  if (count == 255) count += br_->Get(8);
  if (align) br_->Skip((8 - br_->Pos() % 8) % 8);
  br_->Skip(size_t{count} * 8);
  return br_->Over() ? Past() : Error();
}

Error FrameParser::Element(uint8_t id) {
  switch (id) {
    case kSce:
    case kLfe: {
      br_->Skip(4);  // element_instance_tag
      IcsInfo ics;
      return Ics(false, &ics);
    }
    case kCpe: {
      br_->Skip(4);
      IcsInfo first, second;
      bool common = br_->Flag();
      if (common) {
        if (Error e = IcsInfoRead(&first); !e.ok()) return e;
        uint32_t ms = br_->Get(2);
        if (ms == 3) return Fault("AAC ms_mask_present has the reserved value 3");
        if (ms == 1) br_->Skip(size_t{first.NumGroups} * first.MaxSfb);
        second = first;
      }
      if (Error e = Ics(common, &first); !e.ok()) return e;
      return Ics(common, &second);
    }
    case kDse:
      return DataStream();
    case kFil:
      return Fill();
    default:
      return Fault("AAC frame holds the unsupported element %d", id);
  }
}

Error ParseFrame(const aacConfig& c, BitReader* br, bool quiet) {
  FrameParser p(c, br, quiet);
  const char* want = kConfigElements[c.ChannelConfig];
  size_t next = 0;
  for (;;) {
    uint8_t id = static_cast<uint8_t>(br->Get(3));
    if (br->Over()) return p.Past();
    if (id == kEnd) break;
    if (id == kSce || id == kCpe || id == kLfe) {
      const char letter = id == kSce ? 'S' : id == kCpe ? 'C' : 'L';
      if (want[next] != letter)
        return p.Fault("AAC frame's channel elements do not match channel configuration %d", c.ChannelConfig);
      next++;
    }
    if (Error e = p.Element(id); !e.ok()) return e;
  }
  if (want[next] != '\0')
    return p.Fault("AAC frame lacks channel elements that channel configuration %d needs", c.ChannelConfig);
  return Error();
}

}  // namespace

Error aacParseConfig(std::span<const uint8_t> asc, aacConfig* out) {
  if (asc.size() < 2) return Error::New("AudioSpecificConfig too short");
  BitReader br(asc, asc.size() * 8);
  aacConfig c;
  c.ObjectType = static_cast<uint8_t>(br.Get(5));
  if (c.ObjectType == 31) c.ObjectType = static_cast<uint8_t>(32 + br.Get(6));
  c.SampleRateIndex = static_cast<uint8_t>(br.Get(4));
  if (c.SampleRateIndex == 15) {
    c.SampleRate = br.Get(24);
  } else if (c.SampleRateIndex < 13) {
    c.SampleRate = kSampleRates[c.SampleRateIndex];
  } else {
    return Errorf("AudioSpecificConfig sample rate index %d is reserved", c.SampleRateIndex);
  }
  c.ChannelConfig = static_cast<uint8_t>(br.Get(4));
  if (c.ObjectType != 2)
    return Errorf("unsupported AAC object type %d (only AAC-LC is parsed)", c.ObjectType);
  const bool short_frames = br.Flag();  // frameLengthFlag
  if (br.Over()) return Error::New("AudioSpecificConfig cut short");
  if (short_frames) return Error::New("AAC frames of 960 samples are not supported");
  if (c.ChannelConfig < 1 || c.ChannelConfig > 7)
    return Errorf("unsupported AAC channel configuration %d", c.ChannelConfig);
  if (c.SampleRateIndex == 15) {
    // The band layout follows the standard rate nearest to an explicit one.
    return Errorf("AAC with the explicit sample rate %d is not supported", c.SampleRate);
  }
  c.FrameSamples = 1024;
  *out = c;
  return Error();
}

Error aacConfigFromEsds(std::span<const uint8_t> p, aacConfig* out) {
  // Reads one descriptor header; *len is the payload's size.
  size_t pos = 0;
  auto header = [&](uint8_t want, size_t* len) -> Error {
    if (pos >= p.size() || p[pos] != want)
      return Errorf("esds lacks the descriptor of tag %d", want);
    pos++;
    size_t n = 0;
    for (int i = 0;; i++) {
      if (i == 4 || pos >= p.size()) return Error::New("esds descriptor length cut short");
      uint8_t b = p[pos++];
      n = n << 7 | (b & 0x7f);
      if (!(b & 0x80)) break;
    }
    if (n > p.size() - pos) return Error::New("esds descriptor runs past its payload");
    *len = n;
    return Error();
  };
  size_t len = 0;
  if (Error e = header(0x03, &len); !e.ok()) return e;  // ES_Descriptor
  if (len < 3) return Error::New("esds ES_Descriptor too short");
  uint8_t flags = p[pos + 2];
  pos += 3;  // ES_ID, flags
  if (flags & 0x80) pos += 2;  // dependsOn_ES_ID
  if (flags & 0x40) {          // URL
    if (pos >= p.size()) return Error::New("esds URL cut short");
    pos += 1 + p[pos];
  }
  if (flags & 0x20) pos += 2;  // OCR_ES_Id
  if (Error e = header(0x04, &len); !e.ok()) return e;  // DecoderConfigDescriptor
  if (len < 13) return Error::New("esds DecoderConfigDescriptor too short");
  if (p[pos] != 0x40)
    return Errorf("esds objectTypeIndication %d is not MPEG-4 audio", p[pos]);
  pos += 13;
  if (Error e = header(0x05, &len); !e.ok()) return e;  // DecSpecificInfo
  return aacParseConfig(p.subspan(pos, len), out);
}

size_t aacMaxFrameBytes(const aacConfig& c) {
  const size_t channels = c.ChannelConfig < 8 ? kConfigChannels[c.ChannelConfig] : 0;
  // The decoder's buffer holds 6144 bits a channel, yet encoders in use
  // overshoot it by a few per cent at high bitrates (frames of 783 bytes in
  // mono are seen), and players take such frames.  Twice the buffer still
  // bounds the work; the syntax, not the size, tells frames from noise.
  return channels * 2 * 6144 / 8;
}

namespace {

bool Supported(const aacConfig& c) {
  return c.ObjectType == 2 && c.ChannelConfig >= 1 && c.ChannelConfig <= 7 &&
         c.SampleRateIndex <= 12 && c.FrameSamples == 1024;
}

}  // namespace

bool aacFrameMayBegin(const aacConfig& c, std::span<const uint8_t> bytes) {
  if (!Supported(c)) return false;
  BitReader br(bytes, bytes.size() * 8);
  const uint32_t id = br.Get(3);
  if (id == kFil || id == kDse) return true;
  const char first = kConfigElements[c.ChannelConfig][0];
  if (id != (first == 'S' ? kSce : first == 'C' ? kCpe : kLfe)) return false;
  br.Skip(4);  // element_instance_tag
  if (id != kCpe || !br.Flag()) br.Skip(8);  // global_gain, unless a common window comes first
  // ics_info
  if (br.Flag()) return false;
  const uint32_t window = br.Get(2);
  br.Skip(1);
  const aacBandLayout& bands = kAacBands[c.SampleRateIndex];
  if (window == kEightShort) return br.Get(4) <= bands.ShortBands && !br.Over();
  return br.Get(6) <= bands.LongBands && !br.Flag() && !br.Over();
}

size_t aacFrameHolds(const aacConfig& c, std::span<const uint8_t> bytes) {
  if (!Supported(c)) return 0;
  bytes = bytes.first(std::min(bytes.size(), aacMaxFrameBytes(c)));
  BitReader br(bytes, bytes.size() * 8);
  // Past the end every bit reads as 0: what the parse says after that is
  // about no byte of the data.
  const bool ok = ParseFrame(c, &br, /*quiet=*/true).ok();
  if (br.Over()) return bytes.size();
  return ok ? (br.Pos() + 7) / 8 : br.Pos() / 8;
}

namespace {

Error FrameSize(const aacConfig& c, std::span<const uint8_t> bytes, size_t* size, bool quiet) {
  if (!Supported(c)) return Error::New("unsupported AAC configuration");
  const size_t max_bytes = aacMaxFrameBytes(c);
  const bool cut = bytes.size() < max_bytes;
  BitReader br(bytes.first(cut ? bytes.size() : max_bytes),
               (cut ? bytes.size() : max_bytes) * 8);
  const FrameParser p(c, &br, quiet);
  if (Error e = ParseFrame(c, &br, quiet); !e.ok()) {
    if (!cut && br.Over()) return p.Fault("AAC frame beyond its limit of %d bytes", max_bytes);
    return e;
  }
  const size_t end = (br.Pos() + 7) / 8;
  if (end * 8 > bytes.size() * 8) return p.Past();
  const int pad = static_cast<int>(end * 8 - br.Pos());
  if (br.Peek(pad) != 0) return p.Fault("AAC frame's alignment bits are not zero");
  *size = end;
  return Error();
}

}  // namespace

Error aacFrameSize(const aacConfig& c, std::span<const uint8_t> bytes, size_t* size) {
  return FrameSize(c, bytes, size, /*quiet=*/false);
}

bool aacFrameFits(const aacConfig& c, std::span<const uint8_t> bytes, size_t* size) {
  return FrameSize(c, bytes, size, /*quiet=*/true).ok();
}

}  // namespace tavrel
