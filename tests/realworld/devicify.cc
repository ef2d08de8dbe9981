// devicify IN OUT [--video-zeros=LIST] [--audio-zeros=LIST]
//                 [--audio-timescale=N] [--first-audio-extra=TICKS]
//                 [--hevc-level=N] [--keep-edits] [--keep-timing]
//
// Rewrites an MP4 that a general-purpose muxer wrote (ftyp, mdat, then moov
// at the end) into the recorder's layout and timing habits, so that genuinely
// encoded media can be fed to check and optimize:
//
//   - "qt  " joins the compatible brands, the major brand becomes "isom";
//   - the video timescale becomes 1000 (sample times rounded to the
//     millisecond), the audio timescale 90000 (or --audio-timescale);
//   - each index of --video-zeros / --audio-zeros (0-based, comma-separated)
//     gets duration 0 and the next sample takes its time, so the two share
//     a timestamp; "last" zeroes the final sample, whose time is dropped;
//   - the first audio frame lasts --first-audio-extra ticks longer;
//   - an hvcC declares --hevc-level (default 30) in its header, VPS and SPS,
//     and no average or constant frame rate;
//   - edit lists start at media time 0, as the recorder writes them (an
//     encoder's priming edit is dropped); --keep-edits keeps each media time
//     instead, converted to the track's new timescale.
//
// --keep-timing changes the brands alone: the muxer's own timing, edit lists
// and composition offsets stay, as in a file that only claims to be the
// recorder's.  The media data
// is copied byte for byte; chunk offsets move only when the new file-type box
// changes the position of the media data.  A track with composition offsets
// (ctts) is refused: re-timing it would need the offsets re-timed as well.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "base/text.h"
#include "codec/hevc.h"
#include "mp4/track.h"
#include "platform/fs.h"

namespace tavrel {
namespace {

constexpr int64_t kLast = -1;

struct Options {
  std::string in, out;
  std::vector<int64_t> video_zeros, audio_zeros;
  uint32_t audio_timescale = 90000;
  uint32_t first_audio_extra = 0;
  uint8_t hevc_level = 30;
  bool keep_edits = false;
  bool keep_timing = false;
};

bool ParseUint(std::string_view text, uint64_t max, uint64_t* out) {
  if (text.empty() || text.size() > 12) return false;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  if (v > max) return false;
  *out = v;
  return true;
}

bool ParseIndexList(std::string_view text, std::vector<int64_t>* out) {
  while (!text.empty()) {
    size_t comma = text.find(',');
    std::string_view item = text.substr(0, comma);
    uint64_t v = 0;
    if (item == "last") {
      out->push_back(kLast);
    } else if (ParseUint(item, uint64_t{1} << 31, &v)) {
      out->push_back(static_cast<int64_t>(v));
    } else {
      return false;
    }
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
  }
  return true;
}

bool ParseArgs(int argc, char** argv, Options* o) {
  std::vector<std::string> paths;
  for (int i = 1; i < argc; i++) {
    std::string_view a = argv[i];
    size_t eq = a.find('=');
    std::string_view key = a.substr(0, eq);
    std::string_view val = eq == std::string_view::npos ? "" : a.substr(eq + 1);
    uint64_t v = 0;
    if (key == "--video-zeros") {
      if (!ParseIndexList(val, &o->video_zeros)) return false;
    } else if (key == "--audio-zeros") {
      if (!ParseIndexList(val, &o->audio_zeros)) return false;
    } else if (key == "--audio-timescale") {
      if (!ParseUint(val, 0xFFFFFFFFu, &v) || v == 0) return false;
      o->audio_timescale = static_cast<uint32_t>(v);
    } else if (key == "--first-audio-extra") {
      if (!ParseUint(val, 1000000, &v)) return false;
      o->first_audio_extra = static_cast<uint32_t>(v);
    } else if (key == "--hevc-level") {
      if (!ParseUint(val, 255, &v)) return false;
      o->hevc_level = static_cast<uint8_t>(v);
    } else if (a == "--keep-edits") {
      o->keep_edits = true;
    } else if (a == "--keep-timing") {
      o->keep_timing = true;
    } else if (a.rfind("--", 0) == 0) {
      return false;
    } else {
      paths.emplace_back(a);
    }
  }
  if (paths.size() != 2) return false;
  if (o->keep_timing && (!o->video_zeros.empty() || !o->audio_zeros.empty() ||
                         o->first_audio_extra != 0 || o->keep_edits)) {
    return false;
  }
  o->in = paths[0];
  o->out = paths[1];
  return true;
}

// Every sample start (and the end of the last sample) moved to the nearest
// tick of the new timescale.  Sample order and count stay; a duration that
// rounds to nothing is refused, since that would invent a defect.
Error Rescale(const std::vector<uint32_t>& deltas, uint32_t from, uint32_t to,
              std::vector<uint32_t>* out) {
  out->clear();
  uint64_t t = 0;
  int64_t prev = 0;
  for (size_t i = 0; i < deltas.size(); i++) {
    t += deltas[i];
    long double exact = static_cast<long double>(t) * to / from;
    int64_t now = static_cast<int64_t>(std::llround(exact));
    if (now <= prev || now - prev > 0xFFFFFFFFll) {
      return Errorf("sample #%d lasts %d ticks of %d, which timescale %d cannot hold",
                    static_cast<int64_t>(i), deltas[i], from, to);
    }
    out->push_back(static_cast<uint32_t>(now - prev));
    prev = now;
  }
  return Error();
}

// Sample i loses its duration to sample i + 1, so both start together.
Error ZeroSamples(const std::vector<int64_t>& zeros, std::vector<uint32_t>* d) {
  std::vector<int64_t> sorted = zeros;
  std::sort(sorted.begin(), sorted.end());
  for (int64_t z : sorted) {
    if (d->empty()) return Error::New("no samples to zero");
    size_t i = z == kLast ? d->size() - 1 : static_cast<size_t>(z);
    if (i >= d->size()) return Errorf("sample #%d does not exist", z);
    if (i + 1 < d->size()) (*d)[i + 1] += (*d)[i];
    (*d)[i] = 0;
  }
  return Error();
}

// Edit-list media times are counted in the media timescale; to == 0 moves
// every non-empty edit to media time 0.
Error RescaleEditList(mp4Atom* trak, uint32_t from, uint32_t to) {
  mp4Atom* elst = Find(trak, "edts/elst");
  if (elst == nullptr) return Error();
  Bytes p = elst->Payload.ToBytes();
  if (p.size() < 8) return Error::New("elst too short");
  const bool v1 = p[0] == 1;
  const size_t entry = v1 ? 20 : 12;
  const uint32_t n = GetU32(&p[4]);
  if ((p.size() - 8) / entry < n) return Error::New("elst truncated");
  for (uint32_t k = 0; k < n; k++) {
    uint8_t* e = &p[8 + k * entry];
    int64_t mt = v1 ? static_cast<int64_t>(GetU64(e + 8))
                    : static_cast<int32_t>(GetU32(e + 4));
    if (mt < 0) continue;  // an empty edit
    int64_t scaled = to == 0 ? 0 : std::llround(static_cast<long double>(mt) * to / from);
    if (v1) {
      PutU64(e + 8, static_cast<uint64_t>(scaled));
    } else {
      if (scaled > 0x7FFFFFFF) return Error::New("elst media time overflows");
      PutU32(e + 4, static_cast<uint32_t>(scaled));
    }
  }
  elst->Payload = std::move(p);
  return Error();
}

Error Retime(mp4Track* t, uint32_t timescale, const std::vector<int64_t>& zeros,
             uint32_t first_extra, bool keep_edits) {
  if (Find(t->Stbl, "ctts") != nullptr) {
    return Errorf("the %s track has composition offsets (ctts); encode without B-frames",
                  t->Kind());
  }
  if (t->Timescale == 0) return Errorf("the %s track has timescale 0", t->Kind());
  std::vector<uint32_t> d;
  Error err = Rescale(t->Deltas(), t->Timescale, timescale, &d);
  if (!err.ok()) return Errorf("%s: %w", t->Kind(), err);
  if (!d.empty()) d[0] += first_extra;
  err = ZeroSamples(zeros, &d);
  if (!err.ok()) return Errorf("%s: %w", t->Kind(), err);
  err = RescaleEditList(t->Trak, t->Timescale, keep_edits ? timescale : 0);
  if (!err.ok()) return err;
  mp4SttsSet(t->Stts, mp4SttsRunsFrom(d));
  uint64_t total = 0;
  for (uint32_t v : d) total += v;
  return mp4MdhdSet(t->Mdhd, timescale, total);
}

// The recorder's hvcC: a low level everywhere, frame rates undeclared.
Error UnderstateHvcC(mp4Track* t, uint8_t level) {
  mp4Atom* hvcc = Find(t->SampleEntry(), "hvcC");
  if (hvcc == nullptr) return Error();
  Bytes patched;
  Error err = mp4HvcCPatch(hvcc->Payload, level, 0, 0, &patched);
  if (!err.ok()) return err;
  PutU16(&patched[19], 0);  // avgFrameRate
  hvcc->Payload = std::move(patched);
  return Error();
}

Error ShiftChunkOffsets(mp4Track* t, int64_t delta) {
  if (delta == 0) return Error();
  if (mp4Atom* stco = Find(t->Stbl, "stco")) {
    Bytes& p = stco->Payload.Mut();
    uint32_t n = p.size() >= 8 ? GetU32(&p[4]) : 0;
    if ((p.size() - 8) / 4 < n) return Error::New("stco truncated");
    for (uint32_t k = 0; k < n; k++) {
      int64_t v = static_cast<int64_t>(GetU32(&p[8 + 4 * k])) + delta;
      if (v < 0 || v > 0xFFFFFFFFll) return Error::New("stco offset overflows");
      PutU32(&p[8 + 4 * k], static_cast<uint32_t>(v));
    }
  }
  if (mp4Atom* co64 = Find(t->Stbl, "co64")) {
    Bytes& p = co64->Payload.Mut();
    uint32_t n = p.size() >= 8 ? GetU32(&p[4]) : 0;
    if ((p.size() - 8) / 8 < n) return Error::New("co64 truncated");
    for (uint32_t k = 0; k < n; k++) {
      PutU64(&p[8 + 8 * k], GetU64(&p[8 + 8 * k]) + static_cast<uint64_t>(delta));
    }
  }
  return Error();
}

// Major "isom", the old minor version, the old compatible brands plus "qt  ".
Bytes DeviceFtyp(const mp4Atom& ftyp) {
  Bytes p;
  AppendStr(&p, "isom");
  AppendBytes(&p, ftyp.Payload.data() + 4, 4);
  bool has_qt = false;
  for (size_t i = 8; i + 4 <= ftyp.Payload.size(); i += 4) {
    std::string_view brand(reinterpret_cast<const char*>(ftyp.Payload.data() + i), 4);
    has_qt = has_qt || brand == "qt  ";
    AppendBytes(&p, brand.data(), 4);
  }
  if (!has_qt) AppendStr(&p, "qt  ");
  return p;
}

Error Devicify(const Options& o) {
  Bytes in;
  Error err = ReadFile(o.in, &in);
  if (!err.ok()) return err;
  mp4AtomList top = mp4ParseAtoms(in, 0, in.size());
  // Offsets of the top-level boxes, in file order.
  std::vector<uint64_t> offs;
  uint64_t pos = 0;
  int ftyp = -1, mdat = -1, moov = -1;
  for (size_t i = 0; i < top.size(); i++) {
    offs.push_back(pos);
    pos += top[i]->Size();
    if (top[i]->Typ == "ftyp" && ftyp < 0) ftyp = static_cast<int>(i);
    if (top[i]->Typ == "mdat" && mdat < 0) mdat = static_cast<int>(i);
    if (top[i]->Typ == "moov" && moov < 0) moov = static_cast<int>(i);
  }
  if (pos != in.size()) return Error::New("trailing bytes that are not boxes");
  if (ftyp < 0 || mdat < 0 || moov < 0 || !(ftyp < mdat && mdat < moov)) {
    return Error::New("expected ftyp, mdat, then moov (write without +faststart)");
  }
  // Boxes are re-serialized from the parse; an input box with a wider size
  // field than needed would change length and move everything behind it.
  for (int i = 0; i < mdat; i++) {
    if (top[i]->Size() != offs[i + 1] - offs[i]) return Error::New("unusual box header");
  }

  mp4Atom* mv = top[moov].get();
  std::vector<mp4Track> tracks;
  for (mp4Atom* trak : mv->FindAll("trak")) {
    mp4Track t;
    err = mp4NewTrack(trak, &t);
    if (!err.ok()) return err;
    tracks.push_back(std::move(t));
  }

  top[ftyp]->Payload = DeviceFtyp(*top[ftyp]);
  Bytes out;
  for (int i = 0; i < mdat; i++) {
    Bytes b = top[i]->Serialize();
    out.insert(out.end(), b.begin(), b.end());
  }
  const int64_t shift = static_cast<int64_t>(out.size()) - static_cast<int64_t>(offs[mdat]);

  bool video_done = false, audio_done = false;
  for (mp4Track& t : tracks) {
    err = ShiftChunkOffsets(&t, shift);
    if (!err.ok()) return err;
    if (o.keep_timing) continue;
    if (t.Kind() == "video" && !video_done) {
      video_done = true;
      err = Retime(&t, 1000, o.video_zeros, 0, o.keep_edits);
      if (err.ok()) err = UnderstateHvcC(&t, o.hevc_level);
    } else if (t.Kind() == "audio" && !audio_done) {
      audio_done = true;
      err = Retime(&t, o.audio_timescale, o.audio_zeros, o.first_audio_extra, o.keep_edits);
    }
    if (!err.ok()) return err;
  }
  if (!video_done && !o.keep_timing) return Error::New("no video track");
  if (!audio_done && !o.audio_zeros.empty()) return Error::New("no audio track to zero");

  // The media data and anything up to the index, byte for byte; then the
  // new index and whatever followed the old one.
  out.insert(out.end(), in.begin() + static_cast<int64_t>(offs[mdat]),
             in.begin() + static_cast<int64_t>(offs[moov]));
  Bytes mb = mv->Serialize();
  out.insert(out.end(), mb.begin(), mb.end());
  if (moov + 1 < static_cast<int>(top.size())) {
    out.insert(out.end(), in.begin() + static_cast<int64_t>(offs[moov + 1]), in.end());
  }

  File f;
  err = CreateTrunc(o.out, &f);
  if (!err.ok()) return err;
  err = f.Write(out.data(), out.size());
  if (!err.ok()) return err;
  return f.Close();
}

}  // namespace
}  // namespace tavrel

int main(int argc, char** argv) {
  tavrel::Options o;
  if (!tavrel::ParseArgs(argc, argv, &o)) {
    std::fprintf(stderr,
                 "usage: devicify IN OUT [--video-zeros=LIST] [--audio-zeros=LIST]\n"
                 "                [--audio-timescale=N] [--first-audio-extra=TICKS]\n"
                 "                [--hevc-level=N] [--keep-edits] [--keep-timing]\n");
    return 2;
  }
  tavrel::Error err = tavrel::Devicify(o);
  if (!err.ok()) {
    std::fprintf(stderr, "devicify: %s: %s\n", o.in.c_str(), err.message().c_str());
    return 1;
  }
  return 0;
}
