#include "crc.h"
#include "crcengine.h"

namespace crc {

using Crc32 = Engine<uint32_t, 0xEDB88320u>;

uint32_t crc32Update(uint32_t crc, const uint8_t* bytes, size_t count) {
  return Crc32::update(crc, bytes, count);
}

uint32_t crc32UpdateBytewise(uint32_t crc, const uint8_t* bytes, size_t count) {
  return Crc32::bytewise(crc, bytes, count);
}

uint32_t crc32UpdateRoute(Route route, uint32_t crc, const uint8_t* bytes, size_t count) {
  return Crc32::route(route, crc, bytes, count);
}

}  // namespace crc
