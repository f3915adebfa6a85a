// The CRC-32 of ZIP (ISO 3309: reflected polynomial 0xEDB88320), from the
// shared CRC engine. The running register starts at 0xFFFFFFFF and is
// complemented at the end.
#pragma once

#include "crc.h"

namespace drumel {

inline constexpr uint32_t kCrcStart = 0xFFFFFFFFu;

using crc::crc32Update;
using crc::crc32UpdateBytewise;

}  // namespace drumel
