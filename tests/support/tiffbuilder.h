// Small TIFF files made byte by byte for the Kelvra tests, and the plain LZW
// decoder that the module's fast one is checked against.
#pragma once

#include <cstdint>
#include <vector>

#include "files.h"

namespace testing_support {

// One IFD entry: the values are written with the type's size; those that do
// not fit the 4-byte value field go behind the IFD.
struct TiffField {
  uint16_t tag;
  uint16_t type;  // 1 BYTE, 3 SHORT, 4 LONG, ...
  std::vector<uint32_t> values;
};

// A TIFF with one IFD (at offset 8) holding `fields` in the order given. The
// `strips` are stored after the header and, unless `fields` names tag 273
// already, StripOffsets and StripByteCounts (LONG) are added for them.
Bytes tiffFile(bool bigEndian, std::vector<TiffField> fields, const std::vector<Bytes>& strips);

// Codes of the given widths packed most significant bit first.
struct LzwCode {
  uint16_t code;
  int width;
};
Bytes packLzwCodes(const std::vector<LzwCode>& codes);

// The first `count` bytes of a TIFF LZW strip decoded the plain way: a
// prefix and a suffix per entry, the first byte of each string at once and
// every further byte by walking the chain again. Bytes past the end of
// `data` are zeros. A first code that is not a clear code ends the strip,
// and a chain that has not ended after 4,096 links counts as an unused
// entry (the byte 0xFF).
Bytes plainTiffLzw(const Bytes& data, size_t count);

// A baseline JPEG stream taken apart for a JPEG-compressed TIFF
// (compression 6): its tables by table number (64 quantisation factors of 8
// bits; 16 code counts and the symbols), the restart interval, the frame's
// components and the entropy-coded data between the scan header and the
// end marker, restart markers included. False for a stream that is not one
// sequential, 8-bit, single-scan picture with 8-bit quantisation tables.
struct JpegParts {
  struct Component {
    uint8_t h, v, quant, dc, ac;
  };
  Bytes quant[4], dc[4], ac[4];
  uint16_t restartInterval = 0;
  uint16_t width = 0, height = 0;
  std::vector<Component> components;
  Bytes entropy;
};
bool splitJpeg(const Bytes& jpeg, JpegParts* parts);

}  // namespace testing_support
