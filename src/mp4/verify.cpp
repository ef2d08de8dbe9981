#include "mp4/verify.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <set>
#include <utility>

#include "base/text.h"
#include "mp4/track_hevc.h"

namespace tavrel {

namespace {

// A cap that no measured bitrate reaches: High tier, or a level the table
// does not know, is not held to a cap.
constexpr int64_t kNoCapKbps = 2147483647;

// Half a millisecond either way absorbs the rounding of tick sums to seconds.
constexpr double kDurationToleranceSec = 0.0005;

// Audio may move by the accumulated frame errors a repair corrects, never
// by half a percent.
constexpr double kAudioPpmLimit = 5000;

const char* const kKinds[] = {"video", "audio"};

// ------------------------------------------------------- tree comparison

struct Pending {
  const mp4Atom* a;
  const mp4Atom* b;
  const std::string* parent;  // path of the parent, owned by the caller
};

bool SameBytes(const mp4Atom& a, const mp4Atom& b) {
  // Two leaves of one type serialize equally exactly when their bodies do;
  // comparing bodies spares copying them.
  if (!a.isContainer() && !b.isContainer()) return a.Payload == b.Payload;
  return a.Serialize() == b.Serialize();
}

// Depth-first pre-order over both trees with an explicit stack, so that a
// hand-built tree of any depth cannot exhaust the call stack.
void CompareTrees(const mp4Atom& old_root, const mp4Atom& new_root,
                  std::vector<std::string>* out) {
  const std::set<std::string>& changeable = mp4ChangeableTypes();
  // Paths live in a list whose elements never move, so that pending pairs
  // can point at their parent's path.
  std::vector<std::unique_ptr<std::string>> paths;
  const std::string root_parent;
  std::vector<Pending> stack = {{&old_root, &new_root, &root_parent}};
  while (!stack.empty()) {
    Pending p = stack.back();
    stack.pop_back();
    const mp4Atom& a = *p.a;
    const mp4Atom& b = *p.b;
    std::string path = *p.parent + "/" + a.Typ;
    if (a.Typ != b.Typ) {
      out->push_back(path + "(类型变了)");
      continue;
    }
    if (changeable.count(a.Typ) != 0) continue;
    if (!a.isContainer() || !b.isContainer()) {
      if (!SameBytes(a, b)) out->push_back(path);
      continue;
    }
    if (a.Prefix != b.Prefix) out->push_back(path + "#prefix");
    if (a.Trailing != b.Trailing) out->push_back(path + "#trailing");
    const mp4AtomList& ac = *a.Children;
    const mp4AtomList& bc = *b.Children;
    if (ac.size() != bc.size()) {
      out->push_back(Format("%s(子原子数 %d->%d)", path, ac.size(), bc.size()));
      continue;
    }
    paths.push_back(std::make_unique<std::string>(std::move(path)));
    const std::string* here = paths.back().get();
    for (size_t i = ac.size(); i-- > 0;) {
      stack.push_back({ac[i].get(), bc[i].get(), here});
    }
  }
}

// ----------------------------------------------------------------- checks

void Add(std::vector<mp4Check>* checks, std::string name, bool pass,
         std::string detail) {
  checks->push_back({std::move(name), pass, false, std::move(detail)});
}

void CheckMoovOffset(const mp4File& o, const mp4File& n,
                     std::vector<mp4Check>* checks) {
  if (o.MoovOff != n.MoovOff) {
    Add(checks, "moov 偏移未移动(mdat 完整性的前提)", false,
        Format("%d -> %d", o.MoovOff, n.MoovOff));
    return;
  }
  Add(checks, "moov 偏移未移动(mdat 由构造保证不被触碰)", true,
      "moovOff=" + mp4Comma(o.MoovOff));
}

void CheckSampleCounts(const mp4File& o, const mp4File& n,
                       std::vector<mp4Check>* checks) {
  for (const char* kind : kKinds) {
    const mp4Track* ot = o.Track(kind);
    const mp4Track* nt = n.Track(kind);
    if (ot == nullptr || nt == nullptr) continue;
    Add(checks, std::string(kind) + " 样本数不变", ot->Samples() == nt->Samples(),
        Format("%d -> %d", ot->Samples(), nt->Samples()));
  }
}

// A damaged index may have lost boxes that no other check looks at.
void CheckWholeIndex(const mp4File& o, const mp4File& n, std::vector<mp4Check>* checks) {
  std::string detail;
  if (!o.Damage.empty()) detail = "旧: " + o.Damage;
  if (!n.Damage.empty()) detail += (detail.empty() ? "新: " : "；新: ") + n.Damage;
  const bool pass = detail.empty();
  Add(checks, "新旧索引都完整解析", pass, std::move(detail));
}

// Per track, in order: a track dropped, gained or swapped shows here even
// when it is neither the first video nor the first audio track.
template <typename F>
std::vector<std::string> PerTrack(const mp4File& f, F value) {
  std::vector<std::string> out;
  for (const mp4Track& t : f.Tracks) out.push_back(value(t));
  return out;
}

void CheckTrackList(const mp4File& o, const mp4File& n, std::vector<mp4Check>* checks) {
  auto handler = [](const mp4Track& t) { return t.Handler; };
  std::vector<std::string> a = PerTrack(o, handler), b = PerTrack(n, handler);
  Add(checks, "trak 数与 handler 不变", a == b,
      Format("%v -> %v", FormatList(a), FormatList(b)));
}

void CheckAllSampleCounts(const mp4File& o, const mp4File& n, std::vector<mp4Check>* checks) {
  auto samples = [](const mp4Track& t) { return std::to_string(t.Samples()); };
  std::vector<std::string> a = PerTrack(o, samples), b = PerTrack(n, samples);
  Add(checks, "各 trak 样本数不变", a == b, Format("%v -> %v", FormatList(a), FormatList(b)));
}

// The chunk offsets of a track as stored (stco or co64), viewed in the box;
// only the entries the box holds.
struct ChunkOffsets {
  const uint8_t* p = nullptr;
  uint64_t n = 0;
  uint64_t width = 4;

  explicit ChunkOffsets(const mp4Track& t) {
    const mp4Atom* box = Find(static_cast<const mp4Atom*>(t.Stbl), "stco");
    if (box == nullptr) {
      box = Find(static_cast<const mp4Atom*>(t.Stbl), "co64");
      width = 8;
    }
    if (box == nullptr || box->Payload.size() < 8) return;
    p = box->Payload.data() + 8;
    n = std::min<uint64_t>(GetU32(box->Payload.data() + 4), (box->Payload.size() - 8) / width);
  }
  uint64_t operator[](uint64_t i) const {
    return width == 4 ? GetU32(p + 4 * i) : GetU64(p + 8 * i);
  }
};

// Where the media data lies: no repair of timing may move a chunk.
void CheckChunkOffsets(const mp4File& o, const mp4File& n, std::vector<mp4Check>* checks) {
  auto count = [](const mp4Track& t) { return std::to_string(ChunkOffsets(t).n); };
  std::vector<std::string> a = PerTrack(o, count), b = PerTrack(n, count);
  std::string moved;
  for (size_t i = 0; i < std::min(o.Tracks.size(), n.Tracks.size()) && moved.empty(); i++) {
    ChunkOffsets x(o.Tracks[i]), y(n.Tracks[i]);
    for (uint64_t j = 0; j < std::min(x.n, y.n); j++) {
      if (x[j] == y[j]) continue;
      moved = Format("第 %d 个 trak 第 %d 个 chunk: %d -> %d", i + 1, j + 1, x[j], y[j]);
      break;
    }
  }
  bool pass = moved.empty() && a == b;
  Add(checks, "各 trak chunk 偏移不变", pass,
      moved.empty() ? Format("chunk 数 %v -> %v", FormatList(a), FormatList(b)) : moved);
}

void CheckZeroDurations(const mp4File& n, std::vector<mp4Check>* checks) {
  for (const char* kind : kKinds) {
    const mp4Track* nt = n.Track(kind);
    if (nt == nullptr) continue;
    int64_t zeros = nt->ZeroCount();
    Add(checks, std::string(kind) + " 无零时长样本", zeros == 0,
        Format("零时长 %d 个", zeros));
  }
}

void CheckDuplicatePts(const mp4File& n, std::vector<mp4Check>* checks) {
  for (const char* kind : kKinds) {
    const mp4Track* nt = n.Track(kind);
    if (nt == nullptr) continue;
    int64_t dups = nt->DupPTSCount();
    Add(checks, std::string(kind) + " 无重复 PTS", dups == 0,
        Format("重复 %d 组", dups));
  }
}

void CheckVideoDuration(const mp4File& o, const mp4File& n,
                        std::vector<mp4Check>* checks) {
  const mp4Track* ot = o.Track("video");
  const mp4Track* nt = n.Track("video");
  if (ot == nullptr || nt == nullptr) return;
  double before = ot->DurationSec();
  double after = nt->DurationSec();
  double grow = mp4MaxGrowSec(*ot);
  double diff = after - before;
  bool pass = diff >= -kDurationToleranceSec &&
              diff <= kDurationToleranceSec + grow;
  std::string detail =
      grow == 0 ? Format("%.6fs -> %.6fs (%+.2f ms，应精确不变)", before,
                         after, diff * 1000)
                : Format("%.6fs -> %.6fs (%+.2f ms，允许上界 %+.2f ms)",
                         before, after, diff * 1000, grow * 1000);
  Add(checks, "video 总时长未缩短且增量不超上界", pass, std::move(detail));
}

void CheckAudioDuration(const mp4File& o, const mp4File& n,
                        std::vector<mp4Check>* checks) {
  const mp4Track* ot = o.Track("audio");
  const mp4Track* nt = n.Track("audio");
  if (ot == nullptr || nt == nullptr) return;
  double before = ot->DurationSec();
  double after = nt->DurationSec();
  double ppm = before > 0 ? (after - before) / before * 1000000 : 0;
  Add(checks, "audio 时长变化 = 被修正的误差(<0.5%)",
      std::fabs(ppm) < kAudioPpmLimit,
      Format("%.6fs -> %.6fs (%+.2f ms, %+.0f ppm)", before, after,
             (after - before) * 1000, ppm));
}

void CheckOtherBoxes(const mp4File& o, const mp4File& n,
                     std::vector<mp4Check>* checks) {
  std::vector<std::string> changes;
  if (o.Moov != nullptr && n.Moov != nullptr) {
    changes = mp4UnexpectedChanges(*o.Moov, *n.Moov);
  } else if (o.Moov != n.Moov) {
    // A record without an index cannot be compared; losing or gaining the
    // whole index is the largest change there is.
    changes.push_back("/moov");
  }
  std::string detail;
  if (!changes.empty()) {
    detail = "意外变动: ";
    for (size_t i = 0; i < changes.size(); i++) {
      if (i > 0) detail += ", ";
      detail += changes[i];
    }
  }
  Add(checks, "除时序表外的原子未被改动", changes.empty(), std::move(detail));
}

// Sum of sample sizes over the duration, in kbps; 0 without a duration.
double BitrateKbps(const mp4Track& track) {
  double sec = track.DurationSec();
  if (!(sec > 0)) return 0;
  return static_cast<double>(track.TotalBytes()) * 8 / sec / 1000;
}

void CheckHevcConfig(const mp4File& o, const mp4File& n,
                     std::vector<mp4Check>* checks) {
  const mp4Track* ot = o.Track("video");
  const mp4Track* nt = n.Track("video");
  if (ot == nullptr || nt == nullptr) return;
  mp4HvcCInfo a, b;
  mp4NalLevelMap a_levels, b_levels;
  if (!mp4TrackHvcC(*ot, &a, &a_levels).ok()) return;
  if (!mp4TrackHvcC(*nt, &b, &b_levels).ok()) return;

  double kbps = BitrateKbps(*nt);
  int64_t cap = kNoCapKbps;
  if (b.Tier == 0 && !mp4HevcLevelLimit(b.LevelIdc, &cap)) cap = kNoCapKbps;
  bool unchanged_level = a.LevelIdc == b.LevelIdc;
  bool covered = kbps <= static_cast<double>(cap);
  Add(checks, "hvcC level 已覆盖码率或保持原样", covered || unchanged_level,
      Format("%s 上限 %d kbps vs 实际 %.0f kbps%s",
             mp4HevcLevelName(b.LevelIdc), cap, kbps,
             unchanged_level && !covered ? "（未改动）" : ""));

  bool consistent = true;
  for (const auto& [type, level] : b_levels) {
    if (level != b.LevelIdc) consistent = false;
  }
  bool unchanged = unchanged_level && mp4SameLevels(a_levels, b_levels);
  Add(checks, "VPS/SPS 与 hvcC 一致或保持原样", consistent || unchanged,
      Format("hvcC=%d NAL=%v%s", b.LevelIdc, FormatMap(b_levels),
             unchanged && !consistent ? "（未改动）" : ""));
}

}  // namespace

const std::set<std::string>& mp4ChangeableTypes() {
  static const std::set<std::string> types = {"mdhd", "stts", "hvcC"};
  return types;
}

std::vector<std::string> mp4UnexpectedChanges(const mp4Atom& old_moov,
                                              const mp4Atom& new_moov) {
  std::vector<std::string> out;
  CompareTrees(old_moov, new_moov, &out);
  return out;
}

double mp4MaxGrowSec(const mp4Track& track) {
  const int64_t zeros = track.ZeroCount();
  if (zeros == 0 || track.Timescale == 0) return 0;
  std::map<uint32_t, int64_t> hist = mp4SttsHistogram(track.Runs);
  hist.erase(0);
  // Ascending keys: a strictly greater count is needed to displace an
  // earlier, smaller duration, so ties keep the smallest.
  uint32_t mode = 1;
  int64_t best = 0;
  for (const auto& [delta, count] : hist) {
    if (count > best) {
      mode = delta;
      best = count;
    }
  }
  return static_cast<double>(zeros) * mode / track.Timescale;
}

bool mp4SameLevels(const mp4NalLevelMap& a, const mp4NalLevelMap& b) {
  if (a.size() != b.size()) return false;
  // A key missing from b is a difference even where a holds level 0 under
  // it: a parameter set that vanished is not the same configuration.
  for (const auto& [type, level] : a) {
    auto it = b.find(type);
    if (it == b.end() || it->second != level) return false;
  }
  return true;
}

std::vector<mp4Check> mp4Verify(const mp4File& old_file, const mp4File& new_file,
                                bool* verdict) {
  std::vector<mp4Check> checks;
  CheckMoovOffset(old_file, new_file, &checks);
  CheckWholeIndex(old_file, new_file, &checks);
  CheckTrackList(old_file, new_file, &checks);
  CheckSampleCounts(old_file, new_file, &checks);
  CheckAllSampleCounts(old_file, new_file, &checks);
  CheckChunkOffsets(old_file, new_file, &checks);
  CheckZeroDurations(new_file, &checks);
  CheckDuplicatePts(new_file, &checks);
  CheckVideoDuration(old_file, new_file, &checks);
  CheckAudioDuration(old_file, new_file, &checks);
  CheckOtherBoxes(old_file, new_file, &checks);
  CheckHevcConfig(old_file, new_file, &checks);
  *verdict = true;
  for (const mp4Check& c : checks) {
    if (!c.Skip && !c.Pass) *verdict = false;
  }
  return checks;
}

}  // namespace tavrel
