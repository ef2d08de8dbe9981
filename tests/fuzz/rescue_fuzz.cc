// The walk of a recording cut short on arbitrary media data.  The first byte
// picks the stream (H.264 or HEVC, with or without AAC audio) and a limit for
// a quick look; the rest follows a fixed file-type box and a media box of
// size 0.  Every listed sample must lie inside the data, the samples must
// ascend without overlapping, each video sample must be a chain of whole
// units and each audio frame must parse to its own size, End may not pass
// the file's end; the gaps the walk went on after must ascend between the
// samples, each from the end of one to the start of another, with their
// zeros (but those of pictures left out) counted exactly, and the stretch
// after the last sample must run from End to the file's end; a picture
// left out lies where no sample is listed; what a quick look lists before
// its end must hold everything the whole walk lists there.  A walk that does not end,
// or a search that goes back over the data again and again, is caught by
// the fuzzer's timeout.
//
// The configuration records are those of the short real encodes of the nal
// seeds (HEVC without the record's SEI array); the rescue seeds carry their
// units with 4-byte lengths between stereo 48 kHz AAC frames.

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/text.h"
#include "codec/aac.h"
#include "fuzz_util.h"
#include "mp4/damaged.h"
#include "mp4/media_walk.h"
#include "platform/fs.h"

namespace tavrel {
namespace {

constexpr uint8_t kHvcC[] = {
    0x01, 0x01, 0x60, 0x00, 0x00, 0x00, 0x90, 0x00, 0x00, 0x00, 0x00, 0x00, 0x1e, 0xf0, 0x00, 0xfc,
    0xfd, 0xf8, 0xf8, 0x00, 0x00, 0x0f, 0x03, 0xa0, 0x00, 0x01, 0x00, 0x18, 0x40, 0x01, 0x0c, 0x01,
    0xff, 0xff, 0x01, 0x60, 0x00, 0x00, 0x03, 0x00, 0x90, 0x00, 0x00, 0x03, 0x00, 0x00, 0x03, 0x00,
    0x1e, 0x95, 0x90, 0x09, 0xa1, 0x00, 0x01, 0x00, 0x28, 0x42, 0x01, 0x01, 0x01, 0x60, 0x00, 0x00,
    0x03, 0x00, 0x90, 0x00, 0x00, 0x03, 0x00, 0x00, 0x03, 0x00, 0x1e, 0xa0, 0x20, 0x81, 0x05, 0x96,
    0x56, 0x49, 0x24, 0xca, 0xf0, 0x16, 0x80, 0x80, 0x00, 0x00, 0x03, 0x00, 0x80, 0x00, 0x00, 0x0c,
    0x84, 0xa2, 0x00, 0x01, 0x00, 0x07, 0x44, 0x01, 0xc1, 0x72, 0xb4, 0x22, 0x40,
};

constexpr uint8_t kAvcC[] = {
    0x01, 0x64, 0x00, 0x0a, 0xff, 0xe1, 0x00, 0x18, 0x67, 0x64, 0x00, 0x0a, 0xac, 0xd9, 0x44, 0x26,
    0xc0, 0x44, 0x00, 0x00, 0x03, 0x00, 0x04, 0x00, 0x00, 0x03, 0x00, 0xc8, 0x3c, 0x48, 0x96, 0x58,
    0x01, 0x00, 0x06, 0x68, 0xeb, 0xe3, 0xcb, 0x22, 0xc0, 0xfd, 0xf8, 0xf8, 0x00,
};

// ftyp isom (compatible isom, iso2, mp41, qt), then the media box's header.
constexpr uint8_t kHead[] = {
    0x00, 0x00, 0x00, 0x20, 'f', 't', 'y', 'p', 'i', 's', 'o', 'm', 0x00, 0x00, 0x02, 0x00,
    'i',  's',  'o',  'm',  'i', 's', 'o', '2', 'm', 'p', '4', '1', 'q', 't', ' ', ' ',
    0x00, 0x00, 0x00, 0x00, 'm', 'd', 'a', 't',
};

mp4Stream StreamOf(uint8_t pick) {
  mp4Stream s;
  const bool hevc = pick & 1;
  s.VideoFormat = hevc ? "hvc1" : "avc1";
  if (hevc) {
    s.VideoConfig.assign(std::begin(kHvcC), std::end(kHvcC));
  } else {
    s.VideoConfig.assign(std::begin(kAvcC), std::end(kAvcC));
  }
  s.LengthSize = 4;
  s.HasAudio = pick & 2;
  if (s.HasAudio && (pick & 0x80)) {  // uncompressed, in small pieces
    s.AudioFormat = "sowt";
    s.FixedBytes = 4;
    s.FixedDelta = 1;
    s.FixedPieces = {8, 16, 3};
  } else if (s.HasAudio) {
    s.AudioFormat = "mp4a";
    s.Audio = {2, 3, 48000, 2, 1024};
  }
  return s;
}

struct Placed {
  int64_t off, size;
  bool video;
  uint32_t samples = 1;
};

std::vector<Placed> InFileOrder(const mp4Found& f) {
  std::vector<Placed> out;
  for (const mp4FoundVideo& v : f.Video) out.push_back({v.Off, v.Size, true});
  for (const mp4FoundAudio& a : f.Audio) out.push_back({a.Off, a.Size, false, a.Samples});
  std::stable_sort(out.begin(), out.end(),
                   [](const Placed& a, const Placed& b) { return a.off < b.off; });
  return out;
}

void CheckTrackOrder(const mp4Found& f) {
  for (size_t i = 1; i < f.Video.size(); i++) {
    if (f.Video[i].Off < f.Video[i - 1].Off + f.Video[i - 1].Size)
      fuzz::Fail("video samples out of file order");
  }
  for (size_t i = 1; i < f.Audio.size(); i++) {
    if (f.Audio[i].Off < f.Audio[i - 1].Off + f.Audio[i - 1].Size)
      fuzz::Fail("audio frames out of file order");
  }
}

// The samples against the file's bytes.
void CheckSamples(const mp4Found& f, const mp4Stream& s, std::span<const uint8_t> file,
                  int64_t start) {
  const int64_t size = static_cast<int64_t>(file.size());
  CheckTrackOrder(f);
  int64_t end = start;
  for (const Placed& p : InFileOrder(f)) {
    if (p.size <= 0 || p.off < end || p.off + p.size > size) {
      fuzz::Fail(Format("sample %d+%d overlaps, or lies outside %d..%d", p.off, p.size, end, size));
    }
    std::span<const uint8_t> bytes = file.subspan(static_cast<size_t>(p.off));
    if (p.video) {
      int64_t at = 0;
      while (at < p.size) {
        if (p.size - at < 4) fuzz::Fail("a video sample ends inside a length");
        uint64_t n = GetU32(bytes.data() + at);
        at += 4 + static_cast<int64_t>(n);
      }
      if (at != p.size) fuzz::Fail("a video sample ends inside a unit");
    } else if (s.Fixed()) {
      if (p.size != int64_t{p.samples} * s.FixedBytes)
        fuzz::Fail("an uncompressed piece is not its samples' size");
    } else {
      size_t got = 0;
      if (!aacFrameSize(s.Audio, bytes, &got).ok() || static_cast<int64_t>(got) != p.size)
        fuzz::Fail("an audio frame does not parse to its size");
    }
    end = p.off + p.size;
  }
  if (f.End != end) fuzz::Fail(Format("End %d, the last sample ends at %d", f.End, end));
  if (f.Stop < f.End || f.Stop > size) fuzz::Fail(Format("Stop %d outside %d..%d", f.Stop, f.End, size));
}

int64_t ZerosIn(std::span<const uint8_t> file, int64_t off, int64_t len) {
  int64_t n = 0;
  for (int64_t i = off; i < off + len; i++) n += file[static_cast<size_t>(i)] == 0;
  return n;
}

// The zeros of [off, off+len) but those of the pictures left out in it.
int64_t ZerosOutsidePictures(const mp4Found& f, std::span<const uint8_t> file, int64_t off,
                             int64_t len) {
  int64_t n = ZerosIn(file, off, len);
  for (const mp4FoundVideo& v : f.Unplaced) {
    if (v.Off >= off && v.Off < off + len) n -= ZerosIn(file, v.Off, v.Size);
  }
  return n;
}

// The gaps and the stretch after the last sample against the samples and
// the file's bytes.
void CheckGaps(const mp4Found& f, std::span<const uint8_t> file, int64_t start, bool whole) {
  const std::vector<Placed> placed = InFileOrder(f);
  int64_t after = start;
  for (const mp4Gap& g : f.Gaps) {
    if (g.Len <= 0 || g.Off < after || g.Off + g.Len > f.End) {
      fuzz::Fail(Format("gap %d+%d out of order or past End %d", g.Off, g.Len, f.End));
    }
    bool from = false, to = false;
    for (const Placed& p : placed) {
      if (p.off < g.Off + g.Len && g.Off < p.off + p.size) fuzz::Fail("a sample lies in a gap");
      from = from || p.off + p.size == g.Off;
      to = to || p.off == g.Off + g.Len;
    }
    if ((!from && g.Off != start) || !to) fuzz::Fail("a gap does not run between samples");
    if (g.ZeroBytes != ZerosOutsidePictures(f, file, g.Off, g.Len)) {
      fuzz::Fail("a gap's zeros miscounted");
    }
    after = g.Off + g.Len;
  }
  const mp4Gap& t = f.Tail;
  const int64_t size = static_cast<int64_t>(file.size());
  if (t.Off != f.End || t.Len < 0 || t.Off + t.Len > size || (whole && t.Off + t.Len != size)) {
    fuzz::Fail(Format("stretch after the last sample %d+%d, End %d, size %d", t.Off, t.Len, f.End, size));
  }
  if (whole && t.ZeroBytes != ZerosOutsidePictures(f, file, t.Off, t.Len)) {
    fuzz::Fail("the tail's zeros miscounted");
  }
  if (f.OpenBytes < 0 || f.OpenBytes > t.Len) fuzz::Fail("open bytes outside the tail");
  // A picture left out lies where no sample is listed, inside the data.
  for (const mp4FoundVideo& v : f.Unplaced) {
    if (v.Off < start || v.Off + v.Size > size) fuzz::Fail("a picture left out lies outside the data");
    for (const Placed& p : placed) {
      if (p.off < v.Off + v.Size && v.Off < p.off + p.size) fuzz::Fail("a picture left out is listed");
    }
  }
}

// What the whole walk lists before the quick look's end, the quick look
// lists too (the whole walk may leave out pictures it cannot place, and
// take back a stretch after a gap that proves another recording's).
bool Holds(const mp4Found& part, const mp4Found& whole) {
  for (const mp4FoundVideo& w : whole.Video) {
    if (w.Off + w.Size > part.End) continue;
    const bool listed = std::any_of(part.Video.begin(), part.Video.end(), [&](const mp4FoundVideo& p) {
      return p.Off == w.Off && p.Size == w.Size && p.Key == w.Key && p.Poc == w.Poc &&
             p.PocReset == w.PocReset;
    });
    if (!listed) return false;
  }
  for (const mp4FoundAudio& w : whole.Audio) {
    if (w.Off + w.Size > part.End) continue;
    const bool listed = std::any_of(part.Audio.begin(), part.Audio.end(), [&](const mp4FoundAudio& p) {
      return p.Off == w.Off && p.Size == w.Size && p.Samples == w.Samples;
    });
    if (!listed) return false;
  }
  return true;
}

void Run(std::span<const uint8_t> data) {
  if (data.empty()) return;
  const uint8_t pick = data[0];
  Bytes file(std::begin(kHead), std::end(kHead));
  file.insert(file.end(), data.begin() + 1, data.end());
  static const std::string path = fuzz::ScratchPath("cut.mp4");
  fuzz::WriteScratch(path, file);
  File f;
  if (!OpenRead(path, &f).ok()) fuzz::Fail("cannot open the scratch file");
  mp4Damaged d;
  mp4HeadKind kind;
  std::string why;
  if (!mp4ReadDamaged(f, &d, &kind, &why).ok() || kind != mp4HeadKind::kDamaged ||
      d.DataStart != static_cast<int64_t>(sizeof(kHead))) {
    fuzz::Fail("the fixed head is not read as a recording cut short: " + why);
  }
  const mp4Stream s = StreamOf(pick);
  mp4Found whole;
  Error err = mp4FindSamples(f, d.DataStart, d.FileSize, s, &whole);
  if (!err.ok()) fuzz::Fail("the walk failed: " + err.message());
  CheckSamples(whole, s, file, d.DataStart);
  CheckGaps(whole, file, d.DataStart, true);
  if (const int64_t limit = pick >> 2; limit != 0) {
    mp4Found part;
    err = mp4FindSamples(f, d.DataStart, d.FileSize, s, &part, limit * 97);
    if (!err.ok()) fuzz::Fail("the quick look failed: " + err.message());
    CheckSamples(part, s, file, d.DataStart);
    CheckGaps(part, file, d.DataStart, false);
    if (!Holds(part, whole)) fuzz::Fail("a quick look misses what the whole walk lists");
  }
}

}  // namespace
}  // namespace tavrel

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tavrel::Run(std::span<const uint8_t>(data, size));
  return 0;
}
