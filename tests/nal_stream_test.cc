// The H.264 and HEVC stream walkers against real encodes: ffmpeg makes
// short clips with libx264 and libx265 in many shapes, and the file's own
// index, as ffprobe reads it, is the truth.  Walking the media data unit by
// unit must give every sample's offset and size, its key flag, and order
// counts that put the pictures in the index's presentation order.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "codec/avc.h"
#include "codec/hevc.h"
#include "codec/hevc_stream.h"
#include "codec/nal_stream.h"
#include "test_util.h"

namespace tavrel {
namespace {

struct Packet {
  int stream = 0;
  int64_t pts = 0, dts = 0;
  uint64_t pos = 0, size = 0;
  bool key = false;
};

// What a clip must show, so that a change of encoder defaults cannot
// quietly take a case out of the test.
enum Shape : unsigned {
  kReorders = 1,     // presentation order differs from decoding order
  kSlices = 2,       // pictures of several slices
  kInBand = 4,       // parameter sets inside the samples
  kDelimiters = 8,   // access unit delimiters
  kCraKeys = 16,     // HEVC CRA pictures among the key frames
  kPocType2 = 32,    // H.264 order counts from frame_num
};

struct Clip {
  const char* name;
  bool hevc;
  std::vector<std::string> args;  // encoder options
  unsigned shape;
  bool audio = false;
};

void PrintTo(const Clip& c, std::ostream* os) { *os << c.name; }

bool HaveFfmpeg() {
  static const bool have = test::Run("ffmpeg", {"-version"}).status == 0 &&
                           test::Run("ffprobe", {"-version"}).status == 0;
  return have;
}

// 320x240, 25 fps, 2.4 s: a key frame every 12 pictures.
std::string Encode(const test::TempDir& dir, const Clip& c) {
  std::string out = dir.Join(std::string(c.name) + ".mp4");
  std::vector<std::string> args = {"-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                                   "testsrc2=size=320x240:rate=25"};
  if (c.audio) {
    args.insert(args.end(), {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000"});
  }
  args.insert(args.end(), {"-t", "2.4", "-pix_fmt", "yuv420p", "-g", "12", "-c:v",
                           c.hevc ? "libx265" : "libx264"});
  args.insert(args.end(), c.args.begin(), c.args.end());
  if (c.audio) args.insert(args.end(), {"-c:a", "aac"});
  if (c.hevc) args.insert(args.end(), {"-tag:v", "hvc1"});
  args.insert(args.end(), {"-y", out});
  test::RunResult r = test::Run("ffmpeg", args);
  EXPECT_EQ(r.status, 0) << r.err;
  return out;
}

std::vector<Packet> Probe(const std::string& path) {
  test::RunResult r = test::Run(
      "ffprobe", {"-v", "error", "-show_entries", "packet=stream_index,pts,dts,pos,size,flags",
                  "-of", "csv=p=0", path});
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<Packet> out;
  std::istringstream in(r.out);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    std::replace(line.begin(), line.end(), ',', ' ');
    std::istringstream f(line);
    Packet p;
    std::string flags;
    f >> p.stream >> p.pts >> p.dts >> p.size >> p.pos >> flags;
    p.key = flags.find('K') != std::string::npos;
    out.push_back(p);
  }
  std::sort(out.begin(), out.end(), [](const Packet& a, const Packet& b) { return a.pos < b.pos; });
  return out;
}

// The payload of the first box of `type`, searched through the containers
// that lead to a video sample entry's configuration.
bool FindBox(std::span<const uint8_t> b, const std::string& type, std::span<const uint8_t>* out) {
  size_t pos = 0;
  while (b.size() - pos >= 8) {
    uint64_t size = GetU32(&b[pos]);
    std::string t(reinterpret_cast<const char*>(&b[pos + 4]), 4);
    size_t header = 8;
    if (size == 1 && b.size() - pos >= 16) {
      size = GetU64(&b[pos + 8]);
      header = 16;
    }
    if (size == 0) size = b.size() - pos;
    if (size < header || size > b.size() - pos) return false;
    std::span<const uint8_t> body = b.subspan(pos + header, size - header);
    if (t == type) {
      *out = body;
      return true;
    }
    size_t skip = t == "stsd" ? 8 : (t == "avc1" || t == "hvc1") ? 78 : 0;
    bool container = skip > 0 || t == "moov" || t == "trak" || t == "mdia" || t == "minf" ||
                     t == "stbl";
    if (container && body.size() >= skip && FindBox(body.subspan(skip), type, out)) return true;
    pos += size;
  }
  return false;
}

// Either walker behind one face.
class Walker {
 public:
  Error Init(bool hevc, std::span<const uint8_t> config) {
    hevc_ = hevc;
    if (hevc) {
      mp4HvcCInfo info;
      Error err = mp4HvcCParse(config, &info, &record_);
      if (!err.ok()) return err;
      length_size_ = info.LengthSize;
      return hevc_stream_.Init(record_);
    }
    AvcConfig c;
    Error err = AvcConfigParse(config, &c);
    if (!err.ok()) return err;
    length_size_ = c.length_size;
    return avc_.Init(c);
  }
  size_t Wanted(std::span<const uint8_t> nal) const {
    return hevc_ ? HevcStream::NalPrefixWanted(nal[0], nal.size())
                 : AvcStream::NalPrefixWanted(nal[0], nal.size());
  }
  // The unit as a caller passes it: its wanted prefix and its size.
  NalVerdict Feed(std::span<const uint8_t> nal) {
    NalVerdict v;
    std::span<const uint8_t> prefix = nal.first(Wanted(nal));
    Error err = hevc_ ? hevc_stream_.Feed(prefix, nal.size(), &v) : avc_.Feed(prefix, nal.size(), &v);
    EXPECT_TRUE(err.ok()) << err.message();
    return v;
  }
  bool contradicts_record() const {
    return hevc_ ? hevc_stream_.contradicts_record() : avc_.contradicts_record();
  }
  int length_size() const { return length_size_; }
  bool hevc() const { return hevc_; }
  const AvcStream& avc() const { return avc_; }

 private:
  bool hevc_ = false;
  int length_size_ = 4;
  std::vector<mp4HvcCNal> record_;
  AvcStream avc_;
  HevcStream hevc_stream_;
};

struct Encoded {
  Bytes file;
  std::vector<Packet> video, audio;
  std::span<const uint8_t> config;
};

Encoded Load(const test::TempDir& dir, const Clip& c) {
  Encoded e;
  std::string path = Encode(dir, c);
  e.file = test::ReadFileOrDie(path);
  for (const Packet& p : Probe(path)) (p.stream == 0 ? e.video : e.audio).push_back(p);
  EXPECT_TRUE(FindBox(e.file, c.hevc ? "hvcC" : "avcC", &e.config));
  return e;
}

// Runs of adjacent video packets: the stretches a caller walks unit by unit
// (video and audio chunks alternate in the media data).
std::vector<std::pair<uint64_t, uint64_t>> VideoRuns(const std::vector<Packet>& video) {
  std::vector<std::pair<uint64_t, uint64_t>> runs;
  for (const Packet& p : video) {
    if (!runs.empty() && runs.back().second == p.pos) {
      runs.back().second += p.size;
    } else {
      runs.push_back({p.pos, p.pos + p.size});
    }
  }
  return runs;
}

// Walks [begin, end) of the file unit by unit; every unit must be video.
// `between` runs before each unit, to interleave units that must be refused.
// Which of the Shape bits the units walked so far show.
struct Seen {
  unsigned shape = 0;
  bool pic_open = false;
  bool cra_key = false;
  void Note(bool hevc, const NalVerdict& v) {
    bool param_set = hevc ? (v.type >= 32 && v.type <= 34) : (v.type == 7 || v.type == 8);
    bool delimiter = v.type == (hevc ? 35 : 9);
    if (param_set) shape |= kInBand;
    if (delimiter) shape |= kDelimiters;
    if (v.vcl && !v.first_slice) shape |= kSlices;
    if (hevc && v.first_slice && v.key && v.type == 21 && !v.poc_reset) shape |= kCraKeys;
  }
};

template <typename F>
void WalkRun(const Bytes& file, uint64_t begin, uint64_t end, Walker* w, AccessUnitBuilder* b,
             std::vector<AccessUnit>* aus, Seen* seen, F between) {
  uint64_t pos = begin;
  const int ls = w->length_size();
  while (pos < end) {
    ASSERT_LE(pos + ls, end);
    uint64_t len = 0;
    for (int i = 0; i < ls; i++) len = (len << 8) | file[pos + i];
    ASSERT_LE(pos + ls + len, end);
    between();
    std::span<const uint8_t> nal(&file[pos + ls], len);
    NalVerdict v = w->Feed(nal);
    ASSERT_TRUE(v.video) << "unit at " << pos << " type " << int(v.type) << ": " << v.why;
    seen->Note(w->hevc(), v);
    AccessUnit done;
    if (b->Add(pos, ls + len, v, &done)) aus->push_back(done);
    pos += ls + len;
  }
}

// pts the order counts give: within each stretch that starts with an order
// count reset, the k-th smallest count takes the stretch's k-th decode time.
std::vector<int64_t> PtsFromPoc(const std::vector<AccessUnit>& aus,
                                const std::vector<Packet>& video) {
  std::vector<int64_t> pts(aus.size());
  size_t start = 0;
  while (start < aus.size()) {
    size_t end = start + 1;
    while (end < aus.size() && !aus[end].poc_reset) end++;
    std::vector<size_t> order;
    for (size_t i = start; i < end; i++) order.push_back(i);
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return aus[a].poc < aus[b].poc; });
    for (size_t k = 0; k < order.size(); k++) pts[order[k]] = video[start + k].dts;
    start = end;
  }
  return pts;
}

void CheckAgainstIndex(const std::vector<AccessUnit>& aus, const std::vector<Packet>& video) {
  ASSERT_EQ(aus.size(), video.size());
  std::vector<int64_t> pts = PtsFromPoc(aus, video);
  for (size_t i = 0; i < aus.size(); i++) {
    SCOPED_TRACE("sample " + std::to_string(i));
    EXPECT_EQ(aus[i].offset, video[i].pos);
    EXPECT_EQ(aus[i].size, video[i].size);
    EXPECT_TRUE(aus[i].has_picture);
    EXPECT_EQ(aus[i].key, video[i].key);
    // One constant shift between the derived and the stored presentation
    // times: the composition offsets agree up to it.
    EXPECT_EQ(pts[i] - video[i].pts, pts[0] - video[0].pts);
  }
}

const Clip kClips[] = {
    {"avc_no_b", false, {"-bf", "0"}, kPocType2},
    {"avc_b_pyramid_slices", false, {"-bf", "3", "-x264-params", "b-pyramid=normal:slices=4"},
     kReorders | kSlices},
    {"avc_in_band_aud", false, {"-bf", "2", "-x264-params", "repeat-headers=1:aud=1"},
     kReorders | kInBand | kDelimiters},
    {"avc_b_cavlc_weighted", false,
     {"-bf", "2", "-coder", "0", "-x264-params", "b-pyramid=none:weightp=2"}, kReorders},
    {"avc_audio", false, {"-bf", "3"}, kReorders, true},
    {"hevc_no_b_closed_gop", true, {"-x265-params", "bframes=0:open-gop=0:log-level=error"}, 0},
    {"hevc_b_open_gop", true, {"-x265-params", "bframes=4:open-gop=1:log-level=error"},
     kReorders | kCraKeys},
    {"hevc_slices_in_band_aud", true,
     {"-x265-params", "bframes=3:slices=2:repeat-headers=1:aud=1:log-level=error"},
     kReorders | kSlices | kInBand | kDelimiters | kCraKeys},
    {"hevc_audio", true, {"-x265-params", "bframes=4:log-level=error"}, kReorders | kCraKeys, true},
};

class RealEncodeTest : public testing::TestWithParam<Clip> {
 protected:
  void SetUp() override {
    if (!HaveFfmpeg()) GTEST_SKIP() << "ffmpeg and ffprobe are needed for real encodes";
  }
  test::TempDir dir_;
};

// Every unit of the media data in file order: the samples come out as the
// index has them.  Audio frames met between video chunks are offered as
// units too (whole, and behind a length prefix as a walker would meet
// them), along with zeros, and must be refused without disturbing the walk.
TEST_P(RealEncodeTest, SamplesKeyFramesAndOrderMatchTheIndex) {
  const Clip& c = GetParam();
  Encoded e = Load(dir_, c);
  ASSERT_FALSE(e.video.empty());
  Walker w;
  Error err = w.Init(c.hevc, e.config);
  ASSERT_TRUE(err.ok()) << err.message();

  const Bytes zeros(600, 0);
  size_t refused = 0;
  auto offer_junk = [&] {
    for (std::span<const uint8_t> junk : {std::span<const uint8_t>(zeros),
                                          std::span<const uint8_t>(zeros).first(5)}) {
      NalVerdict v = w.Feed(junk);
      EXPECT_FALSE(v.video);
      refused++;
    }
  };
  AccessUnitBuilder b;
  std::vector<AccessUnit> aus;
  Seen seen;
  size_t next_audio = 0;
  for (auto [begin, end] : VideoRuns(e.video)) {
    for (; next_audio < e.audio.size() && e.audio[next_audio].pos < begin; next_audio++) {
      const Packet& a = e.audio[next_audio];
      std::span<const uint8_t> frame(&e.file[a.pos], a.size);
      EXPECT_FALSE(w.Feed(frame).video) << "audio frame at " << a.pos;
      if (frame.size() > static_cast<size_t>(w.length_size())) {
        EXPECT_FALSE(w.Feed(frame.subspan(w.length_size())).video) << "audio frame at " << a.pos;
      }
    }
    WalkRun(e.file, begin, end, &w, &b, &aus, &seen, offer_junk);
  }
  AccessUnit last;
  ASSERT_TRUE(b.Finish(&last));
  aus.push_back(last);
  EXPECT_GT(refused, 0u);
  if (c.audio) {
    EXPECT_GT(e.audio.size(), 50u);
  }
  CheckAgainstIndex(aus, e.video);
  EXPECT_FALSE(w.contradicts_record());
  for (size_t i = 1; i < e.video.size(); i++) {
    if (e.video[i].pts < e.video[i - 1].pts) seen.shape |= kReorders;
  }
  if (!c.hevc && w.avc().sps().begin()->second.poc_type == 2) seen.shape |= kPocType2;
  EXPECT_EQ(seen.shape, c.shape);
}

INSTANTIATE_TEST_SUITE_P(Clips, RealEncodeTest, testing::ValuesIn(kClips),
                         [](const testing::TestParamInfo<Clip>& i) { return i.param.name; });

}  // namespace
}  // namespace tavrel

namespace tavrel {
namespace {

class StreamCheckTest : public testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (!HaveFfmpeg()) GTEST_SKIP() << "ffmpeg and ffprobe are needed for real encodes";
  }
  bool hevc() const { return GetParam(); }
  test::TempDir dir_;
};

// A record whose parameter sets the stream's own in-band ones contradict
// (another encoder setting) is reported; the stream's own record is not.
TEST_P(StreamCheckTest, InBandParameterSetsContradictingTheRecord) {
  const std::string x = hevc() ? "-x265-params" : "-x264-params";
  Clip in_band{"in_band", hevc(), {x, hevc() ? "repeat-headers=1:log-level=error" : "repeat-headers=1"}, 0};
  Clip other{"other", hevc(), {"-bf", "0", x, hevc() ? "bframes=0:log-level=error" : "ref=1"}, 0};
  Encoded stream = Load(dir_, in_band);
  Encoded ref = Load(dir_, other);
  Walker w;
  ASSERT_TRUE(w.Init(hevc(), ref.config).ok());
  const Packet& first = stream.video[0];
  int flagged = 0;
  for (uint64_t pos = first.pos; pos < first.pos + first.size;) {
    uint64_t len = GetU32(&stream.file[pos]);
    NalVerdict v = w.Feed(std::span<const uint8_t>(&stream.file[pos + 4], len));
    EXPECT_TRUE(v.video) << v.why;
    flagged += v.contradicts_record;
    pos += 4 + len;
  }
  EXPECT_GT(flagged, 0);
  EXPECT_TRUE(w.contradicts_record());
}

// Bytes that are not this stream's units: each picked at random from a
// seeded generator, offered after a real picture.  Nearly all must be
// refused: a unit header leaves a random byte a fair chance, a slice header
// that parses with the stream's parameter sets much less.
TEST_P(StreamCheckTest, RandomUnitsAreAlmostAlwaysRefused) {
  Clip c{"clip", hevc(), {"-bf", "2", hevc() ? "-x265-params" : "-x264-params",
                          hevc() ? "log-level=error" : "slices=1"}, 0};
  Encoded e = Load(dir_, c);
  Walker w;
  ASSERT_TRUE(w.Init(hevc(), e.config).ok());
  std::mt19937 rng(7);
  int accepted = 0;
  const int kUnits = 20000;
  for (int i = 0; i < kUnits; i++) {
    Bytes junk(1 + rng() % 700);
    for (uint8_t& byte : junk) byte = static_cast<uint8_t>(rng());
    accepted += w.Feed(junk).video;
  }
  // Measured: H.264 about 1 %, HEVC about 0.04 %; the bound leaves room.
  EXPECT_LT(accepted, kUnits / 50) << accepted << " of " << kUnits;
}

INSTANTIATE_TEST_SUITE_P(Codecs, StreamCheckTest, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& i) {
                           return i.param ? "hevc" : "avc";
                         });

}  // namespace
}  // namespace tavrel
