// A recording's path through check and optimize on arbitrary file contents:
// tail-first opening, diagnosis, both reports, and the in-memory repair with
// its re-read and verification in every mode.  Nothing is written to the
// input; a repair that passes verification is written to a second scratch
// file, which must open again to exactly the index that was verified.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/text.h"
#include "cli/ui_client.h"
#include "fuzz_util.h"
#include "mp4/tail.h"
#include "mp4/fix.h"
#include "mp4/probe.h"
#include "mp4/verify.h"
#include "platform/console.h"

namespace tavrel {
namespace {

struct Mode {
  bool minimal;
  bool keep_timescale;
  uint32_t video_timescale;
};

bool SameTracks(const mp4File& a, const mp4File& b) {
  if (a.Tracks.size() != b.Tracks.size()) return false;
  for (size_t i = 0; i < a.Tracks.size(); i++) {
    const mp4Track& x = a.Tracks[i];
    const mp4Track& y = b.Tracks[i];
    if (x.Handler != y.Handler || x.Timescale != y.Timescale || x.Duration != y.Duration ||
        x.Runs != y.Runs || x.Sizes != y.Sizes) {
      return false;
    }
  }
  return true;
}

// What the in-place commit would leave: the bytes before the index, the new
// index, the bytes that followed the old one.
void CheckWritten(std::span<const uint8_t> in, const mp4File& first, const Bytes& moov,
                  const mp4File& reread) {
  if (!first.TailComplete) return;  // such a file is never written back
  Bytes out(in.begin(), in.begin() + first.MoovOff);
  out.insert(out.end(), moov.begin(), moov.end());
  out.insert(out.end(), first.Tail->begin(), first.Tail->end());
  static const std::string path = fuzz::ScratchPath("written.mp4");
  fuzz::WriteScratch(path, out);
  mp4File written;
  Error err = mp4OpenTail(path, &written);
  if (!err.ok()) fuzz::Fail("a verified repair gives a file that cannot be opened: " + err.message());
  if (written.MoovOff != first.MoovOff) fuzz::Fail("a verified repair moves the index");
  if (!SameTracks(written, reread)) fuzz::Fail("a verified repair reads back differently");
  if (!written.Damage.empty()) fuzz::Fail("a verified repair is damaged: " + written.Damage);
}

void Repair(std::span<const uint8_t> in, const std::string& path, const mp4File& first,
            const mp4Probe& probe, Mode mode) {
  if (!mp4NeedsFix(probe, mode.minimal, mode.keep_timescale)) return;
  mp4File second;
  Error err = mp4OpenTail(path, &second);
  if (!err.ok()) fuzz::Fail("the second parse fails where the first succeeded: " + err.message());
  {
    ConsoleCapture quiet;
    uiRepairIssues(probe, mode.minimal, mode.keep_timescale);
  }
  if (!mp4ApplyFix(&second, mode.minimal, mode.keep_timescale, mode.video_timescale).ok()) return;
  Bytes moov = second.Moov->Serialize();
  mp4File reread;
  if (!mp4RebuildFromMoov(first, moov, &reread).ok()) return;
  bool pass = false;
  std::vector<mp4Check> checks = mp4Verify(first, reread, &pass);
  {
    ConsoleCapture quiet;
    uiChecks(checks, pass);
  }
  if (pass) CheckWritten(in, first, moov, reread);
}

void Run(std::span<const uint8_t> in) {
  static const std::string path = fuzz::ScratchPath("clip.mp4");
  fuzz::WriteScratch(path, in);
  mp4File file;
  if (!mp4OpenTail(path, &file).ok()) return;
  if (file.Moov == nullptr || (file.Tracks.empty() && file.Damage.empty()) || file.MoovOff < 0) {
    fuzz::Fail("an opened file without index or tracks");
  }
  if (file.TailComplete && static_cast<int64_t>(file.Tail->size()) != file.TailLen) {
    fuzz::Fail("tail length disagrees with the tail held");
  }
  mp4Probe probe = mp4DoProbe(file, file.FileSize, "");
  {
    ConsoleCapture quiet;
    uiPrintProbe(probe);
    uiPrintSummary({probe, probe});
  }
  // Every record of a file that opens goes into the JSON report: no input
  // may put a number there that JSON cannot hold.
  std::string json;
  Error err = mp4ProbesJSON({probe}, &json);
  if (!err.ok()) fuzz::Fail("a record the JSON report cannot hold: " + err.message());

  // The driver refuses a damaged index before any repair.
  if (!file.Damage.empty()) return;

  // The low bits of the last byte pick a target video timescale, so that
  // refusals of inexact timescale changes are reached too.
  const uint32_t targets[] = {kDefaultVideoTimescale, 0, 90000, 7, 1};
  const uint32_t target = in.empty() ? targets[0] : targets[in.back() % std::size(targets)];
  Repair(in, path, file, probe, {true, false, target});
  Repair(in, path, file, probe, {false, false, target});
  Repair(in, path, file, probe, {false, true, target});
}

}  // namespace
}  // namespace tavrel

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tavrel::Run(std::span<const uint8_t>(data, size));
  return 0;
}
