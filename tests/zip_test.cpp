// Drumel, the ZIP extractor, driven through its exports as a host drives it.
// Archives come from the test-only writer and encoders (tests/support/zip*),
// from zlib as a black-box deflate encoder, from Debian's zip and python3's
// zipfile (cross-checked against unzip), and from the conformance corpus.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "faults.h"
#include "files.h"
#include "modules.h"
#include "process.h"
#include "testhooks.h"
#include "zipencoders.h"
#include "zipinflate.h"
#include "zipwriter.h"

namespace {

using namespace testing_support;
namespace fs = std::filesystem;

// The flag word names both ends of an extraction: where the output goes and where the archive
// comes from. File to folder has no constant here; the tests that need it pass 0.
constexpr uint16_t kFileToMemory = uint16_t{ArchiveOutputMemory} | uint16_t{InputKindFile};
constexpr uint16_t kMemoryToMemory = uint16_t{ArchiveOutputMemory} | uint16_t{InputKindMemory};
constexpr uint16_t kMemoryToFolder = uint16_t{ArchiveOutputDirectory} | uint16_t{InputKindMemory};

LoadedModule& drumel() {
  // The static local is constructed at the first call and then shared, so the module is loaded
  // once for the whole run and stays loaded between tests.
  static LoadedModule module("drumel");
  return module;
}

// Every test starts with the module loaded and TZ unset, and ends with no
// block left behind.
class ZipTest : public ::testing::Test {
 protected:
  // A failed ASSERT here skips the test body, though TearDown still runs.
  void SetUp() override {
    ASSERT_TRUE(drumel().loaded()) << drumel().error();
    if (const char* tz = std::getenv("TZ"))
      savedZone_ = tz;
    // Listed timestamps depend on the zone: with TZ unset they are reckoned in JST, which is what
    // the expected numbers in the listing tests assume.
    unsetenv("TZ");
    // The baseline is taken after drumel() has loaded the module, so blocks that loading itself
    // may keep are not blamed on the test.
    live_ = PlatformLiveBlocks();
  }
  void TearDown() override {
    // The count must return to the baseline exactly. That is why every helper below frees the
    // handle it receives, also on the paths where the call should not have returned one.
    EXPECT_EQ(PlatformLiveBlocks(), live_) << "blocks left behind";
    if (!savedZone_.empty())
      setenv("TZ", savedZone_.c_str(), 1);
  }
  // The framework builds a new fixture object for every test, so each test works in its own
  // folder.
  TempDir dir_;

 private:
  uint32_t live_ = 0;
  std::string savedZone_;
};

// The subclasses add nothing to ZipTest; they give each group a suite name of its own to filter
// by, while all keep the same TZ handling and block count.
class ZipListing : public ZipTest {};
class ZipExtraction : public ZipTest {};
class ZipDescriptors : public ZipTest {};
class ZipInflate : public ZipTest {};
class ZipShrink : public ZipTest {};
class ZipReduce : public ZipTest {};
class ZipImplode : public ZipTest {};
class ZipConformance : public ZipTest {};
class ZipTools : public ZipTest {};
class ZipFailures : public ZipTest {};
class ZipFuzzSeeds : public ZipTest {};

// ---- calling the exports ----

const char* image(const Bytes& b, size_t at = 0) {
  // The pointer leads into the vector's own storage, so the Bytes must outlive the call and must
  // not be resized during it.
  return reinterpret_cast<const char*>(b.data() + at);
}
// For a memory image the exports take the length in the position argument. It counts from `at` to
// the end, so image() and length() need the same `at`, and `at` must not pass the end or the
// unsigned subtraction wraps.
int32_t length(const Bytes& b, size_t at = 0) {
  return static_cast<int32_t>(b.size() - at);
}

// The flags are read by their byte offsets in the record, low byte first: bytes 0x08 0x00 at 418
// and 419 give 8. Reading bytes also avoids any question of alignment in the packed record.
uint16_t zipFlagsOf(const ArchiveFileInfo& r) {
  const auto* p = reinterpret_cast<const uint8_t*>(&r);
  return static_cast<uint16_t>(p[418] | p[419] << 8);
}
// The bytes promote to int, so the top one is cast to uint32_t before its shift; a value of 0x80
// or more moved up by 24 would not fit an int. The record's own crc field holds just the low 16
// bits of this number.
uint32_t zipCrcOf(const ArchiveFileInfo& r) {
  const auto* p = reinterpret_cast<const uint8_t*>(&r);
  return p[420] | p[421] << 8 | p[422] << 16 | static_cast<uint32_t>(p[423]) << 24;
}
// Aligned copies of the packed record's numbers, so that they bind to the
// references of EXPECT_EQ.
struct Numbers {
  uint32_t position, compressedSize, originalSize;
  int32_t timestamp;
  uint8_t headerLevel;
  uint16_t crc;
};
// The values fill Numbers in the order of its declaration, so the two lists must change together.
Numbers numbersOf(const ArchiveFileInfo& r) {
  return {r.position, r.compressedSize, r.originalSize, r.timestamp, r.headerLevel, r.crc};
}

// The path part keeps its closing backslash, so plain joining gives the whole name: "DIR\" and
// "stored" become "DIR\stored". strnlen stops at the width of each field, so a field without a
// zero byte is not overrun.
std::string fullName(const ArchiveFileInfo& r) {
  return std::string(r.path, strnlen(r.path, 200)) +
         std::string(r.fileName, strnlen(r.fileName, 195));
}

struct Listing {
  int16_t result = -2;
  uint16_t handle = 0;  // as the call left it (already freed)
  std::vector<ArchiveFileInfo> records;
};

// `position` is an offset when the source is a file path and the image's length when it is memory.
// The records are copied out before the block is freed, so a Listing owns all its data.
Listing listArchive(const char* source, int32_t position, uint16_t flags) {
  Listing l;
  l.result = drumel().getArchiveInfo(source, position, flags, &l.handle);
  // Handle 0 means there is no list to free. That is the case for failures and also for an archive
  // without members, which still returns ResultOk.
  if (l.handle != 0) {
    const Bytes block = blockBytes(l.handle);
    // The block is n records of 426 bytes followed by 8 more bytes, so five members make 5 * 426 +
    // 8 = 2138.
    EXPECT_EQ((block.size() - 8) % 426, 0u) << "list block size";
    // A zero first byte ends the list. The size test comes first, so the loop also ends inside a
    // block whose terminator is missing, and the checks below then report it.
    for (size_t at = 0; at + 426 <= block.size() && block[at] != 0; at += 426) {
      ArchiveFileInfo r;
      std::memcpy(&r, block.data() + at, sizeof r);
      l.records.push_back(r);
    }
    // The loop may have stopped early at a zero byte; comparing the block's size with the records
    // read shows whether the terminator really stands right after the last record.
    EXPECT_EQ(block.size(), l.records.size() * 426 + 8);
    EXPECT_EQ(block[l.records.size() * 426], 0) << "list terminated";
    // freeHandle gets a copy, so l.handle keeps the value that the tests compare with 0.
    uint16_t h = l.handle;
    freeHandle(h);
  }
  return l;
}
Listing listArchive(const Bytes& archive) {
  return listArchive(image(archive), length(archive), InputKindMemory);
}

// What the progress callback saw; it asks to stop at call `stopAt`.
struct ProgressLog {
  std::vector<std::pair<int, int>> calls;
  // Counted from 0, so 1 is the second call, which is the first flush after the opening (0,
  // total). The default of -1 matches no call.
  int stopAt = -1;
  bool wrongUserData = false;
};
// `userData` is the ProgressLog that extract() or extractToFolder() passed along. The call is
// recorded before the decision, so the log also holds the one that asked to stop; with stopAt 1
// the second call makes size() - 1 equal to 1 and returns 1.
int16_t logProgress(int16_t done, int16_t total, intptr_t userData) {
  auto* log = reinterpret_cast<ProgressLog*>(userData);
  log->calls.push_back({done, total});
  return static_cast<int>(log->calls.size()) - 1 == log->stopAt ? 1 : 0;
}

struct Extracted {
  int16_t result = -2;
  uint16_t handle = 0;  // as the call left it (already freed)
  Bytes bytes;
};

// Extracts into a memory block, so `flags` must ask for memory output: the third argument handed
// to the export is the address of a handle. Without a log both the callback and its user data are
// null.
Extracted extract(const char* source,
                  int32_t position,
                  uint16_t flags,
                  ProgressLog* log = nullptr) {
  Extracted e;
  // A value that is neither 0 nor expected as a real handle tells two outcomes apart: the export
  // set the handle to 0, as after damage or a cancel, or did not touch it, as for a method it has
  // no decoder for.
  e.handle = 0xBEEF;
  e.result = drumel().getFile(source, position, &e.handle, flags, log ? logProgress : nullptr,
                              reinterpret_cast<intptr_t>(log));
  if (e.result == ResultOk && e.handle != 0 && e.handle != 0xBEEF) {
    e.bytes = blockBytes(e.handle);
    uint16_t h = e.handle;
    freeHandle(h);
  } else if (e.handle != 0 && e.handle != 0xBEEF) {
    // A failed call must not hand over a block. It is still freed, so that the leak count in
    // TearDown does not report the same error a second time.
    ADD_FAILURE() << "a block came back with result " << e.result;
    uint16_t h = e.handle;
    freeHandle(h);
  }
  return e;
}
// The member whose local header is at `at` of a memory image.
Extracted extractAt(const Bytes& archive, size_t at, ProgressLog* log = nullptr) {
  // The image handed over starts at the member, so the export sees nothing of the archive before
  // `at`, while the bytes after it, the central directory included, stay in reach.
  return extract(image(archive, at), length(archive, at), kMemoryToMemory, log);
}

// With folder output the third argument of getFile is the folder's path instead of a handle's
// address; its type is not const, hence the cast. The member lands under its bare file name in
// that folder.
int16_t extractToFolder(const Bytes& archive,
                        size_t at,
                        const std::string& folder,
                        ProgressLog* log = nullptr) {
  return drumel().getFile(image(archive, at), length(archive, at),
                          const_cast<char*>(folder.c_str()), kMemoryToFolder,
                          log ? logProgress : nullptr, reinterpret_cast<intptr_t>(log));
}

// ---- content and members ----

Bytes mixedContent(size_t size, uint32_t seed) {
  // Builds content with something for every encoder: noise, long runs, bytes near 0x90 and
  // repeated words. The same size and seed give the same bytes again, so a test may call it twice
  // instead of keeping a copy.
  std::mt19937 random(seed);
  Bytes out;
  const std::string words[] = {"the ",  "archive ", "member ", "zip ",
                               "data ", "of ",      "\r\n",    "old "};
  while (out.size() < size) {
    switch (random() % 6) {
      case 0:
        for (int i = 0; i < 40; ++i)
          out.push_back(static_cast<uint8_t>(random()));
        break;
      case 1:
        // Runs of 20 to 319 equal bytes of value 0, 1 or 2 give the encoders long matches at
        // distance 1.
        out.insert(out.end(), 20 + random() % 300, static_cast<uint8_t>(random() % 3));
        break;
      case 2:
        // 0x90 is the byte that the Reduce format uses as its escape, so a literal 0x90 needs
        // special coding there; 0x91 and 0x92 are its plain neighbours.
        for (int i = 0; i < 30; ++i)
          out.push_back(static_cast<uint8_t>(0x90 + random() % 3));
        break;
      // Values 3 to 5 land here, so about half of the pieces are text from a small vocabulary,
      // which repeats at many distances.
      default:
        for (int i = 0; i < 12; ++i) {
          const std::string& w = words[random() % 8];
          out.insert(out.end(), w.begin(), w.end());
        }
    }
  }
  // The pieces overshoot, so the tail is cut to the exact size. Size 0 draws nothing and gives an
  // empty result.
  out.resize(size);
  return out;
}

// Makes a bare deflate stream, the form in which a ZIP member of method 8 holds it.
Bytes rawDeflate(const Bytes& data,
                 int level,
                 int strategy = Z_DEFAULT_STRATEGY,
                 int windowBits = 15,
                 int memLevel = 8) {
  z_stream z{};
  // A negative window size makes zlib leave out its own header and checksum. With them the first
  // bytes would be read as a deflate block header.
  deflateInit2(&z, level, Z_DEFLATED, -windowBits, memLevel, strategy);
  // The bound is asked after deflateInit2, so it takes these settings into account. With that much
  // room one deflate call with Z_FINISH completes the stream, and no loop is needed.
  Bytes out(deflateBound(&z, data.size()) + 16);
  z.next_in = const_cast<Bytef*>(data.data());
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  // The buffer was sized for the worst case; total_out is what the stream really took.
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// The order carries meaning: nameOf indexes its table by it, entryOf computes the reduce factor
// and the implode options from the distance to Reduced1 and Imploded4K2, and one test compares
// ranges. A new kind must not split those groups.
enum class Kind {
  Stored,
  Fixed,
  Deflated,
  Shrunk,
  Reduced1,
  Reduced2,
  Reduced3,
  Reduced4,
  Imploded4K2,
  Imploded4K3,
  Imploded8K2,
  Imploded8K3
};
// Positions in this list are relied on too: the allocation failure test takes index 0 for stored
// and index 2 for deflated.
const Kind kAllKinds[] = {Kind::Stored,      Kind::Fixed,       Kind::Deflated,
                          Kind::Shrunk,      Kind::Reduced1,    Kind::Reduced2,
                          Kind::Reduced3,    Kind::Reduced4,    Kind::Imploded4K2,
                          Kind::Imploded4K3, Kind::Imploded8K2, Kind::Imploded8K3};

// The names also serve as member names, and so as file names once extracted. They must stay
// distinct and in the order of Kind.
const char* nameOf(Kind k) {
  static const char* names[] = {"stored",   "fixed",    "deflated", "shrunk",
                                "reduced1", "reduced2", "reduced3", "reduced4",
                                "impl4K2",  "impl4K3",  "impl8K2",  "impl8K3"};
  return names[static_cast<int>(k)];
}

// Packs `content` in the way `k` asks and hands both forms to the entry, since a member records
// the size and CRC of the plain data beside the packed bytes.
ZipEntry entryOf(Kind k, const std::string& name, const Bytes& content) {
  switch (k) {
    case Kind::Stored:
      return storedEntry(name, content);
    case Kind::Fixed:
      return packedEntry(name, 8, rawDeflate(content, 6, Z_FIXED), content);
    case Kind::Deflated:
      return packedEntry(name, 8, rawDeflate(content, 9), content);
    case Kind::Shrunk:
      return packedEntry(name, 1, shrinkEncode(content), content);
    case Kind::Reduced1:
    case Kind::Reduced2:
    case Kind::Reduced3:
    case Kind::Reduced4: {
      // Factor f is stored as ZIP method 1 + f: Reduced3 gives f = 3 and method 4.
      const int f = static_cast<int>(k) - static_cast<int>(Kind::Reduced1) + 1;
      return packedEntry(name, static_cast<uint16_t>(1 + f),
                         reduceEncode(reduceTokens(content, f), f), content);
    }
    default: {
      // v runs from 0 to 3. Its upper bit picks the 8K dictionary and its lower bit the third
      // tree, so Imploded8K2 is v = 2: 8K without a literal tree. The decoder learns both choices
      // from the entry's flags alone.
      const int v = static_cast<int>(k) - static_cast<int>(Kind::Imploded4K2);
      ImplodeOptions o;
      o.eightK = v >= 2;
      o.literalTree = v % 2 == 1;
      return packedEntry(name, 6, implodeEncode(implodeTokens(content, o), o), content, o.flags());
    }
  }
}

// ============================== listing ==============================

TEST_F(ZipListing, RecordsCarryEveryField) {
  const Bytes text = toBytes("hello, hello, hello, world\n");
  std::vector<ZipEntry> entries;
  for (Kind k : {Kind::Stored, Kind::Deflated, Kind::Shrunk, Kind::Reduced1, Kind::Reduced2,
                 Kind::Reduced3, Kind::Reduced4, Kind::Imploded8K3})
    entries.push_back(entryOf(k, std::string("DIR/") + nameOf(k), text));
  // Methods 7 and 13 have no encoder here and need none: the listing works from the headers, so
  // any bytes will do as data. 7 has a name of its own, 13 gets the one for unknown methods.
  entries.push_back(packedEntry("T.TOK", 7, toBytes("tokens"), text));
  entries.push_back(packedEntry("X.NEW", 13, toBytes("new method"), text));
  entries[1].flags = 2;
  // A DOS date holds the years since 1980, the month and the day in 7, 4 and 5 bits: 22, 1 and 29.
  // The time holds 15, 29 and 31 pairs of seconds; 62 seconds must carry into the next minute.
  entries[1].date = 0x2C3D;  // 2002-01-29
  entries[1].time = 0x7BBF;  // 15:29:62 -> 15:30:02
  const BuiltZip zip = buildZip(entries);
  const Listing l = listArchive(zip.bytes);
  ASSERT_EQ(l.result, ResultOk);
  ASSERT_EQ(l.records.size(), entries.size());
  const char* methods[] = {"none",  "deflt", "shrnk", "redc1", "redc2",
                           "redc3", "redc4", "impld", "token", "-?\?\?-"};
  for (size_t i = 0; i < entries.size(); ++i) {
    const ArchiveFileInfo& r = l.records[i];
    const Numbers n = numbersOf(r);
    SCOPED_TRACE(entries[i].name);
    EXPECT_STREQ(r.method, methods[i]);
    EXPECT_EQ(n.position, zip.localOffsets[i]);
    EXPECT_EQ(n.compressedSize, entries[i].data.size());
    EXPECT_EQ(n.originalSize, text.size());
    EXPECT_EQ(n.headerLevel, 0);
    EXPECT_EQ(n.crc, zipCrc32(text) & 0xFFFF);
    EXPECT_EQ(zipCrcOf(r), zipCrc32(text));
    EXPECT_EQ(zipFlagsOf(r), entries[i].flags);
    // 788918400 is 1995-01-01 00:00 UTC, which is 09:00 in JST, the stamp of the entries left as
    // the writer makes them. 1012285802 is 2002-01-29 06:30:02 UTC, or 15:30:02 in JST.
    EXPECT_EQ(n.timestamp, i == 1 ? 1012285802 : 788918400);  // JST, TZ being unset
  }
  EXPECT_STREQ(l.records[0].path, "DIR\\");
  EXPECT_STREQ(l.records[0].fileName, "stored");
}

TEST_F(ZipListing, NamesSplitAfterTheLastSeparator) {
  // 250 characters of folders, more than the path field takes. The listing is expected to drop
  // whole folders from the end, not to cut one in the middle.
  std::string deep;
  for (int i = 0; i < 50; ++i)
    deep += "dddd/";
  std::string kept;
  for (int i = 0; i < 39; ++i)
    kept += "dddd\\";  // 195 characters; one more would pass 199
  // The explicit length of 7 keeps the part after the zero byte; without it the string would end
  // at the b and the case would test nothing.
  const std::string nul("a/b\0c/d", 7);
  // 0x81 and 0x95 are lead bytes of two-byte characters. A lead byte takes the next byte with it
  // whatever that is, so the slash after 0x81 neither splits the name nor turns into a backslash,
  // while other slashes in a path do.
  struct Case {
    std::string name, path, fileName;
  } cases[] = {
      {"a/b/c.txt", "a\\b\\", "c.txt"},
      {"dir/", "dir\\", ""},
      {"x\\y.txt", "x\\", "y.txt"},
      {"\x95\\.txt", "", "\x95\\.txt"},  // the second byte of a character is no separator
      {"\x95\\/\x95\\", "\x95\\\\", "\x95\\"},
      {"\x81/x", "", "\x81/x"},
      {"end\x81", "", "end\x81"},
      {nul, "a\\", "b"},  // the name ends at a zero byte
      {deep + "f.txt", kept, "f.txt"},
      {std::string(300, 'n'), "", std::string(194, 'n')},
      {std::string(193, 'n') + "\x95\\", "", std::string(193, 'n')},  // no half character
  };
  std::vector<ZipEntry> entries;
  for (const Case& c : cases)
    entries.push_back(storedEntry(c.name, toBytes("x")));
  const Listing l = listArchive(buildZip(entries).bytes);
  ASSERT_EQ(l.result, ResultOk);
  ASSERT_EQ(l.records.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(std::string(l.records[i].path), cases[i].path) << i;
    // The comparison is bounded by the field's 195 bytes. The longest expected name has 194, or
    // 193 where one more byte would be half a character.
    EXPECT_EQ(std::string(l.records[i].fileName, strnlen(l.records[i].fileName, 195)),
              cases[i].fileName)
        << i;
    // The CRC lies behind the names in the record, so a name written past its field would show
    // here.
    EXPECT_EQ(zipCrcOf(l.records[i]), zipCrc32(toBytes("x"))) << "fields after a long name";
  }
}

TEST_F(ZipListing, CentralDirectoryIsFoundWhereverItLies) {
  // Names with a one-digit number are 11 bytes long, such as MEMBER0.TXT; the cut below counts on
  // that.
  const auto members = [](int n, size_t size) {
    std::vector<ZipEntry> e;
    for (int i = 0; i < n; ++i)
      e.push_back(storedEntry("MEMBER" + std::to_string(i) + ".TXT", Bytes(size, 'a' + i % 26)));
    return e;
  };
  // Overwrites four bytes, low byte first, at a distance from the end. Without a comment the end
  // record is the last 22 bytes and its directory size lies at offset 12, hence the 10 used below.
  const auto patched = [](Bytes b, size_t fromEnd, uint32_t value) {
    for (int i = 0; i < 4; ++i)
      b[b.size() - fromEnd + i] = static_cast<uint8_t>(value >> (8 * i));
    return b;
  };
  // With 5000 bytes of comment both the end record and the directory lie outside the last 2 KB of
  // the archive.
  ZipLayout longComment;
  longComment.comment = std::string(5000, 'c');
  // Seen from the end, the false signature comes before the real one. Enough text follows it to
  // fill a whole record, so the missing length alone does not give it away.
  ZipLayout fakeEnd;
  fakeEnd.comment = "PK\x05\x06 inside the comment, then more text than a record holds";
  ZipLayout noEnd;
  noEnd.endRecord = false;
  ZipLayout nothing = noEnd;
  nothing.centralDirectory = false;
  ZipLayout trailing = noEnd;
  trailing.comment = "";
  // The last data byte P stands right before the PK of the directory's first signature. A search
  // that takes the first P for the start and then skips the second would miss it.
  std::vector<ZipEntry> endsInP = {storedEntry("A", toBytes("data P")),
                                   storedEntry("B", toBytes("P"))};
  Bytes cut = buildZip(members(3, 10)).bytes;
  // The first directory entry is 46 fixed bytes and an 11-byte name; 20 more end inside the fixed
  // part of the second. One member can still be listed, and the result is a success.
  cut.resize(buildZip(members(3, 10)).centralOffset + 46 + 11 + 20);  // into the second entry
  Bytes junkAfter = buildZip(members(2, 10), noEnd).bytes;
  junkAfter.insert(junkAfter.end(), 3000, 'j');

  // Each case says how the directory is damaged or hidden and how many members must still be
  // found. Only the last two fail: one has no directory at all, the other neither an end record
  // nor a directory near the end.
  struct Case {
    const char* what;
    Bytes archive;
    int16_t result;
    size_t count;
  } cases[] = {
      {"a comment longer than the scan reaches", buildZip(members(2, 10), longComment).bytes,
       ResultOk, 2},
      {"an end-record signature in the comment", buildZip(members(2, 10), fakeEnd).bytes, ResultOk,
       2},
      {"no end record", buildZip(members(3, 10), noEnd).bytes, ResultOk, 3},
      {"no end record, a directory over many windows", buildZip(members(300, 1), noEnd).bytes,
       ResultOk, 300},
      {"data ending in P before the directory", buildZip(endsInP, noEnd).bytes, ResultOk, 2},
      {"an end record with a wrong directory size",
       patched(buildZip(members(3, 10)).bytes, 10, 9999), ResultOk, 3},
      {"an entry cut short", cut, ResultOk, 1},
      {"an empty archive", buildZip({}).bytes, ResultOk, 0},
      {"an empty archive with a comment", buildZip({}, fakeEnd).bytes, ResultOk, 0},
      {"no directory", buildZip(members(2, 10), nothing).bytes, ResultBrokenData, 0},
      {"no end record and 3000 bytes after the directory", junkAfter, ResultBrokenData, 0},
  };
  for (const Case& c : cases) {
    const Listing l = listArchive(c.archive);
    EXPECT_EQ(l.result, c.result) << c.what;
    EXPECT_EQ(l.records.size(), c.count) << c.what;
    // No members means no block, whether the call succeeded or not.
    if (c.count == 0) {
      EXPECT_EQ(l.handle, 0) << c.what;
    }
  }
}

// A self-extractor keeps the offsets of the archive alone; the end record
// tells the stub's length, and the listed positions find the members.
TEST_F(ZipListing, AnArchiveBehindAStubListsPositionsThatExtract) {
  // The listed positions must count the 1024 bytes of the stub, because extract() below uses them
  // as offsets in the whole file.
  ZipLayout stub;
  stub.prefix = Bytes(1024, 0xCC);
  const Bytes content = toBytes("behind the stub");
  const BuiltZip zip =
      buildZip({storedEntry("A.TXT", content), entryOf(Kind::Deflated, "B.TXT", content)}, stub);
  const std::string path = dir_.file("sfx.exe");
  writeFile(path, zip.bytes);
  const Listing l = listArchive(path.c_str(), 0, InputKindFile);
  ASSERT_EQ(l.records.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(numbersOf(l.records[i]).position, zip.localOffsets[i]);
    const Extracted e =
        extract(path.c_str(), static_cast<int32_t>(l.records[i].position), kFileToMemory);
    EXPECT_EQ(e.result, ResultOk);
    EXPECT_EQ(e.bytes, content);
  }
}

TEST_F(ZipListing, LookupFindsTheFirstMatchWhateverItsLength) {
  // 141 characters in all, split over both name fields of the record. The archive stores a slash,
  // but the lookup below asks with a backslash, the form in which names are listed.
  const std::string longName = std::string(80, 'L') + "/" + std::string(60, 'n');
  const BuiltZip zip =
      buildZip({storedEntry("TWICE.TXT", toBytes("first")), storedEntry(longName, toBytes("long")),
                storedEntry("TWICE.TXT", toBytes("second"))});
  ArchiveFileInfo info;
  ASSERT_EQ(drumel().getFileInfo(image(zip.bytes), length(zip.bytes), "TWICE.TXT", InputKindMemory,
                                 &info),
            ResultOk);
  EXPECT_EQ(numbersOf(info).position, zip.localOffsets[0]);
  std::string wanted = longName;
  std::replace(wanted.begin(), wanted.end(), '/', '\\');
  ASSERT_EQ(drumel().getFileInfo(image(zip.bytes), length(zip.bytes), wanted.c_str(),
                                 InputKindMemory, &info),
            ResultOk);
  EXPECT_EQ(numbersOf(info).position, zip.localOffsets[1]);
  // The fill makes sure that a zero in method[0] was written by the call. A name that is not found
  // is no error: the result is ResultOk and the empty method name is what tells the caller.
  std::memset(&info, 0x5A, sizeof info);
  EXPECT_EQ(
      drumel().getFileInfo(image(zip.bytes), length(zip.bytes), "MISSING", InputKindMemory, &info),
      ResultOk);
  EXPECT_EQ(info.method[0], 0);
}

// ============================== extraction ==============================

// Every method, from a memory image and from the file at the listed
// position, into memory and into a folder.
TEST_F(ZipExtraction, EveryMethodRoundTrips) {
  // 70000 bytes are more than two windows of 32 KB, so each decoder must flush and wrap its window
  // more than once.
  const Bytes content = mixedContent(70000, 1);
  std::vector<ZipEntry> entries;
  for (Kind k : kAllKinds)
    entries.push_back(entryOf(k, std::string("SUB/") + nameOf(k), content));
  // An empty stored member has no data at all, while an empty deflated one still carries a short
  // stream that has to be decoded.
  entries.push_back(storedEntry("EMPTY", {}));
  entries.push_back(entryOf(Kind::Deflated, "EMPTY.DEF", {}));
  const BuiltZip zip = buildZip(entries);
  const std::string path = dir_.file("all.zip");
  writeFile(path, zip.bytes);
  const Listing l = listArchive(path.c_str(), 0, InputKindFile);
  ASSERT_EQ(l.records.size(), entries.size());
  const std::string out = dir_.file("out");
  for (size_t i = 0; i < entries.size(); ++i) {
    SCOPED_TRACE(entries[i].name);
    // The first twelve entries hold the content, the last two are empty. The conditional yields a
    // temporary copy, and binding it to the reference keeps it alive to the end of the loop body.
    const Bytes& expected = i < std::size(kAllKinds) ? content : Bytes{};
    const Extracted fromMemory = extractAt(zip.bytes, zip.localOffsets[i]);
    EXPECT_EQ(fromMemory.result, ResultOk);
    EXPECT_TRUE(fromMemory.bytes == expected);
    const Extracted fromFile =
        extract(path.c_str(), static_cast<int32_t>(l.records[i].position), kFileToMemory);
    EXPECT_EQ(fromFile.result, ResultOk);
    EXPECT_TRUE(fromFile.bytes == expected);
    // Flags 0 read from a file and write into a folder. The test does not create `out`, so the
    // call has to.
    ASSERT_EQ(drumel().getFile(path.c_str(), static_cast<int32_t>(l.records[i].position),
                               const_cast<char*>(out.c_str()), 0, nullptr, 0),
              ResultOk);
    // The folder part SUB is not recreated; the member goes straight into `out` under its bare
    // name.
    const std::string written = out + "/" + l.records[i].fileName;
    EXPECT_TRUE(readFile(written) == expected);
    struct stat st;
    ASSERT_EQ(stat(written.c_str(), &st), 0);
    // The listing reckons the stored time in JST, but the written file must show the same wall
    // clock time in the local zone, so mktime gives the expected value. With tm_isdst at -1 it
    // works out summer time by itself.
    std::tm recorded{};  // 1995-01-01 09:00:00, local time
    recorded.tm_year = 95;
    recorded.tm_mday = 1;
    recorded.tm_hour = 9;
    recorded.tm_isdst = -1;
    EXPECT_EQ(st.st_mtime, std::mktime(&recorded));
  }
}

// The calls of each decoder: (0, total) first, one per window flush (32 KB
// for inflate and explode, 16 KB for shrink and reduce, 16 KB pieces for a
// stored member written to a file), the last flush, then (total, total).
TEST_F(ZipExtraction, ProgressFollowsTheWindowFlushes) {
  using Calls = std::vector<std::pair<int, int>>;
  // The callback takes 16-bit numbers, so sizes that do not fit are reported in halves: 40000
  // becomes 20000 and a 32 KB flush counts 16384. 100 is passed as it is. A stored member counts
  // pieces instead: 20000 bytes are two.
  struct Case {
    Kind kind;
    size_t size;
    bool toFolder;
    Calls calls;
  } cases[] = {
      {Kind::Stored, 20000, true, {{0, 2}, {1, 2}, {2, 2}, {2, 2}}},
      {Kind::Stored, 20000, false, {}},
      {Kind::Deflated, 32768, false, {{0, 16384}, {16384, 16384}, {16384, 16384}}},
      {Kind::Deflated, 40000, true, {{0, 20000}, {16384, 20000}, {20000, 20000}, {20000, 20000}}},
      {Kind::Imploded8K3,
       40000,
       false,
       {{0, 20000}, {16384, 20000}, {20000, 20000}, {20000, 20000}}},
      {Kind::Shrunk,
       40000,
       false,
       {{0, 20000}, {8192, 20000}, {16384, 20000}, {20000, 20000}, {20000, 20000}}},
      {Kind::Reduced3,
       40000,
       true,
       {{0, 20000}, {8192, 20000}, {16384, 20000}, {20000, 20000}, {20000, 20000}}},
      {Kind::Deflated, 100, false, {{0, 100}, {100, 100}, {100, 100}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(nameOf(c.kind)) + " " + std::to_string(c.size));
    const Bytes content = mixedContent(c.size, 2);
    const BuiltZip zip = buildZip({entryOf(c.kind, "M", content)});
    ProgressLog log;
    if (c.toFolder)
      EXPECT_EQ(extractToFolder(zip.bytes, 0, dir_.path(), &log), ResultOk);
    else
      EXPECT_EQ(extractAt(zip.bytes, 0, &log).result, ResultOk);
    // The whole sequence is compared, so an extra, missing or reordered call fails as well as a
    // wrong number.
    EXPECT_EQ(log.calls, c.calls);
  }
}

// A stop asked at the first flush cancels every decoder and leaves nothing;
// at the last flush it cancels all but inflate, which does not look.
TEST_F(ZipExtraction, CancellingLeavesNoOutput) {
  const Bytes content = mixedContent(40000, 3);
  for (Kind k : kAllKinds) {
    SCOPED_TRACE(nameOf(k));
    const BuiltZip zip = buildZip({entryOf(k, "M.BIN", content)});
    ProgressLog atFirst;
    // Call 0 is the opening (0, total), so index 1 is the first flush. By then output exists that
    // has to be removed again.
    atFirst.stopAt = 1;
    EXPECT_EQ(extractToFolder(zip.bytes, 0, dir_.path(), &atFirst), ResultCancelled);
    EXPECT_FALSE(fileExists(dir_.file("M.BIN")));
    if (k == Kind::Stored)
      continue;  // no calls into memory
    ProgressLog again;
    again.stopAt = 1;
    const Extracted e = extractAt(zip.bytes, 0, &again);
    EXPECT_EQ(e.result, ResultCancelled);
    EXPECT_EQ(e.handle, 0);
    ProgressLog atLast;
    // 40000 bytes take three flushes of 16 KB windows or two of 32 KB windows, and with the
    // opening call at index 0 the last flush is call 3 or call 2.
    atLast.stopAt = k == Kind::Shrunk || (k >= Kind::Reduced1 && k <= Kind::Reduced4) ? 3 : 2;
    const bool inflate = k == Kind::Fixed || k == Kind::Deflated;
    EXPECT_EQ(extractAt(zip.bytes, 0, &atLast).result, inflate ? ResultOk : ResultCancelled);
  }
}

// Damage of every kind ends in a failure and removes what was written.
TEST_F(ZipExtraction, DamageIsReportedAndLeavesNoFile) {
  const Bytes content = mixedContent(50000, 4);
  for (Kind k : kAllKinds) {
    SCOPED_TRACE(nameOf(k));
    ZipEntry good = entryOf(k, "M.BIN", content);
    ZipEntry wrongCrc = good;
    // The data still decodes in full; only the comparison at the end can notice this one.
    wrongCrc.crc ^= 1;
    ZipEntry flipped = good;
    flipped.data[flipped.data.size() / 2] ^= 0x10;
    ZipEntry longer = good;  // claims more than the data holds
    longer.originalSize += 10;
    // The CRC stays that of the real content, so the size is the only false claim.
    longer.crc = zipCrc32(content);
    Bytes truncated = buildZip({good}).bytes;
    // 30 bytes of local header, the 5 of the name M.BIN, then three quarters of the data. The
    // central directory is cut off with the rest.
    truncated.resize(30 + 5 + good.data.size() * 3 / 4);
    const Bytes images[] = {buildZip({wrongCrc}).bytes, buildZip({flipped}).bytes,
                            buildZip({longer}).bytes, truncated};
    for (const Bytes& b : images) {
      const Extracted e = extractAt(b, 0);
      // Comparing addresses tells which image this is; index 3 is the truncated one. Stored data
      // has no decoder that could find it damaged, so the reader's own end of data comes through.
      if (k == Kind::Stored && &b == &images[3])
        EXPECT_EQ(e.result, ResultEndOfData) << "the stream's status for short stored data";
      else
        EXPECT_EQ(e.result, ResultBrokenData) << (&b - images);
      EXPECT_EQ(e.handle, 0);
      EXPECT_NE(extractToFolder(b, 0, dir_.path()), ResultOk);
      // The file existed while the decoder was writing, so its absence shows that the failed call
      // removed it.
      EXPECT_FALSE(fileExists(dir_.file("M.BIN"))) << (&b - images);
    }
  }
}

// Output beyond originalSize is cut off there; the CRC covers what remains.
TEST_F(ZipExtraction, OutputStopsAtTheOriginalSize) {
  const Bytes content = mixedContent(5000, 5);
  const Bytes head(content.begin(), content.begin() + 3000);
  for (Kind k : {Kind::Deflated, Kind::Shrunk, Kind::Reduced2, Kind::Imploded4K3}) {
    ZipEntry e = entryOf(k, "M", content);
    // The packed stream still decodes to 5000 bytes; just the size and CRC in the headers are
    // those of the first 3000. This is the reverse of the `longer` case above, which claims too
    // much and fails.
    e.originalSize = 3000;
    e.crc = zipCrc32(head);
    const Extracted x = extractAt(buildZip({e}).bytes, 0);
    EXPECT_EQ(x.result, ResultOk) << nameOf(k);
    EXPECT_TRUE(x.bytes == head) << nameOf(k);
  }
}

TEST_F(ZipExtraction, MethodsWithoutADecoderAreRefused) {
  // Method 7 is refused here although the listing has a name for it: being listed does not mean
  // that a member can be extracted.
  for (uint16_t method : {7, 10, 98, 99}) {
    const Bytes b = buildZip({packedEntry("M", method, toBytes("data"), toBytes("data"))}).bytes;
    const Extracted e = extractAt(b, 0);
    EXPECT_EQ(e.result, ResultUnknownFormat) << method;
    // The method is turned down before the output is set up, so the handle keeps its starting
    // value, whereas damaged data sets it to 0.
    EXPECT_EQ(e.handle, 0xBEEF) << "destination untouched";
  }
}

// ============================== data descriptors ==============================

// Flag bit 3 with the whole archive at hand: sizes and CRC from the member's
// central entry, whether the archive is a file or a memory image.
TEST_F(ZipDescriptors, SizesComeFromTheCentralEntry) {
  const Bytes content = mixedContent(30000, 6);
  for (Kind k : {Kind::Stored, Kind::Deflated, Kind::Shrunk, Kind::Imploded8K3}) {
    SCOPED_TRACE(nameOf(k));
    ZipEntry first = entryOf(k, "FIRST", content), second = entryOf(k, "SECOND", content);
    // With a descriptor the local header does not state the sizes. Shrunk and imploded data do not
    // mark their own end either, so these members depend on the directory.
    first.descriptor = second.descriptor = true;
    const BuiltZip zip = buildZip({first, second});
    const std::string path = dir_.file("d.zip");
    writeFile(path, zip.bytes);
    // Both positions are tried, so the entry has to be matched by the member's offset and not just
    // taken from the start of the directory.
    for (uint32_t at : zip.localOffsets) {
      const Extracted e = extract(path.c_str(), static_cast<int32_t>(at), kFileToMemory);
      EXPECT_EQ(e.result, ResultOk);
      EXPECT_TRUE(e.bytes == content);
    }
    const Extracted whole = extractAt(zip.bytes, 0);
    EXPECT_EQ(whole.result, ResultOk);
    EXPECT_TRUE(whole.bytes == content);
  }
}

// A member alone (no directory after it, or one whose offsets do not meet
// it): the descriptor after the data. Deflate data ends by itself; other
// data needs a descriptor whose size is its distance from the data, and for
// stored data its CRC, which also allows one without the signature.
TEST_F(ZipDescriptors, WithoutTheDirectoryTheDescriptorCounts) {
  const Bytes content = mixedContent(20000, 7);
  struct Case {
    Kind kind;
    bool signature, wide;
    int16_t result;
  } cases[] = {
      {Kind::Deflated, true, false, ResultOk},    {Kind::Deflated, false, false, ResultOk},
      {Kind::Deflated, true, true, ResultOk},     {Kind::Deflated, false, true, ResultOk},
      {Kind::Fixed, true, false, ResultOk},       {Kind::Stored, true, false, ResultOk},
      {Kind::Stored, false, false, ResultOk},     {Kind::Stored, true, true, ResultOk},
      {Kind::Shrunk, true, false, ResultOk},      {Kind::Reduced2, true, true, ResultOk},
      {Kind::Imploded4K2, true, false, ResultOk}, {Kind::Shrunk, false, false, ResultBrokenData},
  };
  ZipLayout alone;
  // Without directory and end record the image ends right after the member, so what follows the
  // data is the one source for sizes and CRC.
  alone.centralDirectory = alone.endRecord = false;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(nameOf(c.kind)) + (c.signature ? " signed" : "") +
                 (c.wide ? " wide" : ""));
    ZipEntry e = entryOf(c.kind, "M", content);
    e.descriptor = true;
    e.descriptorSignature = c.signature;
    if (c.wide) {
      // A wide descriptor has sizes of 8 bytes instead of 4. The Zip64 record in the local header
      // is what announces it.
      e.wideDescriptor = true;
      // Record type 1 and a length of 16, low bytes first. The resize adds the 16 zero bytes of
      // the two sizes, so the field is 4 + 16 = 20 bytes long.
      e.localExtra = {1, 0, 16, 0};  // a Zip64 record with zero sizes
      e.localExtra.resize(20, 0);
      // All ones in the 32-bit size fields mean that the real sizes are in the Zip64 record.
      e.localCompressedSize = e.localOriginalSize = 0xFFFFFFFFu;
    }
    const Extracted x = extractAt(buildZip({e}, alone).bytes, 0);
    EXPECT_EQ(x.result, c.result);
    if (c.result == ResultOk) {
      EXPECT_TRUE(x.bytes == content);
    }
    // The second member of a whole archive, from a memory image that starts
    // at it: the end record tells how far into the archive the image
    // starts, so the directory's entry still gives the sizes.
    const BuiltZip zip = buildZip({storedEntry("FIRST", toBytes("1")), e});
    const Extracted y = extractAt(zip.bytes, zip.localOffsets[1]);
    // Expected to succeed in all the cases, even for the shrunk member without a signature that
    // fails when it stands alone.
    EXPECT_EQ(y.result, ResultOk);
    EXPECT_TRUE(y.bytes == content);
  }
}

TEST_F(ZipDescriptors, StoredDataMayHoldWhatLooksLikeADescriptor) {
  Bytes content = toBytes("before");
  // A complete descriptor of 16 bytes: signature, CRC, and both sizes 6. "before" is 6 bytes long,
  // so the sizes agree with the distance from the start of the data, and just the CRC shows that
  // the member goes on.
  const Bytes fake = {'P', 'K', 7, 8, 1, 2, 3, 4,
                      6,   0,   0, 0, 6, 0, 0, 0};  // sizes 6: the data so far
  content.insert(content.end(), fake.begin(), fake.end());
  const Bytes tail = toBytes("after the look-alike");
  content.insert(content.end(), tail.begin(), tail.end());
  ZipEntry e = storedEntry("M", content);
  e.descriptor = true;
  ZipLayout alone;
  alone.centralDirectory = alone.endRecord = false;
  const Extracted x = extractAt(buildZip({e}, alone).bytes, 0);
  EXPECT_EQ(x.result, ResultOk);
  EXPECT_TRUE(x.bytes == content);
}

TEST_F(ZipDescriptors, NoDescriptorOrAWrongOneFails) {
  const Bytes content = mixedContent(5000, 8);
  ZipLayout alone;
  alone.centralDirectory = alone.endRecord = false;
  for (Kind k : {Kind::Stored, Kind::Deflated}) {
    ZipEntry e = entryOf(k, "M", content);
    e.descriptor = true;
    Bytes missing = buildZip({e}, alone).bytes;
    // The descriptor is the last thing in this image and takes 16 bytes: signature, CRC and two
    // 4-byte sizes.
    missing.resize(missing.size() - 16);  // the descriptor cut off
    EXPECT_EQ(extractAt(missing, 0).result, ResultBrokenData) << nameOf(k);
    ZipEntry wrong = e;
    // Deflate data still ends by itself and then fails against this CRC. For stored data no
    // descriptor fits any more, so its end cannot be found.
    wrong.crc ^= 0x100;  // a descriptor whose CRC is not the data's
    EXPECT_EQ(extractAt(buildZip({wrong}, alone).bytes, 0).result, ResultBrokenData) << nameOf(k);
    EXPECT_EQ(extractToFolder(buildZip({wrong}, alone).bytes, 0, dir_.path()), ResultBrokenData);
    EXPECT_FALSE(fileExists(dir_.file("M")));
  }
}

// A local header that leaves its sizes to a Zip64 record, as zip writes it
// for data from a pipe.
TEST_F(ZipDescriptors, Zip64SizesInTheLocalHeader) {
  const Bytes content = mixedContent(3000, 9);
  ZipEntry e = entryOf(Kind::Deflated, "-", content);
  e.localCompressedSize = e.localOriginalSize = 0xFFFFFFFFu;
  e.localExtra = {1, 0, 16, 0};
  // The order is fixed by the format: the original size first, then the compressed one, each in 8
  // bytes with the low byte first. Together they fill the 16 bytes announced above.
  for (uint64_t v : {uint64_t{content.size()}, uint64_t{e.data.size()}})
    for (int i = 0; i < 8; ++i)
      e.localExtra.push_back(static_cast<uint8_t>(v >> (8 * i)));
  ZipLayout alone;
  alone.centralDirectory = alone.endRecord = false;
  const Extracted x = extractAt(buildZip({e}, alone).bytes, 0);
  EXPECT_EQ(x.result, ResultOk);
  EXPECT_TRUE(x.bytes == content);
}

// ============================== inflate ==============================

struct StreamCase {
  const char* what;
  Bytes stream;
  Bytes output;
  int16_t result;
};

// Wraps a hand-made deflate stream as the only member of an image without a directory.
Bytes member(const Bytes& stream, const Bytes& output) {
  ZipEntry e = packedEntry("M", 8, stream, output);
  ZipLayout alone;
  alone.centralDirectory = alone.endRecord = false;
  return buildZip({e}, alone).bytes;
}

// A token with length 0 is a literal and its third value is the byte. Otherwise the first two
// values are the length and distance of a match.
std::vector<LzToken> literals(const std::string& text) {
  std::vector<LzToken> t;
  for (char c : text)
    t.push_back(LzToken{0, 0, static_cast<uint8_t>(c)});
  return t;
}

// Makes a table of n code lengths in which all but the listed symbols are 0, that is, unused. The
// pairs {0, 2} and {3, 2} give two codes of 2 bits, which fill half of the code space.
std::vector<uint8_t> lengthsWith(size_t n,
                                 std::initializer_list<std::pair<unsigned, uint8_t>> codes) {
  std::vector<uint8_t> l(n);
  for (auto [s, len] : codes)
    l[s] = len;
  return l;
}

TEST_F(ZipInflate, EdgesOfTheFormat) {
  std::vector<StreamCase> cases;
  // Collects the finished bytes of the writer. Each case below builds its stream in its own scope
  // with a new writer, so no bits carry over.
  auto add = [&](const char* what, DeflateWriter& w, const Bytes& out, int16_t result) {
    cases.push_back({what, w.bytes(), out, result});
  };
  {
    DeflateWriter w;
    w.stored({}, true);
    add("a single empty stored block", w, {}, ResultOk);
  }
  {
    DeflateWriter w;
    // One bit for the last block, two bits for type 0, then padding to a whole byte. The length 5
    // should be followed by its complement 0xFFFA; here it is repeated.
    w.bits().put(1, 1);
    w.bits().put(0, 2);
    w.bits().alignToByte();
    w.bits().put(5, 16);
    w.bits().put(5, 16);
    add("a stored length without its complement", w, {}, ResultBrokenData);
  }
  {
    DeflateWriter w;
    w.bits().put(1, 1);
    w.bits().put(3, 2);
    add("block type 3", w, {}, ResultBrokenData);
  }
  {
    DeflateWriter w;
    auto t = literals("a");
    // The longest match from the nearest distance: one a and 258 copies of it make 259 bytes.
    t.push_back(LzToken{258, 1, 0});
    w.fixed(t, true);
    add("distance 1, length 258", w, Bytes(259, 'a'), ResultOk);
  }
  {
    DeflateWriter w;
    auto t = literals("xy");
    // The match comes before any output, so its source lies in front of the first byte. The window
    // counts as zeros there, and the stream is accepted.
    t.insert(t.begin(), LzToken{10, 5, 0});
    w.fixed(t, true);
    Bytes out(10, 0);
    out.push_back('x');
    out.push_back('y');
    add("a distance before the first byte copies zeros", w, out, ResultOk);
  }
  {
    DeflateWriter w;
    w.fixed(literals("one "), false);
    w.fixed(literals("two "), false);
    w.stored(toBytes("three "), false);
    w.fixed(literals("four"), true);
    add("several blocks", w, toBytes("one two three four"), ResultOk);
  }
  {
    DeflateWriter w;
    auto t = literals("abcd");
    // Distance 4 with length 3 repeats abc, and distance 1 with length 5 repeats the last c. They
    // use distance symbols 3 and 0, the two that the table defines.
    t.push_back(LzToken{3, 4, 0});
    t.push_back(LzToken{5, 1, 0});
    w.dynamic(t, true, {}, lengthsWith(30, {{0, 2}, {3, 2}}));
    add("an incomplete distance code", w, toBytes("abcdabcccccc"), ResultOk);
  }
  {
    DeflateWriter w;
    auto t = literals("ab");
    t.push_back(LzToken{4, 1, 0});
    w.dynamic(t, true, {}, lengthsWith(30, {{0, 1}}));
    add("a single distance code", w, toBytes("abbbbb"), ResultOk);
  }
  {
    DeflateWriter w;
    // Codes of 1 and 2 bits fill three quarters of the code space. Unlike a distance code, a
    // literal/length code with gaps is refused.
    w.dynamic(literals("a"), true, lengthsWith(288, {{'a', 1}, {256, 2}}),
              lengthsWith(30, {{0, 1}}));
    add("an incomplete literal/length code", w, toBytes("a"), ResultBrokenData);
  }
  {
    DeflateWriter w;
    // Three codes of 1 bit would need one and a half times the code space.
    w.dynamic(literals("a"), true, lengthsWith(288, {{'a', 1}, {'b', 1}, {256, 1}}),
              lengthsWith(30, {{0, 1}}));
    add("an over-subscribed literal/length code", w, toBytes("a"), ResultBrokenData);
  }
  {
    DeflateWriter w;
    w.dynamic(literals("a"), true, {}, lengthsWith(30, {{0, 1}, {1, 1}, {2, 1}}));
    add("an over-subscribed distance code", w, toBytes("a"), ResultBrokenData);
  }
  {
    DeflateWriter w;
    // This code is incomplete as well, but a single code of 1 bit is accepted where the two-code
    // table above is not.
    w.dynamic({}, true, lengthsWith(288, {{256, 1}}), lengthsWith(30, {{0, 1}}));
    add("a lone end-of-block code of length 1", w, {}, ResultOk);
  }
  {
    DeflateWriter w;
    // A block without matches needs no distance code, so a table of zeros is no error in itself.
    // The next case shows that it becomes one when a length is read.
    w.dynamic(literals("ab"), true, {}, std::vector<uint8_t>(30, 0));
    add("literals with no distance code", w, toBytes("ab"), ResultOk);
  }
  {
    DeflateWriter w;
    auto t = literals("a");
    t.push_back(LzToken{3, 1, 0});
    w.dynamic(t, true, {}, std::vector<uint8_t>(30, 0));
    add("a length with no distance code", w, toBytes("aaaa"), ResultBrokenData);
  }
  {
    DeflateWriter w;
    auto t = literals("a");
    t.push_back(LzToken{3, 1, 0});
    // The header can announce 32 distance lengths, but symbols 30 and 31 stand for no distance.
    // Giving one of them a code is allowed as long as the data does not use it.
    w.dynamic(t, true, {}, lengthsWith(32, {{0, 1}, {31, 1}}));
    add("32 distance lengths, codes 30 and 31 unused", w, toBytes("aaaa"), ResultOk);
  }
  {
    DeflateWriter w;
    auto t = literals("a");
    t.push_back(LzToken{3, 1, 0});
    w.dynamic(t, true, {}, lengthsWith(32, {{30, 1}, {31, 1}}));  // distance 1 has no code
    add("distance code 30 used", w, toBytes("aaaa"), ResultBrokenData);
  }
  for (unsigned symbol : {256u, 286u}) {
    DeflateWriter w;
    // 'a' is 0, the other code 1; the block is ended by hand with that code.
    w.dynamic(literals("a"), false, lengthsWith(288, {{'a', 1}, {symbol, 1}}),
              lengthsWith(30, {{0, 1}}));
    w.bits().put(1, 1);
    // The dynamic block was not marked as the last, so a final block has to follow; an empty
    // stored one closes the stream without adding output.
    w.stored({}, true);
    add(symbol == 256 ? "end of block by hand" : "length symbol 286", w, toBytes("a"),
        symbol == 256 ? ResultOk : ResultBrokenData);
  }
  {
    // The member still claims the size and CRC of all 20000 bytes, and the stream simply runs out.
    Bytes stream = rawDeflate(mixedContent(20000, 10), 9);
    stream.resize(stream.size() / 2);
    cases.push_back({"a stream cut in half", stream, mixedContent(20000, 10), ResultBrokenData});
  }
  // The expected result is checked against the module and against inflateReference. That second
  // check matters for the next test, where the reference alone decides what is right.
  for (const StreamCase& c : cases) {
    const Extracted e = extractAt(member(c.stream, c.output), 0);
    EXPECT_EQ(e.result, c.result) << c.what;
    if (c.result == ResultOk) {
      EXPECT_TRUE(e.bytes == c.output) << c.what;
    }
    // The plain reference agrees on every case.
    EXPECT_EQ(inflateReference(c.stream, static_cast<uint32_t>(c.output.size()), zipCrc32(c.output))
                  .result,
              c.result)
        << c.what << " (reference)";
  }
}

// The fast decoder against the plain reference, on zlib's streams of every
// kind and on damaged copies of them: the same result and the same bytes,
// into memory and into a file.
TEST_F(ZipInflate, FastDecoderMatchesThePlainReference) {
  // The sizes lie around the window's edges: exactly 32 KB, one byte more, and two windows plus
  // one longest match. Empty and one-byte contents are the other end.
  std::vector<Bytes> contents = {
      mixedContent(150000, 11),
      Bytes(70000, 0),
      mixedContent(32768, 12),
      mixedContent(32769, 13),
      mixedContent(65536 + 258, 14),
      {},
      toBytes("x"),
  };
  {
    std::mt19937 random(15);
    Bytes noise(40000), periodic;
    for (auto& b : noise)
      b = static_cast<uint8_t>(random());
    contents.push_back(noise);
    // The period grows with i: 2 letters for the first 20000 bytes, then 4, then 6.
    for (int i = 0; i < 60000; ++i)
      periodic.push_back(static_cast<uint8_t>("abcdefg"[i % (2 + i / 20000 * 2)]));
    contents.push_back(periodic);
    // Repeats at every distance from 1 to 40 (overlapping copies of each
    // width), between stretches of noise.
    Bytes repeats;
    for (int distance = 1; distance <= 40; ++distance) {
      for (int i = 0; i < 100; ++i)
        repeats.push_back(static_cast<uint8_t>(random()));
      // The pattern for this distance starts here. The next loop writes `distance` new bytes, and
      // the one after it repeats them for 600 bytes, so matches at exactly this distance overlap
      // their own output.
      const size_t start = repeats.size();
      for (int i = 0; i < distance; ++i)
        repeats.push_back(static_cast<uint8_t>(random()));
      for (int i = 0; i < 600; ++i)
        repeats.push_back(repeats[start + i % distance]);
    }
    contents.push_back(repeats);
  }
  // The strategies shape the stream: Huffman only has no matches, RLE keeps to distance 1, level 0
  // stores. Window 9 with memory level 1 limits distances to 512 bytes and makes many short
  // blocks.
  struct Settings {
    int level, strategy, windowBits, memLevel;
  } settings[] = {
      {1, Z_DEFAULT_STRATEGY, 15, 8},
      {6, Z_DEFAULT_STRATEGY, 15, 8},
      {9, Z_DEFAULT_STRATEGY, 15, 9},
      {6, Z_FILTERED, 15, 8},
      {6, Z_HUFFMAN_ONLY, 15, 8},
      {6, Z_RLE, 15, 8},
      {6, Z_FIXED, 15, 8},
      {9, Z_DEFAULT_STRATEGY, 9, 1},
      {0, Z_DEFAULT_STRATEGY, 15, 8},
  };
  // A fixed seed, so the same damage is done in every run and a failing variant can be found again
  // by its number.
  std::mt19937 random(16);
  int compared = 0;
  for (const Bytes& content : contents) {
    for (const Settings& s : settings) {
      const Bytes stream = rawDeflate(content, s.level, s.strategy, s.windowBits, s.memLevel);
      const uint32_t crc = zipCrc32(content);
      std::vector<Bytes> variants = {stream};
      // Six damaged copies, two of each sort: one bit flipped, the end cut off, one byte replaced.
      for (int i = 0; i < 6 && !stream.empty(); ++i) {
        Bytes v = stream;
        switch (i % 3) {
          case 0:
            v[random() % v.size()] ^= static_cast<uint8_t>(1u << (random() % 8));
            break;
          case 1:
            v.resize(random() % v.size());
            break;
          default:
            v[random() % v.size()] = static_cast<uint8_t>(random());
        }
        variants.push_back(v);
      }
      for (size_t i = 0; i < variants.size(); ++i) {
        const Bytes& v = variants[i];
        // A damaged copy need not fail: the new byte may equal the old one, or the flipped bit may
        // be padding. So the reference says what to expect of each copy.
        const InflateOutcome want = inflateReference(v, static_cast<uint32_t>(content.size()), crc);
        ZipEntry e = packedEntry("M", 8, v, content);
        ZipLayout alone;
        alone.centralDirectory = alone.endRecord = false;
        const Bytes archive = buildZip({e}, alone).bytes;
        const Extracted got = extractAt(archive, 0);
        ASSERT_EQ(got.result, want.result)
            << "level " << s.level << " size " << content.size() << " variant " << i;
        if (want.result == ResultOk) {
          ASSERT_TRUE(got.bytes == want.output);
        }
        // From a file the data comes in through the reader's chunk.
        writeFile(dir_.file("m.zip"), archive);
        const Extracted fromFile = extract(dir_.file("m.zip").c_str(), 0, kFileToMemory);
        ASSERT_EQ(fromFile.result, want.result) << "from a file, variant " << i;
        if (want.result == ResultOk) {
          ASSERT_TRUE(fromFile.bytes == want.output);
        }
        // Folder output is tried for the intact stream and for the copy with a flipped bit.
        if (i < 2) {
          const int16_t toFile = extractToFolder(archive, 0, dir_.path());
          EXPECT_EQ(toFile, want.result);
          if (toFile == ResultOk) {
            EXPECT_TRUE(readFile(dir_.file("M")) == want.output);
            // Removed so that a later comparison cannot read the file of an earlier variant.
            fs::remove(dir_.file("M"));
          }
        }
        ++compared;
      }
    }
  }
  // Ten contents, nine settings and seven variants make 630; the check would notice if the loops
  // were to run over much less.
  EXPECT_GT(compared, 400);
}

// Matches nearer than 16 bytes, which the fast loop copies by repeating
// their pattern: at each distance from 1 to 16 every length from 3 to 40
// and the longest, some straight after another match, and one ending the
// stream, in fixed and dynamic blocks. The bytes the tokens stand for, as
// the plain reference gives them.
TEST_F(ZipInflate, NearMatchesOfEveryLengthAndDistance) {
  std::mt19937 random(17);
  for (uint32_t distance = 1; distance <= 16; ++distance) {
    std::vector<LzToken> tokens;
    // Sixteen literals come first, so the largest distance tested still points inside the output.
    for (int i = 0; i < 16; ++i)
      tokens.push_back(LzToken{0, 0, static_cast<uint8_t>(random())});
    for (uint32_t length = 3; length <= 40; ++length) {
      tokens.push_back(LzToken{length, distance, 0});
      // Lengths divisible by 3 get no literal after them, so the match of length 4 starts right
      // behind the one of length 3.
      if (length % 3 != 0)
        tokens.push_back(LzToken{0, 0, static_cast<uint8_t>(random())});
    }
    // The longest match, then a short one straight after it that is also the last output, where a
    // copy in wide steps could run past the end.
    tokens.push_back(LzToken{258, distance, 0});
    tokens.push_back(LzToken{5, distance, 0});
    const Bytes want = expandTokens(tokens);
    for (bool fixed : {true, false}) {
      DeflateWriter w;
      if (fixed)
        w.fixed(tokens, true);
      else
        w.dynamic(tokens, true);
      const Extracted got = extractAt(member(w.bytes(), want), 0);
      ASSERT_EQ(got.result, ResultOk) << "distance " << distance;
      EXPECT_TRUE(got.bytes == want) << "distance " << distance << (fixed ? " fixed" : " dynamic");
      EXPECT_TRUE(inflateReference(w.bytes(), static_cast<uint32_t>(want.size()), zipCrc32(want)).output ==
                  want);
    }
  }
}

// ============================== shrink ==============================

Bytes shrunkMember(const Bytes& packed, const Bytes& content) {
  // Method 1 without a directory, for shrink streams built by hand or by the encoder.
  ZipLayout alone;
  alone.centralDirectory = alone.endRecord = false;
  return buildZip({packedEntry("M", 1, packed, content)}, alone).bytes;
}

TEST_F(ZipShrink, ClearsCodeSizesAndTheCodeBeingDefined) {
  const Bytes content = mixedContent(400000, 20);
  struct Case {
    const char* what;
    ShrinkOptions options;
  } cases[] = {
      {"cleared when full and on demand", {{3000, 3001, 90000}, true}},
      {"never cleared: the dictionary stays full", {{}, false}},
  };
  for (const Case& c : cases) {
    // The encoder's counts prove that the content reached the cases in question; a round trip
    // alone would also pass if no clear or no full dictionary had ever come up.
    ShrinkStats stats;
    const Bytes packed = shrinkEncode(content, c.options, &stats);
    const Extracted e = extractAt(shrunkMember(packed, content), 0);
    EXPECT_EQ(e.result, ResultOk) << c.what;
    EXPECT_TRUE(e.bytes == content) << c.what;
    EXPECT_EQ(stats.codeSizeIncreases, 4) << c.what;  // 9 to 13 bits
    EXPECT_GT(stats.definedCodeUses, 0) << c.what;
    if (c.options.clearWhenFull) {
      EXPECT_GT(stats.partialClears, 3) << c.what;
      EXPECT_GT(stats.reusedCodes, 0) << "codes freed by a clear are given out again";
    } else {
      EXPECT_GT(stats.fullDictionary, 0) << c.what;
    }
  }
  // The second code is the string about to be defined: "a" then "aa".
  ShrinkStats stats;
  // Two codes stand for three bytes: a, then the code the decoder is just about to define. It must
  // build that string from the last one and its own first byte, which gives aa.
  const Bytes packed = shrinkEncode(toBytes("aaa"), {}, &stats);
  EXPECT_EQ(stats.definedCodeUses, 1);
  EXPECT_TRUE(extractAt(shrunkMember(packed, toBytes("aaa")), 0).bytes == toBytes("aaa"));
}

TEST_F(ZipShrink, DamagedCodesAreRefused) {
  // Packs codes at stated widths. The caller has to raise the width itself after a 256, 1 pair,
  // just as the decoder will.
  const auto stream = [](std::initializer_list<std::pair<uint32_t, unsigned>> codes) {
    ZipBitWriter w;
    for (auto [code, bits] : codes)
      w.put(code, bits);
    return w.bytes();
  };
  const Bytes ab = toBytes("ab");
  // 256 followed by 1 widens the codes by a bit, so five such pairs go from 9 to 14, one more than
  // the format has. 256 followed by 2 is a partial clear, which frees 257 and 258, so the 257
  // after it names a freed code. The free code 300 is read like the next one to be defined.
  struct Case {
    const char* what;
    Bytes packed;
    Bytes content;
    int16_t result;
  } cases[] = {
      {"plain codes", stream({{'a', 9}, {'b', 9}}), ab, ResultOk},
      {"a code size of 14",
       stream({{'a', 9},
               {256, 9},
               {1, 9},
               {256, 10},
               {1, 10},
               {256, 11},
               {1, 11},
               {256, 12},
               {1, 12},
               {256, 13},
               {1, 13},
               {'b', 14}}),
       ab, ResultBrokenData},
      {"a free code that is not the next one", stream({{'a', 9}, {300, 9}}), toBytes("aa"),
       ResultOk},
      {"a chain through a free node",
       stream({{'a', 9}, {'b', 9}, {258, 9}, {256, 9}, {2, 9}, {257, 9}}), toBytes("abbbab"),
       ResultBrokenData},
      {"data that ends early", stream({{'a', 9}}), ab, ResultBrokenData},
  };
  for (const Case& c : cases) {
    const Extracted e = extractAt(shrunkMember(c.packed, c.content), 0);
    EXPECT_EQ(e.result, c.result) << c.what;
  }
}

// ============================== reduce ==============================

TEST_F(ZipReduce, EveryFactorAndFollowerSetSize) {
  const Bytes content = mixedContent(30000, 21);
  std::vector<int> widths(7);  // sets seen of 0, 1-2, 3-4, 5-8, 9-16, 17-32, 33-63 followers
  for (int f = 1; f <= 4; ++f) {
    // The largest follower set the encoder may use; 0 leaves every byte without followers.
    for (int largest : {0, 1, 2, 4, 8, 16, 32, 63}) {
      SCOPED_TRACE("factor " + std::to_string(f) + ", sets of " + std::to_string(largest));
      ReduceStats stats;
      const Bytes packed = reduceEncode(reduceTokens(content, f), f, largest, &stats);
      const Extracted e = extractAt(
          buildZip({packedEntry("M", static_cast<uint16_t>(1 + f), packed, content)}).bytes, 0);
      EXPECT_EQ(e.result, ResultOk);
      EXPECT_TRUE(e.bytes == content);
      // These counts make sure that the content brought up escaped 0x90 literals, matches and
      // lengths that need an extra byte.
      EXPECT_GT(stats.literal90, 0);
      EXPECT_GT(stats.matches, 0);
      EXPECT_GT(stats.longLengths, 0);
      if (largest == 0) {
        EXPECT_GT(stats.plainValues, 0);
      } else {
        EXPECT_GT(stats.followerHits, 0);
        EXPECT_GT(stats.followerMisses, 0);
      }
      for (int n : stats.setSizes) {
        // Finds the class of a set by its size, where class w holds up to 2 to the power w
        // followers. For 5 the loop passes 0, 2 and 4 and stops at 8, giving class 3; 63 stops at
        // the limit of 6.
        int w = 0;
        while (w < 6 && n > (w == 0 ? 0 : 1 << w))
          ++w;
        ++widths[n == 0 ? 0 : std::max(w, 1)];
      }
    }
  }
  // Checked after all factors and set sizes, since no single run has to produce every class.
  for (size_t w = 0; w < widths.size(); ++w)
    EXPECT_GT(widths[w], 0) << "no set of width class " << w;
}

TEST_F(ZipReduce, AMatchBeforeTheFirstByteCopiesZeros) {
  // The first match reaches 300 bytes back before anything is written, so it gives 40 zeros. Then
  // comes x and a match of 5 at distance 1, six x in all.
  const std::vector<LzToken> tokens = {{40, 300, 0}, {0, 0, 'x'}, {5, 1, 0}};
  const Bytes content = expandTokens(tokens);
  ASSERT_EQ(content, [] {
    Bytes b(40, 0);
    b.insert(b.end(), 6, 'x');
    return b;
  }());
  for (int f = 2; f <= 4; ++f) {
    const Bytes packed = reduceEncode(tokens, f);
    const Extracted e = extractAt(
        buildZip({packedEntry("M", static_cast<uint16_t>(1 + f), packed, content)}).bytes, 0);
    EXPECT_EQ(e.result, ResultOk) << f;
    EXPECT_TRUE(e.bytes == content) << f;
  }
}

// ============================== implode ==============================

TEST_F(ZipImplode, BothDictionariesTwoAndThreeTrees) {
  const Bytes content = mixedContent(60000, 22);
  for (bool eightK : {false, true}) {
    for (bool literalTree : {false, true}) {
      ImplodeOptions o;
      o.eightK = eightK;
      o.literalTree = literalTree;
      SCOPED_TRACE(std::string(eightK ? "8K" : "4K") +
                   (literalTree ? " three trees" : " two trees"));
      ImplodeStats stats;
      const Bytes packed = implodeEncode(implodeTokens(content, o), o, &stats);
      const Extracted e =
          extractAt(buildZip({packedEntry("M", 6, packed, content, o.flags())}).bytes, 0);
      EXPECT_EQ(e.result, ResultOk);
      EXPECT_TRUE(e.bytes == content);
      EXPECT_GT(stats.lastLengthCode, 0) << "length code 63 and its 8 more bits";
      EXPECT_GT(stats.matches, 0);
      EXPECT_GT(stats.literals, 0);
      // The same stream read with the other dictionary or tree option is not the content.
      const uint16_t other = static_cast<uint16_t>(o.flags() ^ 2);
      // Bit 1 of the flags selects the 8K dictionary, which takes one more plain bit per distance.
      // Flipping it puts the reading out of step at the first match.
      EXPECT_NE(extractAt(buildZip({packedEntry("M", 6, packed, content, other)}).bytes, 0).result,
                ResultOk);
    }
  }
}

TEST_F(ZipImplode, TreesMustBeCompleteAndCounted) {
  // Writes each tree as the format stores it: the number of run bytes less one, then the runs. In
  // a run byte the high half is the number of codes less one and the low half their length less
  // one.
  const auto trees = [](std::vector<std::vector<uint8_t>> runs) {
    ZipBitWriter w;
    for (const auto& t : runs) {
      w.put(static_cast<uint32_t>(t.size() - 1), 8);
      for (uint8_t b : t)
        w.put(b, 8);
    }
    // The data after the trees, all ones. Nine of these bits make the single literal, and the rest
    // are spare.
    w.put(0xFFFF, 16);
    return w.bytes();
  };
  // 64 codes of 6 bits: four runs of 16. 64 of 7 bits leave half the codes unused.
  const std::vector<uint8_t> complete = {0xF5, 0xF5, 0xF5, 0xF5};
  // A run byte of 0xF6 is 16 codes of 7 bits.
  const std::vector<uint8_t> incomplete = {0xF6, 0xF6, 0xF6, 0xF6};
  // 0xE5 is a run of 15 codes, so the tree has 63; in the next line a run of one code, 0x05, makes
  // 65. A tree must cover exactly 64 symbols.
  const std::vector<uint8_t> short63 = {0xF5, 0xF5, 0xF5, 0xE5};
  const std::vector<uint8_t> long65 = {0xF5, 0xF5, 0xF5, 0xF5, 0x05};
  struct Case {
    const char* what;
    Bytes packed;
    int16_t result;
  } cases[] = {
      {"complete trees", trees({complete, complete}), ResultOk},
      {"an incomplete length tree", trees({incomplete, complete}), ResultBrokenData},
      {"an incomplete distance tree", trees({complete, incomplete}), ResultBrokenData},
      {"63 lengths", trees({short63, complete}), ResultBrokenData},
      {"65 lengths", trees({long65, complete}), ResultBrokenData},
  };
  for (const Case& c : cases) {
    // A literal 0xFF (bit 1 then eight 1 bits) is all the data holds.
    const Extracted e = extractAt(buildZip({packedEntry("M", 6, c.packed, {0xFF})}).bytes, 0);
    EXPECT_EQ(e.result, c.result) << c.what;
  }
}

TEST_F(ZipImplode, AMatchBeforeTheFirstByteCopiesZeros) {
  // 30 zeros from before the start, then y and 70 copies of it. 70 is more than the 64 length
  // codes reach by themselves, so the extra length byte is used too.
  const std::vector<LzToken> tokens = {{30, 2000, 0}, {0, 0, 'y'}, {70, 1, 0}};
  const Bytes content = expandTokens(tokens);
  for (bool literalTree : {false, true}) {
    ImplodeOptions o;
    o.eightK = true;
    o.literalTree = literalTree;
    const Bytes packed = implodeEncode(tokens, o);
    const Extracted e =
        extractAt(buildZip({packedEntry("M", 6, packed, content, o.flags())}).bytes, 0);
    EXPECT_EQ(e.result, ResultOk);
    EXPECT_TRUE(e.bytes == content);
  }
}

// ============================== the conformance corpus ==============================

struct ManifestRow {
  // The texts come before the numbers, not in the order of the manifest's columns; zipManifest
  // fills the fields by this order.
  std::string archive, name, method, flags, sha256;
  int member = 0;
  uint32_t size = 0;
};

// A missing or unreadable manifest gives an empty list, which the test turns into a failure.
std::vector<ManifestRow> zipManifest(const std::string& folder) {
  std::vector<ManifestRow> rows;
  std::ifstream in(folder + "/MANIFEST.tsv");
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> f;
    std::stringstream fields(line);
    for (std::string part; std::getline(fields, part, '\t');)
      f.push_back(part);
    // Rows for other formats and lines with fewer than eight fields are passed over, which also
    // protects the indexing below.
    if (f.size() < 8 || f[0] != "zip")
      continue;
    // The columns are the format, archive, member number, name, method, flags, size and digest,
    // numbered 0 to 7. A number that does not parse makes std::stoi or std::stoul throw.
    rows.push_back(
        {f[1], f[3], f[4], f[5], f[7], std::stoi(f[2]), static_cast<uint32_t>(std::stoul(f[6]))});
  }
  return rows;
}

// Every member listed with its method, flags and size, and extracted to the
// content the manifest's digest names. Members f and g of the legacy
// implode archive follow an older, incompatible rule: their CRC fails.
TEST_F(ZipConformance, EveryMemberExtractsToItsDigest) {
  const std::string folder = conformanceDir();
  if (folder.empty())
    GTEST_SKIP() << "no conformance corpus";
  const std::vector<ManifestRow> rows = zipManifest(folder);
  ASSERT_FALSE(rows.empty());
  std::map<std::string, Listing> listings;
  // Indexed by the ZIP method number, 0 to 8, so the order differs from the table in the listing
  // test.
  const char* methods[] = {"none",  "shrnk", "redc1", "redc2", "redc3",
                           "redc4", "impld", "token", "deflt"};
  for (const ManifestRow& row : rows) {
    SCOPED_TRACE(row.archive + " #" + std::to_string(row.member));
    const std::string path = folder + "/zip/" + row.archive;
    // Each archive is listed once and its records kept for its other rows; the block behind them
    // has already been freed.
    if (!listings.count(row.archive))
      listings[row.archive] = listArchive(path.c_str(), 0, InputKindFile);
    const Listing& l = listings[row.archive];
    ASSERT_EQ(l.result, ResultOk);
    ASSERT_LE(static_cast<size_t>(row.member), l.records.size());
    // The manifest counts members from 1.
    const ArchiveFileInfo& r = l.records[row.member - 1];
    EXPECT_STREQ(r.method, methods[std::stoi(row.method)]);
    // The flags are written in hexadecimal.
    EXPECT_EQ(zipFlagsOf(r), std::stoul(row.flags, nullptr, 16));
    EXPECT_EQ(numbersOf(r).originalSize, row.size);
    // A folder entry ends in a separator, so nothing is left for the file name, and there is no
    // content to compare.
    if (row.sha256 == "(directory)") {
      EXPECT_EQ(r.fileName[0], 0);
      continue;
    }
    const Extracted e = extract(path.c_str(), static_cast<int32_t>(r.position), kFileToMemory);
    if (row.archive == "hwzip20_legacy_implode.zip" && (row.name == "f" || row.name == "g")) {
      EXPECT_EQ(e.result, ResultBrokenData);
      continue;
    }
    EXPECT_EQ(e.result, ResultOk);
    EXPECT_EQ(sha256Hex(e.bytes), row.sha256);
  }
  // Each listing has exactly the manifest's members; the empty archives none.
  for (const auto& [archive, l] : listings)
    EXPECT_EQ(l.records.size(), static_cast<size_t>(std::count_if(
                                    rows.begin(), rows.end(),
                                    [&](const ManifestRow& r) { return r.archive == archive; })))
        << archive;
  for (const char* empty : {"hwz_empty.zip", "hwz_empty-with-a-comment.zip"}) {
    const std::string path = folder + "/zip/" + empty;
    const Listing l = listArchive(path.c_str(), 0, InputKindFile);
    EXPECT_EQ(l.result, ResultOk) << empty;
    EXPECT_EQ(l.handle, 0) << empty;
  }
}

// ============================== Debian's zip and unzip, python3's zipfile
// ==============================

bool haveCommand(const std::string& check) {
  // Runs the command with its output dropped and looks at the exit status. The check should be a
  // call that succeeds when the tool is usable, so for python3 it imports the module as well.
  return std::system((check + " >/dev/null 2>&1").c_str()) == 0;
}

// A folder of files of every kind the tools below pack.
void makeTree(const std::string& root) {
  fs::create_directories(root + "/sub/deeper");
  fs::create_directories(root + "/many");
  writeFile(root + "/top.txt", toBytes("the top of the tree\n"));
  writeFile(root + "/empty.txt", {});
  writeFile(root + "/data.bin", mixedContent(200000, 30));
  writeFile(root + "/zeros.bin", Bytes(100000, 0));
  std::string table;
  for (int i = 0; i < 20000; ++i)
    table += std::to_string(i) + ";" + std::to_string(i * 7 % 113) + ";row\n";
  writeFile(root + "/sub/deeper/table.csv", toBytes(table));
  writeFile(root + "/sub/with space.txt", toBytes("a name with a space"));
  // 300 files of 0 to 3887 bytes, enough that the directory is far larger than the 2 KB scan. No
  // two files in the tree may share a bare name, since one test unpacks them all into a single
  // folder.
  for (int i = 0; i < 300; ++i)
    writeFile(root + "/many/f" + std::to_string(1000 + i),
              mixedContent(static_cast<size_t>(i * 13), 100 + i));
}

// Every member, extracted by the module from the archive file at its listed
// position and from a memory image starting at its local header, equals
// what unzip extracts.
void expectExtractsLikeUnzip(const std::string& archive) {
  SCOPED_TRACE(archive);
  const Listing l = listArchive(archive.c_str(), 0, InputKindFile);
  ASSERT_EQ(l.result, ResultOk);
  ASSERT_FALSE(l.records.empty());
  // The folder stands beside the archive and is named after it, so several archives in one folder
  // do not mix.
  const std::string theirs = archive + ".unzipped";
  ASSERT_EQ(
      std::system(("unzip -qq -o " + shellQuoted(archive) + " -d " + shellQuoted(theirs)).c_str()),
      0);
  const Bytes whole = readFile(archive);
  for (const ArchiveFileInfo& r : l.records) {
    std::string name = fullName(r);
    // The listing has turned slashes into backslashes; they are turned back to find the file that
    // unzip wrote.
    std::replace(name.begin(), name.end(), '\\', '/');
    SCOPED_TRACE(name);
    const Extracted e = extract(archive.c_str(), static_cast<int32_t>(r.position), kFileToMemory);
    ASSERT_EQ(e.result, ResultOk);
    // A folder entry extracts with success and no bytes. unzip makes a folder of it, so there is
    // no file to compare.
    if (r.fileName[0] == 0) {
      EXPECT_TRUE(e.bytes.empty()) << "a folder entry";
      EXPECT_TRUE(fs::is_directory(theirs + "/" + name));
      continue;
    }
    const Bytes want = readFile(theirs + "/" + name);
    EXPECT_EQ(e.bytes.size(), want.size());
    EXPECT_TRUE(e.bytes == want);
    const Extracted alone = extractAt(whole, r.position);
    EXPECT_EQ(alone.result, ResultOk);
    EXPECT_TRUE(alone.bytes == want);
  }
}

TEST_F(ZipTools, ArchivesMadeByZipExtractAsUnzipExtractsThem) {
  if (!haveCommand("zip -v") || !haveCommand("unzip -v"))
    GTEST_SKIP() << "zip or unzip is not installed";
  const std::string tree = dir_.file("tree");
  makeTree(tree);
  const std::string in = "cd " + shellQuoted(tree) + " && ";
  std::vector<std::string> archives;
  // Each command runs in the tree; ARCHIVE stands for the archive's path.
  auto make = [&](const std::string& name, const std::string& command) {
    const std::string path = dir_.file(name);
    std::string c = command;
    // All occurrences are replaced, and each search starts from the front again, so the path
    // itself must not contain ARCHIVE.
    for (size_t at; (at = c.find("ARCHIVE")) != std::string::npos;)
      c.replace(at, 7, shellQuoted(path));
    std::system(("(" + in + c + ") >/dev/null 2>&1").c_str());
    // The exit status is not looked at; what counts is that the archive exists. An ASSERT in a
    // lambda leaves just the lambda, so the test goes on with the remaining archives.
    ASSERT_TRUE(fileExists(path)) << c;
    archives.push_back(path);
  };
  make("stored.zip", "zip -q -0 -r ARCHIVE .");
  for (int level = 1; level <= 9; ++level)
    make("level" + std::to_string(level) + ".zip",
         "zip -q -r -" + std::to_string(level) + " ARCHIVE .");
  // -fd asks for data descriptors even though the output could be rewound.
  make("descriptors.zip", "zip -q -r -fd ARCHIVE .");
  make("names.zip", "find . -type f | sort | zip -q -@ ARCHIVE");
  // Writing into a pipe, zip cannot go back to fill in the sizes, so they follow the data.
  make("streamed.zip", "zip -q -r - . | cat > ARCHIVE");
  // Data from standard input has no name or known size: the member is called "-".
  make("piped.zip", "cat data.bin | zip -q - - > ARCHIVE");
  make("piped-streamed.zip", "cat sub/deeper/table.csv | zip -q -9 - - | cat > ARCHIVE");
  // A comment of 5,000 bytes, far more than the last 2 KB the directory scan looks at.
  make("comment.zip",
       "zip -q -r ARCHIVE . && head -c 5000 /dev/zero | tr '\\0' c | zip -q -z ARCHIVE");
  for (const std::string& a : archives)
    expectExtractsLikeUnzip(a);

  // Into a folder every member goes under its bare name, as unzip -j puts it.
  const std::string ours = dir_.file("ours"), theirs = dir_.file("theirs");
  // Index 2 is level2.zip, after stored.zip and level1.zip, so the order of the calls above
  // matters.
  const Listing l = listArchive(archives[2].c_str(), 0, InputKindFile);
  for (const ArchiveFileInfo& r : l.records) {
    if (r.fileName[0] == 0)
      continue;
    EXPECT_EQ(drumel().getFile(archives[2].c_str(), static_cast<int32_t>(r.position),
                               const_cast<char*>(ours.c_str()), 0, nullptr, 0),
              ResultOk);
  }
  ASSERT_EQ(
      std::system(
          ("unzip -qq -j -o " + shellQuoted(archives[2]) + " -d " + shellQuoted(theirs)).c_str()),
      0);
  size_t files = 0;
  // The loop finds files that are missing or differ in our folder; the count after it finds files
  // that unzip did not write.
  for (const auto& entry : fs::directory_iterator(theirs)) {
    ++files;
    EXPECT_TRUE(readFile(entry.path().string()) ==
                readFile(ours + "/" + entry.path().filename().string()))
        << entry.path();
  }
  EXPECT_EQ(
      static_cast<size_t>(std::distance(fs::directory_iterator(ours), fs::directory_iterator())),
      files);
}

TEST_F(ZipTools, ArchivesMadeByPythonExtractAsUnzipExtractsThem) {
  if (!haveCommand("unzip -v") || !haveCommand("python3 -c 'import zipfile'"))
    GTEST_SKIP() << "unzip or python3 is not installed";
  const std::string tree = dir_.file("tree");
  makeTree(tree);
  const std::string script = dir_.file("make.py");
  // The script writes each method to a plain file and twice to Pipe, which cannot seek, so zipfile
  // has to put descriptors after the data; force_zip64 makes those wide. The plain archives carry
  // a comment of 16 * 200 = 3200 bytes, longer than the directory scan reaches.
  writeFile(script, toBytes(R"(
import io, os, sys, zipfile
tree, out = sys.argv[1], sys.argv[2]
files = sorted(os.path.relpath(os.path.join(d, f), tree) for d, _, fs in os.walk(tree) for f in fs)

class Pipe(io.RawIOBase):
    def __init__(self): self.data = bytearray()
    def writable(self): return True
    def write(self, b): self.data += b; return len(b)

def fill(z, method, zip64=False):
    for name in dict.fromkeys(files[:40] + ['data.bin', 'sub/deeper/table.csv']):
        with open(os.path.join(tree, name), 'rb') as f:
            data = f.read()
        info = zipfile.ZipInfo(name, (1999, 12, 31, 23, 59, 58))
        info.compress_type = method
        with z.open(info, 'w', force_zip64=zip64) as w:
            w.write(data)
    z.writestr(zipfile.ZipInfo('folder/'), b'')

for method, label in ((zipfile.ZIP_STORED, 'stored'), (zipfile.ZIP_DEFLATED, 'deflated')):
    with zipfile.ZipFile(os.path.join(out, 'py-' + label + '.zip'), 'w') as z:
        z.comment = b'made by zipfile ' * 200
        fill(z, method)
    for zip64 in (False, True):
        pipe = Pipe()
        with zipfile.ZipFile(pipe, 'w') as z:
            fill(z, method, zip64)
        with open(os.path.join(out, 'py-' + label + '-pipe' + ('64' if zip64 else '') + '.zip'), 'wb') as f:
            f.write(pipe.data)
)"));
  const std::string out = dir_.file("py");
  fs::create_directories(out);
  ASSERT_EQ(std::system(("python3 " + shellQuoted(script) + " " + shellQuoted(tree) + " " +
                         shellQuoted(out))
                            .c_str()),
            0);
  size_t count = 0;
  for (const auto& entry : fs::directory_iterator(out)) {
    expectExtractsLikeUnzip(entry.path().string());
    ++count;
  }
  // Two methods, each as a plain file, through the pipe, and through the pipe with Zip64.
  EXPECT_EQ(count, 6u);
}

// ============================== failures of the platform ==============================

TEST_F(ZipFailures, ListingFreesEverythingWhenAllocationsFail) {
  std::vector<ZipEntry> entries;
  // The std::string matters: looping over the bare literal would also visit its closing zero byte
  // and add a sixth member.
  for (char c : std::string("ABCDE"))
    entries.push_back(storedEntry(std::string(1, c), toBytes("member")));
  const Bytes archive = buildZip(entries).bytes;
  const std::string path = dir_.file("a.zip");
  writeFile(path, archive);
  uint16_t handle = 0;
  for (bool file : {false, true}) {
    expectCleanUnderFailures(
        [&] {
          // Cleared before every call, so a handle from an earlier call cannot reach freeHandle a
          // second time.
          handle = 0;
          return file ? drumel().getArchiveInfo(path.c_str(), 0, InputKindFile, &handle)
                      : drumel().getArchiveInfo(image(archive), length(archive), InputKindMemory,
                                                &handle);
        },
        [&] { freeHandle(handle); }, {ResultNoMemory, ResultMemoryError});
  }
}

TEST_F(ZipFailures, ExtractionFreesEverythingWhenAllocationsFail) {
  const Bytes content = mixedContent(40000, 40);
  std::vector<Bytes> images;
  for (Kind k : kAllKinds)
    images.push_back(buildZip({entryOf(k, "M", content)}).bytes);
  ZipLayout alone;
  alone.centralDirectory = alone.endRecord = false;
  for (Kind k : {Kind::Stored, Kind::Deflated}) {
    ZipEntry e = entryOf(k, "M", content);
    e.descriptor = true;
    // Appended after the images of kAllKinds, so the indexes used for the folder runs below do not
    // shift.
    images.push_back(buildZip({e}, alone).bytes);  // the descriptor found after the data
  }
  uint16_t handle = 0;
  for (const Bytes& b : images) {
    expectCleanUnderFailures(
        [&] {
          handle = 0;
          return drumel().getFile(image(b), length(b), &handle, kMemoryToMemory, nullptr, 0);
        },
        [&] { freeHandle(handle); }, {ResultNoMemory, ResultMemoryError});
  }
  // 0 is the stored member and 2 the deflated one. With folder output the thing to clean up is the
  // file M instead of a handle.
  for (size_t i : {size_t{0}, size_t{2}}) {
    expectCleanUnderFailures([&] { return extractToFolder(images[i], 0, dir_.path()); },
                             [&] { fs::remove(dir_.file("M")); },
                             {ResultNoMemory, ResultMemoryError});
  }
}

// ============================== fuzz seeds and crashers ==============================

// Every input kept in the fuzz seed folder (the seeds, and the inputs the
// fuzzers found trouble with) through the three entry points: a result of
// the set each may give, and nothing left behind.
TEST_F(ZipFuzzSeeds, EveryKeptInputRunsClean) {
  size_t inputs = 0;
  for (const auto& entry : fs::directory_iterator(DIB_ZIP_SEEDS)) {
    const Bytes b = readFile(entry.path().string());
    SCOPED_TRACE(entry.path().filename().string());
    const Listing l = listArchive(b);
    EXPECT_TRUE(l.result == ResultOk || l.result == ResultBrokenData) << l.result;
    // Position 0 is tried even when nothing was listed, so extraction is reached for damaged
    // archives too.
    std::vector<uint32_t> positions = {0};
    for (const ArchiveFileInfo& r : l.records) {
      ArchiveFileInfo info;
      // The name as listed must be accepted by the lookup, however odd the bytes in it are.
      EXPECT_EQ(
          drumel().getFileInfo(image(b), length(b), fullName(r).c_str(), InputKindMemory, &info),
          ResultOk);
      const uint32_t at = r.position;
      // A damaged directory can name any position. One past the end is skipped, because length()
      // would wrap there.
      if (at < b.size())
        positions.push_back(at);
    }
    for (uint32_t at : positions) {
      const Extracted e = extractAt(b, at);
      // A damaged header may claim a size that cannot be allocated, so running out of memory is a
      // fair answer here, though not for the listing.
      EXPECT_TRUE(e.result == ResultOk || e.result == ResultBrokenData ||
                  e.result == ResultUnknownFormat || e.result == ResultEndOfData ||
                  e.result == ResultNoMemory)
          << e.result;
    }
    ++inputs;
  }
  // Without this an empty seed folder would pass without testing anything.
  EXPECT_GT(inputs, 0u);
}

}  // namespace
