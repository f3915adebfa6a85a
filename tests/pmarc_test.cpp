// PMarc's "-pm1-" and "-pm2-" in Pafnor. Members packed by the test-only
// encoders are first decoded by liblhasa, which shows the encoders speak
// the formats; then the module must give the same bytes from a memory
// image and from a file, into memory and into a folder. Sizes cross the
// points where the formats change: pm2's table schedule (1, 2, 4, 8 KB and
// every 4 KB), pm1's widening reach (64 bytes to 6,720), both windows.
// Hand-made streams reach the damaged-data paths; damaged copies of good
// members must fail, never give wrong bytes with ResultOk.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

extern "C" {
#include <lhasa.h>
}

#include "damage.h"
#include "faults.h"
#include "files.h"
#include "lhaencoders.h"
#include "modules.h"
#include "pmarcencoders.h"
#include "testhooks.h"

namespace {

using namespace testing_support;
namespace fs = std::filesystem;

const LoadedModule& lha() {
  static LoadedModule module("pafnor");
  return module;
}

constexpr uint16_t kMemoryToMemory = uint16_t{ArchiveOutputMemory} | uint16_t{InputKindMemory};
constexpr uint16_t kFileToMemory = uint16_t{ArchiveOutputMemory} | uint16_t{InputKindFile};
constexpr uint16_t kFileToDirectory = uint16_t{ArchiveOutputDirectory} | uint16_t{InputKindFile};
constexpr uint16_t kMemoryToDirectory =
    uint16_t{ArchiveOutputDirectory} | uint16_t{InputKindMemory};

const char* chars(const Bytes& b) {
  return reinterpret_cast<const char*>(b.data());
}
int32_t length(const Bytes& b) {
  return static_cast<int32_t>(b.size());
}

class Pmarc : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(lha().loaded()) << lha().error();
    live_ = PlatformLiveBlocks();
  }
  void TearDown() override { EXPECT_EQ(PlatformLiveBlocks(), live_) << "a block was left behind"; }
  uint32_t live_ = 0;
};

// ---- liblhasa, the reference ----

struct Image {
  const Bytes* data;
  size_t at;
};

int readImage(void* handle, void* buf, size_t n) {
  auto* image = static_cast<Image*>(handle);
  n = std::min(n, image->data->size() - image->at);
  std::memcpy(buf, image->data->data() + image->at, n);
  image->at += n;
  return static_cast<int>(n);
}

const LHAInputStreamType kImageStream = {readImage, nullptr, nullptr};

// The first member of an archive as liblhasa decodes it; false when it
// does not give the whole member with its CRC.
bool lhasaDecode(const Bytes& archive, Bytes* out) {
  Image image{&archive, 0};
  LHAInputStream* stream = lha_input_stream_new(&kImageStream, &image);
  if (stream == nullptr)
    return false;
  LHAReader* reader = lha_reader_new(stream);
  bool ok = false;
  if (reader != nullptr) {
    LHAFileHeader* header = lha_reader_next_file(reader);
    if (header != nullptr) {
      out->assign(header->length, 0);
      size_t total = 0;
      while (total < out->size()) {
        const size_t n = lha_reader_read(reader, out->data() + total, out->size() - total);
        if (n == 0)
          break;
        total += n;
      }
      ok = total == out->size() && lhaCrc16(*out) == header->crc;
    }
    lha_reader_free(reader);
  }
  lha_input_stream_free(stream);
  return ok;
}

// ---- the module ----

int16_t extractImage(const Bytes& archive,
                     Bytes* out,
                     ProgressCallback progress = nullptr,
                     intptr_t user = 0) {
  uint16_t handle = 0xFFFF;
  const int16_t result =
      lha().getFile(chars(archive), length(archive), &handle, kMemoryToMemory, progress, user);
  out->clear();
  if (result == ResultOk && handle != 0 && handle != 0xFFFF) {
    *out = blockBytes(handle);
    freeHandle(handle);
  } else if (result != ResultOk) {
    EXPECT_TRUE(handle == 0 || handle == 0xFFFF) << "a block after a failure";
  }
  return result;
}

// The member decoded every way a host asks for it; all must agree.
void expectAllRoutes(const Bytes& archive, const std::string& name, const Bytes& content) {
  Bytes out;
  ASSERT_EQ(extractImage(archive, &out), ResultOk);
  EXPECT_TRUE(out == content) << "memory to memory";

  TempDir dir;
  const std::string path = dir.file("a.pma");
  // Behind 100 bytes of something else, to give the file route an offset.
  Bytes file = archive;
  file.insert(file.begin(), 100, 0x55);
  writeFile(path, file);
  uint16_t handle = 0;
  ASSERT_EQ(lha().getFile(path.c_str(), 100, &handle, kFileToMemory, nullptr, 0), ResultOk);
  EXPECT_TRUE(blockBytes(handle) == content) << "file to memory";
  freeHandle(handle);

  fs::create_directories(dir.file("out"));
  ASSERT_EQ(lha().getFile(path.c_str(), 100, const_cast<char*>(dir.file("out").c_str()),
                          kFileToDirectory, nullptr, 0),
            ResultOk);
  EXPECT_TRUE(readFile(dir.file("out/" + name)) == content) << "file to folder";

  fs::create_directories(dir.file("out2"));
  ASSERT_EQ(
      lha().getFile(chars(archive), length(archive), const_cast<char*>(dir.file("out2").c_str()),
                    kMemoryToDirectory, nullptr, 0),
      ResultOk);
  EXPECT_TRUE(readFile(dir.file("out2/" + name)) == content) << "memory to folder";
}

// Text-like data whose repeats lie up to `reach` bytes back, so that long
// distances are used, mixed with runs and noise.
Bytes farRepeats(size_t size, size_t reach, uint32_t seed) {
  Bytes out = lhaTextSample(std::min<size_t>(size, reach), seed);
  const Bytes noise = lhaBinarySample(size, seed + 1);
  uint32_t x = seed;
  while (out.size() < size) {
    x = x * 1103515245u + 12345u;
    const size_t n = 3 + (x >> 8) % 300;
    if ((x >> 28) < 5) {
      const size_t back = 1 + (x >> 4) % std::min(out.size(), reach);
      for (size_t k = 0; k < n; ++k)
        out.push_back(out[out.size() - back]);
    } else {
      out.insert(out.end(), noise.begin() + static_cast<long>(out.size() % (noise.size() - n)),
                 noise.begin() + static_cast<long>(out.size() % (noise.size() - n) + n));
    }
  }
  out.resize(size);
  return out;
}

struct Case {
  const char* label;
  std::string method;
  Bytes content;
  Pm2Options pm2;
  Pm1Options pm1;
  int level = 1;
};

Bytes pack(const Case& c) {
  return c.method == "-pm2-" ? pm2Encode(c.content, c.pm2) : pm1Encode(c.content, c.pm1);
}

std::vector<Case> roundTripCases() {
  std::vector<Case> cases;
  auto add = [&](const char* label, const std::string& method, Bytes content) {
    Case c;
    c.label = label;
    c.method = method;
    c.content = std::move(content);
    cases.push_back(c);
    return &cases.back();
  };
  // pm2: the table points and the 8 KB window.
  for (size_t size : {1u, 2u, 100u, 1023u, 1024u, 1025u, 2047u, 2049u, 4095u, 4097u, 8191u, 8193u,
                      12289u, 40000u, 200000u}) {
    add("pm2 text", "-pm2-", farRepeats(size, 8192, static_cast<uint32_t>(size)));
  }
  add("pm2 binary", "-pm2-", lhaBinarySample(70000, 3))->level = 2;
  add("pm2 text level 0", "-pm2-", lhaTextSample(30000, 4))->level = 0;
  add("pm2 tables kept", "-pm2-", farRepeats(50000, 8192, 5))->pm2.resendTables = false;
  add("pm2 literals only", "-pm2-", lhaBinarySample(20000, 6))->pm2.matches = false;
  add("pm2 long runs", "-pm2-", Bytes(20000, 0x41));
  add("pm2 runs without the repeat form", "-pm2-", Bytes(5000, 0))->pm2.repeatForm = false;
  add("pm2 one symbol", "-pm2-", Bytes(3000, ' '))->pm2.matches = false;
  {
    Bytes all;
    for (int r = 0; r < 40; ++r)
      for (int b = 0; b < 256; ++b)
        all.push_back(static_cast<uint8_t>(b * 37 + r));
    add("pm2 every rank", "-pm2-", all)->pm2.matches = false;
  }
  // pm1: the reach thresholds and the 16 KB window.
  for (size_t size :
       {1u,    3u,    63u,   65u,   319u,  321u,  575u,  577u,   831u,   1089u,  1601u,
        2623u, 2625u, 2881u, 3137u, 3649u, 4673u, 6721u, 16385u, 40000u, 150000u}) {
    add("pm1 text", "-pm1-", farRepeats(size, 10816, static_cast<uint32_t>(size) + 7));
  }
  add("pm1 binary", "-pm1-", lhaBinarySample(60000, 8))->level = 2;
  add("pm1 long literal runs", "-pm1-", lhaBinarySample(9000, 9))->pm1.matches = false;
  add("pm1 long runs", "-pm1-", Bytes(10000, 0x7E))->level = 0;
  // Every rank tree with all six ranges on general data.
  for (unsigned tree = 0; tree <= 16; ++tree)
    add("pm1 rank tree", "-pm1-", farRepeats(6000, 10816, tree + 100))->pm1.rankTree = tree;
  // Trees with fewer ranges: data drawn from the values the list starts
  // with, so that the literal ranks stay within the ranges the tree has.
  Bytes startingOrder;
  for (unsigned b = 0x20; b <= 0x7F; ++b)
    startingOrder.push_back(static_cast<uint8_t>(b));
  for (unsigned b = 0x00; b <= 0x1F; ++b)
    startingOrder.push_back(static_cast<uint8_t>(b));
  for (unsigned b = 0xA0; b <= 0xDF; ++b)
    startingOrder.push_back(static_cast<uint8_t>(b));
  struct Narrow {
    unsigned tree;
    unsigned skip, count;  // the values at these places of the starting order
  };
  for (const Narrow& n :
       {Narrow{17, 48, 40}, Narrow{18, 0, 190}, Narrow{23, 0, 180}, Narrow{24, 0, 120},
        Narrow{28, 0, 128}, Narrow{29, 0, 60}, Narrow{30, 0, 32}, Narrow{31, 0, 16}}) {
    Bytes data;
    uint32_t x = n.tree;
    for (int k = 0; k < 5000; ++k) {
      x = x * 1664525u + 1013904223u;
      // Tree 17 has no code for the ranks below 32: the values go round
      // in order, each coming back at rank 39.
      const unsigned v = n.tree == 17 ? static_cast<unsigned>(k) % n.count : (x >> 24) % n.count;
      data.push_back(startingOrder[n.skip + v]);
    }
    Case* c = add("pm1 narrow rank tree", "-pm1-", data);
    c->pm1.rankTree = n.tree;
    c->pm1.matches = n.tree != 17;
  }
  return cases;
}

TEST_F(Pmarc, LhasaAndTheModuleDecodeTheEncodersMembers) {
  for (const Case& c : roundTripCases()) {
    SCOPED_TRACE(std::string(c.label) + " " + std::to_string(c.content.size()) +
                 " bytes, rank tree " + std::to_string(c.pm1.rankTree));
    LhaMember m = pmarcMember("-pm0-", "DATA.BIN", c.content, c.level);
    m.method = c.method;
    m.packed = pack(c);
    const Bytes archive = lhaArchive({m});
    Bytes reference;
    ASSERT_TRUE(lhasaDecode(archive, &reference)) << "liblhasa does not decode the member";
    ASSERT_TRUE(reference == c.content) << "liblhasa decodes other bytes";
    expectAllRoutes(archive, "DATA.BIN", c.content);
    if (HasFailure())
      return;
  }
}

// Several members in one archive, listed with their methods, each
// extracted at its position.
TEST_F(Pmarc, ArchivesOfAllThreeMethods) {
  const Bytes a = farRepeats(9000, 8192, 1), b = lhaBinarySample(20000, 2),
              c = lhaTextSample(5000, 3);
  const Bytes archive =
      lhaArchive({pmarcMember("-pm2-", "A.TXT", a), pmarcMember("-pm1-", "B.BIN", b, 0),
                  pmarcMember("-pm0-", "C.TXT", c, 2), pmarcMember("-pm2-", "EMPTY", {}),
                  pmarcMember("-pm1-", "EMPTY1", {})});
  EXPECT_EQ(lha().isSupported("x.pma", reinterpret_cast<uintptr_t>(archive.data())), 1);
  uint16_t list = 0;
  ASSERT_EQ(lha().getArchiveInfo(chars(archive), length(archive), InputKindMemory, &list),
            ResultOk);
  const Bytes block = blockBytes(list);
  freeHandle(list);
  ASSERT_EQ(block.size(), 5 * sizeof(ArchiveFileInfo) + 8);
  const char* methods[] = {"-pm2-", "-pm1-", "-pm0-", "-pm2-", "-pm1-"};
  const Bytes* contents[] = {&a, &b, &c, nullptr, nullptr};
  for (size_t i = 0; i < 5; ++i) {
    ArchiveFileInfo r;
    std::memcpy(&r, block.data() + i * sizeof r, sizeof r);
    EXPECT_STREQ(r.method, methods[i]);
    Bytes out;
    ASSERT_EQ(extractImage(Bytes(archive.begin() + r.position, archive.end()), &out), ResultOk)
        << i;
    EXPECT_TRUE(contents[i] == nullptr ? out.empty() : out == *contents[i]) << i;
  }
}

// ---- hand-made streams: the damaged-data paths ----

struct Stream {
  const char* what;
  const char* method;
  std::vector<std::pair<uint32_t, unsigned>> bits;  // value, width
  uint32_t size;                                    // original size
  Bytes content;                                    // empty: any output, the result is what counts
  int16_t result;
};

TEST_F(Pmarc, HandMadeStreams) {
  // pm2 main table forms: count n (5 bits), shortest m (3), width w (3), n lengths.
  const Stream streams[] = {
      // A one-symbol table (n = 4, m = 0) of symbol 3, rank range 32-63
      // (5 bits), no bits per symbol: rank 33 is "A" at the start, then
      // "@" once "A" has moved to the front.
      {"pm2 one-symbol table",
       "-pm2-",
       {{0, 1}, {4, 5}, {0, 3}, {1, 5}, {1, 5}},
       2,
       {'A', '@'},
       ResultOk},
      {"pm2 over-full main table",
       "-pm2-",
       {{0, 1}, {3, 5}, {1, 3}, {1, 3}, {1, 1}, {1, 1}, {1, 1}, {0, 16}},
       4,
       {},
       ResultBrokenData},
      {"pm2 empty main table", "-pm2-", {{0, 1}, {0, 5}, {0, 3}, {0, 16}}, 4, {}, ResultBrokenData},
      {"pm2 main table of zero lengths",
       "-pm2-",
       {{0, 1}, {4, 5}, {1, 3}, {2, 3}, {0, 2}, {0, 2}, {0, 2}, {0, 2}, {0, 16}},
       4,
       {},
       ResultBrokenData},
      // Symbols 0 and 30 (lengths 1) and an empty distance table: a literal,
      // then symbol 30, copy form 22, beyond the last (20).
      {"pm2 copy form past the last",
       "-pm2-",
       {{0, 1},
        {31, 5},
        {1, 3},
        {1, 3},
        {1, 1},
        {0, 29},
        {1, 1},
        {0, 15},
        {0, 1},
        {0, 3},
        {1, 1},
        {0, 16}},
       8,
       {},
       ResultBrokenData},
      // Symbols 0 and 9 (copy form 1, which needs the distance table) with
      // a distance table of no codes: the literal decodes, the copy fails.
      {"pm2 copy through an empty distance table",
       "-pm2-",
       {{0, 1},
        {10, 5},
        {1, 3},
        {1, 3},
        {1, 1},
        {0, 8},
        {1, 1},
        {0, 15},
        {0, 1},
        {0, 3},
        {1, 1},
        {0, 16}},
       8,
       {},
       ResultBrokenData},
      // A one-symbol table of symbol 8 (n = 9: copy form 0, two bytes with
      // a 6-bit distance): before any output the window holds spaces.
      {"pm2 copy from before the first byte",
       "-pm2-",
       {{0, 1}, {9, 5}, {0, 3}, {10, 6}},
       2,
       {' ', ' '},
       ResultOk},
      // pm1 with rank tree 30 (a: "0", b: "1"): a copy as the first item
      // reaches before the first byte.
      {"pm1 copy before the first byte",
       "-pm1-",
       {{30, 5}, {0, 1}, {0, 1}, {0, 6}, {0, 16}},
       4,
       {},
       ResultBrokenData},
      // One literal (run of 1: "00"), range a "0", rank 0 (4 bits) = ' ',
      // then the copy that must follow: form 0 (bit 0; before 64 bytes no
      // further bits), distance 1 (6 bits 0): "   ".
      {"pm1 literal then a two-byte copy",
       "-pm1-",
       {{30, 5}, {1, 1}, {0, 2}, {0, 1}, {0, 4}, {0, 1}, {0, 6}},
       3,
       {' ', ' ', ' '},
       ResultOk},
  };
  for (const Stream& s : streams) {
    SCOPED_TRACE(s.what);
    LhaBitWriter w;
    for (const auto& [value, width] : s.bits)
      w.put(value, width);
    LhaMember m;
    m.method = s.method;
    m.name = "X";
    m.packed = w.finish();
    m.originalSize = s.size;
    m.crc = lhaCrc16(s.content);
    const Bytes archive = lhaArchive({m});
    Bytes out;
    EXPECT_EQ(extractImage(archive, &out), s.result);
    if (s.result == ResultOk) {
      EXPECT_TRUE(out == s.content);
      Bytes reference;
      EXPECT_TRUE(lhasaDecode(archive, &reference) && reference == s.content) << "liblhasa differs";
    }
  }
}

// A "-pm1-" member whose last codes run past its packed data reads zeros
// there, not the bytes of the member after it: one literal " " and the
// two-byte copy that follows it need 20 bits, and the data holds 8.
TEST_F(Pmarc, Pm1ReadsZerosPastItsData) {
  const Bytes spaces = {' ', ' ', ' '};
  for (int level : {0, 1, 2}) {
    SCOPED_TRACE(level);
    LhaMember m = pmarcMember("-pm0-", "SHORT", spaces, level);
    m.method = "-pm1-";
    m.packed = {0xF4};  // rank tree 30, a run of 1, range a, rank 0; the rest 0
    if (level == 1)
      m.extra = {{0x40, Bytes(5, 0x40)}};
    const Bytes archive = lhaArchive({m, pmarcMember("-pm0-", "NEXT", Bytes(50, 0xFF), level)});
    Bytes reference, out;
    ASSERT_TRUE(lhasaDecode(archive, &reference));
    EXPECT_TRUE(reference == spaces);
    ASSERT_EQ(extractImage(archive, &out), ResultOk);
    EXPECT_TRUE(out == spaces);
  }
}

// ---- damage ----

// Cut, changed bytes and bits, lying sizes: a failure code of the table,
// or ResultOk only with the member's own bytes; nothing left behind.
TEST_F(Pmarc, DamagedMembersFailCleanly) {
  const Bytes content = farRepeats(30000, 10816, 11);
  for (const char* method : {"-pm1-", "-pm2-"}) {
    SCOPED_TRACE(method);
    const LhaMember good = pmarcMember(method, "D", content);
    const Bytes archive = lhaArchive({good});
    DamagePlan plan;
    plan.seed = 77;
    size_t ok = 0, failed = 0;
    forEachDamage(archive, plan, [&](const Damaged& d) {
      Bytes out;
      const int16_t result = extractImage(d.bytes, &out);
      EXPECT_TRUE(result == ResultOk || result == ResultBrokenData ||
                  result == ResultUnknownFormat || result == ResultNoMemory)
          << "result " << result;
      if (result == ResultOk) {
        ++ok;
        EXPECT_EQ(lhaCrc16(out), good.crc);
      } else {
        ++failed;
      }
    });
    EXPECT_GT(failed, 0u);
    // Lying sizes: each a little more or less than the truth.
    for (int delta : {-1000, -1, 1, 7, 5000, 1 << 20}) {
      LhaMember m = good;
      m.originalSize = static_cast<uint32_t>(static_cast<int>(content.size()) + delta);
      Bytes out;
      EXPECT_EQ(extractImage(lhaArchive({m}), &out), ResultBrokenData) << delta;
    }
  }
}

// ---- progress and cancel ----

struct Calls {
  std::vector<std::pair<int, int>> seen;
  size_t stopAt = SIZE_MAX;
};

int16_t record(int16_t done, int16_t total, intptr_t user) {
  auto* calls = reinterpret_cast<Calls*>(user);
  calls->seen.emplace_back(done, total);
  return calls->seen.size() - 1 == calls->stopAt ? 1 : 0;
}

TEST_F(Pmarc, ProgressRunsToTheTotalAndCancelStops) {
  const Bytes content = farRepeats(100000, 8192, 12);
  for (const char* method : {"-pm1-", "-pm2-"}) {
    SCOPED_TRACE(method);
    const Bytes archive = lhaArchive({pmarcMember(method, "P", content)});
    Calls calls;
    Bytes out;
    ASSERT_EQ(extractImage(archive, &out, record, reinterpret_cast<intptr_t>(&calls)), ResultOk);
    ASSERT_GE(calls.seen.size(), 3u);
    EXPECT_EQ(calls.seen.front().first, 0);
    EXPECT_EQ(calls.seen.back().first, calls.seen.back().second);
    for (size_t i = 1; i < calls.seen.size(); ++i)
      EXPECT_GE(calls.seen[i].first, calls.seen[i - 1].first);
    Calls stop;
    stop.stopAt = 2;
    EXPECT_EQ(extractImage(archive, &out, record, reinterpret_cast<intptr_t>(&stop)),
              ResultCancelled);
  }
}

}  // namespace
