#include "header.h"

#include <cstring>

#include "methods.h"

namespace pafnor {
namespace {

constexpr int32_t kSearchAllowance = 2048;

uint32_t readLong(frame::InputStream& in) {
  const uint32_t low = in.readWordLE();
  return low | static_cast<uint32_t>(in.readWordLE()) << 16;
}

// Name bytes of 0x20 or less become "_".
void readName(frame::InputStream& in, char* out, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t c = in.readByte();
    out[i] = static_cast<char>(c <= 0x20 ? '_' : c);
  }
  out[count] = 0;
}

// True when the four bytes after a "-" make "lz?-" or "lh?-".
bool methodFollows(frame::InputStream& in) {
  const uint8_t a = in.readByte(), b = in.readByte();
  in.readByte();
  const uint8_t d = in.readByte();
  return a == 'l' && (b == 'z' || b == 'h') && d == '-';
}

// Steps 2 to 4 of the search from the stream's position. Returns true with
// *start at a candidate; false when the input ended (*ended) or the allowance
// ran out (*start at where it stopped).
bool searchStep(frame::InputStream& in, int32_t* allowance, int32_t* start, bool* ended) {
  *ended = false;
  for (;;) {
    bool dash = false;
    while (*allowance > 0) {
      --*allowance;
      const uint8_t c = in.readByte();
      if (in.status != 0) break;
      if (c == '-') {
        dash = true;
        break;
      }
    }
    if (in.status != 0) {
      *ended = true;
      return false;
    }
    const int32_t q = in.tell();
    *start = q - 3;
    if (!dash) return false;
    const bool match = methodFollows(in);
    in.seek(q, 0);
    if (match) return true;
    if (*allowance <= 0) return false;
  }
}

}  // namespace

int16_t readLhaHeader(LhaHeader* h, frame::InputStream& in) {
  h->extendedSize = 0;
  h->position = in.tell();
  h->headerSize = in.readByte();
  if (h->headerSize == 0) return kHeaderEnd;
  const uint8_t second = in.readByte();
  for (int i = 0; i < 5; ++i) h->method[i] = static_cast<char>(in.readByte());
  h->method[5] = 0;
  if (in.status != 0) return kHeaderNoMethod;
  h->packedSize = readLong(in);
  h->originalSize = readLong(in);
  h->time = static_cast<int32_t>(readLong(in));
  in.readByte();
  h->level = in.readByte();
  h->path[0] = 0;
  h->fileName[0] = 0;
  if (h->level > 2) return kHeaderBadLevel;
  if (h->level == 2) {
    h->headerSize = static_cast<uint16_t>(h->headerSize | second << 8);
    h->crc16 = in.readWordLE();
    in.readByte();
  } else {
    const uint8_t n = in.readByte();
    if (n > 101) return kHeaderBadName;
    readName(in, h->fileName, n);
    h->crc16 = in.readWordLE();
    in.seek(h->position + h->headerSize, 0);
    const uint32_t stamp = static_cast<uint32_t>(h->time);
    h->time = frame::timestampFromDos(static_cast<uint16_t>(stamp >> 16), static_cast<uint16_t>(stamp));
  }
  const int32_t e = in.tell();
  if (h->level == 0) {
    in.readWordLE();
    return in.status;
  }
  for (;;) {
    in.seek(static_cast<int32_t>(e + static_cast<int64_t>(h->extendedSize)), 0);
    if (in.status != 0) return kHeaderBadName;
    const uint16_t s = in.readWordLE();
    h->extendedSize += s;
    if (s == 0) return in.status;
    // A size below 3 cannot hold its own type and next-size field.
    if (s < 3) return kHeaderBadName;
    const uint8_t type = in.readByte();
    const uint32_t n = s - 3u;
    if (type == 1) {
      if (n > 100) return kHeaderBadName;
      readName(in, h->fileName, n);
    } else if (type == 2) {
      if (n > 199) return kHeaderBadName;
      in.read(h->path, static_cast<uint16_t>(n));
      if (in.status != 0) return kHeaderBadName;
      h->path[n] = 0;
      for (char* p = h->path; static_cast<uint8_t>(*p) >= 0x20; ++p) {
        if (*p == ' ') *p = '_';
        if (static_cast<uint8_t>(*p) == 0xFF) *p = '\\';
      }
    }
    if (static_cast<int64_t>(e) + h->extendedSize > INT32_MAX) return kHeaderBadName;
  }
}

bool findNextHeader(frame::InputStream& in, int32_t from, int32_t* start) {
  in.seek(from, 0);
  if (in.status != 0) return false;
  int32_t allowance = kSearchAllowance;
  bool ended;
  if (searchStep(in, &allowance, start, &ended)) return true;
  return !ended;
}

bool scanForHeader(frame::InputStream& in) {
  in.readByte();
  in.readByte();
  int32_t allowance = kSearchAllowance;
  LhaHeader header;
  for (;;) {
    int32_t start;
    bool ended;
    if (!searchStep(in, &allowance, &start, &ended)) return false;
    const int32_t after = start + 3;
    in.seek(start, 0);
    if (in.status == 0 && readLhaHeader(&header, in) == 0) return true;
    if (in.status != 0 || allowance <= 0) return false;
    in.seek(after, 0);
  }
}

void fillRecord(const LhaHeader& h, ArchiveFileInfo* r) {
  std::memcpy(r->method, h.method, sizeof r->method);
  r->position = static_cast<uint32_t>(h.position);
  r->compressedSize = static_cast<uint32_t>((h.headerSize & 0xFF) + 2u + h.packedSize);
  r->originalSize = h.originalSize;
  r->timestamp = h.time;
  r->headerLevel = h.level;
  std::memcpy(r->path, h.path, sizeof r->path);
  std::memcpy(r->fileName, h.fileName, sizeof r->fileName);
  r->crc = h.crc16;
}

int16_t walkMembers(frame::InputStream& in, frame::MemberWalk& walk) {
  int64_t p = 0;
  bool any = false;
  LhaHeader header;
  ArchiveFileInfo record;
  for (;;) {
    int32_t start;
    if (p > INT32_MAX || !findNextHeader(in, static_cast<int32_t>(p), &start))
      return any && !walk.lookup() ? ResultOk : ResultUnknownFormat;
    in.seek(start, 0);
    if (in.status != 0 || readLhaHeader(&header, in) != 0) return ResultOk;
    // A header taken where the search gave up may carry any method bytes;
    // one that begins with 0 would read as the end of the list block.
    if (header.method[0] == 0) return ResultOk;
    std::memset(&record, 0, sizeof record);
    fillRecord(header, &record);
    any = true;
    if (!walk.take(record)) return ResultOk;
    // A level-2 header's size has 16 bits: the next header begins right
    // after its full size and the data. The search then finds it at once;
    // it always starts past this header's first "-", so it moves on.
    const int64_t next = header.level == 2
                             ? int64_t{header.position} + header.headerSize + header.packedSize
                             : int64_t{header.position} + record.compressedSize;
    p = next > header.position + 3 ? next : header.position + 3;
  }
}

int16_t openMember(frame::InputStream& in, ArchiveFileInfo* record, frame::MemberDecoder** decoder) {
  LhaHeader header;
  *decoder = nullptr;
  if (readLhaHeader(&header, in) != 0) return ResultBrokenData;
  fillRecord(header, record);
  return createLhaDecoder(in, header, decoder);
}

}  // namespace pafnor
