#include "crc.h"
#include "crcengine.h"

namespace crc {

using Crc16 = Engine<uint16_t, 0xA001>;

uint16_t crc16Update(uint16_t crc, const uint8_t* bytes, size_t count) {
  return Crc16::update(crc, bytes, count);
}

uint16_t crc16UpdateBytewise(uint16_t crc, const uint8_t* bytes, size_t count) {
  return Crc16::bytewise(crc, bytes, count);
}

uint16_t crc16UpdateRoute(Route route, uint16_t crc, const uint8_t* bytes, size_t count) {
  return Crc16::route(route, crc, bytes, count);
}

}  // namespace crc
