// Reflected CRCs of the archive formats, each by four routes that give the
// same register: a byte table as the formats describe it, slicing sixteen
// bytes a step, and folding with carry-less multiplication on 128-bit and on
// 256-bit registers where the CPU has it. The registers here are the raw
// running ones: any start value or final inversion is the caller's.
#pragma once

#include <cstddef>
#include <cstdint>

namespace crc {

// Each route on its own, for the tests that compare the fast ones with the
// table: Folded needs 64 bytes and PCLMULQDQ, FoldedWide 128 bytes and
// VPCLMULQDQ with AVX2; shorter runs, or a CPU without them, take Sliced.
enum class Route { Bytewise, Sliced, Folded, FoldedWide };
bool routeAvailable(Route route);

// ZIP's CRC-32 (ISO 3309): reflected polynomial 0xEDB88320.
uint32_t crc32Update(uint32_t crc, const uint8_t* bytes, size_t count);
uint32_t crc32UpdateBytewise(uint32_t crc, const uint8_t* bytes, size_t count);
uint32_t crc32UpdateRoute(Route route, uint32_t crc, const uint8_t* bytes, size_t count);

// LHA's CRC-16 (the one of ARC): reflected polynomial 0xA001, that is
// x^16 + x^15 + x^2 + 1.
uint16_t crc16Update(uint16_t crc, const uint8_t* bytes, size_t count);
uint16_t crc16UpdateBytewise(uint16_t crc, const uint8_t* bytes, size_t count);
uint16_t crc16UpdateRoute(Route route, uint16_t crc, const uint8_t* bytes, size_t count);

}  // namespace crc
