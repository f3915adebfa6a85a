#include "zipreader.h"

#include <algorithm>
#include <cstring>

#include "inflate.h"
#include "methods.h"

namespace drumel {
namespace {

constexpr uint32_t kUnknownSize = 0xFFFFFFFFu;  // the real value is in the Zip64 record
constexpr int32_t kEndRecordSize = 22;
constexpr int32_t kLongestComment = 65535;
constexpr int32_t kScanWindow = 2048;

uint16_t le16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] | p[1] << 8);
}
uint32_t le32(const uint8_t* p) {
  return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}
uint64_t le64(const uint8_t* p) {
  return le32(p) | static_cast<uint64_t>(le32(p + 4)) << 32;
}

bool isSignature(const uint8_t* p, uint8_t a, uint8_t b) {
  return p[0] == 'P' && p[1] == 'K' && p[2] == a && p[3] == b;
}

// The fields the central entry and the local header share.
struct Entry {
  uint16_t flags = 0, method = 0, time = 0, date = 0;
  uint32_t crc = 0, compressedSize = 0, originalSize = 0, offset = 0;
  uint16_t nameLength = 0, extraLength = 0, commentLength = 0;
  bool zip64 = false;  // the extra field holds a Zip64 record
};

// Reads `count` bytes at `at`; false when the input had fewer. The stream's
// status is not consulted: it stays at the end once any read found it.
uint32_t readCountedAt(frame::InputStream& in, int64_t at, uint8_t* to, uint32_t count) {
  if (at < 0 || at > INT32_MAX)
    return 0;
  in.seek(static_cast<int32_t>(at), 0);
  const int32_t before = in.tell();
  in.readHuge(to, count);
  return static_cast<uint32_t>(
      std::clamp<int64_t>(static_cast<int64_t>(in.tell()) - before, 0, count));
}
bool readAt(frame::InputStream& in, int64_t at, uint8_t* to, uint32_t count) {
  return readCountedAt(in, at, to, count) == count;
}

// The name, split as the format's names are: '/' and '\' separate, except a
// byte that follows a Shift-JIS lead byte; the last component is fileName,
// the rest (each component ended by a backslash) path. A name that does not
// fit is cut at a character: path keeps the whole components that fit,
// fileName the first kFileNameLimit bytes.
void readName(frame::InputStream& in, uint32_t length, ArchiveFileInfo* record) {
  char* path = record->path;
  char* file = record->fileName;
  size_t p = 0, c = 0;
  bool pathFull = false, cut = false, ended = false;
  int lead = -1;
  auto append = [&](const uint8_t* bytes, size_t n) {
    if (cut || c + n > kFileNameLimit) {
      cut = true;
      return;
    }
    std::memcpy(file + c, bytes, n);
    c += n;
  };
  for (uint32_t i = 0; i < length; ++i) {
    const uint8_t b = in.readByte();
    if (ended)
      continue;
    if (lead >= 0) {
      const uint8_t pair[2] = {static_cast<uint8_t>(lead), b};
      append(pair, b == 0 ? 1 : 2);
      lead = -1;
      if (b == 0)
        ended = true;
      continue;
    }
    if (b == 0) {
      ended = true;
    } else if (frame::isShiftJisLead(b)) {
      lead = b;
    } else if (b == '/' || b == '\\') {
      if (!pathFull && !cut && p + c + 1 <= kPathLimit) {
        std::memcpy(path + p, file, c);
        p += c;
        path[p++] = '\\';
      } else {
        pathFull = true;
      }
      c = 0;
      cut = false;
    } else {
      append(&b, 1);
    }
  }
  if (lead >= 0) {
    const uint8_t alone = static_cast<uint8_t>(lead);
    append(&alone, 1);
  }
  path[p] = 0;
  file[c] = 0;
}

// Walks the extra field; a Zip64 record (id 1) supplies, in this order, the
// sizes and the offset whose 32-bit fields hold 0xFFFFFFFF. A value beyond
// 32 bits leaves the marker in place.
void readExtra(frame::InputStream& in, uint32_t length, Entry* e, bool central) {
  while (length >= 4) {
    const uint16_t id = in.readWordLE();
    const uint16_t size = in.readWordLE();
    length -= 4;
    const uint32_t body = std::min<uint32_t>(size, length);
    length -= body;
    if (id != 1) {
      in.seek(static_cast<int32_t>(body), 1);
      continue;
    }
    e->zip64 = true;
    uint8_t values[24];
    const uint32_t taken = std::min<uint32_t>(body, sizeof values);
    in.read(values, static_cast<uint16_t>(taken));
    in.seek(static_cast<int32_t>(body - taken), 1);
    uint32_t at = 0;
    auto apply = [&](uint32_t* field) {
      if (*field != kUnknownSize || at + 8 > taken)
        return;
      const uint64_t v = le64(values + at);
      at += 8;
      if (v < kUnknownSize)
        *field = static_cast<uint32_t>(v);
    };
    apply(&e->originalSize);
    apply(&e->compressedSize);
    if (central)
      apply(&e->offset);
  }
  if (length > 0)
    in.seek(static_cast<int32_t>(length), 1);
}

void setZipFields(ArchiveFileInfo* record, uint16_t flags, uint32_t crc) {
  auto* raw = reinterpret_cast<uint8_t*>(record);
  const uint8_t f[2] = {static_cast<uint8_t>(flags), static_cast<uint8_t>(flags >> 8)};
  const uint8_t c[4] = {static_cast<uint8_t>(crc), static_cast<uint8_t>(crc >> 8),
                        static_cast<uint8_t>(crc >> 16), static_cast<uint8_t>(crc >> 24)};
  std::memcpy(raw + kZipFlagsOffset, f, 2);
  std::memcpy(raw + kZipCrcOffset, c, 4);
}

void fillRecord(ArchiveFileInfo* record, const Entry& e, uint32_t position) {
  const char* name = methodName(e.method);
  std::memset(record->method, 0, sizeof record->method);
  std::memcpy(record->method, name, strnlen(name, sizeof record->method));
  record->position = position;
  record->compressedSize = e.compressedSize;
  record->originalSize = e.originalSize;
  record->timestamp = frame::timestampFromDos(e.date, e.time);
  record->headerLevel = 0;
  record->crc = static_cast<uint16_t>(e.crc);
  setZipFields(record, e.flags, e.crc);
}

// Fields common to both headers, from `h` at the version-needed field.
void parseCommon(const uint8_t* h, Entry* e) {
  e->flags = le16(h + 2);
  e->method = le16(h + 4);
  e->time = le16(h + 6);
  e->date = le16(h + 8);
  e->crc = le32(h + 10);
  e->compressedSize = le32(h + 14);
  e->originalSize = le32(h + 18);
  e->nameLength = le16(h + 22);
  e->extraLength = le16(h + 24);
}

// `shift` is added to the local-header offset (see findCentralDirectory).
bool readCentralEntry(frame::InputStream& in, uint32_t shift, ArchiveFileInfo* record, Entry* e) {
  uint8_t h[46];
  in.read(h, 4);
  if (in.status != 0 || !isSignature(h, 1, 2))
    return false;
  in.read(h + 4, 42);
  if (in.status != 0)
    return false;
  *e = Entry{};
  parseCommon(h + 6, e);
  e->commentLength = le16(h + 32);
  e->offset = le32(h + 42);
  std::memset(record, 0, sizeof *record);
  readName(in, e->nameLength, record);
  if (in.status != 0)
    return false;
  readExtra(in, e->extraLength, e, true);
  e->offset += shift;
  in.seek(e->commentLength, 1);
  fillRecord(record, *e, e->offset);
  return true;
}

bool readLocalHeader(frame::InputStream& in, ArchiveFileInfo* record, Entry* e) {
  const int32_t at = in.tell();
  uint8_t h[30];
  in.read(h, 4);
  if (in.status != 0 || !isSignature(h, 3, 4))
    return false;
  in.read(h + 4, 26);
  if (in.status != 0)
    return false;
  *e = Entry{};
  parseCommon(h + 4, e);
  std::memset(record, 0, sizeof *record);
  readName(in, e->nameLength, record);
  if (in.status != 0)
    return false;
  readExtra(in, e->extraLength, e, false);
  fillRecord(record, *e, static_cast<uint32_t>(at));
  return true;
}

// Where the directory starts for the end record at `p`, when it starts with
// an entry there (or is empty with no entries). The Zip64 record, when a
// locator stands before the end record, gives the sizes and offsets that
// the end record marks as too large (0xFFFF, 0xFFFFFFFF) and is used when
// it is consistent. An archive behind a stub (a self-extractor) keeps the
// offsets of a file that starts with the archive: where the directory
// really starts, less the offset the record gives it, is the stub's length.
bool directoryOfEndRecord(frame::InputStream& in,
                          int32_t p,
                          const uint8_t* r,
                          int32_t* start,
                          int64_t* delta) {
  struct Candidate {
    int64_t end;  // where the directory ends: the Zip64 record or the end record
    uint64_t entries, size, offset;
  };
  Candidate candidates[2];
  int count = 0;
  uint8_t locator[20];
  if (p >= 20 + 56 && readAt(in, p - 20, locator, 20) && isSignature(locator, 6, 7)) {
    // The Zip64 record normally ends where the locator begins; else the
    // locator's offset finds it.
    uint8_t z[56];
    for (int64_t at : {int64_t{p} - 20 - 56, static_cast<int64_t>(le64(locator + 8))}) {
      if (at < 0 || at > int64_t{p} - 20 - 56 || !readAt(in, at, z, 56) || !isSignature(z, 6, 6))
        continue;
      candidates[count++] = {at, le64(z + 32), le64(z + 40), le64(z + 48)};
      break;
    }
  }
  candidates[count++] = {p, le16(r + 10), le32(r + 12), le32(r + 16)};
  for (int i = 0; i < count; ++i) {
    const Candidate& c = candidates[i];
    if (c.size > static_cast<uint64_t>(c.end))
      continue;
    const int64_t directory = c.end - static_cast<int64_t>(c.size);
    if (c.size == 0) {
      if (c.entries != 0)
        continue;
      *start = static_cast<int32_t>(directory);
      *delta = 0;
      return true;
    }
    // The directory counted back from its end; failing that, at the offset
    // the record gives (a directory size that is wrong).
    // An offset beyond what a position can be (a damaged Zip64 record)
    // tells nothing: the directory counted back stands where it is.
    const bool offsetKnown = c.offset <= static_cast<uint64_t>(INT32_MAX);
    for (int64_t at : {directory, offsetKnown ? static_cast<int64_t>(c.offset) : int64_t{-1}}) {
      uint8_t first[4];
      if (at < 0 || at >= c.end || !readAt(in, at, first, 4) || !isSignature(first, 1, 2))
        continue;
      *start = static_cast<int32_t>(at);
      *delta = offsetKnown ? at - static_cast<int64_t>(c.offset) : 0;
      return true;
    }
  }
  return false;
}

// The end record nearest the end, from `lowest` on, whose directory is
// found (above). With `commentFits`, its comment must also end within the
// input; without, a comment length that is damaged, or junk that follows
// the record, does not hide it.
bool findByEndRecord(frame::InputStream& in,
                     int32_t length,
                     int32_t lowest,
                     bool commentFits,
                     int32_t* start,
                     int64_t* delta) {
  constexpr int32_t kBlock = 4096;
  uint8_t block[kBlock + kEndRecordSize];
  for (int32_t high = length - kEndRecordSize + 1; high > lowest;) {
    const int32_t low = std::max(lowest, high - kBlock);
    if (!readAt(in, low, block, static_cast<uint32_t>(high - low + kEndRecordSize - 1)))
      return false;
    for (int32_t p = high - 1; p >= low; --p) {
      const uint8_t* r = block + (p - low);
      if (!isSignature(r, 5, 6))
        continue;
      if (commentFits && int64_t{p} + kEndRecordSize + le16(r + 20) > length)
        continue;
      uint8_t record[kEndRecordSize];
      std::memcpy(record, r, sizeof record);
      if (directoryOfEndRecord(in, p, record, start, delta))
        return true;
    }
    high = low;
  }
  return false;
}

// The format's own search: 2048-byte windows from the end backwards, the
// first entry signature in each, for as long as each window has one.
bool findBySignatures(frame::InputStream& in, int32_t length, int32_t* start) {
  uint8_t window[kScanWindow + 3];
  int32_t found = -1;
  for (int32_t p = length; p > 0;) {
    const int32_t from = std::max(0, p - kScanWindow);
    const int32_t to = std::min(length, p + 3);
    if (!readAt(in, from, window, static_cast<uint32_t>(to - from)))
      break;
    int32_t match = -1;
    for (int32_t i = from; i < p && i + 4 <= to; ++i)
      if (isSignature(window + (i - from), 1, 2)) {
        match = i;
        break;
      }
    p = from;
    if (match < 0)
      break;
    found = match;
  }
  if (found < 0)
    return false;
  *start = found;
  return true;
}

// Positions the stream at the first central entry. *delta receives where
// the directory is less where the end record places it: positive behind a
// stub, negative in an input that begins inside the archive (a member's
// local header handed over as a memory image), 0 when the end record does
// not tell.
bool findCentralDirectory(frame::InputStream& in, int64_t* delta) {
  *delta = 0;
  if (in.seek(0, 2) != 0)
    return false;
  const int32_t length = in.tell();
  if (length < 0)
    return false;
  int32_t start;
  const int32_t lastComment = std::max(0, length - kEndRecordSize - kLongestComment);
  if (!findByEndRecord(in, length, lastComment, true, &start, delta) &&
      !findByEndRecord(in, length, 0, false, &start, delta)) {
    *delta = 0;
    if (!findBySignatures(in, length, &start))
      return false;
  }
  in.seek(start, 0);
  return true;
}

bool sameName(const ArchiveFileInfo& a, const ArchiveFileInfo& b) {
  return std::strncmp(a.path, b.path, sizeof a.path) == 0 &&
         std::strncmp(a.fileName, b.fileName, kFileNameLimit + 1) == 0;
}

// Calls take(central, entry) for each central entry whose recorded offset,
// moved by `delta` or by max(delta, 0), is `at`, in directory order, until
// take answers false. The walk from the stream's position reads only what
// locates each entry (its fixed fields, and its extra field when the offset
// lives in a Zip64 record), so that a directory of many thousand entries
// costs little; the entries that match are read whole.
template <class Take>
void forEntriesAt(frame::InputStream& in, int64_t delta, int64_t at, Take take) {
  int64_t position = in.tell();
  const int64_t clamped = std::max<int64_t>(delta, 0);
  auto meets = [&](uint32_t offset) {
    return int64_t{offset} + delta == at || int64_t{offset} + clamped == at;
  };
  for (;;) {
    uint8_t h[46];
    in.read(h, sizeof h);
    if (in.status != 0 || !isSignature(h, 1, 2))
      return;
    const uint16_t nameLength = le16(h + 28), extraLength = le16(h + 30),
                   commentLength = le16(h + 32);
    const uint32_t offset = le32(h + 42);
    // An offset in a Zip64 record, or a match: the entry is read as the
    // listing reads it, which leaves the stream at the next entry.
    if (offset == kUnknownSize || meets(offset)) {
      ArchiveFileInfo central;
      Entry c;
      if (position > INT32_MAX || in.seek(static_cast<int32_t>(position), 0) != 0 ||
          !readCentralEntry(in, 0, &central, &c))
        return;
      if (meets(c.offset) && !take(central, c))
        return;
    } else {
      in.seek(int32_t{nameLength} + extraLength + commentLength, 1);
    }
    position += 46 + int64_t{nameLength} + extraLength + commentLength;
  }
}

// ---- members whose sizes and CRC follow their data ----

// The data descriptor: an optional signature "PK" 7 8, the CRC-32, and the
// two sizes, 8 bytes each when the local header has a Zip64 record.
struct Descriptor {
  uint32_t crc;
  uint64_t compressedSize, originalSize;
};

// What follows a descriptor: the next local header, the central directory,
// an end record, or the end of the input.
bool headerOrEndAt(const uint8_t* p, uint32_t available) {
  if (available == 0)
    return true;
  if (available < 4 || p[0] != 'P' || p[1] != 'K')
    return false;
  return (p[2] == 3 && p[3] == 4) || (p[2] == 1 && p[3] == 2) || (p[2] == 5 && p[3] == 6) ||
         (p[2] == 6 && p[3] == 6);
}

// `size` receives the bytes the descriptor takes.
bool parseDescriptor(const uint8_t* p,
                     uint32_t available,
                     bool wide,
                     bool withSignature,
                     Descriptor* d,
                     uint32_t* size) {
  const uint32_t skip = withSignature ? 4 : 0;
  *size = skip + (wide ? 20 : 12);
  if (available < *size)
    return false;
  if (withSignature && !isSignature(p, 7, 8))
    return false;
  p += skip;
  d->crc = le32(p);
  d->compressedSize = wide ? le64(p + 4) : le32(p + 4);
  d->originalSize = wide ? le64(p + 12) : le32(p + 8);
  return true;
}

bool takeDescriptor(const Descriptor& d, ZipMember* m) {
  if (d.compressedSize >= kUnknownSize || d.originalSize >= kUnknownSize)
    return false;
  m->crc32 = d.crc;
  m->compressedSize = static_cast<uint32_t>(d.compressedSize);
  m->originalSize = static_cast<uint32_t>(d.originalSize);
  return true;
}

// Deflate (and Deflate64) data ends by itself: decode it once to find where,
// and read the descriptor there.
int16_t descriptorAfterDeflate(frame::InputStream& in, int32_t dataStart, bool wide, ZipMember* m) {
  int16_t result;
  const flate::Mode mode = m->method == 9 ? flate::Mode::Deflate64 : flate::Mode::Deflate;
  InflateDecoder* probe = frame::MemberDecoder::create<InflateDecoder>(&result, in, *m, mode);
  if (probe == nullptr)
    return result;
  in.seek(dataStart, 0);
  uint64_t used = 0;
  result = probe->measure(&used);
  frame::MemberDecoder::destroy(probe);
  if (result == ResultNoMemory)
    return result;
  if (result != ResultOk)
    return ResultBrokenData;
  uint8_t bytes[28];
  const uint32_t got =
      readCountedAt(in, dataStart + static_cast<int64_t>(used), bytes, sizeof bytes);
  Descriptor d;
  uint32_t size;
  for (bool withSignature : {true, false})
    if (parseDescriptor(bytes, got, wide, withSignature, &d, &size) && d.compressedSize == used &&
        headerOrEndAt(bytes + size, got - size) && takeDescriptor(d, m))
      return ResultOk;
  return ResultBrokenData;
}

// Other data has no end of its own: the first descriptor whose compressed
// size is its distance from the data's start and which a header (or the end
// of the input) follows. For stored data the sizes must agree and the CRC
// must be that of the bytes before it, which also allows a descriptor
// without a signature.
int16_t descriptorByScan(frame::InputStream& in,
                         int32_t dataStart,
                         int32_t length,
                         bool wide,
                         bool stored,
                         ZipMember* m) {
  constexpr uint32_t kBlock = 65536;
  constexpr uint32_t kLookahead = 28;  // the widest descriptor and a signature after it
  static_assert(kLookahead >= 4 + 20 + 4);
  const uint16_t handle = GlobalAlloc(GmemMoveable, kBlock + kLookahead);
  if (handle == 0)
    return ResultNoMemory;
  auto* block = static_cast<uint8_t*>(GlobalLock(handle));
  if (block == nullptr) {
    GlobalFree(handle);
    return ResultNoMemory;
  }
  int16_t result = ResultBrokenData;
  uint32_t crc = kCrcStart;
  for (int64_t base = dataStart; base < length && result == ResultBrokenData;) {
    const uint32_t n = static_cast<uint32_t>(std::min<int64_t>(length - base, kBlock + kLookahead));
    if (!readAt(in, base, block, n))
      break;
    const uint32_t positions = base + n == length ? n : kBlock;
    for (uint32_t i = 0; i < positions; ++i) {
      const uint64_t offset = static_cast<uint64_t>(base + i - dataStart);
      Descriptor d;
      bool found = false;
      for (bool withSignature : {true, false}) {
        uint32_t size;
        if (found || (!withSignature && !stored))
          continue;
        if (!parseDescriptor(block + i, n - i, wide, withSignature, &d, &size) ||
            d.compressedSize != offset || !headerOrEndAt(block + i + size, n - i - size))
          continue;
        found = !stored || (d.originalSize == offset && d.crc == (crc ^ 0xFFFFFFFFu));
      }
      if (found && takeDescriptor(d, m)) {
        result = ResultOk;
        break;
      }
      if (stored)
        crc = crc32UpdateBytewise(crc, block + i, 1);
    }
    base += positions;
  }
  GlobalUnlock(handle);
  GlobalFree(handle);
  return result;
}

// A member with flag bit 3 keeps zeros where its local header has sizes and
// CRC. They are taken from the central entry of that local header when the
// input holds the whole archive, else from the descriptor after the data.
int16_t resolveSizes(frame::InputStream& in,
                     const ArchiveFileInfo& local,
                     const Entry& e,
                     ZipMember* m) {
  const int32_t dataStart = in.tell();
  int16_t result = ResultBrokenData;
  int64_t delta;
  if (findCentralDirectory(in, &delta)) {
    forEntriesAt(in, delta, local.position, [&](const ArchiveFileInfo& central, const Entry& c) {
      if (!sameName(central, local))
        return true;
      m->crc32 = c.crc;
      m->compressedSize = c.compressedSize;
      m->originalSize = c.originalSize;
      result = ResultOk;
      return false;
    });
  }
  if (result != ResultOk) {
    in.seek(0, 2);
    const int32_t length = in.tell();
    if (m->method == 8 || m->method == 9)
      result = descriptorAfterDeflate(in, dataStart, e.zip64, m);
    else
      result = descriptorByScan(in, dataStart, length, e.zip64, m->method == 0, m);
  }
  in.seek(dataStart, 0);
  return result;
}

// A member without a descriptor must agree with every central entry that
// points at its local header on method, sizes and CRC: the listing reports
// the central values, extraction would use the local ones.
//
// When the directory lies before where the end record places it, the input
// either begins inside the archive (a member handed over as a memory image:
// offsets move back by as much) or has a damaged end record (the listing's
// offsets hold as recorded). When only one reading has an entry of the
// member's own name pointing at it, that reading holds; otherwise every
// entry either reading points at must agree.
//
// When no entry points at the header (no end record says where the input
// begins in the archive, or one that does not fit an input that begins
// with this header), an entry of the member's own name stands for it, and
// so does the only entry of a directory of one. A member with neither (an
// input that holds only part of the archive) keeps its local header.
// ResultOk or ResultBrokenData.
int16_t checkAgainstCentral(frame::InputStream& in, const ArchiveFileInfo& local, const Entry& e) {
  const int32_t dataStart = in.tell();
  // The searches for a data descriptor and for the end record may have
  // read past the end or sought outside the input, which leaves the
  // stream's status set for good; once the directory is found and the
  // stream stands at it, the walk reads only what the input holds and must
  // not take that for the directory's end.
  const int16_t status = in.status;
  auto differs = [&](const Entry& c) {
    return c.method != e.method || c.compressedSize != e.compressedSize ||
           c.originalSize != e.originalSize || c.crc != e.crc;
  };
  int64_t delta;
  struct Reading {
    int64_t delta;
    bool named = false, disagrees = false;
  } readings[2] = {{0}, {0}};
  bool pointedAt = false, disagrees = false;
  if (findCentralDirectory(in, &delta)) {
    in.status = 0;
    const int32_t directory = in.tell();
    readings[0].delta = delta;
    readings[1].delta = std::max<int64_t>(delta, 0);
    forEntriesAt(in, delta, local.position, [&](const ArchiveFileInfo& central, const Entry& c) {
      for (Reading& r : readings) {
        if (static_cast<int64_t>(c.offset) + r.delta != static_cast<int64_t>(local.position))
          continue;
        pointedAt = true;
        r.named |= sameName(central, local);
        r.disagrees |= differs(c);
      }
      return true;
    });
    disagrees = readings[0].disagrees || readings[1].disagrees;
    if (readings[0].named != readings[1].named)
      disagrees = readings[0].named ? readings[0].disagrees : readings[1].disagrees;
    if (!pointedAt) {
      in.status = 0;
      in.seek(directory, 0);
      ArchiveFileInfo central;
      Entry c;
      uint32_t entries = 0;
      bool onlyDisagrees = false;
      while (readCentralEntry(in, 0, &central, &c)) {
        disagrees |= differs(c) && sameName(central, local);
        onlyDisagrees = differs(c);
        ++entries;
      }
      disagrees |= entries == 1 && onlyDisagrees;
    }
  }
  in.seek(dataStart, 0);
  in.status = status;
  return disagrees ? ResultBrokenData : ResultOk;
}

// Flag bit 0: encrypted; bit 6: strong encryption; method 99: AES. There is
// no password to give, so such a member is refused as data the module
// cannot decode, before any of it is read.
bool isEncrypted(const Entry& e) {
  return (e.flags & 0x41) != 0 || e.method == 99;
}

}  // namespace

uint16_t zipFlags(const ArchiveFileInfo& record) {
  return le16(reinterpret_cast<const uint8_t*>(&record) + kZipFlagsOffset);
}

uint32_t zipCrc32(const ArchiveFileInfo& record) {
  return le32(reinterpret_cast<const uint8_t*>(&record) + kZipCrcOffset);
}

int16_t walkMembers(frame::InputStream& in, frame::MemberWalk& walk) {
  int64_t delta;
  if (!findCentralDirectory(in, &delta))
    return ResultBrokenData;
  // Listed positions find the local headers in the file: moved by a stub,
  // never below the offsets recorded.
  const uint32_t shift = static_cast<uint32_t>(std::clamp<int64_t>(delta, 0, UINT32_MAX));
  ArchiveFileInfo record;
  Entry e;
  while (readCentralEntry(in, shift, &record, &e))
    if (!walk.take(record))
      break;
  return ResultOk;
}

int16_t openMember(frame::InputStream& in,
                   ArchiveFileInfo* record,
                   frame::MemberDecoder** decoder) {
  Entry e;
  if (!readLocalHeader(in, record, &e))
    return ResultBrokenData;
  if (isEncrypted(e) || !methodDecodable(e.method))
    return ResultUnknownFormat;
  ZipMember m;
  m.method = e.method;
  m.flags = e.flags;
  m.crc32 = e.crc;
  m.compressedSize = e.compressedSize;
  m.originalSize = e.originalSize;
  if (e.flags & 8) {
    const int16_t result = resolveSizes(in, *record, e, &m);
    if (result != ResultOk)
      return result;
    record->compressedSize = m.compressedSize;
    record->originalSize = m.originalSize;
    record->crc = static_cast<uint16_t>(m.crc32);
    setZipFields(record, e.flags, m.crc32);
    // Every central entry that lists this header must list what will be
    // extracted, sizes found through the descriptor included.
    Entry resolved = e;
    resolved.crc = m.crc32;
    resolved.compressedSize = m.compressedSize;
    resolved.originalSize = m.originalSize;
    const int16_t agreed = checkAgainstCentral(in, *record, resolved);
    if (agreed != ResultOk)
      return agreed;
  } else {
    const int16_t result = checkAgainstCentral(in, *record, e);
    if (result != ResultOk)
      return result;
  }
  return createDecoder(in, m, decoder);
}

}  // namespace drumel
