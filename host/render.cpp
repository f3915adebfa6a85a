#include "render.h"

#include "exif.h"
#include "status.h"
#include "text.h"
#include "writers.h"

namespace dibhost {

int orientationFor(const Module& module, const Source& source, const RenderOptions& options) {
  return options.orient && module.jpeg ? exifOrientation(source) : 0;
}

void render(const Dib& decoded, int orientation, const RenderOptions& options, Rendered* out) {
  out->dib = &decoded;
  if (orientation > 1) {
    orientDib(decoded, orientation, &out->turned);
    out->dib = &out->turned.dib;
  }
  int32_t width, height;
  if (options.squarePixels && squarePixelSize(*out->dib, &width, &height)) {
    resampleDib(*out->dib, width, height, 1, 1, &out->resampled);
    out->dib = &out->resampled.dib;
  }
}

std::string commentText(const std::string& raw) { return printable(displayText(raw), true); }

bool writePicture(const std::string& path,
                  bool bmp,
                  const Module& module,
                  const Source& source,
                  const Dib& decoded,
                  const RenderOptions& options,
                  std::string* error) {
  std::string comment;
  if (!bmp) {
    PictureInfo ignored;
    readPictureInfo(module, source, &ignored, &comment);
  }
  Rendered rendered;
  render(decoded, orientationFor(module, source, options), options, &rendered);
  return bmp ? writeBmp(path, *rendered.dib, error)
             : writePng(path, *rendered.dib, error, commentText(comment));
}

}  // namespace dibhost
