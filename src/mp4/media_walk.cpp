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
      size_t got = 0;
      Error err = f_.ReadAt(buf_.get(), want, off, &got);
      if (!err.ok()) return Errorf("读媒体数据失败: %w", err);
      off_ = off;
      len_ = got;
    }
    size_t at = static_cast<size_t>(off - off_);
    *out = std::span<const uint8_t>(buf_.get() + at, std::min(n, len_ - at));
    return Error();
  }
  int64_t WindowStart() const { return off_; }

 private:
  const File& f_;
  int64_t end_;
  size_t size_;
  std::unique_ptr<uint8_t[]> buf_;
  int64_t off_ = 0;
  size_t len_ = 0;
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
    return Errorf("参考文件的音频格式 %q 既不是 AAC，也不是定长样本", s->AudioFormat);
  }
  s->FixedBytes = bytes;
  s->FixedDelta = audio.Runs[0].Delta;
  s->FixedPieces = ChunkSizes(audio, bytes);
  if (s->FixedPieces.empty()) return Error::New("参考文件的音频块表读不了");
  return Error();
}

// The state of one walk.
class MediaWalk {
 public:
  MediaWalk(const File& f, int64_t start, int64_t end, const mp4Stream& s, mp4Found* found)
      : window_(f, start, end), end_(end), s_(s), found_(found) {}

  Error Init() { return video_.Init(s_); }

  // Takes the sample at pos; *taken false where neither fits.
  Error Step(int64_t* pos, bool* taken) {
    *taken = false;
    Error err = TryVideo(pos, taken);
    if (err.ok() && !*taken && s_.HasAudio) {
      err = s_.Fixed() ? TryFixedAudio(pos, taken) : TryAudio(pos, taken);
    }
    return err;
  }

  // The access unit still open where the data stops cannot be proven whole.
  void Finish(int64_t stop) {
    found_->Stop = stop;
    found_->Contradicts = video_.Contradicts();
    found_->StopWhy = why_video_.empty() ? "文件结束" : why_video_;
    if (!why_audio_.empty()) found_->StopWhy += "；" + why_audio_;
  }

  int64_t WindowStart() const { return window_.WindowStart(); }

 private:
  // The NAL unit at pos as w judges it: *size with its length prefix; a
  // verdict that is not video, with *why, where none fits.
  Error ReadNal(int64_t pos, VideoWalker* w, uint64_t* size, NalVerdict* v, std::string* why) {
    *v = NalVerdict();
    const int64_t L = s_.LengthSize;
    std::span<const uint8_t> head;
    if (end_ - pos < L + 1) return *why = "剩余字节不足一个 NAL", Error();
    Error err = window_.Peek(pos, static_cast<size_t>(L + 1), &head);
    if (!err.ok()) return err;
    uint64_t nal_size = 0;
    for (int64_t i = 0; i < L; i++) nal_size = nal_size << 8 | head[static_cast<size_t>(i)];
    if (nal_size == 0 || nal_size > static_cast<uint64_t>(end_ - pos - L)) {
      *why = Format("偏移 %d 处的 NAL 长度 %d 不合理", pos, nal_size);
      return Error();
    }
    size_t want = static_cast<size_t>(std::min<uint64_t>(nal_size, w->Wanted(head[L], nal_size)));
    std::span<const uint8_t> prefix;
    err = window_.Peek(pos + L, want, &prefix);
    if (!err.ok()) return err;
    err = w->Feed(prefix, nal_size, v);
    if (!err.ok()) return err;
    if (!v->video) *why = Format("偏移 %d 处不是视频: %s", pos, v->why);
    *size = static_cast<uint64_t>(L) + nal_size;
    return Error();
  }

  Error TryVideo(int64_t* pos, bool* taken) {
    uint64_t size = 0;
    NalVerdict v;
    Error err = ReadNal(*pos, &video_, &size, &v, &why_video_);
    if (!err.ok() || !v.video) return err;
    AccessUnit done;
    if (builder_.Add(static_cast<uint64_t>(*pos), size, v, &done)) Take(done);
    *pos += static_cast<int64_t>(size);
    *taken = true;
    why_video_.clear();
    why_audio_.clear();
    return Error();
  }

  Error TryAudio(int64_t* pos, bool* taken) {
    std::span<const uint8_t> bytes;
    Error err = window_.Peek(*pos, aacMaxFrameBytes(s_.Audio), &bytes);
    if (!err.ok()) return err;
    size_t size = 0;
    Error bad = aacFrameSize(s_.Audio, bytes, &size);
    if (!bad.ok()) {
      why_audio_ = Format("也不是音频: %s", bad.message());
      return Error();
    }
    AccessUnit open;
    if (builder_.Finish(&open)) Take(open);
    found_->Audio.push_back({*pos, static_cast<uint32_t>(size), 1});
    found_->End = *pos + static_cast<int64_t>(size);
    *pos += static_cast<int64_t>(size);
    *taken = true;
    why_video_.clear();
    return Error();
  }

  // A run of uncompressed audio: one piece, or two, of the reference's chunk
  // sizes, after which the data ends or a video unit parses.
  Error TryFixedAudio(int64_t* pos, bool* taken) {
    const std::vector<uint32_t>& sizes = s_.FixedPieces;
    std::vector<uint32_t> run;
    bool ends = false;
    for (size_t i = 0; i < sizes.size() && !ends; i++) {
      if (Error e = AudioEndsAt(*pos + PieceBytes(sizes[i]), &ends); !e.ok()) return e;
      if (ends) run = {sizes[i]};
    }
    for (size_t i = 0; i < sizes.size() && !ends; i++) {
      for (size_t j = 0; j < sizes.size() && !ends; j++) {
        if (Error e = AudioEndsAt(*pos + PieceBytes(sizes[i]) + PieceBytes(sizes[j]), &ends); !e.ok()) {
          return e;
        }
        if (ends) run = {sizes[i], sizes[j]};
      }
    }
    if (!ends) {
      why_audio_ = "其后也不是一段后接视频的音频";
      return Error();
    }
    AccessUnit open;
    if (builder_.Finish(&open)) Take(open);
    for (uint32_t n : run) {
      found_->Audio.push_back({*pos, static_cast<uint32_t>(PieceBytes(n)), n});
      *pos += PieceBytes(n);
    }
    found_->End = *pos;
    *taken = true;
    why_video_.clear();
    return Error();
  }

  int64_t PieceBytes(uint32_t samples) const { return int64_t{samples} * s_.FixedBytes; }

  // Whether audio may end at q: the data ends there, or a video unit that
  // parses begins there (judged on a copy of the video state).
  Error AudioEndsAt(int64_t q, bool* ends) {
    *ends = q == end_;
    if (q >= end_) return Error();
    VideoWalker trial = video_;
    uint64_t size = 0;
    NalVerdict v;
    std::string why;
    Error err = ReadNal(q, &trial, &size, &v, &why);
    *ends = err.ok() && v.video;
    return err;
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
  if (video == nullptr) return Error::New("参考文件没有视频轨");
  const mp4Atom* entry = video->SampleEntry();
  if (entry == nullptr) return Error::New("参考文件的视频轨没有 sample entry");
  s->VideoFormat = entry->Typ;
  const mp4Atom* config = nullptr;
  if (entry->Typ == "avc1") {
    config = Child(entry, "avcC");
  } else if (entry->Typ == "hvc1" || entry->Typ == "hev1") {
    config = Child(entry, "hvcC");
  } else {
    return Errorf("参考文件的视频编码 %q 不是 hvc1/hev1/avc1", entry->Typ);
  }
  if (config == nullptr) return Errorf("参考文件的 %s 没有解码配置", entry->Typ);
  s->VideoConfig.assign(config->Payload.begin(), config->Payload.end());
  if (entry->Typ == "avc1") {
    AvcConfig c;
    Error err = AvcConfigParse(s->VideoConfig, &c);
    if (!err.ok()) return Errorf("参考文件的 avcC 读不了: %w", err);
    s->LengthSize = c.length_size;
  } else {
    mp4HvcCInfo info;
    std::vector<mp4HvcCNal> nals;
    Error err = mp4HvcCParse(s->VideoConfig, &info, &nals);
    if (!err.ok()) return Errorf("参考文件的 hvcC 读不了: %w", err);
    s->LengthSize = info.LengthSize;
  }
  const mp4Track* audio = ref.Track("audio");
  if (audio == nullptr) return Error();
  const mp4Atom* a = audio->SampleEntry();
  if (a == nullptr) return Error::New("参考文件的音频轨没有 sample entry");
  s->HasAudio = true;
  s->AudioFormat = a->Typ;
  if (a->Typ != "mp4a") return FixedAudioOf(*audio, s);
  const mp4Atom* esds = Child(a, "esds");
  if (esds == nullptr || esds->Payload.size() < 4) return Error::New("参考文件的 mp4a 没有 esds");
  Error err = aacConfigFromEsds(std::span<const uint8_t>(esds->Payload).subspan(4), &s->Audio);
  if (!err.ok()) return Errorf("参考文件的音频配置读不了: %w", err);
  return Error();
}

uint64_t mp4AudioSamples(const std::vector<mp4FoundAudio>& audio) {
  uint64_t n = 0;
  for (const mp4FoundAudio& a : audio) n += a.Samples;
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
  if (!err.ok()) return Errorf("参考文件的参数集读不了: %w", err);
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
