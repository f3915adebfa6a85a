#include "magencoder.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace testing_support {

namespace {

constexpr MagCopy kCopyFrom[16] = {
    {0, 0},  {-2, 0}, {-4, 0}, {-8, 0}, {0, 1}, {-2, 1}, {0, 2},  {-2, 2},
    {-4, 2}, {0, 4},  {-2, 4}, {-4, 4}, {0, 8}, {-2, 8}, {-4, 8}, {0, 16},
};

constexpr int kHeaderSize = 32;

void put16(Bytes& out, uint32_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}

void put32(Bytes& out, uint32_t v) {
  put16(out, v & 0xFFFF);
  put16(out, v >> 16);
}

void set32(Bytes& out, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i)
    out[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

uint32_t get16(const Bytes& in, size_t at) {
  return at + 2 <= in.size() ? static_cast<uint32_t>(in[at] | in[at + 1] << 8) : 0;
}

uint32_t get32(const Bytes& in, size_t at) {
  return at + 4 <= in.size() ? get16(in, at) | get16(in, at + 2) << 16 : 0;
}

// Source of a copy with nibble k for the unit at byte x of line n, or false
// when it lies left of the line or above the picture.
bool copySource(int k, int n, int x, int* sourceLine, int* sourceX) {
  *sourceLine = n - kCopyFrom[k].dy;
  *sourceX = x + kCopyFrom[k].dx;
  return *sourceLine >= 0 && *sourceX >= 0;
}

}  // namespace

MagCopy magCopyFrom(int nibble) {
  return kCopyFrom[nibble & 15];
}

int MagPicture::left() const {
  return depth == 4 ? x0 & ~7 : x0 & ~3;
}

int MagPicture::right() const {
  return depth == 4 ? (x1 + 8) & ~7 : (x1 + 4) & ~3;
}

uint8_t MagPicture::modeByte() const {
  return static_cast<uint8_t>((mode & 0x7F) | (depth == 8 ? 0x80 : 0));
}

void MagPicture::resize(int width, int lineCount) {
  x1 = static_cast<uint16_t>(x0 + width - 1);
  y1 = static_cast<uint16_t>(y0 + lineCount - 1);
  pixels.assign(static_cast<size_t>(lines()) * rowBytes(), 0);
}

MagStreams packMagFlags(int cells, const Bytes& flagBytes) {
  // Each flag byte is stored XORed with the one of the same cell a line up;
  // flag A has one bit a cell (set when that difference is nonzero), the
  // most significant bit first and running on from line to line; flag B
  // holds the nonzero differences.
  MagStreams s;
  uint8_t bits = 0;
  int count = 0;
  for (size_t i = 0; i < flagBytes.size(); ++i) {
    const uint8_t above = i >= static_cast<size_t>(cells) ? flagBytes[i - cells] : 0;
    const uint8_t change = flagBytes[i] ^ above;
    bits = static_cast<uint8_t>(bits << 1 | (change != 0));
    if (++count == 8) {
      s.flagA.push_back(bits);
      bits = 0;
      count = 0;
    }
    if (change != 0)
      s.flagB.push_back(change);
  }
  if (count != 0)
    s.flagA.push_back(static_cast<uint8_t>(bits << (8 - count)));
  return s;
}

MagStreams encodeMagStreams(const MagPicture& picture,
                            const MagChoice& choice,
                            std::array<int, 16>* nibbleUses) {
  const int rowBytes = picture.rowBytes();
  const int cells = picture.cells();
  const int lines = picture.lines();
  std::vector<int> order = choice.order;
  if (order.empty())
    for (int k = 1; k < 16; ++k)
      order.push_back(k);
  if (choice.force != 0)
    order.insert(order.begin(), choice.force);
  if (choice.noCopies)
    order.clear();

  auto unitAt = [&](int n, int x) { return picture.pixels.data() + n * rowBytes + x; };

  Bytes flags;
  Bytes newPixels;
  for (int n = 0; n < lines; ++n) {
    for (int c = 0; c < cells; ++c) {
      uint8_t flag = 0;
      for (int u = 0; u < 2; ++u) {
        const int x = 4 * c + 2 * u;
        int nibble = 0;
        for (int k : order) {
          int sn, sx;
          if (copySource(k, n, x, &sn, &sx) && std::memcmp(unitAt(sn, sx), unitAt(n, x), 2) == 0) {
            nibble = k;
            break;
          }
        }
        if (nibble == 0)
          newPixels.insert(newPixels.end(), unitAt(n, x), unitAt(n, x) + 2);
        if (nibbleUses != nullptr)
          ++(*nibbleUses)[nibble];
        flag = static_cast<uint8_t>(flag | nibble << (u == 0 ? 4 : 0));
      }
      flags.push_back(flag);
    }
  }
  MagStreams s = packMagFlags(cells, flags);
  s.pixels = std::move(newPixels);
  return s;
}

Bytes assembleMag(const MagPicture& picture,
                  const MagStreams& streams,
                  const MagLayout& layout,
                  MagPlacement* placement) {
  MagPlacement at;
  Bytes out;
  out.reserve(8 + picture.comment.size() + 1 + layout.junk.size() + kHeaderSize + 3 * 256 +
              streams.flagA.size() + streams.flagB.size() + streams.pixels.size());
  for (char c : std::string("MAKI02  "))
    out.push_back(static_cast<uint8_t>(c));
  out.insert(out.end(), picture.comment.begin(), picture.comment.end());
  at.commentEnd = static_cast<uint32_t>(out.size());
  out.push_back(0x1A);
  out.insert(out.end(), layout.junk.begin(), layout.junk.end());

  at.header = static_cast<uint32_t>(out.size());
  out.push_back(0);
  out.push_back(0);  // machine
  out.push_back(0);  // machine flags
  out.push_back(picture.modeByte());
  put16(out, picture.x0);
  put16(out, picture.y0);
  put16(out, picture.x1);
  put16(out, picture.y1);
  const size_t offsets = out.size();
  for (int i = 0; i < 5; ++i)
    put32(out, 0);

  at.palette = static_cast<uint32_t>(out.size());
  const size_t colours = picture.depth == 8 ? 256 : 16;
  for (size_t i = 0; i < colours; ++i) {
    Rgb c = i < picture.palette.size() ? picture.palette[i] : Rgb{0, 0, 0};
    out.push_back(c.green);
    out.push_back(c.red);
    out.push_back(c.blue);
  }

  const Bytes* parts[3] = {&streams.flagA, &streams.flagB, &streams.pixels};
  uint32_t* places[3] = {&at.flagA, &at.flagB, &at.pixels};
  for (int which : layout.order) {
    *places[which] = static_cast<uint32_t>(out.size());
    out.insert(out.end(), parts[which]->begin(), parts[which]->end());
  }

  const uint32_t h = at.header;
  set32(out, offsets, layout.flagAOffset.value_or(at.flagA - h));
  set32(out, offsets + 4, layout.flagBOffset.value_or(at.flagB - h));
  set32(out, offsets + 8, static_cast<uint32_t>(streams.flagB.size()));
  set32(out, offsets + 12, layout.pixelOffset.value_or(at.pixels - h));
  set32(out, offsets + 16, static_cast<uint32_t>(streams.pixels.size()));
  if (placement != nullptr)
    *placement = at;
  return out;
}

MagEncoded encodeMag(const MagPicture& picture, const MagChoice& choice, const MagLayout& layout) {
  MagEncoded e;
  e.streams = encodeMagStreams(picture, choice, &e.nibbleUses);
  e.file = assembleMag(picture, e.streams, layout, &e.at);
  return e;
}

bool decodeMagReference(const Bytes& file, MagReference* out) {
  if (file.size() < 8 || std::memcmp(file.data(), "MAKI02  ", 8) != 0)
    return false;
  size_t h = 8;
  while (h < file.size() && file[h] != 0x1A)
    ++h;
  while (h < file.size() && file[h] != 0)
    ++h;
  if (h + kHeaderSize > file.size())
    return false;

  MagPicture& p = out->picture;
  p.mode = file[h + 3];
  p.depth = (p.mode & 0x80) ? 8 : 4;
  p.x0 = static_cast<uint16_t>(get16(file, h + 4));
  p.y0 = static_cast<uint16_t>(get16(file, h + 6));
  p.x1 = static_cast<uint16_t>(get16(file, h + 8));
  p.y1 = static_cast<uint16_t>(get16(file, h + 10));
  if (p.width() <= 0 || p.lines() <= 0)
    return false;
  size_t flagA = h + get32(file, h + 12);
  size_t flagB = h + get32(file, h + 16);
  size_t pixel = h + get32(file, h + 24);
  p.palette.clear();
  for (size_t i = 0, at = h + kHeaderSize; i < (p.depth == 8 ? 256u : 16u); ++i, at += 3) {
    auto byte = [&](size_t k) { return k < file.size() ? file[k] : uint8_t{0}; };
    p.palette.push_back(Rgb{byte(at + 1), byte(at), byte(at + 2)});
  }
  auto next = [&](size_t& at) { return at < file.size() ? file[at++] : uint8_t{0}; };

  const int rowBytes = p.rowBytes(), cells = p.cells(), lines = p.lines();
  p.pixels.assign(static_cast<size_t>(lines) * rowBytes, 0);
  std::vector<uint8_t> flags(cells, 0);
  int bitsLeft = 0;
  uint8_t bits = 0;
  out->outsideCopies = 0;
  for (int n = 0; n < lines; ++n) {
    for (int c = 0; c < cells; ++c) {
      if (bitsLeft == 0) {
        bits = next(flagA);
        bitsLeft = 8;
      }
      if (bits & 0x80)
        flags[c] ^= next(flagB);
      bits = static_cast<uint8_t>(bits << 1);
      --bitsLeft;
      for (int u = 0; u < 2; ++u) {
        const int k = u == 0 ? flags[c] >> 4 : flags[c] & 15;
        const int x = 4 * c + 2 * u;
        uint8_t* unit = p.line(n) + x;
        int sn, sx;
        if (k == 0) {
          unit[0] = next(pixel);
          unit[1] = next(pixel);
        } else if (copySource(k, n, x, &sn, &sx)) {
          std::memcpy(unit, p.line(sn) + sx, 2);
        } else {
          ++out->outsideCopies;
        }
      }
    }
  }
  return true;
}

Bytes dibRow(const Bytes& block, int rowBytes, int rows, int row) {
  const size_t start = static_cast<size_t>(rows - 1 - row) * rowBytes;
  if (row < 0 || row >= rows || start + rowBytes > block.size())
    return {};
  return Bytes(block.begin() + start, block.begin() + start + rowBytes);
}

uint64_t fnv1a64(const Bytes& bytes) {
  uint64_t hash = 0xcbf29ce484222325ull;
  for (uint8_t b : bytes) {
    hash ^= b;
    hash *= 0x100000001b3ull;
  }
  return hash;
}

}  // namespace testing_support
