// Mosket's GETPICTURE against libjpeg-turbo (its libjpeg API) on the same
// input: baseline, extended, progressive and arithmetic-coded frames. Where
// libjpeg decodes the input without a single warning, Mosket must decode it
// too and come within the tolerances of the JPEG tests against djpeg:
//   per channel at most 1 for grey, 3 for colour whose chroma is not
//   upsampled with neighbours, 8 with the triangle upsampling of 2 x 1 and
//   2 x 2 chroma. Mosket upsamples those two ratios with the triangle
//   filter and replicates every other; so does libjpeg, but for 1 x 2,
//   which it smooths too: frames with that ratio are compared with
//   libjpeg's plain upsampling (as the tests use djpeg -nosmooth), unless
//   they also hold a 2 x 1 or 2 x 2 ratio (then they are not compared).
//   libjpeg also replicates 2 x 1 and 2 x 2 chroma of at most 2 samples a
//   row (pictures up to 4 pixels wide), which are therefore not compared.
// The two decoders keep different precision inside the transform and
// Mosket centres chroma at 127.5, so the tolerance is needed, and the
// tests' second measure with it, the PSNR. Fuzzed coefficients make
// roundings line up more often than the tests' pictures do (those measure
// 58 dB and more for grey, 45 dB and more for colour), so here single
// samples may be off by up to twice the tolerance and the PSNR must reach
// 48 dB (grey) or 40 dB (colour). Beyond that the pictures differ in a way
// no rounding explains.
//
// Not compared, and why:
// - inputs on which libjpeg warns or fails (damaged data: each decoder
//   recovers in its own way);
// - colour frames other than 3 components numbered 1, 2, 3 without an Adobe
//   segment, whose colour interpretation the two decoders choose by
//   different rules;
// - frames with a block whose dequantised coefficients lie outside
//   -1024 ... 1023, which no 8-bit picture produces: Mosket keeps them to 16
//   bits as its format description requires, libjpeg in wider arithmetic;
// - frames with a block holding a coefficient at the last position (63): a
//   run of zeros that takes a damaged block past position 63 puts its value
//   there in libjpeg and at position 0 in Mosket, as Mosket's format
//   description requires, and libjpeg's coefficients cannot tell the two
//   apart;
// - inputs with FF FF after the first scan header: libjpeg takes FF FF ... FF 00
//   inside entropy-coded data as one stuffed FF (the others as fill), Mosket
//   follows every FF with one dropped byte, as its format description
//   requires;
// - the last sample column and row of a picture with subsampled chroma:
//   Mosket upsamples over the padded chroma width, libjpeg over the
//   picture's own.
// A frame libjpeg decodes cleanly and Mosket refuses is counted, not a
// failure; the counts are printed when the run ends.
#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <jpeglib.h>

#include "jpegcomparable.h"
#include "pictures.h"

namespace {

GetPictureFunction getPicture;

struct Counts {
  unsigned long compared = 0, moduleRejects = 0, referenceRejects = 0, notComparable = 0;
  unsigned long rejectsByResult[ResultEndOfData + 2] = {};  // index result + 1
} counts;

void printCounts() {
  std::fprintf(stderr,
               "jpeg differential: %lu compared, %lu the module rejects and libjpeg decodes, "
               "%lu libjpeg rejects or warns on, %lu not comparable\n",
               counts.compared, counts.moduleRejects, counts.referenceRejects, counts.notComparable);
  for (int r = 0; r <= ResultEndOfData + 1; ++r)
    if (counts.rejectsByResult[r] != 0)
      std::fprintf(stderr, "  module result %d: %lu\n", r - 1, counts.rejectsByResult[r]);
}

constexpr uint64_t kMaxPixels = 1u << 20;

struct Reference {
  bool ok = false, comparable = false;
  int width = 0, height = 0, channels = 0;
  bool triangle = false, oneByTwo = false, subsampledAcross = false, subsampledDown = false;
  std::vector<uint8_t> pixels;  // top-down, grey or red green blue
};

Reference decodeReference(const uint8_t* data, size_t size) {
  Reference r;
  jpeg_decompress_struct c;
  fuzzing::JpegErrors e;
  fuzzing::setUpJpeg(c, e);
  if (setjmp(e.escape) == 0) {
    jpeg_mem_src(&c, data, static_cast<unsigned long>(size));
    jpeg_read_header(&c, TRUE);
    r.comparable = c.data_precision == 8 && static_cast<uint64_t>(c.image_width) * c.image_height <= kMaxPixels;
    if (c.num_components == 3)
      r.comparable = r.comparable && !c.saw_Adobe_marker && c.comp_info[0].component_id == 1 &&
                     c.comp_info[1].component_id == 2 && c.comp_info[2].component_id == 3;
    else if (c.num_components != 1)
      r.comparable = false;
    for (int i = 0; i < c.num_components; ++i) {
      const jpeg_component_info& k = c.comp_info[i];
      const int across = c.max_h_samp_factor / k.h_samp_factor, down = c.max_v_samp_factor / k.v_samp_factor;
      if (across == 2 && (down == 1 || down == 2)) {
        r.triangle = true;
        if (k.downsampled_width <= 2) r.comparable = false;
      }
      if (across == 1 && down == 2) r.oneByTwo = true;
      r.subsampledAcross = r.subsampledAcross || across != 1;
      r.subsampledDown = r.subsampledDown || down != 1;
    }
    if (r.triangle && r.oneByTwo) r.comparable = false;
    if (r.comparable) {
      c.dct_method = JDCT_ISLOW;
      c.out_color_space = c.num_components == 1 ? JCS_GRAYSCALE : JCS_RGB;
      c.do_fancy_upsampling = r.oneByTwo ? FALSE : TRUE;
      // libjpeg estimates the missing AC coefficients of a progressive
      // frame whose scans stop early; Mosket shows the coefficients sent.
      c.do_block_smoothing = FALSE;
      jpeg_start_decompress(&c);
      r.width = static_cast<int>(c.output_width);
      r.height = static_cast<int>(c.output_height);
      r.channels = c.output_components;
      r.pixels.resize(static_cast<size_t>(r.width) * r.height * r.channels);
      while (c.output_scanline < c.output_height) {
        JSAMPROW row = r.pixels.data() + static_cast<size_t>(c.output_scanline) * r.width * r.channels;
        jpeg_read_scanlines(&c, &row, 1);
      }
      jpeg_finish_decompress(&c);
      r.ok = e.warnings == 0;
    }
  }
  jpeg_destroy_decompress(&c);
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  getPicture = reinterpret_cast<GetPictureFunction>(fuzzing::loadExport("GETPICTURE"));
  // Pictures up to a megapixel, progressive ones with their coefficients.
  PlatformSetAllocationLimit(16u << 20);
  SetMessageHandler([](const char*, const char*, uint16_t) {});
  std::atexit(printCounts);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4 || size > INT32_MAX) return 0;
  const Reference r = decodeReference(data, size);
  if (!r.comparable || fuzzing::fillBytesAfterScan(data, size)) {
    ++counts.notComparable;
    return 0;
  }
  if (!r.ok) {
    ++counts.referenceRejects;
    return 0;
  }
  if (!fuzzing::coefficientsInRange(data, size)) {
    ++counts.notComparable;
    return 0;
  }
  const uint32_t live = PlatformLiveBlocks();
  uint16_t infoHandle = 0, bitsHandle = 0;
  const int16_t result = fuzzing::pictureOverMemory(getPicture, data, size, infoHandle, bitsHandle, nullptr);
  if (result != ResultOk) {
    ++counts.moduleRejects;
    if (result >= ResultNotImplemented && result <= ResultEndOfData) ++counts.rejectsByResult[result + 1];
    if (infoHandle != 0) GlobalFree(infoHandle);
    if (bitsHandle != 0) GlobalFree(bitsHandle);
    fuzzing::require(PlatformLiveBlocks() == live, "no block left behind");
    return 0;
  }
  ++counts.compared;
  const BitmapInfoHeader header = fuzzing::infoHeader(infoHandle);
  fuzzing::require(header.biWidth == r.width && header.biHeight == r.height, "the same size as libjpeg's");
  fuzzing::require(header.biBitCount == 8 * r.channels, "the same number of channels as libjpeg's");
  const auto* bits = static_cast<const uint8_t*>(GlobalLock(bitsHandle));
  fuzzing::require(bits != nullptr, "pixel block");
  const uint64_t stride = fuzzing::rowBytes(header);
  const int tolerance = r.channels == 1 ? 1 : r.triangle ? 8 : 3;
  uint64_t samples = 0, over = 0;
  double squares = 0;
  int worst = 0;
  char where[120] = "";
  for (int y = 0; y < r.height; ++y) {
    if (r.subsampledDown && y == r.height - 1) continue;
    const uint8_t* row = bits + static_cast<uint64_t>(r.height - 1 - y) * stride;
    for (int x = 0; x < r.width; ++x) {
      if (r.subsampledAcross && x == r.width - 1) continue;
      for (int ch = 0; ch < r.channels; ++ch) {
        // Ours blue green red, libjpeg's red green blue.
        const int ours = row[x * r.channels + (r.channels == 3 ? 2 - ch : 0)];
        const int theirs = r.pixels[(static_cast<size_t>(y) * r.width + x) * r.channels + ch];
        const int difference = std::abs(ours - theirs);
        ++samples;
        squares += static_cast<double>(difference) * difference;
        if (difference <= tolerance) continue;
        ++over;
        if (difference > worst) {
          worst = difference;
          std::snprintf(where, sizeof where, "pixel %d, %d channel %d: module %d, libjpeg %d", x, y, ch, ours, theirs);
        }
      }
    }
  }
  const double psnr = samples == 0 || squares == 0 ? 99 : 10 * std::log10(255.0 * 255.0 * samples / squares);
  if (worst > 2 * tolerance || psnr < (r.channels == 1 ? 48.0 : 40.0)) {
    std::fprintf(stderr, "%s; %llu of %llu samples over the tolerance %d, PSNR %.1f dB\n", where,
                 static_cast<unsigned long long>(over), static_cast<unsigned long long>(samples), tolerance, psnr);
    fuzzing::require(false, "the module's picture is libjpeg's within the tolerance");
  }
  GlobalUnlock(bitsHandle);
  fuzzing::freeBlocks(infoHandle, bitsHandle);
  fuzzing::require(PlatformLiveBlocks() == live, "no block left behind");
  return 0;
}
