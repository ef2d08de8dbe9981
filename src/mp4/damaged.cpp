/*
 * Decides from box headers alone whether a recording lost its index. The walk in mp4ReadDamaged
 * starts at offset 0, requires an ftyp box, steps over padding and stops at the first moov or
 * mdat. At an mdat, IndexAfter follows the stored size to look for a moov behind it, and only when
 * none turns up is the file called damaged. Read failures come back as errors, while an unsuitable
 * layout returns ok with kOther and a reason in *why.
 */
#include "mp4/damaged.h"

#include <cstring>

#include "base/bytes.h"
#include "base/text.h"
#include "mp4/box_head.h"

namespace tavrel {

namespace {

// Top-level boxes looked at after the media box for an index, before the
// walk gives up: a recorder writes two or three.
constexpr int kMaxBoxesAfterMdat = 64;

Error ReadSome(const File& f, int64_t off, size_t n, Bytes* out) {
  // A short read is no error here: the buffer shrinks to what was read, so callers must check its
  // size before they index into it.
  out->resize(n);
  size_t got = 0;
  Error err = f.ReadAt(out->data(), n, off, &got);
  if (!err.ok()) return Errorf("reading the head of the file failed: %w", err);
  out->resize(got);
  return Error();
}

// Whether a moov box follows the media box, walking the top-level boxes
// that the stored size leads to.  A stale size leads into media or past the
// end; neither is an index.
Error IndexAfter(const File& f, int64_t pos, int64_t end, bool* found) {
  *found = false;
  for (int n = 0; n < kMaxBoxesAfterMdat && pos < end; n++) {
    Bytes h;
    Error err = ReadSome(f, pos, 16, &h);
    if (!err.ok()) return err;
    mp4BoxHead head;
    // A header that does not decode ends the search with found still false, since a stale size may
    // have led into media bytes. A moov running past the end of the file fails here too, so a
    // half-written index does not count.
    if (!mp4ReadBoxHead(h.data(), h.size(), static_cast<uint64_t>(pos),
                        static_cast<uint64_t>(end), &head)) {
      return Error();
    }
    if (head.typ == "moov") {
      *found = true;
      return Error();
    }
    pos += static_cast<int64_t>(head.size);
  }
  return Error();
}

bool IsPadding(const std::string& typ) { return typ == "free" || typ == "skip" || typ == "wide"; }

}  // namespace

bool mp4DeviceBrands(const uint8_t* p, size_t n) {
  if (n < 8 || std::memcmp(p, "isom", 4) != 0) return false;
  // Compatible brands start at payload byte 8, after the major brand and the minor version. A
  // 12-byte payload holds one of them, an 8-byte payload none.
  for (size_t i = 8; i + 4 <= n; i += 4) {
    if (std::memcmp(p + i, "qt  ", 4) == 0) return true;
  }
  return false;
}

Error mp4ReadDamaged(const File& f, mp4Damaged* d, mp4HeadKind* kind, std::string* why) {
  *d = mp4Damaged();
  *kind = mp4HeadKind::kOther;
  Error err = f.Size(&d->FileSize);
  if (!err.ok()) return err;
  const int64_t end = d->FileSize;
  int64_t pos = 0;
  bool seen_ftyp = false;
  for (int n = 0; n < kMaxBoxesAfterMdat; n++) {
    Bytes h;
    err = ReadSome(f, pos, 16, &h);
    if (!err.ok()) return err;
    if (h.size() < 8) {
      *why = seen_ftyp ? "the file ends before its media data" : "the file is too short to be an MP4";
      return Error();
    }
    std::string typ(reinterpret_cast<const char*>(h.data() + 4), 4);
    uint32_t size32 = GetU32(h.data());
    if (!seen_ftyp) {
      if (typ != "ftyp") {
        *why = "it does not begin with an ftyp box";
        return Error();
      }
      // 16 bytes is the box header plus major and minor brand, so the subtraction of 8 below
      // leaves at least 8. The upper bound limits what is read into memory.
      if (size32 < 16 || size32 > 4096 || size32 > end) {
        *why = "its ftyp box is incomplete";
        return Error();
      }
      Bytes ftyp;
      err = ReadSome(f, 0, size32, &ftyp);
      if (!err.ok()) return err;
      if (ftyp.size() < size32) {
        *why = "its ftyp box is incomplete";
        return Error();
      }
      d->MajorBrand.assign(reinterpret_cast<const char*>(ftyp.data() + 8), 4);
      d->DeviceBrands = mp4DeviceBrands(ftyp.data() + 8, size32 - 8);
      seen_ftyp = true;
      pos = size32;
      continue;
    }
    if (typ == "moov") {
      *kind = mp4HeadKind::kIntact;
      return Error();
    }
    if (typ == "mdat") {
      d->MdatOff = pos;
      d->MdatHeader = size32 == 1 ? 16 : 8;
      // A 64-bit size cut off by the end of the file is stored as 0; the DataStart check below
      // then rejects the header.
      d->StoredSize = size32 == 1 ? (h.size() >= 16 ? GetU64(h.data() + 8) : 0) : size32;
      d->DataStart = pos + d->MdatHeader;
      if (d->DataStart > end) {
        *why = "its mdat header is incomplete";
        return Error();
      }
      uint64_t stored = d->StoredSize;
      // A stored size of 0, or one past the end, leads nowhere, so the search is skipped and the
      // file counts as damaged.
      if (stored >= static_cast<uint64_t>(d->MdatHeader) &&
          stored <= static_cast<uint64_t>(end - pos)) {
        bool found = false;
        err = IndexAfter(f, pos + static_cast<int64_t>(stored), end, &found);
        if (!err.ok()) return err;
        if (found) {
          *kind = mp4HeadKind::kIntact;
          return Error();
        }
      }
      *kind = mp4HeadKind::kDamaged;
      return Error();
    }
    if (!IsPadding(typ)) {
      *why = Format("a %q box follows the ftyp box, not mdat", typ);
      return Error();
    }
    mp4BoxHead head;
    if (!mp4ReadBoxHead(h.data(), h.size(), static_cast<uint64_t>(pos),
                        static_cast<uint64_t>(end), &head) || head.size > (1u << 20)) {
      *why = Format("its %s box has an impossible size", typ);
      return Error();
    }
    pos += static_cast<int64_t>(head.size);
  }
  *why = "too many padding boxes follow the ftyp box";
  return Error();
}

bool mp4IsCutShort(const File& f, mp4Damaged* d) {
  mp4HeadKind kind = mp4HeadKind::kOther;
  std::string why;
  return mp4ReadDamaged(f, d, &kind, &why).ok() && kind == mp4HeadKind::kDamaged &&
         d->DeviceBrands;
}

}  // namespace tavrel
