// tavrel rescue: gives back recordings cut short by a power loss or whose
// index is damaged, and takes a rescue back (--undo) or does it again
// (--redo).
//
// Per file: the prologue every writing command shares (the recording held,
// a waiting journal met), then what the file is to a rescue, a reference
// (named, or the healthy recording of the same folder that explains the
// most), and the rest is the rescue of mp4/rescue.h: walk, weigh what was
// left out, build, verify, write in place or as NAME.rescued.mp4 beside the
// recording.  This file collects, reports and dispatches.

#include <algorithm>
#include <map>
#include <string_view>

#include "base/text.h"
#include "cli/commands.h"
#include "cli/options.h"
#include "cli/prologue.h"
#include "cli/file_records.h"
#include "cli/shell_arg.h"
#include "cli/ui_client.h"
#include "mp4/rescue.h"
#include "platform/console.h"
#include "platform/fs.h"
#include "platform/interrupt.h"

namespace tavrel {

namespace {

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
  bool force = false;  // in place even where much of the media is unexplained
  mp4Operation mode = mp4Operation::kRescue;  // or the undo or redo of a rescue
  mp4ReferencePool pool;  // the recordings tried as references so far
  CopyPlace place;     // where copies go
  // A caller that writes the copy itself: its pieces go here, unwritten,
  // and walked hears of the walk where no terminal shows it.
  std::vector<mp4CopyPiece>* planned = nullptr;
  ProgressFunc walked;
};

// How many files ended in each outcome, for the line that sums up a run.
class Tally {
 public:
  void Count(const std::string& outcome) { counts_[outcome]++; }
  int64_t Of(const std::string& outcome) const {
    auto it = counts_.find(outcome);
    return it == counts_.end() ? 0 : it->second;
  }
  // "Rescued: 2   Not damaged: 1   Failed: 0": every outcome met, and
  // always the failed.
  std::string Line() const {
    std::string line;
    for (const char* o : {"rescued", "undone", "preview", "rescued earlier", "not damaged",
                          "not rescued", "skipped", "journal waiting", "failed"}) {
      if (o != std::string_view("failed") && Of(o) == 0) continue;
      // A preview did nothing.
      std::string word = o == std::string_view("preview") ? preview : o;
      word[0] = static_cast<char>(word[0] - 'a' + 'A');
      line += Format("%s%s: %d", line.empty() ? "" : "   ", word, Of(o));
    }
    return line;
  }

  std::string preview = "would be rescued";  // what a preview's files would be

 private:
  std::map<std::string, int64_t> counts_;
};

// What the walk left out, and what it is, in words that are true of it.
void SayLeftOut(const mp4Leftover& left, const Teller& t) {
  auto pictures = [](int64_t n, int64_t bytes) {
    return Format("%s of %s that nothing places in time", mp4Comma(bytes),
                  plural(n, "whole picture", "whole pictures"));
  };
  if (left.GapBytes > 0) {
    std::vector<std::string> parts;
    if (left.GapZeros > 0) parts.push_back(mp4Comma(left.GapZeros) + " zeros");
    if (left.GapPictures > 0) parts.push_back(pictures(left.GapPictures, left.GapPictureBytes));
    if (left.GapUnexplained() > 0) {
      parts.push_back(mp4Comma(left.GapUnexplained()) + " the walk could not explain");
    }
    t.Say(Format("  Left out in the middle: %s, %s bytes (%s)",
                 plural(left.Gaps, "gap", "gaps"), mp4Comma(left.GapBytes), joinAnd(parts)));
  }
  if (left.TailBytes > 0) {
    std::vector<std::string> parts;
    if (left.OpenBytes > 0) {
      parts.push_back(mp4Comma(left.OpenBytes) + " of a last sample cut short or not proven whole");
    }
    if (left.TailPictures > 0) parts.push_back(pictures(left.TailPictures, left.TailPictureBytes));
    if (left.TailZeros > 0) parts.push_back(mp4Comma(left.TailZeros) + " zeros");
    if (left.TailUnexplained() > 0) {
      parts.push_back(mp4Comma(left.TailUnexplained()) + " the walk could not explain");
    }
    t.Say(Format("  Left unindexed at the end: %s bytes (%s)", mp4Comma(left.TailBytes),
                 joinAnd(parts)));
  }
}

// What was found and with which reference.
void Report(const mp4RescuePlan& p, const mp4Choice& choice, const mp4Leftover& left,
            const std::string& situation, const Teller& t) {
  RescueRecord& r = *t.rec;
  const double seconds = static_cast<double>(mp4VideoFrames(p.Found.Video)) * p.Ref.Timing.VideoDelta /
                         p.Ref.Timing.VideoTimescale;
  r.Reference = p.Ref.Path;
  r.Walked = true;
  r.VideoFrames = p.Found.Video.size();
  r.AudioFrames = mp4AudioSamples(p.Found.Audio);
  r.Seconds = seconds;
  r.UnindexedBytes = left.TailBytes;
  r.Gaps = left.Gaps;
  r.GapBytes = left.GapBytes;
  r.ZeroBytes = left.GapZeros + left.TailZeros;
  r.UnexplainedBytes = left.Unexplained;
  r.UnplacedPictures = left.GapPictures + left.TailPictures;
  t.Say(Format("  %s Found %s of video (%s)%s.", situation, humanDuration(seconds),
             plural(static_cast<int64_t>(p.Found.Video.size()), "frame", "frames"),
             p.Found.Audio.empty()
                 ? std::string()
                 : " and " + plural(static_cast<int64_t>(r.AudioFrames), "audio frame",
                                    "audio frames")));
  std::string reference = "  Reference: " + ForStdout(Base(p.Ref.Path));
  if (!choice.RunnerUp.empty()) {
    // Another recording would have given other samples: the user may know
    // better which one was made with the same settings.
    r.RunnerUp = choice.RunnerUp;
    reference += Format(" (its settings explain %s of the first %s bytes of media; the next "
                        "best, %s, %s)",
                        mp4Comma(choice.Fit.Explained), mp4Comma(choice.Fit.Stretch),
                        ForStdout(Base(choice.RunnerUp)), mp4Comma(choice.RunnerUpFit.Explained));
  }
  t.Say(reference);
  SayLeftOut(left, t);
}

// The reference a run was given, or the healthy recording in the same
// folder whose settings explain the most of the media.
Error ChooseReference(const std::string& path, const std::string& named, const File& f,
                      const mp4RescueSite& site, mp4ReferencePool* pool, mp4Choice* choice) {
  if (!named.empty()) {
    Error err = mp4OpenReference(named, &choice->Ref);
    if (err.ok()) err = mp4FitReference(f, site, &choice->Ref, &choice->Fit);
    if (!err.ok()) {
      return Errorf("the reference %s does not fit this recording: %w", Base(named), err);
    }
    return Error();
  }
  std::vector<std::string> candidates;
  Unreadable unread;
  Error err = collectFiles({Dir(path)}, false, &candidates, &unread);
  if (!err.ok()) return err;
  return mp4PickReference(f, site, candidates, path, pool, choice);
}

// The copy, reported once it is complete.
Error WriteCopy(const std::string& dst, const File& f, const mp4Target& target,
                const mp4RescuePlan& p, const Bytes& in_place, Progress* progress,
                CopyPlace* place, const Teller& t) {
  ProgressFunc told = progress != nullptr ? progress->Func() : nullptr;
  mp4CopyProducer produce;
  Error err = mp4RescueCopyProducer(f, target, p, toolVersion(), in_place, told, &produce);
  if (!err.ok()) return err;
  const FileInfo& seen = target.Seen;
  err = CheckNotOthersCopy(dst, seen, place);
  if (!err.ok()) return err;
  auto written = [&] {
    if (progress != nullptr) progress->End();
    const std::string name = place->dir.empty() ? Base(dst) : dst;
    t.rec->WrittenTo = dst;
    t.Say("  Rescued - written to " + ForStdout(name) + " (the original is unchanged)");
  };
  err = mp4WriteCopyFunc(dst, produce, seen.perm & 0777,
                         [&] { return mp4StillTarget(target); }, written);
  if (progress != nullptr) progress->End();
  if (!err.ok()) return place->dir.empty() ? CopyBesideError(err) : err;
  FileInfo made;
  if (Stat(dst, &made).ok()) place->written.push_back({made, seen});
  return Error();
}

// A command for the file at path, run from its folder.
std::string CommandFor(const std::string& command, const std::string& path) {
  return ForStdout(uiCommand(command, path));
}

// A file rescued before, left as it is: what did it, and the two ways on.
void SayRescuedEarlier(const std::string& path, const mp4RescueRecord& r, const Teller& t) {
  t.rec->Outcome = "rescued earlier";
  t.rec->Reference = r.Reference;
  t.Say(Format("  Rescued earlier by tavrel %s (reference: %s) - nothing to do",
               ForStdout(r.Tool), ForStdout(r.Reference)));
  t.Say("  To rebuild:  " + CommandFor("tavrel rescue --redo", path));
  t.Say("  To undo:     " + CommandFor("tavrel rescue --undo", path));
}

// --undo: the file back to what it was before its rescue.
int Undo(const Options& o, const Prologue& pro, const mp4RescueSite& site, Error* err,
         const Teller& t) {
  if (site.Kind != mp4SiteKind::kRescued) {
    t.rec->Outcome = "not rescued";
    t.Say("  Not rescued by tavrel - nothing to undo");
    return kOutcomeLeft;
  }
  t.rec->Reference = site.Record.Reference;
  t.Say(Format("  Rescued earlier by tavrel %s (reference: %s)", ForStdout(site.Record.Tool),
               ForStdout(site.Record.Reference)));
  if (o.preview) {
    t.rec->Outcome = "preview";
    t.Say("  Preview only - nothing was written");
    return kOutcomeDone;
  }
  uiInterruptWriting(true, o.mode);
  Error e = mp4WriteUndo(pro.target, site);
  if (!e.ok()) return *err = e, kOutcomeFailed;
  t.rec->Outcome = "undone";
  t.Say(Format("  Undone - the file is as it was before its rescue, %s bytes long",
               mp4Comma(site.Record.LenBefore)));
  return kOutcomeDone;
}

// What is told of the file before what was found.
std::string Situation(const mp4RescueSite& site) {
  switch (site.Kind) {
    case mp4SiteKind::kDamagedIndex: return "Index damaged.";
    case mp4SiteKind::kRescued: return "Rescued earlier, rebuilt from the media.";
    default: return "Cut short: no index.";
  }
}

// The line of an in-place rescue done.
std::string Done(const mp4RescueSite& site) {
  switch (site.Kind) {
    case mp4SiteKind::kDamagedIndex:
      return "  Rescued - the damaged index was set aside and a new one added at the end of the "
             "file (media data untouched)";
    case mp4SiteKind::kRescued:
      return "  Rescued again - the index of the earlier rescue was replaced (media data "
             "untouched)";
    default:
      return "  Rescued - the index was added at the end of the file (media data untouched)";
  }
}

constexpr int kGoOn = -1;

// Whether there is anything to rescue in what the file is: kGoOn, or the
// outcome that ends the file.
int Triage(const std::string& path, const Options& o, const mp4RescueSite& site, Error* err,
           const Teller& t) {
  switch (site.Kind) {
    case mp4SiteKind::kIntact:
      t.rec->Outcome = "not damaged";
      t.Say("  Not damaged - its index is there, nothing to do");
      return kOutcomeLeft;
    case mp4SiteKind::kRescued:
      if (o.mode != mp4Operation::kRedo) {
        SayRescuedEarlier(path, site.Record, t);
        return kOutcomeLeft;
      }
      if (o.copy) {
        *err = Error::New("it was rescued before, in place: --redo rebuilds it in place only - "
                          "nothing was written");
        return kOutcomeFailed;
      }
      return kGoOn;
    case mp4SiteKind::kOther:
      if (!o.named) {
        t.rec->Outcome = "skipped";
        t.Say("  Skipped - not a recording cut short");
        return kOutcomeLeft;
      }
      *err = Errorf("%s: %w", "not a recording cut short, nothing was written",
                    Error::New(site.Why));
      return kOutcomeFailed;
    case mp4SiteKind::kCutShort:
    case mp4SiteKind::kDamagedIndex:
      break;
  }
  return kGoOn;
}

// The rescue itself: reference, walk, what was left out, index, write.
int Rescue(const std::string& path, const std::string& dst, Options* o, const Prologue& pro,
           mp4RescuePlan* p, Error* err, Progress* progress, const Teller& t) {
  const File& f = pro.held.Recording;
  const mp4RescueSite& site = p->Site;
  mp4Choice choice;
  Error e = ChooseReference(path, o->reference, f, site, &o->pool, &choice);
  if (!e.ok()) return *err = e, kOutcomeFailed;
  p->Ref = std::move(choice.Ref);
  // The walk reads every media byte: a terminal is shown how far it got.
  e = mp4WalkMedia(f, p, progress != nullptr ? progress->Func() : o->walked);
  if (progress != nullptr) progress->End();
  mp4Leftover left;
  if (!p->Found.Video.empty()) {
    Error counted = mp4LeftoverOf(f, *p, &left);
    if (!counted.ok()) return *err = counted, kOutcomeFailed;
    Report(*p, choice, left, Situation(site), t);
  }
  if (!e.ok()) return *err = e, kOutcomeFailed;
  // A copy beside the recording holds a guess harmlessly; the recording
  // itself is not given one.
  if (!o->copy && !o->force) {
    e = mp4CheckExplained(left);
    if (!e.ok()) return *err = e, kOutcomeFailed;
  }
  Bytes moov;
  e = mp4BuildVerifiedIndex(f, *p, toolVersion(), 0, site.Head.FileSize, &moov);
  if (!e.ok()) return *err = e, kOutcomeFailed;
  if (o->preview) {
    t.rec->Outcome = "preview";
    t.Say("  Preview only - nothing was written");
    return kOutcomeDone;
  }
  if (o->planned != nullptr) {
    e = mp4RescueCopyPieces(f, *p, toolVersion(), moov, o->planned);
    if (!e.ok()) return *err = e, kOutcomeFailed;
    t.rec->Outcome = "rescued";
    t.rec->WrittenTo = dst;
    return kOutcomeDone;
  }
  if (!o->copy) uiInterruptWriting(true, o->mode);
  e = o->copy ? WriteCopy(dst, f, pro.target, *p, moov, progress, &o->place, t)
              : mp4WriteRescue(pro.target, *p, moov);
  if (!e.ok()) return *err = e, kOutcomeFailed;
  t.rec->Outcome = "rescued";
  if (!o->copy) t.Say(Done(site));
  return kOutcomeDone;
}

int RescueOne(const std::string& path, Options* o, Error* err, Progress* progress,
              const Teller& t) {
  const bool elsewhere = o->copy && !o->place.dir.empty();
  const std::string dst = RescuedPathFor(path, elsewhere ? o->place.dir : "");
  PrologueOptions po;
  po.op = o->mode;
  // A preview writes nothing at all, not even the completion of a journal;
  // nor does a run that only plans the copy.
  const bool writes = !o->preview && o->planned == nullptr;
  po.copy_dst = o->copy && writes ? dst : "";
  po.elsewhere = elsewhere;
  po.quiet = o->json;
  po.complete = writes;
  Prologue pro;
  Error e = beginRecording(path, po, &pro);
  if (!e.ok()) return *err = e, kOutcomeFailed;
  if (pro.waiting) {
    // Until it is completed the file is half written: nothing it holds
    // now would tell what a rescue would do.
    t.rec->Outcome = "journal waiting";
    t.rec->JournalWaiting = operationName(pro.waiting_op);
    if (!o->json) uiJournalWaiting(path, pro.waiting_op);
    return kOutcomeLeft;
  }
  t.rec->CompletedInterruptedRun = pro.recovery.Replayed;
  // What was asked then was to take the rescue back: it is not rescued
  // again behind the user's back.
  if (pro.recovery.Replayed && pro.recovery.Op == mp4Operation::kUndo &&
      o->mode != mp4Operation::kUndo) {
    t.rec->Outcome = "undone";
    t.Say("  That run was an undo: the file is as it was before its rescue");
    t.Say("  To rescue it again:  " + CommandFor("tavrel rescue", path));
    return kOutcomeLeft;
  }
  mp4RescuePlan p;
  e = mp4RescueSiteOf(pro.held.Recording, &p.Site);
  if (!e.ok()) return *err = e, kOutcomeFailed;
  if (o->mode == mp4Operation::kUndo) return Undo(*o, pro, p.Site, err, t);
  const int outcome = Triage(path, *o, p.Site, err, t);
  if (outcome != kGoOn) return outcome;
  return Rescue(path, dst, o, pro, &p, err, progress, t);
}

// One file as a run reports it: its header, what was done, and why it
// failed; *record is what --json says of it.
int RescueFile(const std::string& path, Options* o, Progress* progress, RescueRecord* record) {
  if (!o->json) uiRepairHeader(path);
  *record = RescueRecord();
  record->Path = path;
  Error err;
  const int outcome = RescueOne(path, o, &err, progress, Teller{o->json, record});
  if (outcome == kOutcomeFailed) {
    if (!o->json) uiRescueFailed(err);
    record->Outcome = "failed";
    record->Error = err.message();
  }
  return outcome;
}

}  // namespace

int planRescueCopy(const std::string& path, const std::string& reference,
                   const ProgressFunc& walk, std::vector<mp4CopyPiece>* pieces,
                   RescueRecord* record) {
  Options o;
  o.reference = reference;
  o.named = true;
  o.copy = true;
  o.planned = pieces;
  o.walked = walk;
  uiNamesOfRun({path});
  return RescueFile(path, &o, nullptr, record);
}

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
  flags.Bool("force", &o.force);
  bool undo = false, redo = false;
  flags.Bool("undo", &undo);
  flags.Bool("redo", &redo);
  Error err = flags.Parse(args);
  if (!err.ok()) return err;
  if (undo && redo) return flags.Fail("flag -undo cannot go with -redo");
  // Both change the recording that was rescued in place.
  if ((undo || redo) && o.copy) {
    return flags.Fail(Format("flag -%s cannot go with -copy", undo ? "undo" : "redo"));
  }
  o.mode = undo ? mp4Operation::kUndo : redo ? mp4Operation::kRedo : mp4Operation::kRescue;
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
  // A reference that cannot be one is the user's to name again, once,
  // before any recording is held.
  if (has_reference && o.mode != mp4Operation::kUndo) {
    o.pool.Get(o.reference, &err);
    if (!err.ok()) {
      return flags.Fail(Format("invalid value %q for flag -reference: %s", o.reference,
                               err.message()));
    }
  }
  std::vector<std::string> files;
  Error unread_err;
  err = collectRecordings(flags.Args(), recursive, &files, &unread_err);
  if (!err.ok()) return err;
  // Files named one by one are reported whatever they are; in folders only
  // recordings cut short are of interest.
  o.named = flags.Args().size() == files.size();
  Tally tally;
  if (o.mode == mp4Operation::kUndo) tally.preview = "would be undone";
  std::vector<RescueRecord> records;
  Progress progress(files.size(), StderrIsTerminal());
  size_t n = 0;
  const char* verb = o.mode == mp4Operation::kUndo ? "undone" : "rescued";
  for (const std::string& path : files) {
    uiInterruptFile(path, files.size() - n - 1, verb);
    TakeNotedInterrupt();
    RescueRecord record;
    progress.Begin(path, ++n);
    RescueFile(path, &o, &progress, &record);
    progress.End();
    tally.Count(record.Outcome);
    if (o.json) records.push_back(std::move(record));
  }
  uiInterruptDone();
  if (o.json) {
    std::string text;
    err = rescueRecordsJSON(records, &text);
    if (err.ok()) WriteStdout(text);
  } else if (files.size() > 1) {
    WriteStdout(tally.Line() + "\n");
  }
  const int64_t failed = tally.Of("failed");
  if (err.ok() && failed > 0) err = Errorf("%s: %d", "files could not be rescued", failed);
  return Also(err, unread_err);
}

}  // namespace tavrel
