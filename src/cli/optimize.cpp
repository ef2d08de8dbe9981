#include <cerrno>

#include "cli/commands.h"
#include "cli/options.h"
#include "cli/prologue.h"
#include "cli/ui_client.h"
#include "mp4/tail.h"
#include "mp4/atomic.h"
#include "mp4/damaged.h"
#include "mp4/fix.h"
#include "mp4/probe.h"
#include "mp4/verify.h"
#include "platform/console.h"
#include "platform/fs.h"
#include "platform/interrupt.h"

namespace tavrel {

std::string copyPathFor(const std::string& path, const std::string& out_dir,
                        const std::string& mark) {
  size_t dot = ExtensionStart(path);
  const std::string beside = dot == std::string::npos
                                 ? path + mark
                                 : path.substr(0, dot) + mark + path.substr(dot);
  return out_dir.empty() ? beside : Join(out_dir, Base(beside));
}

Error CheckOutputFolder(const std::string& dir) {
  FileInfo info;
  Error err = Stat(dir, &info);
  if (err.ok() && info.is_dir) return Error();
  const int code = err.ok() ? ENOTDIR : err.Errno();
  if (code == 0) return Errorf("output folder %s: %w", dir, err);
  return Error::FromErrno("output folder", dir, code);
}

// A copy written earlier in this run sits at dst, made from another
// recording of the same name.  A copy left by an earlier run is replaced, as
// a copy beside its recording always is, and so is one of this very
// recording (named twice).
Error CheckNotOthersCopy(const std::string& dst, const FileInfo& recording,
                         const CopyPlace* place) {
  FileInfo there;
  if (place == nullptr || !Stat(dst, &there).ok()) return Error();
  for (const CopyPlace::Written& w : place->written) {
    if (SameFile(w.copy, there) && !SameFile(w.recording, recording)) {
      return Errorf("another recording of this name was copied to %s earlier in this run - "
                    "nothing was written",
                    dst);
    }
  }
  return Error();
}

Error CopyBesideError(const Error& err) {
  const int code = err.Errno();
  if (code != EROFS && code != EACCES && code != EPERM) return err;
  return Errorf("%s: %w",
                "the folder cannot be written - add --out FOLDER to put the copy in another "
                "folder",
                err);
}

namespace {

// A new index is written back over the old one and the bytes after it.  When
// media data follows the old index, a new index of another length would
// shift every media byte away from the chunk offsets that point at it.
Error CheckMediaStaysPut(const mp4File& old_file, size_t new_moov_len) {
  bool media_behind = !old_file.TailComplete || old_file.MdatOff > old_file.MoovOff;
  if (!media_behind) return Error();
  int64_t old_moov_len = old_file.FileSize - old_file.MoovOff - old_file.TailLen;
  if (old_file.TailComplete && static_cast<int64_t>(new_moov_len) == old_moov_len) {
    return Error();
  }
  return Error::New(
      "the index lies in front of the media data and its new size would move the "
      "media - nothing was written, your file is unchanged");
}

constexpr int kGoOn = -1;


// Steps 2 to 6: returns kGoOn, or the outcome that ends the file (with *err
// for a failure).
int DiagnoseForRepair(const File& f, const std::string& path, bool minimal,
                      bool keep_timescale, bool force, mp4File* first, Error* err) {
  if (!mp4OpenTailFile(f, path, first).ok()) {
    // Not optimal, and no file to pass over in silence: it has no index
    // for optimize to improve, and rescue gives it one.
    mp4Damaged cut;
    if (mp4IsCutShort(f, &cut)) {
      *err = Error::New("cut short: no index - run " + uiCommand("tavrel rescue", path));
      return kOutcomeFailed;
    }
    uiSkippedNotOurs();
    return kOutcomeLeft;
  }
  // Before recognition, which a damaged index can mislead (its video trak
  // lost), and whatever --force says: what was dropped would stay lost.
  if (!first->Damage.empty()) {
    *err = Errorf("%s: %w",
                  "the index is damaged, so nothing was written and your file is unchanged (" +
                      uiCommand("tavrel rescue", path) + " rebuilds it from the media)",
                  Error::New(first->Damage));
    return kOutcomeFailed;
  }
  std::string reason;
  if (!mp4Recognize(*first, &reason)) {
    if (!force) {
      uiSkippedNotOurs();
      return kOutcomeLeft;
    }
    uiForced();
  }
  mp4Probe probe = mp4DoProbe(*first, first->FileSize, "");
  if (!mp4NeedsFix(probe, minimal, keep_timescale)) {
    uiAlreadyFixed();
    return kOutcomeLeft;
  }
  uiRepairIssues(probe, minimal, keep_timescale);
  return kGoOn;
}

}  // namespace

int planRepair(const File& f, const std::string& path, bool minimal, bool keep_timescale,
               uint32_t video_timescale, bool force, RepairPlan* plan, Error* err) {
  mp4File& first = plan->First;
  int outcome = DiagnoseForRepair(f, path, minimal, keep_timescale, force, &first, err);
  if (outcome != kGoOn) return outcome;

  mp4File second;
  Error e = mp4OpenTailFile(f, path, &second);
  if (!e.ok()) return *err = e, kOutcomeFailed;
  e = mp4ApplyFix(&second, minimal, keep_timescale, video_timescale);
  if (!e.ok()) return *err = e, kOutcomeFailed;

  // The new moov is serialized once, straight into the tail region it
  // starts; the re-parse views those very bytes.
  auto tail = std::make_shared<Bytes>(second.Moov->Serialize(first.Tail->size()));
  const size_t moov_size = tail->size();
  tail->insert(tail->end(), first.Tail->begin(), first.Tail->end());
  second = mp4File();

  mp4File reread;
  e = mp4RebuildFromMoov(first, SharedBytes(tail, tail->data(), moov_size), &reread);
  if (!e.ok()) {
    *err = Errorf("%s: %w", "the new index could not be re-read, so nothing was written", e);
    return kOutcomeFailed;
  }
  bool pass = false;
  std::vector<mp4Check> checks = mp4Verify(first, reread, &pass);
  uiChecks(checks, pass);
  if (!pass) {
    *err = Error::New("verification did not pass - nothing was written, your file is unchanged");
    return kOutcomeFailed;
  }
  e = CheckMediaStaysPut(first, moov_size);
  if (!e.ok()) return *err = e, kOutcomeFailed;
  plan->Tail = std::move(tail);
  plan->MoovSize = moov_size;
  return kOutcomeDone;
}

int repairOne(const std::string& path, bool minimal, bool keep_timescale,
              uint32_t video_timescale, bool preview, bool copy, bool force, Error* err,
              Progress* progress, CopyPlace* place) {
  const bool elsewhere = copy && place != nullptr && !place->dir.empty();
  const std::string dst = copyPathFor(path, elsewhere ? place->dir : "");
  PrologueOptions o;
  o.copy_dst = copy && !preview ? dst : "";
  o.elsewhere = elsewhere;
  Prologue pro;
  Error e = beginRecording(path, o, &pro);
  if (!e.ok()) {
    // Another run holds it, it changed while it was opened, or its journal
    // cannot be met: a failure.  A file that cannot be opened is no
    // recording to optimize.
    if (e.Errno() == 0 || pro.holding) return *err = e, kOutcomeFailed;
    uiSkippedUnreadable(e);
    return kOutcomeLeft;
  }
  const mp4Held& held = pro.held;
  const mp4Target& target = pro.target;
  const FileInfo& seen = target.Seen;
  RepairPlan plan;
  int outcome = planRepair(held.Recording, path, minimal, keep_timescale, video_timescale,
                           force, &plan, err);
  if (outcome != kOutcomeDone) return outcome;
  const mp4File& first = plan.First;
  const Bytes* tail = plan.Tail.get();

  if (preview) {
    uiDryRun();
    return kOutcomeDone;
  }
  if (copy) {
    e = CheckNotOthersCopy(dst, seen, place);
    if (!e.ok()) return *err = e, kOutcomeFailed;
    ProgressFunc told = progress != nullptr ? progress->Func() : nullptr;
    auto written = [&] {
      if (progress != nullptr) progress->End();
      uiWroteCopy(dst, elsewhere);
    };
    e = mp4WriteCopyFunc(dst, mp4WriteCopyStreaming(target, first.MoovOff, *tail, told),
                         seen.perm & 0777, [&] { return mp4StillTarget(target); }, written);
    if (progress != nullptr) progress->End();
    if (!e.ok()) return *err = elsewhere ? e : CopyBesideError(e), kOutcomeFailed;
    FileInfo made;
    if (place != nullptr && Stat(dst, &made).ok()) place->written.push_back({made, seen});
    return kOutcomeDone;
  }
  uiInterruptWriting(true);
  e = mp4WriteInPlace(target, first.MoovOff, {first.MoovBytes.span(), *first.Tail}, *tail);
  if (!e.ok()) return *err = e, kOutcomeFailed;
  uiWroteInPlace();
  return kOutcomeDone;
}

Error cmdRepair(const std::vector<std::string>& args) {
  bool recursive = false, preview = false, copy = false, conservative = false;
  bool device_safe = false, full = false, force = false, json = false;
  uint32_t video_timescale = kDefaultVideoTimescale;
  std::string out_dir;
  bool out_given = false;
  FlagSet flags(uiUsage);
  flags.Bool("r", &recursive);
  flags.Bool("n", &preview);
  flags.Bool("copy", &copy);
  flags.Bool("conservative", &conservative);
  flags.Bool("device-safe", &device_safe);
  flags.Bool("full", &full);
  flags.Bool("force", &force);
  flags.Uint32("video-timescale", &video_timescale);
  flags.String("out", &out_dir, &out_given);
  flags.Bool("json", &json);
  Error err = flags.Parse(args);
  if (!err.ok()) return err;
  if (out_given && !copy) return flags.Fail("flag -out needs -copy");
  if (out_given && out_dir.empty()) {
    return flags.Fail(Format("invalid value %q for flag -out: %s", out_dir, "no folder named"));
  }
  // Before any file is touched: a run that cannot put its copies anywhere
  // must not start.
  if (out_given) {
    err = CheckOutputFolder(out_dir);
    if (!err.ok()) return err;
  }
  std::vector<std::string> files;
  Error unread_err;
  err = collectRecordings(flags.Args(), recursive, &files, &unread_err);
  if (!err.ok()) return err;

  const bool minimal = !full && !conservative && !device_safe;
  const bool keep_timescale = conservative || device_safe;
  int64_t optimized = 0, unchanged = 0, failed = 0;
  Progress progress(files.size(), copy && !preview && StderrIsTerminal());
  CopyPlace place{out_dir, {}};
  uiRecordFiles(json);
  size_t n = 0;
  for (const std::string& path : files) {
    uiInterruptFile(path, files.size() - n - 1, "optimized");
    // An interrupt that came as a copy was finishing stops the run here.
    TakeNotedInterrupt();
    uiRepairHeader(path);
    Error file_err;
    progress.Begin(path, ++n);
    int outcome = repairOne(path, minimal, keep_timescale, video_timescale, preview, copy, force,
                            &file_err, &progress, &place);
    progress.End();
    if (outcome == kOutcomeDone) {
      ++optimized;
    } else if (outcome == kOutcomeLeft) {
      ++unchanged;
    } else {
      uiRepairFailed(file_err);
      ++failed;
    }
  }
  uiInterruptDone();
  if (json) {
    std::string text;
    err = optimizeRecordsJSON(uiRecords(), &text);
    uiRecordFiles(false);
    if (!err.ok()) return Also(err, unread_err);
    WriteStdout(text);
  } else {
    uiRepairSummary(optimized, unchanged, failed);
  }
  if (failed > 0) err = Errorf("%s: %d", "files could not be optimized", failed);
  return Also(err, unread_err);
}

}  // namespace tavrel
