// Diagnosis of an opened recording: whether it is one of the device's own
// recordings, the statistics of every track, and the list of defects with
// their codes, counts, values and diagnostic texts.  Nothing here fails:
// what cannot be read stays zero, empty or absent.  Also writes a list of
// diagnoses as the JSON report, and holds the frame-rate table that measured
// rates snap to.

#ifndef TAVREL_MP4_PROBE_H_
#define TAVREL_MP4_PROBE_H_

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/text.h"
#include "codec/hevc.h"
#include "mp4/damaged.h"
#include "mp4/journal.h"
#include "mp4/rescue_record.h"
#include "mp4/tail.h"

namespace tavrel {

// ------------------------------------------------------- frame-rate table

struct mp4FrameRate {
  const char* Name;  // "59.94"
  int64_t Num;
  int64_t Den;
};

// The eight rows in table order: 60, 59.94, 50, 30, 29.97, 25, 24, 23.976.
std::span<const mp4FrameRate> mp4FrameRates();

// The row a measured rate snaps to (within 0.4 %, nearest, earlier on ties).
std::optional<mp4FrameRate> mp4SnapRate(double fps);

// ------------------------------------------------------------- recognition

// Whether the file is one of the device's recordings; when it is not, the
// reason names the first rule that failed.
bool mp4Recognize(const mp4File& file, std::string* reason);

// Statistics of one track.  Field order is the JSON key order.
struct mp4TrackProbe {
  std::string Kind;
  std::string Format;
  uint32_t Timescale = 0;
  int64_t Samples = 0;
  int64_t Runs = 0;
  uint64_t TotalTicks = 0;
  double DurSec = 0;
  std::map<uint32_t, int64_t> DeltaHist;
  std::optional<std::vector<int64_t>> ZeroIdx;  // absent without zeros
  int64_t DupPTS = 0;
  uint32_t FirstDelta = 0;
  uint32_t LastDelta = 0;
  // video
  double FPS = 0;
  std::string SnappedRate;
  bool SnapExact = false;
  int64_t Width = 0;
  int64_t Height = 0;
  int64_t KeyFrames = 0;
  int64_t GOP = 0;
  uint64_t IDRAvg = 0;
  uint32_t IDRMax = 0;
  uint64_t PAvg = 0;
  double AvgMbps = 0;
  double PeakMBps = 0;
  bool HasCtts = false;
  std::optional<mp4HvcCInfo> HvcC;
  std::optional<mp4NalLevelMap> NalLevels;
  // audio
  uint32_t SampleRate = 0;
  double NominalTick = 0;
  int64_t NominalCount = 0;
  double FirstOffsetMs = 0;
};

mp4TrackProbe mp4ProbeTrack(const mp4Track& track);

struct mp4Defect {
  std::string Code;
  std::string Track;  // track kind; empty for the file as a whole
  int64_t Count = 0;
  double Value = 0;
  std::string Detail;
  // Not in the JSON report: the position in the probe's Tracks of the track
  // concerned, -1 for the file as a whole or a defect added by hand.
  int64_t TrackIndex = -1;
};

// The diagnosis of one file.  Field order is the JSON key order.
struct mp4Probe {
  std::string Path;
  int64_t Size = 0;
  std::string SHA256;
  std::vector<std::string> Layout;
  int64_t MoovOff = 0;
  double MoovPct = 0;
  uint32_t MvhdTS = 0;
  uint64_t MvhdDur = 0;
  bool MvhdZero = false;
  bool NoUdta = false;
  bool Recognized = false;
  std::vector<mp4TrackProbe> Tracks;  // written as null when empty
  double AVGapMs = 0;
  std::vector<mp4Defect> Defects;  // written as null when empty
  bool NeedsFix = false;
  // Written only when set, so that the record of a whole index with no
  // journal beside it keeps its form.
  bool CutShort = false;        // no index: only what the head tells is known
  std::string IndexDamage;      // what is wrong with a damaged index
  bool JournalPending = false;  // an interrupted write waits beside it
  // What wrote that journal; not in the JSON.
  mp4Operation JournalOp = mp4Operation::kOptimize;
  // Written only when the index was rebuilt by a rescue, whose record it
  // holds.
  std::optional<mp4RescueRecord> Rescue;

  // Appends a defect whose detail is Format(format, args...); every code but
  // the cosmetic ones sets NeedsFix.
  template <typename... A>
  void add(std::string_view code, std::string_view track, int64_t count, double value,
           std::string_view format, const A&... args) {
    addDetail(code, track, count, value, FormatArgs(format, {FmtArg(args)...}));
  }
  void addDetail(std::string_view code, std::string_view track, int64_t count, double value,
                 std::string detail);

  // First track of a kind / first defect with a code, or null.
  const mp4TrackProbe* Track(std::string_view kind) const;
  const mp4Defect* Defect(std::string_view code) const;
};

// "meta_no_creation_time" and "meta_no_udta": reported, never repaired.
bool mp4Cosmetic(std::string_view code);

mp4Probe mp4DoProbe(const mp4File& file, int64_t size, const std::string& sha256);
// The record of a recording cut short (mp4IsCutShort): its path, size,
// checksum and media box, CutShort set, and nothing only an index tells.
mp4Probe mp4CutShortProbe(const std::string& path, const mp4Damaged& d,
                          const std::string& sha256);

// The JSON report of a list of diagnoses ("null" for an empty list), with its
// final line feed.  Fails, writing nothing, on a non-finite number.
Error mp4ProbesJSON(const std::vector<mp4Probe>& probes, std::string* out);

}  // namespace tavrel

#endif  // TAVREL_MP4_PROBE_H_
