// The code tables of AAC's syntax: the Huffman codebooks (scale factors and
// the eleven spectral books) and the scale factor band layout of 1024-sample
// frames at each sampling rate.  Data only; aac.cpp decodes with them.

#ifndef TAVREL_CODEC_AAC_TABLES_H_
#define TAVREL_CODEC_AAC_TABLES_H_

#include <cstddef>
#include <cstdint>

namespace tavrel {

// One codeword of a codebook, listed by its index (the value it codes).
struct aacCode {
  uint8_t Length;  // bits
  uint32_t Code;   // the codeword, right-aligned
};

struct aacCodebook {
  const aacCode* Codes;
  uint16_t Count;
  uint8_t Dim;      // values per codeword: 4 or 2
  bool Unsigned;    // a sign bit follows for each non-zero value
  uint8_t Mod;      // values per dimension (index = base-Mod digits)
  int8_t Offset;    // subtracted from each digit for signed books
};

// Spectral codebooks 1..11; index 0 is unused.
extern const aacCodebook kAacSpectralBooks[12];
// The scale factor codebook (121 codes, index 60 = difference 0).
extern const aacCodebook kAacScalefactorBook;

// Band layout of one sampling rate: offsets of each band's first spectral
// line, with the total behind the last band.
struct aacBandLayout {
  const uint16_t* LongOffsets;
  uint8_t LongBands;
  const uint16_t* ShortOffsets;
  uint8_t ShortBands;
};

// By sampling-frequency index 0..12.
extern const aacBandLayout kAacBands[13];

}  // namespace tavrel

#endif  // TAVREL_CODEC_AAC_TABLES_H_
