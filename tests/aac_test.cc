// The AAC frame-length parser against real encodes: ffmpeg writes short
// AAC-LC clips of varied sources, channel layouts, rates and bitrates, and
// ffprobe's packet offsets and sizes are the truth each frame's parsed
// length must equal.  Also the code tables' shape, the configuration
// readers and how the parser fails on what is not a frame.

#include "codec/aac.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <unistd.h>
#endif

#include <cstdlib>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "codec/aac_tables.h"
#include "test_util.h"

namespace tavrel {
namespace {

// ------------------------------------------------------------ code tables

// Every book must be a complete prefix code: a missing or mistyped codeword
// shows as a gap, an overlap or a sum of 2^-length other than 1.
TEST(AacTables, EveryBookIsACompletePrefixCode) {
  std::vector<std::pair<int, const aacCodebook*>> books = {{0, &kAacScalefactorBook}};
  for (int i = 1; i <= 11; i++) books.push_back({i, &kAacSpectralBooks[i]});
  for (const auto& [id, b] : books) {
    SCOPED_TRACE(id);
    uint64_t kraft = 0;  // in units of 2^-19
    for (int i = 0; i < b->Count; i++) {
      const aacCode& c = b->Codes[i];
      ASSERT_TRUE(c.Length >= 1 && c.Length <= 19);
      ASSERT_LT(c.Code, 1u << c.Length);
      kraft += uint64_t{1} << (19 - c.Length);
      for (int j = 0; j < i; j++) {
        const aacCode& d = b->Codes[j];
        const int n = std::min(c.Length, d.Length);
        EXPECT_NE(c.Code >> (c.Length - n), d.Code >> (d.Length - n))
            << "codes " << j << " and " << i << " share a prefix";
      }
    }
    EXPECT_EQ(kraft, uint64_t{1} << 19);
    if (id != 0) {
      int n = 1;
      for (int d = 0; d < b->Dim; d++) n *= b->Mod;
      EXPECT_EQ(b->Count, n);
    }
  }
}

TEST(AacTables, BandLayoutsEndAtTheFrame) {
  for (int i = 0; i < 13; i++) {
    SCOPED_TRACE(i);
    const aacBandLayout& l = kAacBands[i];
    EXPECT_EQ(l.LongOffsets[0], 0);
    EXPECT_EQ(l.LongOffsets[l.LongBands], 1024);
    EXPECT_EQ(l.ShortOffsets[l.ShortBands], 128);
    for (int b = 0; b < l.LongBands; b++) {
      EXPECT_LT(l.LongOffsets[b], l.LongOffsets[b + 1]);
      EXPECT_EQ(l.LongOffsets[b] % 4, 0);
    }
    for (int b = 0; b < l.ShortBands; b++) EXPECT_LT(l.ShortOffsets[b], l.ShortOffsets[b + 1]);
  }
}

// ---------------------------------------------------------- configuration

TEST(AacConfig, ReadsAndRefuses) {
  struct Case {
    Bytes asc;
    bool ok;
    aacConfig want;
  };
  const Case cases[] = {
      {{0x12, 0x10}, true, {2, 4, 44100, 2, 1024}},  // LC 44.1 kHz stereo
      {{0x11, 0x88}, true, {2, 3, 48000, 1, 1024}},  // LC 48 kHz mono
      {{0x11, 0xb8}, true, {2, 3, 48000, 7, 1024}},  // LC 48 kHz 7.1
      {{0x0a, 0x10}, false, {}},                     // LTP
      {{0x2b, 0x92}, false, {}},                     // HE-AAC (SBR)
      {{0x12, 0x14}, false, {}},                     // 960-sample frames
      {{0x12, 0x00}, false, {}},                     // channels from a PCE
      {{0x16, 0x90}, false, {}},                     // reserved rate index
      {{0x12}, false, {}},                           // cut short
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.asc));
    aacConfig got;
    Error e = aacParseConfig(c.asc, &got);
    EXPECT_EQ(e.ok(), c.ok) << e.message();
    if (c.ok) {
      EXPECT_EQ(got, c.want);
    }
  }
}

TEST(AacConfig, WalksTheEsdsDescriptors) {
  // ES_Descriptor (one-byte and four-byte size forms) -> DecoderConfig -> DSI.
  const Bytes dcd = {0x04, 0x11, 0x40, 0x15, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                     0x05, 0x02, 0x11, 0x90, 0x06, 0x01, 0x02};
  Bytes short_form = {0x03, static_cast<uint8_t>(3 + dcd.size()), 0, 1, 0};
  short_form.insert(short_form.end(), dcd.begin(), dcd.end());
  Bytes long_form = {0x03, 0x80, 0x80, 0x80, static_cast<uint8_t>(3 + dcd.size()), 0, 1, 0};
  long_form.insert(long_form.end(), dcd.begin(), dcd.end());
  for (const Bytes& esds : {short_form, long_form}) {
    aacConfig c;
    ASSERT_TRUE(aacConfigFromEsds(esds, &c).ok());
    EXPECT_EQ(c, (aacConfig{2, 3, 48000, 2, 1024}));
  }
  Bytes mp3 = short_form;
  mp3[5 + 2] = 0x6b;  // objectTypeIndication: MPEG-1 audio
  aacConfig c;
  EXPECT_FALSE(aacConfigFromEsds(mp3, &c).ok());
  for (size_t n = 0; n < short_form.size() - 3; n++)
    EXPECT_FALSE(aacConfigFromEsds(std::span(short_form).first(n), &c).ok()) << n;
}

// ------------------------------------------------------- crafted frames

// Writes bits most significant first.
struct BitWriter {
  Bytes out;
  int used = 0;
  void Put(uint32_t v, int n) {
    for (int i = n - 1; i >= 0; i--) {
      if (used % 8 == 0) out.push_back(0);
      out.back() |= ((v >> i) & 1) << (7 - used % 8);
      used++;
    }
  }
};

const aacConfig kMono48 = {2, 3, 48000, 1, 1024};
const aacConfig kStereo48 = {2, 3, 48000, 2, 1024};

// A silent mono frame: SCE, long window, no bands, END.
Bytes SilentMono(int pad_value = 0) {
  BitWriter w;
  w.Put(0, 3);    // SCE
  w.Put(0, 4);    // tag
  w.Put(100, 8);  // global_gain
  w.Put(0, 1);    // reserved
  w.Put(0, 2);    // only long
  w.Put(0, 1);    // shape
  w.Put(0, 6);    // max_sfb
  w.Put(0, 1);    // no prediction
  w.Put(0, 3);    // pulse, tns, gain control absent
  w.Put(6, 3);    // FIL
  w.Put(0, 4);    // no payload
  w.Put(7, 3);    // END
  w.Put(pad_value, 8 - w.used % 8);  // 1 bit
  return w.out;
}

TEST(AacFrame, CraftedFramesAndTheirFaults) {
  size_t size = 0;
  Bytes frame = SilentMono();
  ASSERT_TRUE(aacFrameSize(kMono48, frame, &size).ok());
  EXPECT_EQ(size, frame.size());

  // More data after the frame is not part of it.
  Bytes longer = frame;
  longer.insert(longer.end(), {0xff, 0x00, 0x12});
  ASSERT_TRUE(aacFrameSize(kMono48, longer, &size).ok());
  EXPECT_EQ(size, frame.size());

  struct Bad {
    const char* what;
    aacConfig config;
    Bytes bytes;
  };
  Bytes no_end = SilentMono();
  no_end.pop_back();
  const Bad bad[] = {
      {"stereo config, mono frame", kStereo48, frame},
      {"padding not zero", kMono48, SilentMono(1)},
      {"cut before END", kMono48, no_end},
      {"empty", kMono48, {}},
      {"only END", kMono48, {0xe0}},
  };
  for (const Bad& b : bad) {
    EXPECT_FALSE(aacFrameSize(b.config, b.bytes, &size).ok()) << b.what;
  }
}

// Zeros (a preallocated cluster) and random bytes must fail, fast, and never
// claim more bytes than there are.
TEST(AacFrame, ZerosAndNoiseAreNotFrames) {
  size_t size = 0;
  for (const aacConfig& c : {kMono48, kStereo48}) {
    EXPECT_FALSE(aacFrameSize(c, Bytes(4096, 0), &size).ok());
  }
  std::mt19937 rng(7);
  int accepted = 0;
  for (int i = 0; i < 2000; i++) {
    Bytes noise(1 + rng() % 3000);
    for (uint8_t& b : noise) b = static_cast<uint8_t>(rng());
    for (const aacConfig& c : {kMono48, kStereo48}) {
      size = 0;
      const bool whole = aacFrameSize(c, noise, &size).ok();
      if (whole) {
        accepted++;
        EXPECT_LE(size, noise.size());
      }
      // The quiet parse says the same; a frame is never turned away by the
      // quick look at its first element.
      size_t quiet = 0;
      EXPECT_EQ(aacFrameFits(c, noise, &quiet), whole);
      if (whole) {
        EXPECT_EQ(quiet, size);
        EXPECT_TRUE(aacFrameMayBegin(c, noise));
      }
    }
  }
  // A random start is a channel element of the right kind one time in
  // eight; the checks that follow reject nearly all of those.
  EXPECT_LT(accepted, 40);
}

// ------------------------------------------------------------ real encodes

struct Packet {
  size_t pos, size;
};

// The payload of the first esds box (after version and flags).
std::span<const uint8_t> EsdsPayload(const Bytes& file) {
  for (size_t i = 4; i + 8 <= file.size(); i++) {
    if (file[i] == 'e' && file[i + 1] == 's' && file[i + 2] == 'd' && file[i + 3] == 's') {
      size_t size = size_t{file[i - 4]} << 24 | file[i - 3] << 16 | file[i - 2] << 8 | file[i - 1];
      if (size >= 12 && i - 4 + size <= file.size())
        return std::span(file).subspan(i + 8, size - 12);
    }
  }
  return {};
}

struct Encode {
  const char* name;
  const char* source;  // lavfi graph
  int channels;
  int rate;
  const char* bitrate;
};

class AacRealEncode : public testing::TestWithParam<Encode> {};

TEST_P(AacRealEncode, EveryFrameMatchesFfprobe) {
  const std::string ffmpeg = test::FindProgram("ffmpeg");
  const std::string ffprobe = test::FindProgram("ffprobe");
  if (ffmpeg.empty() || ffprobe.empty()) GTEST_SKIP() << "ffmpeg not installed";
  const Encode& e = GetParam();
  test::TempDir dir;
  const std::string path = dir.Join("a.mp4");
  test::RunResult r = test::Run(
      ffmpeg, {"-v", "error", "-f", "lavfi", "-i", e.source, "-t", "2", "-ac",
               std::to_string(e.channels), "-ar", std::to_string(e.rate), "-c:a",
               "aac", "-b:a", e.bitrate, path});
  ASSERT_EQ(r.status, 0) << r.err;
  r = test::Run(ffprobe, {"-v", "error", "-select_streams", "a", "-show_entries",
                          "packet=pos,size", "-of", "csv=p=0", path});
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<Packet> packets;
  std::istringstream lines(r.out);
  std::string line;
  while (std::getline(lines, line)) {
    Packet p;
    char comma;
    std::istringstream fields(line);
    if (fields >> p.size >> comma >> p.pos) packets.push_back(p);  // size,pos
  }
  ASSERT_GT(packets.size(), 40u);

  const Bytes file = test::ReadFileOrDie(path);
  aacConfig c;
  ASSERT_TRUE(aacConfigFromEsds(EsdsPayload(file), &c).ok());
  EXPECT_EQ(c.ChannelConfig, e.channels);
  EXPECT_EQ(c.SampleRate, static_cast<uint32_t>(e.rate));
  aacConfig other = c;
  other.ChannelConfig = c.ChannelConfig == 1 ? 2 : 1;

  int wrong_layout_accepted = 0;
  for (size_t i = 0; i < packets.size(); i++) {
    const Packet& p = packets[i];
    ASSERT_LE(p.pos + p.size, file.size());
    // The rest of the file follows, as in a chunk of a damaged recording.
    std::span<const uint8_t> rest = std::span(file).subspan(p.pos);
    size_t size = 0;
    Error err = aacFrameSize(c, rest, &size);
    ASSERT_TRUE(err.ok()) << "frame " << i << " of " << packets.size() << ": "
                          << err.message();
    ASSERT_EQ(size, p.size) << "frame " << i;
    // The cheap looks agree: the first bytes may begin a frame, the quiet
    // parse finds the same size, and the syntax holds over the whole frame.
    EXPECT_TRUE(aacFrameMayBegin(c, rest.first(std::min<size_t>(8, rest.size())))) << "frame " << i;
    size_t quiet = 0;
    EXPECT_TRUE(aacFrameFits(c, rest, &quiet) && quiet == p.size) << "frame " << i;
    EXPECT_EQ(aacFrameHolds(c, rest), p.size) << "frame " << i;
    // Cut anywhere inside, the frame is no longer whole, but its syntax
    // holds up to the cut.
    for (size_t cut : {size_t{0}, p.size / 2, p.size - 1}) {
      EXPECT_FALSE(aacFrameSize(c, rest.first(cut), &size).ok()) << "frame " << i;
      EXPECT_FALSE(aacFrameFits(c, rest.first(cut), &size)) << "frame " << i;
      EXPECT_EQ(aacFrameHolds(c, rest.first(cut)), cut) << "frame " << i;
    }
    if (aacFrameSize(other, rest, &size).ok()) wrong_layout_accepted++;
  }
  EXPECT_EQ(wrong_layout_accepted, 0);
}

const Encode kEncodes[] = {
    {"SineMono44k64", "sine=f=440", 1, 44100, "64k"},
    {"PinkNoiseStereo48k128", "anoisesrc=c=pink:a=0.3", 2, 48000, "128k"},
    {"WhiteNoiseStereo44k256", "anoisesrc=c=white:a=0.5", 2, 44100, "256k"},
    {"SilenceStereo48k96", "anullsrc=r=48000:cl=stereo", 2, 48000, "96k"},
    {"MixMono48k32", "sine=f=220,volume=0.5[a];anoisesrc=a=0.05[b];[a][b]amix", 1, 48000, "32k"},
    {"ChirpStereo44k160", "aevalsrc=sin(2*PI*(200+2000*t)*t)|0.3*sin(2*PI*330*t)+0.1*random(0)", 2, 44100, "160k"},
    {"Noise51At48k320", "anoisesrc=c=brown:a=0.4", 6, 48000, "320k"},
    {"ClicksMono32k48", "aevalsrc=if(lt(mod(t\\,0.25)\\,0.002)\\,0.9\\,0)", 1, 32000, "48k"},
    // Frames a little over the decoder buffer's 6144 bits (up to 783 bytes).
    {"ClicksMono44k320", "aevalsrc=if(lt(mod(t\\,0.1)\\,0.003)\\,0.95\\,0)", 1, 44100, "320k"},
};

INSTANTIATE_TEST_SUITE_P(Ffmpeg, AacRealEncode, testing::ValuesIn(kEncodes),
                         [](const testing::TestParamInfo<Encode>& i) { return i.param.name; });

}  // namespace
}  // namespace tavrel
