// A rescue: the index of a recording cut short or whose index is damaged,
// rebuilt from its media and written only once it is verified; and the way
// back.
//
// mp4RescueSiteOf says what a file is to a rescue and where its media lies.
// The stream's settings come from a reference, a healthy recording of the
// same device and settings: mp4FitReference says whether one describes the
// media in every track (a quick walk of its first stretch, its audio at the
// reference's pace), mp4PickReference chooses among a folder's recordings.
// The whole media is then walked once (media_walk.h), what was left out
// weighed (mp4LeftoverOf: no guess is written in place), and the index
// built for what was found (rescue_index.h), holding the record of what
// the rescue changes (rescue_record.h); mp4BuildVerifiedIndex reads it back
// and compares it with the walk before anything is written.
//
// In place, a rescue appends the index at the old end and sets the media
// box's size field to cover the media (a recording cut short) or sets the
// damaged index aside as a free box (mp4WriteRescue, through the journal,
// with a fingerprint of the media); a copy holds the same bytes, or a media
// box with a 64-bit header where the 32-bit one cannot describe the data
// (mp4RescueCopyPieces, written by mp4RescueCopyProducer).  A rescued file is returned to what it was
// (mp4WriteUndo), or rescued again in one change (a plan with an earlier
// record).

#ifndef TAVREL_MP4_RESCUE_H_
#define TAVREL_MP4_RESCUE_H_

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "base/progress_func.h"
#include "mp4/atomic.h"
#include "mp4/damaged.h"
#include "mp4/media_walk.h"
#include "mp4/rescue_index.h"
#include "mp4/rescue_record.h"
#include "mp4/tail.h"
#include "platform/fs.h"

namespace tavrel {

enum class mp4SiteKind {
  kCutShort,      // media and no index
  kDamagedIndex,  // an index that does not parse whole or does not fit the file
  kRescued,       // an index a rescue wrote: its record says what it changed
  kIntact,        // an index of its own
  kOther,         // not a recording of the device's layout
};

// What a file is to a rescue, and where the media a rescue walks lies.
struct mp4RescueSite {
  mp4SiteKind Kind = mp4SiteKind::kOther;
  // The media box.  FileSize is the length the rescue starts from: the
  // file's, or the one before an earlier rescue.
  mp4Damaged Head;
  int64_t MediaEnd = 0;   // the walk stops here: the old end, or the damaged index
  int64_t IndexOff = -1;  // the damaged index the rescue sets aside
  bool Earlier = false;   // kRescued: Record says what the earlier rescue changed
  mp4RescueRecord Record;
  std::string Why;  // kOther: what is missing; kDamagedIndex: what is wrong
};
Error mp4RescueSiteOf(const File& f, mp4RescueSite* site);

// A healthy recording whose settings describe the stream.
struct mp4Reference {
  std::string Path;
  mp4File File;
  mp4Stream Stream;
  mp4RescueTiming Timing;
  double AudioRun = 0;  // seconds of video its recorder writes between runs of audio (0: unknown)
};

// Opens the recording at path as a reference: a healthy recording of the
// device (an index of its own, whole) whose stream and timing can be read.
Error mp4OpenReference(const std::string& path, mp4Reference* ref);

// How much of the first stretch of the media a reference's settings explain.
struct mp4Fit {
  int64_t Stretch = 0;    // bytes of media looked at (from the start of the data)
  int64_t Explained = 0;  // bytes of the samples found there
};

// Whether ref describes the media of f that site locates, in every track:
// a healthy recording of the device whose parameters walk the first
// stretch of the media, with the same tracks (a reference without audio for
// a stream that has some, or the reverse, does not fit), its audio at the
// reference's pace.  The reason when it does not; *fit either way.
Error mp4FitReference(const File& f, const mp4RescueSite& site, const mp4Reference* ref,
                      mp4Fit* fit);

// What a run has learned of the recordings it tried as references: each is
// opened once, not once for every recording of its folder, and only its
// settings are kept (mp4Reference without its File), so that memory holds
// one index at a time however many the folder has.
class mp4ReferencePool {
 public:
  // The reference at path, or *err why it is none.
  const mp4Reference* Get(const std::string& path, Error* err);

 private:
  struct Known {
    mp4Reference Ref;
    Error Err;
  };
  std::map<std::string, Known> known_;
};

// The choice among a folder's recordings: every candidate (paths, in order;
// the recording itself, skip, left out) is tried on the first stretch, and
// the one that fits and explains the most of it wins, the first of equals.
// The next best that fits is named when it explains another amount.
struct mp4Choice {
  mp4Reference Ref;
  mp4Fit Fit;
  std::string RunnerUp;  // empty: none, or it agrees
  mp4Fit RunnerUpFit;
};
Error mp4PickReference(const File& f, const mp4RescueSite& site,
                       const std::vector<std::string>& candidates, const std::string& skip,
                       mp4ReferencePool* pool, mp4Choice* choice);

// The audio must keep pace with the video at the reference's timing.
Error mp4CheckAudioPace(const mp4Found& found, const mp4RescueTiming& t, const mp4Stream& s);

// What a rescue has found and will write.
struct mp4RescuePlan {
  mp4RescueSite Site;
  mp4Reference Ref;
  mp4Found Found;
};

// Walks the media of the plan's site with its reference; fails where not
// one whole video frame is found or the audio does not keep pace.
Error mp4WalkMedia(const File& f, mp4RescuePlan* p, const ProgressFunc& progress = nullptr);

// What the walk left out of the media, and what those bytes are.
struct mp4Leftover {
  int64_t Gaps = 0;      // stretches left out between samples
  // Their bytes, with those of whole pictures left out between samples.
  int64_t GapBytes = 0;
  int64_t GapZeros = 0;  // zeros among them: clusters never written
  // Whole pictures among them that nothing places in time (mp4Found::Unplaced).
  int64_t GapPictures = 0;
  int64_t GapPictureBytes = 0;
  int64_t TailBytes = 0;  // after the last sample, to the end of the media
  // Of the tail: a last sample that nothing proves whole, or one the end of
  // the file cut; zeros; whole pictures nothing places in time.
  int64_t OpenBytes = 0;
  int64_t TailZeros = 0;
  int64_t TailPictures = 0;
  int64_t TailPictureBytes = 0;
  // The rest, in the gaps and the tail: neither samples, nor zeros, nor a
  // last sample, nor whole pictures.
  int64_t Unexplained = 0;
  int64_t UnexplainedAt = -1;  // where the first of those lies
  int64_t GapUnexplained() const {
    return std::max<int64_t>(GapBytes - GapZeros - GapPictureBytes, 0);
  }
  int64_t TailUnexplained() const {
    return std::max<int64_t>(TailBytes - OpenBytes - TailZeros - TailPictureBytes, 0);
  }
};
Error mp4LeftoverOf(const File& f, const mp4RescuePlan& p, mp4Leftover* left);

// Bytes of the media that an index may leave unexplained in place: what a
// power loss may leave after the last write (the rest of a card's
// allocation unit, 32 KiB to 512 KiB, holding older bytes), with room to
// spare.  More is media the walk could not follow (a track the reference
// does not describe, a stretch it could not cross), which an index written
// in place would hide as if the recording ended there.
constexpr int64_t kMp4MostUnexplained = int64_t{1} << 20;
// Refuses the in-place rescue of a plan whose walk left more than that
// unexplained, naming it and the way to go on.
Error mp4CheckExplained(const mp4Leftover& left);

// The index for the plan, its chunk offsets moved by shift (a copy whose
// media box header grew), with the record of what the in-place rescue
// changes (tool: this build's version), read back and compared with the
// walk: it parses whole and lists exactly the samples found, each before
// file_end.
Error mp4BuildVerifiedIndex(const File& f, const mp4RescuePlan& p, const std::string& tool,
                            int64_t shift, int64_t file_end, Bytes* moov);

// In place, through the journal: the media box's size field set to cover
// the media, or the damaged index set aside, and moov appended at the old
// end (over an earlier rescue's index, whose changes are undone first:
// one change either way).
Error mp4WriteRescue(const mp4Target& target, const mp4RescuePlan& p, const Bytes& moov);

// The rescued file at target, site its kRescued site, back to what it was
// before its rescue, byte for byte, through the journal.
Error mp4WriteUndo(const mp4Target& target, const mp4RescueSite& site);

// Whether the in-place rescue can describe the data: a 32-bit size field
// cannot cover more than 4 GiB.
bool mp4RescueFitsInPlace(const mp4RescueSite& site);

// The copy, as pieces of f and new bytes (mp4CopyPiece), planned without
// writing, for a caller that writes it itself: byte for byte what the
// in-place rescue leaves, except where the size field cannot describe the
// data (then the media box gets a 64-bit header and every offset moves by
// 8).  in_place is the index already built and verified for the offsets as
// they are.  Not for a file rescued before.
Error mp4RescueCopyPieces(const File& f, const mp4RescuePlan& p, const std::string& tool,
                          const Bytes& in_place, std::vector<mp4CopyPiece>* pieces);
// Those pieces, written from target.
Error mp4RescueCopyProducer(const File& f, const mp4Target& target, const mp4RescuePlan& p,
                            const std::string& tool, const Bytes& in_place,
                            const ProgressFunc& progress, mp4CopyProducer* produce);

}  // namespace tavrel

#endif  // TAVREL_MP4_RESCUE_H_
