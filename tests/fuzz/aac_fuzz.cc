// The AAC frame-length parser on arbitrary bytes.  The first byte picks the
// configuration (sampling rate and channel layout), the rest is the data
// that should start with a frame.  A size that comes back must lie within
// the data and within the most one frame can take, must not depend on what
// follows the frame, and the frame cut by a byte must no longer parse.

#include <cstdint>
#include <span>

#include "base/text.h"
#include "codec/aac.h"
#include "fuzz_util.h"

namespace tavrel {
namespace {

void Run(std::span<const uint8_t> data) {
  if (data.empty()) return;
  aacConfig c = {2, static_cast<uint8_t>(data[0] % 13), 0,
                 static_cast<uint8_t>(1 + (data[0] >> 4) % 7), 1024};
  std::span<const uint8_t> in = data.subspan(1);
  size_t size = 0;
  if (!aacFrameSize(c, in, &size).ok()) return;
  if (size == 0 || size > in.size() || size > aacMaxFrameBytes(c))
    fuzz::Fail(Format("size %d of %d bytes", size, in.size()));
  size_t again = 0;
  if (!aacFrameSize(c, in.first(size), &again).ok() || again != size)
    fuzz::Fail("the frame alone parses differently");
  if (aacFrameSize(c, in.first(size - 1), &again).ok())
    fuzz::Fail("the frame cut by a byte still parses");
}

}  // namespace
}  // namespace tavrel

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tavrel::Run(std::span<const uint8_t>(data, size));
  return 0;
}
