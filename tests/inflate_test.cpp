// The inflate engine of codecs/inflate on its own, against an output area
// the test controls: deflate streams from zlib (a black-box encoder) of
// every block kind, a hand-made Deflate64 stream that uses the codes only
// Deflate64 has, and, where Debian's 7z is installed, a Deflate64 member it
// wrote. The ZIP behaviour on top of the engine is zip_test's.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <utility>
#include <string>
#include <vector>

#include "files.h"
#include "inflater.h"
#include "stream.h"
#include "zlibwrapper.h"

namespace {

using namespace testing_support;

// The whole output in one buffer; settle() is due every `step` bytes (it
// moves `stop` on), and when the buffer is full it asks to stop with
// ResultEndOfData.
class BufferArea final : public flate::OutputArea {
 public:
  BufferArea(size_t size, size_t step) : bytes_(size), step_(step) {
    floor = out = bytes_.data();
    end = floor + size;
    stop = std::min(end, out + step_);
  }
  bool settle() override {
    ++settles;
    if (out == end) {
      failure = ResultEndOfData;
      return false;
    }
    stop = std::min<uint8_t*>(end, out + step_);
    return true;
  }
  Bytes written() const { return Bytes(bytes_.begin(), bytes_.begin() + (out - floor)); }
  int settles = 0;

 private:
  Bytes bytes_;
  size_t step_;
};

struct Decoded {
  int16_t result;
  Bytes bytes;
};

Decoded inflateBytes(const Bytes& stream, size_t room, flate::Mode mode, size_t step = SIZE_MAX / 2) {
  int16_t result = ResultOk;
  frame::InputStream* in = frame::InputStream::createOverMemory<frame::InputStream>(
      stream.data(), static_cast<int32_t>(stream.size()), &result);
  EXPECT_NE(in, nullptr);
  auto reader = std::make_unique<flate::BitReader>();
  reader->attach(*in);
  auto inflater = std::make_unique<flate::Inflater>(mode);
  BufferArea area(room, step);
  Decoded d;
  d.result = inflater->run(*reader, area);
  d.bytes = area.written();
  in->destroy();
  return d;
}

Bytes zlibDeflate(const Bytes& data, int level, int strategy) {
  z_stream z{};
  deflateInit2(&z, level, Z_DEFLATED, -15, 9, strategy);
  Bytes out(deflateBound(&z, data.size()) + 16);
  z.next_in = const_cast<uint8_t*>(data.data());
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// Text-like data with repeats near and far, and runs.
Bytes sampleData(size_t size, uint32_t seed) {
  Bytes random = randomBytes(size, seed);
  Bytes data;
  const char* words[] = {"strip ", "tile ", "deflate ", "window ", "the ", "zlib "};
  for (size_t i = 0; data.size() < size; ++i) {
    const uint8_t r = random[i % random.size()];
    if (r < 40)
      data.insert(data.end(), 50 + r, static_cast<uint8_t>('a' + r % 26));
    else if (r < 200)
      data.insert(data.end(), words[r % 6], words[r % 6] + std::strlen(words[r % 6]));
    else
      data.push_back(r);
  }
  data.resize(size);
  return data;
}

TEST(Inflate, ZlibStreamsOfEveryBlockKindDecodeExactly) {
  struct Case {
    const char* what;
    int level, strategy;
    size_t size;
  } cases[] = {
      {"stored", 0, Z_DEFAULT_STRATEGY, 100000}, {"fast", 1, Z_DEFAULT_STRATEGY, 300000},
      {"dynamic", 9, Z_DEFAULT_STRATEGY, 300000}, {"fixed", 6, Z_FIXED, 70000},
      {"runs", 6, Z_RLE, 70000},                 {"literals", 6, Z_HUFFMAN_ONLY, 70000},
      {"empty", 6, Z_DEFAULT_STRATEGY, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Bytes data = sampleData(c.size, static_cast<uint32_t>(c.size + c.level));
    const Bytes stream = zlibDeflate(data, c.level, c.strategy);
    // Room for exactly the output, and more room than it needs; settle()
    // every 1,000 bytes changes nothing in what comes out.
    for (size_t step : {SIZE_MAX / 2, size_t{1000}}) {
      Decoded d = inflateBytes(stream, data.size() + 100, flate::Mode::Deflate, step);
      EXPECT_EQ(d.result, ResultOk);
      EXPECT_TRUE(d.bytes == data);
    }
  }
}

TEST(Inflate, AFullAreaStopsWithItsFailureAndKeepsWhatFitted) {
  const Bytes data = sampleData(50000, 7);
  const Bytes stream = zlibDeflate(data, 6, Z_DEFAULT_STRATEGY);
  Decoded d = inflateBytes(stream, 20000, flate::Mode::Deflate);
  EXPECT_EQ(d.result, ResultEndOfData);
  EXPECT_TRUE(d.bytes == Bytes(data.begin(), data.begin() + 20000));
}

TEST(Inflate, DamagedAndTruncatedStreamsEndInBrokenData) {
  const Bytes data = sampleData(40000, 3);
  const Bytes stream = zlibDeflate(data, 9, Z_DEFAULT_STRATEGY);
  for (size_t cut : {size_t{0}, size_t{1}, size_t{5}, stream.size() / 2, stream.size() - 1}) {
    Decoded d = inflateBytes(Bytes(stream.begin(), stream.begin() + cut), data.size() + 1, flate::Mode::Deflate);
    EXPECT_EQ(d.result, ResultBrokenData) << cut;
  }
  // Block type 3, and a stored block whose length and complement differ.
  EXPECT_EQ(inflateBytes({0x07}, 10, flate::Mode::Deflate).result, ResultBrokenData);
  EXPECT_EQ(inflateBytes({0x01, 0x05, 0x00, 0xFA, 0xFE, 1, 2, 3, 4, 5}, 10, flate::Mode::Deflate).result,
            ResultBrokenData);
}

// Least significant bit first, as deflate packs its fields; prefix codes
// are sent most significant bit first.
class BitWriter {
 public:
  void bits(uint32_t value, int count) {
    for (int i = 0; i < count; ++i) bit(value >> i & 1);
  }
  void code(uint32_t code, int length) {
    for (int i = length - 1; i >= 0; --i) bit(code >> i & 1);
  }
  void align() { used_ = 0; }
  void byte(uint8_t b) { bytes.push_back(b); }
  Bytes bytes;

 private:
  void bit(uint32_t b) {
    if (used_ == 0) bytes.push_back(0);
    bytes.back() |= static_cast<uint8_t>(b << used_);
    used_ = (used_ + 1) % 8;
  }
  int used_ = 0;
};

void storedBlock(BitWriter& w, const Bytes& data, size_t from, size_t count) {
  w.bits(0, 1);
  w.bits(0, 2);
  w.align();
  for (uint32_t v : {static_cast<uint32_t>(count), static_cast<uint32_t>(~count & 0xFFFF)}) {
    w.byte(static_cast<uint8_t>(v));
    w.byte(static_cast<uint8_t>(v >> 8));
  }
  for (size_t i = 0; i < count; ++i) w.byte(data[from + i]);
}

TEST(Inflate, Deflate64ReachesSixtyFourKilobytesBackWithLongMatches) {
  // 66,000 bytes of history in two stored blocks, then one fixed-code block
  // of matches that only Deflate64 has: length code 285 with 16 extra bits,
  // distance codes 30 and 31 with 14.
  Bytes expected = randomBytes(66000, 64);
  BitWriter w;
  storedBlock(w, expected, 0, 60000);
  storedBlock(w, expected, 60000, 6000);
  w.bits(1, 1);  // final
  w.bits(1, 2);  // fixed codes
  struct Match {
    uint32_t lengthExtra;  // length = 3 + this
    uint32_t distanceCode, distanceExtra;
  } matches[] = {{1000, 30, 5}, {0, 31, 0x3FFF}, {65535, 31, 100}, {255, 29, 0}};
  const uint32_t distanceBase[] = {24577, 32769, 49153};
  for (const Match& m : matches) {
    w.code(0xC5, 8);  // length symbol 285
    w.bits(m.lengthExtra, 16);
    w.code(m.distanceCode, 5);
    w.bits(m.distanceExtra, m.distanceCode == 29 ? 13 : 14);
    const uint32_t distance = distanceBase[m.distanceCode - 29] + m.distanceExtra;
    for (uint32_t i = 0; i < 3 + m.lengthExtra; ++i) expected.push_back(expected[expected.size() - distance]);
  }
  w.code(0x30 + 'Z', 8);
  expected.push_back('Z');
  w.code(0, 7);  // end of block

  Decoded d = inflateBytes(w.bytes, expected.size() + 1, flate::Mode::Deflate64, 4096);
  EXPECT_EQ(d.result, ResultOk);
  EXPECT_TRUE(d.bytes == expected);
  EXPECT_FALSE(inflateBytes(w.bytes, expected.size() + 1, flate::Mode::Deflate).bytes == expected);

  // Distance code 30 is not valid in deflate; in Deflate64 it reaches before
  // the first byte, where zeros stand.
  BitWriter w30;
  w30.bits(1, 1);
  w30.bits(1, 2);
  w30.code(0x30 + 'a', 8);
  w30.code(1, 7);  // length 3
  w30.code(30, 5);
  w30.bits(0, 14);
  w30.code(0, 7);
  EXPECT_EQ(inflateBytes(w30.bytes, 10, flate::Mode::Deflate).result, ResultBrokenData);
  d = inflateBytes(w30.bytes, 10, flate::Mode::Deflate64);
  EXPECT_EQ(d.result, ResultOk);
  EXPECT_TRUE(d.bytes == (Bytes{'a', 0, 0, 0}));
}

// The data of the first member of a ZIP file, found through its local header.
Bytes firstMemberData(const Bytes& zip) {
  if (zip.size() < 30 || zip[0] != 'P' || zip[1] != 'K') return {};
  auto le16 = [&](size_t at) { return static_cast<uint32_t>(zip[at] | zip[at + 1] << 8); };
  auto le32 = [&](size_t at) { return le16(at) | le16(at + 2) << 16; };
  const size_t start = 30 + le16(26) + le16(28);
  const size_t size = le32(18);
  if (le16(8) != 9 || start + size > zip.size()) return {};
  return Bytes(zip.begin() + static_cast<ptrdiff_t>(start), zip.begin() + static_cast<ptrdiff_t>(start + size));
}

TEST(Inflate, ADeflate64MemberWrittenBy7zDecodes) {
  if (std::system("7z i >/dev/null 2>&1") != 0) GTEST_SKIP() << "7z is not installed";
  TempDir dir;
  // Repeats of a 40,000-byte run a little apart, so that matches reach
  // beyond 32 KB and run long.
  const Bytes run = sampleData(40000, 9);
  Bytes data;
  for (int i = 0; i < 6; ++i) {
    data.insert(data.end(), run.begin(), run.end());
    const Bytes noise = randomBytes(1000 + 300 * i, static_cast<uint32_t>(i));
    data.insert(data.end(), noise.begin(), noise.end());
  }
  writeFile(dir.file("data.bin"), data);
  const std::string command = "cd '" + dir.path() + "' && 7z a -tzip -mm=Deflate64 -mx=9 member.zip data.bin >/dev/null";
  ASSERT_EQ(std::system(command.c_str()), 0);
  const Bytes stream = firstMemberData(readFile(dir.file("member.zip")));
  ASSERT_FALSE(stream.empty());
  Decoded d = inflateBytes(stream, data.size() + 1, flate::Mode::Deflate64, 32768);
  EXPECT_EQ(d.result, ResultOk);
  EXPECT_TRUE(d.bytes == data);
}

TEST(Inflate, ZlibWrapperHeaderAndAdler32) {
  EXPECT_TRUE(flate::zlibHeaderValid(0x78, 0x9C));
  EXPECT_TRUE(flate::zlibHeaderValid(0x78, 0x01));
  EXPECT_TRUE(flate::zlibHeaderValid(0x08, 0x1D));
  EXPECT_FALSE(flate::zlibHeaderValid(0x78, 0x9D));  // check bits
  EXPECT_FALSE(flate::zlibHeaderValid(0x88, 0x98));  // window above 32 KB
  EXPECT_FALSE(flate::zlibHeaderValid(0x78, 0xBB));  // preset dictionary
  EXPECT_FALSE(flate::zlibHeaderValid(0x79, 0x18));  // not deflate
  const Bytes data = sampleData(200000, 11);
  for (size_t n : {size_t{0}, size_t{1}, size_t{5552}, size_t{5553}, data.size()})
    EXPECT_EQ(flate::adler32Update(flate::kAdlerStart, data.data(), n),
              adler32(adler32(0, nullptr, 0), data.data(), static_cast<uInt>(n)))
        << n;
}

// Every route of Adler-32 the processor has against the plain loop, on
// lengths around the vector widths and the modulo run, at every alignment,
// from start values near the modulus as well as 1.
TEST(Inflate, Adler32RoutesMatchThePlainLoop) {
  using Route = uint32_t (*)(uint32_t, const uint8_t*, size_t);
  std::vector<std::pair<const char*, Route>> routes = {{"chosen", flate::adler32Update}};
#if defined(__x86_64__)
  if (__builtin_cpu_supports("ssse3")) routes.push_back({"SSSE3", flate::adler32Ssse3});
  if (__builtin_cpu_supports("avx2")) routes.push_back({"AVX2", flate::adler32Avx2});
#endif
  const Bytes noise = randomBytes(40000, 21);
  const Bytes ones(40000, 0xFF);  // the largest sums
  std::mt19937 random(22);
  std::vector<size_t> lengths = {0, 1, 15, 16, 17, 31, 32, 33, 5551, 5552, 5553, 11104, 11105, 39000};
  for (int i = 0; i < 40; ++i) lengths.push_back(random() % 39000);
  for (const auto& [name, route] : routes)
    for (const Bytes* data : {&noise, &ones})
      for (size_t n : lengths)
        for (size_t at = 0; at < 64; at += 1 + random() % 9) {
          const uint32_t start = at % 2 ? flate::kAdlerStart : (65520u - random() % 3) << 16 | (65520u - random() % 3);
          ASSERT_EQ(route(start, data->data() + at, n), flate::adler32Plain(start, data->data() + at, n))
              << name << " length " << n << " at " << at;
        }
}

}  // namespace
