#include "mp4/media_walk.h"

#include <algorithm>
#include <bitset>
#include <cmath>
#include <optional>

#include "base/text.h"
#include "codec/avc.h"
#include "codec/hevc.h"
#include "codec/hevc_stream.h"
#include "codec/nal_stream.h"
#include "mp4/media_scan.h"
#include "mp4/media_window.h"
#include "mp4/presentation.h"

namespace tavrel {

namespace {

// One of the two walkers, chosen by the sample entry.
struct VideoWalker {
  std::optional<AvcStream> avc;
  std::optional<HevcStream> hevc;

  Error Init(const mp4Stream& s) {
    if (s.VideoFormat == "avc1") {
      AvcConfig config;
      Error err = AvcConfigParse(s.VideoConfig, &config);
      if (err.ok()) err = avc.emplace().Init(config);
      return err;
    }
    mp4HvcCInfo info;
    std::vector<mp4HvcCNal> nals;
    Error err = mp4HvcCParse(s.VideoConfig, &info, &nals);
    if (err.ok()) err = hevc.emplace().Init(nals);
    return err;
  }
  size_t Wanted(uint8_t first, uint64_t size) const {
    return avc ? AvcStream::NalPrefixWanted(first, size) : HevcStream::NalPrefixWanted(first, size);
  }
  Error Feed(std::span<const uint8_t> prefix, uint64_t size, NalVerdict* v) {
    return avc ? avc->Feed(prefix, size, v) : hevc->Feed(prefix, size, v);
  }
  void Resync() { avc ? avc->Resync() : hevc->Resync(); }
  int MaxReorder() const { return avc ? avc->MaxReorder() : hevc->MaxReorder(); }
  bool ParamSet(uint8_t type) const { return avc ? type == 7 || type == 8 : type >= 32 && type <= 34; }
  // An access unit delimiter is always the first unit of its access unit.
  bool Delimiter(uint8_t type) const { return type == (avc ? 9 : 35); }
};

// How many samples past a place where both a video unit and audio parse
// are followed to choose between them.
constexpr int kFollowSteps = 4;
// How many samples in a row must parse from a place after a gap before the
// walk goes on from it: more than anywhere else, since the place is not
// given by the sample before it.  Random bytes pass as the first byte of
// an AAC frame about once in a thousand places and as a video unit less
// often; six in a row do not happen by chance in any file.
constexpr int kResyncSteps = 16;
// Access units that must have shown one slice each, the last unit of the
// unit, before a whole slice counts as a whole picture.
constexpr int64_t kSliceEvidence = 2;
// Bytes of an AAC frame that must parse before the data stops for them to
// prove that a frame began there.
constexpr int64_t kAudioPrefix = 8;
// Zero bytes after a unit that show the data stops there.
constexpr int64_t kZerosAfter = 16;
// Bytes that show whether an AAC frame may begin (aacFrameMayBegin).
constexpr size_t kAudioHead = 8;

// Audio found at a place: one AAC frame, or a run of uncompressed pieces
// (in samples).
struct AudioHere {
  bool ok = false;
  int64_t bytes = 0;
  std::vector<uint32_t> pieces;
  uint8_t first = 0;  // the frame's first byte
};

// How a unit sits in access units: its type, and for a slice whether it
// says it starts its picture.
using Kinds = std::bitset<128>;
size_t KindOf(const NalVerdict& v) { return v.type | (v.vcl && !v.picture_start ? 64 : 0); }

// The access unit being gathered.
struct OpenUnit {
  int64_t off = 0, end = 0;
  size_t first_kind = 0;
  Kinds inner;  // kinds of the units after the first
  uint8_t head = 0;  // the first unit's header byte
  int slices = 0;
  bool slice_last = false;
};

// The state of one walk.
class MediaWalk {
 public:
  MediaWalk(const File& f, int64_t start, int64_t end, const mp4Stream& s, mp4Found* found)
      : f_(f), window_(f, start, end), start_(start), end_(end), s_(s), found_(found) {}

  Error Init() {
    Error err = video_.Init(s_);
    proven_ = video_;
    return err;
  }

  // Takes the sample at pos; *taken false where neither fits.
  //
  // A video unit's first bytes can parse by chance where audio lies (its
  // length field is then anything up to the rest of the file), and audio
  // can parse by chance inside video.  Where both parse, each reading is
  // followed a few samples on and the one that keeps parsing longer wins;
  // a tie goes to the video, whose unit is indexed only once something after
  // it proves its access unit whole.
  Error Step(int64_t* pos, bool* taken) {
    *taken = false;
    AudioHere audio;
    Error err = AudioAt(*pos, video_, false, /*deep=*/false, /*choose=*/true, &audio);
    if (!err.ok()) return err;
    if (!audio.ok) {
      err = TryVideo(pos, taken);
      if (!err.ok() || *taken || !s_.Fixed()) return err;
      // Runs of two pieces are looked for only where no video fits.
      err = AudioAt(*pos, video_, false, /*deep=*/true, /*choose=*/true, &audio);
      if (!err.ok() || !audio.ok) return err;
      TakeAudio(pos, audio);
      *taken = true;
      return Error();
    }
    VideoWalker trial;
    uint64_t size = 0;
    NalVerdict v;
    err = TrialNal(*pos, video_, &trial, &size, &v);
    if (!err.ok()) return err;
    if (v.video) {
      int as_video = 0, as_audio = 0;
      err = Follow(*pos + static_cast<int64_t>(size), trial, kFollowSteps, &as_video);
      if (err.ok()) err = Follow(*pos + audio.bytes, video_, kFollowSteps, &as_audio);
      if (!err.ok()) return err;
      if (as_video >= as_audio) {
        video_ = std::move(trial);
        TakeNal(pos, size, v);
        *taken = true;
        return Error();
      }
    }
    TakeAudio(pos, audio);
    *taken = true;
    return Error();
  }

  // Where Step took nothing at pos: the access unit still open is taken
  // where something proves it whole, the bytes from the last sample on
  // become a gap, and the walk searches [.., to) for the next place where a
  // run of samples parses.  *resumed false where none does; else the walk
  // goes on from *pos.
  Error Resync(int64_t* pos, int64_t to, const std::function<void(int64_t)>& progress,
               bool* resumed) {
    *resumed = false;
    found_->Stop = *pos;
    if (!foreign_) ProveOpenUnit(*pos);
    if (!StretchKeepsPace()) TakeBackStretch();
    // An access unit nothing proved whole is the open sample of the tail
    // where the walk finds nowhere to go on.
    unproven_.reset();
    if (au_open_ && !foreign_) unproven_ = au_;
    au_open_ = false;
    builder_ = AccessUnitBuilder();
    pending_ps_ = false;
    if (!gap_open_) OpenGap();
    // A stretch of another stream was walked to its end; else everything
    // after the last sample is searched again, but for the places already
    // tried (the last sample's end among them: from there the walk came
    // here).
    const int64_t from = foreign_ ? *pos : std::max(found_->End, floor_);
    const int64_t floor = foreign_ ? *pos - 1 : from;
    CountZerosTo(from);
    resync_base_ = proven_;
    resync_base_.Resync();
    int64_t at = 0, zeros = 0;
    bool on_video = false;
    Error err = mp4ScanForward(
        f_, from, to, ScanTables(),
        [&](int64_t q, bool* hit) { return q <= floor ? Error() : ProvesPlace(q, hit, &on_video); },
        &at, &zeros, [&](int64_t q) {
          if (progress) progress(q - start_);
        });
    if (!err.ok()) return err;
    gap_zeros_ += zeros;
    zeros_to_ = at;
    if (at >= to) return Error();
    *resumed = true;
    *pos = floor_ = at;
    foreign_ = false;
    video_ = proven_;
    video_.Resync();
    // The first access unit from a video unit counts only where its start
    // is proven by a kind of unit that only ever opens one; after audio the
    // next access unit starts there.
    skip_au_ = on_video && !OpensUnitsOnly(at) ? at : -1;
    resumes_ = true;
    unproven_.reset();
    return Error();
  }

  // stop: where the walk ended (the end of the range, or where nothing
  // parsed and no place after it did); walked: the end of what it looked
  // at; whole: it looked at the whole range (not a quick look).
  void Finish(int64_t stop, int64_t walked, bool whole) {
    if (stop == end_ && !foreign_) {
      if (au_open_) ProveOpenUnit(end_);
      if (pending_ps_ && pending_ps_end_ == end_) ConfirmParamSet();
    }
    if (!StretchKeepsPace()) TakeBackStretch();
    found_->Stop = std::max(found_->Stop, std::min(stop, end_));
    found_->StopWhy = why_video_.empty() ? "the end of the data" : why_video_;
    if (why_audio_at_ >= 0) why_audio_ = WhyNotAudio(why_audio_at_);
    if (!why_audio_.empty()) found_->StopWhy += ", " + why_audio_;
    const std::optional<OpenUnit> last = au_open_ && !foreign_ ? std::optional(au_) : unproven_;
    const bool open = last && last->off == found_->End && last->off != skip_au_;
    // The zeros of the stretch after the last sample are known from
    // counted_from on.
    int64_t tail_zeros = 0, counted_from = walked;
    if (!whole) {
      counted_from = found_->End;  // a quick look does not count them
    } else if (gap_open_) {
      tail_zeros = gap_zeros_ + CountZeros(zeros_to_, walked);
      counted_from = gap_from_;
    }
    if (whole) {
      mp4PlaceFound(found_, video_.MaxReorder(), start_, &found_->Unplaced);
      DropStretchesWithoutPictures(&tail_zeros, &counted_from);
      FitGapsToSamples();
    }
    tail_zeros += CountZeros(found_->End, counted_from);
    found_->Tail = {found_->End, std::max<int64_t>(walked - found_->End, 0), tail_zeros};
    found_->OpenBytes = open && last->off == found_->End ? std::min(last->end, walked) - last->off : 0;
    // The zeros of a stretch are what a card never wrote: a picture's own
    // are not.
    for (const mp4FoundVideo& v : found_->Unplaced) {
      const int64_t zeros = CountZeros(v.Off, v.Off + int64_t{v.Size});
      if (v.Off >= found_->Tail.Off) found_->Tail.ZeroBytes -= zeros;
      if (mp4Gap* g = GapAt(v.Off)) g->ZeroBytes -= zeros;
    }
  }

  int64_t WindowStart() const { return window_.WindowStart(); }

 private:
  // The NAL unit at pos as w judges it: *size with its length prefix; a
  // verdict that is not video, with *why (where given), where none fits.
  // cut: a unit that runs past the end of the data is judged on the bytes
  // there.
  Error ReadNal(int64_t pos, VideoWalker* w, uint64_t* size, NalVerdict* v, std::string* why,
                bool cut = false) {
    *v = NalVerdict();
    uint64_t nal_size = 0;
    std::span<const uint8_t> head;
    Error err = NalHead(pos, &nal_size, &head, why, cut);
    if (!err.ok() || head.empty()) return err;
    const int64_t L = s_.LengthSize;
    const uint64_t here = std::min<uint64_t>(nal_size, static_cast<uint64_t>(end_ - pos - L));
    size_t want = static_cast<size_t>(std::min<uint64_t>(here, w->Wanted(head[L], here)));
    std::span<const uint8_t> prefix;
    err = window_.Peek(pos + L, want, &prefix);
    if (!err.ok()) return err;
    err = w->Feed(prefix, here, v);
    if (!err.ok()) return err;
    if (!v->video && why != nullptr) *why = Format("the bytes at offset %d are not video (%s)", pos, v->why);
    *size = static_cast<uint64_t>(L) + nal_size;
    return Error();
  }

  // The length field and first byte of the NAL unit at pos; head empty,
  // with *why, where the length cannot be one (or runs past the data,
  // unless cut) or the forbidden bit is set.
  Error NalHead(int64_t pos, uint64_t* nal_size, std::span<const uint8_t>* head, std::string* why,
                bool cut = false) {
    *head = {};
    const int64_t L = s_.LengthSize;
    if (end_ - pos < L + 1) {
      if (why != nullptr) *why = "too few bytes are left for a video unit";
      return Error();
    }
    std::span<const uint8_t> h;
    Error err = window_.Peek(pos, static_cast<size_t>(L + 1), &h);
    if (!err.ok()) return err;
    uint64_t n = 0;
    for (int64_t i = 0; i < L; i++) n = n << 8 | h[static_cast<size_t>(i)];
    if (n == 0 || (!cut && n > static_cast<uint64_t>(end_ - pos - L))) {
      if (why != nullptr) *why = Format("the video unit at offset %d would be %d bytes long, which cannot be", pos, n);
      return Error();
    }
    if (h[static_cast<size_t>(L)] & 0x80) {
      if (why != nullptr) *why = Format("the bytes at offset %d are not video (forbidden bit set)", pos);
      return Error();
    }
    *nal_size = n;
    *head = h;
    return Error();
  }

  // The NAL unit at q judged on a copy of base, made only where its length
  // and first byte allow a unit: *after is the copy's state after it.
  Error TrialNal(int64_t q, const VideoWalker& base, VideoWalker* after, uint64_t* size,
                 NalVerdict* v, bool cut = false) {
    *v = NalVerdict();
    uint64_t nal_size = 0;
    std::span<const uint8_t> head;
    Error err = NalHead(q, &nal_size, &head, nullptr, cut);
    if (!err.ok() || head.empty()) return err;
    *after = base;
    return ReadNal(q, after, size, v, nullptr, cut);
  }

  Error TryVideo(int64_t* pos, bool* taken) {
    uint64_t size = 0;
    NalVerdict v;
    Error err = ReadNal(*pos, &video_, &size, &v, &why_video_);
    if (!err.ok() || !v.video) return err;
    TakeNal(pos, size, v);
    *taken = true;
    return Error();
  }

  // Adds the video unit of size bytes at *pos, which video_ has judged.
  void TakeNal(int64_t* pos, uint64_t size, const NalVerdict& v) {
    ConfirmParamSet();
    std::span<const uint8_t> head;
    if (!window_.Peek(*pos + s_.LengthSize, 1, &head).ok() || head.empty()) head = {&v.type, 1};
    const size_t kind = KindOf(v);
    const bool opens = !au_open_ || v.starts_au || *pos != au_.end;
    AccessUnit done;
    if (builder_.Add(static_cast<uint64_t>(*pos), size, v, &done)) Take(done);
    if (opens) {
      au_ = OpenUnit();
      au_.off = *pos;
      au_.first_kind = kind;
      au_.head = head[0];
      au_open_ = true;
    } else {
      au_.inner.set(kind);
    }
    if (v.vcl) au_.slices++;
    au_.slice_last = v.vcl;
    au_.end = *pos + static_cast<int64_t>(size);
    largest_unit_ = std::max(largest_unit_, size);
    if (video_.ParamSet(v.type)) {
      ps_changed_ = true;
      pending_ps_ = v.contradicts_record;
      pending_ps_end_ = au_.end;
    }
    *pos += static_cast<int64_t>(size);
    why_video_.clear();
    why_audio_.clear();
    why_audio_at_ = -1;
  }

  // Audio at pos: an AAC frame, or uncompressed pieces after which the data
  // ends or a video unit parses (judged on copies of video; runs of two
  // pieces only when deep; choose: of several that fit, the one after which
  // the stream parses longest).  quiet: no reason is kept where none fits.
  Error AudioAt(int64_t pos, const VideoWalker& video, bool quiet, bool deep, bool choose,
                AudioHere* out) {
    *out = AudioHere();
    if (!s_.HasAudio) return Error();
    if (s_.Fixed()) return FixedAudioAt(pos, video, quiet, deep, choose, out);
    // Most places where no frame begins show it in their first bytes.
    std::span<const uint8_t> bytes;
    Error err = window_.Peek(pos, kAudioHead, &bytes);
    if (err.ok() && aacFrameMayBegin(s_.Audio, bytes)) {
      err = window_.Peek(pos, aacMaxFrameBytes(s_.Audio), &bytes);
    } else {
      bytes = {};
    }
    size_t size = 0;
    if (!err.ok() || bytes.empty() || !aacFrameFits(s_.Audio, bytes, &size)) {
      if (!quiet) why_audio_at_ = pos;  // said only if the walk stops here
      return err;
    }
    out->ok = true;
    out->bytes = static_cast<int64_t>(size);
    out->first = bytes[0];
    return Error();
  }

  // One piece, or two, of the reference's chunk sizes.  Where several fit
  // (a unit's length field read from audio bytes can parse too), the one
  // after which the stream parses longest wins when choose is set; else the
  // first, in the reference's order of frequency.
  Error FixedAudioAt(int64_t pos, const VideoWalker& video, bool quiet, bool deep, bool choose,
                     AudioHere* out) {
    const std::vector<uint32_t>& sizes = s_.FixedPieces;
    // One read for every place looked at, where the window holds them.
    const int64_t most = PieceBytes(*std::max_element(sizes.begin(), sizes.end())) *
                         (deep ? 2 : 1) + s_.LengthSize + 1;
    std::span<const uint8_t> ignored;
    Error err = window_.Peek(
        pos, static_cast<size_t>(std::min({most, end_ - pos, static_cast<int64_t>(kMediaWindow)})),
        &ignored);
    if (!err.ok()) return err;
    std::vector<std::vector<uint32_t>> runs;  // that end where they may
    auto consider = [&](std::vector<uint32_t> run) -> Error {
      int64_t q = pos;
      for (uint32_t n : run) q += PieceBytes(n);
      bool ends = false;
      Error e = AudioEndsAt(q, video, &ends);
      if (e.ok() && ends) runs.push_back(std::move(run));
      return e;
    };
    const size_t enough = choose ? SIZE_MAX : 1;
    for (size_t i = 0; i < sizes.size() && runs.size() < enough; i++) {
      if (Error e = consider({sizes[i]}); !e.ok()) return e;
    }
    for (size_t i = 0; deep && runs.empty() && i < sizes.size(); i++) {
      for (size_t j = 0; j < sizes.size() && runs.size() < enough; j++) {
        if (Error e = consider({sizes[i], sizes[j]}); !e.ok()) return e;
      }
    }
    if (runs.empty()) {
      if (!quiet) why_audio_ = "nor a run of audio followed by video";
      return Error();
    }
    int best = -1;
    for (std::vector<uint32_t>& run : runs) {
      int64_t bytes = 0;
      for (uint32_t n : run) bytes += PieceBytes(n);
      int steps = kFollowSteps;
      if (runs.size() > 1) {
        if (Error e = Follow(pos + bytes, video, kFollowSteps, &steps); !e.ok()) return e;
      }
      if (steps > best) {
        best = steps;
        out->pieces = run;
        out->bytes = bytes;
      }
    }
    out->ok = true;
    return Error();
  }

  int64_t PieceBytes(uint32_t samples) const { return int64_t{samples} * s_.FixedBytes; }

  // Why no AAC frame begins at pos.
  std::string WhyNotAudio(int64_t pos) {
    std::span<const uint8_t> bytes;
    size_t size = 0;
    Error err = window_.Peek(pos, aacMaxFrameBytes(s_.Audio), &bytes);
    if (err.ok()) err = aacFrameSize(s_.Audio, bytes, &size);
    return err.ok() ? std::string() : Format("nor audio (%s)", err.message());
  }

  // Whether audio may end at q: the data ends there, or a video unit that
  // opens an access unit begins there, judged on a copy of video (one that
  // the end of the data cuts is judged on the bytes there).
  Error AudioEndsAt(int64_t q, const VideoWalker& video, bool* ends) {
    *ends = q == end_;
    if (q >= end_) return Error();
    VideoWalker trial;
    uint64_t size = 0;
    NalVerdict v;
    Error err = TrialNal(q, video, &trial, &size, &v, /*cut=*/true);
    if (!err.ok() || !v.video) return err;
    if (q + static_cast<int64_t>(size) <= end_) {
      *ends = true;
    } else {
      // A unit the end cuts proves only by its kind and headers.
      *ends = v.starts_au && (!v.vcl || v.picture_start) && OpensUnits(v);
    }
    return Error();
  }

  // How many samples in a row parse from q on (most at most; the end of the
  // data counts as all of them), video judged on a copy.
  Error Follow(int64_t q, VideoWalker video, int most, int* steps) {
    for (*steps = 0; *steps < most; ++*steps) {
      if (q == end_) {
        *steps = most;
        return Error();
      }
      uint64_t size = 0;
      NalVerdict v;
      Error err = ReadNal(q, &video, &size, &v, nullptr);
      if (!err.ok()) return err;
      if (v.video) {
        q += static_cast<int64_t>(size);
        continue;
      }
      AudioHere audio;
      err = AudioAt(q, video, true, /*deep=*/true, /*choose=*/false, &audio);
      if (!err.ok()) return err;
      if (!audio.ok) return Error();
      q += audio.bytes;
    }
    return Error();
  }

  void TakeAudio(int64_t* pos, const AudioHere& audio) {
    ConfirmParamSet();
    AccessUnit open;
    if (builder_.Finish(&open)) Take(open);
    au_open_ = false;
    if (!foreign_) {
      CloseGap(*pos);
      if (s_.Fixed()) {
        int64_t q = *pos;
        for (uint32_t n : audio.pieces) {
          found_->Audio.push_back({q, static_cast<uint32_t>(PieceBytes(n)), n});
          q += PieceBytes(n);
        }
      } else {
        found_->Audio.push_back({*pos, static_cast<uint32_t>(audio.bytes), 1});
        audio_first_[audio.first] = true;
      }
      uint64_t samples = s_.Fixed() ? 0 : 1;
      for (uint32_t n : audio.pieces) samples += n;
      audio_run_ = *pos == audio_end_ ? audio_run_ + samples : samples;
      longest_audio_ = std::max(longest_audio_, audio_run_);
      found_->End = audio_end_ = *pos + audio.bytes;
      skip_au_ = -1;
    }
    *pos += audio.bytes;
    why_video_.clear();
  }

  // Lists a finished access unit (the one au_ describes), unless it is
  // another stream's or its start is not proven.
  void Take(const AccessUnit& au) {
    if (!au.has_picture || au.size > UINT32_MAX || foreign_) return;
    if (static_cast<int64_t>(au.offset) == skip_au_) {
      skip_au_ = -1;
      return;
    }
    const int64_t off = static_cast<int64_t>(au.offset);
    CloseGap(off);
    // A stream that says it never reorders shows its pictures in order
    // counts that only grow between restarts; a stretch after a gap that
    // goes back is another recording's.
    if (mark_ && !au.poc_reset && stretch_poc_ && au.poc <= *stretch_poc_ &&
        video_.MaxReorder() == 0) {
      TakeBackStretch();
      return;
    }
    stretch_poc_ = au.poc;
    found_->Video.push_back({off, static_cast<uint32_t>(au.size), au.key, au.poc, au.poc_reset,
                             resumes_});
    resumes_ = false;
    video_run_ = off == video_end_ ? video_run_ + 1 : 1;
    longest_video_ = std::max(longest_video_, video_run_);
    video_end_ = off + static_cast<int64_t>(au.size);
    found_->End = std::max(found_->End, video_end_);
    first_kinds_.set(au_.first_kind);
    inner_kinds_ |= au_.inner;
    first_heads_[au_.head] = true;
    if (au_.slices != 1 || !au_.slice_last) one_slice_ = false;
    units_listed_++;
    if (ps_changed_) {
      proven_ = video_;
      ps_changed_ = false;
    }
  }

  // The open access unit, where the data stops making sense at stop right
  // after it, is whole when every picture so far was one slice closing its
  // unit and this one's slice ends where the data does (or zeros follow its
  // last byte, which is not 0), or when an audio frame begins at stop.
  void ProveOpenUnit(int64_t stop) {
    if (!au_open_ || au_.off == skip_au_ || foreign_ || au_.end != stop) return;
    bool whole = false;
    if (one_slice_ && units_listed_ >= kSliceEvidence && au_.slices == 1 && au_.slice_last) {
      whole = stop == end_ || ZerosAfter(stop);
    }
    if (!whole) whole = AudioBeginsAt(stop);
    if (!whole) return;
    AccessUnit done;
    if (builder_.Finish(&done)) Take(done);
    au_open_ = false;
  }

  // Zeros follow at q, and the byte before q is not one.
  bool ZerosAfter(int64_t q) {
    std::span<const uint8_t> b;
    const int64_t n = std::min(kZerosAfter, end_ - q);
    if (q <= start_ || !window_.Peek(q - 1, static_cast<size_t>(n + 1), &b).ok() ||
        b.size() != static_cast<size_t>(n + 1) || b[0] == 0) {
      return false;
    }
    return std::all_of(b.begin() + 1, b.end(), [](uint8_t x) { return x == 0; });
  }

  // An AAC frame begins at q and the data stops inside it: the data ends
  // (the end of the range, or zeros up to the largest frame's size) after
  // kAudioPrefix bytes or more, the frame's syntax holds over all of them,
  // and they do not read as a video unit (one that parses, or whose length
  // and header byte could begin one the data cuts short).  Where other bytes
  // follow nothing tells where the data ends: AAC syntax holds over tens of
  // random bytes as often as not.
  bool AudioBeginsAt(int64_t q) {
    if (!s_.HasAudio || s_.Fixed() || q >= end_ || MayBeginUnit(q)) return false;
    std::span<const uint8_t> b;
    if (!window_.Peek(q, aacMaxFrameBytes(s_.Audio), &b).ok() || b.empty()) return false;
    size_t n = b.size();
    if (n == aacMaxFrameBytes(s_.Audio) && b[n - 1] != 0) return false;
    while (n > 0 && b[n - 1] == 0) n--;
    return static_cast<int64_t>(n) >= kAudioPrefix && aacFrameHolds(s_.Audio, b.first(n)) == n;
  }

  // Whether a video unit may begin at q: one parses there, or its length
  // field and header byte are those of a unit that opens an access unit.
  bool MayBeginUnit(int64_t q) {
    VideoWalker trial;
    uint64_t size = 0;
    NalVerdict v;
    if (!TrialNal(q, video_, &trial, &size, &v).ok() || v.video) return true;
    const int64_t L = s_.LengthSize;
    std::span<const uint8_t> h;
    if (!window_.Peek(q, static_cast<size_t>(L + 1), &h).ok() || h.size() < static_cast<size_t>(L + 1)) {
      return false;
    }
    const mp4ScanTables t = ScanTables();
    uint64_t n = 0;
    for (int64_t i = 0; i < L; i++) n = n << 8 | h[static_cast<size_t>(i)];
    return n != 0 && n <= t.MaxLength && t.VideoHead[h[static_cast<size_t>(L)]];
  }

  // The parameter set taken last is whole, for a unit or audio follows it.
  // One that differs from the reference's is a sign of another reference,
  // unless a gap came before it: then the stretch since the gap is another
  // recording's.
  void ConfirmParamSet() {
    if (!pending_ps_) return;
    pending_ps_ = false;
    if (!had_gap_) {
      found_->Contradicts = true;
    } else {
      TakeBackStretch();
    }
  }

  // The samples listed since the last gap are another recording's: they
  // are taken back, the gap reopens, and the walk goes on through that
  // recording, listing nothing, until it breaks.
  void TakeBackStretch() {
    if (foreign_ || !mark_) return;
    found_->Video.resize(mark_->video);
    found_->Audio.resize(mark_->audio);
    found_->End = mark_->end;
    found_->Gaps.resize(mark_->gaps);
    gap_open_ = true;
    gap_from_ = mark_->gap.Off;
    gap_zeros_ = mark_->gap.ZeroBytes;
    zeros_to_ = mark_->gap.Off + mark_->gap.Len;
    proven_ = mark_->proven;
    foreign_ = true;
    mark_.reset();
  }

  // What the stream can tell of a stretch after a gap, beyond its format:
  // at the reference's rates its audio keeps pace with its video, as the
  // recorder interleaves them, within a run of each at both ends (another
  // recording's of another frame or sample rate does not).
  bool StretchKeepsPace() const {
    if (!mark_ || !s_.HasAudio || s_.FrameSeconds <= 0 || s_.AudioSeconds <= 0) return true;
    const double video = static_cast<double>(found_->Video.size() - mark_->video) * s_.FrameSeconds;
    uint64_t samples = 0;
    for (size_t i = mark_->audio; i < found_->Audio.size(); i++) samples += found_->Audio[i].Samples;
    const double audio = static_cast<double>(samples) * s_.AudioSeconds;
    const double apart = std::fabs(audio - video);
    const double slack = 2 * (static_cast<double>(longest_video_ + 1) * s_.FrameSeconds +
                              static_cast<double>(longest_audio_ + 1) * s_.AudioSeconds);
    return apart <= slack || apart <= 0.04 * std::max(audio, video);
  }

  void OpenGap() {
    gap_open_ = true;
    gap_from_ = zeros_to_ = found_->End;
    gap_zeros_ = 0;
  }

  // A stretch after a gap of which no picture could be placed is not taken:
  // nothing in it is known to be this recording's, and its audio alone
  // would fall out of step.  It joins the gaps around it (the stretch after
  // the last sample, for the last one).
  void DropStretchesWithoutPictures(int64_t* tail_zeros, int64_t* counted_from) {
    std::vector<mp4Gap>& gaps = found_->Gaps;
    for (size_t k = 0; k < gaps.size();) {
      const int64_t lo = gaps[k].Off + gaps[k].Len;
      const int64_t hi = k + 1 < gaps.size() ? gaps[k + 1].Off : *counted_from;
      auto inside = [&](const auto& x) { return x.Off >= lo && x.Off < hi; };
      if (std::any_of(found_->Video.begin(), found_->Video.end(), inside)) {
        k++;
        continue;
      }
      std::erase_if(found_->Audio, inside);
      std::erase_if(found_->Unplaced, inside);  // none of them is known to be this recording's
      if (k + 1 < gaps.size()) {
        gaps[k].ZeroBytes += CountZeros(lo, hi) + gaps[k + 1].ZeroBytes;
        gaps[k].Len = gaps[k + 1].Off + gaps[k + 1].Len - gaps[k].Off;
        gaps.erase(gaps.begin() + static_cast<long>(k) + 1);
      } else {
        *tail_zeros += gaps[k].ZeroBytes + CountZeros(lo, hi);
        *counted_from = gaps[k].Off;
        gaps.pop_back();
      }
    }
    int64_t end = start_;
    for (const mp4FoundVideo& v : found_->Video) end = std::max(end, v.Off + int64_t{v.Size});
    for (const mp4FoundAudio& a : found_->Audio) end = std::max(end, a.Off + int64_t{a.Size});
    found_->End = end;
  }

  // Pictures left out next to a gap widen it: a gap runs from the end of
  // a listed sample to the start of one.
  void FitGapsToSamples() {
    std::vector<std::pair<int64_t, int64_t>> listed;
    for (const mp4FoundVideo& v : found_->Video) listed.push_back({v.Off, v.Off + int64_t{v.Size}});
    for (const mp4FoundAudio& a : found_->Audio) listed.push_back({a.Off, a.Off + int64_t{a.Size}});
    std::sort(listed.begin(), listed.end());
    for (mp4Gap& g : found_->Gaps) {
      auto next = std::lower_bound(listed.begin(), listed.end(), std::make_pair(g.Off + g.Len, int64_t{0}));
      const int64_t to = next == listed.end() ? g.Off + g.Len : next->first;
      const int64_t from = next == listed.begin() ? g.Off : std::prev(next)->second;
      g.ZeroBytes += CountZeros(from, g.Off) + CountZeros(g.Off + g.Len, to);
      g.Len = to - from;
      g.Off = from;
    }
  }

  mp4Gap* GapAt(int64_t off) {
    for (mp4Gap& g : found_->Gaps) {
      if (off >= g.Off && off < g.Off + g.Len) return &g;
    }
    return nullptr;
  }

  // The gap open, if any, ends at q, where a sample is listed.
  void CloseGap(int64_t q) {
    if (!gap_open_) return;
    gap_open_ = false;
    CountZerosTo(q);
    if (q <= gap_from_) return;
    const mp4Gap gap{gap_from_, q - gap_from_, gap_zeros_};
    mark_ = Mark{found_->Video.size(), found_->Audio.size(), found_->End, found_->Gaps.size(),
                 gap, proven_};
    found_->Gaps.push_back(gap);
    had_gap_ = true;
    stretch_poc_.reset();
  }

  void CountZerosTo(int64_t q) {
    if (q > zeros_to_) gap_zeros_ += CountZeros(zeros_to_, q);
    zeros_to_ = std::max(zeros_to_, q);
  }

  int64_t CountZeros(int64_t a, int64_t b) {
    int64_t at = 0, zeros = 0;
    if (a >= b) return 0;
    mp4ScanTables none;
    Error err = mp4ScanForward(
        f_, a, b, none, [](int64_t, bool*) { return Error(); }, &at, &zeros);
    return err.ok() ? zeros : 0;
  }

  // Whether q begins a run of samples that proves it a place to go on from:
  // a video unit that opens an access unit, or an AAC frame, then more
  // samples, kResyncSteps in all (or up to the end of the data).  The cheap
  // looks come first: most places are turned away by them.
  Error ProvesPlace(int64_t q, bool* hit, bool* on_video) {
    *hit = false;
    int steps = 0;
    uint64_t nal_size = 0;
    std::span<const uint8_t> head;
    Error err = NalHead(q, &nal_size, &head, nullptr);
    if (!err.ok()) return err;
    if (!head.empty()) {
      VideoWalker trial;
      uint64_t size = 0;
      NalVerdict v;
      err = TrialNal(q, resync_base_, &trial, &size, &v);
      if (!err.ok()) return err;
      if (v.video && v.starts_au && (!v.vcl || v.picture_start)) {
        err = Follow(q + static_cast<int64_t>(size), trial, kResyncSteps - 1, &steps);
        *hit = err.ok() && steps == kResyncSteps - 1;
        *on_video = true;
        if (!err.ok() || *hit) return err;
      }
    }
    if (!s_.HasAudio || s_.Fixed()) return Error();
    std::span<const uint8_t> bytes;
    err = window_.Peek(q, aacMaxFrameBytes(s_.Audio), &bytes);
    size_t size = 0;
    if (!err.ok() || !aacFrameMayBegin(s_.Audio, bytes) || !aacFrameFits(s_.Audio, bytes, &size)) {
      return err;
    }
    err = Follow(q + static_cast<int64_t>(size), resync_base_, kResyncSteps - 1, &steps);
    *hit = err.ok() && steps == kResyncSteps - 1;
    *on_video = false;
    return err;
  }

  // The unit at q, the first after a gap, opens its access unit for sure:
  // a delimiter, or a kind of unit this stream has only ever put first.
  bool OpensUnitsOnly(int64_t q) {
    VideoWalker trial;
    uint64_t size = 0;
    NalVerdict v;
    if (!TrialNal(q, resync_base_, &trial, &size, &v).ok() || !v.video) return false;
    return video_.Delimiter(v.type) || (first_kinds_[KindOf(v)] && !inner_kinds_[KindOf(v)]);
  }

  // A unit of this kind has opened a listed access unit (any, before one
  // was listed).
  bool OpensUnits(const NalVerdict& v) const {
    return units_listed_ == 0 || first_kinds_[KindOf(v)] || video_.Delimiter(v.type);
  }

  mp4ScanTables ScanTables() const {
    mp4ScanTables t;
    t.LengthSize = s_.LengthSize;
    // A unit after a gap is looked for up to four times the largest seen
    // (and 1 MiB): one larger is lost with its access unit, the walk goes
    // on from the next.
    t.MaxLength = std::max<uint64_t>(4 * largest_unit_, uint64_t{1} << 20);
    for (int b = 0; b < 0x80; b++) t.VideoHead[b] = units_listed_ == 0 || first_heads_[b];
    if (s_.HasAudio && !s_.Fixed()) {
      const bool any = std::none_of(audio_first_.begin(), audio_first_.end(), [](bool x) { return x; });
      for (int b = 0; b < 256; b++) t.AudioHead[b] = any || audio_first_[b];
    }
    return t;
  }

  const File& f_;
  mp4MediaWindow window_;
  int64_t start_, end_;
  const mp4Stream& s_;
  mp4Found* found_;
  VideoWalker video_;
  AccessUnitBuilder builder_;
  std::string why_video_, why_audio_;
  int64_t why_audio_at_ = -1;  // where no AAC frame began, for why_audio_

  OpenUnit au_;
  bool au_open_ = false;
  std::optional<OpenUnit> unproven_;  // the one open where the walk last stopped
  // What the listed samples showed of the stream.
  Kinds first_kinds_, inner_kinds_;
  std::array<bool, 256> first_heads_{};  // header bytes of units that opened one
  std::array<bool, 256> audio_first_{};  // first bytes of AAC frames
  bool one_slice_ = true;
  int64_t units_listed_ = 0;
  uint64_t largest_unit_ = 0;
  // The walker as of the last listed sample whose parameter sets changed,
  // and a copy of it to judge places after a gap with.
  VideoWalker proven_, resync_base_;
  bool ps_changed_ = false;
  bool pending_ps_ = false;  // the last unit taken is a parameter set that differs
  int64_t pending_ps_end_ = 0;

  // The gap being crossed: from gap_from_; its zeros counted up to zeros_to_.
  bool gap_open_ = false, had_gap_ = false;
  int64_t gap_from_ = 0, gap_zeros_ = 0, zeros_to_ = 0;
  int64_t floor_ = -1;     // places up to it were tried after this gap
  int64_t skip_au_ = -1;   // the access unit there is not listed
  bool resumes_ = false;   // the next picture listed follows a gap
  bool foreign_ = false;   // the stretch walked is another stream's
  // What the walk had before the last gap closed, to take back a stretch
  // that proves another stream's.
  struct Mark {
    size_t video, audio;
    int64_t end;
    size_t gaps;
    mp4Gap gap;
    VideoWalker proven;
  };
  std::optional<Mark> mark_;
  std::optional<int32_t> stretch_poc_;  // of the last picture listed since it
  // Samples of each track that lay back to back, for the pace of a stretch.
  int64_t video_end_ = -1, audio_end_ = -1;
  uint64_t video_run_ = 0, audio_run_ = 0, longest_video_ = 0, longest_audio_ = 0;
};

}  // namespace

uint64_t mp4AudioSamples(const std::vector<mp4FoundAudio>& audio) {
  uint64_t n = 0;
  for (const mp4FoundAudio& a : audio) n += mp4SamplesIn(a);
  return n;
}

uint64_t mp4VideoFrames(const std::vector<mp4FoundVideo>& video) {
  if (video.empty()) return 0;
  const int64_t span = video.back().Decode - video.front().Decode + 1;
  return std::max<uint64_t>(video.size(), static_cast<uint64_t>(std::max<int64_t>(span, 0)));
}

Error mp4FindSamples(const File& f, int64_t start, int64_t end, const mp4Stream& stream,
                     mp4Found* found, int64_t limit,
                     const std::function<void(int64_t)>& progress) {
  *found = mp4Found();
  found->End = found->Stop = start;
  const bool whole = limit <= 0 || limit >= end - start;
  const int64_t stop_at = whole ? end : start + limit;
  MediaWalk walk(f, start, end, stream, found);
  Error err = walk.Init();
  if (!err.ok()) return Errorf("the reference's parameter sets cannot be read: %w", err);
  int64_t pos = start, reported = -1, walked = 0;
  bool stuck = false;
  while (pos < stop_at) {
    bool taken = false;
    err = walk.Step(&pos, &taken);
    if (!err.ok()) return err;
    if (!taken) {
      err = walk.Resync(&pos, stop_at, progress, &taken);
      if (!err.ok()) return err;
      if (!taken) {
        stuck = true;
        break;
      }
    }
    if (progress && walk.WindowStart() != reported) {
      reported = walk.WindowStart();
      progress(pos - start);
    }
  }
  walked = stuck ? stop_at : std::min(pos, end);
  walk.Finish(stuck ? found->Stop : std::min(pos, end), walked, whole);
  return Error();
}

}  // namespace tavrel
