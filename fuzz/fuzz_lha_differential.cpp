// The LHA extractor against liblhasa (Debian's liblhasa-dev), member by
// member. Every member the module lists is read a second time by lhasa from
// an image that begins at the member's header; when lhasa decodes it whole
// (its length and CRC-16 as its header states) and the module's GETFILE
// succeeds too, the two outputs must be identical byte for byte.
//
// lhasa rejecting or failing on a member is no finding of ours. The module
// rejecting what lhasa decodes is counted and printed at the end of a run
// ("module rejects, reference decodes"), not a failure: level-2 headers
// whose stated size and extended-header chain disagree land there (lhasa
// takes the data from after the stated size, the module from where the
// chain ends, and the CRC check then refuses the member); so may PMarc
// members whose code tables lhasa reads past their sense (an over-full or
// empty table, a copy form past the last), which the module refuses as
// damaged.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" {
#include <lhasa.h>
}

#include "loadmodule.h"

namespace {

GetArchiveInfoFunction getArchiveInfo;
GetFileFunction getFile;

// Members larger than this are skipped: the module's allocation limit in the
// fuzz targets refuses them anyway.
constexpr size_t kLargestMember = 1u << 20;

uint64_t compared = 0;
uint64_t moduleRejects = 0;

struct Image {
  const uint8_t* data;
  size_t size;
  size_t at;
};

int readImage(void* handle, void* buf, size_t length) {
  auto* image = static_cast<Image*>(handle);
  const size_t n = std::min(length, image->size - image->at);
  std::memcpy(buf, image->data + image->at, n);
  image->at += n;
  return static_cast<int>(n);
}

const LHAInputStreamType kImageStream = {readImage, nullptr, nullptr};

uint16_t crc16(const std::vector<uint8_t>& bytes) {
  uint16_t crc = 0;
  for (uint8_t b : bytes) {
    crc ^= b;
    for (int i = 0; i < 8; ++i) crc = static_cast<uint16_t>(crc & 1 ? (crc >> 1) ^ 0xA001 : crc >> 1);
  }
  return crc;
}

// lhasa's reading of the first member of the image: true with its content
// when it decodes whole and its CRC holds. lhasa looks past a header it
// cannot read for the next one; a header other than the module's (method,
// size and CRC) is no comparison.
bool referenceDecode(const uint8_t* data, size_t size, const ArchiveFileInfo& record,
                     std::vector<uint8_t>* out) {
  Image image{data, size, 0};
  LHAInputStream* stream = lha_input_stream_new(&kImageStream, &image);
  if (stream == nullptr) return false;
  LHAReader* reader = lha_reader_new(stream);
  bool ok = false;
  if (reader != nullptr) {
    lha_reader_set_dir_policy(reader, LHA_READER_DIR_PLAIN);
    LHAFileHeader* header = lha_reader_next_file(reader);
    if (header != nullptr && std::strcmp(header->compress_method, LHA_COMPRESS_TYPE_DIR) != 0 &&
        std::memcmp(header->compress_method, record.method, 5) == 0 &&
        header->length == record.originalSize && header->crc == record.crc &&
        header->length <= kLargestMember) {
      out->assign(header->length, 0);
      size_t total = 0;
      while (total < out->size()) {
        const size_t n = lha_reader_read(reader, out->data() + total, out->size() - total);
        if (n == 0) break;
        total += n;
      }
      ok = total == out->size() && crc16(*out) == header->crc;
    }
    lha_reader_free(reader);
  }
  lha_input_stream_free(stream);
  return ok;
}

void report() {
  std::fprintf(stderr, "lha differential: %llu members compared, module rejects, reference decodes: %llu\n",
               static_cast<unsigned long long>(compared), static_cast<unsigned long long>(moduleRejects));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  getArchiveInfo = reinterpret_cast<GetArchiveInfoFunction>(fuzzing::loadExport("GETARCHIVEINFO"));
  getFile = reinterpret_cast<GetFileFunction>(fuzzing::loadExport("GETFILE"));
  std::atexit(report);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > INT32_MAX) return 0;
  uint16_t list = 0;
  getArchiveInfo(reinterpret_cast<const char*>(data), static_cast<int32_t>(size), InputKindMemory, &list);
  if (list == 0) return 0;
  std::vector<ArchiveFileInfo> records;
  const auto* block = static_cast<const uint8_t*>(GlobalLock(list));
  for (size_t at = 0; block[at] != 0; at += sizeof(ArchiveFileInfo)) {
    ArchiveFileInfo r;
    std::memcpy(&r, block + at, sizeof r);
    records.push_back(r);
  }
  GlobalUnlock(list);
  GlobalFree(list);
  for (const ArchiveFileInfo& r : records) {
    if (r.position >= size || r.originalSize > kLargestMember) continue;
    const uint8_t* member = data + r.position;
    const size_t left = size - r.position;
    std::vector<uint8_t> reference;
    if (!referenceDecode(member, left, r, &reference)) continue;
    uint16_t handle = 0;
    const int16_t result = getFile(reinterpret_cast<const char*>(member), static_cast<int32_t>(left),
                                   &handle, uint16_t{ArchiveOutputMemory} | uint16_t{InputKindMemory},
                                   nullptr, 0);
    if (result != ResultOk) {
      // LHA_DIFFERENTIAL_VERBOSE=1 names the first rejects, to sort them.
      if (moduleRejects++ < 20 && std::getenv("LHA_DIFFERENTIAL_VERBOSE") != nullptr)
        std::fprintf(stderr, "module rejects %.5s at %u (result %d, %u bytes)\n", r.method,
                     static_cast<unsigned>(r.position), result, static_cast<unsigned>(r.originalSize));
      continue;
    }
    ++compared;
    fuzzing::require(handle != 0 || reference.empty(), "a block for a decoded member");
    if (handle == 0) continue;
    const uint32_t length = GlobalSize(handle);
    const auto* p = static_cast<const uint8_t*>(GlobalLock(handle));
    fuzzing::require(length == r.originalSize, "block holds the listed size");
    fuzzing::require(length == reference.size() && (length == 0 || std::memcmp(p, reference.data(), length) == 0),
                     "module and lhasa decode the member alike");
    GlobalUnlock(handle);
    GlobalFree(handle);
  }
  return 0;
}
