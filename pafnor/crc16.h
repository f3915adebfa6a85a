// The CRC-16 of LHA members: reflected polynomial 0xA001 (x^16 + x^15 + x^2
// + 1), register starting at 0, no final inversion.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pafnor {

// Continues `crc` over `count` bytes, eight at a time through sliced tables.
uint16_t crc16Update(uint16_t crc, const uint8_t* bytes, size_t count);

}  // namespace pafnor
