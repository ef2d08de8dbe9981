// What a rescue changed, kept in the index it wrote, so that the rescue can
// be taken back byte for byte (rescue --undo) or done again (--redo), and
// check can say that the index was rebuilt.
//
// A uuid box, the last child of moov, of the user type kMp4RescueUuid:
// players and other readers skip a uuid box whose type they do not know,
// and optimize keeps every box it does not rewrite.  Its body, after the
// 16-byte user type (big-endian):
//    0   1  version (1)
//    1   3  flags (0)
//    4   8  the file's length before the rescue
//   12   8  the start of the media walked
//   20   8  its end
//   28   8  video samples indexed
//   36   8  audio samples indexed
//   44   2  number of edits n (at most kMp4MaxEdits - 1)
//   46      per edit: offset (8), length k (2), its k bytes before, its k bytes after
//  ...      the reference's file name: length (2), UTF-8
//  ...      the version of tavrel that wrote it: length (2), text
// Everything from the old length on is the index the rescue appended;
// outside the edits no byte before it changed.

#ifndef TAVREL_MP4_RESCUE_RECORD_H_
#define TAVREL_MP4_RESCUE_RECORD_H_

#include <cstdint>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "mp4/atom.h"

namespace tavrel {

extern const uint8_t kMp4RescueUuid[16];

struct mp4RecordEdit {
  int64_t Off = 0;
  Bytes Old;  // before the rescue
  Bytes New;  // as the rescue left them
};

struct mp4RescueRecord {
  int64_t LenBefore = 0;
  int64_t MediaStart = 0;
  int64_t MediaEnd = 0;
  uint64_t VideoSamples = 0;
  uint64_t AudioSamples = 0;
  std::vector<mp4RecordEdit> Edits;  // ascending
  std::string Reference;             // the reference's file name
  std::string Tool;                  // "1.0.2"
};

// The whole uuid box.
Bytes mp4RescueRecordBox(const mp4RescueRecord& r);
// The record of moov, when it holds one that decodes; false otherwise.
bool mp4FindRescueRecord(const mp4Atom& moov, mp4RescueRecord* r);
// Adds box as the last child of the serialized moov box at the start of
// moov (its size field, 32- or 64-bit, grows by the box's size).
Error mp4AppendToMoov(const Bytes& box, Bytes* moov);

}  // namespace tavrel

#endif  // TAVREL_MP4_RESCUE_RECORD_H_
