#include "mp4/track.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <utility>

#include "base/text.h"
#include "platform/large_buffer.h"

namespace tavrel {

namespace {

constexpr uint64_t kMax32 = 0xFFFFFFFFu;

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

uint64_t mp4SizeTable::Sum(size_t first, size_t n) const {
  if (constant_ != 0 || table_.empty()) return uint64_t{constant_} * n;
  uint64_t sum = 0;
  const uint8_t* p = table_.data() + 4 * first;
  for (size_t i = 0; i < n; i++) sum += LoadU32(p + 4 * i);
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

// Refuses an stsz whose declared samples do not fit the budget.  A table
// costs index bytes per sample; a constant size does not, so there the
// samples' bytes are held against the file's size.
Error CheckStszBudget(const mp4Atom* stsz, const mp4SampleBudget& budget) {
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

}  // namespace

Error mp4NewTrackWithin(mp4Atom* trak, const mp4SampleBudget& budget, mp4Track* track) {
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

Error mp4StszGet(const mp4Atom* stsz, std::vector<uint32_t>* sizes) {
  mp4SizeTable t;
  Error err = DecodeStsz(stsz, &t);
  if (!err.ok()) return err;
  sizes->assign(t.begin(), t.end());
  return Error();
}

Error mp4NewTrack(mp4Atom* trak, mp4Track* track) {
  return mp4NewTrackWithin(trak, mp4SampleBudget{}, track);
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

}  // namespace tavrel
