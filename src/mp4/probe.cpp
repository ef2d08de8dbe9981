/*
 * Turns a parsed MP4 file into a diagnosis and writes lists of diagnoses as JSON. mp4DoProbe fills
 * the file-level fields first, then takes each track in turn: mp4ProbeTrack gathers its
 * statistics, and the defect functions judge those figures without going back to the track's
 * tables. Within a track the timing pass comes first, because the audio and video passes compute
 * from the histogram, durations and first delta it stores. Defects are appended through
 * mp4Probe::addDetail, which also decides NeedsFix. The JSON writers at the end read the finished
 * structs and compute nothing new.
 */
#include "mp4/probe.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>

#include "base/json.h"

namespace tavrel {

// ------------------------------------------------------- frame-rate table

namespace {
// Rates are kept as fractions so that 59.94 means 60000/1001 exactly. ProbeRate relies on this
// when it tests whether a timescale can hold the rate in whole ticks.
const mp4FrameRate kFrameRates[] = {
    {"60", 60, 1},    {"59.94", 60000, 1001}, {"50", 50, 1},          {"30", 30, 1},
    {"29.97", 30000, 1001}, {"25", 25, 1},    {"24", 24, 1},          {"23.976", 24000, 1001},
};
}  // namespace

// The span views a static array, so it stays valid for the life of the program.
std::span<const mp4FrameRate> mp4FrameRates() { return kFrameRates; }

// The distance is relative to the row's rate. Neighbours such as 60 and 59.94 lie only 0.1 %
// apart, so both can pass the 0.4 % test and the smaller distance has to decide: 59.95 is about
// 0.08 % from 60 and 0.02 % from 59.94, and snaps to 59.94. A rate of 0 is a full 100 % away from
// each row and gives no result.
std::optional<mp4FrameRate> mp4SnapRate(double fps) {
  std::optional<mp4FrameRate> found;
  double best = DBL_MAX;
  for (const mp4FrameRate& row : kFrameRates) {
    double rate = static_cast<double>(row.Num) / static_cast<double>(row.Den);
    double d = std::fabs(fps - rate) / rate;
    // The strict comparison with best is what keeps the earlier row on a tie. A NaN rate fails
    // both comparisons and so matches nothing.
    if (d < 0.004 && d < best) {
      best = d;
      found = row;
    }
  }
  return found;
}

// ------------------------------------------------------------- recognition

namespace {

// The atom stays owned by file.Top; the pointer must not outlive the file.
const mp4Atom* FirstTop(const mp4File& file, std::string_view type) {
  for (const mp4AtomPtr& a : file.Top) {
    if (a->Typ == type) return a.get();
  }
  return nullptr;
}

// Rules 1 and 2: the device writes major brand "isom" with "qt  " among the
// compatible brands.
bool BrandsMatch(const mp4File& file, std::string* reason) {
  const mp4Atom* ftyp = FirstTop(file, "ftyp");
  // Eight bytes hold the major brand and the minor version; the compatible brands follow from
  // offset 8. A shorter payload is reported the same way as a missing atom.
  if (ftyp == nullptr || ftyp->Payload.size() < 8) {
    *reason = "没有 ftyp 原子";
    return false;
  }
  const SharedBytes& p = ftyp->Payload;
  std::string major(p.begin(), p.begin() + 4);
  std::vector<std::string> compat;
  bool qt = false;
  // Steps through whole four-byte brands. Leftover bytes at the end that do not fill a brand are
  // ignored: a 22-byte payload yields the brands at 8, 12 and 16.
  for (size_t i = 8; i + 4 <= p.size(); i += 4) {
    compat.emplace_back(p.begin() + i, p.begin() + i + 4);
    if (compat.back() == "qt  ") qt = true;
  }
  if (major == "isom" && qt) return true;
  *reason = Format("ftyp 品牌不符(major=%q compat=%v，本机录像应为 isom + \"qt  \")", major,
                   FormatList(compat));
  return false;
}

}  // namespace

// The checks run from the cheapest file-wide rule down to the video codec and stop at the first
// failure, so the reason describes one rule. On success the reason is left empty.
bool mp4Recognize(const mp4File& file, std::string* reason) {
  reason->clear();
  if (!BrandsMatch(file, reason)) return false;
  // A negative MdatOff skips this rule instead of failing it; the track checks below still apply.
  if (file.MdatOff >= 0 && file.MdatOff > file.MoovOff) {
    *reason = "moov 在 mdat 之前(faststart)，本机录像的 moov 在文件尾";
    return false;
  }
  const mp4Track* video = file.Track("video");
  if (video == nullptr) {
    *reason = "没有视频轨";
    return false;
  }
  const mp4Atom* entry = video->SampleEntry();
  if (entry == nullptr) {
    *reason = "视频轨没有 sample entry";
    return false;
  }
  // avc3 is a visual entry the parser knows, but the device never writes it.
  if (entry->Typ == "avc1" || entry->Typ == "hev1" || entry->Typ == "hvc1") return true;
  *reason = Format("视频编码 %q 不是本机录像的 hvc1/avc1", entry->Typ);
  return false;
}

// --------------------------------------------------------- track statistics

namespace {

// One pass over the runs: recorder tables hold about one run for every one
// or two samples, so nothing is expanded to per-sample durations.
void ProbeTiming(const mp4Track& track, mp4TrackProbe* p) {
  // These fields feed the later passes: ProbeAudio needs DeltaHist and FirstDelta, ProbeRate needs
  // Samples and DurSec, and the peak rate in ProbeVideo needs FirstDelta.
  p->Samples = static_cast<int64_t>(track.Samples());
  p->Runs = static_cast<int64_t>(track.Runs.size());
  p->TotalTicks = track.TotalTicks();
  p->DurSec = track.DurationSec();
  p->DeltaHist = mp4SttsHistogram(track.Runs);
  // The first and the last sample's durations; empty runs time no sample.
  const mp4SttsTable& runs = track.Runs;
  for (size_t i = 0; i < runs.size(); i++) {
    if (runs[i].Count == 0) continue;
    p->FirstDelta = runs[i].Delta;
    break;
  }
  // The test compares before it decrements, so the body sees the indices size-1 down to 0 and the
  // unsigned counter does no harm. If there is no run with samples, both deltas stay 0.
  for (size_t i = runs.size(); i-- > 0;) {
    if (runs[i].Count == 0) continue;
    p->LastDelta = runs[i].Delta;
    break;
  }
  // The histogram already tells whether a zero delta occurs, so the index list is built only then.
  // Otherwise ZeroIdx stays absent, which the report writes as null.
  if (p->DeltaHist.count(0) != 0) p->ZeroIdx = track.ZeroDurationIdx();
  p->DupPTS = track.DupPTSCount();
}

// Measures each sample's duration against a nominal 1024 * timescale / sample rate. With both at
// 48000 the nominal is 1024 ticks; with a timescale of 1000 it is 21.33, which no whole delta can
// equal, so NominalCount stays 0. Without a sample rate all four audio fields stay zero, and
// AudioDefects checks for that.
void ProbeAudio(const mp4Track& track, mp4TrackProbe* p) {
  p->SampleRate = track.SampleRate();
  if (p->SampleRate == 0) return;
  p->NominalTick = 1024.0 * p->Timescale / p->SampleRate;
  for (const auto& [delta, count] : p->DeltaHist) {
    // The nominal value is a floating-point quotient, so equality is tested with a tiny tolerance.
    // It is far below one tick and cannot let a neighbouring delta through.
    if (std::fabs(delta - p->NominalTick) < 1e-9) p->NominalCount += count;
  }
  if (p->Timescale != 0) {
    // Positive when the first sample lasts longer than nominal: 2048 ticks against 1024 at a
    // timescale of 48000 gives +21.3 ms.
    p->FirstOffsetMs = (p->FirstDelta - p->NominalTick) / p->Timescale * 1000;
  }
}

// Expects Samples, DurSec and Timescale to be set. A track without duration keeps FPS at 0, which
// snaps to no row, so SnappedRate stays empty and SnapExact false.
void ProbeRate(mp4TrackProbe* p) {
  if (p->DurSec > 0) p->FPS = static_cast<double>(p->Samples) / p->DurSec;
  std::optional<mp4FrameRate> row = mp4SnapRate(p->FPS);
  if (!row) return;
  p->SnappedRate = row->Name;
  double f = static_cast<double>(p->Timescale) * static_cast<double>(row->Den) /
             static_cast<double>(row->Num);
  // One frame lasts timescale * Den / Num ticks, and the rate is exact when that is a whole
  // number. For 59.94 a timescale of 60000 gives 1001 ticks, while 90000 gives 1501.5 and fails.
  p->SnapExact = std::fabs(f - std::round(f)) < 1e-9;
}

// Key frames from stss.  An stss may declare more entries than it holds; the
// declared count is reported and only the entries present mark samples.
void ProbeSync(const mp4Track& track, mp4TrackProbe* p) {
  const mp4Atom* stss = Find(track.Stbl, "stss");
  // The first eight bytes are version, flags and the entry count; without them the key-frame
  // fields all stay zero, PAvg included.
  if (stss == nullptr || stss->Payload.size() < 8) return;
  const uint8_t* b = stss->Payload.data();
  const size_t len = stss->Payload.size();
  uint32_t n = GetU32(b + 4);
  p->KeyFrames = n;
  // Bounds the loops below by what the payload really holds. A count of 10 in a 28-byte payload
  // leaves (28 - 8) / 4 = 5 readable entries.
  uint64_t present = std::min<uint64_t>(n, len >= 8 ? (len - 8) / 4 : 0);
  // Sample numbers of the entries present, zero-based; -1 for entry 0.
  auto at = [&](uint64_t h) { return int64_t{GetU32(b + 8 + 4 * h)} - 1; };
  // The distance between the first two entries stands for the whole track: sample numbers 1 and 31
  // give 30. With fewer than two usable entries it stays 0.
  if (present >= 2 && at(0) >= 0 && at(1) >= 0) p->GOP = at(1) - at(0);
  const mp4SizeTable& sizes = track.Sizes;
  // A sample listed twice is still one key frame: a table in strictly rising
  // order (as every writer stores it) names each sample once; any other is
  // first turned into a set.
  bool rising = true;
  for (uint64_t h = 1; h < present && rising; h++) rising = at(h) > at(h - 1);
  std::vector<bool> marked;
  // The bitmap, one bit a sample, is allocated only for a table out of order; a rising table
  // cannot repeat a sample.
  if (!rising) marked.assign(sizes.size(), false);
  uint64_t sync_sum = 0, sync_n = 0;
  for (uint64_t h = 0; h < present; h++) {
    int64_t idx = at(h);
    // Drops entry 0, which at() turns into -1, and numbers past the last sample. Both would
    // otherwise index outside the size table.
    if (idx < 0 || static_cast<uint64_t>(idx) >= sizes.size()) continue;
    if (!rising) {
      if (marked[idx]) continue;
      marked[idx] = true;
    }
    uint32_t size = sizes[idx];
    sync_sum += size;
    sync_n++;
    p->IDRMax = std::max(p->IDRMax, size);
  }
  // Both subtractions are unsigned. They cannot wrap because each sample was counted at most once
  // and lies inside the size table; dropping the duplicate check above would break that.
  uint64_t other_n = sizes.size() - sync_n;
  uint64_t other_sum = sizes.Sum() - sync_sum;
  // Integer averages, rounded down. A group with no samples keeps 0.
  if (sync_n > 0) p->IDRAvg = sync_sum / sync_n;
  if (other_n > 0) p->PAvg = other_sum / other_n;
}

// HvcC and NalLevels are set together or not at all. When the box is missing or does not parse,
// both stay absent and VideoDefects skips its HEVC checks.
void ProbeHevc(const mp4Atom* entry, mp4TrackProbe* p) {
  const mp4Atom* hvcc = Find(entry, "hvcC");
  if (hvcc == nullptr) return;
  mp4HvcCInfo info;
  std::vector<mp4HvcCNal> nals;
  if (!mp4HvcCParse(hvcc->Payload, &info, &nals).ok()) return;
  p->HvcC = info;
  p->NalLevels = mp4HvcCNalLevels(nals);
}

void ProbeVideo(const mp4Track& track, mp4TrackProbe* p) {
  ProbeRate(p);
  const mp4Atom* entry = track.SampleEntry();
  // Width and height are 16-bit fields at offsets 24 and 26, so the prefix must reach byte 28. A
  // shorter one leaves both at 0.
  if (entry != nullptr && entry->Prefix.size() >= 28) {
    p->Width = GetU16(entry->Prefix.data() + 24);
    p->Height = GetU16(entry->Prefix.data() + 26);
  }
  p->HasCtts = Find(track.Stbl, "ctts") != nullptr;
  ProbeSync(track, p);
  if (p->DurSec > 0) {
    // Megabits a second, averaged over the track, whereas PeakMBps below is in megabytes.
    p->AvgMbps = 8 * static_cast<double>(track.TotalBytes()) / p->DurSec / 1000000;
  }
  if (p->FirstDelta != 0 && p->Timescale != 0) {
    // The rate needed to deliver the largest key frame within the first sample's duration, so
    // ProbeSync must have set IDRMax by now. For 500000 bytes and 3000 ticks at 90000, one
    // thirtieth of a second, it is 15 MB/s.
    p->PeakMBps = p->IDRMax / (static_cast<double>(p->FirstDelta) / p->Timescale) / 1000000;
  }
  ProbeHevc(entry, p);
}

}  // namespace

// Kind and Timescale are filled before the passes that use them. A track that is neither audio nor
// video gets the timing statistics alone.
mp4TrackProbe mp4ProbeTrack(const mp4Track& track) {
  mp4TrackProbe p;
  p.Kind = track.Kind();
  const mp4Atom* entry = track.SampleEntry();
  if (entry != nullptr) p.Format = entry->Typ;
  p.Timescale = track.Timescale;
  ProbeTiming(track, &p);
  if (p.Kind == "audio") ProbeAudio(track, &p);
  if (p.Kind == "video") ProbeVideo(track, &p);
  return p;
}

// ---------------------------------------------------------------- diagnosis

void mp4Probe::addDetail(std::string_view code, std::string_view track, int64_t count, double value,
                         std::string detail) {
  Defects.push_back(
      mp4Defect{std::string(code), std::string(track), count, value, std::move(detail)});
  // NeedsFix is only ever raised here, so one defect that is not cosmetic is enough and later
  // cosmetic ones do not clear it.
  if (!mp4Cosmetic(code)) NeedsFix = true;
}

// Points into Tracks, so appending a track can leave the pointer dangling.
const mp4TrackProbe* mp4Probe::Track(std::string_view kind) const {
  for (const mp4TrackProbe& t : Tracks) {
    if (t.Kind == kind) return &t;
  }
  return nullptr;
}

// Several tracks may each add a defect with the same code; this finds the first. The pointer does
// not survive a further add.
const mp4Defect* mp4Probe::Defect(std::string_view code) const {
  for (const mp4Defect& d : Defects) {
    if (d.Code == code) return &d;
  }
  return nullptr;
}

// A new defect code counts as needing a fix unless it is listed here.
bool mp4Cosmetic(std::string_view code) {
  return code == "meta_no_creation_time" || code == "meta_no_udta";
}

namespace {

void TimingDefects(const mp4TrackProbe& t, mp4Probe* p) {
  if (t.ZeroIdx && !t.ZeroIdx->empty()) {
    const std::vector<int64_t>& z = *t.ZeroIdx;
    int64_t n = static_cast<int64_t>(z.size());
    // Indices are zero-based, so the final sample is Samples - 1. Comparing just the last index is
    // enough as long as the list is in rising order.
    const char* last = z.back() == t.Samples - 1 ? "，含末样本" : "";
    p->add("zero_duration", t.Kind, n, 0, "%s 轨有 %d 个零时长样本(MP4 非法)%s", t.Kind, n, last);
  }
  if (t.DupPTS > 0) {
    p->add("dup_pts", t.Kind, t.DupPTS, 0, "%s 轨有 %d 组重复 PTS", t.Kind, t.DupPTS);
  }
}

void AudioDefects(const mp4TrackProbe& t, mp4Probe* p) {
  uint32_t ts = t.Timescale;
  // A mismatch here usually brings audio_frame_len with it when the nominal tick is not whole:
  // 1000 against 48000 raises both, with every sample counted as off nominal.
  if (t.SampleRate != 0 && t.SampleRate != ts) {
    p->add("audio_timescale", "audio", ts, t.SampleRate,
           "audio mdhd.timescale=%d 与 stsd 声明的采样率 %d 不一致", ts, t.SampleRate);
  }
  if (t.SampleRate != 0 && t.NominalCount < t.Samples) {
    p->add("audio_frame_len", "audio", t.Samples - t.NominalCount, t.NominalTick,
           "audio 只有 %d/%d 帧是标称 %.0f tick", t.NominalCount, t.Samples, t.NominalTick);
  }
  // Offsets up to one millisecond either way are tolerated. At 48000 a first delta of 1040 is 0.33
  // ms off and passes, while 2048 is 21.3 ms off and is reported.
  if (t.FirstOffsetMs > 1 || t.FirstOffsetMs < -1) {
    p->add("audio_first_sample", "audio", t.FirstDelta, t.FirstOffsetMs,
           "audio 首样本时长 %d(标称 %.0f) —— 造成固定音画偏移 %+.1f ms", t.FirstDelta,
           t.NominalTick, t.FirstOffsetMs);
  }
}

void LevelLow(const mp4HvcCInfo& h, double avg_mbps, mp4Probe* p) {
  int64_t limit = 0;
  // Judges Tier 0 alone, and only levels for which a limit is known; anything else is left without
  // a verdict.
  if (h.Tier != 0 || !mp4HevcLevelLimit(h.LevelIdc, &limit)) return;
  double kbps = avg_mbps * 1000;
  // The average rate is compared, in kbps. Against a limit of 20000, an average of 25 Mbps is
  // 25000 and gives a ratio of 1.25, stored as the defect's value; a rate equal to the limit
  // passes.
  if (!(kbps > static_cast<double>(limit))) return;
  double ratio = kbps / static_cast<double>(limit);
  // Beyond every cap anyway; llround is only defined inside int64 range.
  int64_t needed = kbps < 9e18 ? std::llround(kbps) : INT64_MAX;
  uint8_t suggest = mp4HevcPickLevel(needed, h.LevelIdc);
  p->add("hevc_level_low", "video", h.LevelIdc, ratio,
         "HEVC level 声明过低:Main %s(上限 %d kbps)承载 %.0f kbps，超 %.2fx，应声明 %s",
         mp4HevcLevelName(h.LevelIdc), limit, kbps, ratio, mp4HevcLevelName(suggest));
}

void VideoDefects(const mp4TrackProbe& t, mp4Probe* p) {
  uint32_t ts = t.Timescale;
  if (ts <= 1000) {
    // Never infinite: opening refuses a video track whose timescale is 0.
    double ms = 1000.0 / ts;
    p->add("video_timescale_coarse", "video", ts, ms,
           "video mdhd.timescale=%d 过粗(1 tick=%.3f ms，无法表达亚帧抖动)", ts, ms);
  }
  // An empty SnappedRate means the measured rate is near no table row, so there is no rate to hold
  // the timescale against.
  if (!t.SnappedRate.empty() && !t.SnapExact) {
    p->add("timescale_cannot_rate", "video", ts, t.FPS,
           "timescale=%d 无法整除表达该内容的帧率 %s，结构上注定要抖动", ts, t.SnappedRate);
  }
  // The timescale checks above apply to any video codec; from here on a parsed hvcC is required.
  if (!t.HvcC) return;
  const mp4HvcCInfo& h = *t.HvcC;
  LevelLow(h, t.AvgMbps, p);
  // Ascending NAL type: when VPS and SPS both disagree, the VPS is named.
  if (t.NalLevels) {
    // Stops at the first level that differs from the header, so a track gets at most one such
    // defect however many NAL types disagree.
    for (const auto& [type, level] : *t.NalLevels) {
      if (level == h.LevelIdc) continue;
      p->add("hevc_level_mismatch", "video", level, 0,
             "hvcC 头 level_idc=%d 与码流 NAL(type %d) 内嵌的 %d 互相矛盾", h.LevelIdc, type,
             level);
      break;
    }
  }
  // Zero in these two header fields leaves the frame rate undeclared. Neither code is cosmetic, so
  // each one alone sets NeedsFix.
  if (h.ConstantFrameRate == 0) {
    p->add("hevc_cfr_undeclared", "video", 0, 0, "hvcC.constantFrameRate=0(未声明)");
  }
  if (h.AvgFrameRate == 0) {
    p->add("hevc_avgfps_undeclared", "video", 0, 0, "hvcC.avgFrameRate=0(未声明)");
  }
}

}  // namespace

// No defect is added, so NeedsFix stays false here; callers have to look at CutShort to tell this
// record from that of a sound file.
mp4Probe mp4CutShortProbe(const std::string& path, const mp4Damaged& d,
                          const std::string& sha256) {
  mp4Probe p;
  p.Path = path;
  p.Size = d.FileSize;
  p.SHA256 = sha256;
  // The media runs to the end of the file, whatever its size field says.
  p.Layout.push_back(Format("mdat@%d(%d)", d.MdatOff, d.FileSize - d.MdatOff));
  p.CutShort = true;
  return p;
}

mp4Probe mp4DoProbe(const mp4File& file, int64_t size, const std::string& sha256) {
  mp4Probe p;
  p.Path = file.Path;
  p.Size = size;
  p.SHA256 = sha256;
  p.MoovOff = file.MoovOff;
  // The media box is listed before moov whatever their order in the file, so the order must be
  // read from the offsets in the text.
  if (file.MdatOff >= 0) {
    p.Layout.push_back(Format("mdat@%d(%d)", file.MdatOff, file.MdatEnd - file.MdatOff));
  }
  uint64_t moov_size = file.Moov != nullptr ? file.Moov->Size() : 0;
  p.Layout.push_back(Format("moov@%d(%d)", file.MoovOff, moov_size));
  // The position of moov as a percentage of the file: offset 990 in 1000 bytes gives 99. The size
  // test avoids a division by zero.
  if (size > 0) p.MoovPct = 100 * static_cast<double>(file.MoovOff) / static_cast<double>(size);
  file.MvhdTimescaleDuration(&p.MvhdTS, &p.MvhdDur);
  p.MvhdZero = file.MvhdCreationZero();
  p.NoUdta = Find(file.Moov, "udta") == nullptr;
  std::string reason;
  // Only the verdict is kept and the reason is dropped. A file that is not recognized still goes
  // through the whole diagnosis below.
  p.Recognized = mp4Recognize(file, &reason);
  p.IndexDamage = file.Damage;
  mp4RescueRecord rescue;
  if (file.Moov != nullptr && mp4FindRescueRecord(*file.Moov, &rescue)) p.Rescue = rescue;

  if (p.MvhdZero) {
    p.add("meta_no_creation_time", "", 0, 0, "mvhd creation/modification 为 0(未回填时间)");
  }
  if (p.NoUdta) p.add("meta_no_udta", "", 0, 0, "moov 无 udta/meta(无 muxer 标识)");

  for (const mp4Track& track : file.Tracks) {
    p.Tracks.push_back(mp4ProbeTrack(track));
    // This reference holds only until the next push_back to Tracks. The defect functions append to
    // Defects, a separate vector, so it stays valid through this pass.
    const mp4TrackProbe& t = p.Tracks.back();
    // Remembers where this track's defects begin, so that the loop below can tag them with its
    // index. The defect functions know just the kind, which cannot tell two audio tracks apart.
    const size_t first = p.Defects.size();
    TimingDefects(t, &p);
    if (t.Kind == "audio") AudioDefects(t, &p);
    if (t.Kind == "video") VideoDefects(t, &p);
    for (size_t i = first; i < p.Defects.size(); i++) {
      p.Defects[i].TrackIndex = static_cast<int64_t>(p.Tracks.size()) - 1;
    }
  }

  const mp4Track* video = file.Track("video");
  const mp4Track* audio = file.Track("audio");
  if (video != nullptr && audio != nullptr) {
    // Positive when the video outlasts the audio: 10 s against 9.5 s gives 500. It stays 0 when
    // either track is missing.
    p.AVGapMs = (video->DurationSec() - audio->DurationSec()) * 1000;
  }
  return p;
}

// -------------------------------------------------------------- JSON report

namespace {

// Map keys are written as decimal strings and sorted as strings, so "1001"
// precedes "999".
template <typename K, typename V>
void WriteNumberMap(const std::map<K, V>& m, JsonWriter* w) {
  // The map iterates in numeric order, so the entries are copied out and sorted again under their
  // string keys.
  std::vector<std::pair<std::string, int64_t>> items;
  items.reserve(m.size());
  for (const auto& [k, v] : m) items.emplace_back(std::to_string(k), static_cast<int64_t>(v));
  std::sort(items.begin(), items.end());
  w->BeginObject();
  for (const auto& [k, v] : items) {
    w->Key(k);
    w->Int(v);
  }
  w->EndObject();
}

void WriteHvcC(const mp4HvcCInfo& h, JsonWriter* w) {
  w->BeginObject();
  w->Key("ProfileSpace");
  w->Uint(h.ProfileSpace);
  w->Key("Tier");
  w->Uint(h.Tier);
  w->Key("ProfileIdc");
  w->Uint(h.ProfileIdc);
  w->Key("LevelIdc");
  w->Uint(h.LevelIdc);
  w->Key("AvgFrameRate");
  w->Uint(h.AvgFrameRate);
  w->Key("ConstantFrameRate");
  w->Uint(h.ConstantFrameRate);
  w->Key("NumTemporalLayers");
  w->Uint(h.NumTemporalLayers);
  w->Key("LengthSize");
  w->Uint(h.LengthSize);
  w->EndObject();
}

// Writes the same keys for every kind of track, so an audio track shows zero video fields and the
// reverse. Absent optionals become null and are not left out.
void WriteTrack(const mp4TrackProbe& t, JsonWriter* w) {
  w->BeginObject();
  w->Key("Kind");
  w->String(t.Kind);
  w->Key("Format");
  w->String(t.Format);
  w->Key("Timescale");
  w->Uint(t.Timescale);
  w->Key("Samples");
  w->Int(t.Samples);
  w->Key("Runs");
  w->Int(t.Runs);
  w->Key("TotalTicks");
  w->Uint(t.TotalTicks);
  w->Key("DurSec");
  w->Double(t.DurSec);
  w->Key("DeltaHist");
  WriteNumberMap(t.DeltaHist, w);
  w->Key("ZeroIdx");
  // Tests whether the list is present, not whether it is empty: a present list without entries
  // would be written as [].
  if (t.ZeroIdx) {
    w->BeginArray();
    for (int64_t i : *t.ZeroIdx) w->Int(i);
    w->EndArray();
  } else {
    w->Null();
  }
  w->Key("DupPTS");
  w->Int(t.DupPTS);
  w->Key("FirstDelta");
  w->Uint(t.FirstDelta);
  w->Key("LastDelta");
  w->Uint(t.LastDelta);
  w->Key("FPS");
  w->Double(t.FPS);
  w->Key("SnappedRate");
  w->String(t.SnappedRate);
  w->Key("SnapExact");
  w->Bool(t.SnapExact);
  w->Key("Width");
  w->Int(t.Width);
  w->Key("Height");
  w->Int(t.Height);
  w->Key("KeyFrames");
  w->Int(t.KeyFrames);
  w->Key("GOP");
  w->Int(t.GOP);
  w->Key("IDRAvg");
  w->Uint(t.IDRAvg);
  w->Key("IDRMax");
  w->Uint(t.IDRMax);
  w->Key("PAvg");
  w->Uint(t.PAvg);
  w->Key("AvgMbps");
  w->Double(t.AvgMbps);
  w->Key("PeakMBps");
  w->Double(t.PeakMBps);
  w->Key("HasCtts");
  w->Bool(t.HasCtts);
  w->Key("HvcC");
  if (t.HvcC) {
    WriteHvcC(*t.HvcC, w);
  } else {
    w->Null();
  }
  w->Key("NalLevels");
  if (t.NalLevels) {
    WriteNumberMap(*t.NalLevels, w);
  } else {
    w->Null();
  }
  w->Key("SampleRate");
  w->Uint(t.SampleRate);
  w->Key("NominalTick");
  w->Double(t.NominalTick);
  w->Key("NominalCount");
  w->Int(t.NominalCount);
  w->Key("FirstOffsetMs");
  w->Double(t.FirstOffsetMs);
  w->EndObject();
}

void WriteDefect(const mp4Defect& d, JsonWriter* w) {
  w->BeginObject();
  w->Key("Code");
  w->String(d.Code);
  w->Key("Track");
  w->String(d.Track);
  w->Key("Count");
  w->Int(d.Count);
  w->Key("Value");
  w->Double(d.Value);
  w->Key("Detail");
  w->String(d.Detail);
  w->EndObject();
}

void WriteProbe(const mp4Probe& p, JsonWriter* w) {
  w->BeginObject();
  w->Key("Path");
  w->String(p.Path);
  w->Key("Size");
  w->Int(p.Size);
  w->Key("SHA256");
  w->String(p.SHA256);
  // An empty list is an absent one, as for Tracks and Defects.
  w->Key("Layout");
  if (p.Layout.empty()) {
    w->Null();
  } else {
    w->BeginArray();
    for (const std::string& s : p.Layout) w->String(s);
    w->EndArray();
  }
  w->Key("MoovOff");
  w->Int(p.MoovOff);
  w->Key("MoovPct");
  w->Double(p.MoovPct);
  w->Key("MvhdTS");
  w->Uint(p.MvhdTS);
  w->Key("MvhdDur");
  w->Uint(p.MvhdDur);
  w->Key("MvhdZero");
  w->Bool(p.MvhdZero);
  w->Key("NoUdta");
  w->Bool(p.NoUdta);
  w->Key("Recognized");
  w->Bool(p.Recognized);
  w->Key("Tracks");
  if (p.Tracks.empty()) {
    w->Null();
  } else {
    w->BeginArray();
    for (const mp4TrackProbe& t : p.Tracks) WriteTrack(t, w);
    w->EndArray();
  }
  w->Key("AVGapMs");
  w->Double(p.AVGapMs);
  w->Key("Defects");
  if (p.Defects.empty()) {
    w->Null();
  } else {
    w->BeginArray();
    for (const mp4Defect& d : p.Defects) WriteDefect(d, w);
    w->EndArray();
  }
  w->Key("NeedsFix");
  w->Bool(p.NeedsFix);
  // The keys up to NeedsFix appear in every record; each one from here on appears only when it has
  // something to tell, so readers must treat it as optional.
  if (p.CutShort) {
    w->Key("CutShort");
    w->Bool(true);
  }
  if (!p.IndexDamage.empty()) {
    w->Key("IndexDamage");
    w->String(p.IndexDamage);
  }
  if (p.JournalPending) {
    w->Key("JournalPending");
    w->Bool(true);
  }
  // Some keys differ from the field names: LengthBefore is LenBefore, and the two frame counts
  // come from VideoSamples and AudioSamples.
  if (p.Rescue) {
    w->Key("Rescue");
    w->BeginObject();
    w->Key("Tool");
    w->String(p.Rescue->Tool);
    w->Key("Reference");
    w->String(p.Rescue->Reference);
    w->Key("LengthBefore");
    w->Int(p.Rescue->LenBefore);
    w->Key("VideoFrames");
    w->Uint(p.Rescue->VideoSamples);
    w->Key("AudioFrames");
    w->Uint(p.Rescue->AudioSamples);
    w->EndObject();
  }
  w->EndObject();
}

}  // namespace

Error mp4ProbesJSON(const std::vector<mp4Probe>& probes, std::string* out) {
  if (probes.empty()) {
    *out = "null\n";
    return Error();
  }
  JsonWriter w;
  w.BeginArray();
  for (const mp4Probe& p : probes) WriteProbe(p, &w);
  w.EndArray();
  // The write functions return nothing, so their failures are collected in the writer and checked
  // once here. This must come before the assignment, which leaves *out untouched on failure.
  if (!w.error().ok()) return w.error();
  *out = w.text() + "\n";
  return Error();
}

}  // namespace tavrel
