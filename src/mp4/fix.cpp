#include "mp4/fix.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>

#include "base/text.h"
#include "codec/hevc.h"
#include "mp4/probe.h"

namespace tavrel {

// ----------------------------------------------------------- fix selection

std::set<std::string> mp4AddressedBy(bool minimal, bool keep_timescale) {
  std::set<std::string> codes = {"zero_duration", "dup_pts"};
  if (minimal) return codes;
  codes.insert({"audio_frame_len", "audio_first_sample", "hevc_level_low",
                "hevc_level_mismatch", "hevc_cfr_undeclared", "hevc_avgfps_undeclared"});
  if (keep_timescale) return codes;
  codes.insert({"video_timescale_coarse", "timescale_cannot_rate", "audio_timescale"});
  return codes;
}

namespace {

constexpr uint64_t kAacFrameSamples = 1024;

// Ticks of one AAC frame at rate in timescale ts; false when that is no
// whole number of ticks an stts entry can hold.
bool AacFrameTicks(uint64_t ts, uint64_t rate, uint64_t* frame) {
  if (rate == 0 || ts * kAacFrameSamples % rate != 0) return false;
  *frame = ts * kAacFrameSamples / rate;
  return *frame <= UINT32_MAX;
}

// Whether the audio step works on a track: it needs the AAC frame, and in
// the minimal mode fills zeros only with a whole frame (the other modes
// rewrite the track or refuse with the reason).
bool AudioStepActs(const mp4TrackProbe& t, bool minimal) {
  uint64_t frame = 0;
  return t.SampleRate != 0 && (!minimal || AacFrameTicks(t.Timescale, t.SampleRate, &frame));
}

}  // namespace

bool mp4Repairs(const mp4Probe& probe, const mp4Defect& d, bool minimal, bool keep_timescale) {
  if (mp4AddressedBy(minimal, keep_timescale).count(d.Code) == 0) return false;
  if (d.TrackIndex < 0 || static_cast<size_t>(d.TrackIndex) >= probe.Tracks.size()) return true;
  const mp4TrackProbe& t = probe.Tracks[static_cast<size_t>(d.TrackIndex)];
  // The repair works from the video track and refuses a file without one.
  if (probe.Track("video") == nullptr || probe.Track(t.Kind) != &t) return false;
  if (t.Kind == "video") return true;
  return t.Kind == "audio" && AudioStepActs(t, minimal);
}

bool mp4NeedsFix(const mp4Probe& probe, bool minimal, bool keep_timescale) {
  for (const mp4Defect& d : probe.Defects) {
    if (mp4Repairs(probe, d, minimal, keep_timescale)) return true;
  }
  return false;
}

// ------------------------------------------------------------------ repair

namespace {

// The donors that remain, for finding the nearest one on either side of a
// position.  Samples only ever lose donor status (a donor shrinks, a filled
// zero holds a single unit), so the set shrinks monotonically and a pair of
// path-compressed "skip to the next candidate" arrays answers each query in
// near-constant amortized time.  A plain rescan per zero would be quadratic
// on a track where zeros are many and donors few.
class DonorIndex {
 public:
  DonorIndex(const std::vector<uint32_t>& deltas, uint64_t min_donor)
      : n_(deltas.size()), next_(n_ + 1), prev_(n_ + 1) {
    // next_ covers samples 0..n-1 plus the sentinel n; prev_ is shifted by
    // one so that slot 0 is the sentinel for "none before".
    for (size_t k = 0; k <= n_; k++) {
      bool donor = k < n_ && deltas[k] >= min_donor;
      next_[k] = donor || k == n_ ? k : k + 1;
    }
    prev_[0] = 0;
    for (size_t k = 0; k < n_; k++) prev_[k + 1] = deltas[k] >= min_donor ? k + 1 : k;
  }

  void Remove(size_t k) {
    next_[k] = k + 1;
    prev_[k + 1] = k;
  }

  // The nearest donor to i (the earlier one on equal distance); false when
  // none is left.
  bool Nearest(size_t i, size_t* donor) {
    const size_t after = Find(&next_, i);
    const size_t before_slot = Find(&prev_, i);  // slot i stands for sample i - 1
    const bool has_after = after < n_;
    if (before_slot == 0) {
      *donor = after;
      return has_after;
    }
    const size_t before = before_slot - 1;
    *donor = !has_after || i - before <= after - i ? before : after;
    return true;
  }

 private:
  // Follows the chain from x to its root (a slot that points to itself),
  // halving the path on the way.
  static size_t Find(std::vector<size_t>* parent, size_t x) {
    std::vector<size_t>& p = *parent;
    while (p[x] != x) {
      p[x] = p[p[x]];
      x = p[x];
    }
    return x;
  }

  size_t n_;
  std::vector<size_t> next_;
  std::vector<size_t> prev_;
};

// Composition offsets (ctts) and edit-list media times are counted in ticks
// of the media timescale, and the repair may not rewrite those boxes.  A new
// timescale would leave them meaning something else: frames shown out of
// order, or a track that starts earlier or later against the others.  Such a
// track keeps its timescale, or the repair is refused.
Error CheckTimescaleChangeable(const mp4Track& track) {
  if (Find(track.Stbl, "ctts") != nullptr) {
    return Errorf("%s 轨有 ctts，显示时间偏移按原 timescale 计，改 timescale 会打乱显示顺序",
                  track.Kind());
  }
  const mp4Atom* elst = Find(track.Trak, "edts/elst");
  if (elst == nullptr || elst->Payload.size() < 8) return Error();
  const uint8_t* p = elst->Payload.data();
  const bool v1 = p[0] == 1;
  const size_t entry = v1 ? 20 : 12;
  const uint64_t n = GetU32(p + 4);
  for (uint64_t k = 0; k < n && 8 + (k + 1) * entry <= elst->Payload.size(); k++) {
    const uint8_t* e = p + 8 + k * entry;
    const int64_t media_time = v1 ? static_cast<int64_t>(GetU64(e + 8))
                                  : int64_t{static_cast<int32_t>(GetU32(e + 4))};
    if (media_time > 0) {
      return Errorf("%s 轨编辑列表的 media_time=%d 按原 timescale 计，改 timescale 会移动播放起点",
                    track.Kind(), media_time);
    }
  }
  return Error();
}

// Re-times the video: exact timescale change, then one old tick for every
// zero-duration sample.
Error FixVideo(mp4Track* video, bool minimal, bool keep_timescale, uint32_t video_timescale) {
  const uint32_t ts = video->Timescale;
  uint32_t target = ts;
  if (!minimal && !keep_timescale) {
    target = video_timescale == 0 ? kDefaultVideoTimescale : video_timescale;
  }
  if (target % ts != 0) {
    return Errorf("目标 timescale %d 不是原 timescale %d 的整数倍，等比缩放会引入取整误差",
                  target, ts);
  }
  const uint32_t factor = target / ts;
  // The one table a repair rewrites sample by sample: only here are the
  // durations expanded.
  std::vector<uint32_t> deltas = video->Deltas();
  if (factor != 1) {
    Error err = CheckTimescaleChangeable(*video);
    if (!err.ok()) return err;
    for (size_t i = 0; i < deltas.size(); i++) {
      uint64_t scaled = uint64_t{deltas[i]} * factor;
      if (scaled > UINT32_MAX) {
        return Errorf("样本 #%d 时长 %d 放大 %d 倍后溢出 uint32", i, deltas[i], factor);
      }
      deltas[i] = static_cast<uint32_t>(scaled);
    }
  }
  mp4RedistributeZeros(&deltas, factor);
  mp4SttsSetDeltas(video->Stts, deltas);
  uint64_t total = 0;
  for (uint32_t d : deltas) total += d;
  Error err = mp4MdhdSet(video->Mdhd, target, total);
  if (!err.ok()) return Errorf("写视频 mdhd 失败(可考虑更小的 --video-timescale): %w", err);
  return Error();
}

// Gives the audio samples the duration of one AAC frame: only the zero ones
// in the minimal tier, all of them (as a single run) otherwise.
Error FixAudio(mp4Track* audio, bool minimal, bool keep_timescale) {
  const uint64_t rate = audio->SampleRate();
  if (rate == 0) return Error();
  const uint64_t ts = audio->Timescale;
  if (minimal) {
    // A frame length that is not a whole number of ticks, or one that no
    // stts entry can hold, leaves the zeros for the verification to refuse.
    uint64_t frame = 0;
    if (!AacFrameTicks(ts, rate, &frame)) return Error();
    if (audio->ZeroCount() == 0) return Error();
    std::vector<uint32_t> deltas = audio->Deltas();
    size_t filled = 0;
    uint64_t total = 0;
    for (uint32_t& d : deltas) {
      if (d == 0) {
        d = static_cast<uint32_t>(frame);
        filled++;
      }
      total += d;
    }
    if (filled == 0) return Error();
    mp4SttsSetDeltas(audio->Stts, deltas);
    Error err = mp4MdhdSet(audio->Mdhd, static_cast<uint32_t>(ts), total);
    if (!err.ok()) return Errorf("写音频 mdhd 失败: %w", err);
    return Error();
  }
  const uint64_t target = keep_timescale ? ts : rate;
  if (target * kAacFrameSamples % rate != 0) {
    return Errorf("音频 timescale %d 下 AAC 帧长 %d/%d 不是整数 tick", target,
                  target * kAacFrameSamples, rate);
  }
  if (target != ts) {
    Error err = CheckTimescaleChangeable(*audio);
    if (!err.ok()) return err;
  }
  const uint64_t frame = target * kAacFrameSamples / rate;
  if (frame > UINT32_MAX) {
    return Errorf("音频 timescale %d 下 AAC 帧长 %d tick 溢出 uint32", target, frame);
  }
  const uint64_t n = audio->Samples();
  mp4SttsSet(audio->Stts, {mp4SttsRun{static_cast<uint32_t>(n), static_cast<uint32_t>(frame)}});
  Error err = mp4MdhdSet(audio->Mdhd, static_cast<uint32_t>(target), n * frame);
  if (!err.ok()) return Errorf("写音频 mdhd 失败: %w", err);
  return Error();
}

// Kilobits per second, rounded half away from zero; saturates instead of
// overflowing on absurd inputs (a handful of ticks holding gigabytes).
int64_t RoundKbps(double kbps) {
  if (!(kbps < 9.0e18)) return INT64_MAX;
  return static_cast<int64_t>(std::llround(kbps));
}

// Raises the HEVC level to what the bitrate needs (and to what the parameter
// sets already claim), and declares the measured frame rate as constant.
Error FixHevc(const mp4Track& video, double old_sec, double fps) {
  mp4Atom* entry = video.SampleEntry();
  if (entry == nullptr) return Error();
  mp4Atom* hvcc = entry->Find("hvcC");
  if (hvcc == nullptr) return Error();
  mp4HvcCInfo info;
  std::vector<mp4HvcCNal> nals;
  Error err = mp4HvcCParse(hvcc->Payload, &info, &nals);
  if (!err.ok()) return Errorf("解析 hvcC 失败: %w", err);

  int64_t kbps = 0;
  if (old_sec > 0) {
    kbps = RoundKbps(static_cast<double>(video.TotalBytes()) * 8 / old_sec / 1000);
  }
  uint8_t level = info.Tier != 0 ? info.LevelIdc : mp4HevcPickLevel(kbps, info.LevelIdc);
  for (const auto& [type, nal_level] : mp4HvcCNalLevels(nals)) {
    level = std::max(level, nal_level);
  }
  Bytes patched;
  err = mp4HvcCPatch(hvcc->Payload, level, 1, fps, &patched);
  if (!err.ok()) return Errorf("改写 hvcC 失败: %w", err);
  hvcc->Payload = std::move(patched);
  return Error();
}

}  // namespace

Error mp4ApplyFix(mp4File* file, bool minimal, bool keep_timescale, uint32_t video_timescale) {
  mp4Track* video = file->Track("video");
  if (video == nullptr) return Error::New("没有视频轨，无法修复");
  if (video->Timescale == 0) return Error::New("视频轨 timescale 为 0");
  // The HEVC step measures the track as it was before re-timing.
  const double old_sec = video->DurationSec();
  const double fps = old_sec > 0 ? static_cast<double>(video->Samples()) / old_sec : 0;

  Error err = FixVideo(video, minimal, keep_timescale, video_timescale);
  if (!err.ok()) return err;
  if (mp4Track* audio = file->Track("audio")) {
    err = FixAudio(audio, minimal, keep_timescale);
    if (!err.ok()) return err;
  }
  if (minimal) return Error();
  return FixHevc(*video, old_sec, fps);
}

void mp4RedistributeZeros(std::vector<uint32_t>* deltas, uint32_t unit) {
  // With a unit of 0 every sample "lends" nothing and every zero stays 0.
  if (unit == 0) return;
  std::vector<uint32_t>& d = *deltas;
  const size_t n = d.size();
  const uint64_t min_donor = uint64_t{2} * unit;
  auto is_donor = [&](size_t k) { return d[k] >= min_donor; };
  // Built only once a zero has no lending neighbour: most recordings never
  // need it.
  std::optional<DonorIndex> index;

  for (size_t i = 0; i < n; i++) {
    if (d[i] != 0) continue;
    size_t donor = n;
    if (i > 0 && is_donor(i - 1)) {
      donor = i - 1;
    } else if (i + 1 < n && is_donor(i + 1)) {
      donor = i + 1;
    } else {
      if (!index) index.emplace(d, min_donor);
      size_t k;
      if (index->Nearest(i, &k)) donor = k;
    }
    d[i] = unit;
    if (donor == n) continue;  // nobody can lend: the track grows by a unit
    d[donor] -= unit;
    if (index && !is_donor(donor)) index->Remove(donor);
  }
}

}  // namespace tavrel
