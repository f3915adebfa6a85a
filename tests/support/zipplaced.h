// Whether a memory image that starts at `at` of a ZIP input reads the
// archive's directory as the whole input does. A memory image holds only
// what follows its member, and only an end record tells it where in the
// archive it begins; when the image and the whole read that record
// alike, the entry that points at the image's start is the one the
// listing gave for `at`. That is so when the input's last end record lies
// in the image, its comment ends within the input, no Zip64 locator stands
// before it, its directory counted back by its size starts with a central
// entry inside the image, and that directory lies no earlier than its
// recorded offset (a stub before the archive, or none). Else the image may
// read as another archive: a directory written before the member's data
// leaves it none, and a record whose offset happens to land on the
// directory within the image makes it an archive that begins there.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ziptest {

inline bool imageReadsAsWhole(const uint8_t* data, size_t size, size_t at) {
  auto le = [&](size_t p, int bytes) {
    uint32_t v = 0;
    for (int i = bytes - 1; i >= 0; --i)
      v = v << 8 | data[p + i];
    return v;
  };
  auto signature = [&](size_t p, uint8_t a, uint8_t b) {
    return p + 4 <= size && data[p] == 'P' && data[p + 1] == 'K' && data[p + 2] == a &&
           data[p + 3] == b;
  };
  constexpr size_t kRecord = 22;
  if (size < kRecord)
    return false;
  size_t p = size - kRecord + 1;
  do {
    if (p-- == 0)
      return false;
  } while (!signature(p, 5, 6));
  const uint32_t length = le(p + 12, 4), offset = le(p + 16, 4);
  if (p < at || p + kRecord + le(p + 20, 2) > size || (p >= 20 && signature(p - 20, 6, 7)) ||
      length > p - at)
    return false;
  const size_t directory = p - length;
  return length > 0 && signature(directory, 1, 2) && directory >= offset;
}

}  // namespace ziptest
