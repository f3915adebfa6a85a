#include "crc16.h"

#include <array>

namespace pafnor {
namespace {

// tables[0] is the byte-at-a-time table; tables[k][b] is the CRC of byte b
// followed by k zero bytes, so that eight bytes fold in one step.
struct Tables {
  std::array<std::array<uint16_t, 256>, 8> t;
  constexpr Tables() : t{} {
    for (unsigned b = 0; b < 256; ++b) {
      uint16_t r = static_cast<uint16_t>(b);
      for (int i = 0; i < 8; ++i) r = static_cast<uint16_t>(r & 1 ? (r >> 1) ^ 0xA001 : r >> 1);
      t[0][b] = r;
    }
    for (unsigned b = 0; b < 256; ++b)
      for (int k = 1; k < 8; ++k)
        t[k][b] = static_cast<uint16_t>(t[0][t[k - 1][b] & 0xFF] ^ (t[k - 1][b] >> 8));
  }
};
constexpr Tables kTables;

}  // namespace

uint16_t crc16Update(uint16_t crc, const uint8_t* p, size_t count) {
  const auto& t = kTables.t;
  while (count >= 8) {
    const uint16_t low = static_cast<uint16_t>(crc ^ (p[0] | p[1] << 8));
    crc = static_cast<uint16_t>(t[7][low & 0xFF] ^ t[6][low >> 8] ^ t[5][p[2]] ^ t[4][p[3]] ^
                                t[3][p[4]] ^ t[2][p[5]] ^ t[1][p[6]] ^ t[0][p[7]]);
    p += 8;
    count -= 8;
  }
  while (count-- > 0) crc = static_cast<uint16_t>(t[0][(crc ^ *p++) & 0xFF] ^ (crc >> 8));
  return crc;
}

}  // namespace pafnor
