// The check command end to end: the built binary over recordings written by
// the fixture builder.

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <filesystem>

#include <gtest/gtest.h>

#include "base/json.h"
#include "cli/shell_arg.h"
#include "platform/sha256.h"
#include "fixture.h"
#include "mp4/atomic.h"
#include "platform/fs.h"
#include "test_util.h"

namespace tavrel {
namespace {

using test::Cat;
using test::RecordingPlan;
using test::RunTavrel;
using test::TempDir;

// The rule of 60 dashes that stands between the last file's block and the count line. Tests that
// expect no summary leave it out, so an exact comparison there also proves that no rule was
// printed.
const std::string kBar = std::string(60, '-');

// The base plan. Clean() and, through it, Foreign() are derived from it by changing one thing
// each, so a change here reaches nearly every expected text in the tests below.
RecordingPlan Fixable() { return test::OneZeroRecording(); }

// The same recording with nothing left to improve: each of the 300 video frames gets the same
// non-zero duration, so no frame lacks one and no two share a timestamp.
RecordingPlan Clean() {
  RecordingPlan s = Fixable();
  // At 30000 ticks a second, 1001 ticks a frame give the 29.97 fps of the report, and 300 x 1001 =
  // 300300 ticks are 10.01 s, printed as 10.0 s. Another count or delta here would change the
  // media line expected for clean files.
  s.video_deltas.assign(300, 1001);
  return s;
}

// A well-formed file that is still refused. Only the brand differs from Clean(), so a "not a
// Kestrane recording" verdict can't come from its tracks or timing.
RecordingPlan Foreign() {
  RecordingPlan s = Clean();
  s.major = "mp42";
  return s;
}

// Belongs to the plan of Fixable(): both counts, and the singular "improvement", "frame" and
// "pair", hold for its single flaw. A plan with more flaws would need its own text.
const std::string kImprovement =
    "  CAN BE OPTIMIZED - 1 improvement available:\n"
    "    - Timeline precision - the recording contains 1 video frame without an explicit "
    "display duration and 1 pair of video frames sharing a timestamp. Adding this detail "
    "helps desktop players and editors show smooth motion and import the file reliably.\n";

// The block of Fixable() at a path, reached as the command to paste says.
std::string FixableBlock(const std::string& reached) {
  // The heading is fixed to the bare name, so this fits only files called fix.mp4. The argument
  // changes nothing but the command line. The closing blank line is part of the block, which lets
  // blocks be joined without a separator.
  return "fix.mp4\n"
         "  3840x2160  29.97 fps  HEVC  10.0 s  15.1 Mbps\n" +
         kImprovement + "  To apply:  tavrel optimize " + ShellArg(reached) + "\n\n";
}

// Output is compared whole, so the missing rule and count line are checked as well as the text
// that is there.
TEST(CheckCommandTest, OneRecordingHasItsReportAndNoSummary) {
  TempDir dir;
  test::WriteRecording(dir.Join("fix.mp4"), Fixable());
  // From the recording's own folder, as the reports have always read.
  test::RunResult r = RunTavrel({"check", "."}, dir.path());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  // Spelled out instead of built with FixableBlock(), so that one test pins the quoting of the
  // path without going through ShellArg(). Searching "." yields plain "fix.mp4", with no "./" in
  // front.
  EXPECT_EQ(r.out,
            "fix.mp4\n"
            "  3840x2160  29.97 fps  HEVC  10.0 s  15.1 Mbps\n" +
                kImprovement + "  To apply:  tavrel optimize \"fix.mp4\"\n\n");
  // The same folder named absolutely: the heading stays the bare name, while the command now
  // carries the absolute path.
  r = RunTavrel({"check", dir.path()});
  EXPECT_EQ(r.out, FixableBlock(dir.Join("fix.mp4")));
}

// Two files are found but only one counts. With the unreadable one left out a single file remains,
// and so no summary follows, just as if it had been alone.
TEST(CheckCommandTest, UnreadableFileLooksSkippedAndIsLeftOutOfTheSummary) {
  TempDir dir;
  test::WriteRecording(dir.Join("fix.mp4"), Fixable());
  test::WriteFileOrDie(dir.Join("bad.mp4"), std::string("not a recording at all"));
  test::RunResult r = RunTavrel({"check", dir.path()});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "bad.mp4\n  SKIPPED - not a Kestrane recording\n\n" + FixableBlock(dir.Join("fix.mp4")));
}

// Unlike a file that can't be read at all, a readable recording of another make takes part in the
// count: 1 + 1 + 1 = 3 files. Blocks come in order of name, not in the order the files were
// written.
TEST(CheckCommandTest, SummaryOfSeveralFiles) {
  TempDir dir;
  test::WriteRecording(dir.Join("fix.mp4"), Fixable());
  test::WriteRecording(dir.Join("clean.mp4"), Clean());
  test::WriteRecording(dir.Join("other.mp4"), Foreign());
  test::RunResult r = RunTavrel({"check", dir.path()});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "clean.mp4\n"
            "  3840x2160  29.97 fps  HEVC  10.0 s  15.1 Mbps\n"
            "  ALREADY OPTIMAL - no changes needed\n"
            "\n" +
                FixableBlock(dir.Join("fix.mp4")) +
                "other.mp4\n"
                "  SKIPPED - not a Kestrane recording\n"
                "\n" +
                kBar +
                "\n"
                "3 file(s) checked:  1 can be optimized,  1 already optimal,  1 skipped\n"
                "Run 'tavrel optimize' on the same folder to apply them.\n");
}

// First a folder with nothing to record, then the same folder with one readable file added. The
// unreadable file stays there throughout, so the second run shows that it is dropped from a list
// that isn't empty.
TEST(CheckCommandTest, JsonLeavesNoTraceOfUnreadableFiles) {
  TempDir dir;
  test::WriteFileOrDie(dir.Join("bad.mp4"), std::string("xx"));
  test::RunResult none = RunTavrel({"check", "--json", dir.path()});
  EXPECT_EQ(none.status, 0);
  // With no records the list is the word null and not [], and the run still counts as a success. A
  // script reading this output has to accept both forms.
  EXPECT_EQ(none.out, "null\n");
  EXPECT_EQ(none.err, "");

  test::WriteRecording(dir.Join("other.mp4"), Foreign());
  // One dash works as well as two for the same flag.
  test::RunResult one = RunTavrel({"check", "-json", dir.path()});
  EXPECT_EQ(one.status, 0);
  // The first 16 characters are the opening bracket, the brace and the first key with their line
  // breaks and indents: 2 + 4 + 10. Together with the last four characters checked below, they fix
  // the frame of the list without spelling out the record.
  EXPECT_EQ(one.out.substr(0, 16), "[\n  {\n    \"Path\"");
  EXPECT_EQ(one.out.find("bad.mp4"), std::string::npos);
  EXPECT_NE(one.out.find("\"Recognized\": false"), std::string::npos);
  EXPECT_EQ(one.out.substr(one.out.size() - 4), "}\n]\n");
}

// A recording cut short is no unreadable file: it has its record (what its
// head tells), its place in the summary, and a record even alone.
TEST(CheckCommandTest, RecordingCutShortHasItsRecordAndItsCount) {
  TempDir dir;
  // Built for its offsets alone. The bytes come from the same plan in the next line, so the
  // offsets are valid for them.
  const test::Recording rec = test::BuildRecording(Fixable());
  Bytes cut = test::RecordingBytes(Fixable());
  // Cutting at the start of the moov removes the whole index and leaves the mdat as the last atom,
  // complete. The file's size is then moov_off, and the mdat is moov_off - mdat_off bytes long, as
  // the expected Layout has it.
  cut.resize(rec.moov_off);
  test::WriteFileOrDie(dir.Join("cut.mp4"), cut);
  const std::string sha = DigestHex(Sha256Of(cut.data(), cut.size()));
  test::RunResult r = RunTavrel({"check", "--json", "--sha256", dir.Join("cut.mp4")});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  // The full record, key by key. Whatever the moov would have told is zero, false or null, and
  // NeedsFix stays false because optimize has nothing to work on here. CutShort is what sets this
  // record apart from that of an ordinary unrecognized file.
  EXPECT_EQ(r.out, "[\n  {\n    \"Path\": " + JsonQuote(dir.Join("cut.mp4")) +
                       ",\n"
                       "    \"Size\": " + std::to_string(rec.moov_off) + ",\n"
                       "    \"SHA256\": \"" + sha + "\",\n"
                       "    \"Layout\": [\n"
                       "      \"mdat@" + std::to_string(rec.mdat_off) + "(" +
                       std::to_string(rec.moov_off - rec.mdat_off) + ")\"\n"
                       "    ],\n"
                       "    \"MoovOff\": 0,\n"
                       "    \"MoovPct\": 0,\n"
                       "    \"MvhdTS\": 0,\n"
                       "    \"MvhdDur\": 0,\n"
                       "    \"MvhdZero\": false,\n"
                       "    \"NoUdta\": false,\n"
                       "    \"Recognized\": false,\n"
                       "    \"Tracks\": null,\n"
                       "    \"AVGapMs\": 0,\n"
                       "    \"Defects\": null,\n"
                       "    \"NeedsFix\": false,\n"
                       "    \"CutShort\": true\n"
                       "  }\n]\n");

  // A second file makes the summary appear. The cut file is counted under its own heading, 1 + 0 +
  // 1 = 2, and its block offers rescue where the other offers optimize.
  test::WriteRecording(dir.Join("fix.mp4"), Fixable());
  r = RunTavrel({"check", dir.path()});
  EXPECT_EQ(r.out,
            "cut.mp4\n"
            "  CUT SHORT - no index: the recording stopped before the recorder could finish the "
            "file\n"
            "  To rescue:  tavrel rescue " + ShellArg(dir.Join("cut.mp4")) + "\n\n" +
                FixableBlock(dir.Join("fix.mp4")) + kBar +
                "\n"
                "2 file(s) checked:  1 can be optimized,  0 already optimal,  1 cut short\n"
                "Run 'tavrel optimize' on the same folder to apply them.\n");
}

TEST(CheckCommandTest, Sha256CoversTheWholeFile) {
  TempDir dir;
  test::WriteRecording(dir.Join("fix.mp4"), Fixable());
  // Read back from disk instead of taken from the builder, so the expected digest covers exactly
  // the bytes that check will see.
  Bytes file = test::ReadFileOrDie(dir.Join("fix.mp4"));
  std::string want = DigestHex(Sha256Of(file.data(), file.size()));
  test::RunResult json = RunTavrel({"check", "--json", "--sha256", dir.Join("fix.mp4")});
  EXPECT_NE(json.out.find("\"SHA256\": \"" + want + "\""), std::string::npos) << json.out;
  // The human report does not show it.
  test::RunResult human = RunTavrel({"check", "--sha256", dir.Join("fix.mp4")});
  // The flag is accepted without --json, but must leave the human report unchanged to the last
  // character.
  EXPECT_EQ(human.out, FixableBlock(dir.Join("fix.mp4")));
}

// A timescale is the divisor that turns ticks into seconds. For the video track a zero makes the
// file unreadable; for the audio track it is only a defect, and the record must survive it.
TEST(CheckCommandTest, ZeroVideoTimescaleIsUnreadableAndSpoilsNoOtherRecord) {
  TempDir dir;
  RecordingPlan zero = Clean();
  zero.video_timescale = 0;
  RecordingPlan audio_zero = Clean();
  audio_zero.audio_timescale = 0;
  test::WriteRecording(dir.Join("a.mp4"), Clean());
  test::WriteRecording(dir.Join("b.mp4"), audio_zero);
  test::WriteRecording(dir.Join("zero.mp4"), zero);

  // Two files are named but only a.mp4 counts, so no rule or count line is expected after the
  // blocks.
  test::RunResult human = RunTavrel({"check", dir.Join("a.mp4"), dir.Join("zero.mp4")});
  EXPECT_EQ(human.status, 0);
  EXPECT_EQ(human.out,
            "a.mp4\n"
            "  3840x2160  29.97 fps  HEVC  10.0 s  15.1 Mbps\n"
            "  ALREADY OPTIMAL - no changes needed\n"
            "\n"
            "zero.mp4\n"
            "  SKIPPED - not a Kestrane recording\n"
            "\n");

  // Another track with timescale 0 keeps its record, in finite numbers.
  test::RunResult json = RunTavrel({"check", "--json", dir.path()});
  EXPECT_EQ(json.status, 0);
  EXPECT_EQ(json.err, "");
  // The closing quote ties the match to the end of a path in the JSON.
  EXPECT_NE(json.out.find("a.mp4\""), std::string::npos);
  EXPECT_NE(json.out.find("b.mp4\""), std::string::npos);
  // The audio case is reported as a defect with a code of its own, which shows that the zero was
  // noticed and not merely skipped over.
  EXPECT_NE(json.out.find("\"Code\": \"audio_timescale\""), std::string::npos);
  EXPECT_EQ(json.out.find("zero.mp4"), std::string::npos);
  // A division by the zero timescale would show up as one of these two words. JSON has no such
  // numbers, so one bad file would make the whole list unreadable to a parser.
  EXPECT_EQ(json.out.find("Inf"), std::string::npos);
  EXPECT_EQ(json.out.find("NaN"), std::string::npos);
}

#ifndef _WIN32
// The line of out that starts with label, without the label.
std::string LineAfter(const std::string& out, const std::string& label) {
  // The first match wins. Callers pass the label with its two leading spaces and the word tavrel,
  // so the result begins at the subcommand: optimize "card 1/Session 3.mp4". A missing label gives
  // an empty string, which callers check before running anything.
  size_t at = out.find(label);
  if (at == std::string::npos) return "";
  at += label.size();
  // If no line break follows, find() returns npos and the count becomes huge; substr() then stops
  // at the end of the text, so a last line without a break is returned whole.
  return out.substr(at, out.find('\n', at) - at);
}

// What the report tells the user to run, pasted into a shell in the folder
// the check ran from, runs on the file it was about, whether check was given
// the folder relatively or absolutely.
TEST(CheckCommandTest, SuggestedCommandsRunWhenPastedWhereTheUserIs) {
  TempDir dir;
  // The space is deliberate here: unquoted, the suggested path would reach the shell as two
  // arguments.
  const std::string card = dir.Join("card 1");
  std::filesystem::create_directories(card);
  Bytes cut = test::RecordingBytes(Fixable());
  cut.resize(test::BuildRecording(Fixable()).moov_off);
  test::WriteFileOrDie(card + "/cut.mp4", cut);
  for (const std::string& arg : {std::string("card 1"), card}) {
    SCOPED_TRACE(arg);
    // Written anew in each round, because the pasted command really optimizes the file. Without
    // this the second round would find it already optimal and no "To apply" line to paste.
    test::WriteRecording(card + "/Session 3.mp4", Fixable());
    test::RunResult r = RunTavrel({"check", arg}, dir.path());
    const std::string optimize = LineAfter(r.out, "  To apply:  tavrel ");
    const std::string rescue = LineAfter(r.out, "  To rescue:  tavrel ");
    ASSERT_NE(optimize, "") << r.out;
    ASSERT_NE(rescue, "") << r.out;
    // The argument must follow directly after the word and the opening quote, at position 10. That
    // holds the command to the form the user gave, relative or absolute, and not to a resolved
    // path.
    EXPECT_EQ(optimize.find(arg), std::string("optimize \"").size()) << optimize;

    // The report says only "tavrel", which need not be on the PATH of the test, so the built
    // binary's path replaces that word. Single quotes keep the shell from splitting it.
    const std::string tavrel = std::string("'") + TAVREL_BIN + "' ";
    // Run through a real shell, since its word splitting and quoting are what is being tested, and
    // in the folder check ran from, since a relative path means nothing elsewhere.
    test::RunResult pasted = test::Run("sh", {"-c", tavrel + optimize}, dir.path());
    EXPECT_EQ(pasted.status, 0) << pasted.err;
    EXPECT_EQ(pasted.out.substr(0, pasted.out.find('\n')), "Session 3.mp4");
    EXPECT_NE(pasted.out.find("  Optimized (video data untouched)\n"), std::string::npos)
        << pasted.out;
    // The rescue reaches the file (its media here are zeros, which no walk
    // cuts into frames).
    pasted = test::Run("sh", {"-c", tavrel + rescue}, dir.path());
    EXPECT_EQ(pasted.out.substr(0, pasted.out.find('\n')), "cut.mp4") << pasted.err;
  }
}
#endif

// Two files of one name in different folders: their blocks are told apart
// by the path, a name met once keeps its bare form.
TEST(CheckCommandTest, OneNameInTwoFoldersIsNamedByPath) {
  TempDir dir;
  std::filesystem::create_directories(dir.Join("card/a"));
  std::filesystem::create_directories(dir.Join("card/b"));
  test::WriteRecording(dir.Join("card/a/fix.mp4"), Fixable());
  test::WriteRecording(dir.Join("card/b/fix.mp4"), Fixable());
  test::WriteRecording(dir.Join("card/b/clean.mp4"), Clean());
  // Built with Join() because these paths appear in the expected output with the platform's own
  // separator.
  const std::string a = Join("card", "a/fix.mp4"), b = Join("card", "b/fix.mp4");
  // Headings depend on the whole set of files: fix.mp4 occurs twice and is shown by path, while
  // clean.mp4 occurs once and stays bare even though it shares a folder with one of the two.
  test::RunResult r = RunTavrel({"check", "-r", "card"}, dir.path());
  EXPECT_EQ(r.status, 0);
  const std::string block_a = FixableBlock(a), block_b = FixableBlock(b);
  // FixableBlock() always heads its text with the bare name. Cutting at the first line break drops
  // that heading, and the path is put in its place.
  EXPECT_EQ(r.out, a + block_a.substr(block_a.find('\n')) +
                       "clean.mp4\n"
                       "  3840x2160  29.97 fps  HEVC  10.0 s  15.1 Mbps\n"
                       "  ALREADY OPTIMAL - no changes needed\n\n" +
                       b + block_b.substr(block_b.find('\n')) + kBar +
                       "\n"
                       "3 file(s) checked:  2 can be optimized,  1 already optimal\n"
                       "Run 'tavrel optimize' on the same folder to apply them.\n");
  // optimize must follow the same naming rule. Position 0 for the first path and a line break
  // before the others make sure that these are headings and not paths mentioned inside a line.
  r = RunTavrel({"optimize", "-n", "-r", "card"}, dir.path());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.find(a + "\n  Applying"), 0u) << r.out;
  EXPECT_NE(r.out.find("\n" + b + "\n  Applying"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\nclean.mp4\n  Already optimal"), std::string::npos) << r.out;
}

// Ends without a line break because the sentence about optimize, which names no path, continues on
// the same line.
const char kDamagedLine[] =
    "  INDEX DAMAGED - the index at the end of the file is incomplete or broken, so players "
    "may lose a track or frames.";

// Two indexes a lenient reading takes for whole ones without their audio
// trak: the last trak claiming one byte more than the index holds, and an
// optimize cut short halfway through writing a new index over the old one,
// its journal lost.
void WriteDamaged(const TempDir& dir) {
  // Based on Clean(), so nothing but the damage can keep the file from being reported as optimal.
  RecordingPlan last = Clean();
  // Without the udta the audio trak is the last child of the moov. Only then does one extra byte
  // in its size reach past the end of the index instead of into a following box.
  last.udta = false;
  test::Recording rec = test::WriteRecording(dir.Join("long.mp4"), last);
  uint64_t trak = test::TrakOffset(rec.moov, 1);
  // The first four bytes of a box are its size, so this raises only that number; no other byte of
  // the file changes. Track 1, counted from 0, is the second trak.
  test::WriteAtOrDie(dir.Join("long.mp4"), rec.moov_off + trak,
                     test::U32s({GetU32(&rec.moov[trak]) + 1}));
  // The file starts as Fixable() and receives part of the index of Clean(), so old and new index
  // bytes stand side by side. No journal is written, which leaves check nothing but the index
  // itself to judge by.
  test::WriteHalfWritten(dir.Join("half.mp4"), Fixable(), test::BuildRecording(Clean()).moov);
}

TEST(CheckCommandTest, DamagedIndexIsNeitherOptimalNorOptimizable) {
  TempDir dir;
  WriteDamaged(dir);
  test::WriteRecording(dir.Join("ok.mp4"), Clean());
  test::RunResult r = RunTavrel({"check", dir.path()});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  // The folder was named, so the suggestion names the path from here.
  auto untouched = [&dir](const std::string& name) {
    // Begins with a space because it continues the sentence of kDamagedLine.
    return " tavrel optimize will not touch this file.\n  To rescue:  tavrel rescue \"" +
           dir.Join(name) +
           "\"\n\n";
  };
  // Damaged files have a count of their own, 0 + 1 + 2 = 3. The first two counts are printed even
  // at zero, but the closing hint to run optimize is missing, as there is nothing it could
  // improve.
  EXPECT_EQ(r.out, "half.mp4\n" + std::string(kDamagedLine) + untouched("half.mp4") +
                       "long.mp4\n" + kDamagedLine + untouched("long.mp4") +
                       "ok.mp4\n"
                       "  3840x2160  29.97 fps  HEVC  10.0 s  15.1 Mbps\n"
                       "  ALREADY OPTIMAL - no changes needed\n"
                       "\n" +
                       kBar +
                       "\n"
                       "3 file(s) checked:  0 can be optimized,  1 already optimal,  2 damaged\n");

  // The record says what is wrong; a whole index's record has no such key.
  test::RunResult json = RunTavrel({"check", "--json", dir.path()});
  EXPECT_EQ(json.status, 0);
  const std::string& out = json.out;
  size_t half = out.find("half.mp4\""), lng = out.find("long.mp4\""), ok = out.find("ok.mp4\"");
  // The positions split the output into one stretch per record. An absent name would give npos,
  // the largest value, so the two comparisons and the last check together prove that all three
  // were found, in this order.
  ASSERT_TRUE(half < lng && lng < ok && ok != std::string::npos) << out;
  // The message, in Chinese, says that 61 bytes at the end of /moov are not an atom. The brace
  // after it shows that IndexDamage is the last key of the record.
  EXPECT_NE(out.find("\"NeedsFix\": true,\n"
                     "    \"IndexDamage\": \"/moov 末尾有 61 字节不是原子\"\n  },",
                     half),
            std::string::npos)
      << out;
  // The other kind of damage: the message says that a trak atom inside /moov runs past its end.
  // Its inner quotes are escaped twice, once for JSON and once for C++.
  EXPECT_NE(out.find("\"NeedsFix\": true,\n"
                     "    \"IndexDamage\": \"/moov 里的 \\\"trak\\\" 原子越过了它的末尾\"\n  },",
                     lng),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("IndexDamage", ok), std::string::npos);
}

// Forms a writer may give a whole index: a udta ended by a 32-bit zero, a
// 64-bit size header on the moov, free and skip boxes among its children.
TEST(CheckCommandTest, UnusualButWholeIndexesAreNotDamaged) {
  TempDir dir;
  RecordingPlan terminated = Fixable();
  Bytes udta = test::Udta();
  terminated.udta = false;
  // The first 8 bytes are the old box header. They are dropped so that Box() can write a new one
  // whose size also covers the four added zero bytes.
  terminated.extra_moov = {
      test::Box("udta", Cat({Bytes(udta.begin() + 8, udta.end()), Bytes(4, 0)}))};
  test::WriteRecording(dir.Join("a.mp4"), terminated);
  test::Recording rec = test::WriteRecording(dir.Join("b.mp4"), Fixable());
  // The 64-bit form has a 16-byte header in place of 8, so the index grows by 8 bytes. Its start
  // stays where it was and the media lie before it, so the chunk offsets inside remain right.
  test::WriteAtOrDie(dir.Join("b.mp4"), rec.moov_off,
                     test::Box64("moov", Bytes(rec.moov.begin() + 8, rec.moov.end())));
  RecordingPlan padded = Fixable();
  // Padding boxes of different kinds and sizes, one of them with an odd 3-byte payload, so a
  // reader can't rely on alignment between the children.
  padded.extra_moov = {test::Free(16), test::Box("skip", Bytes(3, 7))};
  test::WriteRecording(dir.Join("c.mp4"), padded);

  test::RunResult r = RunTavrel({"check", dir.path()});
  EXPECT_EQ(r.status, 0);
  // The line break straight after "optimal" matters: a damaged count would be printed there.
  EXPECT_NE(r.out.find("3 file(s) checked:  3 can be optimized,  0 already optimal\n"),
            std::string::npos)
      << r.out;
}

// Only the journal's presence beside the real file matters here.
void PutJournal(const std::string& real) {
  // The journal's path is derived from the file's own, by the same function the program code
  // provides, so the test doesn't repeat the naming rule.
  test::WriteFileOrDie(mp4SidecarPath(real), std::string("journal"));
}

// Three cases in one run: a readable file with a journal, an unreadable one with a journal, and a
// readable one without. Links to the first and last follow, to show whose folder and name decide.
TEST(CheckCommandTest, PendingJournalIsToldInTheReportAndTheRecord) {
  TempDir dir;
  test::WriteRecording(dir.Join("a.mp4"), Fixable());
  PutJournal(dir.Join("a.mp4"));
  test::WriteFileOrDie(dir.Join("b.mp4"), std::string("torn beyond reading"));
  PutJournal(dir.Join("b.mp4"));
  test::WriteRecording(dir.Join("c.mp4"), Clean());
  // FixableBlock() can't serve here, as the heading is a.mp4 and the journal's notice has to come
  // before the closing blank line.
  const std::string a_block =
      "a.mp4\n"
      "  3840x2160  29.97 fps  HEVC  10.0 s  15.1 Mbps\n"
      "  CAN BE OPTIMIZED - 1 improvement available:\n"
      "    - Timeline precision - the recording contains 1 video frame without an explicit "
      "display duration and 1 pair of video frames sharing a timestamp. Adding this detail "
      "helps desktop players and editors show smooth motion and import the file reliably.\n"
      "  To apply:  tavrel optimize " + ShellArg(dir.Join("a.mp4")) + "\n"
      "  An interrupted optimize of this file is waiting - run tavrel optimize " +
      ShellArg(dir.Join("a.mp4")) + " to complete it.\n\n";
  test::RunResult r = RunTavrel({"check", dir.Join("a.mp4"), dir.Join("b.mp4"), dir.Join("c.mp4")});
  EXPECT_EQ(r.status, 0);
  // Half-written beyond reading: not "not a recording", but the journal's
  // command.
  EXPECT_EQ(r.out, a_block +
                       "b.mp4\n"
                       "  An interrupted optimize of this file is waiting - run tavrel optimize " +
                       ShellArg(dir.Join("b.mp4")) + " to complete it.\n"
                       "\n"
                       "c.mp4\n"
                       "  3840x2160  29.97 fps  HEVC  10.0 s  15.1 Mbps\n"
                       "  ALREADY OPTIMAL - no changes needed\n"
                       "\n" +
                       kBar +
                       "\n"
                       "2 file(s) checked:  1 can be optimized,  1 already optimal\n"
                       "Run 'tavrel optimize' on the same folder to apply them.\n");

  // A script is told of both, the one it could not read by what is known.
  test::RunResult json =
      RunTavrel({"check", "--json", dir.Join("a.mp4"), dir.Join("b.mp4"), dir.Join("c.mp4")});
  // This is the record of a.mp4, the only file here that needs a fix.
  EXPECT_NE(json.out.find("\"NeedsFix\": true,\n    \"JournalPending\": true\n  },"),
            std::string::npos)
      << json.out;
  // The size is the 19 characters of the text written above. The digest is empty because --sha256
  // was not given, and the layout is null because no atoms could be read.
  EXPECT_NE(json.out.find("\"Path\": " + JsonQuote(dir.Join("b.mp4")) +
                          ",\n    \"Size\": 19,\n    \"SHA256\": \"\",\n    \"Layout\": null,"),
            std::string::npos)
      << json.out;
  // NeedsFix is false for both b.mp4 and c.mp4, but only b.mp4 has a journal, so this match can
  // only be the unreadable file's record.
  EXPECT_NE(json.out.find("\"NeedsFix\": false,\n    \"JournalPending\": true\n  },"),
            std::string::npos)
      << json.out;
  // Counts the key over the whole output; the step of one past each match keeps the search from
  // finding it again. Two hits mean that c.mp4 has no such key, not even one set to false.
  size_t pending = 0;
  for (size_t at = 0; (at = json.out.find("JournalPending", at)) != std::string::npos; ++at) {
    ++pending;
  }
  EXPECT_EQ(pending, 2u);

  // The journal sits beside the real file, not beside a link to it.
  if (!test::MakeSymlink(dir.Join("a.mp4"), dir.Join("link-a.mp4"))) {
    GTEST_SKIP() << test::kNoSymlinks;
  }
  // The reverse case: a journal beside the link while the real c.mp4 has none. It must not be
  // taken for one that is pending.
  PutJournal(dir.Join("link-c.mp4"));
  ASSERT_TRUE(test::MakeSymlink(dir.Join("c.mp4"), dir.Join("link-c.mp4")));
  r = RunTavrel({"check", dir.Join("link-a.mp4"), dir.Join("link-c.mp4")});
  // The journal is looked up beside the real file, yet the command repeats the link's path as the
  // user gave it.
  EXPECT_NE(r.out.find("waiting - run tavrel optimize " + ShellArg(dir.Join("link-a.mp4"))),
            std::string::npos);
  EXPECT_EQ(r.out.find("waiting - run tavrel optimize " + ShellArg(dir.Join("link-c.mp4"))),
            std::string::npos);
}

TEST(CheckCommandTest, LinkedRootFolderIsSearched) {
#ifdef _WIN32
  GTEST_SKIP() << "creating symbolic links needs a privilege Windows users rarely have";
#endif
  TempDir dir;
  std::filesystem::create_directories(dir.Join("cam/sub"));
  test::WriteRecording(dir.Join("cam/sub/fix.mp4"), Fixable());
  // The target is relative and so resolves against the folder that holds the link, not against the
  // working folder of the test.
  std::filesystem::create_directory_symlink("cam", dir.Join("link"));
  test::RunResult r = RunTavrel({"check", "-r", dir.Join("link")});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  // The path keeps the link's name: files are reported as reached through the folder the user
  // named, not under cam.
  EXPECT_EQ(r.out, FixableBlock(dir.Join("link") + "/sub/fix.mp4"));
}

#ifndef _WIN32
// Everything the unprivileged user must reach, made reachable.
void OpenToEveryone(const std::string& root) {
  ::chmod(root.c_str(), 0755);
  // The iterator visits what lies below root but not root itself, which is why root gets its mode
  // separately, first. Folders need the execute bit to be entered; files only need to be readable.
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    ::chmod(e.path().c_str(), e.is_directory() ? 0755 : 0644);
  }
}
#endif

// A folder met during the search is passed over and told at the end, while one named on the
// command line stops the run. Both cases end with status 1.
TEST(CheckCommandTest, UnlistableSubfolderIsSkippedAndTheRunEndsInANote) {
#ifdef _WIN32
  GTEST_SKIP() << "folder permissions are access lists on Windows, not mode bits";
#else
  TempDir dir;
  const std::string card = dir.Join("card");
  std::filesystem::create_directories(card + "/.Trashes");
  std::filesystem::create_directories(card + "/DCIM");
  test::WriteRecording(card + "/DCIM/fix.mp4", Fixable());
  test::WriteRecording(card + "/zz.mp4", Clean());
  OpenToEveryone(dir.path());
  // Has to come after OpenToEveryone(), which would give the folder mode 0755 again.
  ASSERT_EQ(::chmod((card + "/.Trashes").c_str(), 0), 0);
  test::RunOptions unprivileged;
  // Root reads folders whatever their mode, so a run with its privileges would never meet the
  // refusal.
  unprivileged.unprivileged = true;

  test::RunResult r = test::RunTavrelWith({"check", "-r", card}, unprivileged);
  if (r.status == test::kCannotRunUnprivileged) {
    GTEST_SKIP() << "cannot run the binary without the privileges that bypass permissions";
  }
  const std::string skip_line = "Skipped a folder that could not be read: open " + card +
                                "/.Trashes: permission denied\n";
  // The readable files are reported in full and counted, but the status still tells a script that
  // part of the card was not seen.
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, FixableBlock(card + "/DCIM/fix.mp4") +
                       "zz.mp4\n"
                       "  3840x2160  29.97 fps  HEVC  10.0 s  15.1 Mbps\n"
                       "  ALREADY OPTIMAL - no changes needed\n"
                       "\n" +
                       kBar +
                       "\n"
                       "2 file(s) checked:  1 can be optimized,  1 already optimal\n"
                       "Run 'tavrel optimize' on the same folder to apply them.\n");
  // The folder is named once when it is skipped, and the closing note only counts. Both go to
  // standard error, so standard output holds just the report or, with --json, a list that still
  // parses.
  EXPECT_EQ(r.err, skip_line + "\nNote: folders could not be read: 1\n");

  test::RunResult json = test::RunTavrelWith({"check", "--json", "-r", card}, unprivileged);
  EXPECT_EQ(json.status, 1);
  EXPECT_NE(json.out.find("zz.mp4"), std::string::npos);
  EXPECT_EQ(json.err, skip_line + "\nNote: folders could not be read: 1\n");

  // optimize goes on past the folder in the same way.
  test::RunResult opt = test::RunTavrelWith({"optimize", "-n", "-r", card}, unprivileged);
  EXPECT_EQ(opt.status, 1);
  EXPECT_NE(opt.out.find("Done.  Optimized 1,  already optimal 1\n"), std::string::npos)
      << opt.out;
  EXPECT_EQ(opt.err, skip_line + "\nNote: folders could not be read: 1\n");

  // A named folder that cannot be read still ends the run before any file.
  test::RunResult root = test::RunTavrelWith({"check", card + "/.Trashes"}, unprivileged);
  EXPECT_EQ(root.status, 1);
  // Nothing is printed before the failure, and the error has no "Skipped" line, since the run ends
  // instead of going on.
  EXPECT_EQ(root.out, "");
  EXPECT_EQ(root.err, "\nNote: open " + card + "/.Trashes: permission denied\n");
#endif
}

}  // namespace
}  // namespace tavrel
