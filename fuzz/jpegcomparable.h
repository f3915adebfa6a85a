// What the JPEG differential checks leave out, shared by the JPEG and TIFF
// targets: streams whose coefficients or fill bytes the module and libjpeg
// read in two different ways, neither of them the picture's.
#pragma once

#include <cmath>
#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include <jpeglib.h>

namespace fuzzing {

// libjpeg reports errors through a handler that must not return.
struct JpegErrors {
  jpeg_error_mgr base;
  std::jmp_buf escape;
  int warnings = 0;
};

inline void setUpJpeg(jpeg_decompress_struct& c, JpegErrors& e) {
  c.err = jpeg_std_error(&e.base);
  e.base.error_exit = [](j_common_ptr p) {
    std::longjmp(reinterpret_cast<JpegErrors*>(p->err)->escape, 1);
  };
  e.base.emit_message = [](j_common_ptr p, int level) {
    if (level < 0)
      ++reinterpret_cast<JpegErrors*>(p->err)->warnings;
  };
  e.base.output_message = [](j_common_ptr) {};
  jpeg_create_decompress(&c);
}

// Whether the inverse transform of a dequantised block (natural order)
// stays within 500 of the centre sample everywhere. libjpeg limits the
// transform's output with a table that covers 512 either side of the centre
// and wraps beyond it (a wildly damaged block turns to the opposite
// extreme), where the module saturates. A bound from the coefficients'
// magnitudes settles most blocks; the others are transformed in floating
// point, within a fraction of a level of either decoder.
inline bool withinRangeLimit(const long* f) {
  constexpr double kLimit = 500;
  auto scale = [](int u) { return u == 0 ? 0.70710678118654752 : 1.0; };
  double bound = 0;
  for (int k = 0; k < 64; ++k)
    bound += std::fabs(static_cast<double>(f[k])) * scale(k / 8) * scale(k % 8) / 4;
  if (bound < kLimit)
    return true;
  double basis[8][8];  // basis[x][u] = C(u) cos((2x + 1) u pi / 16) / 2
  for (int x = 0; x < 8; ++x)
    for (int u = 0; u < 8; ++u)
      basis[x][u] = scale(u) * std::cos((2 * x + 1) * u * 3.14159265358979324 / 16) / 2;
  double rows[8][8];  // rows[v][x]: each row of coefficients transformed
  for (int v = 0; v < 8; ++v)
    for (int x = 0; x < 8; ++x) {
      double sum = 0;
      for (int u = 0; u < 8; ++u)
        sum += basis[x][u] * static_cast<double>(f[8 * v + u]);
      rows[v][x] = sum;
    }
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 8; ++x) {
      double sum = 0;
      for (int v = 0; v < 8; ++v)
        sum += basis[y][v] * rows[v][x];
      if (std::fabs(sum) >= kLimit)
        return false;
    }
  return true;
}

// The frame's coefficients, dequantised, within -1024 ... 1023, the range
// 8-bit pictures give, none at position 63, and no block whose transform
// leaves the reach of libjpeg's range limit (above). The module keeps
// coefficients to 16 bits, libjpeg in wider arithmetic; and a run of zeros
// that takes a damaged block past position 63 puts its value there in
// libjpeg and at position 0 in the module, which libjpeg's coefficients
// cannot tell apart. Frames over a megapixel are not looked at (false).
inline bool coefficientsInRange(const uint8_t* data, size_t size) {
  jpeg_decompress_struct c;
  JpegErrors e;
  setUpJpeg(c, e);
  volatile bool inRange = false;
  if (setjmp(e.escape) == 0) {
    jpeg_mem_src(&c, data, static_cast<unsigned long>(size));
    jpeg_read_header(&c, TRUE);
    if (static_cast<uint64_t>(c.image_width) * c.image_height > (1u << 20))
      std::longjmp(e.escape, 1);
    jvirt_barray_ptr* planes = jpeg_read_coefficients(&c);
    inRange = e.warnings == 0;
    for (int ci = 0; ci < c.num_components && inRange; ++ci) {
      const jpeg_component_info& comp = c.comp_info[ci];
      const JQUANT_TBL* q = comp.quant_table;
      if (q == nullptr) {
        inRange = false;
        break;
      }
      for (JDIMENSION row = 0; row < comp.height_in_blocks && inRange; ++row) {
        JBLOCKARRAY blocks = c.mem->access_virt_barray(reinterpret_cast<j_common_ptr>(&c),
                                                       planes[ci], row, 1, FALSE);
        for (JDIMENSION b = 0; b < comp.width_in_blocks && inRange; ++b) {
          long f[64];
          for (int k = 0; k < 64 && inRange; ++k) {
            // Both in natural order.
            f[k] = static_cast<long>(blocks[0][b][k]) * q->quantval[k];
            inRange = f[k] >= -1024 && f[k] <= 1023 && (k != 63 || f[k] == 0);
          }
          inRange = inRange && withinRangeLimit(f);
        }
      }
    }
    jpeg_finish_decompress(&c);
  }
  jpeg_destroy_decompress(&c);
  return inRange;
}

// FF FF after the first start-of-scan marker: libjpeg takes FF FF ... FF 00
// inside entropy-coded data as one stuffed FF (the others as fill), the
// module follows every FF with one dropped byte.
inline bool fillBytesAfterScan(const uint8_t* data, size_t size) {
  size_t i = 0;
  while (i + 1 < size && !(data[i] == 0xFF && data[i + 1] == 0xDA))
    ++i;
  for (; i + 1 < size; ++i)
    if (data[i] == 0xFF && data[i + 1] == 0xFF)
      return true;
  return false;
}

}  // namespace fuzzing
