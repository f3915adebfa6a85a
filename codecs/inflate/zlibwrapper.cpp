#include "zlibwrapper.h"

namespace flate {

bool zlibHeaderValid(uint8_t cmf, uint8_t flg) {
  return (cmf & 15) == 8 && (cmf >> 4) <= 7 && (flg & 0x20) == 0 && (cmf * 256u + flg) % 31 == 0;
}

}  // namespace flate
