// What the JPEG differential checks leave out, shared by the JPEG and TIFF
// targets: streams whose coefficients or fill bytes the module and libjpeg
// read in two different ways, neither of them the picture's.
#pragma once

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
  e.base.error_exit = [](j_common_ptr p) { std::longjmp(reinterpret_cast<JpegErrors*>(p->err)->escape, 1); };
  e.base.emit_message = [](j_common_ptr p, int level) {
    if (level < 0) ++reinterpret_cast<JpegErrors*>(p->err)->warnings;
  };
  e.base.output_message = [](j_common_ptr) {};
  jpeg_create_decompress(&c);
}

// The frame's coefficients, dequantised, within -1024 ... 1023, the range
// 8-bit pictures give, and none at position 63. The module keeps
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
    if (static_cast<uint64_t>(c.image_width) * c.image_height > (1u << 20)) std::longjmp(e.escape, 1);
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
        JBLOCKARRAY blocks = c.mem->access_virt_barray(reinterpret_cast<j_common_ptr>(&c), planes[ci], row, 1, FALSE);
        for (JDIMENSION b = 0; b < comp.width_in_blocks && inRange; ++b)
          for (int k = 0; k < 64; ++k) {
            // Both in natural order.
            const long v = static_cast<long>(blocks[0][b][k]) * q->quantval[k];
            if (v < -1024 || v > 1023 || (k == 63 && v != 0)) {
              inRange = false;
              break;
            }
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
  while (i + 1 < size && !(data[i] == 0xFF && data[i + 1] == 0xDA)) ++i;
  for (; i + 1 < size; ++i)
    if (data[i] == 0xFF && data[i + 1] == 0xFF) return true;
  return false;
}

}  // namespace fuzzing
