#include "mp4/rescue.h"

#include <algorithm>
#include <cmath>
#include <deque>
#include <map>

#include "base/text.h"
#include "mp4/probe.h"

namespace tavrel {

namespace {

// How much of the media a reference is tried on before it is chosen; more
// when that much held no audio (a high bitrate, long video chunks).
constexpr int64_t kMatchBytes = int64_t{16} << 20;
constexpr int64_t kMatchBytesMost = int64_t{128} << 20;

// The most samples of one track that lie back to back.
template <typename Sample>
uint64_t LongestRun(const std::vector<Sample>& samples) {
  uint64_t longest = 0, run = 0;
  int64_t next = -1;
  for (const Sample& s : samples) {
    run = s.Off == next ? run + mp4SamplesIn(s) : mp4SamplesIn(s);
    longest = std::max(longest, run);
    next = s.Off + s.Size;
  }
  return longest;
}

// How many samples lie before offset off.
template <typename Sample>
uint64_t CountBefore(const std::vector<Sample>& samples, int64_t off) {
  uint64_t n = 0;
  for (size_t i = 0; i < samples.size() && samples[i].Off < off; i++) n += mp4SamplesIn(samples[i]);
  return n;
}

// The media box's size field: where it lies, and its width.
int64_t SizeFieldOff(const mp4Damaged& d) { return d.MdatHeader == 16 ? d.MdatOff + 8 : d.MdatOff; }
size_t SizeFieldWidth(const mp4Damaged& d) { return d.MdatHeader == 16 ? 8 : 4; }

const uint8_t kMoovType[4] = {'m', 'o', 'o', 'v'};
const uint8_t kFreeType[4] = {'f', 'r', 'e', 'e'};

// Whether f holds want at off.
bool Holds(const File& f, int64_t off, std::span<const uint8_t> want) {
  bool holds = false;
  return mp4HoldsBytes(f, off, want, &holds).ok() && holds;
}

// A rescued file as its record says the rescue left it: the index it wrote
// at the old end, every edit's new bytes in place.  Anything else (the
// record copied into another file, the file changed since) is not a rescue
// that can be taken back.
bool AsRescueLeftIt(const File& f, const mp4File& file, const mp4RescueRecord& r) {
  if (file.MoovOff != r.LenBefore) return false;
  for (const mp4RecordEdit& e : r.Edits) {
    if (!Holds(f, e.Off, e.New)) return false;
  }
  return true;
}

// A rescue that set a damaged index aside left a free box where it was.
int64_t SetAsideIndex(const mp4RescueRecord& r) {
  for (const mp4RecordEdit& e : r.Edits) {
    if (e.Old == Bytes(kMoovType, kMoovType + 4) && e.New == Bytes(kFreeType, kFreeType + 4)) {
      return e.Off - 4;
    }
  }
  return -1;
}

}  // namespace

Error mp4RescueSiteOf(const File& f, mp4RescueSite* site) {
  *site = mp4RescueSite();
  mp4HeadKind kind;
  Error err = mp4ReadDamaged(f, &site->Head, &kind, &site->Why);
  if (!err.ok()) return err;
  if (kind == mp4HeadKind::kOther) return Error();
  if (kind == mp4HeadKind::kDamaged) {
    site->Kind = mp4SiteKind::kCutShort;
    site->MediaEnd = site->Head.FileSize;
    return Error();
  }
  mp4File file;
  err = mp4OpenTailFile(f, "", &file);
  // An index that does not even open is damaged too, where it was found.
  if (!err.ok() && (err.Errno() != 0 || file.MoovOff < 0)) return err;
  const std::string damage = err.ok() ? file.Damage : err.message();
  if (!damage.empty()) {
    site->Kind = mp4SiteKind::kDamagedIndex;
    site->Why = damage;
    site->IndexOff = file.MoovOff;
    // The media box as stored, where it ends before the index; the rest up
    // to the index is no media the recorder wrote.
    const mp4Damaged& d = site->Head;
    if (d.MdatOff <= 0) {
      site->Kind = mp4SiteKind::kOther;
      site->Why = "its index lies before its media";
      return Error();
    }
    const int64_t stored = static_cast<int64_t>(std::min<uint64_t>(d.StoredSize, INT64_MAX));
    site->MediaEnd = stored >= d.MdatHeader && d.MdatOff + stored <= file.MoovOff
                         ? d.MdatOff + stored
                         : file.MoovOff;
    if (site->MediaEnd < d.DataStart) {
      site->Kind = mp4SiteKind::kOther;
      site->Why = "its media box does not end before its index";
    }
    return Error();
  }
  site->Kind = mp4SiteKind::kIntact;
  mp4RescueRecord r;
  if (!mp4FindRescueRecord(*file.Moov, &r) || !AsRescueLeftIt(f, file, r)) return Error();
  site->Kind = mp4SiteKind::kRescued;
  site->Earlier = true;
  site->Record = r;
  site->Head.FileSize = r.LenBefore;
  site->MediaEnd = r.MediaEnd;
  site->IndexOff = SetAsideIndex(r);
  return Error();
}

namespace {

// Seconds of video the reference's recorder writes, on average, between
// two runs of audio; 0 where its tables do not say.
double VideoBetweenAudio(const mp4File& ref) {
  const mp4Track* video = ref.Track("video");
  const mp4Track* audio = ref.Track("audio");
  if (video == nullptr || audio == nullptr) return 0;
  const mp4Atom* stbl = Find(static_cast<const mp4Atom*>(audio->Trak), "mdia/minf/stbl");
  const mp4Atom* offsets = Find(stbl, "stco");
  if (offsets == nullptr) offsets = Find(stbl, "co64");
  if (offsets == nullptr || offsets->Payload.size() < 8) return 0;
  const uint32_t chunks = GetU32(offsets->Payload.data() + 4);
  return chunks == 0 ? 0 : video->DurationSec() / chunks;
}

}  // namespace

Error mp4OpenReference(const std::string& path, mp4Reference* ref) {
  ref->Path = path;
  File f;
  Error err = OpenRead(path, &f);
  if (!err.ok()) return err;
  mp4Damaged d;
  mp4HeadKind kind;
  std::string why;
  err = mp4ReadDamaged(f, &d, &kind, &why);
  if (!err.ok()) return err;
  if (kind == mp4HeadKind::kDamaged) {
    return Error::New("it has no index either: it was cut short too");
  }
  err = mp4OpenTailFile(f, path, &ref->File);
  // The system's words say what went wrong with reading; the index's own
  // diagnosis stays the cause.
  if (!err.ok() && err.Errno() == 0) return Error::Wrapped("its index cannot be read", err);
  if (!err.ok()) return err;
  if (!ref->File.Damage.empty()) return Error::New("its index is damaged too");
  // The reason is the diagnosis's own text; the user is told the verdict.
  if (!mp4Recognize(ref->File, &why)) return Error::New("it is not a Kestrane recording");
  // A rescued index was built by this tool, not written by the device, and
  // the record it carries would pass into the new index.
  mp4RescueRecord earlier;
  if (mp4FindRescueRecord(*ref->File.Moov, &earlier)) {
    return Error::New("its index was rebuilt by a rescue, not written by the device");
  }
  err = mp4StreamOf(ref->File, &ref->Stream);
  if (err.ok()) err = mp4RescueTimingOf(ref->File, ref->Stream, &ref->Timing);
  ref->AudioRun = VideoBetweenAudio(ref->File);
  return err;
}

namespace {

// Bytes of the samples found that end before end.
int64_t ExplainedBefore(const mp4Found& found, int64_t end) {
  int64_t n = 0;
  for (const mp4FoundVideo& v : found.Video) n += v.Off + v.Size <= end ? v.Size : 0;
  for (const mp4FoundAudio& a : found.Audio) n += a.Off + a.Size <= end ? a.Size : 0;
  return n;
}

// The AAC a recorder writes: AAC-LC, mono or stereo, at the usual rates.
std::vector<aacConfig> UsualAac() {
  std::vector<aacConfig> out;
  for (auto [index, rate] : {std::pair<uint8_t, uint32_t>{3, 48000}, {4, 44100}, {5, 32000}}) {
    for (uint8_t channels : {2, 1}) out.push_back({2, index, rate, channels, 1024});
  }
  return out;
}

// Whether the stream, walked with a reference that has no audio, holds AAC
// audio where that walk stopped: with the audio of some usual
// configuration added, the walk finds audio frames and explains more than
// twice as much of the stretch.  *at is where the audio begins.
Error AacWhereVideoStops(const File& f, const mp4RescueSite& site, const mp4Stream& video_only,
                         const mp4Found& without, int64_t stretch, bool* audio, int64_t* at) {
  *audio = false;
  const int64_t start = site.Head.DataStart;
  const int64_t explained = ExplainedBefore(without, start + stretch);
  for (const aacConfig& c : UsualAac()) {
    mp4Stream s = video_only;
    s.HasAudio = true;
    s.AudioFormat = "mp4a";
    s.Audio = c;
    mp4Found with;
    Error err = mp4FindSamples(f, start, site.MediaEnd, s, &with, stretch);
    if (!err.ok()) return err;
    if (!with.Audio.empty() && ExplainedBefore(with, start + stretch) > 2 * explained) {
      *audio = true;
      *at = with.Audio.front().Off;
      return Error();
    }
  }
  return Error();
}

// A recording may be cut before its first run of audio; more video in a
// row than the reference's recorder ever writes between two means there is
// none.
constexpr double kNoAudioAfterSeconds = 2;
constexpr double kNoAudioAfterRuns = 4;

}  // namespace

Error mp4FitReference(const File& f, const mp4RescueSite& site, const mp4Reference* ref,
                      mp4Fit* fit) {
  *fit = mp4Fit();
  Error err;
  const int64_t start = site.Head.DataStart, end = site.MediaEnd;
  mp4Found probe;
  int64_t limit = kMatchBytes;
  for (;; limit *= 2) {
    err = mp4FindSamples(f, start, end, ref->Stream, &probe, limit);
    if (!err.ok()) return err;
    bool walked_all = probe.Stop < start + limit;
    if (!ref->Stream.HasAudio || !probe.Audio.empty() || walked_all || limit >= kMatchBytesMost) {
      break;
    }
  }
  fit->Stretch = std::min(kMatchBytes, end - start);
  fit->Explained = ExplainedBefore(probe, start + fit->Stretch);
  // A reference without audio for a stream with some: each run of audio is
  // a gap to that walk, which may leave out every picture next to one as
  // not proven whole, so the audio is named before the lack of frames.
  if (!ref->Stream.HasAudio && probe.Stop < std::min(end, start + limit)) {
    bool audio = false;
    int64_t at = 0;
    err = AacWhereVideoStops(f, site, ref->Stream, probe, limit, &audio, &at);
    if (!err.ok()) return err;
    if (audio) {
      return Errorf("it has no audio track and the recording has audio: AAC frames from offset "
                    "%s on",
                    mp4Comma(at));
    }
  }
  if (probe.Video.empty()) {
    return Errorf("not one whole video frame walks with its settings at the start of the media "
                  "(%s)",
                  probe.StopWhy);
  }
  if (probe.Contradicts) return Error::New("the parameter sets in the stream differ from its own");
  const mp4RescueTiming& t = ref->Timing;
  const double video_s = static_cast<double>(probe.Video.size()) * t.VideoDelta / t.VideoTimescale;
  if (ref->Stream.HasAudio && probe.Audio.empty()) {
    const double run = ref->AudioRun;
    if (run > 0 && video_s > std::max(kNoAudioAfterSeconds, kNoAudioAfterRuns * run)) {
      return Errorf("it has an audio track and the recording has none: %s s of video were found "
                    "without one audio frame",
                    FormatFixed(video_s, 1));
    }
    // A stream with audio has some within the first stretch, unless the
    // recording stopped before any was written.
    if (probe.Stop < end) {
      return Errorf("the audio does not parse with its audio settings (%s)", probe.StopWhy);
    }
  }
  return mp4CheckAudioPace(probe, ref->Timing, ref->Stream);
}

const mp4Reference* mp4ReferencePool::Get(const std::string& path, Error* err) {
  auto it = known_.find(path);
  if (it == known_.end()) {
    Known k;
    k.Err = mp4OpenReference(path, &k.Ref);
    k.Ref.File = mp4File();
    it = known_.emplace(path, std::move(k)).first;
  }
  *err = it->second.Err;
  return &it->second.Ref;
}

Error mp4PickReference(const File& f, const mp4RescueSite& site,
                       const std::vector<std::string>& candidates, const std::string& skip,
                       mp4ReferencePool* pool, mp4Choice* choice) {
  std::string best, runner_up, closest;
  mp4Fit best_fit, runner_up_fit, closest_fit;
  Error closest_why;  // why the healthy recording that came closest does not fit
  for (const std::string& c : candidates) {
    if (Base(c) == Base(skip)) continue;
    Error err;
    const mp4Reference* r = pool->Get(c, &err);
    if (!err.ok()) continue;
    mp4Fit fit;
    Error why = mp4FitReference(f, site, r, &fit);
    if (!why.ok()) {
      if (closest.empty() || fit.Explained > closest_fit.Explained) {
        closest = c;
        closest_fit = fit;
        closest_why = why;
      }
    } else if (best.empty() || fit.Explained > best_fit.Explained) {
      runner_up = best;
      runner_up_fit = best_fit;
      best = c;
      best_fit = fit;
    } else if (runner_up.empty() || fit.Explained > runner_up_fit.Explained) {
      runner_up = c;
      runner_up_fit = fit;
    }
  }
  if (best.empty()) {
    const std::string why =
        closest.empty() ? "" : Format(" (the closest, %s: %s)", Base(closest), closest_why.message());
    return Errorf(
        "no healthy recording in this folder fits it%s - nothing was written; copy a recording "
        "made by the same device with the same settings next to it, or name one with "
        "--reference FILE",
        why);
  }
  // The index of the one chosen, and only of that one, is read again whole.
  Error err = mp4OpenReference(best, &choice->Ref);
  if (err.ok()) err = mp4FitReference(f, site, &choice->Ref, &choice->Fit);
  if (!err.ok()) return Errorf("the reference %s changed while it was chosen: %w", Base(best), err);
  // One that explains as much agrees: it would give the same samples.
  if (!runner_up.empty() && runner_up_fit.Explained != best_fit.Explained) {
    choice->RunnerUp = runner_up;
    choice->RunnerUpFit = runner_up_fit;
  }
  return Error();
}

// The recorder interleaves the two tracks, so from where the later track
// starts to where the data stops, their times agree within a run of each;
// 44.1 against 48 kHz drifts 9 % apart.  A few per cent are allowed, for
// clocks that are not quite the same.
Error mp4CheckAudioPace(const mp4Found& found, const mp4RescueTiming& t, const mp4Stream& s) {
  if (!s.HasAudio || found.Audio.empty() || found.Video.size() < 2) return Error();
  const double frame = static_cast<double>(t.VideoDelta) / t.VideoTimescale;
  const double audio_frame = static_cast<double>(t.AudioDelta) / t.AudioTimescale;
  const double video_s = static_cast<double>(mp4VideoFrames(found.Video)) * frame;
  const double audio_s = static_cast<double>(mp4AudioSamples(found.Audio)) * audio_frame;
  const double video_lead =
      static_cast<double>(CountBefore(found.Video, found.Audio.front().Off)) * frame;
  const double audio_lead =
      static_cast<double>(CountBefore(found.Audio, found.Video.front().Off)) * audio_frame;
  const double apart = std::fabs((audio_s - audio_lead) - (video_s - video_lead));
  const double slack = static_cast<double>(LongestRun(found.Video) + 1) * frame +
                       static_cast<double>(LongestRun(found.Audio) + 1) * audio_frame;
  const double ratio = audio_s / video_s;
  const bool far_apart = apart > slack && apart > 0.04 * video_s;
  const bool off_pace = video_s >= 2 && (ratio <= 0.8 || ratio >= 1.25);
  if (!far_apart && !off_pace) return Error();
  return Errorf("%s (%.2f)",
                "the audio found does not keep pace with the video at the reference's sample "
                "rate - the reference was made with other settings; nothing was written",
                ratio);
}

Error mp4WalkMedia(const File& f, mp4RescuePlan* p, const ProgressFunc& progress) {
  const int64_t start = p->Site.Head.DataStart, end = p->Site.MediaEnd;
  Error err = mp4FindSamples(f, start, end, p->Ref.Stream, &p->Found, 0, [&](int64_t done) {
    if (progress) progress(done, end - start);
  });
  if (!err.ok()) return err;
  if (p->Found.Video.empty()) {
    return Errorf("%s: %w",
                  "not one complete video frame was found, so it cannot be rescued; nothing was "
                  "written",
                  Error::New(p->Found.StopWhy));
  }
  return mp4CheckAudioPace(p->Found, p->Ref.Timing, p->Ref.Stream);
}

namespace {

// Runs of zeros at least a sector long in [from, to) of f: what a card
// never wrote reads so, where single zeros are part of any media.  Read a
// window at a time; holes are zeros without being read.  *first_other is
// where the first byte outside such a run lies (-1: none).
constexpr int64_t kSector = 512;

Error CountZeros(const File& f, int64_t from, int64_t to, int64_t* zeros, int64_t* first_other) {
  constexpr size_t kWindow = size_t{1} << 20;
  *zeros = 0;
  *first_other = -1;
  int64_t run = 0;  // zeros just before at
  auto end_run = [&](int64_t at) {
    if (run >= kSector) {
      *zeros += run;
    } else if (*first_other < 0 && at - run < to) {
      *first_other = at - run;
    }
    run = 0;
  };
  Bytes buf;
  for (int64_t at = from; at < to;) {
    const int64_t data = std::min(f.DataFrom(at), to);
    run += data - at;
    at = data;
    if (at >= to) break;
    buf.resize(static_cast<size_t>(std::min<int64_t>(to - at, kWindow)));
    size_t got = 0;
    Error err = f.ReadAt(buf.data(), buf.size(), at, &got);
    if (!err.ok()) return err;
    if (got == 0) break;  // shortened since: nothing there to hide
    for (size_t i = 0; i < got; i++) {
      if (buf[i] == 0) {
        run++;
        continue;
      }
      end_run(at + static_cast<int64_t>(i));
      if (*first_other < 0) *first_other = at + static_cast<int64_t>(i);
    }
    at += static_cast<int64_t>(got);
  }
  end_run(to);
  return Error();
}

// A video unit at at whose length runs past end, the end of the media: the
// one the end of the file cut.  Its length must be one a sample of this
// stream could have.
Error CutUnitAt(const File& f, int64_t at, int64_t end, const mp4RescuePlan& p, bool* cut) {
  *cut = false;
  const int64_t L = p.Ref.Stream.LengthSize;
  uint8_t h[5];
  size_t got = 0;
  if (end - at < L + 1) return Error();
  Error err = f.ReadAt(h, static_cast<size_t>(L + 1), at, &got);
  if (!err.ok() || got != static_cast<size_t>(L + 1)) return err;
  uint64_t n = 0;
  for (int64_t i = 0; i < L; i++) n = n << 8 | h[i];
  uint64_t largest = 0;
  for (const mp4FoundVideo& v : p.Found.Video) largest = std::max<uint64_t>(largest, v.Size);
  if (const mp4Track* t = p.Ref.File.Track("video")) {
    for (uint32_t size : t->Sizes) largest = std::max<uint64_t>(largest, size);
  }
  *cut = (h[L] & 0x80) == 0 && n > static_cast<uint64_t>(end - at - L) && n <= 2 * largest;
  return Error();
}

}  // namespace

Error mp4LeftoverOf(const File& f, const mp4RescuePlan& p, mp4Leftover* left) {
  *left = mp4Leftover();
  const mp4Found& found = p.Found;
  const int64_t end = p.Site.MediaEnd;
  // A walk that does not describe its tail stopped where nothing fitted:
  // what it had parsed of an access unit by then is the open sample.
  mp4Gap tail = found.Tail;
  int64_t open = found.OpenBytes;
  const bool described = tail.Len > 0 || found.End >= end;
  if (!described) {
    tail = {found.End, end - found.End, -1};
    open = std::clamp<int64_t>(found.Stop - found.End, 0, tail.Len);
  }
  // Whole pictures left out lie in a gap, between samples (counted with
  // the gaps) or in the tail; the bytes after the last of them in the
  // tail are where a last sample may begin.
  int64_t after = tail.Off + open;
  std::vector<int64_t> pictures_in(found.Gaps.size());
  for (const mp4FoundVideo& v : found.Unplaced) {
    if (v.Off >= tail.Off) {
      left->TailPictures++;
      left->TailPictureBytes += v.Size;
      after = std::max(after, v.Off + int64_t{v.Size});
      continue;
    }
    left->GapPictures++;
    left->GapPictureBytes += v.Size;
    auto g = std::find_if(found.Gaps.begin(), found.Gaps.end(),
                          [&](const mp4Gap& x) { return v.Off >= x.Off && v.Off < x.Off + x.Len; });
    if (g == found.Gaps.end()) {
      left->GapBytes += v.Size;
    } else {
      pictures_in[static_cast<size_t>(g - found.Gaps.begin())] += v.Size;
    }
  }
  for (size_t i = 0; i < found.Gaps.size(); i++) {
    const mp4Gap& g = found.Gaps[i];
    left->Gaps++;
    left->GapBytes += g.Len;
    left->GapZeros += g.ZeroBytes;
    if (g.Len > g.ZeroBytes + pictures_in[i] && left->UnexplainedAt < 0) left->UnexplainedAt = g.Off;
  }
  left->Unexplained = left->GapUnexplained();
  left->TailBytes = tail.Len;
  if (tail.Len == 0) return Error();
  bool cut = false;
  const int64_t tail_end = tail.Off + tail.Len;
  Error err = CutUnitAt(f, after, tail_end, p, &cut);
  if (!err.ok()) return err;
  if (cut) open += tail_end - after;
  left->OpenBytes = open;
  int64_t zeros = tail.ZeroBytes, other_at = -1;
  if (!described) {
    err = CountZeros(f, tail.Off + open, tail_end, &zeros, &other_at);
    if (!err.ok()) return err;
  }
  // The zeros of a unit the end cut are that unit's.
  left->TailZeros = std::min(zeros, tail.Len - open - left->TailPictureBytes);
  const int64_t unexplained = left->TailUnexplained();
  if (unexplained > 0 && left->UnexplainedAt < 0) {
    left->UnexplainedAt = other_at >= 0 ? other_at : tail.Off + open;
  }
  left->Unexplained += unexplained;
  return Error();
}

Error mp4CheckExplained(const mp4Leftover& left) {
  if (left.Unexplained <= kMp4MostUnexplained) return Error();
  return Errorf(
      "%s bytes of the media, from offset %s on, are neither whole samples nor zeros: an index "
      "of what was found would hide them, so nothing was written; rescue it with --copy to see "
      "what was found, or with --force to write it in place anyway",
      mp4Comma(left.Unexplained), mp4Comma(left.UnexplainedAt));
}


namespace {

// The new index read back: it parses whole, lists exactly the samples
// found, each inside the file, and holds the record it was given.
Error Verify(const Bytes& moov, const mp4Found& found, int64_t shift, int64_t file_end,
             const mp4RescueRecord* record) {
  mp4File f;
  f.FileSize = file_end + static_cast<int64_t>(moov.size());
  f.Top = mp4ParseShared(SharedBytes(moov), 0, moov.size());
  if (f.Top.size() != 1 || f.Top[0]->Typ != "moov") {
    return Error::New("the new index is not one moov box");
  }
  f.Moov = f.Top[0].get();
  Error err = mp4CheckIndex(*f.Moov);
  if (err.ok()) err = mp4FinishParse(&f);
  if (!err.ok()) return Errorf("the new index cannot be read back: %w", err);
  const mp4Track* v = f.Track("video");
  const mp4Track* a = f.Track("audio");
  if (v == nullptr || v->Sizes.size() != found.Video.size()) {
    return Error::New("the new index lists another number of video samples than were found");
  }
  if (mp4AudioSamples(found.Audio) != (a == nullptr ? 0 : a->Sizes.size())) {
    return Error::New("the new index lists another number of audio samples than were found");
  }
  size_t i = 0;
  for (uint32_t size : v->Sizes) {
    if (size != found.Video[i++].Size) {
      return Errorf("the new index gives video sample %d another size than was found", i);
    }
  }
  if (a != nullptr) {  // each found piece holds Samples samples of equal size
    size_t piece = 0, n = 0;
    for (uint32_t size : a->Sizes) {
      const mp4FoundAudio& f = found.Audio[piece];
      if (uint64_t{size} * f.Samples != f.Size) {
        return Errorf("the new index gives the samples of audio piece %d another size than "
                      "was found",
                      piece + 1);
      }
      if (++n == f.Samples) piece++, n = 0;
    }
  }
  int64_t last = 0;
  for (const mp4FoundVideo& s : found.Video) last = std::max(last, s.Off + s.Size);
  for (const mp4FoundAudio& s : found.Audio) last = std::max(last, s.Off + s.Size);
  if (last + shift > file_end) {
    return Error::New("a sample of the new index lies past the end of the file");
  }
  mp4RescueRecord back;
  if (record != nullptr &&
      (!mp4FindRescueRecord(*f.Moov, &back) || back.LenBefore != record->LenBefore ||
       back.Edits.size() != record->Edits.size())) {
    return Error::New("the new index does not hold the record of the rescue");
  }
  return Error();
}

// The media the new index describes, from its first sample to its last.
mp4Fingerprint MediaOf(const mp4Found& found) {
  int64_t first = found.End;
  if (!found.Video.empty()) first = std::min(first, found.Video.front().Off);
  if (!found.Audio.empty()) first = std::min(first, found.Audio.front().Off);
  mp4Fingerprint print;
  print.Off = first;
  print.Len = found.End - first;
  return print;
}

// The media box from its header to the old end, which a rescued recording
// cut short holds whole.
uint64_t MediaBoxSize(const mp4Damaged& d) { return static_cast<uint64_t>(d.FileSize - d.MdatOff); }

Error ReadBytes(const File& f, int64_t off, size_t n, Bytes* out) {
  out->resize(n);
  size_t got = 0;
  Error err = f.ReadAt(out->data(), n, off, &got);
  if (!err.ok()) return err;
  if (got != n) return Error::New(kMp4ChangedText);
  return Error();
}

// The edits the rescue makes before the old end, each with the bytes the
// recording held there before any rescue: a recording cut short gets its
// media box's size field, one whose index is damaged has that index set
// aside (its type made free, so that players skip it).
Error RescueEdits(const File& f, const mp4RescueSite& site, std::vector<mp4RecordEdit>* edits) {
  edits->clear();
  mp4RecordEdit e;
  const mp4Damaged& d = site.Head;
  if (site.IndexOff >= 0) {
    e.Off = site.IndexOff + 4;
    e.New.assign(kFreeType, kFreeType + 4);
  } else {
    e.Off = SizeFieldOff(d);
    e.New.resize(SizeFieldWidth(d));
    if (e.New.size() == 8) {
      PutU64(e.New.data(), MediaBoxSize(d));
    } else {
      PutU32(e.New.data(), static_cast<uint32_t>(MediaBoxSize(d)));
    }
  }
  // Bytes an earlier rescue changed are taken from its record.
  const mp4RecordEdit* earlier = nullptr;
  for (const mp4RecordEdit& r : site.Record.Edits) earlier = r.Off == e.Off ? &r : earlier;
  if (site.Earlier && earlier != nullptr && earlier->Old.size() == e.New.size()) {
    e.Old = earlier->Old;
  } else {
    Error err = ReadBytes(f, e.Off, e.New.size(), &e.Old);
    if (!err.ok()) return err;
  }
  if (e.Old != e.New) edits->push_back(std::move(e));
  return Error();
}

// A change and the bytes it views.
struct OwnedChange {
  mp4Change Change;
  std::deque<Bytes> Store;
  std::span<const uint8_t> Keep(Bytes b) {
    Store.push_back(std::move(b));
    return Store.back();
  }
};

// The change that takes f from what it holds now to its bytes before any
// rescue (those of an earlier rescue's record) with edits made and moov
// appended at the old end: a rescue, a rescue done again, or, with neither
// edits nor moov, the undoing of an earlier one.
Error ChangeTo(const File& f, const mp4RescueSite& site, const std::vector<mp4RecordEdit>& edits,
               const Bytes& moov, OwnedChange* out) {
  mp4Change& c = out->Change;
  Error err = f.Size(&c.LenBefore);
  if (!err.ok()) return err;
  const int64_t base = site.Head.FileSize;
  if (c.LenBefore < base) return Error::New(kMp4ChangedText);
  // Every place an edit is made or was made, with the bytes it must hold.
  std::map<int64_t, Bytes> want;
  for (const mp4RecordEdit& e : site.Record.Edits) want[e.Off] = e.Old;
  for (const mp4RecordEdit& e : edits) want[e.Off] = e.New;
  for (const auto& [off, bytes] : want) {
    Bytes now;
    err = ReadBytes(f, off, bytes.size(), &now);
    if (!err.ok()) return err;
    if (now != bytes) c.Edits.push_back({off, out->Keep(std::move(now)), out->Keep(bytes)});
  }
  Bytes tail;
  err = ReadBytes(f, base, static_cast<size_t>(c.LenBefore - base), &tail);
  if (!err.ok()) return err;
  c.LenAfter = base + static_cast<int64_t>(moov.size());
  c.Edits.push_back({base, out->Keep(std::move(tail)), out->Keep(moov)});
  return Error();
}

}  // namespace

Error mp4BuildVerifiedIndex(const File& f, const mp4RescuePlan& p, const std::string& tool,
                            int64_t shift, int64_t file_end, Bytes* moov) {
  const mp4RescueSite& site = p.Site;
  Error err = mp4BuildRescueIndex(p.Ref.File, p.Found, p.Ref.Timing, shift, moov);
  // A copy whose media box header grew moved every byte: no edit of the
  // recording's bytes could take it back, so it carries no record.
  mp4RescueRecord r;
  const bool recorded = shift == 0;
  if (err.ok() && recorded) {
    r.LenBefore = site.Head.FileSize;
    r.MediaStart = site.Head.DataStart;
    r.MediaEnd = site.MediaEnd;
    r.VideoSamples = p.Found.Video.size();
    r.AudioSamples = mp4AudioSamples(p.Found.Audio);
    r.Reference = Base(p.Ref.Path);
    r.Tool = tool;
    err = RescueEdits(f, site, &r.Edits);
    if (err.ok()) err = mp4AppendToMoov(mp4RescueRecordBox(r), moov);
  }
  if (err.ok()) err = Verify(*moov, p.Found, shift, file_end, recorded ? &r : nullptr);
  if (!err.ok()) {
    return Errorf("%s: %w", "the new index did not pass verification - nothing was written", err);
  }
  return Error();
}

bool mp4RescueFitsInPlace(const mp4RescueSite& site) {
  const mp4Damaged& d = site.Head;
  return site.IndexOff >= 0 || d.MdatHeader == 16 || MediaBoxSize(d) <= UINT32_MAX;
}

Error mp4WriteRescue(const mp4Target& target, const mp4RescuePlan& p, const Bytes& moov) {
  if (!mp4RescueFitsInPlace(p.Site)) {
    return Error::New(
        "the media box's 32-bit size field cannot describe more than 4 GiB, so it cannot be "
        "rescued in place - nothing was written; use --copy to write a rescued copy");
  }
  File f;
  Error err = OpenRead(target.Path, &f);
  if (!err.ok()) return err;
  std::vector<mp4RecordEdit> edits;
  OwnedChange change;
  err = RescueEdits(f, p.Site, &edits);
  if (err.ok()) err = ChangeTo(f, p.Site, edits, moov, &change);
  if (!err.ok()) return err;
  // The write holds off other openers only while no other descriptor of
  // the recording is open.
  f.Close();
  change.Change.Op = p.Site.Earlier ? mp4Operation::kRedo : mp4Operation::kRescue;
  change.Change.Media = MediaOf(p.Found);
  return mp4WriteChange(target, change.Change);
}

Error mp4WriteUndo(const mp4Target& target, const mp4RescueSite& site) {
  File f;
  Error err = OpenRead(target.Path, &f);
  if (!err.ok()) return err;
  OwnedChange change;
  err = ChangeTo(f, site, {}, {}, &change);
  if (!err.ok()) return err;
  f.Close();  // as above
  change.Change.Op = mp4Operation::kUndo;
  change.Change.Media.Off = site.Record.MediaStart;
  change.Change.Media.Len = site.Record.MediaEnd - site.Record.MediaStart;
  return mp4WriteChange(target, change.Change);
}

Error mp4RescueCopyPieces(const File& f, const mp4RescuePlan& p, const std::string& tool,
                          const Bytes& in_place, std::vector<mp4CopyPiece>* pieces) {
  const mp4RescueSite& site = p.Site;
  const mp4Damaged& d = site.Head;
  pieces->clear();
  if (!mp4RescueFitsInPlace(site)) {
    // The media box gets a 64-bit header, 8 bytes more, and every offset
    // moves by as many.
    Bytes moov;
    Error err = mp4BuildVerifiedIndex(f, p, tool, 8, d.FileSize + 8, &moov);
    if (!err.ok()) return err;
    Bytes header;
    AppendU32(&header, 1);
    header.insert(header.end(), {'m', 'd', 'a', 't'});
    AppendU64(&header, MediaBoxSize(d) + 8);
    pieces->resize(2);
    (*pieces)[0].Copy = d.MdatOff;
    (*pieces)[0].Literal = header;
    (*pieces)[1].Skip = d.MdatHeader;
    (*pieces)[1].Copy = d.FileSize - d.DataStart;
    (*pieces)[1].Literal = moov;
    return Error();
  }
  std::vector<mp4RecordEdit> edits;
  Error err = RescueEdits(f, site, &edits);
  if (!err.ok()) return err;
  int64_t pos = 0;
  size_t skip = 0;
  for (const mp4RecordEdit& e : edits) {
    pieces->push_back({static_cast<int64_t>(skip), e.Off - pos, e.New});
    pos = e.Off + static_cast<int64_t>(e.New.size());
    skip = e.New.size();
  }
  pieces->push_back({static_cast<int64_t>(skip), d.FileSize - pos, in_place});
  return Error();
}

Error mp4RescueCopyProducer(const File& f, const mp4Target& target, const mp4RescuePlan& p,
                            const std::string& tool, const Bytes& in_place,
                            const ProgressFunc& progress, mp4CopyProducer* produce) {
  std::vector<mp4CopyPiece> pieces;
  Error err = mp4RescueCopyPieces(f, p, tool, in_place, &pieces);
  if (!err.ok()) return err;
  *produce = mp4WriteCopyPieces(target, std::move(pieces), progress);
  return Error();
}

}  // namespace tavrel
