// Journal recovery on arbitrary recordings in arbitrary states.  The
// journal replaces the input's bytes from an offset to the end (its own
// index and tail when it opens, else any bytes); the recording is then left
// in a state the write can leave (a byte-wise mix of the old and the new
// bytes, at a length the write passes through) or in one it cannot (one
// byte that is neither).  Recovery must complete the first exactly and
// refuse the second without changing a byte.

#include <cstdint>
#include <span>
#include <string>

#include "base/bytes.h"
#include "fuzz_util.h"
#include "mp4/tail.h"
#include "mp4/atomic.h"
#include "platform/fs.h"

namespace tavrel {
namespace {

Bytes ReadBack(const std::string& path) {
  Bytes b;
  if (!ReadFile(path, &b).ok()) fuzz::Fail("cannot read the scratch file back");
  return b;
}

bool Gone(const std::string& path) {
  FileInfo info;
  return !Lstat(path, &info).ok();
}

void Run(std::span<const uint8_t> in) {
  static const std::string path = fuzz::ScratchPath("rec.mp4");
  const std::string sidecar = mp4SidecarPath(path);
  if (in.size() < 9) return;
  const uint8_t pattern = in[0];
  const std::span<const uint8_t> rec = in.subspan(1);
  fuzz::WriteScratch(path, rec);
  Remove(sidecar);

  int64_t off = 0;
  Bytes now;
  mp4File f;
  if (mp4OpenTail(path, &f).ok() && f.TailComplete) {
    off = f.MoovOff;
    now = f.Moov->Serialize();
    AppendBytes(&now, f.Tail->data(), f.Tail->size());
  } else {
    off = static_cast<int64_t>(GetU32(rec.data()) % (rec.size() + 1));
    now.assign(rec.begin() + 4, rec.end());
    for (uint8_t& b : now) b ^= pattern | 1;
  }
  const Bytes old(rec.begin() + off, rec.end());
  std::string at;
  if (!mp4WriteSidecar(path, mp4TailChange(off, old, now), 0644, &at).ok()) {
    fuzz::Fail("cannot write the journal");
  }
  Bytes want(rec.begin(), rec.begin() + off);
  AppendBytes(&want, now.data(), now.size());

  // A state the write can leave: each byte where both exist old or new as
  // the pattern says, grown or cut as the write does.
  Bytes state(rec.begin(), rec.end());
  const size_t common = std::min(rec.size(), want.size());
  for (size_t i = static_cast<size_t>(off); i < common; ++i) {
    if ((pattern >> (i % 8)) & 1) state[i] = want[i];
  }
  if (want.size() > rec.size()) {
    state.insert(state.end(), want.begin() + rec.size(), want.end());
    if (pattern & 0x80) state.resize(rec.size() + (want.size() - rec.size()) / 2);
  } else if (pattern & 0x80) {
    state.resize(want.size());
  }
  // Or, when the pattern's low bit says so, one byte that is neither.
  bool foreign = false;
  if ((pattern & 1) && common > static_cast<size_t>(off)) {
    size_t i = off + (pattern * 7919u) % (common - off);
    uint8_t b = static_cast<uint8_t>(rec[i] + 1);
    if (b == want[i]) ++b;
    if (b != 0 || i < rec.size()) {
      state[i] = b;
      foreign = b != rec[i] && b != want[i];
    }
  }
  fuzz::WriteScratch(path, state);

  mp4Recovery r = mp4RecoverSidecar(path);
  Bytes after = ReadBack(path);
  if (foreign) {
    if (r.Err.ok() || r.Replayed || r.Discarded) fuzz::Fail("a foreign state was not refused");
    if (after != state) fuzz::Fail("a refused journal changed the recording");
    if (Gone(at)) fuzz::Fail("a refused journal was removed");
    return;
  }
  if (!r.Err.ok()) fuzz::Fail("a state of the write was refused: " + r.Err.message());
  if (!Gone(at)) fuzz::Fail("a used journal was kept");
  if (r.Discarded) {
    if (after != state || state != Bytes(rec.begin(), rec.end())) {
      fuzz::Fail("a journal was dropped over a recording that was not untouched");
    }
  } else if (after != want) {
    fuzz::Fail("a completed write left other bytes than the journal's");
  }
}

}  // namespace
}  // namespace tavrel

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tavrel::Run(std::span<const uint8_t>(data, size));
  return 0;
}
