/*
 * Copies a block's rows straight from the stream into the bottom-up pixel block, turning each
 * colour pixel into blue, green, red order.
 */
#include "rawblock.h"

namespace surint {

int16_t RawBlock::decode(frame::BitStream& in, uint8_t* bits, const frame::Progress& progress) {
  BlockGeometry g;
  int16_t result = prepare(in, false, progress, &g);
  if (result != ResultOk) return result;
  const int32_t height = picture->height;
  int32_t k = 0;
  for (; k < g.rows; ++k) {
    // A stop leaves k below g.rows, which finish turns into ResultCancelled; rows not reached keep
    // the zeros decodePicture created the block with.
    if (k % 4 == 0 && progress.report(static_cast<int16_t>(k), g.total)) break;
    uint8_t* row = g.row(bits, height, k);
    switch (g.depth) {
      case 8:
        in.readHuge(row, g.units);
        break;
      case 24:
        in.readHuge(row, 3 * g.units);
        // The row was read in place, so only the outer two bytes of each pixel change places.
        for (uint32_t i = 0; i < g.units; ++i, row += 3) {
          const uint8_t red = row[0];
          row[0] = row[2];
          row[2] = red;
        }
        break;
      default:
        for (uint32_t i = 0; i < g.units; ++i, row += 3) {
          const uint16_t w = bigEndian ? in.readWordBE() : in.readWordLE();
          // Five bits go to the top of each byte, so 31 becomes 248, not 255; bit 0 of the word is
          // dropped.
          row[0] = static_cast<uint8_t>(((w >> 1) & 31) << 3);
          row[1] = static_cast<uint8_t>(((w >> 11) & 31) << 3);
          row[2] = static_cast<uint8_t>(((w >> 6) & 31) << 3);
        }
        break;
    }
  }
  return finish(g, k, progress);
}

}  // namespace surint
