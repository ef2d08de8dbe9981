/*
 * Encodes and decodes the journal of an in-place write, works out from a recording's bytes how far
 * that write got, and carries it out or completes it. A change is laid out by mp4JournalPieces and
 * comes back through mp4DecodeJournal, which picks a decoder by the version byte; mp4StateOf then
 * compares the recording with both sides, and mp4ApplyChange writes the new one. Edits are views,
 * so the buffers behind them must outlive the change; a decoded journal holds its own through
 * Image. Applying overwrites old bytes, so the journal has to be on disk before mp4ApplyChange
 * runs.
 */
#include "mp4/journal.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "platform/sha256.h"
#include "base/text.h"

namespace tavrel {

namespace {

// Seven bytes only: the eighth is the format version, which mp4DecodeJournal reads separately.
constexpr uint8_t kMagicStart[7] = {'T', 'A', 'V', 'R', 'E', 'L', 0x00};
constexpr size_t kV1Header = 56;
constexpr size_t kV2Header = 64;
// Format 2's header plus the media's offset, length and digest (8 + 8 + 32 bytes), which push the
// edit table from 64 to 112.
constexpr size_t kV3Header = 112;
constexpr size_t kV2EditEntry = 24;
// Recordings are compared in pieces of this size, so that checking a
// state costs no second copy of an index.
constexpr size_t kCompareChunk = size_t{1} << 20;

// Signed, so that sizes mix with int64_t offsets without turning a negative difference into a huge
// unsigned one.
int64_t Len(std::span<const uint8_t> s) { return static_cast<int64_t>(s.size()); }

Error Truncated() { return Error::New("sidecar 截断(头部不完整)"); }

// Hashes the pieces as one continuous stream, so where they are split does not matter: the writer
// passes header tail and edits separately, the decoder one span of the image, and both get the
// same digest. Bytes 32 to 63 are left out because the digest itself is stored there.
Digest V2Digest(std::span<const uint8_t> head32, const std::vector<std::span<const uint8_t>>& rest) {
  Sha256 sha;
  sha.Update(head32.data(), head32.size());
  for (std::span<const uint8_t> piece : rest) sha.Update(piece.data(), piece.size());
  return sha.Final();
}

// May have set fields of *j before it returns kForeign, so *j counts only with kValid.
mp4JournalKind DecodeV1(const std::shared_ptr<const Bytes>& image, mp4Journal* j, Error* why) {
  const Bytes& b = *image;
  // The comma operator stores the error first and then yields the kind to return; the same form
  // recurs below.
  if (b.size() < kV1Header) return *why = Truncated(), mp4JournalKind::kDamaged;
  uint64_t declared = GetU64(b.data() + 16);
  uint64_t actual = b.size() - kV1Header;
  if (declared != actual) {
    *why = Errorf("sidecar 截断(声明 %d 字节，实有 %d)", declared, actual);
    return mp4JournalKind::kDamaged;
  }
  Digest digest = Sha256Of(b.data() + kV1Header, actual);
  if (std::memcmp(digest.data(), b.data() + 24, digest.size()) != 0) {
    *why = Error::New("sidecar 校验和不符");
    return mp4JournalKind::kDamaged;
  }
  const int64_t off = static_cast<int64_t>(GetU64(b.data() + 8));
  j->Version = 1;
  j->Change = mp4Change();
  j->Change.LenBefore = -1;
  const uint64_t max = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  // The checksum has passed by now, so a bad offset is no torn write: the journal is foreign, not
  // damaged. Subtracting from the maximum avoids overflow: an offset 10 below it with 20 payload
  // bytes fails as 20 > 10.
  if (off < 0 || actual > max - static_cast<uint64_t>(off)) {
    *why = Errorf("its offset %d is out of range", off);
    return mp4JournalKind::kForeign;
  }
  j->Change.LenAfter = off + static_cast<int64_t>(actual);
  j->Change.Edits.push_back({off, {}, std::span(b).subspan(kV1Header)});
  j->Image = image;
  return mp4JournalKind::kValid;
}

// Relies on the enumerators being contiguous; an operation added after kRedo needs this bound
// moved, or its journals are refused as malformed.
bool KnownOperation(uint32_t op) {
  return op >= static_cast<uint32_t>(mp4Operation::kOptimize) &&
         op <= static_cast<uint32_t>(mp4Operation::kRedo);
}

// Formats 2 and 3: the same but for the operation and the fingerprint.
mp4JournalKind DecodeV23(const std::shared_ptr<const Bytes>& image, int version, mp4Journal* j,
                         Error* why) {
  const Bytes& b = *image;
  const std::span<const uint8_t> all(b);
  const size_t header = version == 3 ? kV3Header : kV2Header;
  if (b.size() < header) return *why = Truncated(), mp4JournalKind::kDamaged;
  const uint32_t k = GetU32(b.data() + 24);
  const uint32_t op = GetU32(b.data() + 28);
  // Computed before the counts are trusted, since it decides whether a bad header means damage or
  // a foreign file. It needs no field of the header, only the size check above.
  const bool digest_ok = [&] {
    Digest d = V2Digest(all.first(32), {all.subspan(kV2Header)});
    return std::memcmp(d.data(), b.data() + 32, d.size()) == 0;
  }();
  if (k == 0 || k > kMp4MaxEdits || (version == 2 ? op != 0 : !KnownOperation(op))) {
    // Written in one piece with the rest: a bad count is a torn header, or
    // not ours at all.
    if (!digest_ok) return *why = Error::New("sidecar 校验和不符"), mp4JournalKind::kDamaged;
    *why = Error::New("its header is malformed");
    return mp4JournalKind::kForeign;
  }
  // k is at most kMp4MaxEdits here, so the table's size cannot overflow.
  const size_t table_end = header + kV2EditEntry * k;
  if (b.size() < table_end) return *why = Truncated(), mp4JournalKind::kDamaged;
  // Adds up the size the table implies. One format 3 edit with 100 old and 400 new bytes gives 112
  // + 24 + 500 = 636. An impossible length pins the sum at size + 1, where it stays, so the
  // comparison below fails.
  uint64_t declared = table_end;
  for (uint32_t i = 0; i < k; ++i) {
    const uint8_t* e = b.data() + header + kV2EditEntry * i;
    for (uint64_t n : {GetU64(e + 8), GetU64(e + 16)}) {
      // Lengths beyond the file cannot be summed safely and cannot fit.
      declared = n > b.size() || declared > b.size() ? uint64_t{b.size()} + 1 : declared + n;
    }
  }
  if (declared != b.size()) {
    *why = Errorf("sidecar 截断(声明 %d 字节，实有 %d)", declared, b.size());
    return mp4JournalKind::kDamaged;
  }
  if (!digest_ok) return *why = Error::New("sidecar 校验和不符"), mp4JournalKind::kDamaged;

  // Built aside and moved into *j only once mp4CheckChange accepts it, so a refused journal leaves
  // *j as it was. For format 2, Op and Media keep their defaults.
  mp4Change c;
  c.LenBefore = static_cast<int64_t>(GetU64(b.data() + 8));
  c.LenAfter = static_cast<int64_t>(GetU64(b.data() + 16));
  if (version == 3) {
    c.Op = static_cast<mp4Operation>(op);
    c.Media.Off = static_cast<int64_t>(GetU64(b.data() + 64));
    c.Media.Len = static_cast<int64_t>(GetU64(b.data() + 72));
    std::copy(b.begin() + 80, b.begin() + 112, c.Media.Sum.begin());
  }
  // The lengths were proved to add up to the image's size, so no subspan here can run past its
  // end.
  size_t pos = table_end;
  for (uint32_t i = 0; i < k; ++i) {
    const uint8_t* e = b.data() + header + kV2EditEntry * i;
    mp4Edit edit;
    edit.Off = static_cast<int64_t>(GetU64(e));
    edit.Old = all.subspan(pos, GetU64(e + 8));
    pos += edit.Old.size();
    edit.New = all.subspan(pos, GetU64(e + 16));
    pos += edit.New.size();
    c.Edits.push_back(edit);
  }
  Error err = mp4CheckChange(c);
  if (!err.ok()) {
    *why = Errorf("its edits are malformed: %v", err);
    return mp4JournalKind::kForeign;
  }
  j->Version = version;
  j->Change = std::move(c);
  // Shares ownership of the image that the edits point into; without it the spans would dangle
  // once the caller lets go.
  j->Image = image;
  return mp4JournalKind::kValid;
}

// Reads [off, off + n) of f in chunks and hands each to fn(pos, bytes);
// stops at the end of the file.
template <typename Fn>
Error ForEachChunk(const File& f, int64_t off, int64_t n, Fn fn) {
  // One buffer serves every chunk, so fn must not keep the span it is given.
  Bytes buf(static_cast<size_t>(std::min<int64_t>(n, kCompareChunk)));
  for (int64_t done = 0; done < n;) {
    size_t got = 0;
    size_t want = static_cast<size_t>(std::min<int64_t>(n - done, Len(buf)));
    Error err = f.ReadAt(buf.data(), want, off + done, &got);
    if (!err.ok()) return err;
    // A read of nothing is the end of the file and no error; callers that need the full range must
    // count what they saw. Short reads just advance by what arrived.
    if (got == 0) break;
    if (!fn(off + done, std::span<const uint8_t>(buf.data(), got))) break;
    done += static_cast<int64_t>(got);
  }
  return Error();
}

// Growing from 1000 to 1300 bytes can stop at any length between, say 1150, as room is taken or
// written. Shrinking happens in one cut, so only the two end lengths can occur.
bool LengthPossible(const mp4Change& c, int64_t len) {
  if (c.LenAfter > c.LenBefore) return len >= c.LenBefore && len <= c.LenAfter;
  return len == c.LenBefore || len == c.LenAfter;
}

Error Run(Error (*step)(mp4ApplyStep), mp4ApplyStep s) { return step ? step(s) : Error(); }

}  // namespace

// An empty want holds at any offset. After a read error *holds means nothing and may still be
// true.
Error mp4HoldsBytes(const File& f, int64_t off, std::span<const uint8_t> want, bool* holds) {
  int64_t seen = 0;
  *holds = true;
  Error err = ForEachChunk(f, off, Len(want), [&](int64_t pos, std::span<const uint8_t> got) {
    *holds = std::equal(got.begin(), got.end(), want.begin() + (pos - off));
    seen += Len(got);
    return *holds;
  });
  if (!err.ok()) return err;
  // Catches a file that ends early with every byte so far matching.
  if (seen != Len(want)) *holds = false;
  return Error();
}

Error mp4CheckChange(const mp4Change& c) {
  if (c.LenBefore < 0 || c.LenAfter < 0) return Error::New("a length is negative");
  if (c.Edits.empty() || c.Edits.size() > kMp4MaxEdits) {
    return Errorf("%d edits, not between 1 and %d", c.Edits.size(), kMp4MaxEdits);
  }
  int64_t prev_end = 0;
  for (size_t i = 0; i < c.Edits.size(); ++i) {
    const mp4Edit& e = c.Edits[i];
    // Touching edits are allowed, as an offset may equal the previous end. Testing both lengths
    // keeps the offset inside the file before and after the write.
    if (e.Off < prev_end || e.Off > c.LenBefore || e.Off > c.LenAfter) {
      return Errorf("edit %d: its offset %d is out of place", i + 1, e.Off);
    }
    const int64_t old_end = e.Off + Len(e.Old), new_end = e.Off + Len(e.New);
    const bool last = i + 1 == c.Edits.size();
    const bool resizes = last && c.LenBefore != c.LenAfter;
    // When the length changes from 1000 to 1300, a last edit at 900 must have exactly 100 old and
    // 400 new bytes. All other edits must be equally long on both sides, or the bytes after them
    // would shift.
    if (resizes ? old_end != c.LenBefore || new_end != c.LenAfter
                : e.Old.size() != e.New.size() || old_end > c.LenBefore) {
      return Errorf("edit %d: its lengths do not fit", i + 1);
    }
    prev_end = std::max(old_end, new_end);
  }
  return Error();
}

// Keeps views of both spans, not copies. With off 900, 100 old and 400 new bytes it gives lengths
// 1000 and 1300. Op and Media stay at their defaults until the caller sets them.
mp4Change mp4TailChange(int64_t off, std::span<const uint8_t> old, std::span<const uint8_t> now) {
  mp4Change c;
  c.LenBefore = off + Len(old);
  c.LenAfter = off + Len(now);
  c.Edits.push_back({off, old, now});
  return c;
}

// The returned views point into *header and the change's buffers; resizing *header or freeing
// those buffers invalidates them. The change is not checked here.
std::vector<std::span<const uint8_t>> mp4JournalPieces(const mp4Change& c, Bytes* header) {
  header->assign(kV3Header + kV2EditEntry * c.Edits.size(), 0);
  uint8_t* h = header->data();
  std::copy(kMagicStart, kMagicStart + sizeof kMagicStart, h);
  h[7] = 0x03;
  PutU64(h + 8, static_cast<uint64_t>(c.LenBefore));
  PutU64(h + 16, static_cast<uint64_t>(c.LenAfter));
  PutU32(h + 24, static_cast<uint32_t>(c.Edits.size()));
  PutU32(h + 28, static_cast<uint32_t>(c.Op));
  PutU64(h + 64, static_cast<uint64_t>(c.Media.Off));
  PutU64(h + 72, static_cast<uint64_t>(c.Media.Len));
  std::copy(c.Media.Sum.begin(), c.Media.Sum.end(), h + 80);
  for (size_t i = 0; i < c.Edits.size(); ++i) {
    uint8_t* e = h + kV3Header + kV2EditEntry * i;
    PutU64(e, static_cast<uint64_t>(c.Edits[i].Off));
    PutU64(e + 8, c.Edits[i].Old.size());
    PutU64(e + 16, c.Edits[i].New.size());
  }
  // For hashing, the first piece starts at 64; once the digest is stored it is replaced by the
  // whole header, which is what goes to the file.
  std::vector<std::span<const uint8_t>> rest = {std::span(*header).subspan(kV2Header)};
  for (const mp4Edit& e : c.Edits) {
    rest.push_back(e.Old);
    rest.push_back(e.New);
  }
  Digest d = V2Digest(std::span(*header).first(32), rest);
  std::copy(d.begin(), d.end(), header->begin() + 32);
  rest[0] = std::span<const uint8_t>(*header);
  return rest;
}

Error mp4FingerprintOf(const File& f, int64_t off, int64_t len, mp4Fingerprint* print,
                       bool* whole) {
  *print = mp4Fingerprint();
  print->Off = off;
  print->Len = len;
  *whole = true;
  Sha256 sha;
  uint8_t n[8];
  // The length goes into the digest ahead of the bytes; the offset does not.
  PutU64(n, static_cast<uint64_t>(len));
  sha.Update(n, sizeof n);
  // Up to 64 * 4096 = 262144 bytes are read whole, as one window.
  const int64_t windows = len <= kMp4PrintWindows * kMp4PrintWindow ? 1 : kMp4PrintWindows;
  const int64_t window = windows == 1 ? len : kMp4PrintWindow;
  Bytes buf(static_cast<size_t>(window));
  for (int64_t i = 0; i < windows; i++) {
    // The first window at the start, the last at the end, the others
    // evenly between (in two parts, so that nothing overflows).
    int64_t at = off;
    if (windows > 1) {
      const int64_t span = len - window, gaps = windows - 1;
      // For a length of 1000100, span is 996004, so each step is 15808 with 100 left to spread:
      // window 1 starts at 15809 and window 63 at 996004, ending exactly at the range's end.
      at += span / gaps * i + span % gaps * i / gaps;
    }
    size_t got = 0;
    Error err = f.ReadAt(buf.data(), buf.size(), at, &got);
    if (!err.ok()) return err;
    if (got != buf.size()) {
      *whole = false;
      return Error();
    }
    sha.Update(buf.data(), buf.size());
  }
  print->Sum = sha.Final();
  return Error();
}

// A shorter input needs to match only as far as it goes, and an empty one counts as a match, so
// mp4DecodeJournal reports an empty journal as damaged, not foreign.
bool mp4StartsLikeJournal(std::span<const uint8_t> bytes) {
  size_t n = std::min(bytes.size(), sizeof kMagicStart);
  return n == 0 || std::memcmp(bytes.data(), kMagicStart, n) == 0;
}

mp4JournalKind mp4DecodeJournal(std::shared_ptr<const Bytes> image, mp4Journal* journal,
                                Error* why) {
  const Bytes& b = *image;
  if (!mp4StartsLikeJournal(b)) return *why = Error::New("sidecar 魔数不符"), mp4JournalKind::kForeign;
  // A journal torn in its first bytes shows a prefix of the magic.
  if (b.size() < 8) return *why = Truncated(), mp4JournalKind::kDamaged;
  switch (b[7]) {
    case 0x01: return DecodeV1(image, journal, why);
    case 0x02: return DecodeV23(image, 2, journal, why);
    case 0x03: return DecodeV23(image, 3, journal, why);
    default:
      // A later build's journal: never replayed, never deleted here.
      *why = Errorf("its format %d is of a later version", b[7]);
      return mp4JournalKind::kForeign;
  }
}

// An error means only that reading failed; a recording that does not fit gives success with
// kOther, which is set first so that early returns keep it.
Error mp4StateOf(const File& f, const mp4Change& c, mp4WriteState* state, std::string* why) {
  *state = mp4WriteState::kOther;
  if (c.Media.Len > 0) {
    mp4Fingerprint here;
    bool whole = false;
    Error err = mp4FingerprintOf(f, c.Media.Off, c.Media.Len, &here, &whole);
    if (!err.ok()) return err;
    if (!whole || here.Sum != c.Media.Sum) {
      *why = Format("bytes %s to %s are not the media its index describes",
                    mp4Comma(c.Media.Off), mp4Comma(c.Media.Off + c.Media.Len));
      return Error();
    }
  }
  int64_t len = 0;
  Error err = f.Size(&len);
  if (!err.ok()) return err;
  if (!LengthPossible(c, len)) {
    *why = Format("the recording has %s bytes; this write leaves %s %s %s %s bytes", mp4Comma(len),
                  c.LenAfter > c.LenBefore ? "lengths from" : "only", mp4Comma(c.LenBefore),
                  c.LenAfter > c.LenBefore ? "to" : "or", mp4Comma(c.LenAfter));
    return Error();
  }
  // The length alone can rule out either answer; the bytes below can only clear these flags, never
  // set them.
  bool untouched = len == c.LenBefore, done = len == c.LenAfter;
  for (const mp4Edit& e : c.Edits) {
    // The longer side is read, so leftover old bytes and newly added ones are both examined;
    // reading stops at the file's end if that comes first.
    const int64_t span = std::max(Len(e.Old), Len(e.New));
    bool other = false;
    err = ForEachChunk(f, e.Off, span, [&](int64_t pos, std::span<const uint8_t> got) {
      for (size_t i = 0; i < got.size(); ++i) {
        const int64_t at = pos + static_cast<int64_t>(i), k = at - e.Off;
        // A byte equal on both sides counts for both. With old "AB" and new "AC", a file holding
        // "AC" clears untouched at the second byte and leaves done set.
        const bool is_old = k < Len(e.Old) && got[i] == e.Old[k];
        const bool is_new = k < Len(e.New) && got[i] == e.New[k];
        // Room taken past the old end reads as zeros until written.
        const bool room = at >= c.LenBefore && got[i] == 0;
        if (!is_old && !is_new && !room) {
          *why = Format("the byte at offset %s is neither the one before the write nor the one after",
                        mp4Comma(at));
          other = true;
          return false;
        }
        untouched = untouched && is_old;
        done = done && is_new;
      }
      return true;
    });
    if (!err.ok() || other) return err;
  }
  *state = done ? mp4WriteState::kDone
                : untouched ? mp4WriteState::kUntouched : mp4WriteState::kPartial;
  return Error();
}

// Needs a change that mp4CheckChange accepts and a recording whose state is not kOther: old bytes
// are not compared here. It writes the new bytes in full whatever is already there, so a stopped
// run can simply be repeated.
Error mp4ApplyChange(File* f, const mp4Change& c, bool* touched, Error (*step)(mp4ApplyStep)) {
  *touched = false;
  int64_t size = 0;
  Error err = f->Size(&size);
  if (!err.ok()) return Errorf("打开原文件失败: %w", err);
  const mp4Edit& last = c.Edits.back();
  if (size < last.Off) {
    return Errorf("the recording has %s bytes, fewer than the offset %s of the change",
                  mp4Comma(size), mp4Comma(last.Off));
  }
  const int64_t end = c.LenAfter;

  // Room for a longer file is taken, and the part past the end written,
  // while every old byte is still in place: a full disk leaves the
  // recording as it was.
  if (end > size) {
    // With the last edit at 900, 400 new bytes and a current size of 1000, from is 100 and the 300
    // bytes from there go to offset 1000. A run resumed at size 1150 starts at 250 and adds 150.
    const int64_t from = size - last.Off;
    // Returns the original error, not the outcome of the cut. *touched stays false only if both
    // cutting back and flushing succeed.
    auto undo = [&](const Error& e) {
      *touched = !f->Truncate(size).ok() || !f->Sync().ok();
      return e;
    };
    err = Run(step, mp4ApplyStep::kReserve);
    if (err.ok()) err = f->Reserve(size, end - size);
    if (!err.ok()) return undo(Errorf("reserving room for the new bytes failed: %w", err));
    err = Run(step, mp4ApplyStep::kGrow);
    if (err.ok()) err = f->WriteAt(last.New.data() + from, last.New.size() - from, size);
    if (!err.ok()) return undo(Errorf("写新 moov 失败: %w", err));
  }

  // What lands on existing bytes, in two writes for the last edit so that
  // tests can stop a run between them.
  *touched = true;
  err = Run(step, mp4ApplyStep::kWrite);
  if (!err.ok()) return Errorf("写新 moov 失败: %w", err);
  for (const mp4Edit& e : c.Edits) {
    // The part of the new bytes on ground that existed at the start; the rest was written above.
    // In the example of size 1000 and offset 900 it is 100, split into 50 and 50. For earlier
    // edits the second write is empty.
    const int64_t overlap = std::clamp<int64_t>(size - e.Off, 0, Len(e.New));
    const int64_t half = &e == &last ? overlap / 2 : overlap;
    err = f->WriteAt(e.New.data(), half, e.Off);
    if (err.ok() && &e == &last) err = Run(step, mp4ApplyStep::kWriteRest);
    if (err.ok()) err = f->WriteAt(e.New.data() + half, overlap - half, e.Off + half);
    if (!err.ok()) return Errorf("写新 moov 失败: %w", err);
  }
  // Only a file that must shrink is cut: some drivers refuse to "cut" a
  // file to its own length or beyond.
  if (size > end) {
    err = Run(step, mp4ApplyStep::kTruncate);
    if (err.ok()) err = f->Truncate(end);
    if (!err.ok()) return Errorf("截断到 %d 失败: %w", end, err);
  }
  // Until this flush succeeds the write is not known to be durable, so its failure is reported
  // with *touched still true.
  err = Run(step, mp4ApplyStep::kSync);
  if (err.ok()) err = f->Sync();
  if (!err.ok()) return Errorf("fsync 失败: %w", err);
  return Error();
}

}  // namespace tavrel
