// mp4CheckIndex: the parser keeps whatever fits and drops the rest, which is
// right for reading what a file holds but hides an index that was cut,
// half rewritten or given a wrong size.  This pass says whether anything
// was dropped or is missing, so that such an index is reported and never
// written back with a track gone.

#include <algorithm>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "mp4/atom.h"

namespace tavrel {

namespace {

// Bytes after the last child that lose nothing: none, or the 32-bit zero
// that some writers end a container with.
bool HarmlessEnd(const SharedBytes& rest) {
  return rest.empty() || (rest.size() == 4 && GetU32(rest.data()) == 0);
}

// Box types are four printable characters; other bytes where a type
// belongs are no box header at all.
bool PrintableType(const uint8_t* t) {
  return std::all_of(t, t + 4, [](uint8_t c) { return c >= 0x20 && c < 0x7F; });
}

// What the bytes after the last child of the box at path are: the header of
// a box that runs past the end, or no box at all.
Error LooseEnd(const std::string& path, const SharedBytes& rest) {
  if (rest.size() >= 8 && PrintableType(rest.data() + 4)) {
    uint64_t size = GetU32(rest.data());
    if (size == 1 && rest.size() >= 16) size = GetU64(rest.data() + 8);
    if (size >= 8 && size > rest.size()) {
      std::string type(reinterpret_cast<const char*>(rest.data() + 4), 4);
      return Errorf("%s 里的 %q 原子越过了它的末尾", path, type);
    }
  }
  return Errorf("%s 末尾有 %d 字节不是原子", path, rest.size());
}

struct Frame {
  const mp4Atom* atom;
  size_t next;
};

std::string PathOf(const std::vector<Frame>& stack) {
  std::string path;
  for (const Frame& f : stack) path += "/" + f.atom->Typ;
  return path;
}

// Boxes the format puts in one kind of box only.  Found anywhere else, they
// are the children of a box whose header was lost: a write torn inside the
// index can line the old boxes up one level too high, each whole, with the
// track they belonged to gone.
std::string_view OnlyParent(std::string_view type) {
  static const std::map<std::string_view, std::string_view> kParents = {
      {"mvhd", "moov"}, {"trak", "moov"}, {"mvex", "moov"}, {"tkhd", "trak"},
      {"tref", "trak"}, {"edts", "trak"}, {"mdia", "trak"}, {"elst", "edts"},
      {"mdhd", "mdia"}, {"minf", "mdia"}, {"vmhd", "minf"}, {"smhd", "minf"},
      {"stbl", "minf"}, {"dref", "dinf"}, {"stsd", "stbl"}, {"stts", "stbl"},
      {"ctts", "stbl"}, {"stss", "stbl"}, {"stsc", "stbl"}, {"stsz", "stbl"},
      {"stz2", "stbl"}, {"stco", "stbl"}, {"co64", "stbl"},
  };
  auto it = kParents.find(type);
  return it == kParents.end() ? std::string_view() : it->second;
}

// A child stored with size 0 (allowed for the last box of a file only)
// swallows whatever follows it in its parent, so that any bytes there
// pass for a whole box; a child of a type that belongs elsewhere is out of
// place.
Error CheckPlace(const std::vector<Frame>& stack, const mp4Atom& child) {
  const mp4Atom& parent = *stack.back().atom;
  if (child.SizeZero) return Errorf("%s holds a %q box of size 0", PathOf(stack), child.Typ);
  std::string_view only = OnlyParent(child.Typ);
  if (!only.empty() && only != parent.Typ) {
    return Errorf("%s holds a %q box, which belongs in %s only", PathOf(stack), child.Typ, only);
  }
  return Error();
}

// Every opened box, children before their parent: the bytes after the last
// child lie at the end of a box, so damage is found in file order.  An
// explicit stack, so that a hand-built tree of any depth is safe.
Error CheckFill(const mp4Atom& moov) {
  std::vector<Frame> stack{{&moov, 0}};
  while (!stack.empty()) {
    Frame& f = stack.back();
    const mp4Atom& a = *f.atom;
    if (a.Children && f.next < a.Children->size()) {
      const mp4Atom* child = (*a.Children)[f.next++].get();
      Error err = CheckPlace(stack, *child);
      if (!err.ok()) return err;
      stack.push_back({child, 0});
      continue;
    }
    if (!HarmlessEnd(a.Unparsed)) return LooseEnd(PathOf(stack), a.Unparsed);
    // A sample entry keeps the bytes after its children as they are and
    // writes them back unchanged: writers put codec data there that is no
    // box.  Bytes after the entries of an stsd are an entry lost.
    if (a.Typ == "stsd" && !HarmlessEnd(a.Trailing)) return LooseEnd(PathOf(stack), a.Trailing);
    stack.pop_back();
  }
  return Error();
}

const char* const kRequired[] = {
    "tkhd",
    "mdia/mdhd",
    "mdia/hdlr",
    "mdia/minf/stbl",
    "mdia/minf/stbl/stsd",
    "mdia/minf/stbl/stts",
    "mdia/minf/stbl/stsc",
};

// The fixed head of a sample table's body and the bytes of one entry.
struct TableShape {
  const char* type;
  uint64_t head;
  uint64_t entry;
};
const TableShape kTables[] = {
    {"stts", 8, 8}, {"ctts", 8, 8}, {"stsc", 8, 12}, {"stco", 8, 4},
    {"co64", 8, 8}, {"stss", 8, 4}, {"stsz", 12, 4}, {"stz2", 12, 0},
};

// Bytes the entries of a table declare, past its head.
Error EntryBytes(const std::string& where, const TableShape& t, const SharedBytes& body,
                 uint64_t* need) {
  uint64_t count = GetU32(body.data() + t.head - 4);
  if (t.type == std::string_view("stsz")) {
    // A constant size (body bytes 4-7) stands for every sample.
    *need = GetU32(body.data() + 4) != 0 ? 0 : 4 * count;
  } else if (t.type == std::string_view("stz2")) {
    uint64_t bits = body[7];
    if (bits != 4 && bits != 8 && bits != 16) {
      return Errorf("%s 的 stz2 字段宽度 %d 非法", where, bits);
    }
    *need = (count * bits + 7) / 8;
  } else {
    *need = t.entry * count;
  }
  return Error();
}

Error CheckTable(const std::string& where, const mp4Atom& box) {
  for (const TableShape& t : kTables) {
    if (box.Typ != t.type) continue;
    // A table is a leaf; one kept opaque is not read as a table either.
    if (box.isContainer()) return Error();
    const SharedBytes& body = box.Payload;
    if (body.size() < t.head) return Errorf("%s 的 %s 载荷过短", where, t.type);
    uint64_t need = 0;
    Error err = EntryBytes(where, t, body, &need);
    if (!err.ok()) return err;
    if (body.size() - t.head < need) {
      uint64_t count = GetU32(body.data() + t.head - 4);
      return Errorf("%s 的 %s 声明 %d 项但载荷只有 %d 字节", where, t.type, count,
                    body.size());
    }
  }
  return Error();
}

// The header fields the track decoder reads.
Error CheckHeaders(const std::string& where, const mp4Atom& trak) {
  const SharedBytes& mdhd = trak.Find("mdia/mdhd")->Payload;
  if (mdhd.size() < 4 || mdhd.size() < (mdhd[0] == 0 ? 20u : 32u)) {
    return Errorf("%s 的 mdhd 载荷过短", where);
  }
  if (trak.Find("mdia/hdlr")->Payload.size() < 12) return Errorf("%s 的 hdlr 载荷过短", where);
  return Error();
}

// where names the trak in the messages.
Error CheckTrak(const std::string& where, const mp4Atom& trak) {
  for (const char* path : kRequired) {
    if (trak.Find(path) == nullptr) return Errorf("%s 缺 %s", where, path);
  }
  const mp4Atom* stbl = trak.Find("mdia/minf/stbl");
  if (stbl->Find("stsz") == nullptr && stbl->Find("stz2") == nullptr) {
    return Errorf("%s 缺 %s", where, "mdia/minf/stbl/stsz 或 stz2");
  }
  if (stbl->Find("stco") == nullptr && stbl->Find("co64") == nullptr) {
    return Errorf("%s 缺 %s", where, "mdia/minf/stbl/stco 或 co64");
  }
  Error err = CheckHeaders(where, trak);
  if (!err.ok()) return err;
  for (const mp4AtomPtr& box : *stbl->Children) {
    err = CheckTable(where, *box);
    if (!err.ok()) return err;
  }
  return Error();
}

}  // namespace

Error mp4CheckIndex(const mp4Atom& moov) {
  Error err = CheckFill(moov);
  if (!err.ok()) return err;
  int n = 0;
  for (const mp4Atom* trak : moov.FindAll("trak")) {
    err = CheckTrak(Format("第 %d 个 trak", ++n), *trak);
    if (!err.ok()) return err;
  }
  return Error();
}

}  // namespace tavrel
