// The H.264 and HEVC stream walkers on arbitrary bytes.  The first byte
// picks the codec and splits the rest into a configuration record and a
// stream of 2-byte-length-prefixed units, fed as a caller feeds them
// (prefix and size) and grouped into access units.  Nothing may crash, read
// out of bounds or fail a well-formed call, and the access units must tile
// the units judged video without gaps.

#include <cstdint>
#include <span>
#include <vector>

#include "codec/avc.h"
#include "codec/hevc.h"
#include "codec/hevc_stream.h"
#include "codec/nal_stream.h"
#include "fuzz_util.h"

namespace tavrel {
namespace {

template <typename Stream>
void Walk(Stream* s, std::span<const uint8_t> data) {
  AccessUnitBuilder b;
  uint64_t covered = 0, fed = 0;
  size_t pos = 0;
  while (data.size() - pos >= 2) {
    size_t len = static_cast<size_t>(data[pos]) << 8 | data[pos + 1];
    pos += 2;
    if (len == 0 || len > data.size() - pos) break;
    std::span<const uint8_t> nal = data.subspan(pos, len);
    pos += len;
    NalVerdict v;
    Error err = s->Feed(nal.first(Stream::NalPrefixWanted(nal[0], len)), len, &v);
    if (!err.ok()) fuzz::Fail("a well-formed call failed: " + err.message());
    if (!v.video) continue;
    AccessUnit done;
    if (b.Add(fed, 2 + len, v, &done)) {
      if (done.offset != covered) fuzz::Fail("access units leave a gap");
      covered += done.size;
    }
    fed += 2 + len;
  }
  AccessUnit last;
  if (b.Finish(&last)) {
    if (last.offset != covered) fuzz::Fail("access units leave a gap");
    covered += last.size;
  }
  if (covered != fed) fuzz::Fail("access units do not cover the units fed");
}

void Run(std::span<const uint8_t> data) {
  if (data.size() < 3) return;
  bool hevc = data[0] & 1;
  size_t record_len = data[1] | (static_cast<size_t>(data[2]) << 8);
  data = data.subspan(3);
  if (record_len > data.size()) record_len = data.size();
  std::span<const uint8_t> record = data.first(record_len);
  std::span<const uint8_t> units = data.subspan(record_len);
  if (hevc) {
    mp4HvcCInfo info;
    std::vector<mp4HvcCNal> nals;
    if (!mp4HvcCParse(record, &info, &nals).ok()) return;
    HevcStream s;
    if (!s.Init(nals).ok()) return;
    Walk(&s, units);
  } else {
    AvcConfig config;
    if (!AvcConfigParse(record, &config).ok()) return;
    AvcStream s;
    if (!s.Init(config).ok()) return;
    Walk(&s, units);
  }
}

}  // namespace
}  // namespace tavrel

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tavrel::Run(std::span<const uint8_t>(data, size));
  return 0;
}
