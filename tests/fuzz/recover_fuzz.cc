// Journal recovery on arbitrary recordings.  The journal is made from the
// input itself: its own index and tail when it opens (what a repair that
// changes nothing would journal), else bytes of it wrapped as an index at
// an offset it names.  Whatever the recording holds, recovery either
// refuses and changes nothing (the journal stays), or replays exactly: the
// bytes before the offset unchanged, the payload after them, the journal
// gone.

#include <cstdint>
#include <span>
#include <string>

#include "bytes.h"
#include "fs.h"
#include "fuzz_util.h"
#include "mp4_atom.h"
#include "mp4_atomic.h"

namespace tavrel {
namespace {

Bytes ReadBack(const std::string& path) {
  Bytes b;
  if (!ReadFile(path, &b).ok()) fuzz::Fail("cannot read the scratch file back");
  return b;
}

void Run(std::span<const uint8_t> in) {
  static const std::string path = fuzz::ScratchPath("rec.mp4");
  const std::string sidecar = mp4SidecarPath(path);
  fuzz::WriteScratch(path, in);
  Remove(sidecar);

  int64_t off = 0;
  Bytes payload;
  mp4File f;
  if (mp4OpenTail(path, &f).ok() && f.TailComplete) {
    off = f.MoovOff;
    payload = f.Moov->Serialize();
    AppendBytes(&payload, f.Tail->data(), f.Tail->size());
  } else if (in.size() >= 8) {
    off = static_cast<int64_t>(GetU32(in.data()) % (in.size() + 1));
    payload = Bytes{0, 0, 0, 0, 'm', 'o', 'o', 'v'};
    AppendBytes(&payload, in.data() + 8, in.size() - 8);
    PutU32(payload.data(), static_cast<uint32_t>(payload.size()));
  } else {
    return;
  }
  if (!mp4WriteSidecar(path, off, payload).ok()) fuzz::Fail("cannot write the journal");

  mp4Recovery r = mp4RecoverSidecar(path);
  Bytes now = ReadBack(path);
  if (r.Replayed) {
    if (!r.Err.ok()) fuzz::Fail("replayed with an error: " + r.Err.message());
    Bytes want(in.begin(), in.begin() + off);
    AppendBytes(&want, payload.data(), payload.size());
    if (now != want) fuzz::Fail("a replay left other bytes than the journal's");
    if (FileInfo info; Stat(sidecar, &info).ok()) fuzz::Fail("a replayed journal was kept");
  } else {
    if (r.Err.ok()) fuzz::Fail("a valid journal was neither replayed nor refused");
    if (!std::equal(now.begin(), now.end(), in.begin(), in.end())) {
      fuzz::Fail("a refused journal changed the recording: " + r.Err.message());
    }
    if (FileInfo info; !Stat(sidecar, &info).ok()) fuzz::Fail("a refused journal was removed");
  }
}

}  // namespace
}  // namespace tavrel

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tavrel::Run(std::span<const uint8_t>(data, size));
  return 0;
}
