#include "mp4/rescue_index.h"

#include <algorithm>
#include <set>

#include "base/text.h"
#include "mp4/fix.h"
#include "mp4/probe.h"

namespace tavrel {

namespace {

// The sample tables a rescued track gets; every other child of an stbl
// describes the reference's own samples and is left out.
const std::set<std::string>& KeptTables() {
  static const std::set<std::string> kTypes = {"stsd", "stts", "ctts", "stss",
                                               "stsc", "stsz", "stco", "co64"};
  return kTypes;
}

struct Chunk {
  int64_t off = 0;
  uint32_t samples = 0;
};

// Runs of samples lying back to back.
template <typename Sample>
std::vector<Chunk> ChunksOf(const std::vector<Sample>& samples) {
  std::vector<Chunk> out;
  int64_t next = -1;
  for (const Sample& s : samples) {
    if (s.Off != next) out.push_back({s.Off, 0});
    out.back().samples += mp4SamplesIn(s);
    next = s.Off + s.Size;
  }
  return out;
}

// A full box's payload of a size known beforehand, filled in order.  (Not
// grown by appending: g++ 12 warns falsely about vectors that grow so.)
class Payload {
 public:
  Payload(size_t words32, uint8_t version = 0) : b_(4 + 4 * words32) { b_[0] = version; }
  Payload& U32(uint32_t v) {
    PutU32(&b_[at_], v);
    at_ += 4;
    return *this;
  }
  Payload& U64(uint64_t v) { return U32(static_cast<uint32_t>(v >> 32)).U32(static_cast<uint32_t>(v)); }
  Bytes Take() { return std::move(b_); }

 private:
  Bytes b_;
  size_t at_ = 4;
};

mp4AtomPtr Leaf(const std::string& type, Bytes payload) {
  auto a = std::make_unique<mp4Atom>();
  a->Typ = type;
  a->Payload = SharedBytes(std::move(payload));
  return a;
}

Bytes SttsOne(uint64_t count, uint32_t delta) {
  if (count == 0) return Payload(1).U32(0).Take();
  return Payload(3).U32(1).U32(static_cast<uint32_t>(count)).U32(delta).Take();
}

// Runs of equal values: (start, length) pairs.
template <typename T>
std::vector<std::pair<size_t, size_t>> Runs(const std::vector<T>& v) {
  std::vector<std::pair<size_t, size_t>> out;
  for (size_t i = 0; i < v.size();) {
    size_t j = i;
    while (j < v.size() && v[j] == v[i]) j++;
    out.push_back({i, j - i});
    i = j;
  }
  return out;
}

// An stts or ctts: runs of equal values, each value in frames of delta ticks.
Bytes FrameRuns(const std::vector<uint32_t>& frames, uint32_t delta) {
  auto runs = Runs(frames);
  Payload p(1 + 2 * runs.size());
  p.U32(static_cast<uint32_t>(runs.size()));
  for (auto [at, n] : runs) p.U32(static_cast<uint32_t>(n)).U32(frames[at] * delta);
  return p.Take();
}

// The video's times in frames: how long each sample lasts (till the next
// one's decoding; the last, one frame) and, where any picture is shown out
// of its decoding order, each one's composition offset, shifted so that
// the smallest is 0 (*shift: that shift).
struct VideoFrames {
  std::vector<uint32_t> durations, offsets;
  uint32_t shift = 0;
};
VideoFrames VideoFramesOf(const std::vector<mp4FoundVideo>& video) {
  VideoFrames f;
  int64_t low = 0, high = 0;
  for (size_t i = 0; i < video.size(); i++) {
    const int64_t next = i + 1 < video.size() ? video[i + 1].Decode : video[i].Decode + 1;
    f.durations.push_back(static_cast<uint32_t>(next - video[i].Decode));
    const int64_t c = video[i].Present - video[i].Decode;
    low = i == 0 ? c : std::min(low, c);
    high = i == 0 ? c : std::max(high, c);
  }
  if (low == high) return f;
  for (const mp4FoundVideo& v : video) f.offsets.push_back(static_cast<uint32_t>(v.Present - v.Decode - low));
  f.shift = static_cast<uint32_t>(-low);
  return f;
}

template <typename Sample>
Bytes StszOf(const std::vector<Sample>& samples) {
  Payload p(2 + samples.size());
  p.U32(0).U32(static_cast<uint32_t>(samples.size()));
  for (const Sample& s : samples) p.U32(s.Size);
  return p.Take();
}

Bytes StscOf(const std::vector<Chunk>& chunks) {
  std::vector<uint32_t> per_chunk;
  for (const Chunk& c : chunks) per_chunk.push_back(c.samples);
  auto runs = Runs(per_chunk);
  Payload p(1 + 3 * runs.size());
  p.U32(static_cast<uint32_t>(runs.size()));
  for (auto [at, n] : runs) p.U32(static_cast<uint32_t>(at + 1)).U32(per_chunk[at]).U32(1);
  return p.Take();
}

Bytes OffsetsOf(const std::vector<Chunk>& chunks, int64_t shift, bool wide) {
  Payload p(1 + (wide ? 2 : 1) * chunks.size());
  p.U32(static_cast<uint32_t>(chunks.size()));
  for (const Chunk& c : chunks) {
    uint64_t off = static_cast<uint64_t>(c.off + shift);
    if (wide) {
      p.U64(off);
    } else {
      p.U32(static_cast<uint32_t>(off));
    }
  }
  return p.Take();
}

Bytes StssOf(const std::vector<mp4FoundVideo>& video) {
  size_t n = 0;
  for (const mp4FoundVideo& v : video) n += v.Key ? 1 : 0;
  Payload p(1 + n);
  p.U32(static_cast<uint32_t>(n));
  for (size_t i = 0; i < video.size(); i++) {
    if (video[i].Key) p.U32(static_cast<uint32_t>(i + 1));
  }
  return p.Take();
}

// Creation and modification times of an mvhd, tkhd or mdhd payload, and
// the duration at its place in each version.
void ClearTimes(mp4Atom* a) {
  if (a == nullptr || a->Payload.size() < 4) return;
  Bytes b(a->Payload.begin(), a->Payload.end());
  size_t n = b[0] == 1 ? 16 : 8;
  if (b.size() >= 4 + n) std::fill(b.begin() + 4, b.begin() + 4 + static_cast<long>(n), 0);
  a->Payload = SharedBytes(std::move(b));
}

// Duration field of mvhd (after the timescale) or tkhd (after the track id
// and a reserved word).
void SetDuration(mp4Atom* a, size_t v0_at, size_t v1_at, uint64_t duration) {
  if (a == nullptr || a->Payload.size() < 4) return;
  Bytes b(a->Payload.begin(), a->Payload.end());
  if (b[0] == 1 && b.size() >= v1_at + 8) {
    PutU64(b.data() + v1_at, duration);
  } else if (b[0] == 0 && b.size() >= v0_at + 4) {
    PutU32(b.data() + v0_at, static_cast<uint32_t>(std::min<uint64_t>(duration, UINT32_MAX)));
  }
  a->Payload = SharedBytes(std::move(b));
}

// One edit that shows the whole track from media_time on.
void SetEdit(mp4Atom* trak, uint64_t duration, int64_t media_time) {
  mp4Atom* elst = Find(trak, "edts/elst");
  if (elst == nullptr || elst->Payload.size() < 4) return;
  uint8_t version = elst->Payload[0];
  Payload p(version == 1 ? 6 : 4, version);
  p.U32(1);
  if (version == 1) {
    p.U64(duration).U64(static_cast<uint64_t>(media_time));
  } else {
    p.U32(static_cast<uint32_t>(std::min<uint64_t>(duration, UINT32_MAX)));
    p.U32(static_cast<uint32_t>(media_time));
  }
  p.U32(0x00010000);  // rate 1.0
  elst->Payload = SharedBytes(p.Take());
}

// The media time of the reference's first non-empty edit: the encoder's
// delay, which this recording shares.
int64_t RefMediaTime(const mp4Atom* trak) {
  const mp4Atom* elst = Find(trak, "edts/elst");
  if (elst == nullptr || elst->Payload.size() < 8) return 0;
  const uint8_t* p = elst->Payload.data();
  size_t n = elst->Payload.size();
  uint32_t count = GetU32(p + 4);
  size_t entry = p[0] == 1 ? 20 : 12;
  for (uint32_t i = 0; i < count && 8 + (i + 1) * entry <= n; i++) {
    const uint8_t* e = p + 8 + i * entry;
    int64_t t = p[0] == 1 ? static_cast<int64_t>(GetU64(e + 8)) : static_cast<int32_t>(GetU32(e + 4));
    if (t >= 0) return t;
  }
  return 0;
}

struct TrackTables {
  Bytes stts, ctts, stss, stsc, stsz;
  std::vector<Chunk> chunks;
  int64_t shift = 0;
  bool wide = false;  // an offset needs 64 bits
  bool has_ctts = false, has_stss = false;
};

// Replaces the sample tables of stbl with tables, keeping the reference's
// order of the boxes and its choice of 32- or 64-bit offsets where it fits.
void ReplaceTables(mp4Atom* stbl, TrackTables t) {
  mp4AtomList kept;
  bool had_ctts = false, had_stss = false;
  for (mp4AtomPtr& c : *stbl->Children) {
    if (KeptTables().count(c->Typ) == 0) continue;
    if (c->Typ == "stts") {
      c->Payload = SharedBytes(std::move(t.stts));
    } else if (c->Typ == "ctts") {
      had_ctts = true;
      if (!t.has_ctts) continue;
      c->Payload = SharedBytes(std::move(t.ctts));
    } else if (c->Typ == "stss") {
      had_stss = true;
      if (!t.has_stss) continue;
      c->Payload = SharedBytes(std::move(t.stss));
    } else if (c->Typ == "stsc") {
      c->Payload = SharedBytes(std::move(t.stsc));
    } else if (c->Typ == "stsz") {
      c->Payload = SharedBytes(std::move(t.stsz));
    } else if (c->Typ == "stco" || c->Typ == "co64") {
      const bool wide = t.wide || c->Typ == "co64";
      c->Typ = wide ? "co64" : "stco";
      c->Payload = SharedBytes(OffsetsOf(t.chunks, t.shift, wide));
    }
    kept.push_back(std::move(c));
  }
  // Tables the reference did not need go after stts, as writers place them.
  auto after_stts = [&]() {
    auto it = std::find_if(kept.begin(), kept.end(), [](const mp4AtomPtr& a) { return a->Typ == "stts"; });
    return it == kept.end() ? kept.end() : it + 1;
  };
  if (t.has_stss && !had_stss) kept.insert(after_stts(), Leaf("stss", std::move(t.stss)));
  if (t.has_ctts && !had_ctts) kept.insert(after_stts(), Leaf("ctts", std::move(t.ctts)));
  *stbl->Children = std::move(kept);
}

void DropTypes(mp4Atom* parent, const std::set<std::string>& types) {
  if (parent == nullptr || !parent->Children) return;
  auto& list = *parent->Children;
  list.erase(std::remove_if(list.begin(), list.end(),
                            [&](const mp4AtomPtr& a) { return types.count(a->Typ) != 0; }),
             list.end());
}

uint64_t Rescale(uint64_t v, uint32_t from, uint32_t to) {
  if (from == 0) return 0;
  return static_cast<uint64_t>((static_cast<unsigned __int128>(v) * to + from / 2) / from);
}

// Fills one trak: tables, media header, track header and edit.
Error FillTrack(mp4Atom* trak, TrackTables tables, uint32_t timescale, uint64_t ticks,
                uint32_t movie_timescale, int64_t media_time, uint64_t* movie_duration) {
  mp4Atom* stbl = Find(trak, "mdia/minf/stbl");
  mp4Atom* mdhd = Find(trak, "mdia/mdhd");
  if (stbl == nullptr || !stbl->Children || mdhd == nullptr) {
    return Error::New("a track of the reference lacks its stbl or mdhd");
  }
  ReplaceTables(stbl, std::move(tables));
  ClearTimes(mdhd);
  Error err = mp4MdhdSet(mdhd, timescale, ticks);
  if (!err.ok()) return err;
  uint64_t movie = Rescale(ticks, timescale, movie_timescale);
  mp4Atom* tkhd = trak->Find("tkhd");
  ClearTimes(tkhd);
  SetDuration(tkhd, 20, 28, movie);
  SetEdit(trak, movie, media_time);
  DropTypes(trak, {"udta", "meta"});
  *movie_duration = std::max(*movie_duration, movie);
  return Error();
}

// The tables of a track whose index samples each last delta ticks; every
// sample is sample_bytes long where that is not 0 (uncompressed audio, whose
// found pieces hold many), else as found.
template <typename Sample>
TrackTables BaseTables(const std::vector<Sample>& samples, int64_t shift, uint32_t delta,
                       uint32_t sample_bytes = 0) {
  TrackTables t;
  std::vector<Chunk> chunks = ChunksOf(samples);
  int64_t last = chunks.empty() ? 0 : chunks.back().off + shift;
  t.wide = last > static_cast<int64_t>(UINT32_MAX);
  uint64_t count = 0;
  for (const Sample& s : samples) count += mp4SamplesIn(s);
  t.stts = SttsOne(count, delta);
  t.stsc = StscOf(chunks);
  t.stsz = sample_bytes != 0 ? Payload(2).U32(sample_bytes).U32(static_cast<uint32_t>(count)).Take()
                             : StszOf(samples);
  t.chunks = std::move(chunks);
  t.shift = shift;
  return t;
}

}  // namespace

Error mp4RescueTimingOf(const mp4File& ref, const mp4Stream& stream, mp4RescueTiming* t) {
  *t = mp4RescueTiming();
  const mp4Track* video = ref.Track("video");
  if (video == nullptr) return Error::New("the reference has no video track");
  mp4TrackProbe p = mp4ProbeTrack(*video);
  std::optional<mp4FrameRate> row = mp4SnapRate(p.FPS);
  if (!row) return Errorf("the reference's frame rate %s is not one of the usual rates", FormatFixed(p.FPS, 3));
  t->Rate = row->Name;
  auto fits = [&](uint64_t ts) { return (ts * static_cast<uint64_t>(row->Den)) % static_cast<uint64_t>(row->Num) == 0; };
  uint64_t ts = video->Timescale;
  if (ts == 0 || !fits(ts)) ts = fits(kDefaultVideoTimescale) ? kDefaultVideoTimescale : static_cast<uint64_t>(row->Num);
  t->VideoTimescale = static_cast<uint32_t>(ts);
  t->VideoDelta = static_cast<uint32_t>(ts * static_cast<uint64_t>(row->Den) / static_cast<uint64_t>(row->Num));
  if (!stream.HasAudio) return Error();
  const mp4Track* audio = ref.Track("audio");
  if (stream.Fixed()) {  // as the reference times its samples
    if (audio == nullptr || audio->Timescale == 0) return Error::New("the reference's audio track has no timescale");
    t->AudioTimescale = audio->Timescale;
    t->AudioDelta = stream.FixedDelta;
    t->AudioSampleBytes = stream.FixedBytes;
    return Error();
  }
  const uint64_t frame = stream.Audio.FrameSamples, rate = stream.Audio.SampleRate;
  uint64_t ats = audio == nullptr ? 0 : audio->Timescale;
  if (rate == 0) return Error::New("the audio sample rate is 0");
  if (ats == 0 || (ats * frame) % rate != 0) ats = rate;
  t->AudioTimescale = static_cast<uint32_t>(ats);
  t->AudioDelta = static_cast<uint32_t>(ats * frame / rate);
  return Error();
}

Error mp4BuildRescueIndex(const mp4File& ref, const mp4Found& found, const mp4RescueTiming& t,
                          int64_t offset_shift, Bytes* out) {
  if (ref.MoovBytes.size() == 0) return Error::New("the reference's index was not read");
  mp4AtomList top = mp4ParseShared(ref.MoovBytes, 0, ref.MoovBytes.size());
  if (top.size() != 1 || top[0]->Typ != "moov" || !top[0]->Children) {
    return Error::New("the reference's index does not parse");
  }
  mp4Atom* moov = top[0].get();
  mp4Atom* mvhd = moov->Find("mvhd");
  uint32_t movie_ts = 0;
  uint64_t ignored = 0;
  if (!ref.MvhdTimescaleDuration(&movie_ts, &ignored) || movie_ts == 0 || mvhd == nullptr) {
    return Error::New("the reference's mvhd cannot be read");
  }
  // The first video and the first audio track are rebuilt; other tracks
  // hold nothing this walk could find.
  const mp4Track* ref_video = ref.Track("video");
  const mp4Track* ref_audio = found.Audio.empty() ? nullptr : ref.Track("audio");
  size_t video_at = SIZE_MAX, audio_at = SIZE_MAX;
  {
    mp4AtomList kept;
    std::vector<mp4Atom*> ref_traks = ref.Moov->FindAll("trak");
    size_t trak_index = 0;
    for (mp4AtomPtr& c : *moov->Children) {
      if (c->Typ == "udta" || c->Typ == "meta") continue;
      if (c->Typ == "trak") {
        mp4Atom* src = trak_index < ref_traks.size() ? ref_traks[trak_index] : nullptr;
        trak_index++;
        if (ref_video != nullptr && src == ref_video->Trak) {
          video_at = kept.size();
        } else if (ref_audio != nullptr && src == ref_audio->Trak) {
          audio_at = kept.size();
        } else {
          continue;
        }
      }
      kept.push_back(std::move(c));
    }
    *moov->Children = std::move(kept);
  }
  if (video_at == SIZE_MAX) return Error::New("the reference has no video track");
  uint64_t movie_duration = 0;
  TrackTables vt = BaseTables(found.Video, offset_shift, t.VideoDelta);
  const VideoFrames frames = VideoFramesOf(found.Video);
  vt.stts = FrameRuns(frames.durations, t.VideoDelta);
  vt.has_ctts = !frames.offsets.empty();
  if (vt.has_ctts) vt.ctts = FrameRuns(frames.offsets, t.VideoDelta);
  vt.has_stss = std::any_of(found.Video.begin(), found.Video.end(), [](const mp4FoundVideo& v) { return !v.Key; });
  if (vt.has_stss) vt.stss = StssOf(found.Video);
  Error err = FillTrack((*moov->Children)[video_at].get(), std::move(vt), t.VideoTimescale,
                        uint64_t{t.VideoDelta} * mp4VideoFrames(found.Video), movie_ts,
                        int64_t{frames.shift} * t.VideoDelta, &movie_duration);
  if (!err.ok()) return err;
  if (audio_at != SIZE_MAX) {
    const uint64_t samples = mp4AudioSamples(found.Audio);
    TrackTables at = BaseTables(found.Audio, offset_shift, t.AudioDelta, t.AudioSampleBytes);
    err = FillTrack((*moov->Children)[audio_at].get(), std::move(at), t.AudioTimescale,
                    uint64_t{t.AudioDelta} * samples, movie_ts,
                    Rescale(static_cast<uint64_t>(RefMediaTime(ref_audio->Trak)), ref_audio->Timescale, t.AudioTimescale),
                    &movie_duration);
    if (!err.ok()) return err;
  }
  ClearTimes(mvhd);
  SetDuration(mvhd, 16, 24, movie_duration);
  *out = moov->Serialize();
  return Error();
}

}  // namespace tavrel
