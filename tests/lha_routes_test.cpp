// The static-Huffman methods' run of symbols over local state against the
// symbol-by-symbol decoding, on packed streams of varied content and on
// damaged copies of them: the same result and the same bytes, even where the
// check value then fails.
#include <gtest/gtest.h>

#include <random>

#include "archive.h"
#include "damage.h"
#include "files.h"
#include "header.h"
#include "huffman.h"
#include "lhaencoders.h"
#include "stream.h"

namespace {

using namespace testing_support;

struct Decoded {
  int16_t result = -1;
  Bytes bytes;  // the output block as the decoder left it
  bool operator==(const Decoded&) const = default;
};

// GETFILE's steps to memory, keeping the block's bytes whatever the result.
Decoded extract(const Bytes& archive, bool wide) {
  pafnor::StaticHuffmanDecoder::wideRoute = wide;
  Decoded d;
  int16_t r = 0;
  frame::InputStream* in =
      frame::InputStream::createOverMemory<frame::InputStream>(archive.data(), int32_t(archive.size()), &r);
  if (in == nullptr) return d;
  ArchiveFileInfo record{};
  frame::MemberDecoder* decoder = nullptr;
  d.result = pafnor::openMember(*in, &record, &decoder);
  if (d.result == ResultOk) {
    uint16_t handle = 0;
    frame::MemberOutput output(&handle, ArchiveOutputMemory);
    d.result = output.open(record, "member");
    if (d.result == ResultOk) {
      d.result = decoder->extract(output, frame::Progress{});
      d.bytes.assign(output.memory(), output.memory() + output.size());
      output.finish(d.result, record.timestamp);
    }
    if (handle != 0) GlobalFree(handle);
  }
  if (decoder != nullptr) frame::MemberDecoder::destroy(decoder);
  in->destroy();
  pafnor::StaticHuffmanDecoder::wideRoute = true;
  return d;
}

// A member of `packed` recorded with `content`'s size and CRC; the content
// may be a prefix of what the stream holds, ending inside a match.
Bytes memberArchive(const std::string& method, const Bytes& packed, const Bytes& content) {
  LhaMember m;
  m.method = method;
  m.name = "M";
  m.packed = packed;
  m.originalSize = uint32_t(content.size());
  m.crc = lhaCrc16(content);
  return lhaArchive({m});
}

// Content whose matches are mostly a few bytes back (runs and short
// patterns), far back, or anything in between.
Bytes mixedSample(size_t size, uint32_t seed) {
  std::mt19937 random(seed);
  Bytes out;
  while (out.size() < size) {
    const uint32_t kind = random() % 4;
    const size_t n = 1 + random() % 300;
    if (kind == 0) {
      out.insert(out.end(), n, uint8_t(random()));
    } else if (kind == 1 && !out.empty()) {
      const size_t period = 1 + random() % 9;
      for (size_t i = 0; i < n; ++i) out.push_back(out[out.size() >= period ? out.size() - period : 0]);
    } else if (kind == 2 && out.size() > 70000) {
      const size_t from = out.size() - 1 - random() % 70000;
      for (size_t i = 0; i < n; ++i) out.push_back(out[from + i]);
    } else {
      for (size_t i = 0; i < n; ++i) out.push_back(uint8_t(random() % 7 == 0 ? random() : 'a' + random() % 4));
    }
  }
  out.resize(size);
  return out;
}

struct Stream {
  const char* method;
  unsigned dictionaryBits;
  Bytes content;
  StaticHuffmanOptions options;
};

std::vector<Stream> streams() {
  StaticHuffmanOptions small;
  small.blockCodes = 700;
  StaticHuffmanOptions skewed;
  skewed.skewLengths = true;
  StaticHuffmanOptions literals;
  literals.matches = false;
  return {
      {"-lh4-", 12, lhaTextSample(60000, 3), {}},
      {"-lh5-", 13, lhaBinarySample(150000, 4), small},
      {"-lh5-", 13, mixedSample(120000, 5), skewed},
      {"-lh6-", 15, mixedSample(200000, 6), {}},
      {"-lh6-", 15, randomBytes(30000, 7), literals},
      {"-lh7-", 16, mixedSample(300000, 8), skewed},
      {"-lh7-", 16, lhaTextSample(100000, 9), small},
  };
}

TEST(LhaRoutes, SoundStreamsDecodeAlike) {
  for (const Stream& s : streams()) {
    SCOPED_TRACE(s.method);
    const Bytes archive = memberArchive(s.method, staticHuffmanEncode(s.content, s.dictionaryBits, s.options), s.content);
    const Decoded wide = extract(archive, true);
    ASSERT_EQ(wide.result, ResultOk);
    ASSERT_TRUE(wide.bytes == s.content);
    ASSERT_TRUE(extract(archive, false) == wide);
    // The recorded size cuts the output short, in a match or not.
    const Bytes packed = staticHuffmanEncode(s.content, s.dictionaryBits, s.options);
    for (size_t cut : {size_t{1}, size_t{2}, size_t{5}, size_t{77}, size_t{3001}}) {
      const Bytes prefix(s.content.begin(), s.content.end() - cut);
      const Decoded d = extract(memberArchive(s.method, packed, prefix), true);
      ASSERT_EQ(d.result, ResultOk) << cut;
      ASSERT_TRUE(d.bytes == prefix) << cut;
    }
  }
}

TEST(LhaRoutes, DamagedStreamsDecodeAlike) {
  DamagePlan plan;
  plan.everyCutBelow = 0;
  plan.cutSamples = 40;
  plan.byteChanges = 40;
  plan.bitFlips = 40;
  for (const Stream& s : streams()) {
    SCOPED_TRACE(s.method);
    const Bytes packed = staticHuffmanEncode(s.content, s.dictionaryBits, s.options);
    forEachDamage(packed, plan, [&](const Damaged& d) {
      const Bytes archive = memberArchive(s.method, d.bytes, s.content);
      ASSERT_TRUE(extract(archive, true) == extract(archive, false)) << d.what;
    });
    // Random bits after a sound start: tables and codes of any shape.
    std::mt19937 random(s.dictionaryBits);
    for (int i = 0; i < 30; ++i) {
      Bytes noisy(packed.begin(), packed.begin() + std::min<size_t>(packed.size(), 1 + random() % 400));
      for (int k = 0; k < 3000; ++k) noisy.push_back(uint8_t(random()));
      const Bytes archive = memberArchive(s.method, noisy, s.content);
      ASSERT_TRUE(extract(archive, true) == extract(archive, false)) << i;
    }
  }
}

}  // namespace
