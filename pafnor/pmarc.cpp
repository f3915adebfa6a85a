#include "pmarc.h"

#include <cstring>

namespace pafnor {

RecentBytes::RecentBytes() {
  // The starting order as runs of values, most recent first.
  static const uint8_t kRuns[][2] = {
      {0x20, 0x7F}, {0x00, 0x1F}, {0xA0, 0xDF}, {0x80, 0x9F}, {0xE0, 0xFF}};
  uint8_t order[256];
  unsigned n = 0;
  for (const auto& run : kRuns)
    for (unsigned b = run[0]; b <= run[1]; ++b)
      order[n++] = static_cast<uint8_t>(b);
  for (unsigned i = 0; i < 256; ++i) {
    const uint8_t next = order[(i + 1) % 256];
    older_[order[i]] = next;
    newer_[next] = order[i];
  }
  front_ = order[0];
}

void SmallCode::build(const uint8_t* lengths, unsigned count) {
  usable_ = false;
  single_ = -1;
  longest_ = 0;
  std::memset(countOf_, 0, sizeof countOf_);
  if (count > kMaxSymbols)
    return;
  unsigned used = 0;
  for (unsigned i = 0; i < count; ++i) {
    if (lengths[i] > kMaxLength)
      return;
    if (lengths[i] == 0)
      continue;
    ++countOf_[lengths[i]];
    ++used;
    if (lengths[i] > longest_)
      longest_ = lengths[i];
  }
  if (used == 0)
    return;
  int64_t left = 1;
  for (unsigned len = 1; len <= kMaxLength; ++len) {
    left = left * 2 - countOf_[len];
    if (left < 0)
      return;
  }
  unsigned start[kMaxLength + 2] = {};
  for (unsigned len = 1; len <= kMaxLength; ++len)
    start[len + 1] = start[len] + countOf_[len];
  for (unsigned i = 0; i < count; ++i)
    if (lengths[i] != 0)
      symbols_[start[lengths[i]]++] = static_cast<uint8_t>(i);
  usable_ = true;
}

int SmallCode::decode(BitReader& bits) const {
  if (!usable_)
    return -1;
  if (single_ >= 0)
    return single_;
  // Codes of each length are consecutive numbers, following on from the
  // shorter ones: `first` is the first code of this length, `index` the
  // place of its symbol.
  unsigned code = 0, first = 0, index = 0;
  for (unsigned len = 1; len <= longest_; ++len) {
    code |= bits.getBits(1);
    const unsigned count = countOf_[len];
    if (code - first < count)
      return symbols_[index + code - first];
    index += count;
    first = (first + count) << 1;
    code <<= 1;
  }
  return -1;
}

}  // namespace pafnor
