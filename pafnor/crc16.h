// The CRC-16 of LHA members (reflected polynomial 0xA001), from the shared
// CRC engine: the register starts at 0, with no final inversion.
#pragma once

#include "crc.h"

namespace pafnor {

using crc::crc16Update;

}  // namespace pafnor
