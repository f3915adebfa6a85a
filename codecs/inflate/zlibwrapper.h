// The zlib wrapper of RFC 1950 around a deflate stream: a two-byte header
// (CMF: method 8 and the window size; FLG: check bits, preset-dictionary
// flag) and, after the deflate data, the Adler-32 of the decoded bytes,
// most significant byte first.
#pragma once

#include <cstddef>
#include <cstdint>

namespace flate {

// True when the header names deflate with a window of at most 32 KB, no
// preset dictionary, and its check bits hold.
bool zlibHeaderValid(uint8_t cmf, uint8_t flg);

inline constexpr uint32_t kAdlerStart = 1;
// Adler-32 of `count` more bytes, by the quickest route this processor has.
uint32_t adler32Update(uint32_t adler, const uint8_t* data, size_t count);

// The routes, each giving the same value: the plain byte loop, which the
// others are checked against, and on x86-64 the SSSE3 and AVX2 ones (to be
// called only where the processor has them).
uint32_t adler32Plain(uint32_t adler, const uint8_t* data, size_t count);
#if defined(__x86_64__)
uint32_t adler32Ssse3(uint32_t adler, const uint8_t* data, size_t count);
uint32_t adler32Avx2(uint32_t adler, const uint8_t* data, size_t count);
#endif

}  // namespace flate
