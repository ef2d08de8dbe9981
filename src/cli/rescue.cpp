// tavrel rescue: gives back recordings cut short by a power loss.
//
// Per file: complete an interrupted earlier write, read the head (a
// recording cut short has media data and no index), find a reference (named,
// or a healthy recording in the same folder that the stream agrees with),
// walk the media once to find every whole sample, build the index the
// recorder would have written, verify it, and only then write: in place
// (the media box's size field and the index appended, through the journal),
// or as NAME.rescued.mp4 beside the recording.

#include <algorithm>
#include <cmath>

#include "base/text.h"
#include "cli/commands.h"
#include "cli/options.h"
#include "cli/rescue_report.h"
#include "cli/ui_client.h"
#include "mp4/atomic.h"
#include "mp4/damaged.h"
#include "mp4/media_walk.h"
#include "mp4/probe.h"
#include "mp4/rescue_index.h"
#include "mp4/tail.h"
#include "platform/console.h"
#include "platform/fs.h"
#include "platform/interrupt.h"

namespace tavrel {

namespace {

// How much of the media a reference is tried on before it is chosen; more
// when that much held no audio (a high bitrate, long video chunks).
constexpr int64_t kMatchBytes = int64_t{16} << 20;
constexpr int64_t kMatchBytesMost = int64_t{128} << 20;

enum Outcome { kFailed = 0, kRescued = 1, kLeft = 2 };

// Where one file's report goes: lines for a person, or its record (--json).
struct Teller {
  bool json = false;
  RescueRecord* rec = nullptr;
  void Say(const std::string& line) const {
    if (!json) WriteStdout(line + "\n");
  }
};

// NAME.rescued.mp4, beside the recording or in the output folder.
std::string RescuedPathFor(const std::string& path, const std::string& out_dir) {
  return copyPathFor(path, out_dir, ".rescued");
}

// What a run was asked to do with each file.
struct Options {
  std::string reference;
  bool named = false;  // files named one by one, not found in folders
  bool preview = false;
  bool copy = false;
  bool json = false;   // records on stdout in place of the lines
  CopyPlace place;     // where copies go
};

struct Reference {
  std::string Path;
  mp4File File;
  mp4Stream Stream;
};

Error CheckAudioPace(const mp4Found& found, const mp4RescueTiming& t, const mp4Stream& s);

// Whether ref can describe the stream that starts at d.DataStart: the
// first stretch of media must walk with its parameters, its audio at the
// reference's pace.
Error Fits(const ::tavrel::File& f, const mp4Damaged& d, Reference* ref) {
  if (!ref->File.Damage.empty()) return Errorf("它的索引也损坏了(%s)", ref->File.Damage);
  std::string reason;
  if (!mp4Recognize(ref->File, &reason)) return Errorf("它不是本机录像(%s)", reason);
  Error err = mp4StreamOf(ref->File, &ref->Stream);
  if (!err.ok()) return err;
  mp4Found probe;
  for (int64_t limit = kMatchBytes;; limit *= 2) {
    err = mp4FindSamples(f, d.DataStart, d.FileSize, ref->Stream, &probe, limit);
    if (!err.ok()) return err;
    bool walked_all = probe.Stop < d.DataStart + limit;
    if (!ref->Stream.HasAudio || !probe.Audio.empty() || walked_all || limit >= kMatchBytesMost) {
      break;
    }
  }
  if (probe.Video.empty()) return Errorf("开头找不到一个完整的视频样本(%s)", probe.StopWhy);
  if (probe.Contradicts) return Error::New("流里的参数集与它的不同");
  // A stream with audio has some within the first stretch, unless the
  // recording stopped before any was written.
  if (ref->Stream.HasAudio && probe.Audio.empty() && probe.Stop < d.FileSize) {
    return Errorf("音频帧按它的配置解析不了(%s)", probe.StopWhy);
  }
  mp4RescueTiming timing;
  err = mp4RescueTimingOf(ref->File, ref->Stream, &timing);
  if (err.ok()) err = CheckAudioPace(probe, timing, ref->Stream);
  return err;
}

Error OpenReference(const std::string& path, Reference* ref) {
  ref->Path = path;
  ::tavrel::File f;
  Error err = OpenRead(path, &f);
  if (!err.ok()) return err;
  mp4Damaged d;
  mp4HeadKind kind;
  std::string why;
  err = mp4ReadDamaged(f, &d, &kind, &why);
  if (!err.ok()) return err;
  if (kind == mp4HeadKind::kDamaged) return Error::New("它自己也没有索引");
  return mp4OpenTailFile(f, path, &ref->File);
}

// The reference a run was given, or the first healthy recording in the
// same folder that the stream agrees with.
Error PickReference(const std::string& path, const std::string& named, const ::tavrel::File& f,
                    const mp4Damaged& d, Reference* ref) {
  if (!named.empty()) {
    Error err = OpenReference(named, ref);
    if (err.ok()) err = Fits(f, d, ref);
    if (!err.ok()) {
      return Errorf("the reference %s does not fit this recording: %w", Base(named), err);
    }
    return Error();
  }
  std::vector<std::string> candidates;
  Unreadable unread;
  Error err = collectFiles({Dir(path)}, false, &candidates, &unread);
  if (!err.ok()) return err;
  for (const std::string& c : candidates) {
    if (Base(c) == Base(path)) continue;
    Reference r;
    if (!OpenReference(c, &r).ok() || !Fits(f, d, &r).ok()) continue;
    *ref = std::move(r);
    return Error();
  }
  return Error::New(
      "no healthy recording in this folder fits it - nothing was written; copy a recording "
      "made by the same device with the same settings next to it, or name one with "
      "--reference FILE");
}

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

// The audio must keep pace with the video: another sample rate in the
// reference would give it another length.  The recorder interleaves the
// two, so from where the later track starts to where the data stops, their
// times agree within a run of each; 44.1 against 48 kHz drifts 9 % apart.
// A few per cent are allowed, for clocks that are not quite the same.
Error CheckAudioPace(const mp4Found& found, const mp4RescueTiming& t, const mp4Stream& s) {
  if (!s.HasAudio || found.Audio.empty() || found.Video.size() < 2) return Error();
  const double frame = static_cast<double>(t.VideoDelta) / t.VideoTimescale;
  const double audio_frame = static_cast<double>(t.AudioDelta) / t.AudioTimescale;
  const double video_s = static_cast<double>(found.Video.size()) * frame;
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

// The new index read back: it parses whole and lists exactly the samples
// found, each inside the file.
Error Verify(const Bytes& moov, const mp4Found& found, int64_t shift, int64_t file_end) {
  mp4File f;
  f.FileSize = file_end + static_cast<int64_t>(moov.size());
  f.Top = mp4ParseShared(SharedBytes(moov), 0, moov.size());
  if (f.Top.size() != 1 || f.Top[0]->Typ != "moov") return Error::New("新索引不是一个 moov");
  f.Moov = f.Top[0].get();
  Error err = mp4CheckIndex(*f.Moov);
  if (err.ok()) err = mp4FinishParse(&f);
  if (!err.ok()) return Errorf("新索引读不回来: %w", err);
  const mp4Track* v = f.Track("video");
  const mp4Track* a = f.Track("audio");
  if (v == nullptr || v->Sizes.size() != found.Video.size()) return Error::New("新索引的视频样本数不符");
  if (mp4AudioSamples(found.Audio) != (a == nullptr ? 0 : a->Sizes.size())) {
    return Error::New("新索引的音频样本数不符");
  }
  size_t i = 0;
  for (uint32_t size : v->Sizes) {
    if (size != found.Video[i++].Size) return Errorf("新索引第 %d 个视频样本大小不符", i);
  }
  if (a != nullptr) {  // each found piece holds Samples samples of equal size
    size_t piece = 0, n = 0;
    for (uint32_t size : a->Sizes) {
      const mp4FoundAudio& f = found.Audio[piece];
      if (uint64_t{size} * f.Samples != f.Size) return Errorf("新索引第 %d 段音频的样本大小不符", piece + 1);
      if (++n == f.Samples) piece++, n = 0;
    }
  }
  int64_t last = 0;
  for (const mp4FoundVideo& s : found.Video) last = std::max(last, s.Off + s.Size);
  for (const mp4FoundAudio& s : found.Audio) last = std::max(last, s.Off + s.Size);
  if (last + shift > file_end) return Error::New("有样本超出文件末尾");
  return Error();
}

struct Plan {
  mp4Damaged Head;
  Reference Ref;
  mp4Found Found;
  mp4RescueTiming Timing;
};

void Report(const Plan& p, double seconds, const Teller& t) {
  RescueRecord& r = *t.rec;
  r.Reference = p.Ref.Path;
  r.Walked = true;
  r.VideoFrames = p.Found.Video.size();
  r.AudioFrames = mp4AudioSamples(p.Found.Audio);
  r.Seconds = seconds;
  r.UnindexedBytes = std::max<int64_t>(p.Head.FileSize - p.Found.End, 0);
  t.Say(Format("  Cut short: no index. Found %s of video (%s)%s.", humanDuration(seconds),
             plural(static_cast<int64_t>(p.Found.Video.size()), "frame", "frames"),
             p.Found.Audio.empty()
                 ? std::string()
                 : " and " + plural(static_cast<int64_t>(r.AudioFrames), "audio frame",
                                    "audio frames")));
  t.Say("  Reference: " + Base(p.Ref.Path));
  if (r.UnindexedBytes > 0) {
    t.Say(Format("  Left unindexed at the end: %s bytes (not whole samples)",
                 mp4Comma(r.UnindexedBytes)));
  }
}

// In place: the media box's size field describes the data up to the current
// end, and the index follows it.  Nothing else changes.
Error WriteInPlace(const mp4Target& target, const Plan& p, const Bytes& moov) {
  const mp4Damaged& d = p.Head;
  const uint64_t size = static_cast<uint64_t>(d.FileSize - d.MdatOff);
  if (d.MdatHeader == 8 && size > UINT32_MAX) {
    return Error::New(
        "the media box's 32-bit size field cannot describe more than 4 GiB, so it cannot be "
        "rescued in place - nothing was written; use --copy to write a rescued copy");
  }
  ::tavrel::File f;
  Error err = OpenRead(target.Path, &f);
  if (!err.ok()) return err;
  const int64_t field = d.MdatHeader == 16 ? d.MdatOff + 8 : d.MdatOff;
  const size_t width = d.MdatHeader == 16 ? 8 : 4;
  Bytes old(width);
  size_t got = 0;
  err = f.ReadAt(old.data(), width, field, &got);
  if (!err.ok()) return err;
  if (got != width) return Error::New(kMp4ChangedText);
  // The write holds off other openers only while no other descriptor of
  // the recording is open.
  f.Close();
  Bytes now(width);
  if (width == 8) {
    PutU64(now.data(), size);
  } else {
    PutU32(now.data(), static_cast<uint32_t>(size));
  }
  mp4Change change;
  change.LenBefore = d.FileSize;
  change.LenAfter = d.FileSize + static_cast<int64_t>(moov.size());
  if (old != now) change.Edits.push_back({field, old, now});
  change.Edits.push_back({d.FileSize, {}, moov});
  return mp4WriteChange(target, change);
}

// The copy: the same bytes as the in-place rescue leaves, except where the
// size field cannot describe the data: then the media box gets a 64-bit
// header, and every offset moves by its 8 more bytes.
// in_place is the index already built and verified for the offsets as they
// are; it is rebuilt only when the header grows and every offset moves.
Error WriteCopy(const std::string& dst, const mp4Target& target, const FileInfo& seen,
                const Plan& p, const Bytes& in_place, Progress* progress, CopyPlace* place,
                const Teller& t) {
  const mp4Damaged& d = p.Head;
  const uint64_t size = static_cast<uint64_t>(d.FileSize - d.MdatOff);
  const bool grow = d.MdatHeader == 8 && size > UINT32_MAX;
  Bytes moov;
  Error err;
  if (grow) {
    err = mp4BuildRescueIndex(p.Ref.File, p.Found, p.Timing, 8, &moov);
    if (err.ok()) err = Verify(moov, p.Found, 8, d.FileSize + 8);
    if (!err.ok()) return err;
  } else {
    moov = in_place;
  }
  Bytes header;
  if (grow || d.MdatHeader == 16) {
    AppendU32(&header, 1);
    header.insert(header.end(), {'m', 'd', 'a', 't'});
    AppendU64(&header, size + (grow ? 8 : 0));
  } else {
    AppendU32(&header, static_cast<uint32_t>(size));
    header.insert(header.end(), {'m', 'd', 'a', 't'});
  }
  std::vector<mp4CopyPiece> pieces(3);
  pieces[0].Copy = d.MdatOff;
  pieces[0].Literal = header;
  pieces[1].Skip = d.MdatHeader;
  pieces[1].Copy = d.FileSize - d.DataStart;
  pieces[1].Literal = moov;
  pieces.resize(2);
  err = CheckNotOthersCopy(dst, seen, place);
  if (!err.ok()) return err;
  ProgressFunc told = progress != nullptr ? progress->Func() : nullptr;
  auto written = [&] {
    if (progress != nullptr) progress->End();
    const std::string name = place->dir.empty() ? Base(dst) : dst;
    t.rec->WrittenTo = dst;
    t.Say("  Rescued - written to " + ForStdout(name) + " (the original is unchanged)");
  };
  err = mp4WriteCopyFunc(dst, mp4WriteCopyPieces(target, std::move(pieces), told),
                         seen.perm & 0777, [&] { return mp4StillTarget(target); }, written);
  if (progress != nullptr) progress->End();
  FileInfo made;
  if (err.ok() && Stat(dst, &made).ok()) place->written.push_back({made, seen});
  return err;
}

int RescueOne(const std::string& path, Options* o, Error* err, Progress* progress,
              const Teller& t) {
  const bool preview = o->preview, copy = o->copy;
  const bool elsewhere = copy && !o->place.dir.empty();
  const std::string dst = RescuedPathFor(path, elsewhere ? o->place.dir : "");
  mp4Held held;
  Error e = mp4HoldRecording(path, &held);
  if (!e.ok()) return *err = e, kFailed;
  FileInfo seen;
  e = held.Recording.Info(&seen);
  if (!e.ok()) return *err = e, kFailed;
  // Completing it would write beside the recording, which an output folder
  // promises not to do.
  if (elsewhere && mp4JournalPending(held.Real)) {
    *err = Error::New(
        "an interrupted write of this file is waiting to be completed beside it - run tavrel "
        "rescue on it without --out first; nothing was written");
    return kFailed;
  }
  mp4Recovery rec = mp4RecoverSidecar(held.Real, &seen);
  if (!rec.Err.ok()) return *err = rec.Err, kFailed;
  t.rec->CompletedInterruptedRun = rec.Replayed;
  if (rec.Found && !o->json) uiRecovered(rec.Found, rec.Replayed, rec.Discarded, rec.Message);
  if (copy && !preview) mp4RemoveCopyLeftover(dst);
  e = held.Recording.Info(&seen);
  if (!e.ok()) return *err = e, kFailed;
  const mp4Target target{held.Real, seen, &held.Recording};

  Plan p;
  mp4HeadKind kind;
  std::string why;
  e = mp4ReadDamaged(held.Recording, &p.Head, &kind, &why);
  if (!e.ok()) return *err = e, kFailed;
  if (kind == mp4HeadKind::kIntact) {
    t.rec->Outcome = "not damaged";
    t.Say("  Not damaged - its index is there, nothing to do");
    return kLeft;
  }
  if (kind == mp4HeadKind::kOther) {
    if (!o->named) {
      t.rec->Outcome = "skipped";
      t.Say("  Skipped - not a recording cut short");
      return kLeft;
    }
    *err = Errorf("%s: %w", "not a recording cut short, nothing was written", Error::New(why));
    return kFailed;
  }
  e = PickReference(path, o->reference, held.Recording, p.Head, &p.Ref);
  if (!e.ok()) return *err = e, kFailed;
  // The walk reads every media byte: a terminal is shown how far it got.
  ProgressFunc told = progress != nullptr ? progress->Func() : nullptr;
  const int64_t media = p.Head.FileSize - p.Head.DataStart;
  e = mp4FindSamples(held.Recording, p.Head.DataStart, p.Head.FileSize, p.Ref.Stream, &p.Found,
                     0, [&](int64_t done) {
                       if (told) told(done, media);
                     });
  if (progress != nullptr) progress->End();
  if (!e.ok()) return *err = e, kFailed;
  if (p.Found.Video.empty()) {
    *err = Errorf("%s: %w",
                  "not one complete video frame was found, so it cannot be rescued; nothing was "
                  "written",
                  Error::New(p.Found.StopWhy));
    return kFailed;
  }
  e = mp4RescueTimingOf(p.Ref.File, p.Ref.Stream, &p.Timing);
  if (!e.ok()) return *err = e, kFailed;
  const double seconds = static_cast<double>(p.Found.Video.size()) * p.Timing.VideoDelta /
                         p.Timing.VideoTimescale;
  Report(p, seconds, t);
  e = CheckAudioPace(p.Found, p.Timing, p.Ref.Stream);
  if (!e.ok()) return *err = e, kFailed;
  Bytes moov;
  e = mp4BuildRescueIndex(p.Ref.File, p.Found, p.Timing, 0, &moov);
  if (e.ok()) e = Verify(moov, p.Found, 0, p.Head.FileSize);
  if (!e.ok()) {
    *err = Errorf("%s: %w", "the new index did not pass verification - nothing was written", e);
    return kFailed;
  }
  if (preview) {
    t.rec->Outcome = "preview";
    t.Say("  Preview only - nothing was written");
    return kRescued;
  }
  if (copy) {
    e = WriteCopy(dst, target, seen, p, moov, progress, &o->place, t);
    if (!e.ok()) return *err = e, kFailed;
    t.rec->Outcome = "rescued";
    return kRescued;
  }
  e = WriteInPlace(target, p, moov);
  if (!e.ok()) return *err = e, kFailed;
  t.rec->Outcome = "rescued";
  t.Say("  Rescued - the index was added at the end of the file (media data untouched)");
  return kRescued;
}

}  // namespace

Error cmdRescue(const std::vector<std::string>& args) {
  Options o;
  bool recursive = false, has_reference = false, out_given = false;
  FlagSet flags(uiUsage);
  flags.Bool("r", &recursive);
  flags.Bool("n", &o.preview);
  flags.Bool("copy", &o.copy);
  flags.String("reference", &o.reference, &has_reference);
  flags.String("out", &o.place.dir, &out_given);
  flags.Bool("json", &o.json);
  Error err = flags.Parse(args);
  if (!err.ok()) return err;
  if (has_reference && o.reference.empty()) {
    return flags.Fail(Format("invalid value %q for flag -reference: %s", o.reference, "no file named"));
  }
  if (out_given && !o.copy) return flags.Fail("flag -out needs -copy");
  if (out_given && o.place.dir.empty()) {
    return flags.Fail(Format("invalid value %q for flag -out: %s", o.place.dir, "no folder named"));
  }
  if (out_given) {
    err = CheckOutputFolder(o.place.dir);
    if (!err.ok()) return err;
  }
  std::vector<std::string> files;
  Error unread_err;
  err = collectRecordings(flags.Args(), recursive, &files, &unread_err);
  if (!err.ok()) return err;
  // Files named one by one are reported whatever they are; in folders only
  // recordings cut short are of interest.
  o.named = flags.Args().size() == files.size();
  int64_t rescued = 0, left = 0, failed = 0;
  std::vector<RescueRecord> records;
  Progress progress(files.size(), StderrIsTerminal());
  size_t n = 0;
  for (const std::string& path : files) {
    TakeNotedInterrupt();
    if (!o.json) uiRepairHeader(path);
    Error file_err;
    RescueRecord record;
    record.File = path;
    progress.Begin(path, ++n);
    int outcome = RescueOne(path, &o, &file_err, &progress, Teller{o.json, &record});
    progress.End();
    if (outcome == kRescued) {
      ++rescued;
    } else if (outcome == kLeft) {
      ++left;
    } else {
      if (!o.json) uiRepairFailed(file_err);
      record.Outcome = "failed";
      record.Error = file_err.message();
      ++failed;
    }
    if (o.json) records.push_back(std::move(record));
  }
  if (o.json) {
    std::string text;
    err = rescueRecordsJSON(records, &text);
    if (err.ok()) WriteStdout(text);
  } else if (files.size() > 1) {
    WriteStdout(Format("Rescued: %d   Not damaged or skipped: %d   Failed: %d\n", rescued, left,
                       failed));
  }
  if (err.ok() && failed > 0) err = Errorf("%s: %d", "files could not be rescued", failed);
  return Also(err, unread_err);
}

}  // namespace tavrel
