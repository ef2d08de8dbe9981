/*
 * Assembles MP4 recordings for tests byte by byte, with each helper returning a complete box that
 * its caller nests in a larger one. A RecordingPlan drives the upper layer: sample sizes are
 * chosen, samples are grouped into chunks with absolute file offsets, and BuildMoov turns both
 * into the index. BuildRecording then fixes the order of ftyp, moov and mdat and returns the bytes
 * around the media, but not the media itself. RecordingBytes fills the media with zeros in memory,
 * while WriteRecording skips over it in the file. DeviceRecording, SmallRecording and
 * OneZeroRecording supply ready plans, and the last functions help tests look into boxes and
 * atoms.
 */
#include "fixture.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <random>

#include "platform/sha256.h"
#include "platform/fs.h"

namespace tavrel::test {

namespace {

// Fixture failures stop the whole test process, so callers can chain file operations without
// checking each result. An ok error returns at once.
void Die(const Error& err) {
  if (err.ok()) return;
  std::fprintf(stderr, "fixture: %s\n", err.message().c_str());
  std::abort();
}

// A box type takes exactly four bytes: shorter names are padded with spaces and longer ones cut,
// so "avc" becomes "avc " and the fields behind it keep their offsets.
void AppendType(Bytes* b, std::string_view type) {
  char t[4] = {' ', ' ', ' ', ' '};
  std::memcpy(t, type.data(), std::min<size_t>(type.size(), 4));
  AppendBytes(b, t, 4);
}

void AppendZeros(Bytes* b, size_t n) { b->insert(b->end(), n, 0); }

// Reads two digits per byte; a single digit left at the end is dropped.
Bytes HexBytes(std::string_view hex) {
  Bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// The unity matrix of mvhd and tkhd.
void AppendMatrix(Bytes* b) {
  for (uint32_t v : {0x10000u, 0u, 0u, 0u, 0x10000u, 0u, 0u, 0u, 0x40000000u}) AppendU32(b, v);
}

// Version 0 boxes hold times and durations in 32 bits and keep just the low half of a larger
// value. Other versions write all 64 bits, which moves every later field of the box.
void AppendTime(Bytes* b, int version, uint64_t v) {
  if (version == 0) {
    AppendU32(b, static_cast<uint32_t>(v));
  } else {
    AppendU64(b, v);
  }
}

}  // namespace

// ------------------------------------------------------------ generic boxes

Bytes Box(std::string_view type, const Bytes& payload) {
  // The size field counts its own 8-byte header and has 32 bits, so payload plus 8 must stay below
  // 4 GiB. A 12-byte payload gives a size of 20.
  Bytes b;
  AppendU32(&b, static_cast<uint32_t>(payload.size() + 8));
  AppendType(&b, type);
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

// A size word of 1 tells readers that the real size follows the type as 64 bits. The header is
// then 16 bytes, which the size includes, whatever the payload length.
Bytes Box64(std::string_view type, const Bytes& payload) {
  Bytes b;
  AppendU32(&b, 1);
  AppendType(&b, type);
  AppendU64(&b, payload.size() + 16);
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

Bytes Container(std::string_view type, const std::vector<Bytes>& children) {
  return Box(type, Cat(children));
}

// Version and flags share one word, the version in the top byte: version 1 with flags 3 gives
// 0x01000003. Flag bits above the low 24 are masked off so they cannot change the version.
Bytes FullBox(std::string_view type, uint8_t version, uint32_t flags, const Bytes& rest) {
  Bytes p;
  AppendU32(&p, (uint32_t{version} << 24) | (flags & 0xFFFFFF));
  p.insert(p.end(), rest.begin(), rest.end());
  return Box(type, p);
}

Bytes Cat(const std::vector<Bytes>& parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes U32s(const std::vector<uint32_t>& words) {
  Bytes out;
  for (uint32_t w : words) AppendU32(&out, w);
  return out;
}

// ------------------------------------------------------------ specific boxes

Bytes Ftyp(std::string_view major, uint32_t minor, const std::vector<std::string>& compat) {
  Bytes p;
  AppendType(&p, major);
  AppendU32(&p, minor);
  for (const std::string& c : compat) AppendType(&p, c);
  return Box("ftyp", p);
}

Bytes Free(size_t n) { return Box("free", Bytes(n, 0)); }

// Gives the header alone, since the body is never built here. The largest body for the 8-byte form
// is 4294967287 bytes; one more byte needs the 64-bit form with its 16-byte header. Offsets must
// therefore use the size of the returned bytes, not a fixed 8.
Bytes MdatHeader(uint64_t body_len) {
  Bytes b;
  if (body_len + 8 > 0xFFFFFFFFu) {
    AppendU32(&b, 1);
    AppendType(&b, "mdat");
    AppendU64(&b, body_len + 16);
  } else {
    AppendU32(&b, static_cast<uint32_t>(body_len + 8));
    AppendType(&b, "mdat");
  }
  return b;
}

Bytes Mvhd(int version, uint32_t timescale, uint64_t duration, uint64_t creation,
           uint64_t modification, uint32_t next_track_id) {
  Bytes p;
  AppendTime(&p, version, creation);
  AppendTime(&p, version, modification);
  AppendU32(&p, timescale);
  AppendTime(&p, version, duration);
  AppendU32(&p, 0x10000);  // rate 1.0
  AppendU16(&p, 0x100);    // volume 1.0
  AppendZeros(&p, 10);
  AppendMatrix(&p);
  AppendZeros(&p, 24);
  AppendU32(&p, next_track_id);
  return FullBox("mvhd", static_cast<uint8_t>(version), 0, p);
}

// The duration is in the movie timescale, unlike the one in mdhd. Flags 3 mark the track as
// enabled and used in the presentation. Width and height are 16.16 fixed point, so 3840 is stored
// as 3840 << 16 and values above 65535 would lose their top bits.
Bytes Tkhd(int version, uint32_t track_id, uint64_t duration, uint32_t width, uint32_t height,
           bool audio) {
  Bytes p;
  AppendTime(&p, version, 0);
  AppendTime(&p, version, 0);
  AppendU32(&p, track_id);
  AppendU32(&p, 0);
  AppendTime(&p, version, duration);
  AppendZeros(&p, 8);
  AppendU16(&p, 0);                    // layer
  AppendU16(&p, audio ? 1 : 0);        // alternate group
  AppendU16(&p, audio ? 0x100 : 0);    // volume
  AppendU16(&p, 0);
  AppendMatrix(&p);
  AppendU32(&p, width << 16);
  AppendU32(&p, height << 16);
  return FullBox("tkhd", static_cast<uint8_t>(version), 3, p);
}

// Writes a single edit at rate 1.0. The segment duration counts movie ticks, the media time counts
// the track's own ticks. A media time of -1 is stored as 0xFFFFFFFF, the mark of an empty edit.
Bytes Edts(uint32_t segment_duration, int32_t media_time) {
  Bytes elst = FullBox("elst", 0, 0,
                       U32s({1, segment_duration, static_cast<uint32_t>(media_time), 0x10000}));
  return Container("edts", {elst});
}

Bytes Mdhd(int version, uint32_t timescale, uint64_t duration, uint64_t creation,
           uint64_t modification) {
  Bytes p;
  AppendTime(&p, version, creation);
  AppendTime(&p, version, modification);
  AppendU32(&p, timescale);
  AppendTime(&p, version, duration);
  // Three letters of five bits each, counted from 0x60: u is 21, n is 14 and d is 4, so 21 * 1024
  // + 14 * 32 + 4 = 0x55C4.
  AppendU16(&p, 0x55C4);  // "und"
  AppendU16(&p, 0);
  return FullBox("mdhd", static_cast<uint8_t>(version), 0, p);
}

Bytes Hdlr(std::string_view handler, std::string_view name) {
  Bytes p;
  AppendU32(&p, 0);
  AppendType(&p, handler);
  AppendZeros(&p, 12);
  AppendStr(&p, name);
  p.push_back(0);
  return FullBox("hdlr", 0, 0, p);
}

Bytes Vmhd() { return FullBox("vmhd", 0, 1, Bytes(8, 0)); }
Bytes Smhd() { return FullBox("smhd", 0, 0, Bytes(4, 0)); }

// Flag 1 on the url box says that the media is in this same file, which is why the box carries no
// location string. Sample entries refer to it by data reference index 1.
Bytes Dinf() {
  Bytes dref = FullBox("dref", 0, 0, Cat({U32s({1}), FullBox("url ", 0, 1, {})}));
  return Container("dinf", {dref});
}

Bytes Stsd(const std::vector<Bytes>& entries) {
  return FullBox("stsd", 0, 0, Cat({U32s({static_cast<uint32_t>(entries.size())}), Cat(entries)}));
}

// The fixed fields add up to 78 bytes, so child boxes such as hvcC start 86 bytes into the entry,
// counting its header. Parsers find them by that distance, so no field may change width.
Bytes VisualEntry(std::string_view type, uint16_t width, uint16_t height,
                  const std::vector<Bytes>& children) {
  Bytes p;
  AppendZeros(&p, 6);
  AppendU16(&p, 1);  // data reference index
  AppendZeros(&p, 16);
  AppendU16(&p, width);
  AppendU16(&p, height);
  AppendU32(&p, 0x480000);  // 72 dpi
  AppendU32(&p, 0x480000);
  AppendU32(&p, 0);
  AppendU16(&p, 1);  // frame count
  AppendZeros(&p, 32);
  AppendU16(&p, 0x18);
  AppendU16(&p, 0xFFFF);
  return Box(type, Cat({p, Cat(children)}));
}

Bytes SoundEntry(std::string_view type, int version, uint32_t sample_rate, uint16_t channels,
                 const std::vector<Bytes>& children) {
  Bytes p;
  AppendZeros(&p, 6);
  AppendU16(&p, 1);
  AppendU16(&p, static_cast<uint16_t>(version));
  AppendZeros(&p, 6);  // revision, vendor
  AppendU16(&p, channels);
  AppendU16(&p, 16);  // sample size
  AppendU32(&p, 0);   // compression id, packet size
  // The rate is 16.16 fixed point, so rates from 65536 Hz up do not fit and lose their high bits.
  // The version 2 fields below carry the full rate as a double.
  AppendU32(&p, sample_rate << 16);
  if (version == 1) {
    for (uint32_t v : {1024u, 0u, 0u, 2u}) AppendU32(&p, v);
  } else if (version == 2) {
    // The size of the structure without child boxes: 8 bytes of header, 28 of common fields and 36
    // of version 2 fields, this word included.
    AppendU32(&p, 72);
    double rate = sample_rate;
    uint64_t bits;
    std::memcpy(&bits, &rate, sizeof bits);
    AppendU64(&p, bits);
    for (uint32_t v : {uint32_t{channels}, 0x7F000000u, 16u, 0u, 0u, 1024u}) AppendU32(&p, v);
  }
  return Box(type, Cat({p, Cat(children)}));
}

// Nests three descriptors, each with a one-byte length, so the contents are built from the inside
// out and measured before they are wrapped. The decoder config holds 13 bytes of its own and 4 of
// decoder-specific info, giving length 17; the outer descriptor then holds 3 + 19 + 3 = 25.
// Contents of 128 bytes or more would need a longer length form.
Bytes Esds(uint32_t sample_rate, uint16_t channels) {
  static const uint32_t kRates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                    22050, 16000, 12000, 11025, 8000,  7350};
  // A rate missing from the table falls back to index 3, which stands for 48000 Hz.
  uint32_t idx = 3;
  for (uint32_t i = 0; i < 13; i++) {
    if (kRates[i] == sample_rate) idx = i;
  }
  // Packs five bits of object type (2 is AAC-LC), four of rate index and four of channel count.
  // For 48000 Hz stereo this is 0x1000 | 0x180 | 0x10 = 0x1190.
  uint16_t asc = static_cast<uint16_t>((2u << 11) | (idx << 7) | (uint32_t{channels} << 3));
  Bytes dsi = {0x05, 0x02};
  AppendU16(&dsi, asc);
  Bytes dcd = {0x40, 0x15, 0x00, 0x18, 0x00};  // AAC, audio stream, buffer size
  AppendU32(&dcd, 256000);
  AppendU32(&dcd, 256000);
  dcd = Cat({{0x04, static_cast<uint8_t>(dcd.size() + dsi.size())}, dcd, dsi});
  Bytes sl = {0x06, 0x01, 0x02};
  Bytes es = {0x00, 0x00, 0x00};  // ES id, flags
  es = Cat({es, dcd, sl});
  es = Cat({{0x03, static_cast<uint8_t>(es.size())}, es});
  return FullBox("esds", 0, 0, es);
}

Bytes Mp4a(uint32_t sample_rate, uint16_t channels, int version) {
  return SoundEntry("mp4a", version, sample_rate, channels, {Esds(sample_rate, channels)});
}

Bytes HvcC(const Bytes& payload) { return Box("hvcC", payload); }
Bytes AvcC(const Bytes& payload) { return Box("avcC", payload); }

// Parameter sets of a 3840x2160 Main profile stream; the level byte sits at
// stored offset 20 of the VPS and 17 of the SPS (offsets 17 and 14 of their
// unescaped forms), behind "03 00", so any value needs no escaping.
Bytes HevcVps(uint8_t level_idc) {
  Bytes b = HexBytes("40010c01ffff016000000300900000030000030099959809");
  b[20] = level_idc;
  return b;
}

Bytes HevcSps(uint8_t level_idc) {
  Bytes b = HexBytes(
      "420101016000000300900000030000030099a001e020021c596566924caf01680800001f480007530040");
  b[17] = level_idc;
  return b;
}

Bytes HevcPps() { return HexBytes("4401c172b46240"); }

// The level is written three times, in the record itself and in the VPS and SPS it carries, and
// all three agree. It is thirty times the level number: 123 is 4.1 and 153 is 5.1. The average
// frame rate counts frames per 256 seconds, so 15345 means about 59.94 fps and 0 leaves it
// unspecified.
Bytes HvcCPayload(uint8_t level_idc, uint16_t avg_frame_rate, uint8_t constant_frame_rate) {
  Bytes p = {0x01, 0x01, 0x60, 0x00, 0x00, 0x00, 0x90, 0x00, 0x00, 0x00, 0x00, 0x00};
  p.push_back(level_idc);
  for (uint8_t v : {0xF0, 0x00, 0xFC, 0xFD, 0xF8, 0xF8}) p.push_back(v);
  AppendU16(&p, avg_frame_rate);
  // The low bits 0x0F say one temporal layer, temporal id nesting, and NAL lengths of four bytes;
  // the constant frame rate fills the top two bits.
  p.push_back(static_cast<uint8_t>(((constant_frame_rate & 3) << 6) | 0x0F));
  p.push_back(3);
  const std::pair<uint8_t, Bytes> arrays[] = {
      {32, HevcVps(level_idc)}, {33, HevcSps(level_idc)}, {34, HevcPps()}};
  for (const auto& [type, nal] : arrays) {
    // The high bit declares the array complete, meaning that parameter sets of this type are not
    // also in the samples.
    p.push_back(static_cast<uint8_t>(0x80 | type));
    AppendU16(&p, 1);
    AppendU16(&p, static_cast<uint16_t>(nal.size()));
    p.insert(p.end(), nal.begin(), nal.end());
  }
  return p;
}

Bytes AvcCPayload() {
  Bytes sps = HexBytes("67640028acd940780227e5c044000003000400000300f03c60c658");
  Bytes pps = HexBytes("68ebe3cb22c0");
  // Profile, compatibility and level bytes are copied from the SPS so that the record cannot
  // disagree with it. 0xFF selects four-byte NAL lengths and 0xE1 announces one SPS, both with
  // their reserved bits set.
  Bytes p = {0x01, sps[1], sps[2], sps[3], 0xFF, 0xE1};
  AppendU16(&p, static_cast<uint16_t>(sps.size()));
  p.insert(p.end(), sps.begin(), sps.end());
  p.push_back(1);
  AppendU16(&p, static_cast<uint16_t>(pps.size()));
  p.insert(p.end(), pps.begin(), pps.end());
  for (uint8_t v : {0xFD, 0xF8, 0xF8, 0x00}) p.push_back(v);  // High profile extension
  return p;
}

Bytes Stts(const std::vector<mp4SttsRun>& runs) {
  Bytes p = U32s({static_cast<uint32_t>(runs.size())});
  for (const mp4SttsRun& r : runs) {
    AppendU32(&p, r.Count);
    AppendU32(&p, r.Delta);
  }
  return FullBox("stts", 0, 0, p);
}

Bytes SttsOf(const std::vector<uint32_t>& deltas) { return Stts(mp4SttsRunsFrom(deltas)); }

// The leading 0 means that sizes differ and a table follows. StszConst instead puts a nonzero size
// there and writes no table.
Bytes Stsz(const std::vector<uint32_t>& sizes) {
  Bytes p = U32s({0, static_cast<uint32_t>(sizes.size())});
  for (uint32_t s : sizes) AppendU32(&p, s);
  return FullBox("stsz", 0, 0, p);
}

Bytes StszConst(uint32_t size, uint32_t count) { return FullBox("stsz", 0, 0, U32s({size, count})); }

// Sample numbers count from 1, not 0.
Bytes Stss(const std::vector<uint32_t>& sync_samples) {
  Bytes p = U32s({static_cast<uint32_t>(sync_samples.size())});
  for (uint32_t s : sync_samples) AppendU32(&p, s);
  return FullBox("stss", 0, 0, p);
}

// Each entry holds from its first chunk, counted from 1, up to the next entry's first chunk, so
// equal chunks need one entry in total.
Bytes Stsc(const std::vector<StscEntry>& entries) {
  Bytes p = U32s({static_cast<uint32_t>(entries.size())});
  for (const StscEntry& e : entries) {
    for (uint32_t v : {e.first_chunk, e.samples_per_chunk, e.desc_index}) AppendU32(&p, v);
  }
  return FullBox("stsc", 0, 0, p);
}

// Offsets are cut to 32 bits without a check; ChunkBoxes switches to Co64 when they no longer fit.
Bytes Stco(const std::vector<uint64_t>& offsets) {
  Bytes p = U32s({static_cast<uint32_t>(offsets.size())});
  for (uint64_t o : offsets) AppendU32(&p, static_cast<uint32_t>(o));
  return FullBox("stco", 0, 0, p);
}

Bytes Co64(const std::vector<uint64_t>& offsets) {
  Bytes p = U32s({static_cast<uint32_t>(offsets.size())});
  for (uint64_t o : offsets) AppendU64(&p, o);
  return FullBox("co64", 0, 0, p);
}

Bytes Ctts(const std::vector<std::pair<uint32_t, uint32_t>>& runs) {
  Bytes p = U32s({static_cast<uint32_t>(runs.size())});
  for (const auto& [count, offset] : runs) {
    AppendU32(&p, count);
    AppendU32(&p, offset);
  }
  return FullBox("ctts", 0, 0, p);
}

Bytes Udta() {
  Bytes meta = FullBox("meta", 0, 0, Cat({Hdlr("mdir"), Box("ilst", {})}));
  return Container("udta", {meta});
}

// ---------------------------------------------------------------- recordings

uint64_t Sum(const std::vector<uint32_t>& v) {
  uint64_t s = 0;
  for (uint32_t x : v) s += x;
  return s;
}

namespace {

// Sizes are in sample order, and per_chunk must be at least 1: LayOutChunks would never advance on
// 0, and ChunkBoxes divides by it. BuildMoov raises a 0 from the plan to 1.
struct TrackLayout {
  std::vector<uint32_t> sizes;
  uint32_t per_chunk = 1;
  std::vector<uint64_t> chunk_offsets;
};

// Sizes given in the plan win. Otherwise there is one size per delta, with a large sample at the
// start of each group: 10 frames in groups of 4 make samples 0, 4 and 8 large, 1140000 bytes in
// all.
std::vector<uint32_t> VideoSizes(const RecordingPlan& s) {
  if (!s.video_sizes.empty() || s.video_codec.empty()) return s.video_sizes;
  std::vector<uint32_t> out(s.video_deltas.size(), 60000);
  for (size_t i = 0; i < out.size(); i += std::max<uint32_t>(s.gop, 1)) out[i] = 240000;
  return out;
}

std::vector<uint32_t> AudioSizes(const RecordingPlan& s) {
  if (!s.audio_sizes.empty() || !s.audio) return s.audio_sizes;
  return std::vector<uint32_t>(s.audio_deltas.size(), 768);
}

// Chunks of both tracks alternate in the media data, video first.
void LayOutChunks(TrackLayout* v, TrackLayout* a, uint64_t media_start) {
  uint64_t off = media_start;
  size_t vi = 0, ai = 0;
  // Each round places one chunk per track that still has samples. With 5 samples a chunk, video
  // samples of 1000 bytes, audio samples of 300 and a start at 100, the chunks begin at 100, 5100,
  // 6600 and 11600. When one track runs out, the other's chunks follow each other directly.
  while (vi < v->sizes.size() || ai < a->sizes.size()) {
    for (TrackLayout* t : {v, a}) {
      size_t& i = t == v ? vi : ai;
      if (i >= t->sizes.size()) continue;
      t->chunk_offsets.push_back(off);
      for (uint32_t k = 0; k < t->per_chunk && i < t->sizes.size(); k++, i++) off += t->sizes[i];
    }
  }
}

Bytes ChunkBoxes(const TrackLayout& t) {
  std::vector<StscEntry> stsc;
  if (!t.sizes.empty()) {
    stsc.push_back({1, t.per_chunk});
    // The last chunk may be short and then needs its own entry: 12 samples in chunks of 5 give {1,
    // 5} and {3, 2}. If the short chunk is the only one, the first entry is corrected instead, as
    // two entries may not start at the same chunk.
    uint32_t rest = static_cast<uint32_t>(t.sizes.size() % t.per_chunk);
    if (rest != 0 && t.chunk_offsets.size() > 1) {
      stsc.push_back({static_cast<uint32_t>(t.chunk_offsets.size()), rest});
    } else if (rest != 0) {
      stsc[0].samples_per_chunk = rest;
    }
  }
  // Offsets grow from chunk to chunk, so the last one decides for the whole track. The two tracks
  // may end up with different box types.
  bool wide = !t.chunk_offsets.empty() && t.chunk_offsets.back() > 0xFFFFFFFFu;
  return Cat({Stsc(stsc), Stsz(t.sizes), wide ? Co64(t.chunk_offsets) : Stco(t.chunk_offsets)});
}

// The product is formed in 128 bits because long durations times a large timescale can exceed 64.
// The result rounds down: 10010 ticks at 60000 Hz become 166 at 1000 Hz.
uint64_t ToMovie(uint64_t ticks, uint32_t from, uint32_t to) {
  return from == 0 ? 0 : static_cast<uint64_t>(static_cast<unsigned __int128>(ticks) * to / from);
}

Bytes Trak(const RecordingPlan& s, bool video, uint32_t id, const TrackLayout& layout) {
  const std::vector<uint32_t>& deltas = video ? s.video_deltas : s.audio_deltas;
  uint32_t ts = video ? s.video_timescale : s.audio_timescale;
  uint64_t ticks = Sum(deltas);
  uint64_t movie_dur = ToMovie(ticks, ts, s.movie_timescale);
  Bytes entry;
  if (video) {
    std::vector<Bytes> children;
    if (s.codec_config_box) {
      bool avc = s.video_codec == "avc1" || s.video_codec == "avc3";
      // A config from the plan is used as it is. Without one, avc1 and avc3 get the AVC record and
      // any other codec the HEVC one.
      Bytes cfg = !s.codec_config.empty() ? s.codec_config : avc ? AvcCPayload() : HvcCPayload(123);
      children.push_back(avc ? AvcC(cfg) : HvcC(cfg));
    }
    entry = VisualEntry(s.video_codec, s.width, s.height, children);
  } else {
    entry = SoundEntry("mp4a", s.mp4a_version, s.audio_sample_rate, 2, {Esds(s.audio_sample_rate, 2)});
  }
  std::vector<Bytes> stbl = {Stsd({entry}), SttsOf(deltas)};
  if (video) {
    std::vector<uint32_t> sync = s.video_sync;
    // The default takes the same step as VideoSizes, so the large samples are the sync samples.
    // Groups of 3 give samples 1, 4, 7 and so on.
    if (sync.empty()) {
      for (size_t i = 0; i < deltas.size(); i += std::max<uint32_t>(s.gop, 1)) {
        sync.push_back(static_cast<uint32_t>(i + 1));
      }
    }
    stbl.push_back(Stss(sync));
    if (!s.video_ctts.empty()) stbl.push_back(Ctts(s.video_ctts));
  }
  stbl.push_back(ChunkBoxes(layout));
  Bytes minf = Container("minf", {video ? Vmhd() : Smhd(), Dinf(), Container("stbl", stbl)});
  Bytes mdia = Container("mdia", {Mdhd(s.mdhd_version, ts, ticks, s.creation_time, s.modification_time),
                                  Hdlr(video ? "vide" : "soun", video ? "VideoHandler" : "SoundHandler"),
                                  minf});
  // The track header follows the version chosen for mvhd, while mdhd has a version of its own, so
  // a test can mix 32-bit and 64-bit durations.
  std::vector<Bytes> trak = {Tkhd(s.mvhd_version, id, movie_dur, video ? s.width : 0,
                                  video ? s.height : 0, !video)};
  if (s.edit_lists) {
    trak.push_back(Edts(static_cast<uint32_t>(movie_dur),
                        video ? s.video_media_time : s.audio_media_time));
  }
  trak.push_back(mdia);
  return Container("trak", trak);
}

// Uses the same size functions as BuildMoov, so the mdat length matches the space its chunk
// offsets cover.
uint64_t MediaLen(const RecordingPlan& s) { return Sum(VideoSizes(s)) + Sum(AudioSizes(s)); }

}  // namespace

// media_start is the file offset of the first media byte, just behind the mdat header. The movie
// lasts as long as its longer track. Tracks are built before mvhd, although they come after it in
// the box, because mvhd needs that duration and the next free id: 3 with both tracks, 2 with one.
Bytes BuildMoov(const RecordingPlan& s, uint64_t media_start) {
  TrackLayout v{VideoSizes(s), std::max<uint32_t>(s.video_chunk, 1), {}};
  TrackLayout a{AudioSizes(s), std::max<uint32_t>(s.audio_chunk, 1), {}};
  LayOutChunks(&v, &a, media_start);
  std::vector<Bytes> traks;
  uint64_t movie_dur = 0;
  uint32_t id = 1;
  if (!s.video_codec.empty()) {
    traks.push_back(Trak(s, true, id++, v));
    movie_dur = std::max(movie_dur, ToMovie(Sum(s.video_deltas), s.video_timescale, s.movie_timescale));
  }
  if (s.audio) {
    traks.push_back(Trak(s, false, id++, a));
    movie_dur = std::max(movie_dur, ToMovie(Sum(s.audio_deltas), s.audio_timescale, s.movie_timescale));
  }
  std::vector<Bytes> moov = {
      Mvhd(s.mvhd_version, s.movie_timescale, movie_dur, s.creation_time, s.modification_time, id)};
  moov.insert(moov.end(), traks.begin(), traks.end());
  if (s.udta) moov.push_back(Udta());
  moov.insert(moov.end(), s.extra_moov.begin(), s.extra_moov.end());
  return Container("moov", moov);
}

// The head ends with the mdat header and the tail starts right behind the media. With moov_first
// the moov is already inside the head; otherwise it is in neither, and the writers must place it
// between media and tail.
Recording BuildRecording(const RecordingPlan& s) {
  Recording r;
  uint64_t media_len = MediaLen(s);
  Bytes ftyp = Ftyp(s.major, 0x200, s.compat);
  Bytes before = Cat(s.before_mdat);
  Bytes mdat = MdatHeader(media_len);
  r.mdat_body_len = media_len;
  if (s.moov_first) {
    // The moov's size depends on the offsets only through stco versus co64.
    Bytes moov = BuildMoov(s, 0);
    // The offsets depend on the moov's size, which grows by 4 bytes per chunk if a track moves to
    // co64. The first pass can cause that growth, and the second computes the offsets again from
    // the larger size.
    for (int i = 0; i < 2; i++) {
      moov = BuildMoov(s, ftyp.size() + moov.size() + before.size() + mdat.size());
    }
    r.moov_off = ftyp.size();
    r.moov = moov;
    r.head = Cat({ftyp, moov, before, mdat});
    r.mdat_off = r.head.size() - mdat.size();
    // Despite the name, these boxes follow the media in this layout too, not the moov at the
    // front.
    r.tail = Cat(s.after_moov);
    r.file_size = r.head.size() + media_len + r.tail.size();
    return r;
  }
  r.head = Cat({ftyp, before, mdat});
  r.mdat_off = ftyp.size() + before.size();
  r.moov_off = r.head.size() + media_len;
  r.moov = BuildMoov(s, r.head.size());
  r.tail = Cat(s.after_moov);
  r.file_size = r.moov_off + r.moov.size() + r.tail.size();
  return r;
}

// Allocates the full media length, so it suits short plans; WriteRecording handles the long ones.
Bytes RecordingBytes(const RecordingPlan& s) {
  Recording r = BuildRecording(s);
  Bytes out = r.head;
  out.resize(out.size() + r.mdat_body_len, 0);
  if (!s.moov_first) out.insert(out.end(), r.moov.begin(), r.moov.end());
  out.insert(out.end(), r.tail.begin(), r.tail.end());
  return out;
}

// Only a missing file is created with CreateTrunc. WriteHalfWritten patches a finished recording
// in place and needs its other bytes kept.
void WriteAtOrDie(const std::string& path, uint64_t off, const Bytes& data) {
  File f;
  Error err = OpenWriteOnly(path, &f);
  if (err.IsNotExist()) err = CreateTrunc(path, &f);
  Die(err);
  Die(f.WriteAt(data.data(), data.size(), static_cast<int64_t>(off)));
  Die(f.Close());
}

void ResizeOrDie(const std::string& path, uint64_t size) {
  File f;
  Die(OpenWriteOnly(path, &f));
  Die(f.Truncate(static_cast<int64_t>(size)));
  Die(f.Close());
}

Recording WriteRecording(const std::string& path, const RecordingPlan& s) {
  Recording r = BuildRecording(s);
  File f;
  Die(CreateTrunc(path, &f));
  Die(f.WriteAt(r.head.data(), r.head.size(), 0));
  uint64_t after_media = r.head.size() + r.mdat_body_len;
  Bytes rest = s.moov_first ? r.tail : Cat({r.moov, r.tail});
  // With nothing to write behind the media, no write would reach the end of it, and the file would
  // stop at the mdat header. Setting the length makes it cover the declared body.
  if (rest.empty()) {
    Die(f.Truncate(static_cast<int64_t>(after_media)));
  } else {
    Die(f.WriteAt(rest.data(), rest.size(), static_cast<int64_t>(after_media)));
  }
  Die(f.Close());
  return r;
}

// Leaves a file as if an in-place replacement of the moov had stopped midway: the part beyond the
// old moov is complete, the rest is half done. With an old moov of 1000 bytes and a new one of
// 1200, the last 200 go in first, then bytes 0 to 599, and 600 to 999 stay old. The returned
// Recording still describes the file before these writes.
Recording WriteHalfWritten(const std::string& path, const RecordingPlan& plan,
                           const Bytes& new_moov) {
  Recording r = WriteRecording(path, plan);
  uint64_t old_end = r.moov_off + r.moov.size();
  if (r.moov_off + new_moov.size() > old_end) {
    WriteAtOrDie(path, old_end, Bytes(new_moov.begin() + r.moov.size(), new_moov.end()));
  }
  WriteAtOrDie(path, r.moov_off, Bytes(new_moov.begin(), new_moov.begin() + new_moov.size() / 2));
  return r;
}

// Finds the nth trak, counting from 0, by stepping over the moov's children from behind its 8-byte
// header. It reads 32-bit sizes only, and aborts if there are too few tracks.
uint64_t TrakOffset(const Bytes& moov, size_t n) {
  size_t seen = 0;
  for (uint64_t off = 8; off + 8 <= moov.size(); off += GetU32(&moov[off])) {
    if (std::memcmp(&moov[off + 4], "trak", 4) == 0 && seen++ == n) return off;
  }
  std::abort();
}

// Clean timing and fixed sizes keep the numbers easy to check: two chunks per track and 10 * 1000
// + 10 * 300 = 13000 bytes of media.
RecordingPlan SmallRecording() {
  RecordingPlan s;
  s.video_timescale = 60000;
  s.video_deltas.assign(10, 1001);
  s.video_sizes.assign(10, 1000);
  s.codec_config = HvcCPayload(153, 15345, 1);
  s.audio_timescale = 48000;
  s.audio_deltas.assign(10, 1024);
  s.audio_sizes.assign(10, 300);
  s.creation_time = s.modification_time = 3700000000u;
  s.video_chunk = 5;
  s.audio_chunk = 5;
  return s;
}

// Frame 5 has no duration and frame 6 has twice the usual one, so the total stays at 300 * 1001
// ticks and every other frame keeps its time.
RecordingPlan OneZeroRecording() {
  RecordingPlan s;
  s.video_timescale = 30000;
  s.video_deltas.assign(300, 1001);
  s.video_deltas[5] = 0;
  s.video_deltas[6] = 2002;
  s.audio_timescale = 48000;
  s.audio_deltas.assign(470, 1024);
  s.creation_time = s.modification_time = 3700000000u;
  return s;
}

// All random values come from one generator in a fixed order, so the same seed repeats the plan.
// Adding or moving a draw changes every value drawn after it.
RecordingPlan DeviceRecording(double seconds, uint32_t seed) {
  RecordingPlan s;
  std::mt19937 rng(seed);
  auto uniform = [&](uint32_t lo, uint32_t hi) {
    return std::uniform_int_distribution<uint32_t>(lo, hi)(rng);
  };
  // Video: frame i is stamped at floor(i * 1001 / 60) ms; now and then the
  // recorder gives a frame the stamp of the one before.
  size_t frames = static_cast<size_t>(seconds * 60000.0 / 1001.0 + 0.5);
  s.video_timescale = 1000;
  s.video_deltas.resize(frames);
  for (size_t i = 0; i < frames; i++) {
    // Taking differences of rounded stamps, not rounding each duration, keeps the error from
    // adding up. The first deltas are 16, 17, 17 and 16.
    s.video_deltas[i] = static_cast<uint32_t>((i + 1) * 1001 / 60 - i * 1001 / 60);
  }
  // The next frame takes over the lost duration, so 16 and 17 become 0 and 33 and later stamps do
  // not move. Steps of at least 200 keep the defects apart, and plans of 101 frames or fewer have
  // none.
  for (size_t i = uniform(100, 400); i + 1 < frames; i += uniform(200, 900)) {
    s.video_deltas[i + 1] += s.video_deltas[i];
    s.video_deltas[i] = 0;
  }
  s.video_sizes.resize(frames);
  for (size_t i = 0; i < frames; i++) {
    s.video_sizes[i] = i % s.gop == 0 ? uniform(500000, 700000) : uniform(120000, 200000);
  }
  s.codec_config = HvcCPayload(123, 0, 0);
  // Audio: 1024-sample AAC frames at 48 kHz stamped by a 90 kHz clock with
  // jitter, so durations wander around 1920 ticks.
  size_t aframes = static_cast<size_t>(seconds * 48000.0 / 1024.0 + 0.5);
  s.audio_sample_rate = 48000;
  s.audio_timescale = 90000;
  s.audio_deltas.resize(aframes);
  uint64_t prev = 0;
  for (size_t i = 0; i < aframes; i++) {
    uint64_t ideal = (i + 1) * 1920;
    // The jitter is around the ideal stamp, not the previous one, so it never accumulates:
    // durations stay within 1880 to 1960. Adding before subtracting 20 keeps the unsigned value
    // from wrapping.
    uint64_t stamp = ideal + uniform(0, 40) - 20;
    s.audio_deltas[i] = static_cast<uint32_t>(stamp - prev);
    prev = stamp;
  }
  s.audio_sizes.resize(aframes);
  for (size_t i = 0; i < aframes; i++) s.audio_sizes[i] = uniform(600, 800);
  s.creation_time = s.modification_time = 0;
  s.udta = false;
  s.edit_lists = false;
  return s;
}

// The layout is an 8-byte tag, the offset, the payload length, a 32-byte digest and then the
// payload at byte 56. The digest covers the payload alone, so a test can alter the offset or
// length without making it wrong.
Bytes V1JournalImage(int64_t off, const Bytes& payload) {
  Bytes b = {'T', 'A', 'V', 'R', 'E', 'L', 0x00, 0x01};
  AppendU64(&b, static_cast<uint64_t>(off));
  AppendU64(&b, payload.size());
  Digest d = Sha256Of(payload.data(), payload.size());
  AppendBytes(&b, d.data(), d.size());
  AppendBytes(&b, payload.data(), payload.size());
  return b;
}

// Yields null unless the bytes parse to exactly one top-level atom, which is moved out of the list
// to the caller.
mp4AtomPtr ParseOne(const Bytes& b) {
  mp4AtomList list = mp4ParseAtoms(b, 0, b.size());
  if (list.size() != 1) return nullptr;
  return std::move(list[0]);
}

std::vector<std::string> Types(const mp4AtomList& list) {
  std::vector<std::string> out;
  for (const mp4AtomPtr& a : list) out.push_back(a->Typ);
  return out;
}

// Adds up the bytes stored in an atom and, recursively, in its children. Box headers are not
// counted, so the sum is not the serialized size.
uint64_t HeldBytes(const mp4Atom& a) {
  uint64_t n = a.Payload.size() + a.Prefix.size() + a.Trailing.size();
  if (a.Children) {
    for (const mp4AtomPtr& c : *a.Children) n += HeldBytes(*c);
  }
  return n;
}

}  // namespace tavrel::test
