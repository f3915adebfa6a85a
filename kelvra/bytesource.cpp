#include "bytesource.h"

#include <algorithm>

namespace kelvra {
void PlainSource::read(uint8_t* out, uint32_t count) {
  in_.readHuge(out, count);
  if (reverseBits_)
    for (uint32_t i = 0; i < count; ++i) out[i] = kReversedBits.table[out[i]];
}

// Bytes wholly in the stream's buffer, unchanged, are handed out in place.
const uint8_t* PlainSource::take(uint32_t count) {
  if (reverseBits_ || in_.bufferedCount() < 0 || static_cast<uint32_t>(in_.bufferedCount()) < count) return nullptr;
  const uint8_t* p = in_.buffered();
  in_.skipBuffered(static_cast<int32_t>(count));
  return p;
}

// Moves over the bytes as reading them would: once the data has run out,
// every further byte is a 0 that changes nothing, so the skip stops there.
void PlainSource::skip(uint64_t count) {
  while (count > 0 && in_.status == 0) {
    const int32_t buffered = in_.bufferedCount();
    if (buffered == 0) {
      in_.readByte();
      --count;
      continue;
    }
    const uint64_t n = std::min<uint64_t>(count, static_cast<uint64_t>(buffered));
    in_.skipBuffered(static_cast<int32_t>(n));
    count -= n;
  }
}

}  // namespace kelvra
