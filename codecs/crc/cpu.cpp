// Which folding routes this CPU can take, asked once.
#include "crc.h"
#include "crcengine.h"

namespace crc {

#if CRC_FOLDING

bool canFold() {
  static const bool available =
      __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
  return available;
}

bool canFoldWide() {
  static const bool available =
      canFold() && __builtin_cpu_supports("avx2") && __builtin_cpu_supports("vpclmulqdq");
  return available;
}

bool routeAvailable(Route route) {
  if (route == Route::Folded)
    return canFold();
  if (route == Route::FoldedWide)
    return canFoldWide();
  return true;
}

#else

bool routeAvailable(Route route) {
  return route == Route::Bytewise || route == Route::Sliced;
}

#endif

}  // namespace crc
