#include "methods.h"

#include <cstring>

#include "adaptive.h"
#include "huffman.h"
#include "lzss.h"
#include "oldhuffman.h"
#include "pmarc.h"

namespace pafnor {
namespace {

constexpr uint16_t kLhxBits = 20;

using Factory = frame::MemberDecoder* (*)(frame::InputStream&, const LhaHeader&, int16_t*);

template <class D, uint16_t Bits, uint16_t Offset>
frame::MemberDecoder* make(frame::InputStream& in, const LhaHeader& h, int16_t* result) {
  return frame::MemberDecoder::create<D>(result, in, h, MethodSettings{Bits, Offset});
}

// The static-Huffman family differs only in dictionary bits and the number
// of position codes with the width of their count.
template <uint16_t Bits, uint16_t PositionCodes, uint16_t CountBits>
frame::MemberDecoder* makeStatic(frame::InputStream& in, const LhaHeader& h, int16_t* result) {
  return frame::MemberDecoder::create<StaticHuffmanDecoder>(
      result, in, h, MethodSettings{Bits, 253}, PositionCodes, CountBits);
}

// "-lhd-": a directory, no data. A name with "|" in it is a symbolic link
// (name|target), which is not made.
class DirectoryEntry final : public frame::MemberDecoder {
 public:
  int16_t extract(frame::MemberOutput&, const frame::Progress&) override { return ResultOk; }
  bool isDirectory() const override { return true; }
};

frame::MemberDecoder* makeDirectory(frame::InputStream&, const LhaHeader& h, int16_t* result) {
  if (std::strchr(h.path, '|') != nullptr || std::strchr(h.fileName, '|') != nullptr) {
    *result = ResultUnknownFormat;
    return nullptr;
  }
  return frame::MemberDecoder::create<DirectoryEntry>(result);
}

struct Method {
  const char* name;
  Factory create;  // null: in the table, not decoded
};

const Method kMethods[] = {
    {"-lh0-", make<StoredDecoder, 12, 253>},
    {"-lh1-", make<FixedAdaptiveDecoder, 12, 253>},
    {"-lh2-", make<AdaptiveDecoder, 13, 253>},
    {"-lh3-", make<OldHuffmanDecoder, 13, 253>},
    {"-lh4-", makeStatic<12, 14, 4>},
    {"-lh5-", makeStatic<13, 14, 4>},
    {"-lh6-", makeStatic<15, 17, 5>},
    {"-lzs-", make<LzsDecoder, 11, 254>},
    {"-lz5-", make<Lz5Decoder, 12, 253>},
    // LArc's stored method.
    {"-lz4-", make<StoredDecoder, 12, 253>},
    // The 64 KB form of LHA for UNIX, LHMelt and Explzh, and UNLHA32's
    // "-lhx-", on the same block format with wider positions.
    {"-lh7-", makeStatic<16, 18, 5>},
    {"-lhx-", makeStatic<kLhxBits, kLhxBits + 2, 5>},
    {"-lhd-", makeDirectory},
    // PMarc's stored method and its two compressing ones, whose copies
    // are 2 bytes long or more (length offset 254).
    {"-pm0-", make<StoredDecoder, 12, 253>},
    {"-pm1-", make<Pm1Decoder, 14, 254>},
    {"-pm2-", make<Pm2Decoder, 13, 254>},
};

}  // namespace

int16_t createLhaDecoder(frame::InputStream& in, const LhaHeader& header,
                         frame::MemberDecoder** decoder) {
  *decoder = nullptr;
  for (const Method& m : kMethods) {
    if (std::memcmp(m.name, header.method, 5) != 0) continue;
    int16_t result;
    *decoder = m.create(in, header, &result);
    return result;
  }
  return ResultUnknownFormat;
}

}  // namespace pafnor
