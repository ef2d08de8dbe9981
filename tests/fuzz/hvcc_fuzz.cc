// The HEVC decoder configuration record on arbitrary bytes.  The first four
// input bytes choose the patch arguments, the rest is the record.  A record
// that parses must patch into one that parses to the same units, with the
// new level in the header and in every VPS and SPS long enough to hold one,
// and with nothing else changed; a record that does not parse must not patch.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "base/bytes.h"
#include "base/text.h"
#include "codec/hevc.h"
#include "fuzz_util.h"

namespace tavrel {
namespace {

constexpr size_t kLevelInPtl = 11;

double FrameRate(uint8_t pick, uint8_t low) {
  switch (pick % 8) {
    case 0: return 0;
    case 1: return -1;
    case 2: return std::numeric_limits<double>::quiet_NaN();
    case 3: return std::numeric_limits<double>::infinity();
    case 4: return 1e300;
    default: return (pick * 256 + low) / 100.0;
  }
}

// The unit as the patch must have left it: unescaped, the level byte set.
Bytes ExpectedRbsp(const mp4HvcCNal& nal, uint8_t level, bool* has_level) {
  Bytes rbsp = mp4RBSPUnescape(nal.Data);
  size_t off = 0;
  *has_level = mp4NalLevelOffset(nal.Type, &off) && rbsp.size() > off + kLevelInPtl;
  if (*has_level) rbsp[off + kLevelInPtl] = level;
  return rbsp;
}

// Offset behind the last unit, or behind the header when there is none.
size_t UnitsEnd(std::span<const uint8_t> record, const std::vector<mp4HvcCNal>& nals) {
  if (nals.empty()) return 23;
  const mp4HvcCNal& last = nals.back();
  return static_cast<size_t>(last.Data.data() + last.Data.size() - record.data());
}

void CheckHeader(std::span<const uint8_t> in, const Bytes& out, uint8_t level, int cfr,
                 double fps) {
  for (size_t i = 0; i < 23; i++) {
    if (i == 12 || i == 19 || i == 20 || i == 21) continue;
    if (in[i] != out[i]) fuzz::Fail(Format("header byte %d changed", i));
  }
  if (out[12] != level) fuzz::Fail("header level not set");
  if (!(fps > 0)) {
    if (out[19] != in[19] || out[20] != in[20]) fuzz::Fail("frame rate changed although kept");
  } else {
    // Frames per 256 s, rounded, saturating (an infinite rate included).
    double v = std::round(fps * 256);
    if (GetU16(&out[19]) != (v > 65535 ? 65535 : static_cast<uint16_t>(v))) {
      fuzz::Fail("frame rate stored wrongly");
    }
  }
  uint8_t keep_bits = cfr < 0 ? 0xff : 0x3f;
  if ((out[21] & keep_bits) != (in[21] & keep_bits)) fuzz::Fail("byte 21 changed beyond the code");
  if (cfr >= 0 && (out[21] >> 6) != (cfr & 3)) fuzz::Fail("constant frame rate not set");
}

void Run(std::span<const uint8_t> data) {
  if (data.size() < 4) return;
  const uint8_t level = data[0];
  const int cfr = static_cast<int8_t>(data[1]);
  const double fps = FrameRate(data[2], data[3]);
  std::span<const uint8_t> in = data.subspan(4);

  mp4HvcCInfo info;
  std::vector<mp4HvcCNal> nals;
  Error parse_err = mp4HvcCParse(in, &info, &nals);
  Bytes out;
  Error patch_err = mp4HvcCPatch(in, level, cfr, fps, &out);
  if (!parse_err.ok()) {
    // Patching walks the arrays as parsing does and stops at the same place.
    if (patch_err.message() != parse_err.message()) {
      fuzz::Fail("patch and parse disagree: " + patch_err.message() + " / " + parse_err.message());
    }
    return;
  }
  mp4NalLevelMap levels = mp4HvcCNalLevels(nals);
  if (!patch_err.ok()) {
    // Only a unit that re-escaping pushes past 64 KiB may refuse.
    if (patch_err.message() != "hvcC NAL 转义后超长") {
      fuzz::Fail("a parsed record failed to patch: " + patch_err.message());
    }
    return;
  }
  CheckHeader(in, out, level, cfr, fps);

  mp4HvcCInfo info2;
  std::vector<mp4HvcCNal> nals2;
  Error err = mp4HvcCParse(out, &info2, &nals2);
  if (!err.ok()) fuzz::Fail("a patched record does not parse: " + err.message());
  if (info2.LevelIdc != level) fuzz::Fail("patched header level");
  if (nals2.size() != nals.size()) fuzz::Fail("patched unit count");
  for (size_t i = 0; i < nals.size(); i++) {
    if (nals2[i].ArrayIdx != nals[i].ArrayIdx || nals2[i].Type != nals[i].Type) {
      fuzz::Fail("patched unit order");
    }
    bool has_level = false;
    Bytes want = ExpectedRbsp(nals[i], level, &has_level);
    if (has_level) {
      if (mp4RBSPUnescape(nals2[i].Data) != want) fuzz::Fail(Format("unit %d content", i));
    } else if (!std::equal(nals[i].Data.begin(), nals[i].Data.end(), nals2[i].Data.begin(),
                           nals2[i].Data.end())) {
      fuzz::Fail(Format("unit %d without a level was changed", i));
    }
  }
  for (const auto& [type, l] : mp4HvcCNalLevels(nals2)) {
    if (l != level) fuzz::Fail(Format("NAL type %d carries level %d", type, l));
  }
  if (mp4HvcCNalLevels(nals2).size() != levels.size()) fuzz::Fail("level map keys changed");
  // Everything after the last unit (empty arrays, bytes behind the arrays)
  // is carried over unchanged.
  if (!std::equal(in.begin() + UnitsEnd(in, nals), in.end(), out.begin() + UnitsEnd(out, nals2),
                  out.end())) {
    fuzz::Fail("bytes after the last unit changed");
  }
}

}  // namespace
}  // namespace tavrel

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tavrel::Run(std::span<const uint8_t>(data, size));
  return 0;
}
