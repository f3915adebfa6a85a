#include "xld4encoder.h"

#include <algorithm>
#include <map>
#include <stdexcept>
#include <utility>

namespace testing_support {

namespace {

void add(Xld4Stats* stats, int Xld4Stats::*field) {
  if (stats != nullptr)
    ++(stats->*field);
}

class BitWriter {
 public:
  void put(uint32_t value, int bits) {
    for (int i = bits - 1; i >= 0; --i) {
      if (used_ == 8) {
        bytes_.push_back(0);
        used_ = 0;
      }
      if ((value >> i) & 1)
        bytes_.back() |= static_cast<uint8_t>(0x80 >> used_);
      ++used_;
    }
  }
  Bytes bytes() const { return bytes_; }

 private:
  Bytes bytes_;
  int used_ = 8;
};

}  // namespace

Bytes xld4Stage2(const Bytes& values, Xld4Stats* stats) {
  Bytes out;
  uint8_t current = 0;
  for (size_t i = 0; i < values.size();) {
    size_t run = 1;
    while (i + run < values.size() && values[i + run] == values[i] && run < 288)
      ++run;
    const uint8_t v = values[i];
    if (run < 4) {
      out.push_back(v);
      add(stats, &Xld4Stats::literals);
      i += 1;
      continue;
    }
    const uint8_t e = static_cast<uint8_t>(run / 17), f = static_cast<uint8_t>(run % 17);
    if (v == current && e != 0) {
      out.insert(out.end(), {16, e, f});
      add(stats, &Xld4Stats::escapesKeepingValue);
    } else {
      out.insert(out.end(), {16, 0, v, e, f});
      current = v;
      add(stats, &Xld4Stats::escapesSettingValue);
    }
    i += run;
  }
  return out;
}

Bytes xld4Stage1(const Bytes& symbols, bool endCode, Xld4Stats* stats) {
  BitWriter w;
  int width = 3;
  std::map<std::pair<int, uint8_t>, int> dictionary;
  int next = 17;  // entries 0 to 16 are the roots
  int lastDefined = -1;
  auto emit = [&](int entry) {
    const uint32_t code = static_cast<uint32_t>(entry) + 2;
    while (code >= (1u << width)) {
      w.put(1, width);
      ++width;
    }
    w.put(code, width);
    if (stats != nullptr) {
      ++stats->codes;
      stats->widestCode = std::max(stats->widestCode, width);
      if (entry == lastDefined)
        ++stats->entryJustDefined;
    }
  };
  if (!symbols.empty()) {
    int string = symbols[0];
    for (size_t i = 1; i < symbols.size(); ++i) {
      const auto key = std::make_pair(string, symbols[i]);
      const auto found = dictionary.find(key);
      if (found != dictionary.end()) {
        string = found->second;
        continue;
      }
      emit(string);
      // The decoder defines this entry at the code just written.
      lastDefined = next;
      dictionary[key] = next++;
      string = symbols[i];
    }
    emit(string);
    if (next >= 16000)
      throw std::length_error("XLD4 block needs more than 16,000 entries");
  }
  if (endCode)
    w.put(0, width);
  return w.bytes();
}

Bytes xld4Pack(const Bytes& values, Xld4Stats* stats) {
  const Bytes symbols = xld4Stage2(values, stats);
  if (symbols.size() >= 64981)
    throw std::length_error("XLD4 block too long");
  return xld4Stage1(symbols, true, stats);
}

Bytes xld4Header(uint8_t byte3, uint8_t byte4) {
  Bytes h(16, 0x20);
  h[0] = 'Q';
  h[1] = 0;
  h[3] = byte3;
  h[4] = byte4;
  const char* magic = "MAJYO";
  for (int i = 0; i < 5; ++i)
    h[11 + i] = static_cast<uint8_t>(magic[i]);
  return h;
}

Bytes xld4Block(const Bytes& packed, int ignored, int pairs) {
  Bytes b = {static_cast<uint8_t>(packed.size()), static_cast<uint8_t>(packed.size() >> 8)};
  for (int i = 0; i < ignored; ++i)
    b.push_back(static_cast<uint8_t>(0xA0 + i));
  if (pairs >= 0) {
    b.push_back(static_cast<uint8_t>(pairs));
    b.push_back(static_cast<uint8_t>(pairs >> 8));
  }
  b.insert(b.end(), packed.begin(), packed.end());
  return b;
}

Bytes encodeXld4(const Xld4Picture& picture, Xld4Stats* stats) {
  Bytes file = xld4Header(picture.flag3, picture.extraBlock ? 0x02 : 0x00);
  Bytes palette(96);
  for (int e = 0; e < 16; ++e) {
    palette[6 * e] = static_cast<uint8_t>(e % 16);  // ignored bytes
    palette[6 * e + 1] = picture.palette[e].red;
    palette[6 * e + 2] = 3;
    palette[6 * e + 3] = picture.palette[e].green;
    palette[6 * e + 4] = 15;
    palette[6 * e + 5] = picture.palette[e].blue;
  }
  const Bytes block = xld4Block(xld4Pack(palette, stats), 4);
  file.insert(file.end(), block.begin(), block.end());
  if (picture.extraBlock) {
    const Bytes extra = xld4Block(Bytes(37, 0xEE), 4);
    file.insert(file.end(), extra.begin(), extra.end());
  }
  const size_t perBlock = static_cast<size_t>(picture.pairsPerBlock) * 2;
  for (size_t at = 0; at < picture.pixels.size(); at += perBlock) {
    const size_t n = std::min(perBlock, picture.pixels.size() - at);
    const Bytes values(picture.pixels.begin() + static_cast<long>(at),
                       picture.pixels.begin() + static_cast<long>(at + n));
    const Bytes b = xld4Block(xld4Pack(values, stats), 2, static_cast<int>(n / 2));
    file.insert(file.end(), b.begin(), b.end());
  }
  return file;
}

int xld4Slot(int e) {
  return (e & 8) | (e & 1) << 2 | (e >> 1 & 3);
}

Bytes xld4PixelBlock(const Bytes& pixels) {
  Bytes block(320 * 400 + 4, 0);
  for (int y = 0; y < 400; ++y)
    for (int x = 0; x < 320; ++x) {
      const size_t i = static_cast<size_t>(y) * 640 + 2 * x;
      block[static_cast<size_t>(399 - y) * 320 + x] =
          static_cast<uint8_t>(pixels[i] * 16 + pixels[i + 1]);
    }
  return block;
}

}  // namespace testing_support
