// The journal on arbitrary file contents.  A journal that validates must
// describe exactly its own bytes: written again from what it decodes to, it
// is the same file.  A journal of the former format validates exactly when
// its header, length and checksum agree; one of format 2 reads, and is
// written again in today's format.  Any change written as a journal
// reads back unchanged.

#include <algorithm>
#include <cstdint>
#include <limits>
#include <span>
#include <string>

#include "base/bytes.h"
#include "platform/sha256.h"
#include "fuzz_util.h"
#include "mp4/atomic.h"
#include "platform/fs.h"

namespace tavrel {
namespace {

constexpr size_t kV1Header = 56;

bool V1ShouldValidate(std::span<const uint8_t> in) {
  static const uint8_t kMagic[8] = {'T', 'A', 'V', 'R', 'E', 'L', 0, 1};
  if (in.size() < kV1Header || !std::equal(kMagic, kMagic + 8, in.begin())) return false;
  if (GetU64(in.data() + 16) != in.size() - kV1Header) return false;
  if (GetU64(in.data() + 8) > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) -
                                  (in.size() - kV1Header)) {
    return false;
  }
  Digest d = Sha256Of(in.data() + kV1Header, in.size() - kV1Header);
  return std::equal(d.begin(), d.end(), in.begin() + 24);
}

Bytes ReadBack(const std::string& path) {
  Bytes b;
  if (!ReadFile(path, &b).ok()) fuzz::Fail("cannot read the journal back");
  return b;
}

void Run(std::span<const uint8_t> in) {
  static const std::string path = fuzz::ScratchPath("clip.mp4");
  const std::string sidecar = mp4SidecarPath(path);
  fuzz::WriteScratch(sidecar, in);
  mp4Journal j;
  Error err = mp4ReadSidecar(sidecar, &j);
  if (in.size() >= 8 && in[7] == 1 && err.ok() != V1ShouldValidate(in)) {
    fuzz::Fail("former-format validation disagrees with its format");
  }
  if (err.ok() && j.Version == 3) {
    Remove(sidecar);
    std::string at;
    if (!mp4WriteSidecar(path, j.Change, 0644, &at).ok()) fuzz::Fail("cannot write it again");
    if (ReadBack(at) != Bytes(in.begin(), in.end())) fuzz::Fail("a journal is not its own image");
  }

  // The input as a change: its bytes as the old and, reversed, the new ones
  // at an offset taken from its first bytes.
  Remove(sidecar);
  const Bytes old(in.begin(), in.end());
  const Bytes now(in.rbegin(), in.rend());
  int64_t off = in.size() >= 4 ? GetU32(in.data()) : 0;
  const mp4Change change = mp4TailChange(off, old, now);
  std::string at;
  err = mp4WriteSidecar(path, change, 0644, &at);
  if (!err.ok()) fuzz::Fail("write journal: " + err.message());
  err = mp4ReadSidecar(at, &j);
  if (!err.ok()) fuzz::Fail("a written journal does not read back: " + err.message());
  const mp4Edit& e = j.Change.Edits.at(0);
  if (j.Change.LenBefore != change.LenBefore || j.Change.LenAfter != change.LenAfter ||
      e.Off != off || !std::equal(e.Old.begin(), e.Old.end(), old.begin(), old.end()) ||
      !std::equal(e.New.begin(), e.New.end(), now.begin(), now.end())) {
    fuzz::Fail("a written journal reads back differently");
  }
}

}  // namespace
}  // namespace tavrel

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tavrel::Run(std::span<const uint8_t>(data, size));
  return 0;
}
