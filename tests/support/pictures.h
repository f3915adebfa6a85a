// What the image filters' tests share: a fixture per module, aligned copies
// of the packed records, GETPICTUREINFO and GETPICTURE with their blocks
// taken over, the allocation- and lock-failure sweep of both calls, and a
// PNG writer for decoded pictures a person may want to look at.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "dibplugin.h"
#include "modules.h"
#include "testhooks.h"

namespace testing_support {

using Bytes = std::vector<uint8_t>;

// Every test starts with `module()` loaded and ends with no block left.
template <LoadedModule& (*module)()>
class FilterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(module().loaded()) << module().error();
    live_ = PlatformLiveBlocks();
  }
  void TearDown() override { EXPECT_EQ(PlatformLiveBlocks(), live_) << "blocks left behind"; }

 private:
  uint32_t live_ = 0;
};

// Aligned twins of the packed records (whose fields all sit at natural
// offsets), so that their fields bind to the references of EXPECT_EQ.
struct PictureFields {
  int32_t left, top, width, height;
  uint16_t xDensity, yDensity, bitsPerPixel, textHandle;
};
static_assert(sizeof(PictureFields) == sizeof(PictureInfo));

struct HeaderFields {
  uint32_t biSize;
  int32_t biWidth, biHeight;
  uint16_t biPlanes, biBitCount;
  uint32_t biCompression, biSizeImage;
  int32_t biXPelsPerMeter, biYPelsPerMeter;
  uint32_t biClrUsed, biClrImportant;
};
static_assert(sizeof(HeaderFields) == sizeof(BitmapInfoHeader));

// What GETPICTUREINFO handed back, its text block copied and freed.
struct TakenInfo {
  int16_t result = 0;
  PictureFields info{};  // as the call left it (textHandle included)
  Bytes text;
};

// Calls GETPICTUREINFO with the record first filled with `fill` bytes. A
// text handle of 0, or one still holding the fill pattern, is not taken.
TakenInfo takePictureInfo(GetPictureInfoFunction call, const char* source, int32_t position,
                          uint16_t flags, uint8_t fill = 0);
TakenInfo takePictureInfo(GetPictureInfoFunction call, const Bytes& file, uint8_t fill = 0);

// What GETPICTURE (or GETPREVIEW) handed back, both blocks copied and freed.
struct TakenPicture {
  int16_t result = 0;
  uint16_t infoHandle = 0, bitsHandle = 0;  // as the call left them
  Bytes info, bits;

  HeaderFields header() const;  // zeros when the info block is shorter
  RgbQuad colour(int i) const;  // colour-table entry i
};

// Calls GETPICTURE with both handles first set to `initialHandles`. A handle
// left at that value, or at 0, is reported but not taken.
TakenPicture takePicture(GetPictureFunction call, const char* source, int32_t position,
                         uint16_t flags, ProgressCallback progress = nullptr,
                         intptr_t userData = 0, uint16_t initialHandles = 0);
TakenPicture takePicture(GetPictureFunction call, const Bytes& file,
                         ProgressCallback progress = nullptr, intptr_t userData = 0,
                         uint16_t initialHandles = 0);

// Every allocation and every lock failing in turn for one GETPICTURE call:
// only ResultOk or `allowed`, no block left, both handles 0 after a failure.
void expectGetPictureCleanUnderFailures(const LoadedModule& module, const char* source,
                                        int32_t position, uint16_t flags,
                                        std::initializer_list<int16_t> allowed);

// The same for GETPICTUREINFO and then GETPICTURE (as above), for
// `module` over `file`, from memory and from a copy written at `path`.
void expectPictureCallsCleanUnderFailures(const LoadedModule& module, const Bytes& file,
                                          const std::string& path,
                                          std::initializer_list<int16_t> allowed);

// Writes a decoded picture (1-, 4-, 8- or 24-bit) as an RGB PNG for a person
// to look at; pixels naming no colour-table entry come out black. False when
// the picture's depth is another or the file cannot be written.
bool writePicturePng(const std::string& path, const Bytes& info, const Bytes& bits);

}  // namespace testing_support
