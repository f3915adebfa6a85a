#include "picture.h"

#include <cstring>

namespace dibhost {
namespace {

// Limits of what the writers take (PNG's own limit on each side).
constexpr int32_t kMaxSide = 0x7FFFFFFF;

}  // namespace

int16_t decodePicture(const Module& module, const Source& source, bool preview, Progress& progress,
                      DecodedPicture* picture) {
  GetPictureFunction call = preview ? module.getPreview : module.getPicture;
  if (call == nullptr) return ResultNotImplemented;
  progress.start(source.label);
  int16_t result =
      call(source.data(), source.position(), source.inputKind(), picture->info.receive(),
           picture->bits.receive(), Progress::callback, progress.userData());
  progress.finish();
  if (result == ResultOk && interrupted()) return ResultCancelled;
  return result;
}

bool describeDib(const uint8_t* info, size_t infoSize, const uint8_t* bits, size_t bitsSize,
                 Dib* dib, std::string* why) {
  *dib = Dib();
  if (info == nullptr || infoSize < sizeof(BitmapInfoHeader)) {
    *why = "the module handed back no picture header";
    return false;
  }
  BitmapInfoHeader header;
  std::memcpy(&header, info, sizeof header);
  if (header.biSize != sizeof(BitmapInfoHeader) || header.biPlanes != 1 ||
      header.biCompression != 0) {
    *why = "the module handed back a picture header of an unknown kind";
    return false;
  }
  if (header.biWidth <= 0 || header.biHeight <= 0 || header.biWidth > kMaxSide) {
    *why = "the module handed back a picture of " + std::to_string(header.biWidth) + " x " +
           std::to_string(header.biHeight) + " pixels";
    return false;
  }
  uint16_t depth = header.biBitCount;
  if (depth != 1 && depth != 2 && depth != 4 && depth != 8 && depth != 24) {
    *why = "the module handed back " + std::to_string(depth) + " bits per pixel";
    return false;
  }
  uint32_t colours = 0;
  if (depth <= 8) {
    colours = 1u << depth;
    if (header.biClrUsed != 0 && header.biClrUsed < colours) colours = header.biClrUsed;
  }
  if (infoSize < sizeof(BitmapInfoHeader) + size_t{4} * colours) {
    *why = "the module handed back a colour table that is too short";
    return false;
  }
  uint64_t rowBytes = (uint64_t{static_cast<uint32_t>(header.biWidth)} * depth + 31) / 32 * 4;
  uint64_t needed = rowBytes * static_cast<uint32_t>(header.biHeight);
  if (bits == nullptr || needed > bitsSize) {
    *why = "the module handed back fewer pixels than the picture needs";
    return false;
  }
  dib->infoBytes = info;
  dib->infoSize = infoSize;
  dib->bitsBytes = bits;
  dib->bitsSize = bitsSize;
  dib->width = header.biWidth;
  dib->height = header.biHeight;
  dib->bitCount = depth;
  dib->colours = reinterpret_cast<const RgbQuad*>(info + sizeof(BitmapInfoHeader));
  dib->colourCount = colours;
  dib->rowBytes = static_cast<size_t>(rowBytes);
  return true;
}

}  // namespace dibhost
