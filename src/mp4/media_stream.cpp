/*
 * Distils a parsed reference recording into one mp4Stream, the description that the media walk
 * follows. Video comes first and is required: its sample entry picks the AVC or HEVC parser, which
 * yields the NAL length size, while the raw configuration is kept for the walk to parse again.
 * Audio is optional; mp4a takes its configuration from esds, and other formats must pass the check
 * for uniform samples, whose usual chunk sizes are then tallied from the sample tables. Rates that
 * cannot be found stay 0, and the walk then skips its pace check.
 */
#include "mp4/media_stream.h"

#include <algorithm>
#include <map>
#include <optional>

#include "base/text.h"
#include "codec/avc.h"
#include "codec/hevc.h"
#include "mp4/probe.h"

namespace tavrel {

namespace {

const mp4Atom* Child(const mp4Atom* entry, std::string_view type) {
  return entry == nullptr ? nullptr : entry->Find(type);
}

// The chunk sizes (in samples) of a track, the most frequent first; at most
// kMostPieces of them.
constexpr size_t kMostPieces = 8;
std::vector<uint32_t> ChunkSizes(const mp4Track& t, uint32_t sample_bytes) {
  const mp4Atom* stsc = Find(static_cast<const mp4Atom*>(t.Trak), "mdia/minf/stbl/stsc");
  const mp4Atom* stco = Find(static_cast<const mp4Atom*>(t.Trak), "mdia/minf/stbl/stco");
  // Only the chunk count is read, and it sits at the same place in both tables, so the width of
  // the offsets does not matter.
  if (stco == nullptr) stco = Find(static_cast<const mp4Atom*>(t.Trak), "mdia/minf/stbl/co64");
  if (stsc == nullptr || stco == nullptr || stsc->Payload.size() < 8 || stco->Payload.size() < 8) {
    return {};
  }
  const uint8_t* p = stsc->Payload.data();
  // The stored count is capped by what the payload holds after its 8 header bytes: 32 bytes hold
  // at most 2 entries of 12.
  const uint64_t entries = std::min<uint64_t>(GetU32(p + 4), (stsc->Payload.size() - 8) / 12);
  const uint64_t chunks = GetU32(stco->Payload.data() + 4);
  std::map<uint32_t, uint64_t> seen;  // samples a chunk -> chunks
  for (uint64_t i = 0; i < entries; i++) {
    const uint64_t first = GetU32(p + 8 + 12 * i);
    // An entry holds until the next one's first chunk, and the last until the final chunk. Chunks
    // count from 1, so with 5 chunks, entries starting at 1 and 5 cover 4 chunks and 1.
    const uint64_t next = i + 1 < entries ? GetU32(p + 8 + 12 * (i + 1)) : chunks + 1;
    const uint32_t samples = GetU32(p + 12 + 12 * i);
    const uint64_t bytes = uint64_t{samples} * sample_bytes;
    // The walk stores a piece's bytes in 32 bits, and next - first is unsigned, so entries out of
    // order would wrap to a huge count.
    if (samples == 0 || bytes > UINT32_MAX || next <= first) continue;
    seen[samples] += next - first;
  }
  std::vector<std::pair<uint64_t, uint32_t>> by_count;
  for (auto [samples, n] : seen) by_count.push_back({n, samples});
  // The map yields sizes in ascending order, so among equal counts the smaller size stays first.
  std::stable_sort(by_count.begin(), by_count.end(),
                   [](const auto& x, const auto& y) { return x.first > y.first; });
  std::vector<uint32_t> out;
  for (size_t i = 0; i < by_count.size() && i < kMostPieces; i++) out.push_back(by_count[i].second);
  return out;
}

// Audio whose samples all have one size and one duration.
Error FixedAudioOf(const mp4Track& audio, mp4Stream* s) {
  const uint32_t bytes = audio.Sizes.empty() ? 0 : audio.Sizes[0];
  bool one_size = bytes != 0;
  for (uint32_t size : audio.Sizes) {
    if (!one_size) break;
    one_size = size == bytes;
  }
  // A single run means one duration throughout.
  if (!one_size || audio.Runs.size() != 1 || audio.Runs[0].Delta == 0) {
    return Errorf("the reference's audio (%q) is neither AAC nor made of samples of one size", s->AudioFormat);
  }
  s->FixedBytes = bytes;
  s->FixedDelta = audio.Runs[0].Delta;
  s->FixedPieces = ChunkSizes(audio, bytes);
  // The walk takes the largest of these sizes without checking for an empty list.
  if (s->FixedPieces.empty()) return Error::New("the reference's audio chunk table cannot be read");
  return Error();
}

}  // namespace

// Fields are filled as the checks pass, so after an error the stream may be half set.
Error mp4StreamOf(const mp4File& ref, mp4Stream* s) {
  *s = mp4Stream();
  const mp4Track* video = ref.Track("video");
  if (video == nullptr) return Error::New("the reference has no video track");
  const mp4Atom* entry = video->SampleEntry();
  if (entry == nullptr) return Error::New("the reference's video track has no sample entry");
  s->VideoFormat = entry->Typ;
  const mp4Atom* config = nullptr;
  if (entry->Typ == "avc1") {
    config = Child(entry, "avcC");
  } else if (entry->Typ == "hvc1" || entry->Typ == "hev1") {
    config = Child(entry, "hvcC");
  } else {
    return Errorf("the reference's video (%q) is none of hvc1, hev1 and avc1", entry->Typ);
  }
  if (config == nullptr) return Errorf("the reference's %s entry has no decoder configuration", entry->Typ);
  s->VideoConfig.assign(config->Payload.begin(), config->Payload.end());
  if (entry->Typ == "avc1") {
    AvcConfig c;
    Error err = AvcConfigParse(s->VideoConfig, &c);
    if (!err.ok()) return Errorf("the reference's avcC cannot be read: %w", err);
    s->LengthSize = c.length_size;
  } else {
    mp4HvcCInfo info;
    std::vector<mp4HvcCNal> nals;
    Error err = mp4HvcCParse(s->VideoConfig, &info, &nals);
    if (!err.ok()) return Errorf("the reference's hvcC cannot be read: %w", err);
    s->LengthSize = info.LengthSize;
  }
  // The frame time is the rate inverted: 30000/1001 gives about 0.0334 seconds.
  if (std::optional<mp4FrameRate> rate = mp4SnapRate(mp4ProbeTrack(*video).FPS)) {
    s->FrameSeconds = static_cast<double>(rate->Den) / static_cast<double>(rate->Num);
  }
  const mp4Track* audio = ref.Track("audio");
  if (audio == nullptr) return Error();
  const mp4Atom* a = audio->SampleEntry();
  if (a == nullptr) return Error::New("the reference's audio track has no sample entry");
  s->HasAudio = true;
  s->AudioFormat = a->Typ;
  if (a->Typ != "mp4a") {
    Error err = FixedAudioOf(*audio, s);
    if (err.ok() && audio->Timescale != 0) {
      s->AudioSeconds = static_cast<double>(s->FixedDelta) / audio->Timescale;
    }
    return err;
  }
  const mp4Atom* esds = Child(a, "esds");
  if (esds == nullptr || esds->Payload.size() < 4) return Error::New("the reference's mp4a entry has no esds");
  // The first 4 payload bytes are the box's version and flags, not part of the descriptors.
  Error err = aacConfigFromEsds(std::span<const uint8_t>(esds->Payload).subspan(4), &s->Audio);
  if (!err.ok()) return Errorf("the reference's audio configuration cannot be read: %w", err);
  if (s->Audio.SampleRate != 0) {
    // For example, 1024 samples at 48000 Hz last about 0.0213 seconds.
    s->AudioSeconds = static_cast<double>(s->Audio.FrameSamples) / s->Audio.SampleRate;
  }
  return Error();
}

}  // namespace tavrel
