// Drumel's members beyond the format's first methods: bzip2, LZMA, XZ and
// Zstandard (decoded by system libraries), encrypted members, headers that
// contradict each other, Zip64 end records, archives of more than 65,535
// members, and end records hidden by damaged comments or junk. Archives come
// from Debian's zip and 7-Zip where they write them (cross-checked against
// unzip and 7-Zip's own extraction) and from the test writer with the
// libraries' encoders for what the tools cannot make.
#include <bzlib.h>
#include <gtest/gtest.h>
#include <lzma.h>
#include <zstd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "files.h"
#include "modules.h"
#include "process.h"
#include "testhooks.h"
#include "zipplaced.h"
#include "zipwriter.h"

namespace {

using namespace testing_support;
namespace fs = std::filesystem;

constexpr uint16_t kFileToMemory = uint16_t{ArchiveOutputMemory} | uint16_t{InputKindFile};
constexpr uint16_t kMemoryToMemory = uint16_t{ArchiveOutputMemory} | uint16_t{InputKindMemory};
constexpr uint16_t kMemoryToFolder = uint16_t{ArchiveOutputDirectory} | uint16_t{InputKindMemory};

LoadedModule& drumel() {
  static LoadedModule module("drumel");
  return module;
}

class ZipMethods : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(drumel().loaded()) << drumel().error();
    live_ = PlatformLiveBlocks();
  }
  void TearDown() override { EXPECT_EQ(PlatformLiveBlocks(), live_) << "blocks left behind"; }
  TempDir dir_;

 private:
  uint32_t live_ = 0;
};

bool haveCommand(const std::string& check) {
  return std::system((check + " >/dev/null 2>&1").c_str()) == 0;
}
void run(const std::string& command) {
  ASSERT_EQ(std::system(("(" + command + ") >/dev/null 2>&1").c_str()), 0) << command;
}

std::vector<ArchiveFileInfo> listing(const char* source, int32_t position, uint16_t flags,
                                     int16_t* result = nullptr) {
  uint16_t handle = 0;
  const int16_t r = drumel().getArchiveInfo(source, position, flags, &handle);
  if (result != nullptr)
    *result = r;
  std::vector<ArchiveFileInfo> records;
  if (handle == 0)
    return records;
  const Bytes block = blockBytes(handle);
  for (size_t at = 0; at + 426 <= block.size() && block[at] != 0; at += 426) {
    ArchiveFileInfo info;
    std::memcpy(&info, block.data() + at, sizeof info);
    records.push_back(info);
  }
  GlobalFree(handle);
  return records;
}
std::vector<ArchiveFileInfo> listing(const Bytes& b, int16_t* result = nullptr) {
  return listing(reinterpret_cast<const char*>(b.data()), static_cast<int32_t>(b.size()),
                 InputKindMemory, result);
}

uint16_t zipFlagsOf(const ArchiveFileInfo& r) {
  const auto* p = reinterpret_cast<const uint8_t*>(&r);
  return static_cast<uint16_t>(p[418] | p[419] << 8);
}

struct Extracted {
  int16_t result = -2;
  Bytes bytes;
};

int16_t logProgress(int16_t done, int16_t total, intptr_t userData) {
  auto* calls = reinterpret_cast<std::vector<std::pair<int, int>>*>(userData);
  calls->push_back({done, total});
  return 0;
}
int16_t stopAtOnce(int16_t, int16_t, intptr_t) {
  return 1;
}

Extracted extract(const char* source, int32_t position, uint16_t flags,
                  ProgressCallback progress = nullptr, intptr_t userData = 0) {
  Extracted e;
  uint16_t handle = 0xBEEF;
  e.result = drumel().getFile(source, position, &handle, flags, progress, userData);
  if (handle != 0 && handle != 0xBEEF) {
    EXPECT_EQ(e.result, ResultOk) << "a block came back with a failure";
    e.bytes = blockBytes(handle);
    GlobalFree(handle);
  }
  return e;
}
Extracted extractAt(const Bytes& b, size_t at = 0) {
  return extract(reinterpret_cast<const char*>(b.data()) + at, static_cast<int32_t>(b.size() - at),
                 kMemoryToMemory);
}
int16_t extractToFolder(const Bytes& b, const std::string& folder, size_t at = 0) {
  return drumel().getFile(reinterpret_cast<const char*>(b.data()) + at,
                          static_cast<int32_t>(b.size() - at), const_cast<char*>(folder.c_str()),
                          kMemoryToFolder, nullptr, 0);
}

// Text that packs about 4:1, with a stretch of noise.
Bytes sampleContent(size_t size, uint32_t seed) {
  Bytes out;
  const Bytes noise = randomBytes(size / 8 + 1, seed);
  const char* words[] = {"archive ", "member ", "picture ", "zip ", "window ", "stream "};
  uint32_t x = seed * 2654435761u + 1;
  while (out.size() < size) {
    x = x * 1103515245u + 12345u;
    if (out.size() > size / 2 && out.size() < size / 2 + noise.size()) {
      out.insert(out.end(), noise.begin(), noise.end());
      continue;
    }
    const char* w = words[(x >> 16) % 6];
    out.insert(out.end(), w, w + std::strlen(w));
  }
  out.resize(size);
  return out;
}

// ---- the libraries' encoders ----

Bytes bzip2Packed(const Bytes& data) {
  Bytes out(data.size() + data.size() / 100 + 700);
  unsigned size = static_cast<unsigned>(out.size());
  char none = 0;  // the library refuses a null source, even an empty one
  char* source = data.empty() ? &none : const_cast<char*>(reinterpret_cast<const char*>(data.data()));
  EXPECT_EQ(BZ2_bzBuffToBuffCompress(reinterpret_cast<char*>(out.data()), &size, source,
                                     static_cast<unsigned>(data.size()), 9, 0, 0),
            BZ_OK);
  out.resize(size);
  return out;
}

Bytes xzPacked(const Bytes& data) {
  Bytes out(lzma_stream_buffer_bound(data.size()));
  size_t size = 0;
  EXPECT_EQ(lzma_easy_buffer_encode(6, LZMA_CHECK_CRC64, nullptr, data.data(), data.size(),
                                    out.data(), &size, out.size()),
            LZMA_OK);
  out.resize(size);
  return out;
}

// ZIP's LZMA form: version 2 bytes, properties size 2 bytes, 5 bytes of
// properties, then the raw stream. liblzma's raw encoder always ends with
// the end marker (flag bit 1).
Bytes lzmaPacked(const Bytes& data) {
  lzma_options_lzma options;
  lzma_lzma_preset(&options, 6);
  lzma_filter filters[2] = {{LZMA_FILTER_LZMA1, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
  Bytes out(data.size() + data.size() / 2 + 1024);
  size_t size = 0;
  EXPECT_EQ(lzma_raw_buffer_encode(filters, nullptr, data.data(), data.size(), out.data(), &size,
                                   out.size()),
            LZMA_OK);
  out.resize(size);
  lzma_filter f = {LZMA_FILTER_LZMA1, &options};
  uint8_t p[5];
  EXPECT_EQ(lzma_properties_encode(&f, p), LZMA_OK);
  Bytes member = {9, 20, 5, 0, p[0], p[1], p[2], p[3], p[4]};
  member.insert(member.end(), out.begin(), out.end());
  return member;
}

Bytes zstdPacked(const Bytes& data, int level, size_t frames = 1) {
  Bytes out;
  const size_t piece = data.size() / frames + 1;
  for (size_t at = 0; at < data.size() || (at == 0 && data.empty()); at += piece) {
    const size_t n = std::min(piece, data.size() - at);
    Bytes frame(ZSTD_compressBound(n));
    const size_t size = ZSTD_compress(frame.data(), frame.size(), data.data() + at, n, level);
    EXPECT_FALSE(ZSTD_isError(size));
    out.insert(out.end(), frame.begin(), frame.begin() + static_cast<long>(size));
    if (data.empty())
      break;
  }
  return out;
}

// An LZMA member without the end marker: a .7z archive's LZMA stream has
// none. With headers left uncompressed the one packed stream lies from byte
// 32 up to the header, and the coder's 5 property bytes follow 03 01 01 05.
Bytes lzmaWithoutEndMarker(const std::string& dir, const Bytes& data) {
  const std::string in = dir + "/plain", archive = dir + "/plain.7z";
  writeFile(in, data);
  run("7zz a -t7z -m0=LZMA -mhc=off " + shellQuoted(archive) + " " + shellQuoted(in));
  const Bytes a = readFile(archive);
  uint64_t next = 0;
  for (int i = 7; i >= 0; --i)
    next = next << 8 | a[12 + i];
  const uint8_t coder[] = {3, 1, 1, 5};
  auto at = std::search(a.begin() + 32 + static_cast<long>(next), a.end(), coder, coder + 4);
  EXPECT_NE(at, a.end());
  Bytes member = {9, 20, 5, 0};
  member.insert(member.end(), at + 4, at + 9);
  member.insert(member.end(), a.begin() + 32, a.begin() + 32 + static_cast<long>(next));
  return member;
}

// ============================== the new methods ==============================

// Archives made by zip (bzip2) and 7-Zip (bzip2, LZMA, XZ): every member
// extracts as the tool's own extractor extracts it, from the file and from a
// memory image, into memory and into a folder; Deflate64 too (extracted by
// unzip). PPMd is listed and refused.
TEST_F(ZipMethods, ArchivesMadeByToolsExtractAsTheirExtractorsDo) {
  if (!haveCommand("zip -v") || !haveCommand("unzip -v") || !haveCommand("7zz"))
    GTEST_SKIP() << "zip, unzip or 7zz is not installed";
  const std::string tree = dir_.file("tree");
  fs::create_directories(tree + "/sub");
  writeFile(tree + "/text.txt", sampleContent(300000, 1));
  writeFile(tree + "/sub/small.txt", toBytes("small"));
  writeFile(tree + "/empty", {});
  writeFile(tree + "/noise.bin", randomBytes(70000, 2));
  struct Case {
    const char* archive;
    const char* make;     // run in the tree; ARCHIVE is the archive
    const char* extract;  // the tool's extraction into OUT
    const char* method;   // the listed method of the text member
  } cases[] = {
      {"zip-bzip2.zip", "zip -q -r -Z bzip2 ARCHIVE .", "unzip -qq -o ARCHIVE -d OUT", "bzip2"},
      {"7z-bzip2.zip", "7zz a -tzip -mm=BZip2 ARCHIVE .", "7zz x -y -oOUT ARCHIVE", "bzip2"},
      {"7z-lzma.zip", "7zz a -tzip -mm=LZMA ARCHIVE .", "7zz x -y -oOUT ARCHIVE", "lzma"},
      {"7z-lzma-eos.zip", "7zz a -tzip -mm=LZMA:eos ARCHIVE .", "7zz x -y -oOUT ARCHIVE", "lzma"},
      {"7z-xz.zip", "7zz a -tzip -mm=XZ ARCHIVE .", "7zz x -y -oOUT ARCHIVE", "xz"},
      {"7z-deflate64.zip", "7zz a -tzip -mm=Deflate64 ARCHIVE .", "unzip -qq -o ARCHIVE -d OUT", "defl64"},
  };
  auto expand = [](std::string c, const std::string& archive, const std::string& out) {
    for (size_t at; (at = c.find("ARCHIVE")) != std::string::npos;)
      c.replace(at, 7, shellQuoted(archive));
    for (size_t at; (at = c.find("OUT")) != std::string::npos;)
      c.replace(at, 3, shellQuoted(out));
    return c;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.archive);
    const std::string archive = dir_.file(c.archive), theirs = archive + ".out";
    run("cd " + shellQuoted(tree) + " && " + expand(c.make, archive, ""));
    run(expand(c.extract, archive, theirs));
    const Bytes whole = readFile(archive);
    const auto records = listing(archive.c_str(), 0, InputKindFile);
    ASSERT_EQ(records.size(), 5u) << "four files and the folder";
    bool sawMethod = false;
    for (const ArchiveFileInfo& r : records) {
      std::string name = std::string(r.path) + r.fileName;
      std::replace(name.begin(), name.end(), '\\', '/');
      SCOPED_TRACE(name);
      if (r.fileName[0] == 0)
        continue;  // the folder entry
      sawMethod |= std::strncmp(r.method, c.method, sizeof r.method) == 0;
      const Bytes want = readFile(theirs + "/" + name);
      const Extracted fromFile =
          extract(archive.c_str(), static_cast<int32_t>(r.position), kFileToMemory);
      EXPECT_EQ(fromFile.result, ResultOk);
      EXPECT_TRUE(fromFile.bytes == want);
      EXPECT_EQ(fromFile.bytes.size(), uint32_t{r.originalSize});
      const Extracted fromImage = extractAt(whole, r.position);
      EXPECT_EQ(fromImage.result, ResultOk);
      EXPECT_TRUE(fromImage.bytes == want);
      const std::string folder = dir_.file(std::string(c.archive) + ".ours");
      EXPECT_EQ(extractToFolder(whole, folder, r.position), ResultOk);
      EXPECT_TRUE(readFile(folder + "/" + r.fileName) == want);
    }
    EXPECT_TRUE(sawMethod) << c.method;
  }

  // What 7-Zip writes and no Debian library decodes.
  for (const char* m : {"PPMd"}) {
    SCOPED_TRACE(m);
    const std::string archive = dir_.file(std::string(m) + ".zip");
    run("cd " + shellQuoted(tree) + " && 7zz a -tzip -mm=" + m + " " + shellQuoted(archive) +
        " text.txt");
    const auto records = listing(archive.c_str(), 0, InputKindFile);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_STREQ(records[0].method, "ppmd");
    EXPECT_EQ(extractAt(readFile(archive)).result, ResultUnknownFormat);
  }
}

// A Deflate64 member written with a data descriptor (flag bit 3), in an
// input that ends before the central directory: its end is found by
// decoding it in the 64 KB mode, as for deflate.
TEST_F(ZipMethods, ADeflate64MemberWithADescriptorFindsItsEnd) {
  if (!haveCommand("7zz"))
    GTEST_SKIP() << "7zz is not installed";
  const Bytes content = sampleContent(300000, 4);
  const std::string in = dir_.file("d64.txt"), archive = dir_.file("d64.zip");
  writeFile(in, content);
  run("7zz a -tzip -mm=Deflate64 " + shellQuoted(archive) + " " + shellQuoted(in));
  const Bytes a = readFile(archive);
  ASSERT_GT(a.size(), 30u);
  const uint32_t packedSize = a[18] | a[19] << 8 | a[20] << 16 | uint32_t{a[21]} << 24;
  const size_t dataStart = 30 + (a[26] | a[27] << 8) + (a[28] | a[29] << 8);
  ASSERT_LE(dataStart + packedSize, a.size());
  const Bytes packed(a.begin() + static_cast<long>(dataStart),
                     a.begin() + static_cast<long>(dataStart + packedSize));
  ZipEntry e = packedEntry("D64.TXT", 9, packed, content);
  e.descriptor = true;
  const BuiltZip zip = buildZip({e, storedEntry("NEXT", toBytes("next"))});
  const Extracted whole = extractAt(zip.bytes);
  EXPECT_EQ(whole.result, ResultOk);
  EXPECT_TRUE(whole.bytes == content);
  const Bytes cut(zip.bytes.begin(), zip.bytes.begin() + zip.centralOffset);
  const Extracted alone = extractAt(cut);
  EXPECT_EQ(alone.result, ResultOk);
  EXPECT_TRUE(alone.bytes == content);
}

// Every seed of the fuzz targets, each listed member extracted from the
// archive as a file at the listed position and from an image that starts at
// its local header: a block handed back holds exactly the size the listing
// gives, whatever the headers say to each other. An image can be held to
// that only when it reads the directory as the whole archive does (else it
// cannot tell which entry is the member's).
TEST_F(ZipMethods, ExtractedBlocksHoldTheListedSizeOnEverySeed) {
  for (const auto& file : fs::directory_iterator(DIB_ZIP_SEEDS)) {
    SCOPED_TRACE(file.path().filename().string());
    const Bytes whole = readFile(file.path().string());
    const std::string path = file.path().string();
    for (const ArchiveFileInfo& r : listing(whole)) {
      if (r.position >= whole.size())
        continue;
      const Extracted f = extract(path.c_str(), static_cast<int32_t>(r.position), kFileToMemory);
      if (f.result == ResultOk) {
        EXPECT_EQ(f.bytes.size(), size_t{r.originalSize})
            << "file, member at " << uint32_t{r.position};
      }
      const Extracted e = extractAt(whole, r.position);
      if (e.result == ResultOk && ziptest::imageReadsAsWhole(whole.data(), whole.size(), r.position)) {
        EXPECT_EQ(e.bytes.size(), size_t{r.originalSize})
            << "image, member at " << uint32_t{r.position};
      }
    }
  }
}

// Members written with the libraries' encoders, as the tools cannot: every
// Zstandard level kind and several frames, LZMA with and without its end
// marker, empty members; progress runs from 0 to the total, and a cancel
// leaves no file.
TEST_F(ZipMethods, MembersOfEveryMethodRoundTrip) {
  if (!haveCommand("7zz"))
    GTEST_SKIP() << "7zz is not installed";
  const Bytes content = sampleContent(200000, 3);
  struct Case {
    const char* what;
    uint16_t method, flags;
    Bytes packed, content;
  };
  std::vector<Case> cases = {
      {"bzip2", 12, 0, bzip2Packed(content), content},
      {"bzip2 empty", 12, 0, bzip2Packed({}), {}},
      {"xz", 95, 0, xzPacked(content), content},
      {"xz empty", 95, 0, xzPacked({}), {}},
      {"lzma with end marker", 14, 2, lzmaPacked(content), content},
      {"lzma with end marker, empty", 14, 2, lzmaPacked({}), {}},
      {"lzma without end marker", 14, 0, lzmaWithoutEndMarker(dir_.path(), content), content},
      {"lzma with a marker, flag clear", 14, 0, lzmaPacked(content), content},
      {"zstd fast", 93, 0, zstdPacked(content, 1), content},
      {"zstd best", 93, 0, zstdPacked(content, 19), content},
      {"zstd in three frames", 93, 0, zstdPacked(content, 3, 3), content},
      {"zstd empty", 93, 0, zstdPacked({}, 3), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const BuiltZip zip = buildZip({packedEntry("M", c.method, c.packed, c.content, c.flags)});
    const Extracted e = extractAt(zip.bytes);
    EXPECT_EQ(e.result, ResultOk);
    EXPECT_TRUE(e.bytes == c.content);
    std::vector<std::pair<int, int>> calls;
    const std::string folder = dir_.file(std::string("out-") + c.what);
    EXPECT_EQ(drumel().getFile(reinterpret_cast<const char*>(zip.bytes.data()),
                               static_cast<int32_t>(zip.bytes.size()),
                               const_cast<char*>(folder.c_str()), kMemoryToFolder, logProgress,
                               reinterpret_cast<intptr_t>(&calls)),
              ResultOk);
    EXPECT_TRUE(readFile(folder + "/M") == c.content);
    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ(calls.front().first, 0);
    EXPECT_EQ(calls.back().first, calls.back().second);
    if (!c.content.empty()) {
      const std::string cancelled = dir_.file(std::string("cancel-") + c.what);
      EXPECT_EQ(drumel().getFile(reinterpret_cast<const char*>(zip.bytes.data()),
                                 static_cast<int32_t>(zip.bytes.size()),
                                 const_cast<char*>(cancelled.c_str()), kMemoryToFolder,
                                 stopAtOnce, 0),
                ResultCancelled);
      EXPECT_FALSE(fileExists(cancelled + "/M"));
    }
  }
}

// Damaged streams of each library method end in ResultBrokenData (never
// ResultOk, never a crash or a hang) and leave no file: data cut short,
// sizes that lie either way, a flipped byte, LZMA properties of the wrong
// size, and Zstandard data with junk after its frame.
TEST_F(ZipMethods, DamagedStreamsAreRefused) {
  const Bytes content = sampleContent(60000, 4);
  struct Method {
    const char* name;
    uint16_t number, flags;
    Bytes packed;
  } methods[] = {
      {"bzip2", 12, 0, bzip2Packed(content)},
      {"lzma", 14, 2, lzmaPacked(content)},
      {"xz", 95, 0, xzPacked(content)},
      {"zstd", 93, 0, zstdPacked(content, 5)},
  };
  for (const Method& m : methods) {
    struct Damage {
      const char* what;
      Bytes packed;
      uint32_t originalSize;
    };
    std::vector<Damage> damages;
    damages.push_back({"cut in half", Bytes(m.packed.begin(), m.packed.begin() +
                                                                   static_cast<long>(m.packed.size() / 2)),
                       static_cast<uint32_t>(content.size())});
    damages.push_back({"last byte missing", Bytes(m.packed.begin(), m.packed.end() - 1),
                       static_cast<uint32_t>(content.size())});
    damages.push_back({"size too large", m.packed, static_cast<uint32_t>(content.size() + 1)});
    damages.push_back({"size too small", m.packed, static_cast<uint32_t>(content.size() - 1)});
    damages.push_back({"size zero", m.packed, 0});
    Bytes flipped = m.packed;
    flipped[flipped.size() / 3] ^= 0x55;
    damages.push_back({"a byte flipped", flipped, static_cast<uint32_t>(content.size())});
    if (m.number == 14) {
      Bytes props = m.packed;
      props[2] = 6;
      damages.push_back({"properties of 6 bytes", props, static_cast<uint32_t>(content.size())});
      damages.push_back({"header only", Bytes(m.packed.begin(), m.packed.begin() + 9),
                         static_cast<uint32_t>(content.size())});
    }
    if (m.number == 93) {
      Bytes junk = m.packed;
      junk.insert(junk.end(), {1, 2, 3, 4, 5, 6, 7, 8});
      damages.push_back({"junk after the frame", junk, static_cast<uint32_t>(content.size())});
    }
    for (const Damage& d : damages) {
      SCOPED_TRACE(std::string(m.name) + ": " + d.what);
      ZipEntry e = packedEntry("M", m.number, d.packed, content, m.flags);
      e.originalSize = d.originalSize;
      const BuiltZip zip = buildZip({e});
      const Extracted x = extractAt(zip.bytes);
      EXPECT_EQ(x.result, ResultBrokenData);
      const std::string folder = dir_.file(std::string("out-") + m.name + d.what);
      EXPECT_EQ(extractToFolder(zip.bytes, folder), ResultBrokenData);
      EXPECT_FALSE(fileExists(folder + "/M"));
    }
  }
}

// ============================== encryption ==============================

// Encrypted members are listed with their flags (bit 0 at offset 418 tells
// a host why) and refused with ResultUnknownFormat: there is no password to
// give, and the data is never taken for damage.
TEST_F(ZipMethods, EncryptedMembersAreListedAndRefused) {
  std::vector<std::pair<std::string, Bytes>> archives;
  const Bytes content = sampleContent(5000, 5);
  {
    // Strong encryption: bits 0 and 6; and bit 6 alone.
    for (uint16_t flags : {0x41, 0x40}) {
      ZipEntry e = packedEntry("S", 8, randomBytes(100, 6), content, flags);
      archives.push_back({"strong " + std::to_string(flags), buildZip({e}).bytes});
    }
    ZipEntry aes = packedEntry("A", 99, randomBytes(100, 7), content, 1);
    archives.push_back({"aes by the writer", buildZip({aes}).bytes});
  }
  const std::string plain = dir_.file("plain.txt");
  writeFile(plain, content);
  if (haveCommand("zip -v")) {
    const std::string a = dir_.file("zipcrypto.zip");
    run("zip -q -j -P secret " + shellQuoted(a) + " " + shellQuoted(plain));
    archives.push_back({"zip -P", readFile(a)});
  }
  if (haveCommand("7zz")) {
    const std::string a = dir_.file("aes.zip");
    run("7zz a -tzip -mem=AES256 -psecret " + shellQuoted(a) + " " + shellQuoted(plain));
    archives.push_back({"7-Zip AES", readFile(a)});
  }
  for (const auto& [what, bytes] : archives) {
    SCOPED_TRACE(what);
    int16_t result;
    const auto records = listing(bytes, &result);
    EXPECT_EQ(result, ResultOk);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_NE(zipFlagsOf(records[0]) & 0x41, 0);
    EXPECT_EQ(extractAt(bytes).result, ResultUnknownFormat);
    const std::string folder = dir_.file("out-" + what);
    EXPECT_EQ(extractToFolder(bytes, folder), ResultUnknownFormat);
    EXPECT_FALSE(fs::exists(folder));
  }
}

void put16(Bytes& b, size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v);
  b[at + 1] = static_cast<uint8_t>(v >> 8);
}
void put32(Bytes& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i)
    b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
size_t endRecordOf(const Bytes& b) {
  for (size_t p = b.size() - 22;; --p)
    if (b[p] == 'P' && b[p + 1] == 'K' && b[p + 2] == 5 && b[p + 3] == 6)
      return p;
}

// ============================== headers that disagree ==============================

// Without a descriptor, a local header that differs from its central entry
// on method, sizes or CRC is refused, to memory and to disk; the listing
// is unchanged. When they agree, the block is exactly the size listed.
TEST_F(ZipMethods, HeadersThatDisagreeAreRefused) {
  const Bytes content = sampleContent(3000, 8);
  const ZipEntry good = storedEntry("M", content);
  // One member behind 17 bytes of junk, offsets counted from the file's
  // start, and an end record whose directory size is wrong and whose offset
  // is the directory's place in an image that starts at the member: the
  // listing finds the directory by its signature, and the image looks like
  // a whole archive whose only entry points elsewhere.
  auto behindJunk = [](const ZipEntry& e) {
    const BuiltZip zip = buildZip({e});
    Bytes b(17, 'j');
    b.insert(b.end(), zip.bytes.begin(), zip.bytes.end());
    put32(b, 17 + zip.centralOffset + 42, 17);
    const size_t end = endRecordOf(b);
    put32(b, end + 12, static_cast<uint32_t>(end - 17 - zip.centralOffset + 1));
    put32(b, end + 16, zip.centralOffset);
    return b;
  };
  struct Case {
    const char* what;
    ZipEntry entry;
    size_t methodAt = 0;  // a local method to write, at the local header's offset 8
  };
  std::vector<Case> cases;
  auto variant = [&](const char* what, auto change) {
    ZipEntry e = good;
    change(e);
    cases.push_back({what, e});
  };
  variant("compressed size", [](ZipEntry& e) { e.localCompressedSize = 3; });
  variant("original size", [](ZipEntry& e) { e.localOriginalSize = 3; });
  variant("CRC", [](ZipEntry& e) { e.localCrc = 0x12345678; });
  variant("a shorter member with its own CRC", [&](ZipEntry& e) {
    e.localCompressedSize = e.localOriginalSize = 3;
    e.localCrc = zipCrc32(Bytes(content.begin(), content.begin() + 3));
  });
  cases.push_back({"method", good, 1});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    BuiltZip zip = buildZip({storedEntry("FIRST", toBytes("1")), c.entry});
    if (c.methodAt)
      zip.bytes[zip.localOffsets[1] + 8] = 8;  // deflated here, stored in the directory
    const auto records = listing(zip.bytes);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(uint32_t{records[1].originalSize}, content.size()) << "the listing keeps the directory";
    const std::string path = dir_.file(std::string(c.what) + ".zip");
    writeFile(path, zip.bytes);
    EXPECT_EQ(extract(path.c_str(), static_cast<int32_t>(records[1].position), kFileToMemory).result,
              ResultBrokenData);
    EXPECT_EQ(extractAt(zip.bytes, zip.localOffsets[1]).result, ResultBrokenData)
        << "from an image that starts at the member";
    // An end record that places the directory further on than it lies
    // (damaged, or an image that starts inside the archive): the entry at
    // the listed position still counts.
    Bytes far = zip.bytes;
    const size_t end = endRecordOf(far);
    put32(far, end + 16, zip.centralOffset + 100);
    const auto farRecords = listing(far);
    ASSERT_EQ(farRecords.size(), 2u);
    EXPECT_EQ(extractAt(far, farRecords[1].position).result, ResultBrokenData);
    Bytes junk = behindJunk(c.entry);
    if (c.methodAt)
      junk[17 + 8] = 8;
    const auto junkRecords = listing(junk);
    ASSERT_EQ(junkRecords.size(), 1u);
    EXPECT_EQ(uint32_t{junkRecords[0].position}, 17u);
    EXPECT_EQ(extractAt(junk, 17).result, ResultBrokenData) << "behind junk";
    const std::string folder = dir_.file(std::string("out-") + c.what);
    EXPECT_EQ(extractToFolder(zip.bytes, folder, zip.localOffsets[1]), ResultBrokenData);
    EXPECT_FALSE(fileExists(folder + "/M"));
    // The member alone, with no directory to compare with, keeps its
    // header: the shorter member is all there is.
    if (c.entry.localCrc && c.entry.localOriginalSize) {
      ZipLayout alone;
      alone.centralDirectory = alone.endRecord = false;
      const Extracted single = extractAt(buildZip({c.entry}, alone).bytes);
      EXPECT_EQ(single.result, ResultOk);
      EXPECT_EQ(single.bytes.size(), 3u);
    }
  }
  const BuiltZip agreeing = buildZip({storedEntry("FIRST", toBytes("1")), good});
  const Extracted ok = extractAt(agreeing.bytes, agreeing.localOffsets[1]);
  EXPECT_EQ(ok.result, ResultOk);
  EXPECT_EQ(ok.bytes.size(), content.size());
  const Extracted junkOk = extractAt(behindJunk(good), 17);
  EXPECT_EQ(junkOk.result, ResultOk);
  EXPECT_TRUE(junkOk.bytes == content);
}

// ============================== Zip64, many members, damaged ends ==============================

// An archive of 65,600 members made by zip (with its Zip64 end record, the
// count being past 65,535) lists them all, and members from its start,
// middle and end extract. Under AddressSanitizer every growth of the list
// block copies it, which makes this listing take many minutes there: the
// sanitizer build skips it.
TEST_F(ZipMethods, MoreThan65535Members) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "growing a 28 MB list block 65,600 times is too slow under AddressSanitizer";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
  GTEST_SKIP() << "growing a 28 MB list block 65,600 times is too slow under AddressSanitizer";
#endif
#endif
  if (!haveCommand("zip -v"))
    GTEST_SKIP() << "zip is not installed";
  const std::string tree = dir_.file("many");
  fs::create_directories(tree);
  constexpr int kMembers = 65600;
  for (int i = 0; i < kMembers; ++i)
    writeFile(tree + "/" + std::to_string(i), i % 1000 == 0 ? toBytes(std::to_string(i)) : Bytes{});
  const std::string archive = dir_.file("many.zip");
  run("cd " + shellQuoted(tree) + " && ls -U | zip -q -0 " + shellQuoted(archive) + " -@");
  const auto records = listing(archive.c_str(), 0, InputKindFile);
  ASSERT_EQ(records.size(), static_cast<size_t>(kMembers));
  for (size_t i : {size_t{0}, records.size() / 2, records.size() - 1}) {
    const Extracted e = extract(archive.c_str(), static_cast<int32_t>(records[i].position),
                                kFileToMemory);
    EXPECT_EQ(e.result, ResultOk);
    EXPECT_TRUE(e.bytes == readFile(tree + "/" + records[i].fileName));
  }
}

// A Zip64 archive forced on a small tree (Zip64 extra fields in every
// header, a Zip64 end record and locator) lists and extracts; so does the
// same archive with its 32-bit end record fields all marked as living in
// the Zip64 record.
TEST_F(ZipMethods, Zip64EndRecords) {
  if (!haveCommand("zip -v"))
    GTEST_SKIP() << "zip is not installed";
  const std::string small = dir_.file("small");
  fs::create_directories(small);
  writeFile(small + "/a.txt", sampleContent(40000, 9));
  writeFile(small + "/b.txt", toBytes("b"));
  const std::string forced = dir_.file("forced.zip");
  run("cd " + shellQuoted(small) + " && zip -q -fz " + shellQuoted(forced) + " a.txt b.txt");
  // A comment longer than the 2 KB the signature scan looks at, so that
  // only the end records find the directory.
  Bytes commented = readFile(forced);
  const size_t end = endRecordOf(commented);
  put16(commented, end + 20, 5000);
  commented.insert(commented.end(), 5000, 'c');
  Bytes marked = commented;
  for (size_t at : {end + 8, end + 10})
    put16(marked, at, 0xFFFF);
  for (size_t at : {end + 12, end + 16})
    put32(marked, at, 0xFFFFFFFF);
  for (const Bytes& b : {readFile(forced), commented, marked}) {
    const auto r = listing(b);
    ASSERT_EQ(r.size(), 2u);
    for (const ArchiveFileInfo& info : r) {
      const Extracted e = extractAt(b, info.position);
      EXPECT_EQ(e.result, ResultOk);
      EXPECT_TRUE(e.bytes == readFile(small + "/" + info.fileName));
    }
  }
}

// The directory stays found when the end record's comment length is
// damaged, when junk of any length follows the record, and when the
// record's directory size is wrong but its offset right.
TEST_F(ZipMethods, DamagedEndsDoNotHideTheDirectory) {
  const Bytes content = sampleContent(9000, 10);
  BuiltZip base = buildZip({storedEntry("A", content), storedEntry("B", toBytes("b"))});
  const size_t end = endRecordOf(base.bytes);
  struct Case {
    const char* what;
    Bytes archive;
  };
  std::vector<Case> cases;
  {
    Bytes b = base.bytes;
    put16(b, end + 20, 0xFFFF);
    cases.push_back({"comment length past the end", b});
    b.insert(b.end(), 3000, 'c');
    cases.push_back({"comment shorter than its length", b});
  }
  for (size_t junk : {size_t{100}, size_t{5000}, size_t{200000}}) {
    Bytes b = base.bytes;
    const Bytes j = randomBytes(junk, static_cast<uint32_t>(junk));
    b.insert(b.end(), j.begin(), j.end());
    cases.push_back({junk == 200000 ? "200,000 bytes of junk" : "junk after the record", b});
  }
  {
    Bytes b = base.bytes;
    put32(b, end + 12, 7);
    b.insert(b.end(), 4000, 'j');
    cases.push_back({"wrong directory size, junk after", b});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int16_t result;
    const auto records = listing(c.archive, &result);
    EXPECT_EQ(result, ResultOk);
    ASSERT_EQ(records.size(), 2u);
    const Extracted e = extractAt(c.archive, records[0].position);
    EXPECT_EQ(e.result, ResultOk);
    EXPECT_TRUE(e.bytes == content);
  }
}

}  // namespace
