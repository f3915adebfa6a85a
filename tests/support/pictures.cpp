/*
 * Hands a test the results of GETPICTUREINFO and GETPICTURE as plain byte vectors: blocks the call
 * returned are copied and their handles freed at once, so the test has nothing to release. The
 * same two calls can also go through expectCleanUnderFailures, where one lambda makes the call and
 * a second checks and releases what that attempt left, the two sharing handles through captured
 * variables. Apart from that, a decoded info and pixel block can be turned into an RGB PNG one row
 * at a time.
 */
#include "pictures.h"

#include <png.h>

#include <cstdio>
#include <cstring>

#include "faults.h"
#include "files.h"

namespace testing_support {

TakenInfo takePictureInfo(GetPictureInfoFunction call, const char* source, int32_t position,
                          uint16_t flags, uint8_t fill) {
  TakenInfo r;
  PictureInfo raw;
  std::memset(&raw, fill, sizeof raw);
  r.result = call(source, position, flags, &raw);
  std::memcpy(&r.info, &raw, sizeof raw);
  uint16_t text = r.info.textHandle;
  // Multiplying by 0x101 repeats the fill byte in both halves of a 16-bit field: 0xCC gives
  // 0xCCCC. A handle still holding that value was not written by the call, so there is no block to
  // copy or free.
  if (text != 0 && text != static_cast<uint16_t>(fill * 0x101)) {
    r.text = blockBytes(text);
    freeHandle(text);
  }
  return r;
}

TakenInfo takePictureInfo(GetPictureInfoFunction call, const Bytes& file, uint8_t fill) {
  return takePictureInfo(call, reinterpret_cast<const char*>(file.data()),
                         static_cast<int32_t>(file.size()), InputKindMemory, fill);
}

HeaderFields TakenPicture::header() const {
  HeaderFields h{};
  if (info.size() >= sizeof h)
    std::memcpy(&h, info.data(), sizeof h);
  return h;
}

RgbQuad TakenPicture::colour(int i) const {
  RgbQuad q{};
  std::memcpy(&q, info.data() + sizeof(BitmapInfoHeader) + 4 * i, 4);
  return q;
}

TakenPicture takePicture(GetPictureFunction call, const char* source, int32_t position,
                         uint16_t flags, ProgressCallback progress, intptr_t userData,
                         uint16_t initialHandles) {
  TakenPicture r;
  uint16_t info = initialHandles, bits = initialHandles;
  r.result = call(source, position, flags, &info, &bits, progress, userData);
  // Kept as numbers to compare with; a block taken below is already freed when the caller sees
  // them.
  r.infoHandle = info;
  r.bitsHandle = bits;
  if (info != initialHandles && info != 0) {
    r.info = blockBytes(info);
    freeHandle(info);
  }
  if (bits != initialHandles && bits != 0) {
    r.bits = blockBytes(bits);
    freeHandle(bits);
  }
  return r;
}

TakenPicture takePicture(GetPictureFunction call, const Bytes& file, ProgressCallback progress,
                         intptr_t userData, uint16_t initialHandles) {
  return takePicture(call, reinterpret_cast<const char*>(file.data()),
                     static_cast<int32_t>(file.size()), InputKindMemory, progress, userData,
                     initialHandles);
}

void expectGetPictureCleanUnderFailures(const LoadedModule& module, const char* source,
                                        int32_t position, uint16_t flags,
                                        std::initializer_list<int16_t> allowed) {
  uint16_t infoHandle = 0, bitsHandle = 0;
  int16_t result = 0;
  expectCleanUnderFailures(
      [&] {
        // The sweep repeats this lambda, so both handles go back to 0 first; otherwise a handle
        // freed after one attempt could pass for one left by the next.
        infoHandle = bitsHandle = 0;
        return result = module.getPicture(source, position, flags, &infoHandle, &bitsHandle,
                                          nullptr, 0);
      },
      [&] {
        if (result != ResultOk) {
          EXPECT_EQ(infoHandle, 0) << "result " << result;
          EXPECT_EQ(bitsHandle, 0) << "result " << result;
        }
        freeHandle(infoHandle);
        freeHandle(bitsHandle);
      },
      allowed);
}

void expectPictureCallsCleanUnderFailures(const LoadedModule& module, const Bytes& file,
                                          const std::string& path,
                                          std::initializer_list<int16_t> allowed) {
  writeFile(path, file);
  for (bool fromFile : {false, true}) {
    SCOPED_TRACE(fromFile ? "from a file" : "from memory");
    const char* source = fromFile ? path.c_str() : reinterpret_cast<const char*>(file.data());
    // For memory input the position argument carries the number of bytes, as in takePicture; for a
    // file it stays 0.
    const int32_t position = fromFile ? 0 : static_cast<int32_t>(file.size());
    const uint16_t flags = fromFile ? InputKindFile : InputKindMemory;

    PictureInfo info{};
    expectCleanUnderFailures(
        [&] { return module.getPictureInfo(source, position, flags, &info); },
        [&] {
          uint16_t text = info.textHandle;
          freeHandle(text);
          // The record outlives the attempt, so a later call that fails before writing this field
          // would otherwise have the old handle freed twice.
          info.textHandle = 0;
        },
        allowed);

    expectGetPictureCleanUnderFailures(module, source, position, flags, allowed);
  }
}

namespace {

// One row of a bottom-up pixel block as red, green, blue bytes.
void rgbRow(const HeaderFields& h, const Bytes& info, const uint8_t* row, uint8_t* rgb) {
  const int depth = h.biBitCount;
  const size_t tableEnd = sizeof(BitmapInfoHeader) +
                          4 * static_cast<size_t>(h.biClrUsed != 0 ? h.biClrUsed : 1u << depth);
  for (int x = 0; x < h.biWidth; ++x, rgb += 3) {
    const uint8_t* bgr = row + 3 * x;
    if (depth <= 8) {
      // The leftmost pixel sits in the highest bits. Pixel 3 at 4 bits has shift 8 - 4 - 12 % 8 =
      // 0, the low half of byte 1; pixel 10 at 1 bit has shift 5 in byte 1.
      const int shift = 8 - depth - x * depth % 8;
      const size_t index = row[x * depth / 8] >> shift & ((1 << depth) - 1);
      const size_t at = sizeof(BitmapInfoHeader) + 4 * index;
      // With biClrUsed 10 the table ends at 40 + 40 = 80, so index 10, which starts at 80, gives
      // null and the pixel turns black.
      bgr = at + 4 <= tableEnd && at + 4 <= info.size() ? info.data() + at : nullptr;
    }
    for (int c = 0; c < 3; ++c)
      rgb[c] = bgr != nullptr ? bgr[2 - c] : 0;
  }
}

}  // namespace

bool writePicturePng(const std::string& path, const Bytes& info, const Bytes& bits) {
  HeaderFields h{};
  if (info.size() < sizeof h)
    return false;
  std::memcpy(&h, info.data(), sizeof h);
  const int depth = h.biBitCount;
  if ((depth != 1 && depth != 4 && depth != 8 && depth != 24) || h.biWidth <= 0 || h.biHeight <= 0)
    return false;
  // Rows are padded to whole 32-bit words: 5 pixels of 24 bits are 120 bits, which take 16 bytes.
  const size_t rowSize = (static_cast<size_t>(h.biWidth) * depth + 31) / 32 * 4;
  if (bits.size() < rowSize * h.biHeight)
    return false;
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr)
    return false;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop pngInfo = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &pngInfo);
    std::fclose(f);
    return false;
  }
  png_init_io(png, f);
  png_set_IHDR(png, pngInfo, h.biWidth, h.biHeight, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, pngInfo);
  std::vector<uint8_t> rgb(static_cast<size_t>(h.biWidth) * 3);
  for (int y = 0; y < h.biHeight; ++y) {
    // PNG rows run from the top and the block from the bottom, so y = 0 reads the last stored row.
    rgbRow(h, info, bits.data() + (h.biHeight - 1 - y) * rowSize, rgb.data());
    png_write_row(png, rgb.data());
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &pngInfo);
  // Buffered data may reach the disk only on closing, so a failure here also counts as a failed
  // write.
  return std::fclose(f) == 0;
}

}  // namespace testing_support
