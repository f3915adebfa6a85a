/*
 * Builds ZIP archives in memory from a list of entries and supplies the checksum, bit-writing and
 * hashing helpers that go with them. packedEntry computes an entry's checksum and size from the
 * unpacked content; buildZip writes the fields as it finds them and checks none against the data,
 * so a test can make them disagree. It lays out the prefix, the local headers with their data, the
 * directory and the end record in that order, since the later parts need the offsets of the
 * earlier ones. ZipBitWriter packs bits into bytes independently of the archive code.
 */
#include "zipwriter.h"

namespace testing_support {
namespace {

// Low byte first, and only the low 16 bits are kept: 0x0314 goes out as 14 03.
void le16(Bytes& out, uint32_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}
void le32(Bytes& out, uint32_t v) {
  le16(out, v & 0xFFFF);
  le16(out, v >> 16);
}
// `more` must be another buffer than `out`, because inserting a vector's own range into itself is
// undefined.
void append(Bytes& out, const Bytes& more) {
  out.insert(out.end(), more.begin(), more.end());
}
void append(Bytes& out, const std::string& more) {
  out.insert(out.end(), more.begin(), more.end());
}

}  // namespace

// The bitwise, reflected CRC-32. Starting from all ones and inverting at the end makes empty data
// give 0, and the text "123456789" gives 0xCBF43926.
uint32_t zipCrc32(const Bytes& data) {
  uint32_t crc = 0xFFFFFFFFu;
  for (uint8_t b : data) {
    crc ^= b;
    for (int i = 0; i < 8; ++i)
      crc = (crc & 1) ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
  }
  return ~crc;
}

// Lowest bit first. A byte is added only when its first bit arrives, so the bytes include a last
// partial one whose unused bits are 0. `count` must not exceed 32.
void ZipBitWriter::put(uint32_t value, unsigned count) {
  for (unsigned i = 0; i < count; ++i, ++bits_) {
    if (bits_ % 8 == 0)
      bytes_.push_back(0);
    if (value >> i & 1)
      bytes_.back() |= static_cast<uint8_t>(1u << (bits_ % 8));
  }
}

// Highest bit first, the order prefix codes need: code 6 of length 3 goes out as 1, 1, 0 and makes
// an empty writer's first byte 0x03, where put(6, 3) would make it 0x06.
void ZipBitWriter::putCode(uint32_t code, unsigned length) {
  for (unsigned i = length; i-- > 0;)
    put(code >> i & 1, 1);
}

void ZipBitWriter::alignToByte() {
  // Moves the count to the end of the bytes already there: after 11 bits there are 2 bytes, so it
  // becomes 16. The skipped bits are already 0, and an aligned position does not move.
  bits_ = bytes_.size() * 8;
}

ZipEntry storedEntry(const std::string& name, const Bytes& content) {
  return packedEntry(name, 0, content, content);
}

ZipEntry packedEntry(const std::string& name,
                     uint16_t method,
                     const Bytes& packed,
                     const Bytes& content,
                     uint16_t flags) {
  ZipEntry e;
  e.name = name;
  e.method = method;
  e.flags = flags;
  e.data = packed;
  // Taken from `content` alone; whether `packed` really unpacks to it is not checked. Changing the
  // entry's data afterwards leaves both values as they are.
  e.crc = zipCrc32(content);
  e.originalSize = static_cast<uint32_t>(content.size());
  return e;
}

BuiltZip buildZip(const std::vector<ZipEntry>& entries, const ZipLayout& layout) {
  BuiltZip built;
  Bytes& out = built.bytes;
  append(out, layout.prefix);
  // Offsets written into the archive count from here, while those returned in BuiltZip count from
  // the first byte. With a 100-byte prefix the first entry has localOffsets 100 but 0 in the
  // directory.
  const size_t base = out.size();
  for (const ZipEntry& e : entries) {
    const uint16_t flags = static_cast<uint16_t>(e.flags | (e.descriptor ? 8 : 0));
    built.localOffsets.push_back(static_cast<uint32_t>(out.size()));
    // A signature passes through a C string, which works because none of its bytes is 0.
    append(out, toBytes("PK\x03\x04"));
    le16(out, 20);
    le16(out, flags);
    le16(out, e.method);
    le16(out, e.time);
    le16(out, e.date);
    const uint32_t size = static_cast<uint32_t>(e.data.size());
    // An explicit local value wins. Otherwise an entry with a descriptor has 0 here, since its
    // real values follow the data, and the flag bit 8 set above announces that.
    le32(out, e.localCrc.value_or(e.descriptor ? 0 : e.crc));
    le32(out, e.localCompressedSize.value_or(e.descriptor ? 0 : size));
    le32(out, e.localOriginalSize.value_or(e.descriptor ? 0 : e.originalSize));
    le16(out, static_cast<uint32_t>(e.name.size()));
    le16(out, static_cast<uint32_t>(e.localExtra.size()));
    append(out, e.name);
    append(out, e.localExtra);
    append(out, e.data);
    if (e.descriptor) {
      if (e.descriptorSignature)
        append(out, toBytes("PK\x07\x08"));
      le32(out, e.crc);
      le32(out, size);
      // A wide descriptor has 8-byte sizes; the upper half is 0 because the sizes fit in 32 bits.
      if (e.wideDescriptor)
        le32(out, 0);
      le32(out, e.originalSize);
      if (e.wideDescriptor)
        le32(out, 0);
    }
  }
  // Set even when no directory is written; the end record then gives this offset with a size of 0,
  // but still counts the entries.
  built.centralOffset = static_cast<uint32_t>(out.size());
  if (layout.centralDirectory) {
    for (size_t i = 0; i < entries.size(); ++i) {
      const ZipEntry& e = entries[i];
      append(out, toBytes("PK\x01\x02"));
      le16(out, 0x0314);
      le16(out, 20);
      le16(out, static_cast<uint16_t>(e.flags | (e.descriptor ? 8 : 0)));
      le16(out, e.method);
      le16(out, e.time);
      le16(out, e.date);
      // The directory takes the entry's own values, so the local overrides make the two headers
      // differ.
      le32(out, e.crc);
      le32(out, static_cast<uint32_t>(e.data.size()));
      le32(out, e.originalSize);
      le16(out, static_cast<uint32_t>(e.name.size()));
      le16(out, static_cast<uint32_t>(e.centralExtra.size()));
      le16(out, static_cast<uint32_t>(e.comment.size()));
      le16(out, 0);
      le16(out, 0);
      le32(out, 0);
      le32(out, static_cast<uint32_t>(built.localOffsets[i] - base));
      append(out, e.name);
      append(out, e.centralExtra);
      append(out, e.comment);
    }
  }
  const uint32_t centralSize = static_cast<uint32_t>(out.size() - built.centralOffset);
  if (layout.endRecord) {
    append(out, toBytes("PK\x05\x06"));
    le16(out, 0);
    le16(out, 0);
    // The count appears twice, for this disk and for the whole archive, which is a single disk
    // here.
    le16(out, static_cast<uint32_t>(entries.size()));
    le16(out, static_cast<uint32_t>(entries.size()));
    le32(out, centralSize);
    le32(out, static_cast<uint32_t>(built.centralOffset - base));
    le16(out, static_cast<uint32_t>(layout.comment.size()));
    append(out, layout.comment);
  }
  return built;
}

Bytes toBytes(const std::string& text) {
  return Bytes(text.begin(), text.end());
}

std::string sha256Hex(const Bytes& data) {
  static const uint32_t k[64] = {
      0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4,
      0xab1c5ed5, 0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe,
      0x9bdc06a7, 0xc19bf174, 0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f,
      0x4a7484aa, 0x5cb0a9dc, 0x76f988da, 0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7,
      0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967, 0x27b70a85, 0x2e1b2138, 0x4d2c6dfc,
      0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85, 0xa2bfe8a1, 0xa81a664b,
      0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070, 0x19a4c116,
      0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
      0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7,
      0xc67178f2};
  uint32_t h[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                   0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  Bytes m = data;
  const uint64_t bits = static_cast<uint64_t>(data.size()) * 8;
  m.push_back(0x80);
  // Leaves 8 bytes of the last block for the bit count. Three bytes take 0x80 and 52 zeros to
  // reach 56; a 56-byte input no longer fits and pads to 120, making two blocks.
  while (m.size() % 64 != 56)
    m.push_back(0);
  // The count goes out highest byte first, unlike the ZIP fields.
  for (int i = 7; i >= 0; --i)
    m.push_back(static_cast<uint8_t>(bits >> (8 * i)));
  // Valid for n from 1 to 31; a shift by 32 would be undefined.
  auto rotr = [](uint32_t x, int n) { return x >> n | x << (32 - n); };
  for (size_t block = 0; block < m.size(); block += 64) {
    uint32_t w[64];
    for (int i = 0; i < 16; ++i)
      w[i] = static_cast<uint32_t>(m[block + 4 * i]) << 24 | m[block + 4 * i + 1] << 16 |
             m[block + 4 * i + 2] << 8 | m[block + 4 * i + 3];
    // Each word depends on earlier ones, back to 16 places, so the schedule has to be filled in
    // rising order.
    for (int i = 16; i < 64; ++i) {
      const uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
      const uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
      w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], hh = h[7];
    for (int i = 0; i < 64; ++i) {
      const uint32_t t1 =
          hh + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + k[i] + w[i];
      const uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
      // The shift runs from the last variable to the first so that each value is read before it is
      // overwritten; both sums are formed beforehand from the old values.
      hh = g;
      g = f;
      f = e;
      e = d + t1;
      d = c;
      c = b;
      b = a;
      a = t1 + t2;
    }
    // Adding the block's result to the state, modulo 2^32, carries it into the next block.
    h[0] += a, h[1] += b, h[2] += c, h[3] += d, h[4] += e, h[5] += f, h[6] += g, h[7] += hh;
  }
  static const char* digits = "0123456789abcdef";
  std::string out;
  // Each word gives 8 lower-case digits, highest first, 64 in all.
  for (uint32_t v : h)
    for (int i = 28; i >= 0; i -= 4)
      out += digits[v >> i & 15];
  return out;
}

}  // namespace testing_support
