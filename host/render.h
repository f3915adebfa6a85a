// A decoded picture made ready for writing: turned upright, resampled to
// square pixels, and its comment made fit for a PNG text chunk.
#pragma once

#include <string>

#include "modules.h"
#include "picture.h"
#include "source.h"
#include "transform.h"

namespace dibhost {

struct RenderOptions {
  bool orient = true;         // JPEG pictures turned by their EXIF orientation
  bool squarePixels = false;  // pictures with non-square pixels resampled
};

// The EXIF orientation to apply to a picture of `module` from `source`:
// 0 unless orienting is asked for, the module is the JPEG filter and the
// data has an orientation tag.
int orientationFor(const Module& module, const Source& source, const RenderOptions& options);

// What is written: the decoded picture itself, or the host's own version
// of it. Not copied, so that `dib` keeps pointing where it should.
struct Rendered {
  const Dib* dib = nullptr;
  OwnedDib turned, resampled;

  Rendered() = default;
  Rendered(const Rendered&) = delete;
  Rendered& operator=(const Rendered&) = delete;
};
void render(const Dib& decoded, int orientation, const RenderOptions& options, Rendered* out);

// A picture's comment as PNG text: Shift-JIS converted as info shows it,
// line breaks as LF, other control characters '?'.
std::string commentText(const std::string& raw);

// Writes the decoded picture of `module` from `source` to `path` as convert
// makes it: rendered as `options` say, as BMP with `bmp`, else as PNG with
// the picture's comment. False with *error on failure.
bool writePicture(const std::string& path,
                  bool bmp,
                  const Module& module,
                  const Source& source,
                  const Dib& decoded,
                  const RenderOptions& options,
                  std::string* error);

}  // namespace dibhost
