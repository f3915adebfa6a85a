#include "text.h"

#include <iconv.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <vector>

namespace dibhost {

namespace {

// Length of the well-formed UTF-8 sequence at `p` (at most `left` bytes),
// 0 when there is none. The ranges are those of the Unicode standard's
// table of well-formed byte sequences.
size_t utf8SequenceLength(const unsigned char* p, size_t left) {
  unsigned char b0 = p[0];
  if (b0 < 0x80) return 1;
  size_t length;
  unsigned char low = 0x80, high = 0xBF;  // range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    length = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    length = 3;
    if (b0 == 0xE0) low = 0xA0;   // overlong
    if (b0 == 0xED) high = 0x9F;  // surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    length = 4;
    if (b0 == 0xF0) low = 0x90;   // overlong
    if (b0 == 0xF4) high = 0x8F;  // past U+10FFFF
  } else {
    return 0;
  }
  if (left < length) return 0;
  if (p[1] < low || p[1] > high) return 0;
  for (size_t i = 2; i < length; ++i)
    if (p[i] < 0x80 || p[i] > 0xBF) return 0;
  return length;
}

// One CP932 to UTF-8 converter per thread: an iconv descriptor must not be
// used by two threads at once.
class ShiftJisConverter {
 public:
  ShiftJisConverter() : cd_(iconv_open("UTF-8", "CP932")) {}
  ~ShiftJisConverter() {
    if (usable()) iconv_close(cd_);
  }
  ShiftJisConverter(const ShiftJisConverter&) = delete;
  ShiftJisConverter& operator=(const ShiftJisConverter&) = delete;

  bool convert(const char* data, size_t size, std::string& utf8) {
    if (!usable()) return false;
    iconv(cd_, nullptr, nullptr, nullptr, nullptr);
    // A CP932 character of one or two bytes is at most three UTF-8 bytes.
    std::vector<char> out(size * 3 + 4);
    char* in = const_cast<char*>(data);
    size_t inLeft = size;
    char* to = out.data();
    size_t toLeft = out.size();
    while (inLeft > 0) {
      if (iconv(cd_, &in, &inLeft, &to, &toLeft) != static_cast<size_t>(-1)) continue;
      if (errno != E2BIG) return false;  // EILSEQ or EINVAL: not CP932
      size_t used = out.size() - toLeft;
      out.resize(out.size() * 2);
      to = out.data() + used;
      toLeft = out.size() - used;
    }
    utf8.assign(out.data(), out.size() - toLeft);
    return true;
  }

 private:
  bool usable() const { return cd_ != reinterpret_cast<iconv_t>(-1); }
  iconv_t cd_;
};

bool shiftJisToUtf8(const char* data, size_t size, std::string& utf8) {
  thread_local ShiftJisConverter converter;
  return converter.convert(data, size, utf8);
}

// Bytes of one CP932 character starting with `lead`.
size_t shiftJisCharLength(unsigned char lead) {
  return (lead >= 0x81 && lead <= 0x9F) || (lead >= 0xE0 && lead <= 0xFC) ? 2 : 1;
}

// U+0080..U+009F, whose two-byte forms a terminal may take as controls
// (U+009B is CSI), become '?' like the C0 controls do in printable().
std::string withoutC1Controls(const std::string& utf8) {
  std::string out;
  out.reserve(utf8.size());
  for (size_t i = 0; i < utf8.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(utf8[i]);
    unsigned char next = i + 1 < utf8.size() ? static_cast<unsigned char>(utf8[i + 1]) : 0;
    if (c == 0xC2 && next >= 0x80 && next <= 0x9F) {
      out += '?';
      ++i;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Neither encoding fits the whole text: keep each well-formed UTF-8 sequence
// and each CP932 character that converts, escape the other bytes.
std::string mixedText(const std::string& raw) {
  const auto* p = reinterpret_cast<const unsigned char*>(raw.data());
  std::string out;
  size_t i = 0;
  while (i < raw.size()) {
    size_t left = raw.size() - i;
    size_t length = utf8SequenceLength(p + i, left);
    if (length > 0) {
      out.append(raw, i, length);
      i += length;
      continue;
    }
    length = shiftJisCharLength(p[i]);
    std::string converted;
    if (length <= left && shiftJisToUtf8(raw.data() + i, length, converted)) {
      out += converted;
      i += length;
      continue;
    }
    char escaped[5];
    std::snprintf(escaped, sizeof escaped, "\\x%02X", p[i]);
    out += escaped;
    ++i;
  }
  return out;
}

}  // namespace

bool isUtf8(const std::string& raw) {
  const auto* p = reinterpret_cast<const unsigned char*>(raw.data());
  for (size_t i = 0; i < raw.size();) {
    size_t length = utf8SequenceLength(p + i, raw.size() - i);
    if (length == 0) return false;
    i += length;
  }
  return true;
}

bool convertShiftJis(const std::string& raw, std::string& utf8) {
  return shiftJisToUtf8(raw.data(), raw.size(), utf8);
}

std::string displayText(const std::string& raw) {
  if (isUtf8(raw)) return withoutC1Controls(raw);
  std::string converted;
  if (convertShiftJis(raw, converted)) return withoutC1Controls(converted);
  return withoutC1Controls(mixedText(raw));
}

std::string diskName(const std::string& raw) {
  if (isUtf8(raw)) return raw;
  std::string converted;
  if (convertShiftJis(raw, converted)) return converted;
  return raw;
}

}  // namespace dibhost
