// The LZW source of compression 5: 9- to 12-bit codes packed most
// significant bit first, clear code 256, end-of-information code 257, the
// code width growing one code early (to 10 bits when the next free entry is
// 511, to 11 at 1,023, to 12 at 2,047), no entry added once the table holds
// 4,096.
//
// The bytes are those of the plain decoder, which keeps only a prefix link
// and a suffix per entry, hands out the first byte of each string at once
// and each further byte by walking the chain again from the code; this one
// gets there in time linear in the output:
//
// - While every entry made since the last clear links to an entry below its
//   own number (always so in sound data), each entry also keeps its string's
//   length and first byte, and a string is written backwards in one walk.
// - Damaged data can link an entry forwards (to a code not yet defined, or
//   to itself). Until the next clear code strings are then found by walking
//   the plain links; a walk that has not ended after 4,096 links runs in a
//   loop, and its code is taken as an entry without a string (the one byte
//   0xFF that an unused entry gives).
// - A strip whose first code is not a clear code (there is no previous
//   string to build on), like one that has met its end-of-information code,
//   gives zeros from there on.
// - Codes are read byte by byte exactly as the plain decoder reads them, so
//   the stream's position and status are the same. Once the data has ended
//   and the bits held are zeros, every further code is 0 and every further
//   byte 0, so nothing more is decoded.
// - Strings are decoded into a window of the strip's recent output and
//   handed out from there. While the table is sound, an entry also keeps
//   where its string stands in the window: the previous code's string
//   followed by the first byte of the next, which is exactly what was
//   written there. A string is then one copy from earlier output; an entry
//   whose string has left the window (or was never written as such) is
//   walked as above.
#pragma once

#include <cstdint>

#include "bytesource.h"

namespace kelvra {

class LzwSource final : public ByteSource {
 public:
  static constexpr int kTableSize = 4096;

  LzwSource();
  // A fresh strip at the stream's position. `reverseBits` reads every byte
  // of the data with its bits in reverse order (fill order 2).
  void start(frame::InputStream& in, bool reverseBits);

  void read(uint8_t* out, uint32_t count) override;
  void skip(uint64_t count) override;
  // A short strip decodes the zero bytes past the end of the data; it is
  // not reported.
  int16_t readStatus() const override { return 0; }

 private:
  static constexpr uint32_t kWindowBytes = 1u << 17;
  // Bytes kept when the window moves on: more than the longest string, so
  // that the previous code's string is always still there.
  static constexpr uint32_t kKeep = 2 * kTableSize;

  void resetTable();
  uint32_t readCode();
  bool exhausted() const;
  // Moves the window on when it is full (everything in it handed out).
  void makeRoom();
  // One code the general way (clear and end codes, damaged tables, a full
  // table): its bytes go into the window. False once the strip has ended.
  bool slowCode();
  // The common case in a tight loop: codes of a sound table that is not
  // full, bits taken straight from the stream's buffer (consumed exactly as
  // readCode would), until `want` bytes wait in the window or the window is
  // full. Stops before any other code, which slowCode then reads. The bytes
  // decoded.
  uint32_t fastCodes(uint32_t want);
  int16_t firstByteWalked(int code) const;
  uint32_t lengthWalked(int code) const;  // 0 for a chain that loops
  uint32_t writeString(int code, uint8_t* out) const;

  // The bytes of the byte codes stand at the start of window_, each at its
  // own value; decoded strings follow from kBase on.
  static constexpr uint32_t kBase = 256 + 32;

  int16_t prefix_[kTableSize];
  int16_t suffix_[kTableSize];
  // Kept while sound_: the string's window position (-1: walk it; its
  // first byte there is the string's first) and length.
  int32_t offset_[kTableSize];
  uint16_t length_[kTableSize];
  uint32_t readPos_ = kBase, windowEnd_ = kBase;  // handed out up to; decoded up to
  int32_t previousStart_ = -1;  // where the previous code's string begins; -1: not as such
  uint8_t window_[kBase + kWindowBytes + kTableSize + 64];

  frame::InputStream* in_ = nullptr;
  int nextCode_ = 258;
  int previousCode_ = -1;
  int codeWidth_ = 9;
  int widthLimit_ = 510;
  uint32_t bitBuffer_ = 0;  // the last bytes read; the low bitsLeft_ bits are unread
  int bitsLeft_ = 0;
  bool reverseBits_ = false;
  bool ended_ = false;
  bool sound_ = true;
};

}  // namespace kelvra
