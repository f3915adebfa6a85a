// The LHA methods: the name in the header and the decoder GETFILE builds.
#pragma once

#include "archive.h"
#include "header.h"

namespace pafnor {

// ResultOk with the decoder in a fixed block, ResultUnknownFormat for a
// method outside the table ("-lz4-" is listed there, never decoded), or
// ResultNoMemory / ResultMemoryError.
int16_t createLhaDecoder(frame::InputStream& in, const LhaHeader& header,
                         frame::MemberDecoder** decoder);

}  // namespace pafnor
