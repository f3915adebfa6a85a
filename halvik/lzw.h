// The LZW decoder of one GIF image: variable-width codes packed least
// significant bit first into the image's data sub-blocks, and the usual
// 4,096-entry string table.
//
// Every pixel value comes out as it would from the plain decoder that keeps
// only a prefix link and a last character per entry and re-walks the prefix
// chain for every character; this one gets there faster:
//
// - While every entry made since the last clear code links to an entry below
//   its own number (always so in sound data), each entry also keeps its
//   string's length, first character and its last characters in an 8-byte
//   tail, plus a link to the entry that ends where the tail begins. A string
//   is then written backwards into the output eight characters per link.
// - Damaged data can link an entry forwards (to a code not yet defined, or
//   to itself). From then until the next clear code strings are found by
//   walking the plain links; a chain that has not ended after 4,095 links
//   runs in a loop, and its code is taken as an entry without a string (one
//   character -1, as an unused entry gives).
// - Runs of ordinary codes (each making an entry that links backwards and
//   giving a string that fits the room left) are taken in one loop over
//   local copies of the state; any other code goes through the one-code
//   step once it has been read.
// - Codes are read as the plain decoder reads them, byte by byte, so that
//   `blockLeft` (16 bits, wrapping to 65,535 when a 0 length byte is read as
//   data) and the stream's position are the same when the image ends; the
//   run of ordinary codes loads eight bytes at a time inside a sub-block and
//   hands back those the plain decoder would not have read yet.
// - Once the data has ended and the bits left are zeros, every further code
//   is 0 and gives one pixel 0, so the rest of the image is zeros and
//   nothing more is read.
//
// Pixel values are kept modulo 256: the reader only ever stores them modulo
// 256, so the character -1 is kept as 0xFF and characters of root codes above
// 255 (minimum code sizes 9 to 11) as their low byte.
#pragma once

#include <cstdint>

#include "stream.h"

namespace halvik {

class GifLzw {
 public:
  static constexpr int kTableSize = 4096;
  static constexpr int kLargestRootBits = 11;  // codes are at most 12 bits wide

  // A decoder in its own fixed block, with room for `rowCapacity` pixels in
  // row(); the stream stands at the image's first sub-block length byte.
  // `rootBits` is 2 to 11. Null on failure, with *result ResultNoMemory or
  // ResultMemoryError.
  static GifLzw* create(int rootBits,
                        frame::InputStream& in,
                        uint32_t rowCapacity,
                        int16_t* result);

  // The next `count` pixel values into `out`, which must have 8 bytes of room
  // beyond `count`; the bytes there may be overwritten.
  void decode(uint8_t* out, uint32_t count);
  // The next `count` pixel values, dropped.
  void skip(uint32_t count);
  // True when every further pixel is 0 and no further code will be read.
  bool exhausted() const { return pendingPos_ == pendingEnd_ && (ended_ || zeroCodes_); }

  // Room for rowCapacity pixels and the 8 spare bytes decode() needs.
  uint8_t* row() { return rowBuffer_; }

  // Moves the stream past the rest of the image's data (to just after its 0
  // length byte, for data that ends as it should) and frees the decoder.
  void finish();

 private:
  // An entry of the string table. `prefix` and `suffix` are the plain
  // table; the rest is kept while the table is sound (see above).
  struct Entry {
    uint64_t tail;  // the string's last ((length - 1) % 8) + 1 characters, first in the low byte
    int16_t chunkPrefix;  // entry whose string ends where the tail starts, -1 for none
    uint16_t length;
    int16_t prefix;  // -1 for a one-character string or an unused entry
    uint8_t suffix;
    uint8_t first;
  };

  GifLzw() = default;
  void reset();
  uint32_t readCode();
  // Reads codes until one gives pixels: those go to out (when not null) up
  // to `count`, the rest of the string is kept pending. Answers the pixels
  // handed out (0 once the decoder is exhausted).
  uint32_t nextString(uint8_t* out, uint32_t count);
  // The same for a code already read.
  uint32_t takeCode(int code, uint8_t* out, uint32_t count);
  // Strings of sound data into out, up to `count` pixels, while they come
  // whole; answers the pixels written (see lzw.cpp).
  uint32_t decodeStrings(uint8_t* out, uint32_t count);
  void addEntry(int code);
  uint8_t firstCharWalked(int code) const;
  // Writes the string of `code` at `out` by the sound table; 8 spare bytes.
  void writeString(int code, uint8_t* out) const;
  // The string of `code` by the plain links into pending_, as its length.
  uint32_t walkString(int code);

  Entry table_[kTableSize];
  uint8_t pending_[kTableSize + 8];  // the rest of a string that did not fit
  uint32_t pendingPos_ = 0, pendingEnd_ = 0;

  frame::InputStream* in_ = nullptr;
  uint8_t* rowBuffer_ = nullptr;
  uint16_t handle_ = 0;
  int rootBits_ = 0;
  int clearCode_ = 0;
  int nextCode_ = 0;
  int previousCode_ = -1;
  int codeBits_ = 0;
  uint32_t codeMask_ = 0;
  uint16_t blockLeft_ = 0;
  int bitCount_ = 0;
  uint32_t bitBuffer_ = 0;
  bool ended_ = false;      // the end code has been read
  bool sound_ = true;       // no entry links forwards since the last reset
  bool zeroCodes_ = false;  // the data has ended and the bits left are zeros
};

}  // namespace halvik
