#include "mp4/atom.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <set>
#include <utility>

#include "platform/large_buffer.h"
#include "base/text.h"
#include "platform/fs.h"

namespace tavrel {

namespace {

constexpr uint64_t kMax32 = 0xFFFFFFFFu;

const std::set<std::string, std::less<>>& ContainerTypes() {
  static const std::set<std::string, std::less<>> kTypes = {
      "moov", "trak", "mdia", "minf", "stbl", "edts",
      "udta", "dinf", "mvex", "moof", "traf"};
  return kTypes;
}

int EntryPrefixLen(std::string_view type) {
  static const std::set<std::string, std::less<>> kVisual = {"hvc1", "hev1", "avc1", "avc3"};
  if (type == "stsd") return 8;
  if (kVisual.count(type) != 0) return 78;
  return 0;
}

bool IsSoundFormat(std::string_view type) {
  static const std::set<std::string, std::less<>> kSound = {
      "mp4a", "alac", ".mp3", "ac-3", "ec-3", "dtsc", "dtsh", "dtsl", "sowt",
      "twos", "lpcm", "raw ", "in24", "in32", "fl32", "fl64", "ulaw", "alaw"};
  return kSound.count(type) != 0;
}

// The header of one box as the parser reads it.
struct BoxHead {
  std::string typ;
  uint64_t size = 0;  // stored size, header included (size 0 resolved)
  uint64_t header = 8;
};

// Decodes the box header at pos of a range ending at end, from the bytes
// hdr[0, avail) found there.  False where parsing stops: no room for a
// header, a 64-bit size without its 16 bytes, a size smaller than its header
// or running past the range.
bool ReadBoxHead(const uint8_t* hdr, uint64_t avail, uint64_t pos, uint64_t end, BoxHead* h) {
  if (pos > end || end - pos < 8 || avail < 8) return false;
  uint32_t size32 = GetU32(hdr);
  h->typ.assign(reinterpret_cast<const char*>(hdr + 4), 4);
  h->header = 8;
  if (size32 == 0) {
    h->size = end - pos;
  } else if (size32 == 1) {
    if (end - pos < 16 || avail < 16) return false;
    h->size = GetU64(hdr + 8);
    h->header = 16;
  } else {
    h->size = size32;
  }
  return h->size >= h->header && h->size <= end - pos;
}

// The bytes a parse reads: one buffer that every atom made views.
class MemSource {
 public:
  explicit MemSource(const SharedBytes& buf) : buf_(buf) {}
  bool Head(uint64_t pos, uint64_t end, BoxHead* h) {
    return ReadBoxHead(buf_.data() + pos, end - pos, pos, end, h);
  }
  SharedBytes Copy(uint64_t off, uint64_t len) { return buf_.Slice(off, len); }

 private:
  const SharedBytes& buf_;
};

// How a box is held: its body opened up into children (containers and
// prefixed boxes, whose children start after prefix bytes), or kept whole.
struct Shape {
  bool open = false;
  uint64_t prefix = 0;
};

Shape Classify(MemSource& src, const BoxHead& h, uint64_t body, uint64_t body_len, int depth) {
  // Too deep to open up safely: kept whole, it still serializes back.
  if (depth >= kMp4MaxDepth) return {};
  if (ContainerTypes().count(h.typ) != 0) return {true, 0};
  int m = EntryPrefixLen(h.typ);
  if (IsSoundFormat(h.typ)) m = mp4SoundEntryPrefixLen(src.Copy(body, std::min<uint64_t>(body_len, 10)));
  if (m <= 0 || body_len < static_cast<uint64_t>(m)) return {};
  return {true, static_cast<uint64_t>(m)};
}

// Direct children in [start, end); counting stops once it passes limit.
uint64_t CountChildren(MemSource& src, uint64_t start, uint64_t end, uint64_t limit) {
  uint64_t n = 0;
  BoxHead h;
  for (uint64_t pos = start; n <= limit && src.Head(pos, end, &h); pos += h.size) n++;
  return n;
}

// Parses [start, end) of the source into out; nesting level of these boxes
// is depth.  Every box created costs one unit of *budget, paid by its parent
// when the parent is opened (reserved) or here at the top level, where the
// list stops when the budget is spent.  A box whose children do not fit in
// what is left stays whole, so an opened box never loses children.  Returns
// the offset after the last box taken.
uint64_t ParseInto(MemSource& src, uint64_t start, uint64_t end, int depth, uint64_t* budget,
                   bool reserved, mp4AtomList* out) {
  uint64_t pos = start;
  BoxHead h;
  while (src.Head(pos, end, &h)) {
    if (!reserved) {
      if (*budget == 0) break;
      --*budget;
    }
    uint64_t box_end = pos + h.size;
    uint64_t body = pos + h.header;
    uint64_t body_len = box_end - body;
    auto atom = std::make_unique<mp4Atom>();
    atom->Typ = h.typ;
    Shape shape = Classify(src, h, body, body_len, depth);
    uint64_t child_start = body + shape.prefix;
    if (shape.open) {
      uint64_t children = CountChildren(src, child_start, box_end, *budget);
      if (children > *budget) {
        shape.open = false;
      } else {
        *budget -= children;
      }
    }
    if (!shape.open) {
      atom->Payload = src.Copy(body, body_len);
    } else if (shape.prefix == 0) {
      atom->Children.emplace();
      uint64_t covered =
          ParseInto(src, body, box_end, depth + 1, budget, true, &*atom->Children);
      if (covered < box_end) atom->Unparsed = src.Copy(covered, box_end - covered);
    } else {
      atom->Prefix = src.Copy(body, shape.prefix);
      atom->Children.emplace();
      // The children as stored end here; whatever follows them is kept as
      // is, so that a child written back in a shorter form never pulls the
      // end of its own body into the trailing bytes.
      uint64_t covered =
          ParseInto(src, child_start, box_end, depth + 1, budget, true, &*atom->Children);
      if (covered < box_end) atom->Trailing = src.Copy(covered, box_end - covered);
    }
    out->push_back(std::move(atom));
    pos = box_end;
  }
  return pos;
}

void AppendType(Bytes* out, const std::string& typ) {
  char t[4] = {0, 0, 0, 0};
  std::copy_n(typ.data(), std::min<size_t>(typ.size(), 4), t);
  AppendBytes(out, t, 4);
}

// Writes the header of the box whose 8-byte placeholder sits at hdr_pos and
// whose body runs to the end of out.
void CloseBox(Bytes* out, size_t hdr_pos, const std::string& typ) {
  uint64_t body_len = out->size() - hdr_pos - 8;
  Bytes head;
  if (body_len + 8 > kMax32) {
    AppendU32(&head, 1);
    AppendType(&head, typ);
    AppendU64(&head, body_len + 16);
    out->insert(out->begin() + static_cast<std::ptrdiff_t>(hdr_pos) + 8, 8, 0);
  } else {
    AppendU32(&head, static_cast<uint32_t>(body_len + 8));
    AppendType(&head, typ);
  }
  std::copy(head.begin(), head.end(), out->begin() + static_cast<std::ptrdiff_t>(hdr_pos));
}

}  // namespace

// ---------------------------------------------------------------- atom tree

namespace {

mp4AtomList ParseWithBudget(const SharedBytes& buf, uint64_t start, uint64_t end,
                            uint64_t* budget) {
  mp4AtomList out;
  end = std::min<uint64_t>(end, buf.size());
  MemSource src(buf);
  if (start <= end) ParseInto(src, start, end, 0, budget, false, &out);
  return out;
}

}  // namespace

mp4AtomList mp4ParseAtoms(std::span<const uint8_t> buf, uint64_t start, uint64_t end) {
  return mp4ParseShared(mp4Clone(buf), start, end);
}

mp4AtomList mp4ParseShared(const SharedBytes& buf, uint64_t start, uint64_t end) {
  uint64_t budget = kMp4MaxBoxes;
  return ParseWithBudget(buf, start, end, &budget);
}

uint64_t mp4BoxSize(uint64_t body_len) {
  uint64_t n = body_len + 8;
  return n > kMax32 ? n + 8 : n;
}

int mp4SoundEntryPrefixLen(std::span<const uint8_t> body) {
  if (body.size() < 10) return 28;
  switch (GetU16(body.data() + 8)) {
    case 1: return 44;
    case 2: return 64;
    default: return 28;
  }
}

std::vector<std::string_view> mp4SplitPath(std::string_view path) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    if (j > i) out.push_back(path.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

Bytes mp4Clone(std::span<const uint8_t> bytes) { return Bytes(bytes.begin(), bytes.end()); }

const mp4Atom* mp4Atom::Find(std::string_view path) const {
  const mp4Atom* cur = this;
  for (std::string_view seg : mp4SplitPath(path)) {
    if (!cur->Children) return nullptr;
    const mp4Atom* next = nullptr;
    for (const mp4AtomPtr& c : *cur->Children) {
      if (c->Typ == seg) {
        next = c.get();
        break;
      }
    }
    if (next == nullptr) return nullptr;
    cur = next;
  }
  return cur;
}

mp4Atom* mp4Atom::Find(std::string_view path) {
  return const_cast<mp4Atom*>(std::as_const(*this).Find(path));
}

mp4Atom* Find(mp4Atom* atom, std::string_view path) {
  return atom == nullptr ? nullptr : atom->Find(path);
}

const mp4Atom* Find(const mp4Atom* atom, std::string_view path) {
  return atom == nullptr ? nullptr : atom->Find(path);
}

std::vector<mp4Atom*> mp4Atom::FindAll(std::string_view type) const {
  std::vector<mp4Atom*> out;
  if (!Children) return out;
  for (const mp4AtomPtr& c : *Children) {
    if (c->Typ == type) out.push_back(c.get());
  }
  return out;
}

// Size and Serialize walk the tree with an explicit stack, so that even a
// hand-built tree deeper than any parsed one cannot exhaust the call stack.
uint64_t mp4Atom::Size() const {
  struct Frame {
    const mp4Atom* atom;
    size_t next;
    uint64_t sum;
  };
  std::vector<Frame> stack{{this, 0, 0}};
  for (;;) {
    Frame& f = stack.back();
    uint64_t done;
    if (!f.atom->Children) {
      done = mp4BoxSize(f.atom->Payload.size());
    } else if (f.next < f.atom->Children->size()) {
      const mp4Atom* child = (*f.atom->Children)[f.next++].get();
      stack.push_back({child, 0, 0});
      continue;
    } else {
      done = mp4BoxSize(f.atom->Prefix.size() + f.atom->Trailing.size() + f.sum);
    }
    stack.pop_back();
    if (stack.empty()) return done;
    stack.back().sum += done;
  }
}

Bytes mp4Atom::Serialize(size_t spare) const {
  struct Frame {
    const mp4Atom* atom;
    size_t next;
    size_t hdr_pos;
  };
  Bytes out;
  out.reserve(Size() + spare);
  AdviseLargeBuffer(out.data(), out.capacity());
  std::vector<Frame> stack;
  auto open = [&](const mp4Atom* a) {
    stack.push_back({a, 0, out.size()});
    out.insert(out.end(), 8, 0);
    if (a->Children) {
      out.insert(out.end(), a->Prefix.begin(), a->Prefix.end());
    } else {
      out.insert(out.end(), a->Payload.begin(), a->Payload.end());
    }
  };
  open(this);
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.atom->Children && f.next < f.atom->Children->size()) {
      open((*f.atom->Children)[f.next++].get());
      continue;
    }
    if (f.atom->Children) out.insert(out.end(), f.atom->Trailing.begin(), f.atom->Trailing.end());
    CloseBox(&out, f.hdr_pos, f.atom->Typ);
    stack.pop_back();
  }
  return out;
}

// ---------------------------------------------------------- tracks, timing

namespace {

// GetU32 in a form the compiler turns into vector byte swaps: the sample
// tables are the bulk of an index and are decoded on every open.
inline uint32_t LoadU32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap32(v);
  return v;
}

}  // namespace

Error mp4MdhdGet(const mp4Atom* mdhd, uint32_t* timescale, uint64_t* duration) {
  const uint8_t* b = mdhd->Payload.data();
  const size_t n = mdhd->Payload.size();
  if (n < 4) return Error::New("mdhd 载荷过短");
  if (b[0] != 0) {
    if (n < 32) return Error::New("mdhd(v1) 载荷过短");
    *timescale = GetU32(b + 20);
    *duration = GetU64(b + 24);
  } else {
    if (n < 20) return Error::New("mdhd(v0) 载荷过短");
    *timescale = GetU32(b + 12);
    *duration = GetU32(b + 16);
  }
  return Error();
}

Error mp4MdhdSet(mp4Atom* mdhd, uint32_t timescale, uint64_t duration) {
  Bytes b = mdhd->Payload.ToBytes();
  if (b.size() < 4) return Error::New("mdhd 载荷过短");
  if (b[0] != 0) {
    if (b.size() < 32) return Error::New("mdhd(v1) 载荷过短");
    PutU32(&b[20], timescale);
    PutU64(&b[24], duration);
  } else {
    if (b.size() < 20) return Error::New("mdhd(v0) 载荷过短");
    if (duration > kMax32) return Errorf("mdhd(v0) 装不下 duration=%d，需升级为 v1", duration);
    PutU32(&b[12], timescale);
    PutU32(&b[16], static_cast<uint32_t>(duration));
  }
  mdhd->Payload = std::move(b);
  return Error();
}

// ------------------------------------------------------------ table views

mp4SttsTable::mp4SttsTable(const std::vector<mp4SttsRun>& runs) {
  Bytes b;
  b.reserve(8 * runs.size());
  for (const mp4SttsRun& r : runs) {
    AppendU32(&b, r.Count);
    AppendU32(&b, r.Delta);
  }
  *this = mp4SttsTable(SharedBytes(std::move(b)));
}

mp4SttsTable::mp4SttsTable(SharedBytes entries) : entries_(std::move(entries)) {
  const uint8_t* p = entries_.data();
  for (size_t i = 0, n = size(); i < n; i++, p += 8) {
    uint64_t count = LoadU32(p);
    samples_ += count;
    ticks_ += count * LoadU32(p + 4);
  }
}

mp4SizeTable::mp4SizeTable(const std::vector<uint32_t>& sizes) : count_(sizes.size()) {
  Bytes b;
  b.reserve(4 * sizes.size());
  for (uint32_t s : sizes) AppendU32(&b, s);
  table_ = std::move(b);
}

uint64_t mp4SizeTable::Sum() const {
  if (constant_ != 0 || table_.empty()) return uint64_t{constant_} * count_;
  uint64_t sum = 0;
  const uint8_t* p = table_.data();
  for (size_t i = 0; i < count_; i++) sum += LoadU32(p + 4 * i);
  return sum;
}

bool operator==(const mp4SizeTable& a, const mp4SizeTable& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

namespace {

// Writes count copies of delta at p; recorder tables are mostly runs of one
// or two samples, written four at a time into slack at the end of the
// buffer without a branch on the count.
inline uint32_t* ExpandRun(uint32_t* p, uint32_t count, uint32_t delta) {
  if (count > 4) return std::fill_n(p, count, delta);
  p[0] = p[1] = p[2] = p[3] = delta;
  return p + count;
}

// The entries of an stts, checked against its declared count and the
// sample limit before anything is built from them: a few bytes can declare
// billions of samples.
Error DecodeStts(const mp4Atom* stts, mp4SttsTable* table) {
  const SharedBytes& b = stts->Payload;
  if (b.size() < 8) return Error::New("stts 载荷过短");
  uint64_t n = GetU32(b.data() + 4);
  if (b.size() < 8 + 8 * n) return Errorf("stts 声明 %d 条 run 但载荷只有 %d 字节", n, b.size());
  mp4SttsTable t(b.Slice(8, 8 * n));
  if (t.Samples() > kMp4MaxSamples) {
    return Errorf("stts 共 %d 个样本，超过上限 %d", t.Samples(), kMp4MaxSamples);
  }
  *table = std::move(t);
  return Error();
}

template <typename Runs>
std::vector<uint32_t> Expand(const Runs& runs, uint64_t total) {
  std::vector<uint32_t> out;
  out.reserve(total + 4);
  AdviseLargeBuffer(out.data(), out.capacity() * sizeof(uint32_t));
  out.resize(total + 4);
  uint32_t* p = out.data();
  for (const mp4SttsRun& r : runs) p = ExpandRun(p, r.Count, r.Delta);
  out.resize(total);
  return out;
}

}  // namespace

std::map<uint32_t, int64_t> mp4SttsHistogram(const mp4SttsTable& runs) {
  // Durations cluster on a few values near one frame or one audio frame, in
  // the low thousands of ticks: those are counted in a small direct table
  // (a map update per run cost more than decoding the table), the rest in
  // the map itself.
  constexpr uint32_t kDirect = 1 << 13;
  std::vector<uint64_t> direct(kDirect, 0);
  std::map<uint32_t, int64_t> hist;
  for (const mp4SttsRun& r : runs) {
    if (r.Delta < kDirect) {
      direct[r.Delta] += r.Count;
    } else if (r.Count != 0) {
      hist[r.Delta] += r.Count;
    }
  }
  for (uint32_t d = 0; d < kDirect; d++) {
    if (direct[d] != 0) hist.emplace(d, static_cast<int64_t>(direct[d]));
  }
  return hist;
}

Error mp4SttsGet(const mp4Atom* stts, std::vector<mp4SttsRun>* runs) {
  mp4SttsTable t;
  Error err = DecodeStts(stts, &t);
  if (!err.ok()) return err;
  runs->assign(t.begin(), t.end());
  return Error();
}

std::vector<uint32_t> mp4SttsExpand(const std::vector<mp4SttsRun>& runs) {
  uint64_t total = 0;
  for (const mp4SttsRun& r : runs) total += r.Count;
  return Expand(runs, total);
}

std::vector<mp4SttsRun> mp4SttsRunsFrom(const std::vector<uint32_t>& deltas) {
  std::vector<mp4SttsRun> runs;
  for (uint32_t d : deltas) {
    if (!runs.empty() && runs.back().Delta == d) {
      runs.back().Count++;
    } else {
      runs.push_back({1, d});
    }
  }
  return runs;
}

namespace {

// The first four bytes (version and flags) of an stts payload, kept across a
// rewrite.
Bytes SttsHeader(const mp4Atom* stts, size_t entries) {
  Bytes b;
  b.reserve(8 + 8 * entries);
  const SharedBytes& old = stts->Payload;
  for (size_t i = 0; i < 4; i++) b.push_back(i < old.size() ? old[i] : 0);
  AppendU32(&b, static_cast<uint32_t>(entries));
  return b;
}

}  // namespace

void mp4SttsSet(mp4Atom* stts, const std::vector<mp4SttsRun>& runs) {
  Bytes b = SttsHeader(stts, runs.size());
  for (const mp4SttsRun& r : runs) {
    AppendU32(&b, r.Count);
    AppendU32(&b, r.Delta);
  }
  stts->Payload = std::move(b);
}

void mp4SttsSetDeltas(mp4Atom* stts, const std::vector<uint32_t>& deltas) {
  size_t entries = 0;
  for (size_t i = 0; i < deltas.size(); i++) {
    if (i == 0 || deltas[i] != deltas[i - 1]) entries++;
  }
  Bytes b = SttsHeader(stts, entries);
  AdviseLargeBuffer(b.data(), b.capacity());
  b.resize(8 + 8 * entries);
  uint8_t* p = b.data() + 8;
  for (size_t i = 0; i < deltas.size();) {
    size_t j = i + 1;
    while (j < deltas.size() && deltas[j] == deltas[i]) j++;
    PutU32(p, static_cast<uint32_t>(j - i));
    PutU32(p + 4, deltas[i]);
    p += 8;
    i = j;
  }
  stts->Payload = std::move(b);
}


namespace {

// What a track may still add when it is decoded as part of a file.
struct SampleBudget {
  uint64_t used = 0;                   // samples of the tracks before it
  uint64_t limit = kMp4MaxSamples;     // for all of them together
  uint64_t file_bytes = UINT64_MAX;    // where the samples' bytes must lie
};

// Refuses an stsz whose declared samples do not fit the budget.  A table
// costs index bytes per sample; a constant size does not, so there the
// samples' bytes are held against the file's size.
Error CheckStszBudget(const mp4Atom* stsz, const SampleBudget& budget) {
  const SharedBytes& b = stsz->Payload;
  if (b.size() < 12) return Error();  // DecodeStsz reports it
  uint64_t constant = GetU32(b.data() + 4);
  uint64_t n = GetU32(b.data() + 8);
  if (constant == 0 && b.size() < 12 + 4 * n) return Error();  // and a short table
  if (n > budget.limit - budget.used) {
    return Errorf("各轨样本共 %d 个，超过上限 %d", budget.used + n, budget.limit);
  }
  if (constant != 0 && n * constant > budget.file_bytes) {
    return Errorf("stsz 声明 %d 个 %d 字节的样本，超出文件大小 %d", n, constant,
                  budget.file_bytes);
  }
  return Error();
}

}  // namespace

namespace {

Error DecodeStsz(const mp4Atom* stsz, mp4SizeTable* sizes) {
  const SharedBytes& b = stsz->Payload;
  if (b.size() < 12) return Error::New("stsz 载荷过短");
  uint32_t constant = GetU32(b.data() + 4);
  uint64_t n = GetU32(b.data() + 8);
  if (constant == 0 && b.size() < 12 + 4 * n) {
    return Errorf("stsz 声明 %d 个样本但载荷只有 %d 字节", n, b.size());
  }
  if (n > kMp4MaxSamples) return Errorf("stsz 声明 %d 个样本，超过上限 %d", n, kMp4MaxSamples);
  *sizes = constant != 0 ? mp4SizeTable(constant, n) : mp4SizeTable(b.Slice(12, 4 * n));
  return Error();
}

Error NewTrack(mp4Atom* trak, const SampleBudget& budget, mp4Track* track) {
  mp4Atom* hdlr = Find(trak, "mdia/hdlr");
  if (hdlr == nullptr || hdlr->Payload.size() < 12) return Error::New("trak 缺 mdia/hdlr");
  mp4Atom* mdhd = Find(trak, "mdia/mdhd");
  mp4Atom* stbl = Find(trak, "mdia/minf/stbl");
  if (mdhd == nullptr || stbl == nullptr) return Error::New("trak 缺 mdhd 或 stbl");
  mp4Atom* stts = stbl->Find("stts");
  mp4Atom* stsz = stbl->Find("stsz");
  if (stts == nullptr || stsz == nullptr) return Error::New("stbl 缺 stts 或 stsz");
  mp4Track t;
  Error err = mp4MdhdGet(mdhd, &t.Timescale, &t.Duration);
  if (err.ok()) err = DecodeStts(stts, &t.Runs);
  if (err.ok()) err = CheckStszBudget(stsz, budget);
  if (err.ok()) err = DecodeStsz(stsz, &t.Sizes);
  if (!err.ok()) return err;
  if (t.Runs.Samples() > t.Sizes.size()) {
    return Errorf("stts 共 %d 个样本，多于 stsz 的 %d 个", t.Runs.Samples(), t.Sizes.size());
  }
  t.Trak = trak;
  t.Mdhd = mdhd;
  t.Stbl = stbl;
  t.Stts = stts;
  t.Handler.assign(reinterpret_cast<const char*>(hdlr->Payload.data() + 8), 4);
  t.Stsd = stbl->Find("stsd");
  *track = std::move(t);
  return Error();
}

}  // namespace

Error mp4StszGet(const mp4Atom* stsz, std::vector<uint32_t>* sizes) {
  mp4SizeTable t;
  Error err = DecodeStsz(stsz, &t);
  if (!err.ok()) return err;
  sizes->assign(t.begin(), t.end());
  return Error();
}

Error mp4NewTrack(mp4Atom* trak, mp4Track* track) {
  return NewTrack(trak, SampleBudget{}, track);
}

std::string mp4Track::Kind() const {
  if (Handler == "soun") return "audio";
  if (Handler == "vide") return "video";
  return Handler;
}

mp4Atom* mp4Track::SampleEntry() const {
  if (Stsd == nullptr || !Stsd->Children || Stsd->Children->empty()) return nullptr;
  return Stsd->Children->front().get();
}

uint32_t mp4Track::SampleRate() const {
  const mp4Atom* e = SampleEntry();
  if (e == nullptr || e->Typ != "mp4a" || e->Prefix.size() < 28) return 0;
  return GetU32(e->Prefix.data() + 24) >> 16;
}

std::vector<uint32_t> mp4Track::Deltas() const { return Expand(Runs, Runs.Samples()); }

double mp4Track::DurationSec() const {
  if (Timescale == 0) return 0;
  return static_cast<double>(TotalTicks()) / static_cast<double>(Timescale);
}

std::vector<int64_t> mp4Track::ZeroDurationIdx() const {
  std::vector<int64_t> out;
  uint64_t start = 0;
  for (const mp4SttsRun& r : Runs) {
    if (r.Delta == 0) {
      for (uint64_t i = 0; i < r.Count; i++) out.push_back(static_cast<int64_t>(start + i));
    }
    start += r.Count;
  }
  return out;
}

int64_t mp4Track::ZeroCount() const {
  uint64_t n = 0;
  for (const mp4SttsRun& r : Runs) {
    if (r.Delta == 0) n += r.Count;
  }
  return static_cast<int64_t>(n);
}

// Start times never decrease, so a sample starts where an earlier one did
// exactly when the sample before it lasts zero ticks: every zero but one
// that ends the track.
int64_t mp4Track::DupPTSCount() const {
  int64_t zeros = ZeroCount();
  for (size_t i = Runs.size(); i-- > 0;) {
    mp4SttsRun r = Runs[i];
    if (r.Count == 0) continue;
    return r.Delta == 0 ? zeros - 1 : zeros;
  }
  return zeros;
}

// ------------------------------------------------------------- opened file

mp4Track* mp4File::Track(std::string_view kind) {
  return const_cast<mp4Track*>(std::as_const(*this).Track(kind));
}

const mp4Track* mp4File::Track(std::string_view kind) const {
  for (const mp4Track& t : Tracks) {
    if (t.Kind() == kind) return &t;
  }
  return nullptr;
}

bool mp4File::MvhdTimescaleDuration(uint32_t* timescale, uint64_t* duration) const {
  *timescale = 0;
  *duration = 0;
  const mp4Atom* mvhd = Find(static_cast<const mp4Atom*>(Moov), "mvhd");
  if (mvhd == nullptr || mvhd->Payload.size() < 4) return false;
  const uint8_t* b = mvhd->Payload.data();
  const size_t n = mvhd->Payload.size();
  if (b[0] == 0) {
    if (n < 20) return false;
    *timescale = GetU32(b + 12);
    *duration = GetU32(b + 16);
  } else {
    if (n < 32) return false;
    *timescale = GetU32(b + 20);
    *duration = GetU64(b + 24);
  }
  return true;
}

bool mp4File::MvhdCreationZero() const {
  const mp4Atom* mvhd = Find(static_cast<const mp4Atom*>(Moov), "mvhd");
  if (mvhd == nullptr || mvhd->Payload.size() < 12) return false;
  const uint8_t* b = mvhd->Payload.data();
  if (b[0] == 0) return GetU32(b + 4) == 0 && GetU32(b + 8) == 0;
  if (mvhd->Payload.size() < 20) return false;
  return GetU64(b + 4) == 0 && GetU64(b + 12) == 0;
}

Error mp4FinishParse(mp4File* file) {
  if (file->Moov == nullptr) return Error::New("找不到 moov 原子 —— 不是可识别的 MP4");
  file->Tracks.clear();
  SampleBudget budget;
  budget.limit = kMp4MaxFileSamples;
  budget.file_bytes = static_cast<uint64_t>(std::max<int64_t>(file->FileSize, 0));
  for (mp4Atom* trak : file->Moov->FindAll("trak")) {
    mp4Track t;
    Error err = NewTrack(trak, budget, &t);
    if (!err.ok()) return err;
    // Frame rate, bitrate and the length of a tick all divide by it; no
    // report about such a file could be true.
    if (t.Kind() == "video" && t.Timescale == 0) return Error::New("视频轨 timescale 为 0");
    budget.used += t.Sizes.size();
    file->Tracks.push_back(std::move(t));
  }
  if (file->Tracks.empty()) return Error::New("moov 里没有任何 trak");
  return Error();
}

namespace {

// A damaged index is noted rather than refused, so that a report can call
// it damaged instead of unreadable.
Error FinishNotingDamage(mp4File* file) {
  if (file->Moov != nullptr) file->Damage = mp4CheckIndex(*file->Moov).message();
  Error err = mp4FinishParse(file);
  if (!err.ok() && !file->Damage.empty()) return Error();
  return err;
}

// Top-level boxes walked in the region behind the head before giving up:
// far more than any real file has, few enough to bound a crafted one.
constexpr int kMaxRegionBoxes = 1 << 16;

// n bytes at off into buf; bytes beyond the end of the file read as zeros,
// as when a file is shortened after its size was taken.
Error ReadZeroFilled(const File& f, int64_t off, uint64_t n, uint8_t* buf) {
  size_t got = 0;
  Error err = f.ReadAt(buf, n, off, &got);
  if (!err.ok()) return Errorf("读 moov 失败: %w", err);
  std::fill(buf + got, buf + n, 0);
  return Error();
}

Error ReadZeroFilled(const File& f, int64_t off, uint64_t n, Bytes* out) {
  out->resize(n);
  return ReadZeroFilled(f, off, n, out->data());
}

Error ReadHeadAt(const File& f, uint64_t pos, uint64_t end, BoxHead* h, bool* ok) {
  Bytes hdr;
  Error err = ReadZeroFilled(f, static_cast<int64_t>(pos), std::min<uint64_t>(16, end - pos), &hdr);
  if (!err.ok()) return err;
  *ok = ReadBoxHead(hdr.data(), hdr.size(), pos, end, h);
  return Error();
}

mp4AtomPtr TypeOnlyLeaf(const std::string& typ) {
  auto a = std::make_unique<mp4Atom>();
  a->Typ = typ;
  return a;
}

int64_t SaturatedEnd(uint64_t off, uint64_t size) {
  constexpr uint64_t kMax = std::numeric_limits<int64_t>::max();
  return static_cast<int64_t>(size > kMax - off ? kMax : off + size);
}

void NoteMdat(mp4File* file, const BoxHead& h, uint64_t off) {
  if (file->MdatOff < 0 && h.typ == "mdat") {
    file->MdatOff = static_cast<int64_t>(off);
    file->MdatEnd = SaturatedEnd(off, h.size);
  }
}

// The first 64 bytes: the file-type box and the header of what follows.
// Sets *region to where the tail region starts.
Error WalkHead(const File& f, mp4File* file, uint64_t* region) {
  uint64_t file_size = static_cast<uint64_t>(file->FileSize);
  uint64_t head_len = std::min<uint64_t>(file_size, 64);
  Bytes head(head_len);
  size_t got = 0;
  Error err = f.ReadAt(head.data(), head_len, 0, &got);
  if (err.ok() && got < head_len) err = Error::New("unexpected EOF");
  if (!err.ok()) return Errorf("读文件头失败: %w", err);
  uint64_t pos = 0;
  while (pos + 8 <= head_len) {
    uint32_t size32 = GetU32(&head[pos]);
    std::string typ(reinterpret_cast<const char*>(&head[pos + 4]), 4);
    uint64_t size = size32, header = 8;
    if (size32 == 1) {
      if (pos + 16 > head_len) return Error::New("文件头不足以读 64 位 size");
      size = GetU64(&head[pos + 8]);
      header = 16;
    } else if (size32 == 0) {
      size = file_size - pos;
    }
    if (size < header) return Errorf("原子 %q size=%d 非法", typ, size);
    if (typ == "moov") {
      file->MoovOff = static_cast<int64_t>(pos);
      *region = pos;
      return Error();
    }
    uint64_t end = static_cast<uint64_t>(SaturatedEnd(pos, size));
    if (typ == "mdat") {
      file->MdatOff = static_cast<int64_t>(pos);
      file->MdatEnd = static_cast<int64_t>(end);
    }
    auto leaf = TypeOnlyLeaf(typ);
    if (end <= head_len) leaf->Payload = mp4Clone(std::span(head).subspan(pos + header, end - pos - header));
    file->Top.push_back(std::move(leaf));
    pos = end;
    if (end >= file_size) break;
  }
  if (pos >= file_size) return Error::New("走完顶层原子也没找到 moov");
  *region = pos;
  return Error();
}

// Boxes after the moov.  A short run of bytes is read whole (it is what a
// writer puts back behind a new moov); a long one is media data, of which
// only the box headers are walked.
Error ReadAfterMoov(const File& f, uint64_t moov_end, uint64_t* budget, mp4File* file) {
  uint64_t end = static_cast<uint64_t>(file->FileSize);
  uint64_t len = end - moov_end;
  file->TailLen = static_cast<int64_t>(len);
  if (len <= static_cast<uint64_t>(kMp4MaxTailBytes)) {
    Bytes tail;
    Error err = ReadZeroFilled(f, static_cast<int64_t>(moov_end), len, &tail);
    if (!err.ok()) return err;
    BoxHead h;
    for (uint64_t pos = 0; ReadBoxHead(tail.data() + pos, len - pos, pos, len, &h); pos += h.size) {
      NoteMdat(file, h, moov_end + pos);
    }
    auto shared = std::make_shared<const Bytes>(std::move(tail));
    SharedBytes view(shared, shared->data(), shared->size());
    for (mp4AtomPtr& a : ParseWithBudget(view, 0, len, budget)) file->Top.push_back(std::move(a));
    file->Tail = std::move(shared);
    return Error();
  }
  file->TailComplete = false;
  uint64_t pos = moov_end;
  for (int n = 0; n < kMaxRegionBoxes; n++) {
    BoxHead h;
    bool ok = false;
    Error err = ReadHeadAt(f, pos, end, &h, &ok);
    if (!err.ok()) return err;
    if (!ok) break;
    NoteMdat(file, h, pos);
    file->Top.push_back(TypeOnlyLeaf(h.typ));
    pos += h.size;
  }
  return Error();
}

// The tail region from its start to the end of the file: boxes before the
// moov (read whole while they are small), the moov in full, then the rest.
Error ReadRegion(const File& f, uint64_t start, mp4File* file) {
  uint64_t end = static_cast<uint64_t>(file->FileSize);
  uint64_t pos = start;
  uint64_t side_bytes = kMp4MaxTailBytes;
  // The boxes around the moov share one budget of boxes, the moov has its own.
  uint64_t side_boxes = kMp4MaxBoxes;
  for (int n = 0; n < kMaxRegionBoxes; n++) {
    BoxHead h;
    bool ok = false;
    Error err = ReadHeadAt(f, pos, end, &h, &ok);
    if (!err.ok()) return err;
    if (!ok) break;
    NoteMdat(file, h, pos);
    bool is_moov = h.typ == "moov";
    if (is_moov && h.size > static_cast<uint64_t>(kMp4MaxMoovBytes)) {
      return Errorf("moov 大小 %d 字节，超过上限 %d", h.size, kMp4MaxMoovBytes);
    }
    mp4AtomPtr atom;
    if (is_moov || (h.size <= side_bytes && side_boxes > 0)) {
      if (!is_moov) side_bytes -= h.size;
      uint64_t moov_boxes = kMp4MaxBoxes;
      // The box is read whole, once, into a buffer that its atoms view.
      uint8_t* dst = nullptr;
      SharedBytes box = SharedBytes::ForOverwrite(h.size, &dst);
      if (dst == nullptr) return Errorf("moov 大小 %d 字节，内存不足", h.size);
      err = ReadZeroFilled(f, static_cast<int64_t>(pos), h.size, dst);
      if (!err.ok()) return err;
      MemSource src(box);
      mp4AtomList parsed;
      ParseInto(src, 0, h.size, 0, is_moov ? &moov_boxes : &side_boxes, false, &parsed);
      // Empty only when the file changed under us since its header was read.
      atom = parsed.empty() ? TypeOnlyLeaf(h.typ) : std::move(parsed.front());
      if (is_moov) file->MoovBytes = box;
    } else {
      atom = TypeOnlyLeaf(h.typ);
    }
    file->Top.push_back(std::move(atom));
    if (is_moov) {
      file->Moov = file->Top.back().get();
      file->MoovOff = static_cast<int64_t>(pos);
      return ReadAfterMoov(f, pos + h.size, &side_boxes, file);
    }
    pos += h.size;
  }
  return Error();
}

}  // namespace

Error mp4OpenTail(const std::string& path, mp4File* file) {
  File f;
  Error err = OpenRead(path, &f);
  if (!err.ok()) {
    *file = mp4File();
    file->Path = path;
    return err;
  }
  return mp4OpenTailFile(f, path, file);
}

Error mp4OpenTailFile(const File& f, const std::string& path, mp4File* file) {
  *file = mp4File();
  file->Path = path;
  Error err = f.Size(&file->FileSize);
  if (!err.ok()) return err;
  uint64_t region = 0;
  err = WalkHead(f, file, &region);
  if (err.ok()) err = ReadRegion(f, region, file);
  if (err.ok()) err = FinishNotingDamage(file);
  return err;
}

Error mp4RebuildFromMoov(const mp4File& source, const Bytes& moov_bytes, mp4File* file) {
  return mp4RebuildFromMoov(source, SharedBytes(moov_bytes), file);
}

Error mp4RebuildFromMoov(const mp4File& source, const SharedBytes& moov_bytes, mp4File* file) {
  *file = mp4File();
  file->Path = source.Path;
  file->MoovOff = source.MoovOff;
  file->Tail = source.Tail;
  file->TailComplete = source.TailComplete;
  file->TailLen = source.TailComplete ? static_cast<int64_t>(source.Tail->size()) : source.TailLen;
  file->MdatOff = source.MdatOff;
  file->MdatEnd = source.MdatEnd;
  file->FileSize = source.MoovOff + static_cast<int64_t>(moov_bytes.size()) + file->TailLen;
  file->Top = mp4ParseShared(moov_bytes, 0, moov_bytes.size());
  for (const mp4AtomPtr& a : file->Top) {
    if (a->Typ == "moov") {
      file->Moov = a.get();
      break;
    }
  }
  return FinishNotingDamage(file);
}

}  // namespace tavrel
