// tavrel-fuzz-seeds CORPUSDIR
//
// Writes the seed inputs of the fuzz targets, one folder per target
// (CORPUSDIR/atom, /probe, /recover, /hvcc, /sidecar, /options), from the recordings
// of the test fixture builder; those of /rescue from the real units and
// frames of the nal and aac seeds.  Recordings get a media data box of a few
// bytes whatever their sample tables say, so that the seeds stay small; the
// index is all the tool reads anyway.

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "fixture.h"
#include "codec/aac.h"
#include "mp4/atomic.h"
#include "test_util.h"

namespace tavrel::test {
namespace {

std::string g_root;

void Seed(const std::string& target, const std::string& name, const Bytes& data) {
  std::filesystem::create_directories(g_root + "/" + target);
  WriteFileOrDie(g_root + "/" + target + "/" + name, data);
}

// The recording laid out as the device does (or moov first), with 16 bytes
// of media data.
Bytes TinyMediaFile(const RecordingPlan& s) {
  Bytes ftyp = Ftyp(s.major, 0x200, s.compat);
  Bytes before = Cat(s.before_mdat);
  Bytes mdat = Cat({MdatHeader(16), Bytes(16, 0)});
  if (s.moov_first) {
    Bytes moov = BuildMoov(s, 0);
    moov = BuildMoov(s, ftyp.size() + moov.size() + before.size() + 8);
    return Cat({ftyp, moov, before, mdat, Cat(s.after_moov)});
  }
  Bytes moov = BuildMoov(s, ftyp.size() + before.size() + 8);
  return Cat({ftyp, before, mdat, moov, Cat(s.after_moov)});
}

// A one-second device recording is too short for the recorder's occasional
// zero-duration samples; give it two.
RecordingPlan ShortDeviceRecording(double seconds, uint32_t seed) {
  RecordingPlan s = DeviceRecording(seconds, seed);
  for (size_t i : {size_t{7}, s.video_deltas.size() - 2}) {
    s.video_deltas[i + 1] += s.video_deltas[i];
    s.video_deltas[i] = 0;
  }
  return s;
}

Bytes Nested(const std::string& type, int depth, const Bytes& inner) {
  Bytes b = inner;
  for (int i = 0; i < depth; i++) b = Box(type, b);
  return b;
}

void AtomSeeds() {
  Seed("atom", "small_moov", BuildMoov(SmallRecording(), 48));
  Seed("atom", "device_moov", BuildMoov(ShortDeviceRecording(1.0, 1), 48));
  Bytes stsd_trailing = Box("stsd", Cat({U32s({0, 1}), Mp4a(48000), Bytes{0, 0, 0, 9, 1}}));
  Seed("atom", "shapes",
       Cat({Ftyp(), Box64("free", Bytes(8, 0)), stsd_trailing,
            Stsd({Mp4a(44100, 2, 1), Mp4a(96000, 6, 2),
                  SoundEntry("raw ", 0, 8000, 1, {}), SoundEntry("sowt", 0, 8000, 1, {})}),
            Cat({Container("udta", {Udta()}), Bytes(4, 0)}),
            Stsd({VisualEntry("hvc1", 64, 48, {HvcC(HvcCPayload())}),
                  VisualEntry("avc1", 64, 48, {AvcC(AvcCPayload())})}),
            Bytes{0, 0, 0, 0, 'm', 'd', 'a', 't', 1, 2, 3}}));
  Seed("atom", "deep", Nested("udta", 80, Free(4)));
}

void ProbeSeeds() {
  RecordingPlan small = SmallRecording();
  Seed("probe", "small.mp4", TinyMediaFile(small));
  Seed("probe", "device.mp4", TinyMediaFile(ShortDeviceRecording(1.0, 1)));
  RecordingPlan avc = ShortDeviceRecording(0.5, 2);
  avc.video_codec = "avc1";
  avc.codec_config.clear();
  Seed("probe", "avc.mp4", TinyMediaFile(avc));
  RecordingPlan fast = small;
  fast.moov_first = true;
  Seed("probe", "moov_first.mp4", TinyMediaFile(fast));
  RecordingPlan odd = ShortDeviceRecording(0.5, 3);
  odd.mvhd_version = odd.mdhd_version = 1;
  odd.mp4a_version = 1;
  odd.before_mdat = {Free(8)};
  odd.after_moov = {Free(8)};
  odd.video_ctts = {{30, 1}};
  Seed("probe", "versions.mp4", TinyMediaFile(odd));
  RecordingPlan clean = small;
  clean.audio_sample_rate = clean.audio_timescale = 44100;
  clean.video_timescale = 240000;
  clean.video_deltas.assign(10, 4004);
  Seed("probe", "clean.mp4", TinyMediaFile(clean));
}

// Journal recovery takes the same recordings, behind the byte that picks
// the state they are left in: half the new bytes, all of them cut or grown
// halfway, one foreign byte.
void RecoverSeeds() {
  RecordingPlan tail = ShortDeviceRecording(0.5, 3);
  tail.after_moov = {Free(8)};
  const std::pair<const char*, Bytes> recordings[] = {
      {"small", TinyMediaFile(SmallRecording())},
      {"device", TinyMediaFile(ShortDeviceRecording(1.0, 1))},
      {"tail", TinyMediaFile(tail)},
  };
  for (const auto& [name, rec] : recordings) {
    for (uint8_t pattern : {0x0e, 0xfe, 0x03}) {
      Seed("recover", std::string(name) + "_" + std::to_string(pattern) + ".mp4",
           Cat({Bytes{pattern}, rec}));
    }
  }
}

void HvccSeeds() {
  // Level 153, constant frame rate 1, 59.98 frames per second.
  const Bytes args = {153, 1, 23, 110};
  Seed("hvcc", "device", Cat({args, HvcCPayload(123, 0, 0)}));
  Seed("hvcc", "declared", Cat({args, HvcCPayload(153, 15345, 1)}));
  Seed("hvcc", "x265", Cat({args, ReadFileOrDie(TAVREL_SOURCE_DIR "/tests/data/x265_320x240_30fps.hvcC")}));
  Bytes behind = HvcCPayload();
  behind.insert(behind.end(), {0, 0, 3, 1, 7});
  Seed("hvcc", "bytes_behind", Cat({Bytes{2, 0xff, 0, 0}, behind}));
  Bytes bare = HvcCPayload();
  bare.resize(23);
  bare[22] = 0;
  Seed("hvcc", "no_arrays", Cat({Bytes{0, 0x80, 4, 0}, bare}));
}

void SidecarSeeds() {
  TempDir tmp;
  std::string rec = tmp.Join("clip.mp4");
  auto image = [&](int64_t off, const Bytes& old, const Bytes& now) {
    Remove(mp4SidecarPath(rec));
    std::string at;
    if (!mp4WriteSidecar(rec, mp4TailChange(off, old, now), 0644, &at).ok()) std::abort();
    return ReadFileOrDie(at);
  };
  Seed("sidecar", "empty", image(0, {}, {}));
  Bytes moov = BuildMoov(SmallRecording(), 48);
  Bytes valid = image(1000048, BuildMoov(OneZeroRecording(), 48), moov);
  Seed("sidecar", "moov", valid);
  valid[70] ^= 1;
  Seed("sidecar", "flipped", valid);
  valid.resize(63);
  Seed("sidecar", "short", valid);
  Seed("sidecar", "former", V1JournalImage(1000048, moov));
}

Bytes Args(const std::vector<std::string>& args) {
  Bytes out;
  for (size_t i = 0; i < args.size(); i++) {
    if (i > 0) out.push_back(0);
    out.insert(out.end(), args[i].begin(), args[i].end());
  }
  return out;
}

void OptionSeeds() {
  Seed("options", "check", Args({"-r", "--json", "-sha256=false", "rec", "clip.mp4"}));
  Seed("options", "optimize", Args({"--full", "-n", "-video-timescale", "90000", "--", "-x.mp4"}));
  Seed("options", "numbers", Args({"-video-timescale=0x3A980", "-copy=T", "0b101", "0o17", "017"}));
  Seed("options", "bad", Args({"--force=maybe", "-video-timescale=18446744073709551616"}));
  Seed("options", "help", Args({"-device-safe", "-h", "-", "x"}));
}

// The units of a nal seed (a flag byte, a 2-byte record length, the
// record, then units with 2-byte lengths), each with a 4-byte length.
std::vector<Bytes> NalUnits(const std::string& seed) {
  Bytes d = ReadFileOrDie(TAVREL_SOURCE_DIR "/tests/fuzz/corpus/nal/" + seed);
  size_t pos = 3 + (d[1] | size_t{d[2]} << 8);
  std::vector<Bytes> units;
  while (pos + 2 <= d.size()) {
    size_t n = size_t{d[pos]} << 8 | d[pos + 1];
    Bytes u;
    AppendU32(&u, static_cast<uint32_t>(n));
    u.insert(u.end(), d.begin() + static_cast<long>(pos + 2), d.begin() + static_cast<long>(pos + 2 + n));
    units.push_back(u);
    pos += 2 + n;
  }
  return units;
}

// The frame an aac seed of stereo 48 kHz begins with.
Bytes AacFrame(const std::string& seed) {
  Bytes d = ReadFileOrDie(TAVREL_SOURCE_DIR "/tests/fuzz/corpus/aac/" + seed);
  size_t size = 0;
  if (!aacFrameSize({2, 3, 48000, 2, 1024}, std::span<const uint8_t>(d).subspan(1), &size).ok()) {
    std::abort();
  }
  return Bytes(d.begin() + 1, d.begin() + 1 + static_cast<long>(size));
}

// The first byte picks the stream (bit 0 HEVC, bit 1 audio) and the quick
// look (the rest); the media data follows.
void RescueSeeds() {
  const std::vector<Bytes> hevc = NalUnits("hevc_4_pictures");  // IDR, then 3 pictures
  const std::vector<Bytes> avc = NalUnits("avc_4_pictures");    // SEI, IDR, then 3 pictures
  const Bytes a = AacFrame("noise_stereo_48k_a"), b = AacFrame("noise_stereo_48k_b"),
              quiet = AacFrame("silence_stereo_48k_a");
  Seed("rescue", "hevc_audio_zeros",
       Cat({{0x03}, hevc[0], a, b, hevc[1], hevc[2], quiet, hevc[3], a, Bytes(64, 0)}));
  Seed("rescue", "avc_audio_look",
       Cat({{0x02 | (3 << 2)}, avc[0], avc[1], quiet, avc[2], a, b, avc[3], avc[4], quiet}));
  // Video alone, cut inside its last unit.
  Bytes cut = Cat(hevc);
  cut.resize(cut.size() - 10);
  Seed("rescue", "hevc_cut", Cat({{0x01}, cut}));
  // Leftover bytes of another recording after the loss.
  Seed("rescue", "avc_leftover", Cat({{0x00}, Cat(avc), avc[2], Bytes{0, 0, 0, 9, 0x41}, a}));
  // A stretch lost in the middle, the recording going on after it long
  // enough to be found again: zeros, or bytes of nothing.
  const Bytes run = Cat({hevc[1], a, hevc[2], b, quiet, hevc[3], a, b});
  Seed("rescue", "hevc_gap_zeros",
       Cat({{0x03}, hevc[0], a, run, Bytes(700, 0), Bytes(a.begin() + 9, a.end()), run, run}));
  Bytes noise(300);
  for (size_t i = 0; i < noise.size(); i++) noise[i] = static_cast<uint8_t>(i * 151 + 7);
  const Bytes avc_run = Cat({avc[2], a, avc[3], quiet, b, avc[4], a});
  Seed("rescue", "avc_gap_noise",
       Cat({{0x02 | (5 << 2)}, avc[0], avc[1], b, avc_run, noise, avc_run, avc_run, avc_run}));
}

}  // namespace
}  // namespace tavrel::test

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: tavrel-fuzz-seeds CORPUSDIR\n");
    return 2;
  }
  tavrel::test::g_root = argv[1];
  tavrel::test::AtomSeeds();
  tavrel::test::ProbeSeeds();
  tavrel::test::RecoverSeeds();
  tavrel::test::HvccSeeds();
  tavrel::test::SidecarSeeds();
  tavrel::test::OptionSeeds();
  tavrel::test::RescueSeeds();
  return 0;
}
