// The sidecar journal on arbitrary file contents.  A sidecar that validates
// must give back exactly the offset and payload its header describes, and
// one that does not must be refused; any payload written as a sidecar must
// read back unchanged.

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>

#include "bytes.h"
#include "fs.h"
#include "fuzz_util.h"
#include "mp4_atomic.h"
#include "sha256.h"

namespace tavrel {
namespace {

constexpr size_t kHeader = 56;

bool ShouldValidate(std::span<const uint8_t> in) {
  static const uint8_t kMagic[8] = {'T', 'A', 'V', 'R', 'E', 'L', 0, 1};
  if (in.size() < kHeader || !std::equal(kMagic, kMagic + 8, in.begin())) return false;
  if (GetU64(in.data() + 16) != in.size() - kHeader) return false;
  Digest d = Sha256Of(in.data() + kHeader, in.size() - kHeader);
  return std::equal(d.begin(), d.end(), in.begin() + 24);
}

void Run(std::span<const uint8_t> in) {
  static const std::string path = fuzz::ScratchPath("clip.mp4");
  fuzz::WriteScratch(mp4SidecarPath(path), in);
  int64_t off = -1;
  Bytes payload;
  Error err = mp4ReadSidecar(path, &off, &payload);
  if (err.ok() != ShouldValidate(in)) fuzz::Fail("sidecar validation disagrees with its format");
  if (err.ok()) {
    if (off != static_cast<int64_t>(GetU64(in.data() + 8))) fuzz::Fail("sidecar offset");
    if (!std::equal(payload.begin(), payload.end(), in.begin() + kHeader, in.end())) {
      fuzz::Fail("sidecar payload");
    }
  }

  // The input as a payload, at an offset taken from its first bytes.
  int64_t want_off = in.size() >= 8 ? static_cast<int64_t>(GetU64(in.data())) : 0;
  Bytes want(in.begin(), in.end());
  // The journal is only ever created, never written over.
  Remove(mp4SidecarPath(path));
  err = mp4WriteSidecar(path, want_off, want);
  if (!err.ok()) fuzz::Fail("write sidecar: " + err.message());
  err = mp4ReadSidecar(path, &off, &payload);
  if (!err.ok()) fuzz::Fail("a written sidecar does not read back: " + err.message());
  if (off != want_off || payload != want) fuzz::Fail("a written sidecar reads back differently");
}

}  // namespace
}  // namespace tavrel

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tavrel::Run(std::span<const uint8_t>(data, size));
  return 0;
}
