// Builds MP4 boxes and whole recordings for tests, benchmarks and the sample
// writer.
//
// Two levels.  Box helpers return the bytes of one box (header included) and
// compose by nesting: Container("moov", {Mvhd(...), Container("trak", ...)}).
// RecordingPlan describes a recording the way the device writes it (ftyp
// "isom" + "qt  ", mdat, moov at the end); BuildRecording turns it into the
// head bytes, the moov bytes and their offsets, and WriteRecording writes it
// to disk with the media data as a hole, so that multi-gigabyte recordings
// cost nothing.  Every helper aborts on failure: these are test fixtures.

#ifndef TAVREL_TESTS_FIXTURE_H_
#define TAVREL_TESTS_FIXTURE_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "mp4/track.h"

namespace tavrel::test {

// ------------------------------------------------------------ generic boxes

// A box with an 8-byte header; a type shorter than 4 bytes is padded with
// spaces.
Bytes Box(std::string_view type, const Bytes& payload);
// The same box with the 16-byte header (size field 1, 64-bit size).
Bytes Box64(std::string_view type, const Bytes& payload);
// A box whose body is the concatenation of children.
Bytes Container(std::string_view type, const std::vector<Bytes>& children);
// A full box: version, 24-bit flags, then rest.
Bytes FullBox(std::string_view type, uint8_t version, uint32_t flags, const Bytes& rest);
// Concatenation.
Bytes Cat(const std::vector<Bytes>& parts);
// Big-endian 32-bit words, for quick payloads.
Bytes U32s(const std::vector<uint32_t>& words);

// ------------------------------------------------------------ specific boxes

Bytes Ftyp(std::string_view major = "isom", uint32_t minor = 0x200,
           const std::vector<std::string>& compat = {"isom", "iso2", "mp41", "qt  "});
// A free box with a body of n zero bytes.
Bytes Free(size_t n);
// Only the header of an mdat whose body has body_len bytes (16-byte header
// when the size does not fit in 32 bits).
Bytes MdatHeader(uint64_t body_len);

Bytes Mvhd(int version, uint32_t timescale, uint64_t duration, uint64_t creation = 0,
           uint64_t modification = 0, uint32_t next_track_id = 3);
Bytes Tkhd(int version, uint32_t track_id, uint64_t duration, uint32_t width = 0,
           uint32_t height = 0, bool audio = false);
// edts holding one elst (version 0) entry.
Bytes Edts(uint32_t segment_duration, int32_t media_time = 0);
Bytes Mdhd(int version, uint32_t timescale, uint64_t duration, uint64_t creation = 0,
           uint64_t modification = 0);
Bytes Hdlr(std::string_view handler, std::string_view name = "");
Bytes Vmhd();
Bytes Smhd();
Bytes Dinf();  // dinf/dref with one self-contained url entry

Bytes Stsd(const std::vector<Bytes>& entries);
// A visual sample entry: the 78 fixed bytes (width, height at 24-27), then
// children (hvcC, avcC, ...).
Bytes VisualEntry(std::string_view type, uint16_t width, uint16_t height,
                  const std::vector<Bytes>& children);
// Sound sample entry version 0, 1 or 2 (28, 44 or 64 fixed bytes; sample rate
// as 16.16 at bytes 24-27), then children (esds, ...).
Bytes SoundEntry(std::string_view type, int version, uint32_t sample_rate, uint16_t channels,
                 const std::vector<Bytes>& children);
Bytes Mp4a(uint32_t sample_rate, uint16_t channels = 2, int version = 0);  // with Esds
// esds of AAC-LC for the rate and channels.
Bytes Esds(uint32_t sample_rate, uint16_t channels);
Bytes HvcC(const Bytes& payload);
Bytes AvcC(const Bytes& payload);

// A plausible HEVC decoder configuration record for 3840x2160 Main profile
// with VPS, SPS and PPS arrays; level_idc goes into the header, the VPS and
// the SPS.  avg_frame_rate (frames per 256 s) and constant_frame_rate as
// stored; 0 means undeclared.
Bytes HvcCPayload(uint8_t level_idc = 153, uint16_t avg_frame_rate = 0,
                  uint8_t constant_frame_rate = 0);
// Parameter sets of that record, as stored (escaped).
Bytes HevcVps(uint8_t level_idc);
Bytes HevcSps(uint8_t level_idc);
Bytes HevcPps();
// An AVC configuration record for 1920x1080 High profile.
Bytes AvcCPayload();

Bytes Stts(const std::vector<mp4SttsRun>& runs);
Bytes SttsOf(const std::vector<uint32_t>& deltas);  // runs from durations
Bytes Stsz(const std::vector<uint32_t>& sizes);
Bytes StszConst(uint32_t size, uint32_t count);
Bytes Stss(const std::vector<uint32_t>& sync_samples);  // 1-based
struct StscEntry {
  uint32_t first_chunk;  // 1-based
  uint32_t samples_per_chunk;
  uint32_t desc_index = 1;
};
Bytes Stsc(const std::vector<StscEntry>& entries);
Bytes Stco(const std::vector<uint64_t>& offsets);  // values must fit 32 bits
Bytes Co64(const std::vector<uint64_t>& offsets);
Bytes Ctts(const std::vector<std::pair<uint32_t, uint32_t>>& runs);  // count, offset
// udta holding a meta (hdlr "mdir", empty ilst), as recorders leave it.
Bytes Udta();

// ---------------------------------------------------------------- recordings

// Sum of durations or sizes.
uint64_t Sum(const std::vector<uint32_t>& v);

struct RecordingPlan {
  // "hvc1", "hev1", "avc1" (or any other entry type), or "" for no video.
  std::string video_codec = "hvc1";
  uint32_t video_timescale = 1000;
  std::vector<uint32_t> video_deltas;  // one per sample
  // One per sample; empty: 60000 bytes, key frames 240000.
  std::vector<uint32_t> video_sizes;
  // 1-based key frames; empty: every gop-th sample from the first.
  std::vector<uint32_t> video_sync;
  uint32_t gop = 60;
  std::vector<std::pair<uint32_t, uint32_t>> video_ctts;  // none when empty
  // Payload of the hvcC (hvc1/hev1) or avcC (avc1/avc3); empty: the
  // device's HvcCPayload(123) (level 4.1, frame rates undeclared) or
  // AvcCPayload().
  Bytes codec_config;
  bool codec_config_box = true;  // false: the entry has no hvcC/avcC
  uint16_t width = 3840, height = 2160;

  bool audio = true;
  uint32_t audio_sample_rate = 48000;  // in the mp4a entry
  uint32_t audio_timescale = 48000;    // in the mdhd
  std::vector<uint32_t> audio_deltas;
  std::vector<uint32_t> audio_sizes;  // empty: 768 bytes each
  int mp4a_version = 0;

  int mvhd_version = 0;
  int mdhd_version = 0;
  uint32_t movie_timescale = 1000;
  uint64_t creation_time = 0, modification_time = 0;
  bool edit_lists = true;
  // Media time of the edit (in the track's timescale); -1 is an empty edit.
  int32_t video_media_time = 0, audio_media_time = 0;
  bool udta = true;
  std::vector<Bytes> extra_moov;    // appended inside the moov
  std::vector<Bytes> before_mdat;   // between ftyp and mdat
  std::vector<Bytes> after_moov;    // behind the moov (the file's tail);
                                    // at the very end with moov_first
  bool moov_first = false;          // ftyp, moov, before_mdat, mdat
  std::vector<std::string> compat = {"isom", "iso2", "mp41", "qt  "};
  std::string major = "isom";
  uint32_t video_chunk = 30;  // samples per chunk
  uint32_t audio_chunk = 47;
};

// Realistic device recording of the given length: 59.94 fps HEVC at 3840x2160
// in a 1000 Hz video timescale (16/17 ms durations with a zero-duration
// sample now and then), AAC at 48 kHz stored in a 90000 Hz timescale with
// jittery frame durations, an hvcC declaring level 4.1 with undeclared frame
// rates.  Deterministic for a seed.
RecordingPlan DeviceRecording(double seconds, uint32_t seed = 1);
// A small clean recording: 10 video samples of 1001 ticks at 60000 Hz and 10
// AAC frames of 1024 ticks at 48 kHz.
RecordingPlan SmallRecording();
// 300 frames at 29.97 fps (10.01 s in a 30000 Hz timescale) in which frame 5
// has duration 0 and frame 6 carries its time, and 470 AAC frames at 48 kHz;
// creation times set and a udta present, so its only defect is the zero.
RecordingPlan OneZeroRecording();

struct Recording {
  Bytes head;          // everything before the media data body (moov too when moov_first)
  Bytes moov;          // the moov box
  Bytes tail;          // bytes after the moov
  uint64_t mdat_off = 0;
  uint64_t mdat_body_len = 0;
  uint64_t moov_off = 0;
  uint64_t file_size = 0;
};

Bytes BuildMoov(const RecordingPlan& plan, uint64_t media_start);
Recording BuildRecording(const RecordingPlan& plan);
// The whole file in memory, the media data as zeros; for small recordings.
Bytes RecordingBytes(const RecordingPlan& plan);
// Writes the file; the media data is left as a hole (sparse where the file
// system allows).  Returns what was written.
Recording WriteRecording(const std::string& path, const RecordingPlan& plan);
// The journal an earlier build wrote before it cut the recording at off and
// wrote payload there (56-byte header, then the payload).
Bytes V1JournalImage(int64_t off, const Bytes& payload);
// Writes the recording (its index at the end), then the first half of
// new_moov over its index, as an in-place rewrite cut short leaves it: the
// file keeps its length, or first grows by the end of a longer new index.
// Returns what WriteRecording wrote.
Recording WriteHalfWritten(const std::string& path, const RecordingPlan& plan,
                           const Bytes& new_moov);
// Offset in a moov's bytes of its n-th trak (0-based).
uint64_t TrakOffset(const Bytes& moov, size_t n);
// Writes bytes at an offset of an existing or new file, extending it.
void WriteAtOrDie(const std::string& path, uint64_t off, const Bytes& data);
// Sets a file's size (extending with a hole).
void ResizeOrDie(const std::string& path, uint64_t size);

// ---------------------------------------------------------- parsed trees

// The single box that b holds, or null when it holds none or several.
mp4AtomPtr ParseOne(const Bytes& b);
// The types of a list of boxes, in order.
std::vector<std::string> Types(const mp4AtomList& list);
// Bytes of a tree held in memory: what a file record costs beyond its
// bookkeeping.
uint64_t HeldBytes(const mp4Atom& a);

}  // namespace tavrel::test

#endif  // TAVREL_TESTS_FIXTURE_H_
