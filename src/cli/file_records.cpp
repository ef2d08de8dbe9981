/*
 * Turns the records of a run into JSON text, an array with one object per record in the order
 * given. RecordsJSON passes a single JsonWriter through the WriteRecord overload for the record's
 * type, which puts its own fields between the shared ones of Begin and End. Many fields are left
 * out when empty, so a reader has to take a missing key as empty, zero or false.
 */
#include "cli/file_records.h"

#include <utility>

#include "base/json.h"

namespace tavrel {

namespace {

void Text(const char* key, const std::string& value, JsonWriter* w) {
  if (value.empty()) return;
  w->Key(key);
  w->String(value);
}

// Leaves the object open; End has to follow on the same writer. Path and Outcome are written even
// when empty.
void Begin(const FileRecord& r, JsonWriter* w) {
  w->BeginObject();
  w->Key("Path");
  w->String(r.Path);
  w->Key("Outcome");
  w->String(r.Outcome);
  if (r.CompletedInterruptedRun) {
    w->Key("CompletedInterruptedRun");
    w->Bool(true);
  }
}

void End(const FileRecord& r, JsonWriter* w) {
  Text("WrittenTo", r.WrittenTo, w);
  Text("Error", r.Error, w);
  w->EndObject();
}

void WriteRecord(const OptimizeRecord& r, JsonWriter* w) {
  Begin(r, w);
  if (!r.Improvements.empty()) {
    w->Key("Improvements");
    w->BeginArray();
    for (const std::string& s : r.Improvements) w->String(s);
    w->EndArray();
  }
  Text("Verification", r.Verification, w);
  if (!r.FailedChecks.empty()) {
    w->Key("FailedChecks");
    w->BeginArray();
    for (const mp4Check& c : r.FailedChecks) {
      w->BeginObject();
      w->Key("Name");
      w->String(c.Name);
      w->Key("Detail");
      w->String(c.Detail);
      w->EndObject();
    }
    w->EndArray();
  }
  End(r, w);
}

void WriteRecord(const RescueRecord& r, JsonWriter* w) {
  Begin(r, w);
  Text("JournalWaiting", r.JournalWaiting, w);
  Text("Reference", r.Reference, w);
  Text("RunnerUp", r.RunnerUp, w);
  // Tells a walk that found nothing, which writes VideoFrames as 0, from no walk at all, which
  // writes none of these keys.
  if (r.Walked) {
    w->Key("VideoFrames");
    w->Uint(r.VideoFrames);
    w->Key("AudioFrames");
    w->Uint(r.AudioFrames);
    w->Key("Seconds");
    w->Double(r.Seconds);
    w->Key("UnindexedBytes");
    w->Int(r.UnindexedBytes);
    // Written only when not zero: Gaps 2 and GapBytes 512 with the rest 0 add just those two keys.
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
  End(r, w);
}

template <typename Record>
Error RecordsJSON(const std::vector<Record>& records, std::string* text) {
  JsonWriter w;
  w.BeginArray();
  for (const Record& r : records) WriteRecord(r, &w);
  w.EndArray();
  // One look at the writer's error after the last call covers all the records; on failure *text
  // keeps its old value.
  if (!w.error().ok()) return w.error();
  *text = w.text() + "\n";
  return Error();
}

}  // namespace

Error optimizeRecordsJSON(const std::vector<OptimizeRecord>& records, std::string* text) {
  return RecordsJSON(records, text);
}

Error rescueRecordsJSON(const std::vector<RescueRecord>& records, std::string* text) {
  return RecordsJSON(records, text);
}

}  // namespace tavrel
