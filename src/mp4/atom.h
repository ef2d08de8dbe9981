// The box (atom) tree of an MP4 index.
//
// A tree is parsed from bytes, searched by slash-separated type paths, and
// serialized back with every size recomputed.  A parse reads its bytes once
// and every atom views its slice of that buffer (SharedBytes), so two parses
// of the same file region share nothing but what the page cache holds; a tree
// is changed only by replacing a leaf's Payload.

#ifndef TAVREL_MP4_ATOM_H_
#define TAVREL_MP4_ATOM_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "platform/shared_bytes.h"

namespace tavrel {

struct mp4Atom;
using mp4AtomPtr = std::unique_ptr<mp4Atom>;
using mp4AtomList = std::vector<mp4AtomPtr>;

// One box.  Three shapes: a leaf (no Children list; Payload is the body), a
// pure container (Children present, everything else empty) and a prefixed
// box (stsd and sample entries: Prefix, Children, Trailing).
struct mp4Atom {
  std::string Typ;  // 4 raw bytes, case-sensitive
  SharedBytes Prefix;
  SharedBytes Payload;
  std::optional<mp4AtomList> Children;
  SharedBytes Trailing;
  // For a pure container: the bytes after its last complete child up to its
  // end, which Serialize leaves out.  Empty when the children fill the box.
  SharedBytes Unparsed;
  // Stored with size 0 ("to the end of the enclosing range"), which only
  // the last box of a file may be; Serialize writes the size out.
  bool SizeZero = false;

  // True when the Children list is present (possibly empty).
  bool isContainer() const { return Children.has_value(); }
  // The box at a "/"-separated path of direct-child types below this one;
  // the empty path gives this box; null when absent.
  mp4Atom* Find(std::string_view path);
  const mp4Atom* Find(std::string_view path) const;
  // All direct children of a type, in order.
  std::vector<mp4Atom*> FindAll(std::string_view type) const;
  // Bytes that Serialize will produce.
  uint64_t Size() const;
  // The box with its header, sizes recomputed from the current contents;
  // the buffer has room for spare more bytes, for what the caller appends.
  Bytes Serialize(size_t spare = 0) const;
};

// Find on a possibly null receiver.
mp4Atom* Find(mp4Atom* atom, std::string_view path);
const mp4Atom* Find(const mp4Atom* atom, std::string_view path);

// Boxes found in buf[start, end), in file order.  Never fails: parsing stops
// at the first box that does not fit.  Boxes nested deeper than
// kMp4MaxDepth are kept as opaque leaves.
// A parse creates at most kMp4MaxBoxes boxes (real indexes hold a few
// thousand): a container or sample entry whose children would pass that is
// kept as an opaque leaf as well, and the top-level list stops there.
mp4AtomList mp4ParseAtoms(std::span<const uint8_t> buf, uint64_t start, uint64_t end);
// The same over a shared buffer: the atoms view it instead of one copy of
// buf made for them.
mp4AtomList mp4ParseShared(const SharedBytes& buf, uint64_t start, uint64_t end);
constexpr int kMp4MaxDepth = 64;
constexpr uint64_t kMp4MaxBoxes = uint64_t{1} << 18;

// Whether an index tree parses whole, where the parser above only keeps
// what fits: every opened box filled exactly by its children (a 4-byte zero
// terminator after the last child, and free or skip boxes, are fine; a
// sample entry's trailing bytes are kept as they are), none of them stored
// with size 0, each box of the sample tables' hierarchy in the one kind of
// box the format puts it in (a tkhd in a trak, an stts in an stbl...), every
// trak with the boxes a track needs (tkhd, mdia with mdhd and hdlr, an stbl
// with stsd, stts, stsc, stsz or stz2, stco or co64), and every sample table
// holding the entries its count declares.  The first damage found, as a
// fixed text; ok when there is none.  Boxes kept opaque (too deep, too many)
// are taken as they are.
Error mp4CheckIndex(const mp4Atom& moov);

// Size of a box whose body has body_len bytes: the 8-byte header, or the
// 16-byte one when the size would not fit in 32 bits.  Size and Serialize
// follow it.
uint64_t mp4BoxSize(uint64_t body_len);

// Prefix length of a sound sample entry: 28, 44 (version 1) or 64 (version 2).
int mp4SoundEntryPrefixLen(std::span<const uint8_t> body);
// The non-empty segments of a "/"-separated path.
std::vector<std::string_view> mp4SplitPath(std::string_view path);
// A fresh copy of a byte range.
Bytes mp4Clone(std::span<const uint8_t> bytes);

// mp4ParseShared with a budget of boxes shared by several parses: each box
// created costs one unit, and the parse stops once *budget is spent.
mp4AtomList mp4ParseWithBudget(const SharedBytes& buf, uint64_t start, uint64_t end,
                               uint64_t* budget);

}  // namespace tavrel

#endif  // TAVREL_MP4_ATOM_H_
