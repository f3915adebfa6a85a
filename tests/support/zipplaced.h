// Whether a ZIP input says where it begins in its archive: an end record
// (from the end backwards, as far as the longest comment reaches) whose
// central directory is found in the input itself, counted back from the
// record by the directory's size or at the offset the record gives, or
// which lists no entries. A memory image that starts at a member and has
// no such record cannot tell which central entry is the member's.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ziptest {

inline bool directoryPlaced(const uint8_t* data, size_t size) {
  auto le = [&](size_t at, int bytes) {
    uint32_t v = 0;
    for (int i = bytes - 1; i >= 0; --i)
      v = v << 8 | data[at + i];
    return v;
  };
  auto central = [&](uint64_t at) {
    return at + 4 <= size && data[at] == 'P' && data[at + 1] == 'K' && data[at + 2] == 1 &&
           data[at + 3] == 2;
  };
  constexpr size_t kRecord = 22, kReach = kRecord + 65535;
  if (size < kRecord)
    return false;
  for (size_t p = size - kRecord + 1; p-- > 0 && size - p <= kReach;) {
    if (data[p] != 'P' || data[p + 1] != 'K' || data[p + 2] != 5 || data[p + 3] != 6)
      continue;
    const uint32_t entries = le(p + 10, 2), length = le(p + 12, 4), offset = le(p + 16, 4);
    if ((entries == 0 && length == 0) || (length <= p && central(p - length)) || central(offset))
      return true;
  }
  return false;
}

}  // namespace ziptest
