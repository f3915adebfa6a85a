// Deflate for the tests: a deliberately plain reference decoder that the
// module's fast inflate is checked against on varied and damaged streams,
// and a writer of deflate blocks made to order (fixed, dynamic with chosen
// code lengths, stored), for the cases no ordinary compressor produces.
#pragma once

#include <cstdint>
#include <vector>

#include "zipencoders.h"
#include "zipwriter.h"

namespace testing_support {

// GETFILE's rules, decoded one bit at a time: codes by canonical search,
// output beyond `originalSize` discarded (decoding goes on to the final
// block), bytes before the start read as 0, an incomplete distance code
// taken but an incomplete literal/length code refused (a single code of
// length 1 excepted), symbols 286, 287 and distances 30, 31 invalid, a bit
// taken past the end of the data a failure, and at the end originalSize
// bytes with the recorded CRC-32.
struct InflateOutcome {
  int16_t result = 0;
  Bytes output;  // originalSize bytes when result is ResultOk
};
InflateOutcome inflateReference(const Bytes& stream, uint32_t originalSize, uint32_t crc);

// Deflate blocks symbol by symbol.
class DeflateWriter {
 public:
  void stored(const Bytes& data, bool final);
  void fixed(const std::vector<LzToken>& tokens, bool final);
  // Code lengths from the tokens' frequencies unless given; `literalLengths`
  // may leave out symbols the tokens do not use, or describe a code that is
  // incomplete or over-subscribed. With `useRepeats` the lengths go out with
  // the repeat codes 16, 17 and 18 where they can.
  void dynamic(const std::vector<LzToken>& tokens,
               bool final,
               std::vector<uint8_t> literalLengths = {},
               std::vector<uint8_t> distanceLengths = {},
               bool useRepeats = true);
  ZipBitWriter& bits() { return bits_; }
  const Bytes& bytes() const { return bits_.bytes(); }

  // Symbols of the deflate alphabet for a match.
  static unsigned lengthSymbol(uint32_t length, unsigned* extraBits, uint32_t* extra);
  static unsigned distanceSymbol(uint32_t distance, unsigned* extraBits, uint32_t* extra);

 private:
  void codes(const std::vector<LzToken>& tokens,
             const std::vector<uint8_t>& literalLengths,
             const std::vector<uint8_t>& distanceLengths);
  ZipBitWriter bits_;
};

// Code lengths of at most `longest` bits for the symbols with a nonzero
// frequency (0 for the others); a lone symbol gets length 1.
std::vector<uint8_t> deflateLengths(const std::vector<uint32_t>& frequencies, unsigned longest);

}  // namespace testing_support
