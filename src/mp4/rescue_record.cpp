/*
 * Turns a rescue record into a uuid box, finds and decodes that box in a parsed moov, and appends
 * a finished box to a serialized moov. The body is one fixed sequence of fields without tags, so
 * mp4RescueRecordBox and Decode must change together, field for field, and a new layout needs a
 * new kVersion. Decoding is strict: an unknown version, a short body, leftover bytes or ranges
 * that contradict each other reject the record.
 */
#include "mp4/rescue_record.h"

#include <algorithm>
#include <cstring>

#include "mp4/journal.h"

namespace tavrel {

// Fixed for this box alone (a version 4 UUID drawn once).
const uint8_t kMp4RescueUuid[16] = {0x6b, 0x1f, 0x3a, 0x52, 0x9d, 0x04, 0x4e, 0x27,
                                    0xb5, 0x8e, 0x21, 0xc7, 0x40, 0x93, 0xd6, 0x18};

namespace {

constexpr uint8_t kVersion = 1;

// Text is a 16-bit byte count and then the bytes, so a longer string is cut at 65535 to keep count
// and content in agreement.
void AppendText(Bytes* b, const std::string& s) {
  const size_t n = std::min<size_t>(s.size(), 0xffff);
  AppendU16(b, static_cast<uint16_t>(n));
  b->insert(b->end(), s.begin(), s.begin() + static_cast<long>(n));
}

// Reads the body front to back; any read past its end fails the whole.
class Reader {
 public:
  explicit Reader(std::span<const uint8_t> b) : b_(b) {}
  bool U8(uint8_t* v) { return Take(1) && (*v = b_[at_ - 1], true); }
  bool U16(uint16_t* v) {
    if (!Take(2)) return false;
    *v = GetU16(b_.data() + at_ - 2);
    return true;
  }
  bool U64(uint64_t* v) { return Take(8) && (*v = GetU64(b_.data() + at_ - 8), true); }
  // Offsets are signed in memory but stored unsigned; a value above INT64_MAX is refused rather
  // than turned negative.
  bool I64(int64_t* v) {
    uint64_t u = 0;
    if (!U64(&u) || u > static_cast<uint64_t>(INT64_MAX)) return false;
    *v = static_cast<int64_t>(u);
    return true;
  }
  bool Raw(size_t n, Bytes* out) {
    if (!Take(n)) return false;
    out->assign(b_.begin() + static_cast<long>(at_ - n), b_.begin() + static_cast<long>(at_));
    return true;
  }
  bool Text(std::string* s) {
    uint16_t n = 0;
    Bytes raw;
    if (!U16(&n) || !Raw(n, &raw)) return false;
    s->assign(raw.begin(), raw.end());
    return true;
  }
  bool Done() const { return at_ == b_.size(); }

 private:
  bool Take(size_t n) {
    // Compared with what is left, since at_ + n could wrap; at_ never passes the size, so the
    // subtraction cannot. With 10 bytes and at_ at 8, asking for 4 fails (4 > 2) and at_ stays at
    // 8.
    if (n > b_.size() - at_) return false;
    at_ += n;
    return true;
  }
  std::span<const uint8_t> b_;
  size_t at_ = 0;
};

// Fills r as it reads, so after false it may hold part of a record and must not be used.
bool Decode(std::span<const uint8_t> body, mp4RescueRecord* r) {
  Reader in(body);
  uint8_t version = 0, flags[3];
  uint16_t n = 0;
  // The three flag bytes must be present, but their values are ignored.
  if (!in.U8(&version) || version != kVersion || !in.U8(&flags[0]) || !in.U8(&flags[1]) ||
      !in.U8(&flags[2]) || !in.I64(&r->LenBefore) || !in.I64(&r->MediaStart) ||
      !in.I64(&r->MediaEnd) || !in.U64(&r->VideoSamples) || !in.U64(&r->AudioSamples) ||
      !in.U16(&n) || n >= kMp4MaxEdits) {
    return false;
  }
  int64_t prev_end = 0;
  for (uint16_t i = 0; i < n; i++) {
    mp4RecordEdit e;
    uint16_t len = 0;
    if (!in.I64(&e.Off) || !in.U16(&len) || !in.Raw(len, &e.Old) || !in.Raw(len, &e.New)) {
      return false;
    }
    // Ascending, apart, and before the old end, as a rescue makes them.
    if (e.Off < prev_end || e.Off + len > r->LenBefore) return false;
    // After an edit of 4 bytes at 100 this is 104: a next edit at 102 is refused, one at 104
    // passes.
    prev_end = e.Off + len;
    r->Edits.push_back(std::move(e));
  }
  return in.Text(&r->Reference) && in.Text(&r->Tool) && in.Done() &&
         r->MediaStart <= r->MediaEnd && r->MediaEnd <= r->LenBefore;
}

}  // namespace

Bytes mp4RescueRecordBox(const mp4RescueRecord& r) {
  Bytes body(kMp4RescueUuid, kMp4RescueUuid + sizeof kMp4RescueUuid);
  body.push_back(kVersion);
  body.insert(body.end(), 3, 0);
  for (int64_t v : {r.LenBefore, r.MediaStart, r.MediaEnd}) AppendU64(&body, static_cast<uint64_t>(v));
  AppendU64(&body, r.VideoSamples);
  AppendU64(&body, r.AudioSamples);
  AppendU16(&body, static_cast<uint16_t>(r.Edits.size()));
  for (const mp4RecordEdit& e : r.Edits) {
    AppendU64(&body, static_cast<uint64_t>(e.Off));
    // One length serves both Old and New, so they must be equally long, or the reader loses its
    // place in everything after them.
    AppendU16(&body, static_cast<uint16_t>(e.Old.size()));
    body.insert(body.end(), e.Old.begin(), e.Old.end());
    body.insert(body.end(), e.New.begin(), e.New.end());
  }
  AppendText(&body, r.Reference);
  AppendText(&body, r.Tool);
  // Filled at its size: g++ 12 warns falsely about a vector grown from empty.
  Bytes box(8 + body.size());
  PutU32(box.data(), static_cast<uint32_t>(box.size()));
  std::memcpy(box.data() + 4, "uuid", 4);
  std::copy(body.begin(), body.end(), box.begin() + 8);
  return box;
}

bool mp4FindRescueRecord(const mp4Atom& moov, mp4RescueRecord* r) {
  for (const mp4Atom* box : moov.FindAll("uuid")) {
    std::span<const uint8_t> p = box->Payload.span();
    if (p.size() < sizeof kMp4RescueUuid ||
        std::memcmp(p.data(), kMp4RescueUuid, sizeof kMp4RescueUuid) != 0) {
      continue;
    }
    *r = mp4RescueRecord();
    // The first box with this UUID decides: if it does not decode, later ones are not tried.
    return Decode(p.subspan(sizeof kMp4RescueUuid), r);
  }
  return false;
}

Error mp4AppendToMoov(const Bytes& box, Bytes* moov) {
  if (moov->size() < 8 || std::memcmp(moov->data() + 4, "moov", 4) != 0) {
    return Error::New("the new index is not one moov box");
  }
  const uint32_t size32 = GetU32(moov->data());
  // A size of 1 means the real size is the 64-bit field after the type.
  if (size32 == 1) {
    if (moov->size() < 16) return Error::New("the new index is not one moov box");
    PutU64(moov->data() + 8, GetU64(moov->data() + 8) + box.size());
  } else {
    const uint64_t grown = uint64_t{size32} + box.size();
    // Also refuses size 0, "to the end of the file", which cannot equal a length of at least 8.
    if (size32 != moov->size() || grown > UINT32_MAX) {
      return Error::New("the new index is not one moov box");
    }
    PutU32(moov->data(), static_cast<uint32_t>(grown));
  }
  moov->insert(moov->end(), box.begin(), box.end());
  return Error();
}

}  // namespace tavrel
