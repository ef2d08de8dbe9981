// The wording users read: improvement sentences, the check report lines and
// the optimize report lines, with their streams.

#include "cli/ui_client.h"

#include <cerrno>

#include <gtest/gtest.h>

#include "cli/shell_arg.h"
#include "platform/console.h"

namespace tavrel {
namespace {

// Fixed frame of the timeline sentence; a test puts the varying list of findings between this and
// kTimelineEnd. The trailing space belongs to the wording.
const std::string kTimeline = "Timeline precision - the recording contains ";
const std::string kTimelineEnd =
    ". Adding this detail helps desktop players and editors show smooth motion and "
    "import the file reliably.";
// Several header defects share this one sentence, so tests compare it whole, without counts.
const std::string kHeader =
    "Header details - frame rate, video profile and audio timing are not fully declared "
    "in the file header. Filling these in widens compatibility with third-party software.";

// One defect in the argument order of addDetail. The defaults let a test name just code and track
// when count and value play no part in the wording.
struct D {
  std::string code, track;
  int64_t count = 0;
  double value = 0;
};

// The path has a folder so that tests can tell the shown name (clip.mp4) from the path in a
// suggested command (rec/clip.mp4). Tracks stay empty, so reports have no media line until a test
// adds a track.
mp4Probe WithDefects(const std::vector<D>& defects) {
  mp4Probe p;
  p.Path = "rec/clip.mp4";
  p.Recognized = true;
  for (const D& d : defects) p.addDetail(d.code, d.track, d.count, d.value, "");
  return p;
}

// Zero takes the plural, and the comma before "and" appears from three items on, not with two.
TEST(WordingTest, PluralAndJoin) {
  EXPECT_EQ(plural(1, "improvement", "improvements"), "1 improvement");
  EXPECT_EQ(plural(0, "improvement", "improvements"), "0 improvements");
  EXPECT_EQ(joinAnd({}), "");
  EXPECT_EQ(joinAnd({"a"}), "a");
  EXPECT_EQ(joinAnd({"a", "b"}), "a and b");
  EXPECT_EQ(joinAnd({"a", "b", "c"}), "a, b, and c");
}

// Fixes how counts from several tracks merge. Duplicate timestamps add up and are worded as video
// frames: 2 for video and 5 for audio give 7 pairs. Zero durations are kept apart for video and
// audio, a text track falls under audio, and its count is not added: 4 and 9 give 9, not 13.
TEST(WordingTest, TimelineSentence) {
  struct Case {
    std::vector<D> defects;
    std::string middle;
  } cases[] = {
      {{{"zero_duration", "video", 1}, {"dup_pts", "video", 3}},
       "1 video frame without an explicit display duration and 3 pairs of video frames "
       "sharing a timestamp"},
      {{{"zero_duration", "video", 2}, {"zero_duration", "audio", 1}, {"dup_pts", "video", 4}},
       "2 video frames without an explicit display duration, 1 audio frame without an "
       "explicit duration, and 4 pairs of video frames sharing a timestamp"},
      {{{"dup_pts", "video", 2}, {"dup_pts", "audio", 5}},
       "7 pairs of video frames sharing a timestamp"},
      {{{"zero_duration", "audio", 4}, {"zero_duration", "text", 9}},
       "9 audio frames without an explicit duration"},
      {{{"dup_pts", "video", 1}}, "1 pair of video frames sharing a timestamp"},
  };
  for (const Case& c : cases) {
    mp4Probe p = WithDefects(c.defects);
    // Timeline findings are offered whether or not the mode is minimal, with identical wording.
    for (bool minimal : {true, false}) {
      std::vector<std::string> got = clientOpportunitiesFor(p, minimal, false);
      ASSERT_EQ(got.size(), 1u);
      EXPECT_EQ(got[0], kTimeline + c.middle + kTimelineEnd);
    }
  }
}

TEST(WordingTest, ModesDecideWhatIsWorded) {
  // None of these three defects is a timeline finding, so the default call words nothing, while
  // the full mode turns the three into two sentences.
  mp4Probe p = WithDefects({{"audio_first_sample", "audio", 3000, -23.4},
                            {"hevc_level_low", "video", 93, 1.5},
                            {"audio_frame_len", "audio", 1, 1024}});
  EXPECT_TRUE(clientOpportunities(p).empty());
  std::vector<std::string> full = clientOpportunitiesFor(p, false, false);
  ASSERT_EQ(full.size(), 2u);
  // The value -23.4 appears as 23: the sign is dropped and the milliseconds are rounded.
  EXPECT_EQ(full[0],
            "Audio alignment - audio sits 23 ms away from the video throughout the recording. "
            "Tightening this improves lip-sync on desktop players.");
  EXPECT_EQ(full[1], kHeader);

  // The last argument alone decides here: true withholds the coarse timescale, false words it with
  // the header sentence.
  mp4Probe coarse = WithDefects({{"video_timescale_coarse", "video", 1000, 1}});
  EXPECT_TRUE(clientOpportunitiesFor(coarse, false, true).empty());
  EXPECT_EQ(clientOpportunitiesFor(coarse, false, false), std::vector<std::string>{kHeader});
  // A missing udta is a recorded defect that even the full mode does not offer, so other tests can
  // use it for a file that has a defect yet counts as optimal.
  EXPECT_TRUE(clientOpportunitiesFor(WithDefects({{"meta_no_udta", ""}}), false, false).empty());
}

// A zero the audio step cannot fill (it knows AAC's frame only) stays in
// the diagnosis and is offered by no mode; the video zeros beside it are.
TEST(WordingTest, OnlyWhatTheRepairActsOnIsOffered) {
  // The audio track's timescale is set but no format, so nothing marks it as AAC, and its zero
  // durations are not offered.
  mp4TrackProbe video, alac;
  video.Kind = "video";
  alac.Kind = "audio";
  alac.Timescale = 44100;
  mp4Probe p = WithDefects({});
  p.Tracks = {video, alac};
  for (int64_t i : {0, 1}) {
    // Video gets a count of 3 and audio 2, so a wrong pick would show in the number. TrackIndex is
    // set by hand because WithDefects has no field for it, and it is what links a defect to its
    // entry in Tracks.
    p.addDetail("zero_duration", p.Tracks[i].Kind, 3 - i, 0, "");
    p.Defects.back().TrackIndex = i;
  }
  for (bool minimal : {true, false}) {
    EXPECT_EQ(clientOpportunitiesFor(p, minimal, false),
              std::vector<std::string>{kTimeline +
                                       "3 video frames without an explicit display duration" +
                                       kTimelineEnd});
  }
  // Without the video defect just the audio zeros remain. They stay in Defects, yet nothing is
  // offered and the verdict reads optimal, so the verdict follows what is offered and not whether
  // the defect list is empty.
  p.Defects.erase(p.Defects.begin());
  EXPECT_TRUE(clientOpportunitiesFor(p, false, false).empty());
  // Collects what the ui functions print to both streams while it is in scope.
  ConsoleCapture cap;
  uiPrintProbe(p);
  EXPECT_NE(cap.out.find("  ALREADY OPTIMAL - no changes needed\n"), std::string::npos) << cap.out;
}

// Below 60 the value keeps one decimal and its unit, so 59.96 gives "60.0 s" and a negative stays
// in seconds. From 60 on it is rounded to whole seconds before being split, which lets the carry
// reach the next unit: 119.5 becomes 120 and then "2 m 0 s", 3599.7 becomes 3600 and then "1 h 0
// m". From an hour on the seconds are dropped: 7385 is 2 h 3 m 5 s and gives "2 h 3 m".
TEST(HumanDurationTest, Forms) {
  struct Case {
    double s;
    const char* want;
  } cases[] = {{42, "42.0 s"},       {59.96, "60.0 s"},    {-3, "-3.0 s"},
               {60, "1 m 0 s"},      {60.4, "1 m 0 s"},    {119.4, "1 m 59 s"},
               {119.5, "2 m 0 s"},   {119.6, "2 m 0 s"},   {3599, "59 m 59 s"},
               {3599.49, "59 m 59 s"}, {3599.7, "1 h 0 m"}, {3600, "1 h 0 m"},
               {3659.5, "1 h 1 m"},  {7385, "2 h 3 m"}};
  for (const Case& c : cases) EXPECT_EQ(humanDuration(c.s), c.want) << c.s;
}

// The values exercise the formatting of the media line: 724 seconds is 12 times 60 plus 4, shown
// as "12 m 4 s", and 24.31 is cut to one decimal.
mp4TrackProbe Video() {
  mp4TrackProbe v;
  v.Kind = "video";
  v.Format = "hvc1";
  v.Width = 1920;
  v.Height = 1080;
  v.FPS = 59.94;
  v.DurSec = 724;
  v.AvgMbps = 24.31;
  return v;
}

TEST(CheckReportTest, MediaLine) {
  mp4Probe p = WithDefects({});
  // Without a track there is no media line at all.
  EXPECT_EQ(clientMediaLine(p), "");
  p.Tracks.push_back(Video());
  EXPECT_EQ(clientMediaLine(p), "1920x1080  59.94 fps  HEVC  12 m 4 s  24.3 Mbps");
  // A zero width or bit rate means unknown, and the part is left out instead of being shown as 0.
  p.Tracks[0].Width = 0;
  p.Tracks[0].AvgMbps = 0;
  // hvc1 is shown under the name HEVC, while avc3 comes through as stored.
  p.Tracks[0].Format = "avc3";
  EXPECT_EQ(clientMediaLine(p), "59.94 fps  avc3  12 m 4 s");
}

TEST(CheckReportTest, FileBlocksAndSummary) {
  mp4Probe fixable = WithDefects({{"zero_duration", "video", 2}});
  fixable.Tracks.push_back(Video());
  // This defect is offered by no mode, so the file must land under "already optimal".
  mp4Probe optimal = WithDefects({{"meta_no_udta", ""}});
  optimal.Path = "b.mp4";
  mp4Probe foreign = WithDefects({});
  foreign.Path = "/x/c.mp4";
  // Not recognized and with no damage noted: this is the file reported and counted as skipped.
  foreign.Recognized = false;

  ConsoleCapture cap;
  uiPrintProbe(fixable);
  uiPrintProbe(optimal);
  uiPrintProbe(foreign);
  // An unreadable file gets the same block as a foreign one; the reason "boom" must not appear.
  uiUnreadable("dir/d.mp4", Error::New("boom"));
  // The summary counts the probes it is given, so d.mp4, which has none here, is missing from the
  // total of 3.
  uiPrintSummary({fixable, optimal, foreign});
  // Verdicts of a check, skipped files among them, belong to standard output.
  EXPECT_EQ(cap.err, "");
  EXPECT_EQ(cap.out,
            "clip.mp4\n"
            "  1920x1080  59.94 fps  HEVC  12 m 4 s  24.3 Mbps\n"
            "  CAN BE OPTIMIZED - 1 improvement available:\n"
            "    - " + kTimeline + "2 video frames without an explicit display duration" +
                kTimelineEnd + "\n"
            "  To apply:  tavrel optimize \"rec/clip.mp4\"\n"
            "\n"
            "b.mp4\n"
            "  ALREADY OPTIMAL - no changes needed\n"
            "\n"
            "c.mp4\n"
            "  SKIPPED - not a Kestrane recording\n"
            "\n"
            "d.mp4\n"
            "  SKIPPED - not a Kestrane recording\n"
            "\n" + std::string(60, '-') + "\n"
            "3 file(s) checked:  1 can be optimized,  1 already optimal,  1 skipped\n"
            "Run 'tavrel optimize' on the same folder to apply them.\n");
}

// The two main counts are printed even when zero, while "skipped" disappears at zero, and so does
// the closing suggestion when nothing can be optimized.
TEST(CheckReportTest, SummaryWithoutImprovementsHasNoSuggestion) {
  ConsoleCapture cap;
  uiPrintSummary({WithDefects({}), WithDefects({})});
  EXPECT_EQ(cap.out, std::string(60, '-') +
                         "\n2 file(s) checked:  0 can be optimized,  2 already optimal\n");
}

// A damaged index is said to be so whatever else the record holds; a
// journal waiting beside a file adds its line to any block, and takes back
// the promise that optimize leaves a damaged file alone; a file that could
// not be read is half-written then, not "not a recording".  Recordings cut
// short are counted apart.
TEST(CheckReportTest, DamagedIndexAndPendingJournal) {
  // Stops before the sentence about optimize leaving the file alone, because that sentence is
  // there for a plain damaged file and gone when a journal waits.
  const std::string damaged =
      "  INDEX DAMAGED - the index at the end of the file is incomplete or broken, so players "
      "may lose a track or frames.";
  const std::string journal =
      "  An interrupted optimize of this file is waiting - run tavrel optimize \"rec/clip.mp4\" "
      "to complete it.\n";
  // Has a fixable defect and a track on purpose: damage must hide both the improvements and the
  // media line.
  mp4Probe torn = WithDefects({{"zero_duration", "video", 2}});
  torn.Tracks.push_back(Video());
  // A non-empty text marks the index as damaged. The text itself is not shown in the report.
  torn.IndexDamage = "/moov 里的 \"trak\" 原子越过了它的末尾";
  // Damage outranks recognition: this one counts as damaged in the summary and not as skipped.
  mp4Probe lost_video = torn;
  lost_video.Recognized = false;
  // The waiting journal also removes the rescue suggestion, since completing the interrupted run
  // comes first.
  mp4Probe waiting = torn;
  waiting.JournalPending = true;
  mp4Probe fixable = WithDefects({{"zero_duration", "video", 2}});
  fixable.JournalPending = true;
  mp4Probe cut;
  cut.CutShort = true;

  ConsoleCapture cap;
  uiPrintProbe(torn);
  uiPrintProbe(waiting);
  uiPrintProbe(fixable);
  // The last argument says a journal is waiting, so the block has the journal line in place of the
  // skipped verdict.
  uiUnreadable("rec/clip.mp4", Error::New("boom"), true);
  // The six files fall into separate groups: torn and lost_video are the 2 damaged, fixable is the
  // 1 to optimize, the plain probe the 1 optimal, and cut is given twice for the 2 cut short.
  uiPrintSummary({torn, lost_video, fixable, WithDefects({}), cut, cut});
  EXPECT_EQ(cap.out,
            "clip.mp4\n" + damaged + " tavrel optimize will not touch this file.\n"
            "  To rescue:  tavrel rescue \"rec/clip.mp4\"\n\n"
            "clip.mp4\n" + damaged + "\n" + journal + "\n"
            "clip.mp4\n"
            "  CAN BE OPTIMIZED - 1 improvement available:\n"
            "    - " + kTimeline + "2 video frames without an explicit display duration" +
                kTimelineEnd + "\n"
            "  To apply:  tavrel optimize \"rec/clip.mp4\"\n" + journal + "\n"
            "clip.mp4\n" + journal + "\n" +
                std::string(60, '-') + "\n"
            "6 file(s) checked:  1 can be optimized,  1 already optimal,  2 damaged,  2 cut "
            "short\n"
            "Run 'tavrel optimize' on the same folder to apply them.\n");
}

// An index a rescue rebuilt says so after the verdict, with the way back; a
// journal waiting is named by what wrote it, and its command is the next
// step of a file cut short; a damaged index, even one a rescue wrote,
// points to rescue.
TEST(CheckReportTest, RescuedIndexAndTheJournalOfARescue) {
  mp4Probe rescued = WithDefects({});
  rescued.Tracks.push_back(Video());
  // Reference and Tool are the two fields the rebuilt line quotes, the reference recording's name
  // and the version that did the rescue.
  mp4RescueRecord r;
  r.Reference = "REC_0001.MP4";
  r.Tool = "1.0.2";
  rescued.Rescue = r;
  mp4Probe undoing = rescued;
  undoing.JournalPending = true;
  // Selects the command in the waiting line: kUndo gives "rescue --undo", where the default in the
  // other tests gives "optimize".
  undoing.JournalOp = mp4Operation::kUndo;
  // Still has the rescue record, but the damage block replaces the verdict, the media line and the
  // rebuilt line, so no undo is suggested for it.
  mp4Probe torn = rescued;
  torn.IndexDamage = "/moov 末尾有 61 字节不是原子";
  ConsoleCapture cap;
  uiPrintProbe(rescued);
  uiPrintProbe(undoing);
  uiPrintProbe(torn);
  // With a journal waiting, the line to complete the run stands where the plain rescue suggestion
  // would be. The operation changes just the command, not the verdict above it.
  uiCutShort("rec/clip.mp4", true, mp4Operation::kRescue);
  uiCutShort("rec/clip.mp4", true, mp4Operation::kOptimize);
  const std::string media = "  1920x1080  59.94 fps  HEVC  12 m 4 s  24.3 Mbps\n";
  const std::string rebuilt =
      "  Index rebuilt from the media by tavrel 1.0.2 (reference: REC_0001.MP4) - to take it "
      "back:  tavrel rescue --undo \"rec/clip.mp4\"\n";
  EXPECT_EQ(cap.out,
            "clip.mp4\n" + media + "  ALREADY OPTIMAL - no changes needed\n" + rebuilt + "\n"
            "clip.mp4\n" + media + "  ALREADY OPTIMAL - no changes needed\n" + rebuilt +
            "  An interrupted rescue --undo of this file is waiting - run tavrel rescue --undo "
            "\"rec/clip.mp4\" to complete it.\n\n"
            "clip.mp4\n"
            "  INDEX DAMAGED - the index at the end of the file is incomplete or broken, so "
            "players may lose a track or frames. tavrel optimize will not touch this file.\n"
            "  To rescue:  tavrel rescue \"rec/clip.mp4\"\n\n"
            "clip.mp4\n"
            "  CUT SHORT - no index: the recording stopped before the recorder could finish the "
            "file\n"
            "  An interrupted rescue of this file is waiting - run tavrel rescue \"rec/clip.mp4\" "
            "to complete it.\n\n"
            "clip.mp4\n"
            "  CUT SHORT - no index: the recording stopped before the recorder could finish the "
            "file\n"
            "  An interrupted optimize of this file is waiting - run tavrel optimize "
            "\"rec/clip.mp4\" to complete it.\n\n");
}

// A command to paste names the file as a shell in the user's folder reaches
// it (its quoting is shell_arg's); a file in that folder keeps the bare name
// the reports have always shown.
TEST(CheckReportTest, SuggestionsReachTheFileFromTheUsersFolder) {
  // Each pair is the path given and the path expected in the command. The leading "./" is the one
  // thing removed; folders, absolute paths, "..", a leading dash and a dollar sign keep their
  // spelling, and quoting them is left to ShellArg.
  const std::pair<std::string, std::string> cases[] = {
      {"clip.mp4", "clip.mp4"},
      {"./clip.mp4", "clip.mp4"},
      {"card/Session 3.mp4", "card/Session 3.mp4"},
      {"/media/card/Session 3.mp4", "/media/card/Session 3.mp4"},
      {"../up/clip.mp4", "../up/clip.mp4"},
      {"-r/clip.mp4", "-r/clip.mp4"},
      {"$HOME/clip.mp4", "$HOME/clip.mp4"},
  };
  for (const auto& [path, reached] : cases) {
    mp4Probe p = WithDefects({{"zero_duration", "video", 2}});
    p.Path = path;
    // Makes the block print the waiting command too, so one probe covers two of the three
    // suggestions; uiCutShort supplies the third.
    p.JournalPending = true;
    ConsoleCapture cap;
    uiPrintProbe(p);
    uiCutShort(path, false);
    // The expected argument comes from ShellArg itself, so this test checks the path chosen and
    // not the quoting, which differs between platforms.
    const std::string arg = ShellArg(reached);
    EXPECT_NE(cap.out.find("\n  To apply:  tavrel optimize " + arg + "\n"), std::string::npos)
        << cap.out;
    EXPECT_NE(cap.out.find("waiting - run tavrel optimize " + arg + " to complete it.\n"),
              std::string::npos)
        << cap.out;
    EXPECT_NE(cap.out.find("\n  To rescue:  tavrel rescue " + arg + "\n"), std::string::npos)
        << cap.out;
  }
}

// Reports name files by their final element, unless two files of the run
// share it: then both are named by their paths.
TEST(CheckReportTest, FilesOfOneNameInTwoFoldersAreToldApart) {
  // Registers the paths of a run in state that outlives the call and that uiShownName reads.
  // a/clip.mp4 is listed twice to show that a repeat beside a real clash changes nothing.
  uiNamesOfRun({"a/clip.mp4", "a/clip.mp4", "b/clip.mp4", "b/other.mp4", "c.mp4"});
  EXPECT_EQ(uiShownName("a/clip.mp4"), "a/clip.mp4");
  EXPECT_EQ(uiShownName("b/clip.mp4"), "b/clip.mp4");
  EXPECT_EQ(uiShownName("b/other.mp4"), "other.mp4");
  EXPECT_EQ(uiShownName("c.mp4"), "c.mp4");
  mp4Probe p = WithDefects({});
  p.Path = "b/clip.mp4";
  {
    ConsoleCapture cap;
    uiPrintProbe(p);
    // Also sets the current file: uiRepairFailed takes no path and names the one from the last
    // header, here by its full path because of the clash.
    uiRepairHeader("a/clip.mp4");
    uiRepairFailed(Error::New("boom"));
    EXPECT_EQ(cap.out, "b/clip.mp4\n  ALREADY OPTIMAL - no changes needed\n\na/clip.mp4\n");
    EXPECT_EQ(cap.err, "  SKIPPED - a/clip.mp4: boom\n");
  }
  // One file named twice is not two files of one name.
  uiNamesOfRun({"a/clip.mp4", "a/clip.mp4"});
  // With one distinct path left there is no clash, so the short name is back; the new call has
  // replaced the earlier list.
  EXPECT_EQ(uiShownName("a/clip.mp4"), "clip.mp4");
  // Clears the registered names, since they would otherwise carry over and lengthen the names in
  // tests that run later.
  uiNamesOfRun({});
}

// Calls the printing functions in one sequence to fix each line's text and its stream. The order
// is not that of a real run; what matters is that the header comes first, because the failure line
// takes its file name from it.
TEST(OptimizeReportTest, LinesAndStreams) {
  mp4Probe p = WithDefects({{"zero_duration", "video", 1}, {"hevc_cfr_undeclared", "video"}});
  // The checks cover one that passed, two that failed and one with the third field set. That last
  // one has false as its result too, yet it must not be listed among the failures.
  std::vector<mp4Check> checks = {{"moov 偏移未移动(mdat 由构造保证不被触碰)", true, false, "moovOff=1,000"},
                                  {"audio 无零时长样本", false, false, "零时长 3 个"},
                                  {"skipped one", false, true, "x"},
                                  {"除时序表外的原子未被改动", false, false, ""}};
  ConsoleCapture cap;
  uiRepairHeader("a/b/clip.mp4");
  // Prints nothing: the line about completing an interrupted run appears for the second call
  // alone, where the second argument is true.
  uiRecovered(true, false, true, "discarded");
  uiRecovered(true, true, false, "replayed");
  uiForced();
  uiRepairIssues(p, false, true);
  // With false the failed checks are listed with their detail, which leaves a trailing space when
  // the detail is empty. With true in the next call the same list prints a bare "passed", so the
  // flag decides the verdict and not the checks.
  uiChecks(checks, false);
  uiChecks(checks, true);
  uiDryRun();
  uiWroteCopy("a/clip.optimized.mp4");
  uiWroteInPlace();
  uiAlreadyFixed();
  // Not being a recording is a verdict and goes to standard output, while the failure in the next
  // call goes to standard error, although both begin with SKIPPED.
  uiSkippedNotOurs();
  uiRepairFailed(Error::New("verification did not pass - nothing was written, your file is unchanged"));
  // The skipped count is left out at zero, as the two summaries here show side by side.
  uiRepairSummary(1, 2, 0);
  uiRepairSummary(0, 0, 3);
  EXPECT_EQ(cap.err,
            "  SKIPPED - clip.mp4: verification did not pass - nothing was written, your file is "
            "unchanged\n");
  EXPECT_EQ(cap.out,
            "clip.mp4\n"
            "  Completed an interrupted run from last time.\n"
            "  Note: file signature not recognized, continuing anyway.\n"
            "  Applying 2 improvements:\n"
            "    - " + kTimeline + "1 video frame without an explicit display duration" +
                kTimelineEnd + "\n"
            "    - " + kHeader + "\n"
            "  Verification: did not pass - nothing was written\n"
            "    - audio 无零时长样本 零时长 3 个\n"
            "    - 除时序表外的原子未被改动 \n"
            "  Verification: passed\n"
            "  Preview only - nothing was written\n"
            "  Optimized copy written: clip.optimized.mp4\n"
            "  Optimized (video data untouched)\n"
            "  Already optimal - skipped\n"
            "  SKIPPED - not a Kestrane recording\n"
            "\n" + std::string(60, '-') + "\n"
            "Done.  Optimized 1,  already optimal 2\n"
            "\n" + std::string(60, '-') + "\n"
            "Done.  Optimized 0,  already optimal 0,  skipped 3\n");
}

// optimize --json: each file's report goes into its record, nothing is
// printed, and the lines come back once records are off.
TEST(OptimizeReportTest, RecordsInPlaceOfLines) {
  mp4Probe p = WithDefects({{"zero_duration", "video", 1}, {"hevc_cfr_undeclared", "video"}});
  // Same three kinds of check as above: passed, failed, and failed with the third field set.
  const std::vector<mp4Check> failed = {{"a", true, false, "1"}, {"b", false, false, "2"},
                                        {"c", false, true, "3"}};
  ConsoleCapture cap;
  // Switches the ui functions from printing to recording; this is shared state, so the test has to
  // switch it off again.
  uiRecordFiles(true);
  // Opens a new record; the calls that follow fill it until the next header. Seven headers
  // therefore give seven records, in the order of the calls.
  uiRepairHeader("card/a.mp4");
  uiRecovered(true, true, false, "");
  uiRepairIssues(p, false, true);
  uiChecks(failed, true);
  uiWroteCopy("out/a.optimized.mp4", true);
  uiRepairHeader("b.mp4");
  uiAlreadyFixed();
  uiRepairHeader("c.mp4");
  uiSkippedNotOurs();
  uiRepairHeader("d.mp4");
  uiForced();
  uiRepairIssues(p, true, false);
  uiChecks(failed, false);
  uiRepairFailed(Error::New("verification did not pass"));
  uiRepairHeader("e.mp4");
  // A file that cannot be used as input is recorded as skipped, in contrast to the "failed" that
  // uiRepairFailed leaves on d.mp4.
  uiSkippedUnreadable(Error::FromErrno("open", "e.mp4", kErrNotRegular));
  uiRepairHeader("f.mp4");
  uiDryRun();
  uiRepairHeader("g.mp4");
  uiWroteInPlace();
  EXPECT_EQ(cap.out, "");
  EXPECT_EQ(cap.err, "");
  // A reference to the shared list, so it is read completely before recording is switched off,
  // which empties that list.
  const std::vector<OptimizeRecord>& r = uiRecords();
  ASSERT_EQ(r.size(), 7u);
  std::vector<std::string> paths, outcomes;
  for (const OptimizeRecord& one : r) {
    paths.push_back(one.Path);
    outcomes.push_back(one.Outcome);
  }
  EXPECT_EQ(paths, (std::vector<std::string>{"card/a.mp4", "b.mp4", "c.mp4", "d.mp4", "e.mp4",
                                              "f.mp4", "g.mp4"}));
  EXPECT_EQ(outcomes, (std::vector<std::string>{"optimized", "already optimal", "skipped",
                                                 "failed", "skipped", "preview", "optimized"}));
  EXPECT_TRUE(r[0].CompletedInterruptedRun);
  // The flags are those passed to uiRepairIssues for this file, so the record must hold the same
  // sentences the printed report would show.
  EXPECT_EQ(r[0].Improvements, clientOpportunitiesFor(p, false, true));
  EXPECT_EQ(r[0].Improvements.size(), 2u);
  EXPECT_EQ(r[0].Verification, "passed");
  // The list given for this file contained a failed check, but the verification was reported as
  // passed, so none is recorded.
  EXPECT_TRUE(r[0].FailedChecks.empty());
  // The record keeps the whole path, where the printed line would show the final name.
  EXPECT_EQ(r[0].WrittenTo, "out/a.optimized.mp4");
  EXPECT_EQ(r[3].Verification, "did not pass");
  // Of the three checks just b is kept: a passed, and c has the third field set.
  ASSERT_EQ(r[3].FailedChecks.size(), 1u);
  EXPECT_EQ(r[3].FailedChecks[0].Name, "b");
  EXPECT_EQ(r[3].Error, "verification did not pass");
  // Nothing carries over from the first record, and writing in place leaves WrittenTo empty
  // because no other file was made.
  EXPECT_FALSE(r[6].CompletedInterruptedRun);
  EXPECT_EQ(r[6].WrittenTo, "");

  // Switching off also drops the records. The capture from above is still active, so the lines
  // printed next land in cap.out, which was empty until now.
  uiRecordFiles(false);
  EXPECT_TRUE(uiRecords().empty());
  uiRepairHeader("h.mp4");
  uiAlreadyFixed();
  EXPECT_EQ(cap.out, "h.mp4\n  Already optimal - skipped\n");
}

// What Ctrl-C at a terminal leaves said: the files not done, and what
// became of the one in hand.
TEST(InterruptLineTest, SaysWhatWasLeft) {
  struct Case {
    std::string path;
    // How many files come after the current one. Zero leaves out the "and N more" part and makes
    // the verb singular; with 1 the noun is singular but the verb is plural.
    size_t after;
    std::string verb;
    // True when the current file was being written. The line then ends with the command that
    // completes the write; otherwise it says nothing was left behind, worded differently for a
    // check than for a run that writes.
    bool writing;
    std::string want;
    // Chooses the command when writing is true. kRedo leads to the plain rescue command and kUndo
    // to the one with --undo; the default serves the rows that leave it out.
    mp4Operation op = mp4Operation::kOptimize;
  } cases[] = {
      {"card/REC_0002.MP4", 3, "checked", false,
       "Interrupted - REC_0002.MP4 and 3 more files were not checked; nothing was written."},
      {"REC_0002.MP4", 1, "optimized", false,
       "Interrupted - REC_0002.MP4 and 1 more file were not optimized; nothing was left "
       "half-written."},
      {"card/REC_0002.MP4", 0, "optimized", true,
       "Interrupted - REC_0002.MP4 was not optimized; tavrel optimize \"card/REC_0002.MP4\" "
       "completes the write under way."},
      {"REC_0002.MP4", 2, "rescued", false,
       "Interrupted - REC_0002.MP4 and 2 more files were not rescued; nothing was left "
       "half-written."},
      {"card/REC_0002.MP4", 0, "rescued", true,
       "Interrupted - REC_0002.MP4 was not rescued; tavrel rescue \"card/REC_0002.MP4\" "
       "completes the write under way.",
       mp4Operation::kRedo},
      {"REC_0002.MP4", 1, "undone", true,
       "Interrupted - REC_0002.MP4 and 1 more file were not undone; tavrel rescue --undo "
       "\"REC_0002.MP4\" completes the write under way.",
       mp4Operation::kUndo},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(uiInterruptedLine(c.path, c.after, c.verb, c.writing, c.op), c.want) << c.path;
  }
}

// A name that holds escape sequences reaches a terminal with "?" in their
// place, on both streams; a file or pipe gets its bytes as they are.  The
// command to paste spells them as escapes either way, for a POSIX shell.
TEST(NamesTest, ATerminalIsNotDrivenByAName) {
  // Holds two escape characters and one bell, wrapped around ordinary text, to cover a window
  // title sequence and a colour sequence in one name.
  const std::string evil = "\x1b]0;pwned\x07\x1b[31mred.mp4";
  mp4Probe p = WithDefects({{"zero_duration", "video", 2}});
  p.Path = "rec/" + evil;
  p.JournalPending = true;
  for (bool terminal : {false, true}) {
    const std::string shown = terminal ? "?]0;pwned??[31mred.mp4" : evil;
#ifdef _WIN32  // no Windows name holds a control character: nothing to spell
    const std::string hint = "tavrel optimize \"rec/" + shown + "\"";
#else
    // The same for both values of terminal, since the quoting already turns the control characters
    // into printable text that a shell converts back to the real name.
    const std::string hint = "tavrel optimize $'rec/\\x1b]0;pwned\\x07\\x1b[31mred.mp4'";
#endif
    ConsoleCapture cap;
    // Has to be set before the first ui call, as it decides how the names are written to the
    // captured streams.
    cap.terminal = terminal;
    uiPrintProbe(p);
    uiUnreadable(p.Path, Error::New("boom"));
    uiSkippedUnreadable(Error::FromErrno("open", p.Path, kErrNotRegular));
    uiRepairHeader(p.Path);
    uiWroteCopy("/mnt/out/" + evil, true);
    // The path inside the error text needs the same treatment as the shown name, so the expected
    // line has it twice.
    uiRepairFailed(Error::FromErrno("create", p.Path + ".tmp", EACCES));
    uiUnreadableFolder(Error::FromErrno("open", p.Path, EACCES));
    EXPECT_EQ(cap.out,
              shown + "\n"
              "  CAN BE OPTIMIZED - 1 improvement available:\n"
              "    - " + kTimeline + "2 video frames without an explicit display duration" +
                  kTimelineEnd + "\n"
              "  To apply:  " + hint + "\n"
              "  An interrupted optimize of this file is waiting - run " + hint +
                  " to complete it.\n"
              "\n" + shown + "\n"
              "  SKIPPED - not a Kestrane recording\n"
              "\n"
              "  SKIPPED - open rec/" + shown + ": not a regular file\n" +
              shown + "\n"
              "  Optimized copy written: /mnt/out/" + shown + "\n")
        << "terminal " << terminal;
    EXPECT_EQ(cap.err,
              "  SKIPPED - " + shown + ": create rec/" + shown + ".tmp: permission denied\n"
              "Skipped a folder that could not be read: open rec/" + shown +
                  ": permission denied\n")
        << "terminal " << terminal;
  }
}

}  // namespace
}  // namespace tavrel
