// Test-only ZIP writing: an LSB-first bit writer, the CRC-32, and an archive
// builder that lays out local headers, data, descriptors, the central
// directory and the end record from a list of entries, damaged or not as
// the entries ask.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace testing_support {

using Bytes = std::vector<uint8_t>;

// The CRC-32 of ZIP, one byte at a time.
uint32_t zipCrc32(const Bytes& data);

// Bits in the order of every ZIP method: the first bit written is the
// lowest bit of the first byte.
class ZipBitWriter {
 public:
  // The low `count` bits of `value`, lowest first.
  void put(uint32_t value, unsigned count);
  // A prefix code given most significant bit first, as codes are numbered.
  void putCode(uint32_t code, unsigned length);
  void alignToByte();
  size_t bitCount() const { return bits_; }
  // The bytes so far, the last one padded with zero bits.
  const Bytes& bytes() const { return bytes_; }

 private:
  Bytes bytes_;
  size_t bits_ = 0;
};

// One member as the builder writes it.
struct ZipEntry {
  std::string name;
  uint16_t method = 0;
  uint16_t flags = 0;
  Bytes data;  // what follows the local header: the member's stored data
  uint32_t crc = 0;
  uint32_t originalSize = 0;
  uint16_t time = 0x4800;  // 09:00:00
  uint16_t date = 0x1E21;  // 1995-01-01
  // Flag bit 3: zeros in the local header, sizes and CRC in a descriptor
  // after the data (with or without its signature, 8-byte sizes when wide).
  bool descriptor = false;
  bool descriptorSignature = true;
  bool wideDescriptor = false;
  Bytes localExtra, centralExtra;
  std::string comment;
  // Values written into the local header instead of the real ones.
  std::optional<uint32_t> localCrc, localCompressedSize, localOriginalSize;
};

// A stored member of `content`.
ZipEntry storedEntry(const std::string& name, const Bytes& content);
// A member whose data is `packed`, decoding to `content`.
ZipEntry packedEntry(const std::string& name,
                     uint16_t method,
                     const Bytes& packed,
                     const Bytes& content,
                     uint16_t flags = 0);

struct ZipLayout {
  Bytes prefix;           // a stub before the archive; offsets stay counted from its end
  std::string comment;    // the archive comment
  bool endRecord = true;  // write the end-of-central-directory record
  bool centralDirectory = true;
};

struct BuiltZip {
  Bytes bytes;
  std::vector<uint32_t> localOffsets;  // positions of the local headers in `bytes`
  uint32_t centralOffset = 0;          // position of the first central entry in `bytes`
};

BuiltZip buildZip(const std::vector<ZipEntry>& entries, const ZipLayout& layout = {});

// The bytes of a string.
Bytes toBytes(const std::string& text);

// SHA-256 in lower-case hexadecimal, for the digests of the corpus manifest.
std::string sha256Hex(const Bytes& data);

}  // namespace testing_support
