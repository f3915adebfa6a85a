// The ZIP extractor against zlib: every deflated member the listing names
// is inflated by zlib's raw inflate (the reference) and extracted by
// GETFILE, from the memory image at the member's local header and from the
// whole archive as a file at the member's position. When both succeed the
// bytes must be identical; the reference's success means its output has
// the listed size and CRC-32.
//
// Whatever the method, a block GETFILE hands back must hold the size the
// listing gave for that member: a host sizes its copy by the listing. From
// the file the module sees what the listing saw, so this holds always. A
// memory image that starts at the member holds only what follows it, and
// only an end record tells it where in the archive it begins: an archive
// whose directory stands before a member's data (no writer puts it there)
// gives an image with no directory, like a member handed over alone, and
// damaged end records can make the image read as another archive of its
// own. So the image's block is held to the listed size when the image
// reads the directory as the whole input does (tests/support/zipplaced.h);
// the other cases are counted.
//
// A member the reference decodes and the module refuses is no fault by
// itself (the module also refuses headers that disagree with the directory,
// and members over the fuzzing memory limit), so it is counted and the
// count printed at exit rather than failed.
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

#include "loadmodule.h"
#include "zipplaced.h"

namespace {

GetArchiveInfoFunction getArchiveInfo;
GetFileFunction getFile;

constexpr uint32_t kLargest = 4u << 20;  // members beyond are not compared
unsigned long compared = 0, moduleRejects = 0, imageHidesEntry = 0;
unsigned long rejectsByResult[16] = {};  // by result code, 0 to 15

void report() {
  std::fprintf(stderr,
               "zip differential: %lu deflated members compared, %lu decoded by zlib and "
               "refused by the module",
               compared, moduleRejects);
  for (int code = 0; code < 16; ++code)
    if (rejectsByResult[code] != 0)
      std::fprintf(stderr, "%s result %d: %lu", code == 0 ? "" : ",", code, rejectsByResult[code]);
  std::fprintf(stderr,
               "; %lu images whose block differs from the listing and which read the "
               "directory otherwise than the whole input\n",
               imageHidesEntry);
}

uint32_t le(const uint8_t* p, int bytes) {
  uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i)
    v = v << 8 | p[i];
  return v;
}

// zlib's raw inflate of `data`; true when the stream ends and gives exactly
// `size` bytes with the CRC `crc`.
bool referenceInflate(const uint8_t* data,
                      size_t length,
                      uint32_t size,
                      uint32_t crc,
                      std::vector<uint8_t>* out) {
  z_stream z{};
  if (inflateInit2(&z, -15) != Z_OK)
    return false;
  out->assign(static_cast<size_t>(size) + 1, 0);
  z.next_in = const_cast<uint8_t*>(data);
  z.avail_in = static_cast<uInt>(length);
  z.next_out = out->data();
  z.avail_out = static_cast<uInt>(out->size());
  const int status = inflate(&z, Z_FINISH);
  const size_t made = out->size() - z.avail_out;
  inflateEnd(&z);
  out->resize(made);
  return status == Z_STREAM_END && made == size &&
         crc32(0, out->data(), static_cast<uInt>(made)) == crc;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  getArchiveInfo = reinterpret_cast<GetArchiveInfoFunction>(fuzzing::loadExport("GETARCHIVEINFO"));
  getFile = reinterpret_cast<GetFileFunction>(fuzzing::loadExport("GETFILE"));
  PlatformSetAllocationLimit(16u << 20);
  std::atexit(report);
  return 0;
}

// The input as a file the module can open by name, in memory.
class MemoryFile {
 public:
  MemoryFile(const uint8_t* data, size_t size) : fd_(memfd_create("zip", 0)) {
    fuzzing::require(fd_ >= 0 && write(fd_, data, size) == static_cast<ssize_t>(size),
                     "memory file written");
    path_ = "/proc/self/fd/" + std::to_string(fd_);
  }
  ~MemoryFile() { close(fd_); }
  const char* path() const { return path_.c_str(); }

 private:
  int fd_;
  std::string path_;
};

// GETARCHIVEINFO's records, empty when the input lists nothing.
std::vector<ArchiveFileInfo> listing(const uint8_t* data, size_t size) {
  std::vector<ArchiveFileInfo> records;
  uint16_t list = 0;
  getArchiveInfo(reinterpret_cast<const char*>(data), static_cast<int32_t>(size), InputKindMemory,
                 &list);
  if (list == 0)
    return records;
  const auto* block = static_cast<const uint8_t*>(GlobalLock(list));
  for (size_t at = 0; at + sizeof(ArchiveFileInfo) <= GlobalSize(list) && block[at] != 0;
       at += sizeof(ArchiveFileInfo)) {
    records.emplace_back();
    std::memcpy(&records.back(), block + at, sizeof(ArchiveFileInfo));
  }
  GlobalUnlock(list);
  GlobalFree(list);
  return records;
}

// GETFILE into memory; the block's bytes, or nothing with the result.
int16_t extract(const char* source,
                int32_t position,
                uint16_t inputKind,
                std::vector<uint8_t>* out) {
  uint16_t block = 0;
  const int16_t result =
      getFile(source, position, &block, uint16_t{ArchiveOutputMemory} | inputKind, nullptr, 0);
  if (result != ResultOk)
    return result;
  const auto* bytes = static_cast<const uint8_t*>(GlobalLock(block));
  out->assign(bytes, bytes + GlobalSize(block));
  GlobalUnlock(block);
  GlobalFree(block);
  return result;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > INT32_MAX)
    return 0;
  const std::vector<ArchiveFileInfo> records = listing(data, size);
  if (records.empty())
    return 0;
  const MemoryFile file(data, size);
  for (const ArchiveFileInfo& r : records) {
    const auto* raw = reinterpret_cast<const uint8_t*>(&r);
    const uint16_t flags = static_cast<uint16_t>(le(raw + 418, 2));
    const uint32_t crc = le(raw + 420, 4);
    if (r.position >= size || r.originalSize > kLargest)
      continue;
    std::vector<uint8_t> fromImage, fromFile;
    const int16_t imageResult =
        extract(reinterpret_cast<const char*>(data + r.position),
                static_cast<int32_t>(size - r.position), InputKindMemory, &fromImage);
    const int16_t fileResult =
        extract(file.path(), static_cast<int32_t>(r.position), InputKindFile, &fromFile);
    if (imageResult == ResultOk && fromImage.size() != r.originalSize) {
      fuzzing::require(!ziptest::imageReadsAsWhole(data, size, r.position),
                       "block holds the listed size (memory image)");
      ++imageHidesEntry;
    }
    fuzzing::require(fileResult != ResultOk || fromFile.size() == r.originalSize,
                     "block holds the listed size (file)");
    if (std::strcmp(r.method, "deflt") != 0 || (flags & 1))
      continue;
    // The reference reads the data where the local header says it starts,
    // for the listed compressed size.
    const uint64_t local = r.position;
    if (local + 30 > size || std::memcmp(data + local, "PK\x03\x04", 4) != 0)
      continue;
    const uint64_t start = local + 30 + le(data + local + 26, 2) + le(data + local + 28, 2);
    if (start > size)
      continue;
    const size_t length = static_cast<size_t>(std::min<uint64_t>(r.compressedSize, size - start));
    std::vector<uint8_t> expected;
    if (!referenceInflate(data + start, length, r.originalSize, crc, &expected))
      continue;
    ++compared;
    if (fileResult != ResultOk) {
      ++moduleRejects;
      ++rejectsByResult[fileResult & 15];
    } else {
      fuzzing::require(fromFile == expected, "module and zlib decode alike (file)");
    }
    fuzzing::require(
        imageResult != ResultOk || fromImage.size() != r.originalSize || fromImage == expected,
        "module and zlib decode alike (memory image)");
  }
  return 0;
}
