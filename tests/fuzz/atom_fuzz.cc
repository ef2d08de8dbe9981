// The box tree on arbitrary bytes.  Whatever the parser makes of them must
// serialize to bytes that parse back to the same tree, with Size agreeing
// with Serialize; the index decoder on top of the tree must never misbehave.

#include <cstdint>
#include <span>

#include "base/text.h"
#include "fuzz_util.h"
#include "mp4/tail.h"

namespace tavrel {
namespace {

bool SameList(const mp4AtomList& a, const mp4AtomList& b);

bool SameAtom(const mp4Atom& a, const mp4Atom& b) {
  if (a.Typ != b.Typ || a.Prefix != b.Prefix || a.Payload != b.Payload ||
      a.Trailing != b.Trailing || a.isContainer() != b.isContainer()) {
    return false;
  }
  return !a.isContainer() || SameList(*a.Children, *b.Children);
}

// Parsed trees are at most kMp4MaxDepth deep, so recursion is safe here.
bool SameList(const mp4AtomList& a, const mp4AtomList& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    if (!SameAtom(*a[i], *b[i])) return false;
  }
  return true;
}

Bytes SerializeAll(const mp4AtomList& atoms) {
  Bytes out;
  for (const mp4AtomPtr& a : atoms) {
    Bytes one = a->Serialize();
    if (one.size() != a->Size()) {
      fuzz::Fail(Format("Size %d but Serialize gives %d bytes", a->Size(), one.size()));
    }
    out.insert(out.end(), one.begin(), one.end());
  }
  return out;
}

void RoundTrip(std::span<const uint8_t> in) {
  mp4AtomList first = mp4ParseAtoms(in, 0, in.size());
  Bytes bytes = SerializeAll(first);
  mp4AtomList second = mp4ParseAtoms(bytes, 0, bytes.size());
  if (!SameList(first, second)) fuzz::Fail("serialized tree parses to a different tree");
  if (SerializeAll(second) != bytes) fuzz::Fail("serialization is not stable");
}

// The tracks of every moov found, as the re-read after a repair decodes
// them; the serialized index must decode to the same tracks again.
void Tracks(std::span<const uint8_t> in) {
  // The index as if it followed a megabyte of media data, which bounds what
  // constant-size sample tables may declare.
  mp4File source;
  source.MoovOff = 1 << 20;
  mp4File file;
  if (!mp4RebuildFromMoov(source, Bytes(in.begin(), in.end()), &file).ok()) return;
  // A damaged index is never written back, so what it serializes to holds
  // no promise; a whole one must come back whole.
  if (!file.Damage.empty()) return;
  mp4File again;
  Error err = mp4RebuildFromMoov(source, file.Moov->Serialize(), &again);
  if (!err.ok()) fuzz::Fail("a serialized index no longer decodes: " + err.message());
  if (!again.Damage.empty()) fuzz::Fail("a whole index serializes to a damaged one: " + again.Damage);
  if (again.Tracks.size() != file.Tracks.size()) fuzz::Fail("track count changed");
  for (size_t i = 0; i < file.Tracks.size(); i++) {
    const mp4Track& a = file.Tracks[i];
    const mp4Track& b = again.Tracks[i];
    if (a.Handler != b.Handler || a.Timescale != b.Timescale || a.Duration != b.Duration ||
        a.Runs != b.Runs || a.Deltas() != b.Deltas() || a.Sizes != b.Sizes) {
      fuzz::Fail("a serialized index decodes to other tracks");
    }
    a.SampleRate();
    a.DupPTSCount();
  }
}

}  // namespace
}  // namespace tavrel

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  tavrel::RoundTrip(in);
  tavrel::Tracks(in);
  return 0;
}
