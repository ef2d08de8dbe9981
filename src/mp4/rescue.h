// A rescue: the index of a recording cut short, rebuilt from its media and
// written only once it is verified.
//
// The stream's settings come from a reference, a healthy recording of the
// same device and settings: mp4FitReference says whether one describes the
// media (a quick walk of its first stretch with the reference's parameters,
// its audio at the reference's pace), mp4PickReference chooses among a
// folder's recordings.  The whole media is then walked once (media_walk.h)
// and the index built for what was found (rescue_index.h);
// mp4BuildVerifiedIndex reads it back and compares it with the walk before
// anything is written.  In place, a rescue sets the media box's size field
// and appends the index (mp4WriteRescue, through the journal); a copy holds
// the same bytes, or a media box with a 64-bit header where the 32-bit one
// cannot describe the data (mp4RescueCopyProducer).

#ifndef TAVREL_MP4_RESCUE_H_
#define TAVREL_MP4_RESCUE_H_

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "base/progress_func.h"
#include "mp4/atomic.h"
#include "mp4/damaged.h"
#include "mp4/media_walk.h"
#include "mp4/rescue_index.h"
#include "mp4/tail.h"
#include "platform/fs.h"

namespace tavrel {

// A healthy recording whose settings describe the stream.
struct mp4Reference {
  std::string Path;
  mp4File File;
  mp4Stream Stream;
  mp4RescueTiming Timing;
};

// Opens the recording at path as a reference: it must have an index.
Error mp4OpenReference(const std::string& path, mp4Reference* ref);

// How much of the first stretch of the media a reference's settings explain.
struct mp4Fit {
  int64_t Stretch = 0;    // bytes of media looked at (from the start of the data)
  int64_t Explained = 0;  // bytes of the samples found there
};

// Whether ref describes the media of f that d locates, in every track: a
// healthy recording of the device whose parameters walk the first stretch
// of the media, with the same tracks (a reference without audio for a
// stream that has some, or the reverse, does not fit), its audio at the
// reference's pace.  The reason when it does not; *fit either way.
Error mp4FitReference(const File& f, const mp4Damaged& d, mp4Reference* ref, mp4Fit* fit);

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
Error mp4PickReference(const File& f, const mp4Damaged& d,
                       const std::vector<std::string>& candidates, const std::string& skip,
                       mp4Choice* choice);

// The audio must keep pace with the video at the reference's timing.
Error mp4CheckAudioPace(const mp4Found& found, const mp4RescueTiming& t, const mp4Stream& s);

// What a rescue has found and will write.
struct mp4RescuePlan {
  mp4Damaged Head;
  mp4Reference Ref;
  mp4Found Found;
};

// Walks the media of the plan's head with its reference.
Error mp4WalkMedia(const File& f, mp4RescuePlan* p, const ProgressFunc& progress = nullptr);

// What the walk left out of the media, and what those bytes are.
struct mp4Leftover {
  int64_t Gaps = 0;      // stretches left out between samples
  int64_t GapBytes = 0;
  int64_t GapZeros = 0;  // zeros among them: clusters never written
  int64_t TailBytes = 0;  // after the last sample, to the end of the media
  // Of the tail: a last sample that nothing proves whole, or one the end of
  // the file cut; and zeros.
  int64_t OpenBytes = 0;
  int64_t TailZeros = 0;
  // The rest, in the gaps and the tail: neither samples, nor zeros, nor a
  // last sample.
  int64_t Unexplained = 0;
  int64_t UnexplainedAt = -1;  // where the first of those lies
  int64_t TailUnexplained() const {
    return std::max<int64_t>(TailBytes - OpenBytes - TailZeros, 0);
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
// media box header grew), read back and compared with the walk: it parses
// whole and lists exactly the samples found, each before file_end.
Error mp4BuildVerifiedIndex(const mp4RescuePlan& p, int64_t shift, int64_t file_end, Bytes* moov);

// In place: the media box's size field set to cover the data, moov appended
// after the current end; through the journal.
Error mp4WriteRescue(const mp4Target& target, const mp4RescuePlan& p, const Bytes& moov);

// Whether the in-place rescue can describe the data: a 32-bit size field
// cannot cover more than 4 GiB.
bool mp4RescueFitsInPlace(const mp4Damaged& d);

// The copy: byte for byte what the in-place rescue leaves, except where the
// size field cannot describe the data (then the media box gets a 64-bit
// header and every offset moves by 8).  in_place is the index already built
// and verified for the offsets as they are.
Error mp4RescueCopyProducer(const mp4Target& target, const mp4RescuePlan& p,
                            const Bytes& in_place, const ProgressFunc& progress,
                            mp4CopyProducer* produce);

}  // namespace tavrel

#endif  // TAVREL_MP4_RESCUE_H_
