/*
 * Turns the records of a rescue run into one JSON array, an object for each recording in the order
 * given. The file and its outcome are written for each record, the optional strings only where
 * they hold something. The figures of the walk form a group that appears only once a walk was
 * reported, so a reader can tell a zero from a figure never taken.
 */
#include "cli/rescue_report.h"

#include "base/json.h"

namespace tavrel {

namespace {

void WriteRecord(const RescueRecord& r, JsonWriter* w) {
  w->BeginObject();
  w->Key("File");
  w->String(r.File);
  w->Key("Outcome");
  w->String(r.Outcome);
  if (r.CompletedInterruptedRun) {
    w->Key("CompletedInterruptedRun");
    w->Bool(true);
  }
  if (!r.JournalWaiting.empty()) {
    w->Key("JournalWaiting");
    w->String(r.JournalWaiting);
  }
  if (!r.Reference.empty()) {
    w->Key("Reference");
    w->String(r.Reference);
  }
  if (!r.RunnerUp.empty()) {
    w->Key("RunnerUp");
    w->String(r.RunnerUp);
  }
  if (r.Walked) {
    w->Key("VideoFrames");
    w->Uint(r.VideoFrames);
    w->Key("AudioFrames");
    w->Uint(r.AudioFrames);
    w->Key("Seconds");
    w->Double(r.Seconds);
    w->Key("UnindexedBytes");
    w->Int(r.UnindexedBytes);
    // Left out at zero, unlike the frame counts above, which are written even when they are zero.
    const std::pair<const char*, int64_t> counts[] = {{"Gaps", r.Gaps},
                                                      {"GapBytes", r.GapBytes},
                                                      {"ZeroBytes", r.ZeroBytes},
                                                      {"UnexplainedBytes", r.UnexplainedBytes},
                                                      {"UnplacedPictures", r.UnplacedPictures}};
    for (const auto& [key, n] : counts) {
      if (n == 0) continue;
      w->Key(key);
      w->Int(n);
    }
  }
  if (!r.WrittenTo.empty()) {
    w->Key("WrittenTo");
    w->String(r.WrittenTo);
  }
  if (!r.Error.empty()) {
    w->Key("Error");
    w->String(r.Error);
  }
  w->EndObject();
}

}  // namespace

Error rescueRecordsJSON(const std::vector<RescueRecord>& records, std::string* text) {
  JsonWriter w;
  w.BeginArray();
  for (const RescueRecord& r : records) WriteRecord(r, &w);
  w.EndArray();
  // On an error *text keeps whatever the caller had in it, so half an array is not handed over.
  if (!w.error().ok()) return w.error();
  *text = w.text() + "\n";
  return Error();
}

}  // namespace tavrel
