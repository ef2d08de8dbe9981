/*
 * Turns probes, errors and outcomes into the lines a user reads or, once uiRecordFiles is on, into
 * one optimize record per file, which uiRepairHeader opens and the later calls fill. The state
 * lives in file-level variables: the names several paths share, the name in the last header, the
 * records, and the file an interrupt note would speak of. The order of calls therefore matters:
 * uiNamesOfRun before names are shown, uiRepairHeader before a file's outcome, uiInterruptFile
 * before uiInterruptWriting, uiInterruptDone last. Paths stay raw while a line is put together and
 * pass through ForStdout or ForStderr when it is written.
 */
#include "cli/ui_client.h"

#include <cerrno>
#include <cmath>
#include <limits>
#include <map>
#include <set>

#include "base/text.h"
#include "cli/shell_arg.h"
#include "mp4/fix.h"
#include "platform/console.h"
#include "platform/fs.h"
#include "platform/interrupt.h"

#ifndef TAVREL_REVISION
#define TAVREL_REVISION "0000000"
#endif
#ifndef TAVREL_BUILD_DATE
#define TAVREL_BUILD_DATE "1970-01-01"
#endif

namespace tavrel {

namespace {

const char kVersion[] = "1.0.2";
const char kBuildRevision[] = TAVREL_REVISION;
const char kBuildDate[] = TAVREL_BUILD_DATE;

// Written out raw by uiUsage, not through Format, so the percent sign in it is not doubled.
const char kUsage[] =
    R"(tavrel - Kestrane Recording Optimizer

Optimizes recordings from your Kestrane device for use on a computer.
Your recorder writes a compact timeline that is ideal for playback on the
device itself. This tool enriches that timeline so third-party players and
editing software on Windows and macOS get the most accurate information
possible - smoother motion, tighter audio alignment, and more reliable
importing.

Your video and audio are never modified. Only the small index at the end of
the file is rewritten - typically less than 0.1% of the file.

USAGE
  tavrel check    [-r] <file or folder>...
        Inspect only. Never writes anything. Run this first.

  tavrel optimize [-r] [-n] [--copy] [--device-safe] <file or folder>...
        Optimize. Rewrites the index in place; your video data is untouched.

  tavrel rescue   [-r] [-n] [--copy] [--reference GOOD.MP4] [--undo | --redo]
                  <file or folder>...
        Rescue recordings cut short (battery, card pulled) or whose index is
        damaged: rebuilds the index from the video and audio themselves.

  tavrel version

OPTIONS
  -r              Include sub-folders
  -n              Preview only - show what would change, write nothing
  --copy          Write a new file named <name>.optimized.mp4 and leave the
                  original untouched (needs free space for a second copy)
  --device-safe   Keep the file fully compatible with playback on the
                  recorder itself. Use this if you plan to copy the
                  optimized file back to the device.
  --reference F   rescue: take the stream's settings from F, a healthy
                  recording of the same device and settings (by default
                  one is picked from the same folder)
  --undo          rescue: return a rescued file to how it was before
  --redo          rescue: rebuild the index of a rescued file
  --force         rescue: write in place even where much of the media
                  could not be explained (see what --copy writes first)

EXAMPLES
  tavrel check     D:\Videos
  tavrel check     "PS5 Session 1.mp4"
  tavrel optimize  -r D:\Videos
  tavrel optimize  --copy "PS5 Session 1.mp4"
  tavrel rescue    "PS5 Session 2.mp4"

SAFETY
  * Your video and audio data are never touched.
  * Only Kestrane recordings are accepted; anything else is skipped.
  * Already-optimized files are detected and skipped, so it is safe to run
    more than once.
  * Every change is verified before it is written. If verification does not
    pass, nothing is written and your file is left exactly as it was.
  * If the tool is interrupted (power loss, etc.), simply run it again -
    it finishes the job automatically.
)";

}  // namespace

// Goes to stderr, so that stdout carries reports and records only, even when the arguments are
// wrong.
void uiUsage() { WriteStderr(kUsage); }

// ------------------------------------------------------ improvement wording

namespace {

// Head and tail of one sentence; TimelineSentence puts the counted parts between them.
const char kTimelineHead[] = "Timeline precision - the recording contains ";
const char kTimelineTail[] =
    ". Adding this detail helps desktop players and editors show smooth "
    "motion and import the file reliably.";
const char kAudioAlignment[] =
    "Audio alignment - audio sits %.0f ms away from the video throughout the "
    "recording. Tightening this improves lip-sync on desktop players.";
const char kHeaderDetails[] =
    "Header details - frame rate, video profile and audio timing are not fully "
    "declared in the file header. Filling these in widens compatibility with "
    "third-party software.";
// Any one of these codes is enough for the header sentence, which is given once however many of
// them are met.
const char* const kHeaderCodes[] = {
    "hevc_level_low",         "hevc_level_mismatch",    "hevc_cfr_undeclared",
    "hevc_avgfps_undeclared", "video_timescale_coarse", "timescale_cannot_rate",
    "audio_timescale",        "audio_frame_len"};

// Only what the mode's repair acts on is offered.
std::string TimelineSentence(const mp4Probe& probe, bool minimal, bool keep_timescale) {
  int64_t video = 0, other = 0, pairs = 0;
  for (const mp4Defect& d : probe.Defects) {
    if (!mp4Repairs(probe, d, minimal, keep_timescale)) continue;
    if (d.Code == "zero_duration") {
      (d.Track == "video" ? video : other) = d.Count;
    } else if (d.Code == "dup_pts") {
      pairs += d.Count;
    }
  }
  // Nothing for this mode to repair: the empty string tells clientOpportunitiesFor to leave the
  // entry out.
  if (video + other + pairs <= 0) return "";
  std::vector<std::string> parts;
  if (video > 0) {
    parts.push_back(plural(video, "video frame", "video frames") +
                    " without an explicit display duration");
  }
  if (other > 0) {
    parts.push_back(plural(other, "audio frame", "audio frames") +
                    " without an explicit duration");
  }
  if (pairs > 0) {
    parts.push_back(plural(pairs, "pair of video frames sharing",
                           "pairs of video frames sharing") +
                    " a timestamp");
  }
  // With 120 video frames and 2 pairs the middle reads "120 video frames without an explicit
  // display duration and 2 pairs of video frames sharing a timestamp".
  return kTimelineHead + joinAnd(parts) + kTimelineTail;
}

}  // namespace

// Gives at most three sentences, in a fixed order: timeline, audio alignment, header details. An
// empty result means that this mode would repair none of what is listed here, which the check
// report words as already optimal.
std::vector<std::string> clientOpportunitiesFor(const mp4Probe& probe, bool minimal,
                                                bool keep_timescale) {
  // The first defect with this code that the mode would repair, or null. The pointer leads into
  // probe.Defects, so it is good only as long as the probe is.
  auto repaired = [&](std::string_view code) -> const mp4Defect* {
    for (const mp4Defect& d : probe.Defects) {
      if (d.Code == code && mp4Repairs(probe, d, minimal, keep_timescale)) return &d;
    }
    return nullptr;
  };
  std::vector<std::string> out;
  std::string timeline = TimelineSentence(probe, minimal, keep_timescale);
  if (!timeline.empty()) out.push_back(timeline);
  if (const mp4Defect* first = repaired("audio_first_sample")) {
    // The sign is dropped and the value rounded to a whole number: -21.4 reads 21 ms.
    out.push_back(Format(kAudioAlignment, std::fabs(first->Value)));
  }
  for (const char* code : kHeaderCodes) {
    if (repaired(code) != nullptr) {
      out.push_back(kHeaderDetails);
      break;
    }
  }
  return out;
}

// The settings behind the check report. Verdict and clientVerdictOf both come here, so a file's
// lines and its place in the summary agree; a run of optimize passes its own settings to
// clientOpportunitiesFor and may list something else.
std::vector<std::string> clientOpportunities(const mp4Probe& probe) {
  return clientOpportunitiesFor(probe, true, false);
}

// Only 1 takes the singular, so none reads "0 frames".
std::string plural(int64_t n, const std::string& singular, const std::string& plural) {
  return Format("%d %s", n, n == 1 ? singular : plural);
}

std::string joinAnd(const std::vector<std::string>& parts) {
  switch (parts.size()) {
    case 0:
      return "";
    case 1:
      return parts[0];
    case 2:
      return parts[0] + " and " + parts[1];
  }
  // Three parts or more: a, b and c become "a, b, and c". The loop stops before the last part,
  // which takes the "and"; the switch has already dealt with an empty list, so back() has
  // something to return.
  std::string out;
  for (size_t i = 0; i + 1 < parts.size(); ++i) out += parts[i] + ", ";
  return out + "and " + parts.back();
}

// ------------------------------------------------------------- check report

std::string uiCommand(const std::string& command, const std::string& path) {
  // The file as a shell in the user's folder reaches it.
  return command + " " + ShellArg(Dir(path) == "." ? Base(path) : path);
}

namespace {
// Ends its own line, because it is passed to WriteStdout and Told as it is; kDamaged has no line
// end, since Verdict may add a second sentence to it.
const char kNotOurs[] = "  SKIPPED - not a Kestrane recording\n";
const char kDamaged[] =
    "  INDEX DAMAGED - the index at the end of the file is incomplete or broken, so players "
    "may lose a track or frames.";
const char kDamagedUntouched[] = " tavrel optimize will not touch this file.";
const char kJournalPending[] =
    "  An interrupted %s of this file is waiting - run %s to complete it.\n";

void Line(const std::string& text) { WriteStdout(text + "\n"); }


// The command that optimizes the file at path.
std::string OptimizeCommand(const std::string& path) { return uiCommand("tavrel optimize", path); }

// A journal left beside the file decides what the next writing run does
// first, whatever the file itself looks like now.
void JournalLine(const std::string& path, bool pending, mp4Operation op) {
  if (pending) uiJournalWaiting(path, op);
}

// Damage is looked at before recognition, in the same order as in clientVerdictOf. Changing the
// order in one of them alone would make the summary count a file differently from what its own
// lines say.
void Verdict(const mp4Probe& probe) {
  if (!probe.IndexDamage.empty()) {
    // With a journal waiting, optimize completes the write that left the
    // index like this, so it does touch the file; without, rescue rebuilds
    // the index from the media.
    Line(std::string(kDamaged) + (probe.JournalPending ? "" : kDamagedUntouched));
    // With a journal waiting no rescue is offered here: uiPrintProbe ends with the journal's line,
    // which names the command that has to come first.
    if (!probe.JournalPending) {
      WriteStdout(Format("  To rescue:  %s\n", ForStdout(uiCommand("tavrel rescue", probe.Path))));
    }
    return;
  }
  if (!probe.Recognized) {
    WriteStdout(kNotOurs);
    return;
  }
  // Empty when there is no video track; the line is then left out rather than printed blank.
  std::string media = clientMediaLine(probe);
  if (!media.empty()) Line("  " + media);
  std::vector<std::string> improvements = clientOpportunities(probe);
  if (improvements.empty()) {
    Line("  ALREADY OPTIMAL - no changes needed");
    return;
  }
  WriteStdout(Format("  CAN BE OPTIMIZED - %s available:\n",
                     plural(static_cast<int64_t>(improvements.size()), "improvement",
                            "improvements")));
  for (const std::string& s : improvements) WriteStdout(Format("    - %s\n", s));
  WriteStdout(Format("  To apply:  %s\n", ForStdout(OptimizeCommand(probe.Path))));
}
}  // namespace

void uiPrintProbe(const mp4Probe& probe) {
  Line(ForStdout(uiShownName(probe.Path)));
  Verdict(probe);
  // A damaged index is rescued again, not taken back.
  if (probe.Rescue && probe.IndexDamage.empty()) {
    WriteStdout(Format("  Index rebuilt from the media by tavrel %s (reference: %s) - to take it "
                       "back:  %s\n",
                       ForStdout(probe.Rescue->Tool), ForStdout(probe.Rescue->Reference),
                       ForStdout(uiCommand("tavrel rescue --undo", probe.Path))));
  }
  // Comes after the verdict whatever that was, and does nothing unless a journal is pending.
  JournalLine(probe.Path, probe.JournalPending, probe.JournalOp);
  Line("");
}

namespace {
// Final elements that more than one path of the run ends in.
std::set<std::string> g_shared_names;
// The name in the last header of optimize or rescue.
std::string g_header_name;
}  // namespace

// Sets the names for a whole run, replacing those of the run before. With a/x.mp4 and b/x.mp4 the
// name x.mp4 is shared, and uiShownName then gives both by their whole path.
void uiNamesOfRun(const std::vector<std::string>& paths) {
  std::map<std::string, std::string> first;  // a name, and a path that ends in it
  std::set<std::string> shared;
  for (const std::string& p : paths) {
    // A path named twice is one file, not two of one name.
    auto [it, fresh] = first.emplace(Base(p), p);
    // Paths are compared as text, so two spellings of one file, such as x.mp4 and ./x.mp4, count
    // as two and are shown in full.
    if (!fresh && it->second != p) shared.insert(it->first);
  }
  g_shared_names = std::move(shared);
  // A failure told before the first header of the new run must not carry a file name from the run
  // before.
  g_header_name.clear();
}

// The result is not yet fit for a terminal: callers pass it through ForStdout or ForStderr. Before
// uiNamesOfRun has been called no name is shared, and the last element alone is given.
std::string uiShownName(const std::string& path) {
  std::string name = Base(path);
  return g_shared_names.count(name) > 0 ? path : name;
}

// With folder false the message leaves open which of the two it was.
void uiUnreadableFolder(const Error& err, bool folder) {
  WriteStderr(Format("%s %v\n",
                     folder ? "Skipped a folder that could not be read:"
                            : "Skipped a file or folder that could not be read:",
                     ForStderr(err.message())));
}

void uiOrphanJournal(const std::string& path) {
  WriteStderr(Format(
      "Left alone: %s is the journal of an interrupted write whose recording was since renamed "
      "or moved\n",
      ForStderr(path)));
}

// op is read only when journal_pending is true; the journal's line then takes the place of the
// reason in err.
void uiUnreadable(const std::string& path, const Error& err, bool journal_pending,
                  mp4Operation op) {
  Line(ForStdout(uiShownName(path)));
  // Half-written: what it is shows once its journal is completed.
  if (!journal_pending) uiSkippedUnreadable(err);
  JournalLine(path, journal_pending, op);
  Line("");
}

void uiCutShort(const std::string& path, bool journal_pending, mp4Operation op) {
  Line(ForStdout(uiShownName(path)));
  Line("  CUT SHORT - no index: the recording stopped before the recorder could finish the file");
  // Completing the interrupted write comes first, and may give the index back.
  if (!journal_pending) {
    // One command is offered, not two: either this rescue or, from JournalLine, the one that
    // completes the journal.
    WriteStdout(Format("  To rescue:  %s\n", ForStdout(uiCommand("tavrel rescue", path))));
  }
  JournalLine(path, journal_pending, op);
  Line("");
}

// The words a user would type after "tavrel". They also go into the JournalWaiting field of a
// rescue record, so a change here changes what readers of the JSON see.
std::string operationName(mp4Operation op) {
  switch (op) {
    case mp4Operation::kOptimize: return "optimize";
    case mp4Operation::kRescue: return "rescue";
    case mp4Operation::kUndo: return "rescue --undo";
    case mp4Operation::kRedo: return "rescue --redo";
  }
  // Reached only by a value outside the enumerators; without it such a value would run off the end
  // of the function.
  return "optimize";
}

std::string completingCommand(mp4Operation op) {
  switch (op) {
    case mp4Operation::kOptimize: return "tavrel optimize";
    case mp4Operation::kUndo: return "tavrel rescue --undo";
    // A redo is completed by a plain rescue, which then finds the file rescued earlier and stops.
    // Running --redo again would complete the journal and go on to rebuild the index a second
    // time.
    case mp4Operation::kRescue:
    case mp4Operation::kRedo: return "tavrel rescue";
  }
  return "tavrel optimize";
}

// Prints even when files are told in records, so a caller that wants only records must not call
// it; RescueOne checks its json option first.
void uiJournalWaiting(const std::string& path, mp4Operation op) {
  WriteStdout(Format(kJournalPending, operationName(op),
                     ForStdout(uiCommand(completingCommand(op), path))));
}

namespace {
bool g_record_files = false;
// One entry per header, in the order of the headers; the last is the file in hand.
std::vector<OptimizeRecord> g_records;

// The record of the file in hand, when files are told in records.
OptimizeRecord* Record() {
  // Null also when records are on but no header has come yet; Told then prints its text. The
  // pointer must not be kept past the next uiRepairHeader, which may move the records when it adds
  // one.
  return g_record_files && !g_records.empty() ? &g_records.back() : nullptr;
}

// The outcome in the record when files are told so, else the text.
void Told(const char* outcome, const char* text) {
  if (OptimizeRecord* r = Record()) {
    r->Outcome = outcome;
    return;
  }
  // Nothing is added here, so the text has to bring its own line end.
  WriteStdout(text);
}
}  // namespace

void uiSkippedUnreadable(const Error& err) {
  if (OptimizeRecord* r = Record()) {
    // Only the outcome goes into the record; the reason in err is told in the text form alone.
    r->Outcome = "skipped";
    return;
  }
  // A FIFO or device is no recording of any maker, and a name the system
  // cannot spell (Windows: unpaired surrogates) was never opened: say so.
  if (err.IsNotRegular() || err.Errno() == EILSEQ) {
    WriteStdout(Format("  SKIPPED - %v\n", ForStdout(err.message())));
  } else {
    WriteStdout(kNotOurs);
  }
}

// CutShort is not looked at here, so a caller that may hold such probes has to sort them out
// first, as uiPrintSummary does.
clientVerdict clientVerdictOf(const mp4Probe& probe) {
  if (!probe.IndexDamage.empty()) return clientVerdict::kDamaged;
  if (!probe.Recognized) return clientVerdict::kNotOurs;
  return clientOpportunities(probe).empty() ? clientVerdict::kOptimal
                                            : clientVerdict::kCanOptimize;
}

void uiPrintSummary(const std::vector<mp4Probe>& probes) {
  // Each probe raises exactly one of these, so together they add up to the number of files
  // checked.
  int64_t skipped = 0, can = 0, optimal = 0, damaged = 0, cut = 0;
  for (const mp4Probe& p : probes) {
    if (p.CutShort) {
      ++cut;
      continue;
    }
    switch (clientVerdictOf(p)) {
      case clientVerdict::kDamaged:
        ++damaged;
        break;
      case clientVerdict::kNotOurs:
        ++skipped;
        break;
      case clientVerdict::kCanOptimize:
        ++can;
        break;
      case clientVerdict::kOptimal:
        ++optimal;
        break;
    }
  }
  Line(std::string(60, '-'));
  // The first two counts are shown even at zero, the others only when there is something to count:
  // "5 file(s) checked:  2 can be optimized,  1 already optimal,  1 damaged,  1 cut short".
  std::string summary =
      Format("%d file(s) checked:  %d can be optimized,  %d already optimal",
             static_cast<int64_t>(probes.size()), can, optimal);
  if (damaged > 0) summary += Format(",  %d damaged", damaged);
  if (cut > 0) summary += Format(",  %d cut short", cut);
  if (skipped > 0) summary += Format(",  %d skipped", skipped);
  Line(summary);
  if (can > 0) Line("Run 'tavrel optimize' on the same folder to apply them.");
}

// A full line reads "1920x1080  59.94 fps  HEVC  12 m 5 s  30.1 Mbps". Size and bit rate are left
// out when they are not above zero, and without a video track the result is empty.
std::string clientMediaLine(const mp4Probe& probe) {
  const mp4TrackProbe* video = probe.Track("video");
  if (video == nullptr) return "";
  // A format not named below is shown under its own code.
  std::string codec = video->Format;
  if (codec == "hvc1" || codec == "hev1") {
    codec = "HEVC";
  } else if (codec == "avc1") {
    codec = "H.264";
  }
  std::vector<std::string> parts;
  if (video->Width > 0) parts.push_back(Format("%dx%d", video->Width, video->Height));
  parts.push_back(Format("%.2f fps", video->FPS));
  parts.push_back(codec);
  parts.push_back(humanDuration(video->DurSec));
  if (video->AvgMbps > 0) parts.push_back(Format("%.1f Mbps", video->AvgMbps));
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) out += (i > 0 ? "  " : "") + parts[i];
  return out;
}

// The first test asks for "not at least 60" rather than "below 60", so that NaN, which fails every
// ordered comparison, takes the plain form too. The upper bound of 9.0e18 lies under the int64_t
// maximum of about 9.22e18, which keeps llround in range.
std::string humanDuration(double s) {
  // Non-finite and absurd values keep the plain form rather than overflow
  // the whole-minute arithmetic.
  if (!(s >= 60) || s >= 9.0e18) return Format("%.1f s", s);
  // Rounded before it is split, so that 119.6 s reads 2 m 0 s, not 1 m 60 s.
  int64_t whole = std::llround(s);
  // From an hour on the seconds are dropped, not rounded: 3725 s gives m = 62 and reads 1 h 2 m,
  // while 3659 s reads 1 h 0 m.
  int64_t m = whole / 60;
  if (m < 60) return Format("%d m %d s", m, whole - 60 * m);
  return Format("%d h %d m", m / 60, m % 60);
}

// ---------------------------------------------------------- optimize report


void uiRecordFiles(bool on) {
  // Switching either way empties the records, so this belongs before the first header of a run.
  g_record_files = on;
  g_records.clear();
}

// A reference to the live list, not a copy: the next header adds to it and uiRecordFiles empties
// it.
const std::vector<OptimizeRecord>& uiRecords() { return g_records; }

// Starts a file. It has to come before anything else is told of that file, or with records on the
// outcome would land in the record of the file before.
void uiRepairHeader(const std::string& path) {
  // Kept in both forms, because FailedLine puts it in front of its message.
  g_header_name = uiShownName(path);
  if (g_record_files) {
    g_records.emplace_back();
    g_records.back().Path = path;
    return;
  }
  Line(ForStdout(g_header_name));
}

void uiRecovered(bool /*found*/, bool replayed, bool /*discarded*/,
                 const std::string& /*message*/) {
  // Only a completed write is told; the other arguments are not read.
  if (!replayed) return;
  if (OptimizeRecord* r = Record()) {
    r->CompletedInterruptedRun = true;
    return;
  }
  Line("  Completed an interrupted run from last time.");
}

void uiSkippedNotOurs() { Told("skipped", kNotOurs); }

void uiForced() {
  // Told in the text form only; the record does not mention it.
  if (Record() == nullptr) Line("  Note: file signature not recognized, continuing anyway.");
}

void uiAlreadyFixed() { Told("already optimal", "  Already optimal - skipped\n"); }

void uiRepairIssues(const mp4Probe& probe, bool minimal, bool keep_timescale) {
  // Made with the settings of this run, so the list holds what the run acts on, and the record
  // gets the same sentences as the text.
  std::vector<std::string> improvements =
      clientOpportunitiesFor(probe, minimal, keep_timescale);
  if (OptimizeRecord* r = Record()) {
    r->Improvements = std::move(improvements);
    return;
  }
  WriteStdout(Format("  Applying %s:\n",
                     plural(static_cast<int64_t>(improvements.size()), "improvement",
                            "improvements")));
  for (const std::string& s : improvements) WriteStdout(Format("    - %s\n", s));
}

void uiChecks(const std::vector<mp4Check>& checks, bool pass) {
  if (OptimizeRecord* r = Record()) {
    r->Verification = pass ? "passed" : "did not pass";
    for (const mp4Check& c : checks) {
      // pass is the caller's judgement of the whole: when it is true no single check is listed,
      // here or in the text below. A check marked Skip does not count as failed.
      if (!c.Pass && !c.Skip && !pass) r->FailedChecks.push_back(c);
    }
    return;
  }
  if (pass) {
    Line("  Verification: passed");
    return;
  }
  Line("  Verification: did not pass - nothing was written");
  for (const mp4Check& c : checks) {
    if (!c.Pass && !c.Skip) WriteStdout(Format("    - %s %s\n", c.Name, c.Detail));
  }
}

void uiDryRun() { Told("preview", "  Preview only - nothing was written\n"); }

void uiWroteCopy(const std::string& copy_path, bool whole_path) {
  if (OptimizeRecord* r = Record()) {
    r->Outcome = "optimized";
    // The record takes the whole path whatever whole_path says; only the printed line is shortened
    // to the name.
    r->WrittenTo = copy_path;
    return;
  }
  WriteStdout(Format("  Optimized copy written: %s\n",
                     ForStdout(whole_path ? copy_path : Base(copy_path))));
}

void uiWroteInPlace() { Told("optimized", "  Optimized (video data untouched)\n"); }

namespace {
void FailedLine(const char* word, const Error& err) {
  // The header went to stdout and this line goes to stderr, so it names the file again for a
  // reader who sees only one of the two. Before the first header there is no name to give.
  const std::string named = g_header_name.empty() ? "" : g_header_name + ": ";
  WriteStderr(Format("  %s - %s%v\n", word, ForStderr(named), ForStderr(err.message())));
}
}  // namespace

// One outcome under two words: the record says "failed" where the line says SKIPPED, and
// uiRepairSummary likewise prints its failed count as skipped.
void uiRepairFailed(const Error& err) {
  if (OptimizeRecord* r = Record()) {
    r->Outcome = "failed";
    r->Error = err.message();
    return;
  }
  FailedLine("SKIPPED", err);
}

// Does not look at the optimize records: RescueFile fills a record of its own and calls this only
// when it prints lines.
void uiRescueFailed(const Error& err) { FailedLine("FAILED", err); }

void uiRepairSummary(int64_t optimized, int64_t unchanged, int64_t failed) {
  Line("");
  Line(std::string(60, '-'));
  std::string summary = Format("Done.  Optimized %d,  already optimal %d", optimized, unchanged);
  if (failed > 0) summary += Format(",  skipped %d", failed);
  Line(summary);
}

// The bare version, without the build details versionString adds. Rescue passes it on when it
// builds an index or a copy.
std::string toolVersion() { return kVersion; }

// ---------------------------------------------------------------- interrupts

namespace {
// What the interrupt note speaks of: the file in hand, how many come after it, and the word for
// what would not have been done to them.
struct InterruptFile {
  std::string path;
  size_t after = 0;
  std::string verb;
  // True between uiInterruptFile on a terminal and uiInterruptDone; while false, the other calls
  // leave the note alone.
  bool set = false;
};
InterruptFile g_interrupt;

// The line is made here in full, ahead of any interrupt, and handed over as finished text. It
// therefore has to be set again whenever the file or the writing state changes.
void SetNote(bool writing, mp4Operation op = mp4Operation::kOptimize) {
  const InterruptFile& f = g_interrupt;
  // From the start of the line, over the "^C" the terminal echoed.
  std::string note = "\r";
  // Only the sentence passes through ForStderr; the carriage return and the line end are added
  // outside it, as they are meant for the terminal as control characters.
  note += ForStderr(uiInterruptedLine(f.path, f.after, f.verb, writing, op));
  note += "\n";
  SetInterruptNote(note);
}
}  // namespace

// With x.mp4, 2 files after it and the verb "rescued" it gives "Interrupted - x.mp4 and 2 more
// files were not rescued; nothing was left half-written." With none after it, the start reads
// "x.mp4 was not rescued".
std::string uiInterruptedLine(const std::string& path, size_t after, const std::string& verb,
                              bool writing, mp4Operation op) {
  const std::string files =
      uiShownName(path) +
      (after == 0 ? " was" : " and " + plural(static_cast<int64_t>(after), "more file",
                                              "more files") + " were");
  // A write under way outweighs the verb, because the user then has a command to run. Otherwise a
  // check says that nothing was written, and the other verbs only that nothing was left
  // half-written.
  const std::string left = writing ? uiCommand(completingCommand(op), path) +
                                         " completes the write under way"
                           : verb == "checked" ? "nothing was written"
                                               : "nothing was left half-written";
  return Format("Interrupted - %s not %s; %s.", files, verb, left);
}

void uiInterruptFile(const std::string& path, size_t after, const char* verb) {
  // Without a terminal set is not raised here, so in such a run uiInterruptWriting and
  // uiInterruptDone do nothing either.
  if (!StderrIsTerminal()) return;
  g_interrupt = {path, after, verb, true};
  // Each file starts as not being written. This also takes back the writing note of the file
  // before, which Rescue and Undo leave standing.
  SetNote(false);
}

// Has to be called before the first byte is written in place, or an interrupt in between would
// claim that nothing was left half-written. Rescue skips it for copies, which do not touch the
// recording.
void uiInterruptWriting(bool writing, mp4Operation op) {
  if (g_interrupt.set) SetNote(writing, op);
}

void uiInterruptDone() {
  // Harmless to call when no note was set, and a second call does nothing.
  if (!g_interrupt.set) return;
  g_interrupt = InterruptFile();
  SetInterruptNote("");
}

// Revision and date come from the macros at the top, which the build may define.
std::string versionString() {
  return Format("tavrel %s  (build %s, %s)", kVersion, kBuildRevision, kBuildDate);
}

}  // namespace tavrel
