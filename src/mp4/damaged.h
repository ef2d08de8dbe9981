// Recordings cut short: a file-type box, perhaps padding boxes, then media
// data, and no index because the recorder never got to write it.
//
// mp4ReadDamaged reads the head of a file and says whether it is such a
// recording and where its media data begins.  The media box's size field is
// not trusted: a power loss leaves it 0, a placeholder, or stale.  A file
// whose index can be found is not damaged, whatever else is wrong with it.

#ifndef TAVREL_MP4_DAMAGED_H_
#define TAVREL_MP4_DAMAGED_H_

#include <cstdint>
#include <string>

#include "base/error.h"
#include "platform/fs.h"

namespace tavrel {

struct mp4Damaged {
  int64_t FileSize = 0;
  int64_t MdatOff = 0;     // the media box's header
  int64_t MdatHeader = 8;  // 8, or 16 for a 64-bit size
  int64_t DataStart = 0;   // MdatOff + MdatHeader
  uint64_t StoredSize = 0; // what the size field says (0: to the end)
  std::string MajorBrand;
  bool DeviceBrands = false;  // isom with "qt  " among the compatible brands
};

enum class mp4HeadKind {
  kDamaged,   // no index: *d describes the media data
  kIntact,    // a top-level index is there
  kOther,     // not a recording of this layout; *why says what is missing
};

// Reads the boxes at the head of f.  Errors are read failures only.
Error mp4ReadDamaged(const File& f, mp4Damaged* d, mp4HeadKind* kind, std::string* why);

// One of the device's recordings (its brands) with media data and no index:
// what every command calls cut short.  *d describes its media; false also
// when the head cannot be read.
bool mp4IsCutShort(const File& f, mp4Damaged* d);

// The brands of the device's recordings ("isom" with "qt  " among the
// compatible ones), from an ftyp payload.
bool mp4DeviceBrands(const uint8_t* payload, size_t n);

}  // namespace tavrel

#endif  // TAVREL_MP4_DAMAGED_H_
