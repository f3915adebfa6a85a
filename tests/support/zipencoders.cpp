#include "zipencoders.h"

#include <algorithm>
#include <array>
#include <map>
#include <memory>
#include <queue>
#include <unordered_map>

namespace testing_support {

Bytes expandTokens(const std::vector<LzToken>& tokens) {
  Bytes out;
  for (const LzToken& t : tokens) {
    if (t.length == 0) {
      out.push_back(t.literal);
      continue;
    }
    for (uint32_t i = 0; i < t.length; ++i)
      out.push_back(t.distance > out.size() ? 0 : out[out.size() - t.distance]);
  }
  return out;
}

std::vector<LzToken> findMatches(const Bytes& data,
                                 uint32_t window,
                                 uint32_t shortest,
                                 uint32_t longest,
                                 bool (*refuse)(uint32_t, uint32_t)) {
  std::vector<LzToken> tokens;
  std::unordered_map<uint32_t, std::vector<size_t>> seen;  // two-byte prefix -> positions
  auto key = [&](size_t i) { return static_cast<uint32_t>(data[i] | data[i + 1] << 8); };
  auto remember = [&](size_t i) {
    if (i + 1 < data.size())
      seen[key(i)].push_back(i);
  };
  for (size_t i = 0; i < data.size();) {
    uint32_t bestLength = 0, bestDistance = 0;
    if (i + 1 < data.size()) {
      auto it = seen.find(key(i));
      if (it != seen.end()) {
        const std::vector<size_t>& places = it->second;
        int tries = 0;
        for (auto p = places.rbegin(); p != places.rend() && tries < 256; ++p, ++tries) {
          const uint32_t distance = static_cast<uint32_t>(i - *p);
          if (distance > window)
            break;
          uint32_t length = 0;
          while (length < longest && i + length < data.size() &&
                 data[*p + length] == data[i + length])
            ++length;
          while (length >= shortest && refuse != nullptr && refuse(distance, length))
            --length;
          if (length >= shortest && length > bestLength) {
            bestLength = length;
            bestDistance = distance;
          }
        }
      }
    }
    if (bestLength == 0) {
      tokens.push_back(LzToken{0, 0, data[i]});
      remember(i);
      ++i;
    } else {
      tokens.push_back(LzToken{bestLength, bestDistance, 0});
      for (uint32_t k = 0; k < bestLength; ++k)
        remember(i + k);
      i += bestLength;
    }
  }
  return tokens;
}

// ---- prefix codes ----

std::vector<uint8_t> codeLengths(const std::vector<uint32_t>& frequencies, unsigned longest) {
  std::vector<uint32_t> weights = frequencies;
  for (uint32_t& w : weights)
    w = std::max<uint32_t>(w, 1);
  for (;;) {
    // Huffman's construction; ties broken by node number so the result is fixed.
    using Node = std::pair<uint64_t, int>;
    std::priority_queue<Node, std::vector<Node>, std::greater<Node>> queue;
    std::vector<int> parent(weights.size() * 2, -1);
    for (size_t s = 0; s < weights.size(); ++s)
      queue.push({weights[s], static_cast<int>(s)});
    int next = static_cast<int>(weights.size());
    while (queue.size() > 1) {
      Node a = queue.top();
      queue.pop();
      Node b = queue.top();
      queue.pop();
      parent[a.second] = parent[b.second] = next;
      queue.push({a.first + b.first, next++});
    }
    std::vector<uint8_t> lengths(weights.size());
    unsigned deepest = 0;
    for (size_t s = 0; s < weights.size(); ++s) {
      unsigned depth = 0;
      for (int n = static_cast<int>(s); parent[n] >= 0; n = parent[n])
        ++depth;
      lengths[s] = static_cast<uint8_t>(std::max(depth, 1u));
      deepest = std::max(deepest, depth);
    }
    if (deepest <= longest)
      return lengths;
    for (uint32_t& w : weights)
      w = (w + 1) / 2;  // flatter weights, shallower tree
  }
}

std::vector<uint32_t> canonicalCodes(const std::vector<uint8_t>& lengths) {
  std::array<uint32_t, 17> count{}, next{};
  for (uint8_t l : lengths)
    ++count[l];
  count[0] = 0;
  uint32_t code = 0;
  for (int k = 1; k <= 16; ++k) {
    code = (code + count[k - 1]) << 1;
    next[k] = code;
  }
  std::vector<uint32_t> codes(lengths.size());
  for (size_t s = 0; s < lengths.size(); ++s)
    if (lengths[s] != 0)
      codes[s] = next[lengths[s]]++;
  return codes;
}

// ---- shrink ----

namespace {

constexpr int kNodes = 8192;

// The decoder's dictionary, kept the same way so that codes match.
class ShrinkModel {
 public:
  ShrinkModel() {
    for (int i = 0; i < 256; ++i) {
      parent_[i] = 256;
      byte_[i] = static_cast<uint8_t>(i);
      firstChild_[i] = -1;
      sibling_[i] = i == 255 ? -1 : i + 1;
    }
    parent_[256] = sibling_[256] = firstChild_[256] = 0;
    for (int i = 257; i < kNodes; ++i) {
      parent_[i] = sibling_[i] = -1;
      firstChild_[i] = 0;
    }
  }
  bool isFree(int n) const { return parent_[n] < 0; }
  int child(int node, uint8_t b) const {
    if (isFree(node))
      return -1;
    for (int c = firstChild_[node]; c >= 0 && c < kNodes && c != 256; c = sibling_[c])
      if (byte_[c] == b && parent_[c] == node)
        return c;
    return -1;
  }
  int nextFree() const {
    int n = freePointer_ + 1;
    while (n < kNodes && parent_[n] >= 0)
      ++n;
    return n;
  }
  // The string of a live code, or empty when its chain reaches a free node.
  Bytes string(int code) const {
    Bytes s;
    for (int x = code; x != 256; x = parent_[x]) {
      if (parent_[x] < 0 || s.size() > kNodes)
        return {};
      s.push_back(byte_[x]);
    }
    std::reverse(s.begin(), s.end());
    return s;
  }
  void add(int previous, uint8_t b) {
    const int n = nextFree();
    if (n >= kNodes) {
      freePointer_ = kNodes;
      return;
    }
    freePointer_ = n;
    if (firstChild_[previous] == -1) {
      firstChild_[previous] = n;
      if (parent_[previous] < 0)
        sibling_[previous] = 256;
    } else {
      int s = firstChild_[previous];
      while (sibling_[s] != -1)
        s = sibling_[s];
      sibling_[s] = n;
    }
    byte_[n] = b;
    parent_[n] = previous;
    if (sibling_[n] != 256)
      firstChild_[n] = -1;
    sibling_[n] = -1;
  }
  void prune() {
    pruneList(256, 0);
    freePointer_ = 256;
  }

 private:
  void pruneList(int owner, int head) {
    int lastKept = -1;
    for (int x = head; x != -1;) {
      if (firstChild_[x] != -1) {
        pruneList(x, firstChild_[x]);
        lastKept = x;
        x = sibling_[x];
        continue;
      }
      const int next = sibling_[x];
      if (x > 256) {
        if (lastKept < 0)
          firstChild_[owner] = next;
        else
          sibling_[lastKept] = next;
        parent_[x] = -2;
      } else {
        lastKept = x;
      }
      x = next;
    }
  }

  int parent_[kNodes], sibling_[kNodes], firstChild_[kNodes];
  uint8_t byte_[kNodes] = {};
  int freePointer_ = 256;
};

}  // namespace

Bytes shrinkEncode(const Bytes& data, const ShrinkOptions& options, ShrinkStats* stats) {
  ShrinkStats local;
  ShrinkStats& st = stats != nullptr ? *stats : local;
  auto model = std::make_unique<ShrinkModel>();
  ZipBitWriter w;
  unsigned codeSize = 9;
  int highestBeforeClear = 256;
  int highestSent = 256;
  auto send = [&](int code) {
    while (code >= (1 << codeSize)) {
      w.put(256, codeSize);
      w.put(1, codeSize);
      ++codeSize;
      ++st.codeSizeIncreases;
    }
    w.put(static_cast<uint32_t>(code), codeSize);
  };
  auto clear = [&]() {
    w.put(256, codeSize);
    w.put(2, codeSize);
    model->prune();
    highestBeforeClear = highestSent;
    ++st.partialClears;
  };
  int previous = -1;
  for (size_t i = 0; i < data.size();) {
    if (previous >= 0 &&
        std::find(options.clearsAt.begin(), options.clearsAt.end(), i) != options.clearsAt.end())
      clear();
    int code = data[i];
    size_t length = 1;
    while (i + length < data.size()) {
      const int c = model->child(code, data[i + length]);
      if (c < 0)
        break;
      code = c;
      ++length;
    }
    if (previous >= 0 && model->nextFree() < kNodes) {
      // The string about to be defined: the previous one and its own first byte.
      Bytes s = model->string(previous);
      if (!s.empty()) {
        s.push_back(s[0]);
        if (s.size() > length && i + s.size() <= data.size() &&
            std::equal(s.begin(), s.end(), data.begin() + static_cast<ptrdiff_t>(i))) {
          code = model->nextFree();
          length = s.size();
          ++st.definedCodeUses;
        }
      }
    }
    if (model->nextFree() >= kNodes)
      ++st.fullDictionary;
    if (code > 256 && code < highestBeforeClear)
      ++st.reusedCodes;
    send(code);
    highestSent = std::max(highestSent, code);
    if (previous >= 0)
      model->add(previous, data[i]);
    previous = code;
    i += length;
    if (options.clearWhenFull && model->nextFree() >= kNodes && i < data.size())
      clear();
  }
  return w.bytes();
}

// ---- reduce ----

namespace {

unsigned followerBits(size_t n) {
  unsigned bits = 1;
  while ((size_t{1} << bits) < n)
    ++bits;
  return bits;
}

}  // namespace

std::vector<LzToken> reduceTokens(const Bytes& data, int factor) {
  const uint32_t mask = 0x7Fu >> (factor - 1);
  return findMatches(
      data, 256u << factor, 3, mask + 255 + 3,
      [](uint32_t distance, uint32_t length) { return length == 3 && distance <= 256; });
}

Bytes reduceEncode(const std::vector<LzToken>& tokens,
                   int factor,
                   int largestSet,
                   ReduceStats* stats) {
  ReduceStats local;
  ReduceStats& st = stats != nullptr ? *stats : local;
  const uint32_t mask = 0x7Fu >> (factor - 1);
  const unsigned shift = 8 - static_cast<unsigned>(factor);
  // The values the follower coding carries.
  std::vector<uint8_t> values;
  for (const LzToken& t : tokens) {
    if (t.length == 0) {
      values.push_back(t.literal);
      if (t.literal == 0x90) {
        values.push_back(0);
        ++st.literal90;
      }
      continue;
    }
    const uint32_t d = t.distance - 1;
    const uint32_t field = std::min(t.length - 3, mask);
    values.push_back(0x90);
    values.push_back(static_cast<uint8_t>((d >> 8) << shift | field));
    if (field == mask) {
      values.push_back(static_cast<uint8_t>(t.length - 3 - mask));
      ++st.longLengths;
    }
    values.push_back(static_cast<uint8_t>(d));
    ++st.matches;
  }
  std::array<std::map<uint8_t, int>, 256> counts;
  uint8_t last = 0;
  for (uint8_t v : values) {
    ++counts[last][v];
    last = v;
  }
  std::array<std::vector<uint8_t>, 256> sets;
  for (int x = 0; x < 256; ++x) {
    std::vector<std::pair<int, uint8_t>> order;
    for (auto [v, n] : counts[x])
      order.push_back({-n, v});
    std::sort(order.begin(), order.end());
    for (size_t i = 0; i < order.size() && static_cast<int>(i) < largestSet; ++i)
      sets[x].push_back(order[i].second);
  }
  ZipBitWriter w;
  st.setSizes.assign(256, 0);
  for (int x = 255; x >= 0; --x) {
    w.put(static_cast<uint32_t>(sets[x].size()), 6);
    st.setSizes[x] = static_cast<int>(sets[x].size());
    for (uint8_t f : sets[x])
      w.put(f, 8);
  }
  last = 0;
  for (uint8_t v : values) {
    const std::vector<uint8_t>& set = sets[last];
    if (set.empty()) {
      w.put(v, 8);
      ++st.plainValues;
    } else {
      auto at = std::find(set.begin(), set.end(), v);
      if (at != set.end()) {
        w.put(0, 1);
        w.put(static_cast<uint32_t>(at - set.begin()), followerBits(set.size()));
        ++st.followerHits;
      } else {
        w.put(1, 1);
        w.put(v, 8);
        ++st.followerMisses;
      }
    }
    last = v;
  }
  return w.bytes();
}

// ---- implode ----

std::vector<LzToken> implodeTokens(const Bytes& data, const ImplodeOptions& options) {
  const uint32_t shortest = options.literalTree ? 3 : 2;
  return findMatches(data, options.eightK ? 8192 : 4096, shortest, shortest + 63 + 255);
}

Bytes implodeEncode(const std::vector<LzToken>& tokens,
                    const ImplodeOptions& options,
                    ImplodeStats* stats) {
  ImplodeStats local;
  ImplodeStats& st = stats != nullptr ? *stats : local;
  const unsigned lowBits = options.eightK ? 7 : 6;
  const uint32_t shortest = options.literalTree ? 3 : 2;
  std::vector<uint32_t> literalFrequency(256), lengthFrequency(64), distanceFrequency(64);
  for (const LzToken& t : tokens) {
    if (t.length == 0) {
      ++literalFrequency[t.literal];
    } else {
      ++lengthFrequency[std::min<uint32_t>(t.length - shortest, 63)];
      ++distanceFrequency[(t.distance - 1) >> lowBits];
    }
  }
  const auto literalLengths = codeLengths(literalFrequency, 16);
  const auto lengthLengths = codeLengths(lengthFrequency, 16);
  const auto distanceLengths = codeLengths(distanceFrequency, 16);
  const auto literalCodes = canonicalCodes(literalLengths);
  const auto lengthCodes = canonicalCodes(lengthLengths);
  const auto distanceCodes = canonicalCodes(distanceLengths);

  ZipBitWriter w;
  // Each tree: a byte k, then k + 1 bytes of (repeat - 1) << 4 | (length - 1).
  auto sendTree = [&](const std::vector<uint8_t>& lengths) {
    std::vector<uint8_t> runs;
    for (size_t i = 0; i < lengths.size();) {
      size_t n = 1;
      while (n < 16 && i + n < lengths.size() && lengths[i + n] == lengths[i])
        ++n;
      runs.push_back(static_cast<uint8_t>((n - 1) << 4 | (lengths[i] - 1)));
      i += n;
    }
    w.put(static_cast<uint32_t>(runs.size() - 1), 8);
    for (uint8_t r : runs)
      w.put(r, 8);
    for (uint8_t l : lengths)
      st.longestCode = std::max<int>(st.longestCode, l);
  };
  if (options.literalTree)
    sendTree(literalLengths);
  sendTree(lengthLengths);
  sendTree(distanceLengths);
  // Codes go out with every bit inverted.
  auto sendCode = [&](uint32_t code, unsigned length) {
    w.putCode(code ^ ((1u << length) - 1), length);
  };
  for (const LzToken& t : tokens) {
    if (t.length == 0) {
      w.put(1, 1);
      if (options.literalTree)
        sendCode(literalCodes[t.literal], literalLengths[t.literal]);
      else
        w.put(t.literal, 8);
      ++st.literals;
      continue;
    }
    const uint32_t d = t.distance - 1;
    const uint32_t lengthCode = std::min<uint32_t>(t.length - shortest, 63);
    w.put(0, 1);
    w.put(d & ((1u << lowBits) - 1), lowBits);
    sendCode(distanceCodes[d >> lowBits], distanceLengths[d >> lowBits]);
    sendCode(lengthCodes[lengthCode], lengthLengths[lengthCode]);
    if (lengthCode == 63) {
      w.put(t.length - shortest - 63, 8);
      ++st.lastLengthCode;
    }
    ++st.matches;
  }
  return w.bytes();
}

}  // namespace testing_support
