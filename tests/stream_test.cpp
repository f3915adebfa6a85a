// InputStream over a file and over a memory image, the BitStream reader and
// the 64-bit WideBits reader over it.
// Most cases run on three sources of the same bytes: a file holding only
// them, a file in which they start at offset 1,000, and a memory image.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "files.h"
#include "stream.h"
#include "testhooks.h"
#include "widebits.h"

namespace {

using frame::BitStream;
using frame::InputStream;
using frame::WideBits;
using testing_support::Bytes;
using testing_support::TempDir;

Bytes pattern(size_t size, uint32_t seed) { return testing_support::randomBytes(size, seed); }

enum class Kind { File, FileAt1000, Memory };
const Kind kAllKinds[] = {Kind::File, Kind::FileAt1000, Kind::Memory};
const char* kindName(Kind kind) {
  return kind == Kind::File ? "file" : kind == Kind::FileAt1000 ? "file at 1000" : "memory";
}

// A stream of type S over `data` in the chosen kind. Frees the stream and
// closes the file when it goes, and checks that no block was left behind.
template <class S = InputStream>
class Source {
 public:
  Source(Kind kind, const Bytes& data) : data_(data), live_(PlatformLiveBlocks()) {
    int16_t result = -1;
    if (kind == Kind::Memory) {
      stream_ = InputStream::createOverMemory<S>(data_.data(), static_cast<int32_t>(data_.size()),
                                                 &result);
    } else {
      base_ = kind == Kind::FileAt1000 ? 1000 : 0;
      Bytes bytes = pattern(base_, 99);
      bytes.insert(bytes.end(), data.begin(), data.end());
      std::string name = dir_.file("data");
      testing_support::writeFile(name, bytes);
      file_ = _lopen(name.c_str(), 0);
      EXPECT_GE(file_, 0);
      _llseek(file_, base_, 0);  // the caller moves the file to the data
      stream_ = InputStream::createOverFile<S>(file_, &result);
    }
    EXPECT_EQ(result, ResultOk);
    EXPECT_NE(stream_, nullptr);
  }
  ~Source() {
    if (stream_ != nullptr)
      stream_->destroy();
    if (file_ >= 0) {
      EXPECT_EQ(_lclose(file_), 0) << "the stream closed the file";
    }
    EXPECT_EQ(PlatformLiveBlocks(), live_);
  }
  Source(const Source&) = delete;
  Source& operator=(const Source&) = delete;

  S* operator->() { return stream_; }
  S& operator*() { return *stream_; }
  // File position of the first data byte.
  int32_t base() const { return base_; }
  // Position of the next byte counted from the first data byte.
  int32_t at() { return stream_->tell() - base_; }

 private:
  Bytes data_;
  uint32_t live_;
  TempDir dir_;
  int16_t file_ = -1;
  int32_t base_ = 0;
  S* stream_ = nullptr;
};

TEST(StreamEdges, EmptyMemoryImageIsAtTheEnd) {
  for (const uint8_t* image :
       {static_cast<const uint8_t*>(nullptr), reinterpret_cast<const uint8_t*>("x")}) {
    int16_t result = -1;
    InputStream* s = InputStream::createOverMemory<InputStream>(image, 0, &result);
    ASSERT_EQ(result, ResultOk);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->isFile(), false);
    EXPECT_EQ(s->status, 0);
    EXPECT_EQ(s->tell(), 0);
    EXPECT_EQ(s->readByte(), 0);
    EXPECT_EQ(s->status, ResultEndOfData);
    EXPECT_EQ(s->readWordLE(), 0);
    EXPECT_EQ(s->status, ResultEndOfData);
    s->destroy();
  }
}

// A directory opens but cannot be read: the failed read is the end of data.
TEST(StreamEdges, FailedReadIsTheEnd) {
  TempDir dir;
  int16_t file = _lopen(dir.path().c_str(), 0);
  if (file < 0) GTEST_SKIP() << "this system does not open directories for reading";
  uint8_t probe;
  ASSERT_EQ(_lread(file, &probe, 1), 0xFFFF) << "the read did not fail";
  int16_t result = -1;
  InputStream* s = InputStream::createOverFile<InputStream>(file, &result);
  ASSERT_NE(s, nullptr);
  uint8_t buffer[4] = {1, 1, 1, 1};
  EXPECT_EQ(s->readByte(), 0);
  EXPECT_EQ(s->status, ResultEndOfData);
  EXPECT_EQ(s->read(buffer, 4), 4);
  EXPECT_EQ(Bytes(buffer, buffer + 4), Bytes(4, 0));
  s->destroy();
  _lclose(file);
}

TEST(StreamEdges, ByteAfterTheFirstFill) {
  Bytes data = pattern(16385, 1);
  for (Kind kind : kAllKinds) {
    SCOPED_TRACE(kindName(kind));
    Source<> s(kind, data);
    for (size_t i = 0; i < data.size(); ++i) {
      ASSERT_EQ(s->readByte(), data[i]) << "byte " << i;
    }
    EXPECT_EQ(s->status, 0);
    EXPECT_EQ(s.at(), 16385);
    EXPECT_EQ(s->readByte(), 0);
    EXPECT_EQ(s->status, ResultEndOfData);
    EXPECT_EQ(s->readByte(), 0);
    EXPECT_EQ(s->status, ResultEndOfData);
    EXPECT_EQ(s.at(), 16385);
  }
}

// Read system calls made by this process so far, or -1 where the system
// does not tell.
long long readCalls() {
  std::ifstream io("/proc/self/io");
  std::string key;
  long long value = -1;
  while (io >> key >> value)
    if (key == "syscr:")
      return value;
  return -1;
}

// A decoder reading zeros far past the end of a short damaged file asks the
// file for more once, not once a byte; a seek makes the stream read again.
TEST(StreamEdges, ReadsPastTheEndOfAFileDoNotReadAgain) {
  if (readCalls() < 0) GTEST_SKIP() << "no read-call count on this system";
  const Bytes data = pattern(10, 3);
  Source<> s(Kind::FileAt1000, data);
  for (size_t i = 0; i < data.size(); ++i) ASSERT_EQ(s->readByte(), data[i]);
  const long long before = readCalls();
  for (int i = 0; i < 200000; ++i) ASSERT_EQ(s->readByte(), 0);
  EXPECT_LT(readCalls() - before, 100);
  EXPECT_EQ(s->status, ResultEndOfData);
  ASSERT_EQ(s->seek(s.base() + 4, 0), 0);
  EXPECT_EQ(s->readByte(), data[4]);
  EXPECT_EQ(s.at(), 5);
}

TEST(StreamEdges, WordAcrossTheEndOfAFill) {
  Bytes data = pattern(20000, 2);
  const size_t at = InputStream::kBufferSize - 1;  // one byte left in the first fill
  const uint16_t le = static_cast<uint16_t>(data[at] | data[at + 1] << 8);
  const uint16_t be = static_cast<uint16_t>(data[at] << 8 | data[at + 1]);
  for (Kind kind : kAllKinds) {
    for (bool bigEndian : {false, true}) {
      SCOPED_TRACE(testing::Message() << kindName(kind) << (bigEndian ? " BE" : " LE"));
      Source<> s(kind, data);
      Bytes skipped(at);
      s->read(skipped.data(), static_cast<uint16_t>(at));
      uint16_t across = bigEndian ? s->readWordBE() : s->readWordLE();
      s->seek(s.base() + static_cast<int32_t>(at), 0);  // refills with both bytes inside
      uint16_t inside = bigEndian ? s->readWordBE() : s->readWordLE();
      EXPECT_EQ(across, bigEndian ? be : le);
      EXPECT_EQ(inside, across);
      EXPECT_EQ(s.at(), static_cast<int32_t>(at + 2));
      EXPECT_EQ(s->readByte(), data[at + 2]);
      EXPECT_EQ(s->status, 0);
    }
  }
}

TEST(StreamEdges, ShortReadStoresZerosAndCountsInFull) {
  Bytes data = pattern(20, 3);
  for (Kind kind : kAllKinds) {
    SCOPED_TRACE(kindName(kind));
    Source<> s(kind, data);
    s->seek(s.base() + 16, 0);
    uint8_t buffer[12];
    std::memset(buffer, 0xEE, sizeof buffer);
    EXPECT_EQ(s->read(buffer, 10), 10);
    EXPECT_EQ(Bytes(buffer, buffer + 4), Bytes(data.begin() + 16, data.end()));
    EXPECT_EQ(Bytes(buffer + 4, buffer + 10), Bytes(6, 0));
    EXPECT_EQ(buffer[10], 0xEE) << "wrote past the count";
    EXPECT_EQ(s->status, ResultEndOfData);
    EXPECT_EQ(s->readHuge(buffer, 3), 3u);
    EXPECT_EQ(Bytes(buffer, buffer + 3), Bytes(3, 0));
  }
}

TEST(StreamEdges, BackwardSeekRightAfterARefill) {
  Bytes data = pattern(20000, 4);
  for (Kind kind : kAllKinds) {
    for (int32_t readAfterRefill : {1, 2, 3}) {
      SCOPED_TRACE(testing::Message() << kindName(kind) << ", " << readAfterRefill << " read");
      Source<> s(kind, data);
      Bytes first(InputStream::kBufferSize);
      s->readHuge(first.data(), InputStream::kBufferSize);
      for (int32_t i = 0; i < readAfterRefill; ++i)
        s->readByte();
      s->seek(-2, 1);
      const int32_t expected = InputStream::kBufferSize + readAfterRefill - 2;
      EXPECT_EQ(s.at(), expected);
      EXPECT_EQ(s->readByte(), data[expected]);
      EXPECT_EQ(s->readByte(), data[expected + 1]);
      EXPECT_EQ(s->status, 0);
    }
  }
}

TEST(StreamEdges, MemorySeekBounds) {
  Bytes data = pattern(100, 5);
  struct Case {
    int32_t offset;
    int16_t origin;
    int32_t target;  // -1: outside the image
  };
  for (Case c :
       {Case{100, 0, 100}, Case{101, 0, -1}, Case{-1, 0, -1}, Case{0, 2, 100}, Case{1, 2, -1},
        Case{-100, 2, 0}, Case{-101, 2, -1}, Case{90, 1, 100}, Case{91, 1, -1}, Case{-10, 1, 0},
        Case{-11, 1, -1}, Case{INT32_MAX, 1, -1}, Case{INT32_MIN, 2, -1}}) {
    SCOPED_TRACE(testing::Message() << "offset " << c.offset << ", origin " << c.origin);
    Source<> s(Kind::Memory, data);
    Bytes skipped(10);
    s->read(skipped.data(), 10);
    s->seek(c.offset, c.origin);
    if (c.target >= 0) {
      EXPECT_EQ(s->status, 0);
      EXPECT_EQ(s->tell(), c.target);
      EXPECT_EQ(s->readByte(), c.target < 100 ? data[c.target] : 0);
      EXPECT_EQ(s->status, c.target < 100 ? 0 : ResultEndOfData);
    } else {
      EXPECT_EQ(s->status, ResultBadSeek);
      // Nothing is left to read.
      uint8_t buffer[3] = {1, 1, 1};
      EXPECT_EQ(s->readByte(), 0);
      EXPECT_EQ(s->status, ResultEndOfData);
      s->read(buffer, 3);
      EXPECT_EQ(Bytes(buffer, buffer + 3), Bytes(3, 0));
    }
  }
}

TEST(StreamEdges, TellCountsFromTheStartOfTheFile) {
  Bytes data = pattern(50, 6);
  Source<> s(Kind::FileAt1000, data);
  EXPECT_TRUE(s->isFile());
  EXPECT_EQ(s->tell(), 1000);
  EXPECT_EQ(s->readByte(), data[0]);
  EXPECT_EQ(s->tell(), 1001);
  s->seek(1010, 0);
  EXPECT_EQ(s->readByte(), data[10]);
  s->seek(-5, 2);
  EXPECT_EQ(s->tell(), 1045);
}

// Each kind of seek, from a few places, checked by the position and by the
// bytes that follow it.
TEST(StreamSeek, EveryKindOfSeekLandsOnTheRightByte) {
  const int32_t size = 40000;
  const int32_t fill = InputStream::kBufferSize;
  Bytes data = pattern(size, 7);
  struct Case {
    const char* what;
    int32_t readFirst;
    int32_t offset;  // origin 0: counted from the first data byte
    int16_t origin;
    int32_t target;
  };
  const Case cases[] = {
      {"forward in the buffer", 10, 5, 1, 15},
      {"forward to the last byte of the fill", 10, fill - 11, 1, fill - 1},
      {"forward to the end of the fill", 10, fill - 10, 1, fill},
      {"backward in the buffer", 100, -50, 1, 50},
      {"backward to the buffer's start", 100, -100, 1, 0},
      {"forward beyond the buffer", 10, 20000, 1, 20010},
      {"backward beyond the buffer", fill + 10, -100, 1, fill - 90},
      {"nowhere", 7, 0, 1, 7},
      {"absolute", 5, 30000, 0, 30000},
      {"absolute inside the fill", 5, 3, 0, 3},
      {"from the end", 5, -1, 2, size - 1},
      {"from the end beyond the buffer", 5, -20000, 2, size - 20000},
      {"to the end", 5, 0, 2, size},
  };
  for (Kind kind : kAllKinds) {
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << kindName(kind) << ": " << c.what);
      Source<> s(kind, data);
      Bytes skipped(static_cast<size_t>(c.readFirst));
      s->readHuge(skipped.data(), static_cast<uint32_t>(c.readFirst));
      s->seek(c.offset + (c.origin == 0 ? s.base() : 0), c.origin);
      EXPECT_EQ(s.at(), c.target);
      Bytes next(30);
      s->read(next.data(), 30);
      Bytes expected(30, 0);
      std::copy(data.begin() + c.target, data.begin() + std::min(c.target + 30, size),
                expected.begin());
      EXPECT_EQ(next, expected);
      EXPECT_EQ(s->status, c.target + 30 <= size ? 0 : ResultEndOfData);
    }
  }
}

TEST(StreamRead, HugeReadOverSeveralFills) {
  Bytes data = pattern(70001, 8);
  for (Kind kind : kAllKinds) {
    SCOPED_TRACE(kindName(kind));
    Source<> s(kind, data);
    uint8_t head[3];
    s->read(head, 3);
    Bytes rest(data.size() - 3);
    EXPECT_EQ(s->readHuge(rest.data(), static_cast<uint32_t>(rest.size())), rest.size());
    EXPECT_EQ(rest, Bytes(data.begin() + 3, data.end()));
    EXPECT_EQ(s->status, 0);
    EXPECT_EQ(s.at(), 70001);
  }
}

// A plain model of the stream: a position in the bytes and the status.
struct Model {
  const Bytes& data;
  int64_t position = 0;
  int16_t status = 0;
  uint8_t readByte() {
    if (position >= static_cast<int64_t>(data.size())) {
      status = ResultEndOfData;
      return 0;
    }
    return data[static_cast<size_t>(position++)];
  }
};

// Random mixes of every operation, with seeks inside the data, give the
// model's bytes, positions and status in every kind.
TEST(StreamEquivalence, RandomOperationsAgreeWithAPlainModel) {
  for (uint32_t seed = 1; seed <= 12; ++seed) {
    const size_t sizes[] = {1, 2, 100, 16383, 16384, 16385, 32769, 50000};
    Bytes data = pattern(sizes[seed % 8], seed);
    const int32_t size = static_cast<int32_t>(data.size());
    for (Kind kind : kAllKinds) {
      SCOPED_TRACE(testing::Message() << "seed " << seed << ", " << kindName(kind));
      Source<> s(kind, data);
      Model model{data};
      std::mt19937 random(seed);
      for (int step = 0; step < 600; ++step) {
        unsigned op = random() % 9;
        SCOPED_TRACE(testing::Message() << "step " << step << ", operation " << op);
        switch (op) {
          case 0: {
            uint8_t expected = model.readByte();
            ASSERT_EQ(s->readByte(), expected);
            break;
          }
          case 1: {
            uint8_t low = model.readByte();
            uint16_t expected = static_cast<uint16_t>(low | model.readByte() << 8);
            ASSERT_EQ(s->readWordLE(), expected);
            break;
          }
          case 2: {
            uint8_t high = model.readByte();
            uint16_t expected = static_cast<uint16_t>(high << 8 | model.readByte());
            ASSERT_EQ(s->readWordBE(), expected);
            break;
          }
          case 3:
          case 4: {
            uint32_t count = op == 3 ? random() % 40 : random() % 20000;
            Bytes got(count), expected(count);
            for (auto& b : expected)
              b = model.readByte();
            ASSERT_EQ(op == 3 ? s->read(got.data(), static_cast<uint16_t>(count))
                              : s->readHuge(got.data(), count),
                      count);
            ASSERT_EQ(got, expected);
            break;
          }
          default: {
            // A target inside the data or at its end, reached from each origin;
            // near targets more often, so that seeks inside the buffer occur.
            int32_t target = random() % 2
                                 ? static_cast<int32_t>(random() % (size + 1))
                                 : std::clamp<int32_t>(static_cast<int32_t>(model.position) +
                                                           static_cast<int32_t>(random() % 64) - 32,
                                                       0, size);
            int16_t origin = static_cast<int16_t>(op - 5 < 3 ? op - 5 : 1);
            int32_t offset = origin == 0   ? target + s.base()
                             : origin == 1 ? target - static_cast<int32_t>(model.position)
                                           : target - size;
            s->seek(offset, origin);
            model.position = target;
            break;
          }
        }
        ASSERT_EQ(s.at(), model.position);
        ASSERT_EQ(s->status, model.status);
      }
    }
  }
}

TEST(StreamCreate, FailuresAreReportedAndLeaveNothing) {
  TempDir dir;
  testing_support::writeFile(dir.file("f"), {1, 2, 3});
  int16_t file = _lopen(dir.file("f").c_str(), 0);
  ASSERT_GE(file, 0);
  const uint32_t live = PlatformLiveBlocks();
  struct Case {
    bool memory, lock;
    uint32_t n;
    int16_t result;
  };
  for (Case c : {Case{false, false, 1, ResultNoMemory}, Case{false, false, 2, ResultNoMemory},
                 Case{false, true, 1, ResultMemoryError}, Case{false, true, 2, ResultMemoryError},
                 Case{true, false, 1, ResultNoMemory}, Case{true, true, 1, ResultMemoryError}}) {
    SCOPED_TRACE(testing::Message() << (c.memory ? "memory" : "file") << ", "
                                    << (c.lock ? "lock " : "allocation ") << c.n << " failing");
    if (c.lock)
      PlatformFailLock(c.n);
    else
      PlatformFailAllocation(c.n);
    int16_t result = ResultOk;
    InputStream* s = c.memory ? InputStream::createOverMemory<BitStream>(
                                    reinterpret_cast<const uint8_t*>("abc"), 3, &result)
                              : InputStream::createOverFile<BitStream>(file, &result);
    PlatformFailLock(0);
    PlatformFailAllocation(0);
    EXPECT_EQ(s, nullptr);
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(PlatformLiveBlocks(), live);
  }
  _lclose(file);
}

// The bit reader as the Pic2, Pi and PIC filters use it, modelled plainly:
// the bits delivered so far, the bytes taken from the stream and the bits of
// the last byte still held. A readBits call that needs bits beyond those held
// takes whole bytes up to and including the one holding its last bit, and
// one more when that bit ends a byte.
struct BitModel {
  const Bytes& data;
  size_t delivered = 0;
  size_t taken = 0;
  int held = 0;

  unsigned bit(size_t i) const {
    return i / 8 < data.size() ? (data[i / 8] >> (7 - i % 8)) & 1 : 0;
  }
  uint32_t readBits(int k) {
    uint32_t value = 0;
    for (int i = 0; i < k; ++i)
      value = value << 1 | bit(delivered + i);
    delivered += k;
    if (held >= k) {
      held -= k;
    } else {
      size_t bytes = static_cast<size_t>(k - held) / 8 + 1;
      held = static_cast<int>(bytes * 8) - (k - held);
      taken += bytes;
    }
    return value;
  }
  int32_t position() const { return static_cast<int32_t>(std::min(taken, data.size())); }
  int16_t status() const { return taken > data.size() ? ResultEndOfData : 0; }
};

TEST(BitStream, ReadBitTakesTheMostSignificantBitFirst) {
  const Bytes data = {0xA5, 0x0F};
  for (Kind kind : kAllKinds) {
    SCOPED_TRACE(kindName(kind));
    Source<BitStream> s(kind, data);
    EXPECT_EQ(s->bitCount, 0);
    std::string bits;
    for (int i = 0; i < 16; ++i)
      bits += static_cast<char>('0' + s->readBit());
    EXPECT_EQ(bits, "1010010100001111");
    EXPECT_EQ(s->status, 0);
    EXPECT_EQ(s->readBit(), 0u);
    EXPECT_EQ(s->status, ResultEndOfData);
  }
}

// readBits(k) for every k from 1 to 24, mixed with readBit, on data with long
// runs of zeros and ones as well as noise, and on past the end.
TEST(BitStream, ReadBitsAgreesWithSuccessiveBits) {
  for (uint32_t seed = 1; seed <= 6; ++seed) {
    Bytes data = pattern(400, seed);
    for (size_t i = 0; i < 40; ++i)
      data[100 + i] = i < 20 ? 0x00 : 0xFF;
    for (Kind kind : {Kind::FileAt1000, Kind::Memory}) {
      SCOPED_TRACE(testing::Message() << "seed " << seed << ", " << kindName(kind));
      Source<BitStream> s(kind, data);
      BitModel model{data};
      std::mt19937 random(seed);
      for (int step = 0; model.delivered < data.size() * 8 + 100; ++step) {
        int k = static_cast<int>(random() % 25);  // 0: one readBit
        SCOPED_TRACE(testing::Message() << "step " << step << ", k " << k);
        uint32_t expected = model.readBits(k == 0 ? 1 : k);
        ASSERT_EQ(k == 0 ? s->readBit() : s->readBits(k), expected);
        ASSERT_EQ(s->bitCount, model.held);
        ASSERT_EQ(s.at(), model.position());
        ASSERT_EQ(s->status, model.status());
      }
    }
  }
}

TEST(BitStream, BitsEndingOnAByteBoundaryTakeOneByteMore) {
  const Bytes data = {0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC};
  struct Case {
    int bitsFirst;  // read with readBit before
    int k;
    uint32_t value;
    int32_t position;
    int16_t bitCount;
  };
  for (Case c : {Case{0, 8, 0x12, 2, 8}, Case{0, 16, 0x1234, 3, 8}, Case{0, 24, 0x123456, 4, 8},
                 Case{0, 7, 0x09, 1, 1}, Case{0, 9, 0x24, 2, 7}, Case{3, 5, 0x12, 1, 0},
                 Case{3, 13, 0x1234, 3, 8}, Case{4, 20, 0x23456, 4, 8}, Case{1, 1, 0, 1, 6}}) {
    SCOPED_TRACE(testing::Message() << c.bitsFirst << " bits, then " << c.k);
    Source<BitStream> s(Kind::Memory, data);
    uint32_t before = 0;
    for (int i = 0; i < c.bitsFirst; ++i)
      before = before << 1 | s->readBit();
    EXPECT_EQ(s->readBits(c.k), c.value);
    EXPECT_EQ(s->tell(), c.position);
    EXPECT_EQ(s->bitCount, c.bitCount);
    // The byte taken ahead still gives its bits.
    const size_t next = static_cast<size_t>(c.bitsFirst + c.k);
    const uint32_t window = static_cast<uint32_t>(data[next / 8] << 8 | data[next / 8 + 1]);
    EXPECT_EQ(s->readBits(8), (window >> (8 - next % 8)) & 0xFF);
  }
}

TEST(BitStream, SeekDropsTheHeldBits) {
  const Bytes data = {0x12, 0x34, 0x56, 0x78};
  for (Kind kind : kAllKinds) {
    SCOPED_TRACE(kindName(kind));
    Source<BitStream> s(kind, data);
    s->readBits(3);
    s->seek(s.base(), 0);
    EXPECT_EQ(s->bitCount, 0);
    EXPECT_EQ(s->readBits(8), 0x12u);  // takes 0x34 ahead
    EXPECT_EQ(s.at(), 2);
    s->seek(-1, 1);
    EXPECT_EQ(s->bitCount, 0);
    EXPECT_EQ(s->readBits(4), 0x3u);
    s->seek(s.base() + 3, 0);
    EXPECT_EQ(s->readBits(8), 0x78u);
    EXPECT_EQ(s->status, ResultEndOfData) << "the byte ahead lies past the end";
    // Through the base class, as the decoders seek.
    InputStream& base = *s;
    base.seek(s.base() + 2, 0);
    EXPECT_EQ(s->bitCount, 0);
    EXPECT_EQ(s->readBits(4), 0x5u);
  }
}

TEST(BitStream, PastTheEndGivesZeroBits) {
  const Bytes data = {0xFF};
  Source<BitStream> s(Kind::Memory, data);
  EXPECT_EQ(s->readBits(3), 7u);
  EXPECT_EQ(s->readBits(24), 0xF80000u);  // five ones, then zeros
  EXPECT_EQ(s->readBits(24), 0u);
  EXPECT_EQ(s->readBit(), 0u);
  EXPECT_EQ(s->status, ResultEndOfData);
  EXPECT_EQ(s->tell(), 1);
}

// Every kind of read, in random order and widths, gives the data's bits
// one after the other and zeros past the end: across the refills of a
// file's buffer (where fewer than 8 bytes are left in it and the reader
// takes them one at a time) and over a memory image, after some bits were
// read with readBit and taken over, with runs of zeros and ones for the
// leading-ones count. A copy of the reader goes on where it stood.
TEST(WideBits, EveryReadAgreesWithTheBitsInOrder) {
  for (uint32_t seed = 1; seed <= 4; ++seed) {
    Bytes data = pattern(InputStream::kBufferSize * 2 + 301, seed);
    for (size_t i = 0; i < 40; ++i)
      data[500 + i] = i < 20 ? 0x00 : 0xFF;
    for (Kind kind : {Kind::FileAt1000, Kind::Memory}) {
      SCOPED_TRACE(testing::Message() << "seed " << seed << ", " << kindName(kind));
      Source<BitStream> s(kind, data);
      BitModel model{data};
      const int first = static_cast<int>(seed % 8);
      for (int i = 0; i < first; ++i)
        ASSERT_EQ(s->readBit(), model.readBits(1));
      WideBits bits = WideBits::takeOver(*s);
      EXPECT_EQ(s->bitCount, 0);
      std::mt19937 random(seed);
      for (int step = 0; model.delivered < data.size() * 8 + 200; ++step) {
        const int k = 1 + static_cast<int>(random() % 32);
        SCOPED_TRACE(testing::Message() << "step " << step << ", k " << k);
        switch (random() % 5) {
          case 0:
            ASSERT_EQ(bits.bit(), model.readBits(1));
            break;
          case 1:
            ASSERT_EQ(bits.bits(k), model.readBits(k));
            break;
          case 2: {
            bits.ensure(k);
            const uint32_t v = bits.peek(k);
            ASSERT_EQ(v, model.readBits(k));
            bits.skip(k);
            break;
          }
          case 3: {
            bits.fill();
            int ones = 0;
            while (ones < 57 && model.bit(model.delivered + ones) != 0)
              ++ones;
            if (ones < 57) {
              ASSERT_EQ(bits.leadingOnes(), ones);
            }
            ASSERT_EQ(bits.take(k), model.readBits(k));
            break;
          }
          default: {
            WideBits copy = bits;
            ASSERT_EQ(copy.bits(k), model.readBits(k));
            bits = copy;
          }
        }
      }
    }
  }
}

// Taking over a fresh stream, or one whose last byte is used up, starts at
// the next byte.
TEST(WideBits, TakingOverWithNoBitsHeld) {
  const Bytes data = {0x81, 0x42, 0xFF};
  Source<BitStream> s(Kind::Memory, data);
  WideBits fresh = WideBits::takeOver(*s);
  EXPECT_EQ(fresh.bits(8), 0x81u);
  Source<BitStream> t(Kind::Memory, data);
  EXPECT_EQ(t->readBits(8), 0x81u);  // takes 0x42 ahead, all 8 bits held
  EXPECT_EQ(t->bitCount, 8);
  WideBits after = WideBits::takeOver(*t);
  EXPECT_EQ(after.bits(16), 0x42FFu);
  EXPECT_EQ(after.bits(32), 0u);
  EXPECT_EQ(t->status, ResultEndOfData);
}

}  // namespace
