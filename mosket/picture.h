// The three picture calls of Mosket on an open input stream.
#pragma once

#include "imagefilter.h"

namespace mosket {

int16_t readPictureInfo(frame::InputStream& in, PictureInfo* info);
int16_t decodeFullPicture(frame::InputStream& in, frame::PictureBlocks& out,
                          const frame::Progress& progress);
// A quarter of the width and of the height, rounded up.
int16_t decodePreview(frame::InputStream& in, frame::PictureBlocks& out,
                      const frame::Progress& progress);

}  // namespace mosket
