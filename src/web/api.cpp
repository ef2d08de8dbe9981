// The functions the page's worker calls, exported from the browser build by
// name (CMakeLists.txt lists them).  Texts cross as UTF-8: arguments as
// C strings, or as NUL-separated lists with their length; each answer is one
// JSON object, valid until the next call.  The worker first hands over the
// files the user dropped (tavrel_add_file), then asks which of them a check
// takes and in what order (tavrel_collect), checks them one by one and asks
// for the closing summary and the JSON report, and plans the copies the
// user saves (optimized, rescued).

#include <string>
#include <vector>

#include "base/json.h"
#include "cli/commands.h"
#include "cli/ui_client.h"
#include "platform/console.h"
#include "platform/web_files.h"
#include "platform/web_progress.h"
#include "web/check_file.h"
#include "web/copy_plan.h"

namespace tavrel {
namespace {

std::string g_answer;
std::vector<mp4Probe> g_checked;  // the records of this set's checks, in order
webCopyPlan g_plan;               // the last plan, whose bytes the worker copies out

std::vector<std::string> Split(const char* list, int len) {
  std::vector<std::string> out;
  const char* end = list + len;
  for (const char* p = list; p < end;) {
    std::string item(p);
    p += item.size() + 1;
    out.push_back(std::move(item));
  }
  return out;
}

const char* Answer(const JsonWriter& w) {
  g_answer = w.error().ok() ? w.text() : "null";
  return g_answer.c_str();
}

void Member(JsonWriter* w, const char* key, const std::string& value) {
  w->Key(key);
  w->String(value);
}

// A copy's plan, kept for tavrel_plan_literal, and its answer.
const char* PlanAnswer(webCopyPlan plan) {
  g_plan = std::move(plan);
  JsonWriter w;
  w.BeginObject();
  w.Key("outcome");
  w.Int(g_plan.Outcome);
  Member(&w, "report", g_plan.Report);
  Member(&w, "name", g_plan.Name);
  w.Key("pieces");
  w.BeginArray();
  for (const mp4CopyPiece& p : g_plan.Pieces) {
    w.BeginObject();
    w.Key("skip");
    w.Int(p.Skip);
    w.Key("copy");
    w.Int(p.Copy);
    w.Key("literal");
    w.Uint(p.Literal.size());
    w.EndObject();
  }
  w.EndArray();
  Member(&w, "reference", g_plan.Reference);
  Member(&w, "json", g_plan.Json);
  w.EndObject();
  return Answer(w);
}

}  // namespace
}  // namespace tavrel

using namespace tavrel;

extern "C" {

void tavrel_clear_files() {
  WebClearFiles();
  g_checked.clear();
  g_plan = webCopyPlan();
}

void tavrel_add_file(const char* path, int handle, double size, double mtime_ms) {
  WebAddFile(path, handle, static_cast<int64_t>(size), static_cast<int64_t>(mtime_ms));
}

// The files a recursive check of the given paths takes, in its order:
// {"files": [...], "error": "..."} (an empty error when there is none).
const char* tavrel_collect(const char* args, int len) {
  ConsoleCapture capture;
  std::vector<std::string> files;
  Error unread;
  Error err = collectRecordings(Split(args, len), true, &files, &unread);
  JsonWriter w;
  w.BeginObject();
  w.Key("files");
  w.BeginArray();
  for (const std::string& f : files) w.String(f);
  w.EndArray();
  Member(&w, "error", Also(err, unread).message());
  w.EndObject();
  return Answer(w);
}

// {"verdict": ..., "report": ...} (web/check_file.h).  A file that was
// read keeps its record for the calls below.
const char* tavrel_check(const char* path) {
  webCheckResult r = webCheckFile(path);
  if (r.Read) g_checked.push_back(std::move(r.Probe));
  JsonWriter w;
  w.BeginObject();
  Member(&w, "verdict", r.Verdict);
  Member(&w, "report", r.Report);
  w.EndObject();
  return Answer(w);
}

// What check prints after the files of this set: {"summary": ...}, empty
// for fewer than two records.
const char* tavrel_check_summary() {
  std::string summary;
  if (g_checked.size() > 1) {
    ConsoleCapture capture;
    uiPrintSummary(g_checked);
    summary = capture.out;
  }
  JsonWriter w;
  w.BeginObject();
  Member(&w, "summary", summary);
  w.EndObject();
  return Answer(w);
}

// {"json": ...}: what check --json prints of the file at path alone, or,
// for an empty path, of every file of this set.  Empty when a number
// cannot be written (check --json then fails).
const char* tavrel_check_json(const char* path) {
  std::vector<mp4Probe> records;
  for (const mp4Probe& p : g_checked) {
    if (*path == '\0' || p.Path == path) records.push_back(p);
  }
  std::string json;
  if (!mp4ProbesJSON(records, &json).ok()) json.clear();
  JsonWriter w;
  w.BeginObject();
  Member(&w, "json", json);
  w.EndObject();
  return Answer(w);
}

// {"outcome": 1, "report": ..., "name": ..., "pieces": [{"skip": N,
// "copy": N, "literal": N}, ...], "reference": ..., "json": ...}
// (web/copy_plan.h); piece i's literal bytes are then at
// tavrel_plan_literal(i).
const char* tavrel_plan_optimize(const char* path) { return PlanAnswer(webPlanOptimizedCopy(path)); }

// The same for a rescued copy, with the reference named, or chosen for an
// empty one; the walk's advance goes to the worker meanwhile
// (platform/web_progress.h).
const char* tavrel_plan_rescue(const char* path, const char* reference) {
  return PlanAnswer(webPlanRescuedCopy(path, reference, WebTellProgress));
}

const uint8_t* tavrel_plan_literal(int piece) { return g_plan.Pieces.at(piece).Literal.data(); }

// The whole program on the page's files, as from a terminal whose output is
// redirected: {"out": ..., "err": ..., "status": N}.  For the tests that
// hold this build to the native one.
const char* tavrel_run(const char* args, int len) {
  ConsoleCapture capture;
  int status = RunMain(Split(args, len));
  JsonWriter w;
  w.BeginObject();
  Member(&w, "out", capture.out);
  Member(&w, "err", capture.err);
  w.Key("status");
  w.Int(status);
  w.EndObject();
  return Answer(w);
}

}  // extern "C"
