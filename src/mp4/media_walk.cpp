#include "mp4/media_walk.h"

#include <algorithm>
#include <map>
#include <memory>
#include <optional>

#include "base/text.h"
#include "codec/avc.h"
#include "codec/hevc.h"
#include "codec/hevc_stream.h"
#include "codec/nal_stream.h"

namespace tavrel {

namespace {

// The read window: large enough for the largest parameter set and AAC frame,
// small enough that memory never follows the media, and that its pages,
// touched afresh by every walk, cost little.
constexpr size_t kWindow = size_t{1} << 20;
// Bytes read at a time.  A video slice is mostly skipped (its first bytes
// tell all), so reads start at each unit that lies beyond what was read and
// take no more than the small units around it need.
constexpr size_t kReadAhead = size_t{16} << 10;
// How far ahead of the walk the system is asked to read.  The walk's own
// reads are small and skip, which a disk serves badly one by one; asked for
// ahead, the system reads the media in large requests while the walk
// parses, and the walk's reads find it in memory.  Nothing of it is copied
// to the walk unless read.
constexpr int64_t kPrefetch = int64_t{8} << 20;

// Sequential reads of the media through one bounded buffer.
class Window {
 public:
  // No larger than the range it reads: a short file costs no full window.
  Window(const File& f, int64_t start, int64_t end)
      : f_(f), end_(end),
        size_(static_cast<size_t>(std::clamp<int64_t>(end - start, 0, kWindow))),
        buf_(new uint8_t[size_]) {}  // left unfilled: only bytes read are looked at

  // Up to n bytes at off (fewer only where the range ends); n <= kWindow.
  Error Peek(int64_t off, size_t n, std::span<const uint8_t>* out) {
    if (off < off_ || off + static_cast<int64_t>(n) > off_ + static_cast<int64_t>(len_)) {
      size_t want = std::min(size_, std::max(n, kReadAhead));
      want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(want), end_ - off));
      Prefetch(off);
      size_t got = 0;
      Error err = f_.ReadAt(buf_.get(), want, off, &got);
      if (!err.ok()) return Errorf("reading the media data failed: %w", err);
      off_ = off;
      len_ = got;
    }
    size_t at = static_cast<size_t>(off - off_);
    *out = std::span<const uint8_t>(buf_.get() + at, std::min(n, len_ - at));
    return Error();
  }
  int64_t WindowStart() const { return off_; }

 private:
  // Keeps the system asked for the media from off to well ahead of it.  A
  // look far ahead (a length field followed to see where it leads) asks for
  // its own stretch; coming back starts over from there.
  void Prefetch(int64_t off) {
    if (off + 2 * kPrefetch < prefetched_) prefetched_ = off;  // never so far behind in a walk
    if (off + kPrefetch / 2 <= prefetched_) return;
    const int64_t from = std::max(off, prefetched_);
    if (from < end_) f_.Prefetch(from, std::min(kPrefetch, end_ - from));
    prefetched_ = from + kPrefetch;
  }

  const File& f_;
  int64_t end_;
  size_t size_;
  std::unique_ptr<uint8_t[]> buf_;
  int64_t off_ = 0;
  size_t len_ = 0;
  int64_t prefetched_ = 0;  // the system was asked for everything before
};

// One of the two walkers, chosen by the sample entry.
struct VideoWalker {
  std::optional<AvcStream> avc;
  std::optional<HevcStream> hevc;

  Error Init(const mp4Stream& s) {
    if (s.VideoFormat == "avc1") {
      AvcConfig config;
      Error err = AvcConfigParse(s.VideoConfig, &config);
      if (err.ok()) err = avc.emplace().Init(config);
      return err;
    }
    mp4HvcCInfo info;
    std::vector<mp4HvcCNal> nals;
    Error err = mp4HvcCParse(s.VideoConfig, &info, &nals);
    if (err.ok()) err = hevc.emplace().Init(nals);
    return err;
  }
  size_t Wanted(uint8_t first, uint64_t size) const {
    return avc ? AvcStream::NalPrefixWanted(first, size) : HevcStream::NalPrefixWanted(first, size);
  }
  Error Feed(std::span<const uint8_t> prefix, uint64_t size, NalVerdict* v) {
    return avc ? avc->Feed(prefix, size, v) : hevc->Feed(prefix, size, v);
  }
  bool Contradicts() const { return avc ? avc->contradicts_record() : hevc->contradicts_record(); }
};

const mp4Atom* Child(const mp4Atom* entry, std::string_view type) {
  return entry == nullptr ? nullptr : entry->Find(type);
}

// The chunk sizes (in samples) of a track, the most frequent first; at most
// kMostPieces of them.
constexpr size_t kMostPieces = 8;
std::vector<uint32_t> ChunkSizes(const mp4Track& t, uint32_t sample_bytes) {
  const mp4Atom* stsc = Find(static_cast<const mp4Atom*>(t.Trak), "mdia/minf/stbl/stsc");
  const mp4Atom* stco = Find(static_cast<const mp4Atom*>(t.Trak), "mdia/minf/stbl/stco");
  if (stco == nullptr) stco = Find(static_cast<const mp4Atom*>(t.Trak), "mdia/minf/stbl/co64");
  if (stsc == nullptr || stco == nullptr || stsc->Payload.size() < 8 || stco->Payload.size() < 8) {
    return {};
  }
  const uint8_t* p = stsc->Payload.data();
  const uint64_t entries = std::min<uint64_t>(GetU32(p + 4), (stsc->Payload.size() - 8) / 12);
  const uint64_t chunks = GetU32(stco->Payload.data() + 4);
  std::map<uint32_t, uint64_t> seen;  // samples a chunk -> chunks
  for (uint64_t i = 0; i < entries; i++) {
    const uint64_t first = GetU32(p + 8 + 12 * i);
    const uint64_t next = i + 1 < entries ? GetU32(p + 8 + 12 * (i + 1)) : chunks + 1;
    const uint32_t samples = GetU32(p + 12 + 12 * i);
    const uint64_t bytes = uint64_t{samples} * sample_bytes;
    if (samples == 0 || bytes > UINT32_MAX || next <= first) continue;
    seen[samples] += next - first;
  }
  std::vector<std::pair<uint64_t, uint32_t>> by_count;
  for (auto [samples, n] : seen) by_count.push_back({n, samples});
  std::stable_sort(by_count.begin(), by_count.end(),
                   [](const auto& x, const auto& y) { return x.first > y.first; });
  std::vector<uint32_t> out;
  for (size_t i = 0; i < by_count.size() && i < kMostPieces; i++) out.push_back(by_count[i].second);
  return out;
}

// Audio whose samples all have one size and one duration.
Error FixedAudioOf(const mp4Track& audio, mp4Stream* s) {
  const uint32_t bytes = audio.Sizes.empty() ? 0 : audio.Sizes[0];
  bool one_size = bytes != 0;
  for (uint32_t size : audio.Sizes) {
    if (!one_size) break;
    one_size = size == bytes;
  }
  if (!one_size || audio.Runs.size() != 1 || audio.Runs[0].Delta == 0) {
    return Errorf("the reference's audio (%q) is neither AAC nor made of samples of one size", s->AudioFormat);
  }
  s->FixedBytes = bytes;
  s->FixedDelta = audio.Runs[0].Delta;
  s->FixedPieces = ChunkSizes(audio, bytes);
  if (s->FixedPieces.empty()) return Error::New("the reference's audio chunk table cannot be read");
  return Error();
}

// How many samples past a place where both a video unit and audio parse
// are followed to choose between them.
constexpr int kFollowSteps = 4;

// Audio found at a place: one AAC frame, or a run of uncompressed pieces
// (in samples).
struct AudioHere {
  bool ok = false;
  int64_t bytes = 0;
  std::vector<uint32_t> pieces;
};

// The state of one walk.
class MediaWalk {
 public:
  MediaWalk(const File& f, int64_t start, int64_t end, const mp4Stream& s, mp4Found* found)
      : window_(f, start, end), end_(end), s_(s), found_(found) {}

  Error Init() { return video_.Init(s_); }

  // Takes the sample at pos; *taken false where neither fits.
  //
  // A video unit's first bytes can parse by chance where audio lies (its
  // length field is then anything up to the rest of the file), and audio
  // can parse by chance inside video.  Where both parse, each reading is
  // followed a few samples on and the one that keeps parsing longer wins;
  // a tie goes to the video, whose unit is indexed only once something after
  // it proves its access unit whole.
  Error Step(int64_t* pos, bool* taken) {
    *taken = false;
    AudioHere audio;
    Error err = AudioAt(*pos, video_, false, /*deep=*/false, /*choose=*/true, &audio);
    if (!err.ok()) return err;
    if (!audio.ok) {
      err = TryVideo(pos, taken);
      if (!err.ok() || *taken || !s_.Fixed()) return err;
      // Runs of two pieces are looked for only where no video fits.
      err = AudioAt(*pos, video_, false, /*deep=*/true, /*choose=*/true, &audio);
      if (!err.ok() || !audio.ok) return err;
      TakeAudio(pos, audio);
      *taken = true;
      return Error();
    }
    VideoWalker trial;
    uint64_t size = 0;
    NalVerdict v;
    err = TrialNal(*pos, video_, &trial, &size, &v);
    if (!err.ok()) return err;
    if (v.video) {
      int as_video = 0, as_audio = 0;
      err = Follow(*pos + static_cast<int64_t>(size), trial, &as_video);
      if (err.ok()) err = Follow(*pos + audio.bytes, video_, &as_audio);
      if (!err.ok()) return err;
      if (as_video >= as_audio) {
        video_ = std::move(trial);
        TakeNal(pos, size, v);
        *taken = true;
        return Error();
      }
    }
    TakeAudio(pos, audio);
    *taken = true;
    return Error();
  }

  // The access unit still open where the data stops cannot be proven whole.
  void Finish(int64_t stop) {
    found_->Stop = stop;
    found_->Contradicts = video_.Contradicts();
    found_->StopWhy = why_video_.empty() ? "the end of the data" : why_video_;
    if (!why_audio_.empty()) found_->StopWhy += ", " + why_audio_;
  }

  int64_t WindowStart() const { return window_.WindowStart(); }

 private:
  // The NAL unit at pos as w judges it: *size with its length prefix; a
  // verdict that is not video, with *why, where none fits.
  Error ReadNal(int64_t pos, VideoWalker* w, uint64_t* size, NalVerdict* v, std::string* why) {
    *v = NalVerdict();
    uint64_t nal_size = 0;
    std::span<const uint8_t> head;
    Error err = NalHead(pos, &nal_size, &head, why);
    if (!err.ok() || head.empty()) return err;
    const int64_t L = s_.LengthSize;
    size_t want = static_cast<size_t>(std::min<uint64_t>(nal_size, w->Wanted(head[L], nal_size)));
    std::span<const uint8_t> prefix;
    err = window_.Peek(pos + L, want, &prefix);
    if (!err.ok()) return err;
    err = w->Feed(prefix, nal_size, v);
    if (!err.ok()) return err;
    if (!v->video) *why = Format("the bytes at offset %d are not video (%s)", pos, v->why);
    *size = static_cast<uint64_t>(L) + nal_size;
    return Error();
  }

  // The length field and first byte of the NAL unit at pos; head empty,
  // with *why, where the length cannot be one or the forbidden bit is set.
  Error NalHead(int64_t pos, uint64_t* nal_size, std::span<const uint8_t>* head, std::string* why) {
    *head = {};
    const int64_t L = s_.LengthSize;
    if (end_ - pos < L + 1) return *why = "too few bytes are left for a video unit", Error();
    std::span<const uint8_t> h;
    Error err = window_.Peek(pos, static_cast<size_t>(L + 1), &h);
    if (!err.ok()) return err;
    uint64_t n = 0;
    for (int64_t i = 0; i < L; i++) n = n << 8 | h[static_cast<size_t>(i)];
    if (n == 0 || n > static_cast<uint64_t>(end_ - pos - L)) {
      *why = Format("the video unit at offset %d would be %d bytes long, which cannot be", pos, n);
      return Error();
    }
    if (h[static_cast<size_t>(L)] & 0x80) {
      *why = Format("the bytes at offset %d are not video (forbidden bit set)", pos);
      return Error();
    }
    *nal_size = n;
    *head = h;
    return Error();
  }

  // The NAL unit at q judged on a copy of base, made only where its length
  // and first byte allow a unit: *after is the copy's state after it.
  Error TrialNal(int64_t q, const VideoWalker& base, VideoWalker* after, uint64_t* size,
                 NalVerdict* v) {
    *v = NalVerdict();
    uint64_t nal_size = 0;
    std::span<const uint8_t> head;
    std::string why;
    Error err = NalHead(q, &nal_size, &head, &why);
    if (!err.ok() || head.empty()) return err;
    *after = base;
    return ReadNal(q, after, size, v, &why);
  }

  Error TryVideo(int64_t* pos, bool* taken) {
    uint64_t size = 0;
    NalVerdict v;
    Error err = ReadNal(*pos, &video_, &size, &v, &why_video_);
    if (!err.ok() || !v.video) return err;
    TakeNal(pos, size, v);
    *taken = true;
    return Error();
  }

  // Adds the video unit of size bytes at *pos, which video_ has judged.
  void TakeNal(int64_t* pos, uint64_t size, const NalVerdict& v) {
    AccessUnit done;
    if (builder_.Add(static_cast<uint64_t>(*pos), size, v, &done)) Take(done);
    *pos += static_cast<int64_t>(size);
    why_video_.clear();
    why_audio_.clear();
  }

  // Audio at pos: an AAC frame, or uncompressed pieces after which the data
  // ends or a video unit parses (judged on copies of video; runs of two
  // pieces only when deep; choose: of several that fit, the one after which
  // the stream parses longest).  quiet: no reason is kept where none fits.
  Error AudioAt(int64_t pos, const VideoWalker& video, bool quiet, bool deep, bool choose,
                AudioHere* out) {
    *out = AudioHere();
    if (!s_.HasAudio) return Error();
    if (s_.Fixed()) return FixedAudioAt(pos, video, quiet, deep, choose, out);
    std::span<const uint8_t> bytes;
    Error err = window_.Peek(pos, aacMaxFrameBytes(s_.Audio), &bytes);
    if (!err.ok()) return err;
    size_t size = 0;
    Error bad = aacFrameSize(s_.Audio, bytes, &size);
    if (!bad.ok()) {
      if (!quiet) why_audio_ = Format("nor audio (%s)", bad.message());
      return Error();
    }
    out->ok = true;
    out->bytes = static_cast<int64_t>(size);
    return Error();
  }

  // One piece, or two, of the reference's chunk sizes.  Where several fit
  // (a unit's length field read from audio bytes can parse too), the one
  // after which the stream parses longest wins when choose is set; else the
  // first, in the reference's order of frequency.
  Error FixedAudioAt(int64_t pos, const VideoWalker& video, bool quiet, bool deep, bool choose,
                     AudioHere* out) {
    const std::vector<uint32_t>& sizes = s_.FixedPieces;
    // One read for every place looked at, where the window holds them.
    const int64_t most = PieceBytes(*std::max_element(sizes.begin(), sizes.end())) *
                         (deep ? 2 : 1) + s_.LengthSize + 1;
    std::span<const uint8_t> ignored;
    Error err = window_.Peek(pos, static_cast<size_t>(std::min({most, end_ - pos, int64_t{kWindow}})),
                             &ignored);
    if (!err.ok()) return err;
    std::vector<std::vector<uint32_t>> runs;  // that end where they may
    auto consider = [&](std::vector<uint32_t> run) -> Error {
      int64_t q = pos;
      for (uint32_t n : run) q += PieceBytes(n);
      bool ends = false;
      Error e = AudioEndsAt(q, video, &ends);
      if (e.ok() && ends) runs.push_back(std::move(run));
      return e;
    };
    const size_t enough = choose ? SIZE_MAX : 1;
    for (size_t i = 0; i < sizes.size() && runs.size() < enough; i++) {
      if (Error e = consider({sizes[i]}); !e.ok()) return e;
    }
    for (size_t i = 0; deep && runs.empty() && i < sizes.size(); i++) {
      for (size_t j = 0; j < sizes.size() && runs.size() < enough; j++) {
        if (Error e = consider({sizes[i], sizes[j]}); !e.ok()) return e;
      }
    }
    if (runs.empty()) {
      if (!quiet) why_audio_ = "nor a run of audio followed by video";
      return Error();
    }
    int best = -1;
    for (std::vector<uint32_t>& run : runs) {
      int64_t bytes = 0;
      for (uint32_t n : run) bytes += PieceBytes(n);
      int steps = kFollowSteps;
      if (runs.size() > 1) {
        if (Error e = Follow(pos + bytes, video, &steps); !e.ok()) return e;
      }
      if (steps > best) {
        best = steps;
        out->pieces = run;
        out->bytes = bytes;
      }
    }
    out->ok = true;
    return Error();
  }

  int64_t PieceBytes(uint32_t samples) const { return int64_t{samples} * s_.FixedBytes; }

  // Whether audio may end at q: the data ends there, or a video unit that
  // parses begins there (judged on a copy of video).
  Error AudioEndsAt(int64_t q, const VideoWalker& video, bool* ends) {
    *ends = q == end_;
    if (q >= end_) return Error();
    VideoWalker trial;
    uint64_t size = 0;
    NalVerdict v;
    Error err = TrialNal(q, video, &trial, &size, &v);
    *ends = err.ok() && v.video;
    return err;
  }

  // How many samples in a row parse from q on (kFollowSteps at most; the end
  // of the data counts as all of them), video judged on a copy.
  Error Follow(int64_t q, VideoWalker video, int* steps) {
    for (*steps = 0; *steps < kFollowSteps; ++*steps) {
      if (q == end_) {
        *steps = kFollowSteps;
        return Error();
      }
      uint64_t size = 0;
      NalVerdict v;
      std::string why;
      Error err = ReadNal(q, &video, &size, &v, &why);
      if (!err.ok()) return err;
      if (v.video) {
        q += static_cast<int64_t>(size);
        continue;
      }
      AudioHere audio;
      err = AudioAt(q, video, true, /*deep=*/true, /*choose=*/false, &audio);
      if (!err.ok()) return err;
      if (!audio.ok) return Error();
      q += audio.bytes;
    }
    return Error();
  }

  void TakeAudio(int64_t* pos, const AudioHere& audio) {
    AccessUnit open;
    if (builder_.Finish(&open)) Take(open);
    if (s_.Fixed()) {
      for (uint32_t n : audio.pieces) {
        found_->Audio.push_back({*pos, static_cast<uint32_t>(PieceBytes(n)), n});
        *pos += PieceBytes(n);
      }
    } else {
      found_->Audio.push_back({*pos, static_cast<uint32_t>(audio.bytes), 1});
      *pos += audio.bytes;
    }
    found_->End = *pos;
    why_video_.clear();
  }

  void Take(const AccessUnit& au) {
    if (!au.has_picture || au.size > UINT32_MAX) return;
    found_->Video.push_back({static_cast<int64_t>(au.offset), static_cast<uint32_t>(au.size),
                             au.key, au.poc, au.poc_reset});
    found_->End = std::max(found_->End, static_cast<int64_t>(au.offset + au.size));
  }

  Window window_;
  int64_t end_;
  const mp4Stream& s_;
  mp4Found* found_;
  VideoWalker video_;
  AccessUnitBuilder builder_;
  std::string why_video_, why_audio_;
};

}  // namespace

Error mp4StreamOf(const mp4File& ref, mp4Stream* s) {
  *s = mp4Stream();
  const mp4Track* video = ref.Track("video");
  if (video == nullptr) return Error::New("the reference has no video track");
  const mp4Atom* entry = video->SampleEntry();
  if (entry == nullptr) return Error::New("the reference's video track has no sample entry");
  s->VideoFormat = entry->Typ;
  const mp4Atom* config = nullptr;
  if (entry->Typ == "avc1") {
    config = Child(entry, "avcC");
  } else if (entry->Typ == "hvc1" || entry->Typ == "hev1") {
    config = Child(entry, "hvcC");
  } else {
    return Errorf("the reference's video (%q) is none of hvc1, hev1 and avc1", entry->Typ);
  }
  if (config == nullptr) return Errorf("the reference's %s entry has no decoder configuration", entry->Typ);
  s->VideoConfig.assign(config->Payload.begin(), config->Payload.end());
  if (entry->Typ == "avc1") {
    AvcConfig c;
    Error err = AvcConfigParse(s->VideoConfig, &c);
    if (!err.ok()) return Errorf("the reference's avcC cannot be read: %w", err);
    s->LengthSize = c.length_size;
  } else {
    mp4HvcCInfo info;
    std::vector<mp4HvcCNal> nals;
    Error err = mp4HvcCParse(s->VideoConfig, &info, &nals);
    if (!err.ok()) return Errorf("the reference's hvcC cannot be read: %w", err);
    s->LengthSize = info.LengthSize;
  }
  const mp4Track* audio = ref.Track("audio");
  if (audio == nullptr) return Error();
  const mp4Atom* a = audio->SampleEntry();
  if (a == nullptr) return Error::New("the reference's audio track has no sample entry");
  s->HasAudio = true;
  s->AudioFormat = a->Typ;
  if (a->Typ != "mp4a") return FixedAudioOf(*audio, s);
  const mp4Atom* esds = Child(a, "esds");
  if (esds == nullptr || esds->Payload.size() < 4) return Error::New("the reference's mp4a entry has no esds");
  Error err = aacConfigFromEsds(std::span<const uint8_t>(esds->Payload).subspan(4), &s->Audio);
  if (!err.ok()) return Errorf("the reference's audio configuration cannot be read: %w", err);
  return Error();
}

uint64_t mp4AudioSamples(const std::vector<mp4FoundAudio>& audio) {
  uint64_t n = 0;
  for (const mp4FoundAudio& a : audio) n += mp4SamplesIn(a);
  return n;
}

Error mp4FindSamples(const File& f, int64_t start, int64_t end, const mp4Stream& stream,
                     mp4Found* found, int64_t limit,
                     const std::function<void(int64_t)>& progress) {
  *found = mp4Found();
  found->End = start;
  const int64_t stop_at = limit > 0 && limit < end - start ? start + limit : end;
  MediaWalk walk(f, start, end, stream, found);
  Error err = walk.Init();
  if (!err.ok()) return Errorf("the reference's parameter sets cannot be read: %w", err);
  int64_t pos = start, reported = -1;
  while (pos < stop_at) {
    bool taken = false;
    err = walk.Step(&pos, &taken);
    if (!err.ok()) return err;
    if (!taken) break;
    if (progress && walk.WindowStart() != reported) {
      reported = walk.WindowStart();
      progress(pos - start);
    }
  }
  walk.Finish(pos);
  return Error();
}

}  // namespace tavrel
