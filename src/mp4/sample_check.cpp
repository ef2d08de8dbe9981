#include "mp4/sample_check.h"

#include <algorithm>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/text.h"

namespace tavrel {

namespace {

// The entries of a table (a leaf), viewed in its box: the count stored at
// head - 4, held to the entries the body has room for.
struct Entries {
  const uint8_t* p = nullptr;
  uint64_t n = 0;
};

Entries View(const mp4Atom* box, uint64_t head, uint64_t width) {
  if (box == nullptr || box->isContainer() || box->Payload.size() < head) return {};
  const uint8_t* b = box->Payload.data();
  const uint64_t room = (box->Payload.size() - head) / width;
  return {b + head, std::min<uint64_t>(GetU32(b + head - 4), room)};
}

// The chunk offsets of an stco (32 bits each) or a co64 (64 bits each).
struct ChunkOffsets {
  Entries e;
  bool wide = false;

  explicit ChunkOffsets(const mp4Atom& stbl) {
    const mp4Atom* stco = stbl.Find("stco");
    wide = stco == nullptr;
    e = wide ? View(stbl.Find("co64"), 8, 8) : View(stco, 8, 4);
  }
  uint64_t count() const { return e.n; }
  // Chunk numbers count from 1, as the sample-to-chunk table has them.
  uint64_t Of(uint64_t chunk) const {
    return wide ? GetU64(e.p + 8 * (chunk - 1)) : GetU32(e.p + 4 * (chunk - 1));
  }
};

// Whether every data reference of the trak says that the media is in this
// file (flag 1 of each entry).  A dref that cannot be read says nothing
// else, and a trak without one has no other place for its media.
bool SelfContained(const mp4Atom& trak) {
  const mp4Atom* dref = trak.Find("mdia/minf/dinf/dref");
  if (dref == nullptr || dref->isContainer() || dref->Payload.size() < 8) return true;
  const SharedBytes& b = dref->Payload;
  const uint64_t n = GetU32(b.data() + 4);
  uint64_t pos = 8;
  for (uint64_t i = 0; i < n && pos + 12 <= b.size(); i++) {
    const uint64_t size = GetU32(b.data() + pos);
    if ((GetU32(b.data() + pos + 8) & 1) == 0) return false;
    if (size < 12) break;
    pos += size;
  }
  return true;
}

// Where samples may lie: the media boxes, or without them what lies before
// the index.
class Place {
 public:
  Place(std::span<const mp4ByteRange> media, uint64_t index_off)
      : ranges_(media.begin(), media.end()), in_media_(!media.empty()) {
    if (!in_media_) ranges_.push_back({0, index_off});
  }

  // Whether the len bytes at off lie within one range.  Chunks follow each
  // other through the media, so the range that held the last one is tried
  // first.
  bool Holds(uint64_t off, uint64_t len) {
    if (Within(ranges_[last_], off, len)) return true;
    for (size_t i = 0; i < ranges_.size(); i++) {
      if (Within(ranges_[i], off, len)) {
        last_ = i;
        return true;
      }
    }
    return false;
  }

  Error Outside(const std::string& where, uint64_t chunk, uint64_t off, uint64_t len) const {
    if (in_media_) {
      return Errorf("%s: chunk %d (offset %d, %d bytes) lies in no mdat", where, chunk, off,
                    len);
    }
    return Errorf("%s: chunk %d (offset %d, %d bytes) does not lie before the index (offset %d)", where, chunk, off,
                  len, ranges_[0].End);
  }

 private:
  static bool Within(const mp4ByteRange& r, uint64_t off, uint64_t len) {
    return off >= r.Off && off <= r.End && len <= r.End - off;
  }

  std::vector<mp4ByteRange> ranges_;
  bool in_media_;
  size_t last_ = 0;
};

// One stsc entry: chunks from first on hold per samples each, described by
// the desc-th sample entry.
struct StscEntry {
  uint64_t first, per, desc;
};

StscEntry EntryAt(const Entries& stsc, uint64_t i) {
  const uint8_t* e = stsc.p + 12 * i;
  return {GetU32(e), GetU32(e + 4), GetU32(e + 8)};
}

Error CheckStscEntry(const std::string& where, uint64_t i, const StscEntry& e, uint64_t prev_first,
                     uint64_t chunks, uint64_t descs) {
  if (i == 0 && e.first != 1) {
    return Errorf("%s: stsc entry 1 starts at chunk %d, not at chunk 1", where, e.first);
  }
  if (e.first < prev_first) {
    return Errorf("%s: stsc entry %d starts at chunk %d, before the previous entry's chunk %d", where,
                  i + 1, e.first, prev_first);
  }
  if (e.first > chunks) {
    return Errorf("%s: stsc entry %d starts at chunk %d, but there are only %d chunks", where, i + 1,
                  e.first, chunks);
  }
  if (e.desc == 0 || e.desc > descs) {
    return Errorf("%s: stsc entry %d names sample entry %d, but stsd has %d", where, i + 1, e.desc,
                  descs);
  }
  return Error();
}

Error CheckTrack(const std::string& where, const mp4Track& t, Place* place) {
  const mp4Atom& stbl = *t.Stbl;
  const uint64_t n = t.Sizes.size();
  const ChunkOffsets chunks(stbl);
  const Entries stsc = View(stbl.Find("stsc"), 8, 12);
  const uint64_t descs = t.Stsd != nullptr && t.Stsd->Children ? t.Stsd->Children->size() : 0;
  const bool placed = SelfContained(*t.Trak);
  if (stsc.n == 0 && n > 0) return Errorf("%s: stsc has no entries for its %d samples", where, n);

  uint64_t sample = 0, prev_first = 0;
  for (uint64_t i = 0; i < stsc.n; i++) {
    const StscEntry e = EntryAt(stsc, i);
    Error err = CheckStscEntry(where, i, e, prev_first, chunks.count(), descs);
    if (!err.ok()) return err;
    prev_first = e.first;
    // Up to the next entry's first chunk; a next entry that goes back or
    // past the table is found when its turn comes.
    const uint64_t end =
        i + 1 < stsc.n ? std::min(EntryAt(stsc, i + 1).first, chunks.count() + 1) : chunks.count() + 1;
    for (uint64_t c = e.first; c < end; c++) {
      if (sample >= n) {
        return Errorf("%s: its %d samples run out before chunk %d", where, n, c);
      }
      const uint64_t take = std::min(e.per, n - sample);
      const uint64_t len = t.Sizes.Sum(sample, take);
      if (placed && take > 0 && !place->Holds(chunks.Of(c), len)) {
        return place->Outside(where, c, chunks.Of(c), len);
      }
      sample += take;
    }
  }
  if (sample < n) {
    return Errorf("%s: its %d chunks hold %d samples, stsz counts %d", where, chunks.count(), sample,
                  n);
  }
  return Error();
}

// Samples the stts gives a duration.
uint64_t TimedSamples(const mp4Atom& stbl) {
  const Entries runs = View(stbl.Find("stts"), 8, 8);
  uint64_t n = 0;
  for (uint64_t i = 0; i < runs.n; i++) n += GetU32(runs.p + 8 * i);
  return n;
}

}  // namespace

Error mp4CheckTimedSamples(const mp4Atom& moov) {
  int n = 0;
  for (const mp4Atom* trak : moov.FindAll("trak")) {
    ++n;
    const mp4Atom* stbl = trak->Find("mdia/minf/stbl");
    const mp4Atom* stsz = Find(stbl, "stsz");
    if (stsz == nullptr || stsz->isContainer() || stsz->Payload.size() < 12) continue;
    const uint64_t timed = TimedSamples(*stbl), sized = GetU32(stsz->Payload.data() + 8);
    if (timed > sized) {
      return Errorf("track %d: stts times %d samples, stsz counts %d", n, timed, sized);
    }
  }
  return Error();
}

Error mp4CheckSamples(const std::vector<mp4Track>& tracks, std::span<const mp4ByteRange> media,
                      uint64_t index_off) {
  Place place(media, index_off);
  for (size_t i = 0; i < tracks.size(); i++) {
    Error err = CheckTrack(Format("track %d", i + 1), tracks[i], &place);
    if (!err.ok()) return err;
  }
  return Error();
}

}  // namespace tavrel
