// The CRC-16 of LHA members: reflected polynomial 0xA001 (x^16 + x^15 + x^2
// + 1), register starting at 0, no final inversion.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pafnor {

// Continues `crc` over `count` bytes by the fastest route this CPU has.
uint16_t crc16Update(uint16_t crc, const uint8_t* bytes, size_t count);

// One byte at a time from the 256-entry table, as the format describes it.
uint16_t crc16UpdateBytewise(uint16_t crc, const uint8_t* bytes, size_t count);

// Each route on its own, for the tests that compare the fast ones with the
// table: Sliced takes sixteen bytes a step through sliced tables; Folded
// needs 64 bytes and PCLMULQDQ (shorter runs, or a CPU without it, take
// Sliced).
enum class Crc16Route { Bytewise, Sliced, Folded };
uint16_t crc16UpdateRoute(Crc16Route route, uint16_t crc, const uint8_t* bytes, size_t count);
bool crc16RouteAvailable(Crc16Route route);

}  // namespace pafnor
