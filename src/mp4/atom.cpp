#include "mp4/atom.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <set>
#include <utility>

#include "base/text.h"
#include "mp4/box_head.h"

namespace tavrel {

bool mp4ReadBoxHead(const uint8_t* hdr, uint64_t avail, uint64_t pos, uint64_t end,
                    mp4BoxHead* h) {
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

// The bytes a parse reads: one buffer that every atom made views.
class MemSource {
 public:
  explicit MemSource(const SharedBytes& buf) : buf_(buf) {}
  bool Head(uint64_t pos, uint64_t end, mp4BoxHead* h) {
    return mp4ReadBoxHead(buf_.data() + pos, end - pos, pos, end, h);
  }
  SharedBytes Copy(uint64_t off, uint64_t len) { return buf_.Slice(off, len); }
  // The 32-bit size field of the box header at pos, which Head has read.
  uint32_t StoredSize(uint64_t pos) const { return GetU32(buf_.data() + pos); }

 private:
  const SharedBytes& buf_;
};

// How a box is held: its body opened up into children (containers and
// prefixed boxes, whose children start after prefix bytes), or kept whole.
struct Shape {
  bool open = false;
  uint64_t prefix = 0;
};

Shape Classify(MemSource& src, const mp4BoxHead& h, uint64_t body, uint64_t body_len, int depth) {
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
  mp4BoxHead h;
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
  mp4BoxHead h;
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
    atom->SizeZero = src.StoredSize(pos) == 0;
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

mp4AtomList mp4ParseWithBudget(const SharedBytes& buf, uint64_t start, uint64_t end,
                            uint64_t* budget) {
  mp4AtomList out;
  end = std::min<uint64_t>(end, buf.size());
  MemSource src(buf);
  if (start <= end) ParseInto(src, start, end, 0, budget, false, &out);
  return out;
}

mp4AtomList mp4ParseAtoms(std::span<const uint8_t> buf, uint64_t start, uint64_t end) {
  return mp4ParseShared(mp4Clone(buf), start, end);
}

mp4AtomList mp4ParseShared(const SharedBytes& buf, uint64_t start, uint64_t end) {
  uint64_t budget = kMp4MaxBoxes;
  return mp4ParseWithBudget(buf, start, end, &budget);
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
}  // namespace tavrel
