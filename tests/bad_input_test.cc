// A real recording with its index damaged in every way a table can list:
// cut short at every byte, each box size field set to 0, 1, 7, 8 and
// 0xFFFFFFFF, each count field set to its largest value, boxes nested
// thousands deep.  For each, check (plain and JSON) must end with a report
// or a skip, and optimize must either write a repair that passes
// verification against the damaged file or leave every byte as it was
// (always, when check calls the index damaged).
//
// Every case runs through the commands in this process (the sanitizers see
// every path).  The built program then runs once per command over a folder
// of all cases but most of the cuts, under a processor-time limit and with
// its peak memory measured: no damage may make the tool hang or allocate
// without bound.

#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/resource.h>
#endif

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/text.h"
#include "cli/commands.h"
#include "fixture.h"
#include "mp4/tail.h"
#include "mp4/atomic.h"
#include "mp4/fix.h"
#include "mp4/verify.h"
#include "platform/console.h"
#include "test_util.h"

namespace tavrel {
namespace {

using test::Box;
using test::Cat;
using test::RecordingPlan;
using test::TempDir;

// Peak resident memory allowed to a run of the program, and the largest
// single allocation: several times what a sanitized run needs here, far
// below what a count field taken at its word would cost (gigabytes).
constexpr int64_t kMemoryBoundKb = 256 * 1024;
constexpr int kCpuSeconds = 120;

// A two-second recording as the device writes it (both tracks,
// zero-duration video samples, jittery audio, an hvcC with its three
// parameter-set arrays), its samples shrunk to a few bytes so that every
// case can compare the whole file cheaply.
RecordingPlan Recording() {
  RecordingPlan s = test::DeviceRecording(2.0, 7);
  for (uint32_t& v : s.video_sizes) v /= 4000;
  for (uint32_t& a : s.audio_sizes) a /= 40;
  return s;
}

struct Variant {
  std::string name;
  Bytes moov;              // the index written behind the media data
  size_t keep = SIZE_MAX;  // bytes of it kept in the file
  bool binary = true;      // also run through the built program
};

struct BoxAt {
  size_t off;  // in the moov's bytes
  const mp4Atom* atom;
};

// Every box of the tree with its offset; the fixture writes 8-byte headers
// and its trees serialize back byte for byte.
void ListBoxes(const mp4Atom& a, size_t off, std::vector<BoxAt>* out) {
  out->push_back({off, &a});
  if (!a.Children) return;
  size_t pos = off + 8 + a.Prefix.size();
  for (const mp4AtomPtr& c : *a.Children) {
    ListBoxes(*c, pos, out);
    pos += c->Size();
  }
}

// depth boxes of a type, each holding prefix zero bytes and the next one.
Bytes Nested(const std::string& type, size_t prefix, int depth) {
  Bytes b;
  for (int i = depth; i > 0; i--) {
    AppendU32(&b, static_cast<uint32_t>(i * (8 + prefix)));
    AppendBytes(&b, type.data(), 4);
    b.insert(b.end(), prefix, 0);
  }
  return b;
}

Bytes With(const Bytes& moov, size_t off, const Bytes& value) {
  Bytes b = moov;
  std::copy(value.begin(), value.end(), b.begin() + static_cast<std::ptrdiff_t>(off));
  return b;
}

// Offset of the count field in the body of a box that has one.
bool CountField(const std::string& type, size_t* at) {
  for (const char* t : {"stts", "stss", "stsc", "stco", "stsd", "dref"}) {
    if (type == t) return *at = 4, true;
  }
  if (type == "stsz") return *at = 8, true;
  return false;
}

void HvcCVariants(const BoxAt& b, const Bytes& moov, std::vector<Variant>* out) {
  const Bytes p = b.atom->Payload.ToBytes();
  const size_t body = b.off + 8;
  out->push_back({"hvcC claiming 255 arrays", With(moov, body + 22, {0xFF})});
  size_t pos = 23;
  for (int i = 0; i < p[22]; i++) {
    out->push_back({Format("hvcC array %d claiming 65535 units", i),
                    With(moov, body + pos + 1, {0xFF, 0xFF})});
    int units = GetU16(&p[pos + 1]);
    pos += 3;
    for (int u = 0; u < units; u++) pos += 2 + GetU16(&p[pos]);
  }
}

std::vector<Variant> Variants(const RecordingPlan& plan, const test::Recording& rec) {
  const Bytes& moov = rec.moov;
  std::vector<Variant> out;
  for (size_t keep = 0; keep < moov.size(); keep++) {
    bool sample = keep == 0 || keep == moov.size() / 2 || keep == moov.size() - 1;
    out.push_back({Format("cut after %d index bytes", keep), moov, keep, sample});
  }

  mp4AtomList tree = mp4ParseAtoms(moov, 0, moov.size());
  std::vector<BoxAt> boxes;
  ListBoxes(*tree[0], 0, &boxes);
  for (const BoxAt& b : boxes) {
    const std::string& typ = b.atom->Typ;
    for (uint32_t size : {0u, 1u, 7u, 8u, 0xFFFFFFFFu}) {
      Bytes v;
      AppendU32(&v, size);
      out.push_back({Format("%s at %d sized %d", typ, b.off, size), With(moov, b.off, v)});
    }
    size_t at = 0;
    if (CountField(typ, &at)) {
      out.push_back({Format("%s at %d counting 0xFFFFFFFF", typ, b.off),
                     With(moov, b.off + 8 + at, {0xFF, 0xFF, 0xFF, 0xFF})});
    }
    if (typ == "stts") {
      out.push_back({Format("stts at %d with a run of 0xFFFFFFFF samples", b.off),
                     With(moov, b.off + 16, {0xFF, 0xFF, 0xFF, 0xFF})});
    }
    if (typ == "hvcC") HvcCVariants(b, moov, &out);
  }

  // Deep nesting: an opaque branch that a repair must carry over unchanged,
  // a chain of sample entries, and a chain of tracks that no parse accepts.
  auto with_extra = [&](const Bytes& extra) {
    RecordingPlan s = plan;
    s.extra_moov = {extra};
    return test::BuildMoov(s, rec.mdat_off + 8);
  };
  out.push_back({"udta nested 5000 deep", with_extra(Nested("udta", 0, 5000))});
  out.push_back({"trak nested 5000 deep", with_extra(Nested("trak", 0, 5000))});
  mp4Atom* stsd = tree[0]->FindAll("trak")[0]->Find("mdia/minf/stbl/stsd");
  Bytes chain = Nested("hvc1", 78, 3000);
  stsd->Children->push_back(std::move(mp4ParseAtoms(chain, 0, chain.size())[0]));
  out.push_back({"sample entries nested 3000 deep", tree[0]->Serialize()});
  return out;
}

class Scene {
 public:
  Scene() : plan_(Recording()), rec_(test::BuildRecording(plan_)) {
    Bytes whole = test::RecordingBytes(plan_);
    head_.assign(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(rec_.moov_off));
  }

  std::vector<Variant> Variants() const { return tavrel::Variants(plan_, rec_); }
  size_t IndexSize() const { return rec_.moov.size(); }

  // The whole file of a variant: the recording up to its index, then the
  // damaged index.
  Bytes FileOf(const Variant& v) const {
    Bytes b = head_;
    size_t keep = std::min(v.keep, v.moov.size());
    b.insert(b.end(), v.moov.begin(), v.moov.begin() + static_cast<std::ptrdiff_t>(keep));
    return b;
  }

  // The file still holds what was written, or a repair of it that passes
  // verification against it, with every byte before the index unchanged
  // and no journal left behind.  True when the file was changed.
  bool ExpectUntouchedOrVerified(const std::string& path, const Bytes& written) {
    SCOPED_TRACE(path);
    EXPECT_FALSE(test::FileExists(mp4SidecarPath(path)));
    Bytes now = test::ReadFileOrDie(path);
    if (now == written) return false;
    std::string orig = dir_.Join("orig.mp4");
    test::WriteFileOrDie(orig, written);
    mp4File before, after;
    EXPECT_TRUE(mp4OpenTail(orig, &before).ok()) << "a file that does not open was changed";
    Error err = mp4OpenTail(path, &after);
    EXPECT_TRUE(err.ok()) << "the repaired file does not open: " << err.message();
    if (before.Moov == nullptr || after.Moov == nullptr) return true;
    bool pass = false;
    for (const mp4Check& c : mp4Verify(before, after, &pass)) {
      EXPECT_TRUE(c.Pass || c.Skip) << c.Name << " " << c.Detail;
    }
    EXPECT_TRUE(static_cast<size_t>(before.MoovOff) <= now.size() &&
                std::equal(written.begin(), written.begin() + before.MoovOff, now.begin()))
        << "bytes before the index changed";
    return true;
  }

 private:
  TempDir dir_;
  RecordingPlan plan_;
  test::Recording rec_;
  Bytes head_;
};

// Files that check reported on or skipped.
size_t Reports(const std::string& out) {
  size_t n = 0;
  for (const char* mark :
       {"  SKIPPED - ", "  ALREADY OPTIMAL", "  CAN BE OPTIMIZED", "  INDEX DAMAGED - ",
        "  CUT SHORT - "}) {
    for (size_t p = out.find(mark); p != std::string::npos; p = out.find(mark, p + 1)) n++;
  }
  return n;
}

bool IsJsonReport(const std::string& out) {
  return out == "null\n" ||
         (out.rfind("[\n", 0) == 0 && out.size() > 3 && out.compare(out.size() - 2, 2, "]\n") == 0);
}

TEST(BadInput, TheProgramStaysWithinTimeAndMemory) {
  Scene scene;
  TempDir folder;
  std::vector<std::pair<std::string, Bytes>> files;
  for (const Variant& v : scene.Variants()) {
    if (!v.binary) continue;
    files.emplace_back(folder.Join(Format("case%d.mp4", files.size())), scene.FileOf(v));
    test::WriteFileOrDie(files.back().first, files.back().second);
  }

  // The peak memory the system reports for a child includes what this
  // process held when it forked; it runs first, while this process is small.
#ifndef _WIN32
  struct rusage self = {};
  ::getrusage(RUSAGE_SELF, &self);
  ASSERT_LT(self.ru_maxrss, kMemoryBoundKb / 2) << "this process is too large to measure a child";
#endif

  const std::vector<std::vector<std::string>> commands = {
      {"check", folder.path()},
      {"check", "--json", folder.path()},
      {"optimize", "--full", "--force", folder.path()},
      // Every damaged file is walked as media that lost its index.
      {"rescue", "-n", folder.path()},
  };
  for (const std::vector<std::string>& args : commands) {
    SCOPED_TRACE(args[1]);
    test::RunResult r = test::RunTavrelLimited(args, kCpuSeconds, kMemoryBoundKb / 1024);
    EXPECT_TRUE(r.status == 0 || r.status == 1) << "status " << r.status << "\n" << r.err;
    EXPECT_LE(r.peak_rss_kb, kMemoryBoundKb);
    if (args.size() == 2) {
      EXPECT_EQ(Reports(r.out), files.size());
    } else if (args[1] == "--json") {
      EXPECT_TRUE(IsJsonReport(r.out)) << r.err;
    }
    for (const auto& [path, bytes] : files) scene.ExpectUntouchedOrVerified(path, bytes);
  }
}

TEST(BadInput, EveryDamageEndsInAReportAndAVerifiedRepairOrNoWrite) {
  Scene scene;
  TempDir dir;
  const std::string path = dir.Join("clip.mp4");
  int repaired = 0, refused = 0;
  for (const Variant& v : scene.Variants()) {
    SCOPED_TRACE(v.name);
    const Bytes bytes = scene.FileOf(v);
    test::WriteFileOrDie(path, bytes);
    bool damaged = false;
    {
      ConsoleCapture capture;
      EXPECT_TRUE(cmdCheck({path}).ok());
      EXPECT_EQ(Reports(capture.out), 1u) << capture.out;
      damaged = capture.out.find("  INDEX DAMAGED - ") != std::string::npos;
      if (damaged || capture.out.find("  SKIPPED - ") != std::string::npos ||
          capture.out.find("  CUT SHORT - ") != std::string::npos) {
        refused++;
      }
    }
    {
      ConsoleCapture capture;
      Error err = cmdCheck({"--json", path});
      EXPECT_TRUE(err.ok() && IsJsonReport(capture.out)) << err.message();
    }
    struct Mode {
      bool minimal, keep_timescale, force;
    };
    for (Mode m : {Mode{true, false, false}, Mode{false, false, true}, Mode{false, true, true}}) {
      Error err;
      int outcome;
      {
        ConsoleCapture capture;
        outcome = repairOne(path, m.minimal, m.keep_timescale, kDefaultVideoTimescale, false,
                            false, m.force, &err);
      }
      // What check calls damaged is never written, whatever the mode.
      if (damaged) {
        EXPECT_EQ(outcome, 0);
      }
      if (scene.ExpectUntouchedOrVerified(path, bytes)) {
        EXPECT_FALSE(damaged);
        EXPECT_EQ(outcome, 1) << err.message();
        repaired++;
        test::WriteFileOrDie(path, bytes);
      }
    }
  }
  // The table reaches both ends: damage that is refused and damage that
  // leaves an index worth repairing (a sample entry's child sized wrongly,
  // kept as the entry's trailing bytes; a count nothing relies on; nesting
  // kept opaque).  A box sized 0 below the top level is damage, wherever it
  // ends.
  EXPECT_GT(refused, static_cast<int>(scene.IndexSize()));
  EXPECT_GT(repaired, 20);
}

}  // namespace
}  // namespace tavrel
