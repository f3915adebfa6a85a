// Pafnor, the LHA extractor, driven through its exports as a host drives it:
// the header levels and the forward search, listing and lookup, every
// method against the shared corpus and its manifest, archives made at test
// time by jlha and cross-checked with lhasa, archives from the test-only
// encoders, damaged and hostile archives, progress, cancellation and every
// allocation failure.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "faults.h"
#include "files.h"
#include "lhaencoders.h"
#include "modules.h"
#include "process.h"
#include "testhooks.h"
#include "zipwriter.h"

namespace {

using namespace testing_support;
namespace fs = std::filesystem;

const LoadedModule& lha() {
  static LoadedModule module("pafnor");
  return module;
}

class Lha : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(lha().loaded()) << lha().error();
    live_ = PlatformLiveBlocks();
  }
  void TearDown() override { EXPECT_EQ(PlatformLiveBlocks(), live_) << "a block was left behind"; }
  uint32_t live_ = 0;
};

constexpr uint16_t kMemoryToMemory = uint16_t{ArchiveOutputMemory} | uint16_t{InputKindMemory};
constexpr uint16_t kFileToMemory = uint16_t{ArchiveOutputMemory} | uint16_t{InputKindFile};
constexpr uint16_t kFileToDirectory = uint16_t{ArchiveOutputDirectory} | uint16_t{InputKindFile};
constexpr uint16_t kIgnoreCase = uint16_t{InputKindMemory} | uint16_t{ArchiveIgnoreCase};

const char* chars(const Bytes& b) { return reinterpret_cast<const char*>(b.data()); }
int32_t length(const Bytes& b) { return static_cast<int32_t>(b.size()); }

std::string text(const char* field, size_t size) { return std::string(field, strnlen(field, size)); }
std::string fullName(const ArchiveFileInfo& r) {
  return text(r.path, sizeof r.path) + text(r.fileName, sizeof r.fileName);
}

struct Listing {
  int16_t result;
  std::vector<ArchiveFileInfo> records;
};

Listing listBlock(uint16_t handle, int16_t result) {
  Listing l{result, {}};
  if (handle == 0) return l;
  const Bytes block = blockBytes(handle);
  for (size_t at = 0; block[at] != 0; at += sizeof(ArchiveFileInfo)) {
    ArchiveFileInfo r;
    std::memcpy(&r, block.data() + at, sizeof r);
    l.records.push_back(r);
  }
  EXPECT_EQ(block.size(), l.records.size() * 426 + 8);
  freeHandle(handle);
  return l;
}

Listing list(const Bytes& archive) {
  uint16_t handle = 0xFFFF;
  const int16_t result = lha().getArchiveInfo(chars(archive), length(archive), InputKindMemory, &handle);
  EXPECT_NE(handle, 0xFFFF) << "list handle not written";
  return listBlock(handle, result);
}

Listing listFile(const std::string& path) {
  uint16_t handle = 0;
  const int16_t result = lha().getArchiveInfo(path.c_str(), 0, InputKindFile, &handle);
  return listBlock(handle, result);
}

struct Calls {
  std::vector<std::pair<int, int>> seen;
  int stopAt = -1;
};

int16_t recordProgress(int16_t done, int16_t total, intptr_t user) {
  auto* calls = reinterpret_cast<Calls*>(user);
  calls->seen.emplace_back(done, total);
  return static_cast<int>(calls->seen.size()) - 1 == calls->stopAt ? 1 : 0;
}

// GETFILE into memory from an image that begins with the member's header.
int16_t extractImage(const Bytes& image, Bytes* out, Calls* calls = nullptr) {
  uint16_t handle = 0xFFFF;
  const int16_t result = lha().getFile(chars(image), length(image), &handle,
                                       kMemoryToMemory,
                                       calls != nullptr ? recordProgress : nullptr,
                                       reinterpret_cast<intptr_t>(calls));
  out->clear();
  if (result == ResultOk) {
    EXPECT_NE(handle, 0xFFFF);
    // A directory entry hands over no block.
    if (handle != 0) {
      *out = blockBytes(handle);
      freeHandle(handle);
    }
  } else {
    EXPECT_TRUE(handle == 0 || handle == 0xFFFF) << "a block after a failure";
  }
  return result;
}

int16_t extractAt(const Bytes& archive, uint32_t position, Bytes* out, Calls* calls = nullptr) {
  return extractImage(Bytes(archive.begin() + position, archive.end()), out, calls);
}

// GETFILE into a directory from a file at a header position.
int16_t extractToDir(const std::string& archive, uint32_t position, const std::string& dir,
                     Calls* calls = nullptr) {
  return lha().getFile(archive.c_str(), static_cast<int32_t>(position),
                       const_cast<char*>(dir.c_str()), kFileToDirectory,
                       calls != nullptr ? recordProgress : nullptr, reinterpret_cast<intptr_t>(calls));
}

Bytes padded(const Bytes& b) {
  Bytes p = b;
  if (p.size() < 2048) p.resize(2048, 0);
  return p;
}

int16_t isSupported(const Bytes& head) {
  const Bytes p = padded(head);
  return lha().isSupported("x.lzh", reinterpret_cast<uintptr_t>(p.data()));
}

// lhasa is the black-box reference; Debian may point `lha` at another tool.
std::string lhasaTool() {
  if (haveTool("lhasa")) return "lhasa";
  return "";
}

Bytes runOutput(const std::string& command) {
  Bytes out;
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return out;
  uint8_t buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.insert(out.end(), buf, buf + n);
  pclose(p);
  return out;
}

bool decodable(const std::string& method) {
  static const char* const kMethods[] = {"-lh0-", "-lh1-", "-lh2-", "-lh3-", "-lh4-", "-lh5-",
                                         "-lh6-", "-lh7-", "-lhx-", "-lzs-", "-lz5-", "-lz4-",
                                         "-pm0-", "-pm1-", "-pm2-"};
  for (const char* m : kMethods)
    if (method == m) return true;
  return false;
}

// A member of hand-made packed data that decodes to `content`.
LhaMember rawMember(const std::string& method, const Bytes& packed, const Bytes& content) {
  LhaMember m;
  m.method = method;
  m.name = "X";
  m.packed = packed;
  m.originalSize = static_cast<uint32_t>(content.size());
  m.crc = lhaCrc16(content);
  return m;
}

// ---- the shared corpus ----

struct ManifestEntry {
  std::string archive, name, method, sha256;
  int level;
  uint32_t size;
};

std::vector<ManifestEntry> lhaManifest(const std::string& dir) {
  std::vector<ManifestEntry> entries;
  std::ifstream in(dir + "/MANIFEST.tsv");
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> f;
    std::stringstream s(line);
    std::string field;
    while (std::getline(s, field, '\t')) f.push_back(field);
    if (f.size() < 8 || f[0] != "lha") continue;
    ManifestEntry e{f[1], f[3], f[4], f[7], std::atoi(f[5].c_str()),
                    static_cast<uint32_t>(std::strtoul(f[6].c_str(), nullptr, 10))};
    // A symbolic link's name holds a tab before its target; such rows give
    // only the method (level -1: not compared).
    if (f[4].size() != 5 || f[4][0] != '-') e = {f[1], f[3] + "|" + f[4], f[5], "", -1, 0};
    // Names the manifest shows converted carry their stored bytes in hex.
    const size_t hex = e.name.find("name hex ");
    if (hex != std::string::npos) {
      std::string bytes;
      for (size_t i = hex + 9; i + 1 < e.name.size() && e.name[i] != ')'; i += 2)
        bytes += static_cast<char>(std::stoi(e.name.substr(i, 2), nullptr, 16));
      e.name = bytes;
    }
    entries.push_back(e);
  }
  return entries;
}

// A stored name as the module lists it: separators as backslashes, bytes
// of 0x20 or less as "_".
std::string normalised(const std::string& name) {
  std::string out;
  for (char c : name) {
    const auto b = static_cast<uint8_t>(c);
    out += c == '/' || b == 0xFF ? '\\' : b <= 0x20 ? '_' : c;
  }
  return out;
}

TEST_F(Lha, CorpusMatchesManifestAndLhasa) {
  const std::string dir = conformanceDir();
  if (dir.empty() || !fs::is_directory(dir + "/lha")) GTEST_SKIP() << "no conformance corpus";
  const std::string lhasa = lhasaTool();
  std::map<std::string, std::vector<ManifestEntry>> archives;
  for (const auto& e : lhaManifest(dir)) archives[e.archive].push_back(e);
  ASSERT_FALSE(archives.empty());
  for (const auto& [name, members] : archives) {
    SCOPED_TRACE(name);
    const std::string path = dir + "/lha/" + name;
    const Bytes file = readFile(path);
    const Listing l = listFile(path);
    EXPECT_EQ(isSupported(Bytes(file.begin(), file.begin() + std::min<size_t>(file.size(), 2048))), 1);
    ASSERT_EQ(l.records.size(), members.size());
    EXPECT_EQ(l.result, ResultOk);
    const bool truncated = name == "lhasa_regression_truncated.lzh";
    Bytes all;
    bool allDecodable = true;
    for (size_t i = 0; i < members.size(); ++i) {
      const ArchiveFileInfo& r = l.records[i];
      const ManifestEntry& m = members[i];
      SCOPED_TRACE(m.name);
      EXPECT_EQ(text(r.method, 6), m.method);
      if (m.level >= 0) {
        EXPECT_EQ(+r.headerLevel, m.level);
        EXPECT_EQ(+r.originalSize, m.size);
        EXPECT_EQ(normalised(fullName(r)), normalised(m.name));
      }
      Bytes out;
      uint16_t handle = 0xFFFF;
      const int16_t result = lha().getFile(path.c_str(), static_cast<int32_t>(r.position), &handle,
                                           kFileToMemory, nullptr, 0);
      if (result == ResultOk && handle != 0) {
        out = blockBytes(handle);
        freeHandle(handle);
      }
      if (m.method == "-lhd-") {
        // A directory is skipped into memory; a symbolic link is not made.
        EXPECT_EQ(result, m.level < 0 ? ResultUnknownFormat : ResultOk);
        if (result == ResultOk) {
          EXPECT_EQ(handle, 0);
        }
        continue;
      }
      if (!decodable(m.method)) {
        EXPECT_EQ(result, ResultUnknownFormat);
        allDecodable = false;
        continue;
      }
      if (truncated && result == ResultBrokenData) {
        allDecodable = false;
        continue;
      }
      ASSERT_EQ(result, ResultOk);
      EXPECT_EQ(out.size(), +r.originalSize);
      EXPECT_EQ(sha256Hex(out), m.sha256);
      all.insert(all.end(), out.begin(), out.end());
    }
    // lhasa 0.3 decodes neither "-lh2-" nor "-lh3-" and stops at some
    // directory entries: compared where it gives the whole output.
    if (!lhasa.empty() && allDecodable && !truncated) {
      const Bytes reference = runOutput(lhasa + " -pq '" + path + "' 2>/dev/null");
      if (reference.size() == all.size()) {
        EXPECT_TRUE(reference == all) << "differs from lhasa";
      }
    }
  }
}

// ---- archives made at test time by jlha (Debian's jlha-utils) ----

TEST_F(Lha, JlhaArchivesExtractAsStored) {
  if (!haveTool("jlha")) GTEST_SKIP() << "jlha not installed";
  TempDir work;
  fs::create_directories(work.file("in/sub"));
  const Bytes textData = lhaTextSample(150000, 1);
  const Bytes binaryData = lhaBinarySample(90000, 2);
  writeFile(work.file("in/text.txt"), textData);
  writeFile(work.file("in/sub/data.bin"), binaryData);
  writeFile(work.file("in/empty"), {});
  struct Case {
    const char* options;
    const char* method;
  };
  const Case cases[] = {{"o5q0", "-lh5-"}, {"o61q", "-lh6-"}, {"o52q", "-lh5-"},
                        {"zq2", "-lh0-"},  {"o7q", "-lh7-"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    const std::string archive = work.file(std::string(c.options) + ".lzh");
    const std::string command = "cd '" + work.file("in") + "' && jlha a" + c.options + " '" +
                                archive + "' text.txt sub/data.bin empty > /dev/null 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0);
    const Listing l = listFile(archive);
    ASSERT_EQ(l.result, ResultOk);
    ASSERT_EQ(l.records.size(), 3u);
    const Bytes* contents[] = {&textData, &binaryData, nullptr};
    for (size_t i = 0; i < 3; ++i) {
      const ArchiveFileInfo& r = l.records[i];
      uint16_t handle = 0;
      const int16_t result = lha().getFile(archive.c_str(), static_cast<int32_t>(r.position),
                                           &handle, kFileToMemory, nullptr, 0);
      ASSERT_EQ(result, ResultOk) << fullName(r);
      const Bytes out = blockBytes(handle);
      freeHandle(handle);
      EXPECT_TRUE(out == (contents[i] != nullptr ? *contents[i] : Bytes{})) << fullName(r);
    }
  }
}

// ---- archives from the test-only encoders ----

struct Sample {
  const char* name;
  Bytes content;
};

std::vector<Sample> samples() {
  return {{"TEXT.TXT", lhaTextSample(70000, 3)},
          {"DATA.BIN", lhaBinarySample(50000, 4)},
          {"RANDOM.BIN", randomBytes(9000, 5)},
          {"EMPTY", {}},
          {"ONE", {'x'}}};
}

TEST_F(Lha, EncodedMethodsAtEveryLevelBehindAStub) {
  const std::string lhasa = lhasaTool();
  const char* const methods[] = {"-lh0-", "-lzs-", "-lz5-", "-lh4-", "-lh5-", "-lh6-", "-lh7-"};
  const Bytes stub = randomBytes(1000, 9);
  TempDir work;
  for (const char* method : methods) {
    for (int level = 0; level <= 3; ++level) {
      SCOPED_TRACE(std::string(method) + " level " + std::to_string(level));
      std::vector<LhaMember> members;
      const auto contents = samples();
      for (const auto& s : contents) members.push_back(packedMember(method, s.name, s.content, level));
      const Bytes plain = lhaArchive(members);
      const Bytes archive = lhaArchive(members, stub);
      EXPECT_EQ(isSupported(archive), 1);
      const Listing l = list(archive);
      ASSERT_EQ(l.result, ResultOk);
      ASSERT_EQ(l.records.size(), contents.size());
      const std::string path = work.file("a.lzh");
      writeFile(path, archive);
      Bytes all;
      for (size_t i = 0; i < contents.size(); ++i) {
        const ArchiveFileInfo& r = l.records[i];
        EXPECT_EQ(text(r.method, 6), method);
        EXPECT_EQ(+r.headerLevel, level);
        EXPECT_EQ(fullName(r), contents[i].name);
        EXPECT_EQ(+r.crc, lhaCrc16(contents[i].content));
        Bytes out;
        ASSERT_EQ(extractAt(archive, r.position, &out), ResultOk) << contents[i].name;
        EXPECT_TRUE(out == contents[i].content) << contents[i].name;
        // The same through a file at the member's position, into a directory.
        TempDir dest;
        ASSERT_EQ(extractToDir(path, r.position, dest.path()), ResultOk);
        EXPECT_TRUE(readFile(dest.file(contents[i].name)) == contents[i].content);
        all.insert(all.end(), out.begin(), out.end());
      }
      if (!lhasa.empty()) {
        writeFile(path, plain);
        EXPECT_TRUE(runOutput(lhasa + " -pq '" + path + "' 2>/dev/null") == all) << "lhasa disagrees";
      }
    }
  }
}

TEST_F(Lha, StaticHuffmanRareForms) {
  struct Case {
    const char* what;
    unsigned dictionaryBits;
    Bytes content;
    StaticHuffmanOptions options;
  };
  Bytes far = randomBytes(30000, 11);
  const Bytes again = far;
  far.insert(far.end(), again.begin(), again.end());  // matches 30,000 back
  const Case cases[] = {
      {"many small blocks", 13, lhaTextSample(40000, 6), {300, true, false}},
      {"literals only: one position symbol", 13, lhaTextSample(5000, 7), {16384, false, false}},
      {"codes of 13 to 16 bits", 13, lhaBinarySample(60000, 8), {16384, true, true}},
      {"one character symbol in the block", 12, Bytes(3000, 'a'), {16384, false, false}},
      {"lh6 distances near 32 KB", 15, far, {16384, true, false}},
      {"lh4 binary", 12, lhaBinarySample(30000, 10), {1000, true, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const char* method = c.dictionaryBits == 12 ? "-lh4-" : c.dictionaryBits == 13 ? "-lh5-" : "-lh6-";
    const LhaMember m =
        rawMember(method, staticHuffmanEncode(c.content, c.dictionaryBits, c.options), c.content);
    Bytes out;
    ASSERT_EQ(extractImage(lhaArchive({m}), &out), ResultOk);
    EXPECT_TRUE(out == c.content);
  }
}

// A member whose last match runs past originalSize, and a last block that
// holds more codes than needed: decoding stops at the size.
TEST_F(Lha, DecodingStopsAtOriginalSize) {
  const Bytes content = lhaTextSample(20000, 12);
  for (const char* method : {"-lh5-", "-lzs-", "-lz5-"}) {
    SCOPED_TRACE(method);
    for (uint32_t cut : {1u, 777u, 19999u}) {
      LhaMember m = packedMember(method, "X", content);
      m.originalSize = cut;
      const Bytes prefix(content.begin(), content.begin() + cut);
      m.crc = lhaCrc16(prefix);
      Bytes out;
      ASSERT_EQ(extractImage(lhaArchive({m}), &out), ResultOk);
      EXPECT_TRUE(out == prefix);
    }
  }
}

// Hand-made "-lh5-" block heads whose code sets are damaged or empty.
TEST_F(Lha, DamagedCodeSetsAreBrokenData) {
  struct Field {
    uint32_t value;
    unsigned bits;
  };
  struct Case {
    const char* what;
    std::vector<Field> fields;
    int16_t expected;
    Bytes output;
  };
  // Block: 16-bit count; code-length set (5-bit count, 0 = one symbol of 5
  // bits); character set (9-bit count); position set (4-bit count).
  const Bytes spaces{' ', ' ', ' '};
  const Case cases[] = {
      {"every length 0 although the count is not", {{1, 16}, {0, 5}, {0, 5}, {5, 9}, {0, 4}, {0, 4}},
       ResultBrokenData, spaces},
      {"an over-full set", {{1, 16}, {0, 5}, {3, 5}, {3, 9}, {0, 4}, {0, 4}}, ResultBrokenData, spaces},
      {"an incomplete set", {{1, 16}, {0, 5}, {3, 5}, {1, 9}, {0, 4}, {0, 4}}, ResultBrokenData, spaces},
      {"a code-length symbol outside its alphabet", {{1, 16}, {0, 5}, {25, 5}, {4, 9}, {0, 4}, {0, 4}},
       ResultBrokenData, spaces},
      {"a single character outside the alphabet",
       {{1, 16}, {0, 5}, {0, 5}, {0, 9}, {511, 9}, {0, 4}, {0, 4}}, ResultBrokenData, spaces},
      {"a single position outside the alphabet, used",
       {{1, 16}, {0, 5}, {0, 5}, {0, 9}, {256, 9}, {0, 4}, {15, 4}}, ResultBrokenData, spaces},
      {"a single literal, no bits per code", {{1, 16}, {0, 5}, {0, 5}, {0, 9}, {'A', 9}, {0, 4}, {15, 4}},
       ResultOk, {'A'}},
      {"a match of 3 at distance 1 from the spaces",
       {{1, 16}, {0, 5}, {0, 5}, {0, 9}, {256, 9}, {0, 4}, {0, 4}}, ResultOk, spaces},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LhaBitWriter w;
    for (const Field& f : c.fields) w.put(f.value, f.bits);
    Bytes packed = w.finish();
    packed.resize(packed.size() + 8, 0);
    Bytes out;
    EXPECT_EQ(extractImage(lhaArchive({rawMember("-lh5-", packed, c.output)}), &out), c.expected);
    if (c.expected == ResultOk) {
      EXPECT_TRUE(out == c.output);
    }
  }
}

// "-lz5-" starts from a prepared dictionary and "-lzs-" from spaces; both
// may copy from them before any output.
TEST_F(Lha, LzssDictionaryBeforeOutput) {
  struct Case {
    const char* what;
    uint32_t position;
    Bytes expected;
  };
  auto bytes = [](std::initializer_list<std::pair<int, int>> runs) {
    Bytes b;
    for (auto [value, count] : runs) b.insert(b.end(), static_cast<size_t>(count), static_cast<uint8_t>(value));
    return b;
  };
  Bytes rising;
  for (int i = 0; i < 18; ++i) rising.push_back(static_cast<uint8_t>(i));
  const Case lz5[] = {
      {"the 18 bytes before the pattern", 0xFEE, bytes({{0, 18}})},
      {"thirteen zeros, then ones", 0x000, bytes({{0, 13}, {1, 5}})},
      {"the rising run", 3346 - 18, rising},
      {"the trailing spaces", 3986 - 18, bytes({{' ', 18}})},
  };
  for (const Case& c : lz5) {
    SCOPED_TRACE(c.what);
    const Bytes packed{0x00, static_cast<uint8_t>(c.position),
                       static_cast<uint8_t>((c.position >> 8) << 4 | 15)};
    Bytes out;
    ASSERT_EQ(extractImage(lhaArchive({rawMember("-lz5-", packed, c.expected)}), &out), ResultOk);
    EXPECT_TRUE(out == c.expected);
  }
  LhaBitWriter w;
  w.put(1, 1);
  w.put('Q', 8);
  w.put(0, 1);
  w.put(100, 11);  // far from anything written
  w.put(15, 4);    // 17 bytes
  Bytes expected{'Q'};
  expected.insert(expected.end(), 17, ' ');
  Bytes out;
  ASSERT_EQ(extractImage(lhaArchive({rawMember("-lzs-", w.finish(), expected)}), &out), ResultOk);
  EXPECT_TRUE(out == expected);
}

// The frame's match copy (pieces of 8 and 4 bytes where they give the same
// bytes) against the plain byte-by-byte rule, through "-lzs-" streams whose
// positions are random: matches behind, overlapping, ahead of the write
// position, across the dictionary's end, and reaching the spaces it starts
// with.
TEST_F(Lha, MatchCopiesAsBytewiseReference) {
  uint32_t seed = 12345;
  auto next = [&seed](uint32_t n) {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 8) % n;
  };
  for (int round = 0; round < 60; ++round) {
    SCOPED_TRACE(round);
    LhaBitWriter w;
    uint8_t dictionary[2048];
    std::memset(dictionary, ' ', sizeof dictionary);
    uint32_t pos = 0;
    Bytes expected;
    const int tokens = 500 + static_cast<int>(next(3000));
    for (int t = 0; t < tokens; ++t) {
      if (next(3) == 0) {
        const uint8_t c = static_cast<uint8_t>(next(256));
        w.put(1, 1);
        w.put(c, 8);
        dictionary[pos] = c;
        expected.push_back(c);
        pos = (pos + 1) & 0x7FF;
        continue;
      }
      // Near the write position most of the time, anywhere otherwise.
      const uint32_t position =
          next(2) == 0 ? (pos - 17 - 1 - next(24)) & 0x7FF : next(2048);
      const uint32_t length = 2 + next(16);
      w.put(0, 1);
      w.put(position, 11);
      w.put(length - 2, 4);
      uint32_t from = (position + 17) & 0x7FF;
      for (uint32_t i = 0; i < length; ++i) {
        const uint8_t c = dictionary[from];
        dictionary[pos] = c;
        expected.push_back(c);
        pos = (pos + 1) & 0x7FF;
        from = (from + 1) & 0x7FF;
      }
    }
    Bytes out;
    ASSERT_EQ(extractImage(lhaArchive({rawMember("-lzs-", w.finish(), expected)}), &out), ResultOk);
    ASSERT_TRUE(out == expected);
  }
}

// A position past the dictionary's size wraps round with the mask, here to
// a byte 3 places back: "-lh4-", "-lh6-" and "-lh7-" have position codes up
// to twice their dictionary. The match then repeats the three bytes before
// it, as the byte-by-byte copy has it, though its distance is over 8. Each
// symbol is a block of its own whose tables each hold one code of no bits.
TEST_F(Lha, PositionsPastTheDictionaryWrapRound) {
  struct Case {
    const char* method;
    unsigned dictionaryBits, countBits;
  };
  for (const Case& c : {Case{"-lh4-", 12, 4}, Case{"-lh6-", 15, 5}, Case{"-lh7-", 16, 5}}) {
    SCOPED_TRACE(c.method);
    LhaBitWriter w;
    auto block = [&](unsigned symbol, unsigned positionCode) {
      w.put(1, 16);
      w.put(0, 5);
      w.put(0, 5);
      w.put(0, 9);
      w.put(symbol, 9);
      w.put(0, c.countBits);
      w.put(positionCode, c.countBits);
    };
    for (char ch : {'x', 'y', 'z'}) block(static_cast<uint8_t>(ch), 0);
    block(10 + 253, c.dictionaryBits + 1);
    w.put(2, c.dictionaryBits);  // the distance less 1 is 2^bits + 2
    const Bytes expected = toBytes("xyzxyzxyzxyzx");
    Bytes out;
    ASSERT_EQ(extractImage(lhaArchive({rawMember(c.method, w.finish(), expected)}), &out), ResultOk);
    EXPECT_TRUE(out == expected);
  }
}

// ---- headers ----

TEST_F(Lha, StubSearchAllowance) {
  const Bytes content = lhaTextSample(3000, 13);
  for (size_t stubSize : {0u, 1u, 1000u, 2000u, 3000u}) {
    SCOPED_TRACE(stubSize);
    Bytes stub(stubSize, 'x');
    const Bytes archive = lhaArchive({packedMember("-lh5-", "A.TXT", content)}, stub);
    const bool within = stubSize <= 1000;
    if (stubSize != 2000) {
      EXPECT_EQ(isSupported(archive), within ? 1 : 0);
    }
    const Listing l = list(archive);
    if (stubSize == 2000) continue;  // the header lies beyond the 2,048 bytes ISSUPPORTED sees
    // Past the allowance the listing takes a header where the search
    // stopped, cannot read it, and ends with nothing listed.
    EXPECT_EQ(l.result, ResultOk);
    EXPECT_EQ(l.records.size(), within ? 1u : 0u);
  }
  // Where the search gives up, the bytes there are read as a header; one
  // whose method begins with 0 would end the list block early, so it ends
  // the listing instead.
  Bytes giveUp(2045, 'x');
  const Bytes zeroMethod{24, 0, 0, 'l', 'h', '5', '-', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x20, 0, 0, 0, 0, 0, 0};
  giveUp.insert(giveUp.end(), zeroMethod.begin(), zeroMethod.end());
  const Listing none = list(giveUp);
  EXPECT_EQ(none.result, ResultOk);
  EXPECT_TRUE(none.records.empty());
  // ISSUPPORTED through an open handle.
  TempDir dir;
  writeFile(dir.file("a.lzh"), lhaArchive({packedMember("-lh0-", "A", content)}, Bytes(500, 0)));
  const int fd = open(dir.file("a.lzh").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(lha().isSupported("a.lzh", static_cast<uintptr_t>(fd)), 1);
  close(fd);
  EXPECT_EQ(isSupported(Bytes(2048, '-')), 0);
  Bytes levelThree = toBytes("xx-lh5-");
  levelThree.resize(2048, 0);
  levelThree[20] = 3;
  EXPECT_EQ(isSupported(levelThree), 0);  // a method, but no readable header
}

TEST_F(Lha, RecordsOfTheThreeLevels) {
  const Bytes content = toBytes("hello, world\n");
  LhaMember zero = packedMember("-lh0-", "DIR\\FILE.TXT", content, 0);
  zero.dosDateTime = 0x1E214800;  // 1995-01-01 09:00:00
  LhaMember one = packedMember("-lh0-", "MY FILE.TXT", content, 1);
  one.directory = "SUB\xFF";
  LhaMember two = packedMember("-lh0-", "A.TXT", content, 2);
  two.directory = "DIR\xFF" "DEEP\xFF";
  two.unixTime = 1234567890;
  LhaMember lz4 = zero;
  lz4.method = "-lz4-";
  lz4.name = "LZ4.BIN";
  LhaMember dir = packedMember("-lh0-", "", {}, 2);
  dir.method = "-lhd-";
  dir.directory = "EMPTYDIR\xFF";
  const Bytes archive = lhaArchive({zero, one, two, lz4, dir});
  unsetenv("TZ");
  tzset();
  const Listing l = list(archive);
  ASSERT_EQ(l.result, ResultOk);
  ASSERT_EQ(l.records.size(), 5u);
  struct Expect {
    const char* method;
    const char* path;
    const char* fileName;
    int level;
  };
  const Expect expected[] = {{"-lh0-", "", "DIR\\FILE.TXT", 0},
                             {"-lh0-", "SUB\\", "MY_FILE.TXT", 1},
                             {"-lh0-", "DIR\\DEEP\\", "A.TXT", 2},
                             {"-lz4-", "", "LZ4.BIN", 0},
                             {"-lhd-", "EMPTYDIR\\", "", 2}};
  uint32_t position = 0;
  for (size_t i = 0; i < 5; ++i) {
    const ArchiveFileInfo& r = l.records[i];
    SCOPED_TRACE(i);
    EXPECT_STREQ(r.method, expected[i].method);
    EXPECT_EQ(text(r.path, 200), expected[i].path);
    EXPECT_EQ(text(r.fileName, 200), expected[i].fileName);
    EXPECT_EQ(+r.headerLevel, expected[i].level);
    EXPECT_EQ(+r.position, position);
    const uint32_t memberSize = static_cast<uint32_t>(lhaMemberBytes(std::vector<LhaMember>{zero, one, two, lz4, dir}[i]).size());
    // compressedSize is the first byte + 2 + packed size (for level 2, two
    // more than the member when its size is below 256).
    EXPECT_EQ(+r.compressedSize, i == 2 || i == 4 ? memberSize + 2 : memberSize);
    position += memberSize;
  }
  EXPECT_EQ(+l.records[0].timestamp, 788918400);
  EXPECT_EQ(+l.records[2].timestamp, 1234567890);
  EXPECT_EQ(+l.records[0].crc, lhaCrc16(content));

  // Lookup by the full name, a leading backslash, and without case.
  ArchiveFileInfo info;
  EXPECT_EQ(lha().getFileInfo(chars(archive), length(archive), "\\DIR\\DEEP\\A.TXT", InputKindMemory, &info), ResultOk);
  EXPECT_STREQ(info.fileName, "A.TXT");
  EXPECT_EQ(lha().getFileInfo(chars(archive), length(archive), "dir\\file.txt", InputKindMemory, &info), ResultUnknownFormat);
  EXPECT_EQ(info.method[0], 0);
  EXPECT_EQ(lha().getFileInfo(chars(archive), length(archive), "dir\\file.txt",
                              kIgnoreCase, &info), ResultOk);
  EXPECT_EQ(+info.position, 0u);

  // Extraction: a level-0 name makes its directories under the destination;
  // a level-1/2 directory header is not used for a file; "-lz4-" is stored;
  // "-lhd-" makes its directory.
  TempDir work;
  writeFile(work.file("a.lzh"), archive);
  TempDir dest;
  for (size_t i = 0; i < 3; ++i)
    EXPECT_EQ(extractToDir(work.file("a.lzh"), l.records[i].position, dest.path()), ResultOk);
  EXPECT_TRUE(readFile(dest.file("DIR/FILE.TXT")) == content);
  EXPECT_TRUE(readFile(dest.file("MY_FILE.TXT")) == content);
  EXPECT_TRUE(readFile(dest.file("A.TXT")) == content);
  EXPECT_FALSE(fs::exists(dest.file("SUB")));
  for (size_t i = 3; i < 5; ++i)
    EXPECT_EQ(extractToDir(work.file("a.lzh"), l.records[i].position, dest.path()), ResultOk);
  EXPECT_TRUE(readFile(dest.file("LZ4.BIN")) == content);
  EXPECT_TRUE(fs::is_directory(dest.file("EMPTYDIR")));
  struct stat st;
  ASSERT_EQ(stat(dest.file("DIR/FILE.TXT").c_str(), &st), 0);
  struct tm local;
  localtime_r(&st.st_mtime, &local);
  EXPECT_EQ(local.tm_year, 95);
  EXPECT_EQ(local.tm_hour, 9);
}

// Names with a ".." step are refused and nothing is written; a leading
// root or drive is dropped and the member lands inside the destination.
TEST_F(Lha, UnsafeNamesWriteNothing) {
  struct Case {
    int level;
    const char* name;
    const char* directory;
    const char* writes;  // under the destination; null: refused
  };
  const Case cases[] = {{0, "..\\EVIL", "", nullptr},      {0, "A\\..\\..\\EVIL", "", nullptr},
                        {0, "../EVIL", "", nullptr},        {2, "EVIL", "..\xFF", nullptr},
                        {1, "EVIL", "A\xFF..\xFF..\xFF", nullptr}, {0, "\\..\\EVIL", "", nullptr},
                        {1, "\\EVIL", "", "EVIL"},          {0, "/EVIL", "", "EVIL"},
                        {0, "C:EVIL", "", "EVIL"},           {0, "C:\\SUB\\EVIL", "", "SUB/EVIL"},
                        {2, "EVIL", "\xFFUntitled\xFF", "EVIL"}};
  TempDir work;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LhaMember m = packedMember("-lh0-", c.name, toBytes("x"), c.level);
    m.directory = c.directory;
    writeFile(work.file("a.lzh"), lhaArchive({m}));
    fs::create_directories(work.file("out/dest"));
    if (c.writes == nullptr) {
      EXPECT_EQ(extractToDir(work.file("a.lzh"), 0, work.file("out/dest")), ResultBrokenData);
      EXPECT_TRUE(fs::is_empty(work.file("out/dest")));
    } else {
      EXPECT_EQ(extractToDir(work.file("a.lzh"), 0, work.file("out/dest")), ResultOk);
      EXPECT_TRUE(readFile(work.file("out/dest/") + c.writes) == toBytes("x"));
    }
    EXPECT_FALSE(fs::exists(work.file("out/EVIL")));
    EXPECT_FALSE(fs::exists(work.file("EVIL")));
    fs::remove_all(work.file("out"));
    // To memory the name plays no part.
    Bytes out;
    EXPECT_EQ(extractImage(lhaArchive({m}), &out), ResultOk);
  }
}

// Self-extractors: behind an executable's header the first header that
// reads and checks is looked for within 64 KB, past method names in the
// program; GETFILE given the whole program extracts the first member.
TEST_F(Lha, SelfExtractorsBehindLongStubs) {
  const Bytes a = lhaTextSample(20000, 31), b = lhaBinarySample(9000, 32);
  const std::vector<LhaMember> members = {packedMember("-lh5-", "A.TXT", a, 0),
                                          packedMember("-lh6-", "B.BIN", b, 1),
                                          packedMember("-lh0-", "C.TXT", a, 2)};
  const Bytes signatures[] = {toBytes("MZ"), toBytes("HU"), Bytes{0, 0, 3, 0xF3}, toBytes("\x7F" "ELF")};
  TempDir work;
  for (const Bytes& signature : signatures) {
    for (size_t stubSize : {size_t{3000}, size_t{33000}, size_t{65000}}) {
      SCOPED_TRACE(std::to_string(signature[1]) + " stub " + std::to_string(stubSize));
      Bytes stub = randomBytes(stubSize, 33);
      std::copy(signature.begin(), signature.end(), stub.begin());
      // Method names in the program, one of them with a header shape whose
      // checksum fails.
      const Bytes decoy = lhaMemberBytes(packedMember("-lh0-", "DECOY", toBytes("decoy"), 0));
      for (size_t at : {size_t{100}, size_t{1500}, stubSize - 400}) {
        std::copy(decoy.begin(), decoy.end(), stub.begin() + at);
        stub[at + 1] ^= 0x55;
      }
      const Bytes archive = lhaArchive(members, stub);
      const std::string path = work.file("sfx.exe");
      writeFile(path, archive);
      const int fd = open(path.c_str(), O_RDONLY);
      ASSERT_GE(fd, 0);
      EXPECT_EQ(lha().isSupported("sfx.exe", static_cast<uintptr_t>(fd)), 1);
      close(fd);
      const Listing l = listFile(path);
      ASSERT_EQ(l.result, ResultOk);
      ASSERT_EQ(l.records.size(), 3u);
      EXPECT_EQ(+l.records[0].position, stubSize);
      for (size_t i = 0; i < 3; ++i) {
        uint16_t handle = 0;
        ASSERT_EQ(lha().getFile(path.c_str(), static_cast<int32_t>(l.records[i].position), &handle,
                                kFileToMemory, nullptr, 0),
                  ResultOk);
        EXPECT_TRUE(blockBytes(handle) == (i == 1 ? b : a));
        freeHandle(handle);
      }
      ArchiveFileInfo info;
      EXPECT_EQ(lha().getFileInfo(chars(archive), length(archive), "B.BIN", InputKindMemory, &info),
                ResultOk);
      EXPECT_EQ(+info.position, +l.records[1].position);
      Bytes out;
      ASSERT_EQ(extractImage(archive, &out), ResultOk);
      EXPECT_TRUE(out == a);
    }
  }
  // An archive whose first header's size and (unchecked) checksum bytes
  // read "MZ" is an archive, listed and extracted from its first byte.
  Bytes mz = lhaMemberBytes(packedMember("-lh0-", std::string(55, 'N'), a, 0));
  ASSERT_EQ(mz[0], 'M');
  mz[1] = 'Z';
  const Bytes second = lhaArchive({members[1]});
  mz.insert(mz.end(), second.begin(), second.end());
  const Listing both = list(mz);
  ASSERT_EQ(both.records.size(), 2u);
  EXPECT_EQ(+both.records[0].position, 0u);
  EXPECT_EQ(isSupported(mz), 1);
  Bytes first;
  ASSERT_EQ(extractImage(mz, &first), ResultOk);
  EXPECT_TRUE(first == a);
  // Beyond 64 KB the archive is not found.
  Bytes far(70000, 'x');
  far[0] = 'M';
  far[1] = 'Z';
  const Bytes archive = lhaArchive(members, far);
  writeFile(work.file("far.exe"), archive);
  const int fd = open(work.file("far.exe").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(lha().isSupported("far.exe", static_cast<uintptr_t>(fd)), 0);
  close(fd);
  EXPECT_TRUE(list(archive).records.empty());
  Bytes out;
  EXPECT_EQ(extractImage(archive, &out), ResultBrokenData);
}

// "-lhd-" entries make their directory under the destination (a leading
// root dropped, a ".." step refused) and are skipped into memory; a
// symbolic link (name|target) is not made.
TEST_F(Lha, DirectoryEntries) {
  auto entry = [](int level, const std::string& name, const std::string& directory) {
    LhaMember m = packedMember("-lh0-", name, {}, level);
    m.method = "-lhd-";
    m.directory = directory;
    return m;
  };
  struct Case {
    const char* what;
    LhaMember member;
    int16_t result;
    const char* makes;  // relative to the destination
  };
  const Case cases[] = {
      {"level 0", entry(0, "DIR1\\SUB\\", ""), ResultOk, "DIR1/SUB"},
      {"level 1", entry(1, "", "A\xFF" "B\xFF"), ResultOk, "A/B"},
      {"level 2 from the root", entry(2, "", "\xFFUntitled\xFF" "sub\xFF"), ResultOk, "Untitled/sub"},
      {"level 3", entry(3, "", "L3\xFF"), ResultOk, "L3"},
      {"a parent step", entry(2, "", "A\xFF..\xFF..\xFF"), ResultBrokenData, nullptr},
      {"a symbolic link", entry(2, "", "A\xFFlink|..\xFF" "B\xFF"), ResultUnknownFormat, nullptr},
  };
  TempDir work;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Bytes archive = lhaArchive({c.member});
    writeFile(work.file("a.lzh"), archive);
    fs::create_directories(work.file("out/dest"));
    EXPECT_EQ(extractToDir(work.file("a.lzh"), 0, work.file("out/dest")), c.result);
    if (c.makes != nullptr) {
      EXPECT_TRUE(fs::is_directory(work.file("out/dest/") + c.makes));
    } else {
      EXPECT_TRUE(fs::is_empty(work.file("out/dest")));
    }
    fs::remove_all(work.file("out"));
    uint16_t handle = 0xFFFF;
    const int16_t toMemory = lha().getFile(chars(archive), length(archive), &handle, kMemoryToMemory, nullptr, 0);
    EXPECT_EQ(toMemory, c.result == ResultBrokenData ? int16_t{ResultOk} : c.result);
    if (toMemory == ResultOk) {
      EXPECT_EQ(handle, 0);
    }
  }
}

// PMarc archives: the same headers with "-pm?-" methods; "-pm0-" is stored.
TEST_F(Lha, PmarcArchives) {
  const Bytes content = lhaTextSample(5000, 34);
  LhaMember stored = packedMember("-lh0-", "README.PMA", content, 0);
  stored.method = "-pm0-";
  LhaMember packed = stored;
  packed.method = "-pm2-";
  packed.name = "PACKED";
  const Bytes archive = lhaArchive({stored, packed});
  EXPECT_EQ(isSupported(archive), 1);
  const Listing l = list(archive);
  ASSERT_EQ(l.records.size(), 2u);
  EXPECT_STREQ(l.records[0].method, "-pm0-");
  EXPECT_STREQ(l.records[1].method, "-pm2-");
  Bytes out;
  ASSERT_EQ(extractAt(archive, l.records[0].position, &out), ResultOk);
  EXPECT_TRUE(out == content);
}

// What GETFILE hands back for a member is what the listing reports: a block
// of exactly originalSize bytes, on damaged archives too.
TEST_F(Lha, ListingAndExtractionAgreeOnSizes) {
  const fs::path seeds = DIB_LHA_SEEDS;
  if (!fs::is_directory(seeds)) GTEST_SKIP() << "no seeds";
  for (const auto& entry : fs::directory_iterator(seeds)) {
    const Bytes seed = readFile(entry.path().string());
    for (size_t variant = 0; variant < 24; ++variant) {
      Bytes data = seed;
      if (variant > 0 && !data.empty()) data[(variant * 4099) % data.size()] ^= static_cast<uint8_t>(0x11 * variant);
      for (const ArchiveFileInfo& r : list(data).records) {
        if (r.position >= data.size()) continue;
        uint16_t handle = 0;
        const int16_t result = lha().getFile(chars(data) + r.position, length(data) - static_cast<int32_t>(r.position),
                                             &handle, kMemoryToMemory, nullptr, 0);
        if (result != ResultOk || handle == 0) continue;
        EXPECT_EQ(blockBytes(handle).size(), +r.originalSize) << entry.path();
        freeHandle(handle);
      }
    }
  }
}

// The wider and newer forms, damaged: cut short, lying about their sizes.
// Each is refused with ResultBrokenData and leaves nothing behind.
TEST_F(Lha, NewFormsDamaged) {
  const Bytes content = lhaBinarySample(40000, 35);
  struct Case {
    const char* what;
    LhaMember member;
    size_t cut;  // bytes of packed data kept; SIZE_MAX: all
    int32_t sizeDelta;
  };
  LhaMember lz4 = packedMember("-lh0-", "A", content, 0);
  lz4.method = "-lz4-";
  const Case cases[] = {
      {"-lh7- cut short", packedMember("-lh7-", "A", content, 1), 5000, 0},
      {"-lh7- claiming more", packedMember("-lh7-", "A", content, 2), SIZE_MAX, 70000},
      {"-lh7- claiming less", packedMember("-lh7-", "A", content, 2), SIZE_MAX, -1},
      {"-lh7- level 3 cut short", packedMember("-lh7-", "A", content, 3), 100, 0},
      {"-lz4- cut short", lz4, 39999, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LhaMember m = c.member;
    m.originalSize = static_cast<uint32_t>(static_cast<int64_t>(m.originalSize) + c.sizeDelta);
    Bytes archive = lhaMemberBytes(m);
    // Cut: the stated packed size stays that of the whole member.
    if (c.cut != SIZE_MAX) archive.resize(archive.size() - (m.packed.size() - c.cut));
    Bytes out;
    EXPECT_EQ(extractImage(archive, &out), ResultBrokenData);
    const Listing l = list(archive);
    ASSERT_EQ(l.records.size(), 1u);
    EXPECT_EQ(+l.records[0].originalSize, m.originalSize);
  }
  // A level-3 total size past the end of the input.
  Bytes far = lhaMemberBytes(packedMember("-lh0-", "A", content, 3));
  far[27] = 0x7F;
  Bytes out;
  EXPECT_EQ(extractImage(far, &out), ResultBrokenData);
}

// Damaged headers end a listing after the members before them (ResultOk),
// and GETFILE on them gives ResultBrokenData.
TEST_F(Lha, UnreadableHeadersEndTheListing) {
  const LhaMember good = packedMember("-lh0-", "GOOD", toBytes("good"));
  auto withExtended = [](uint8_t type, size_t size) {
    LhaMember m = packedMember("-lh0-", "BAD", toBytes("bad"), 1);
    m.extra.push_back({type, Bytes(size, 'n')});
    return lhaMemberBytes(m);
  };
  auto patched = [](Bytes b, size_t at, uint8_t value) {
    b[at] = value;
    return b;
  };
  const Bytes plain = lhaMemberBytes(packedMember("-lh0-", "BAD", toBytes("bad"), 1));
  const size_t firstExtSize = plain[0];  // the size field sits at offset headerSize
  struct Case {
    const char* what;
    Bytes member;
    int16_t lookup = ResultOk;  // the lookup of the bad member's name
  };
  const Case cases[] = {
      {"level 4", patched(plain, 20, 4)},
      {"a level-3 total size below its fixed part",
       [] {
         Bytes b = lhaMemberBytes(packedMember("-lh0-", "BAD", toBytes("bad"), 3));
         b[24] = 31;
         b[25] = b[26] = b[27] = 0;
         return b;
       }()},
      {"a level-3 name of 101 bytes", [] {
         LhaMember m = packedMember("-lh0-", std::string(101, 'N'), toBytes("bad"), 3);
         return lhaMemberBytes(m);
       }()},
      {"a name of 102 bytes", lhaMemberBytes(packedMember("-lh0-", std::string(102, 'N'), {}, 0))},
      {"a file-name header of 101 bytes", withExtended(1, 101)},
      {"a directory header of 200 bytes", withExtended(2, 200)},
      {"an extended header of size 1", patched(plain, firstExtSize, 1)},
      {"an extended header of size 2", patched(plain, firstExtSize, 2)},
      {"an extended header past the end", patched(patched(plain, firstExtSize, 0xF0), firstExtSize + 1, 0xFF)},
      {"the method cut short", Bytes(plain.begin(), plain.begin() + 5), ResultUnknownFormat},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes archive = lhaMemberBytes(good);
    const uint32_t second = static_cast<uint32_t>(archive.size());
    archive.insert(archive.end(), c.member.begin(), c.member.end());
    const Listing l = list(archive);
    EXPECT_EQ(l.result, ResultOk);
    ASSERT_EQ(l.records.size(), 1u);
    Bytes out;
    EXPECT_EQ(extractAt(archive, second, &out), ResultBrokenData);
    ArchiveFileInfo info;
    EXPECT_EQ(lha().getFileInfo(chars(archive), length(archive), "BAD", InputKindMemory, &info), c.lookup);
    EXPECT_EQ(info.method[0], 0);
  }
  // No header at all: unknown format; an empty archive lists nothing.
  EXPECT_EQ(list(toBytes("no archive here")).result, ResultUnknownFormat);
  const Listing empty = list(Bytes{0});
  EXPECT_EQ(empty.result, ResultUnknownFormat);
  EXPECT_TRUE(empty.records.empty());
}

// A level-2 header of 256 bytes or more: the next member is found right
// after it, not by searching from inside it.
TEST_F(Lha, LargeLevelTwoHeaders) {
  const Bytes a = lhaTextSample(5000, 14), b = lhaTextSample(300, 15);
  for (int padding : {200, 240, 300, 1000, 5000}) {
    SCOPED_TRACE(padding);
    LhaMember first = packedMember("-lh5-", "A", a, 2);
    first.level2Padding = padding;
    const LhaMember next = packedMember("-lh5-", "B", b, 2);
    const Bytes archive = lhaArchive({first, next});
    const Listing l = list(archive);
    ASSERT_EQ(l.records.size(), 2u);
    EXPECT_EQ(+l.records[1].position, lhaMemberBytes(first).size());
    Bytes out;
    ASSERT_EQ(extractAt(archive, l.records[1].position, &out), ResultOk);
    EXPECT_TRUE(out == b);
    ASSERT_EQ(extractAt(archive, 0, &out), ResultOk);
    EXPECT_TRUE(out == a);
  }
}

// ---- the frame: CRC, progress, cancellation, failures ----

TEST_F(Lha, WrongCrcDeletesTheOutput) {
  for (const char* method : {"-lh0-", "-lh5-", "-lz5-"}) {
    SCOPED_TRACE(method);
    LhaMember m = packedMember(method, "A.TXT", lhaTextSample(10000, 16));
    m.crc ^= 1;
    TempDir work, dest;
    writeFile(work.file("a.lzh"), lhaArchive({m}));
    EXPECT_EQ(extractToDir(work.file("a.lzh"), 0, dest.path()), ResultBrokenData);
    EXPECT_FALSE(fs::exists(dest.file("A.TXT")));
    Bytes out;
    EXPECT_EQ(extractImage(lhaArchive({m}), &out), ResultBrokenData);
    // Stored data that ends early.
    LhaMember shortStored = packedMember("-lh0-", "A", lhaTextSample(100, 1));
    shortStored.originalSize = 200;
    EXPECT_EQ(extractImage(lhaMemberBytes(shortStored), &out), ResultBrokenData);
  }
}

TEST_F(Lha, ProgressAndCancel) {
  const Bytes content = lhaBinarySample(200000, 17);
  for (const char* method : {"-lh0-", "-lh5-", "-lh6-", "-lzs-"}) {
    for (bool toFile : {false, true}) {
      SCOPED_TRACE(std::string(method) + (toFile ? " file" : " memory"));
      const Bytes archive = lhaArchive({packedMember(method, "A.BIN", content)});
      TempDir work, dest;
      writeFile(work.file("a.lzh"), archive);
      Calls calls;
      Bytes out;
      const int16_t result = toFile ? extractToDir(work.file("a.lzh"), 0, dest.path(), &calls)
                                    : extractImage(archive, &out, &calls);
      ASSERT_EQ(result, ResultOk);
      ASSERT_GE(calls.seen.size(), 3u);
      const int total = calls.seen.front().second;
      EXPECT_EQ(total, static_cast<int>(content.size() >> 3));
      EXPECT_EQ(calls.seen.front().first, 0);
      EXPECT_EQ(calls.seen.back().first, total);
      for (size_t i = 1; i < calls.seen.size(); ++i) {
        EXPECT_GE(calls.seen[i].first, calls.seen[i - 1].first);
        EXPECT_LE(calls.seen[i].first, total);
        EXPECT_EQ(calls.seen[i].second, total);
      }
      Calls stop;
      stop.stopAt = 2;
      const int16_t cancelled = toFile ? extractToDir(work.file("a.lzh"), 0, dest.path(), &stop)
                                       : extractImage(archive, &out, &stop);
      EXPECT_EQ(cancelled, ResultCancelled);
      if (toFile) {
        EXPECT_FALSE(fs::exists(dest.file("A.BIN")));
      }
    }
  }
}

TEST_F(Lha, CleanUnderEveryAllocationFailure) {
  const Bytes content = lhaTextSample(20000, 18);
  const Bytes archive = lhaArchive({packedMember("-lh5-", "A", content), packedMember("-lh0-", "B", content),
                                    packedMember("-lz5-", "C", content)});
  uint16_t handle = 0;
  expectCleanUnderFailures(
      [&] { return lha().getArchiveInfo(chars(archive), length(archive), InputKindMemory, &handle); },
      [&] { freeHandle(handle); }, {ResultNoMemory, ResultMemoryError});
  const Listing l = list(archive);
  ASSERT_EQ(l.records.size(), 3u);
  TempDir dest;
  for (const auto& r : l.records) {
    const Bytes image(archive.begin() + r.position, archive.end());
    expectCleanUnderFailures(
        [&] {
          return lha().getFile(chars(image), length(image), &handle, kMemoryToMemory,
                               nullptr, 0);
        },
        [&] { freeHandle(handle); }, {ResultNoMemory, ResultMemoryError});
  }
}

// Every fuzz seed, and every seed cut short or with a byte flipped, goes
// through the three entry points without a fault or a block left behind.
TEST_F(Lha, FuzzSeedsAndTheirDamage) {
  const fs::path seeds = DIB_LHA_SEEDS;
  if (!fs::is_directory(seeds)) GTEST_SKIP() << "no seeds";
  size_t count = 0;
  for (const auto& entry : fs::directory_iterator(seeds)) {
    const Bytes seed = readFile(entry.path().string());
    ++count;
    for (size_t variant = 0; variant < 40; ++variant) {
      Bytes data = seed;
      if (variant > 0 && !data.empty()) {
        const size_t at = (variant * 7919) % data.size();
        if (variant % 4 == 0)
          data.resize(at);
        else
          data[at] ^= static_cast<uint8_t>(1u << (variant % 8));
      }
      list(data);
      ArchiveFileInfo info;
      lha().getFileInfo(chars(data), length(data), "A", kIgnoreCase, &info);
      Bytes out;
      extractImage(data, &out);
    }
  }
  EXPECT_GT(count, 0u);
}

}  // namespace
