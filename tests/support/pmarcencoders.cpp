/*
 * Turns plain content into pm1 or pm2 bits while tracking what a decoder knows at each byte. Both
 * encoders cut the content into literals and copies with the shared parse, given their own reach,
 * then walk the tokens while a Recency list turns literals into ranks; copied bytes enter that
 * list too, one by one. The pm1 codes are fixed, so its bits go out in that one walk. In pm2 the
 * Huffman tables stand ahead of the tokens they serve, so symbols and frequencies are collected
 * first and the bits written in a second walk.
 */
#include "pmarcencoders.h"

#include <algorithm>
#include <functional>
#include <map>
#include <queue>
#include <stdexcept>

#include "../../pafnor/pm1trees.h"

namespace testing_support {
namespace {

// The byte values by last use, most recent first, as a plain array (the
// module keeps a ring of links; this is the simple form to check it by).
class Recency {
 public:
  // The five runs hold each byte value once, so ranks are 0 to 255. A first literal of 0x41 has
  // rank 0x41 - 0x20 = 33.
  Recency() {
    const unsigned runs[][2] = {
        {0x20, 0x7F}, {0x00, 0x1F}, {0xA0, 0xDF}, {0x80, 0x9F}, {0xE0, 0xFF}};
    for (const auto& r : runs)
      for (unsigned b = r[0]; b <= r[1]; ++b)
        order_.push_back(static_cast<uint8_t>(b));
  }
  unsigned rank(uint8_t b) const {
    return static_cast<unsigned>(std::find(order_.begin(), order_.end(), b) - order_.begin());
  }
  // Moves b to rank 0; the bytes that were ahead of it each go back one place. A literal's rank
  // must be read before this call, since afterwards it is 0.
  void use(uint8_t b) {
    order_.erase(order_.begin() + rank(b));
    order_.insert(order_.begin(), b);
  }

 private:
  std::vector<uint8_t> order_;
};

// The tokens of a parse lie end to end and cover the input, so position is also the decoder's
// output position when it reaches the token.
struct Token {
  uint32_t position;
  uint16_t length;  // 0: a literal
  uint32_t distance;
};

// Greedy parse through hash chains on byte pairs. `reach`(position,
// length) is the farthest distance a copy of that length may have there
// (0: none).
std::vector<Token> parse(const Bytes& in,
                         unsigned maxLength,
                         bool matches,
                         const std::function<uint32_t(uint32_t, unsigned)>& reach) {
  std::vector<Token> out;
  std::vector<int64_t> head(65536, -1), prev(in.size(), -1);
  auto insert = [&](size_t k) {
    if (k + 1 < in.size()) {
      const unsigned h = in[k] << 8 | in[k + 1];
      prev[k] = head[h];
      head[h] = static_cast<int64_t>(k);
    }
  };
  size_t i = 0;
  while (i < in.size()) {
    unsigned best = 0;
    uint32_t bestDistance = 0;
    if (matches && i + 1 < in.size()) {
      const auto p = static_cast<uint32_t>(i);
      const uint32_t farthest = std::max(reach(p, 2), reach(p, 3));
      int chain = 128;
      for (int64_t c = head[in[i] << 8 | in[i + 1]]; c >= 0 && chain-- > 0;
           c = prev[static_cast<size_t>(c)]) {
        const auto d = static_cast<uint32_t>(i - static_cast<size_t>(c));
        // A chain runs from the latest position of the pair to older ones, so distances only grow
        // and nothing further on can be in reach either.
        if (d > farthest)
          break;
        unsigned n = 0;
        const size_t limit = std::min<size_t>(maxLength, in.size() - i);
        // The source may run into the bytes being matched: in a run of equal bytes at distance 1,
        // n goes on up to the limit.
        while (n < limit && in[static_cast<size_t>(c) + n] == in[i + n])
          ++n;
        // A two-byte match is held to its own, shorter reach: in pm2 at position 1000, a pair 100
        // back is passed over, while three matching bytes from there are accepted.
        if (n < 3 && d > reach(p, 2))
          continue;
        if (n >= 3 && d > reach(p, 3))
          n = d <= reach(p, 2) ? 2 : 0;
        if (n > best) {
          best = n;
          bestDistance = d;
        }
      }
    }
    if (best >= 2) {
      out.push_back({static_cast<uint32_t>(i), static_cast<uint16_t>(best), bestDistance});
      for (unsigned k = 0; k < best; ++k)
        insert(i + k);
      i += best;
    } else {
      out.push_back({static_cast<uint32_t>(i), 0, 0});
      insert(i);
      ++i;
    }
  }
  return out;
}

unsigned bitLength(uint32_t v) {
  unsigned n = 0;
  for (; v > 0; v >>= 1)
    ++n;
  return n;
}

// Huffman code lengths (no limit: the alphabets are small); unused symbols
// get 0, a lone symbol 1.
std::vector<uint8_t> huffmanLengths(const std::vector<uint64_t>& freq) {
  // Leaves are numbered in symbol order from 0 and merged nodes after them; parent links each to
  // the node above, -1 at the root. Frequencies 1, 1, 2 merge the first two into node 3 (weight
  // 2), then leaf 2 with that node, giving lengths 2, 2, 1.
  std::vector<uint8_t> len(freq.size(), 0);
  using Item = std::pair<uint64_t, int>;
  std::priority_queue<Item, std::vector<Item>, std::greater<Item>> q;
  std::vector<int> parent;
  std::vector<size_t> symbolOf;
  for (size_t s = 0; s < freq.size(); ++s)
    if (freq[s] > 0) {
      q.push({freq[s], static_cast<int>(parent.size())});
      parent.push_back(-1);
      symbolOf.push_back(s);
    }
  // The walk at the end would find depth 0 for a lone root, which would read as unused.
  if (symbolOf.size() == 1)
    len[symbolOf[0]] = 1;
  if (symbolOf.size() < 2)
    return len;
  while (q.size() > 1) {
    const Item a = q.top();
    q.pop();
    const Item b = q.top();
    q.pop();
    const int node = static_cast<int>(parent.size());
    parent.push_back(-1);
    parent[static_cast<size_t>(a.second)] = parent[static_cast<size_t>(b.second)] = node;
    q.push({a.first + b.first, node});
  }
  for (size_t k = 0; k < symbolOf.size(); ++k) {
    unsigned d = 0;
    for (int p = parent[k]; p >= 0; p = parent[static_cast<size_t>(p)])
      ++d;
    len[symbolOf[k]] = static_cast<uint8_t>(d);
  }
  return len;
}

// Canonical codes: shorter first, equal lengths in symbol order.
std::vector<uint32_t> canonicalCodes(const std::vector<uint8_t>& len) {
  // Lengths 2, 2, 1 give symbol 2 the code 0, then symbols 0 and 1 the codes 10 and 11. Unused
  // symbols keep 0; their length of 0 is what tells them apart.
  std::vector<uint32_t> codes(len.size(), 0);
  uint32_t code = 0;
  for (unsigned l = 1; l <= 32; ++l) {
    for (size_t s = 0; s < len.size(); ++s)
      if (len[s] == l)
        codes[s] = code++;
    code <<= 1;
  }
  return codes;
}

size_t usedCount(const std::vector<uint64_t>& freq) {
  return static_cast<size_t>(
      std::count_if(freq.begin(), freq.end(), [](uint64_t f) { return f > 0; }));
}

// ---- pm2 ----

// Where the decoder reads new tables: from 0, 1 KB, 2 KB, 4 KB, then every
// 4 KB. A token belongs to the last point at or before its start.
unsigned pm2Segment(uint32_t p) {
  if (p < 1024)
    return 0;
  if (p < 2048)
    return 1;
  if (p < 4096)
    return 2;
  return 3 + (p - 4096) / 4096;
}
unsigned pm2DistanceSymbols(unsigned segment) {
  // Symbol 0 covers 64 distances and each further one doubles the reach, so n symbols reach 1 <<
  // (n + 5) bytes: 1024 with the 5 of segment 0, 8192 with 8.
  return std::min(5u + segment, 8u);
}

struct Pm2Token {
  unsigned symbol;     // of the main code
  uint32_t extra = 0;  // literal rank or copy length, less the base
  unsigned extraBits = 0;
  int distanceSymbol = -1;  // -1: no distance code
  uint32_t distanceBits = 0;
  unsigned distanceWidth = 0;
  unsigned segment = 0;
};

struct Pm2Range {
  unsigned base, bits;
};
const Pm2Range kPm2Ranks[8] = {{0, 3},  {8, 3},  {16, 4},  {32, 5},
                               {64, 5}, {96, 5}, {128, 6}, {192, 6}};
// Copy lengths 17 to 256 without gaps, for main symbols 23 to 27. The last range ends at 129 + 127
// = 256, the longest copy that parse is allowed.
const Pm2Range kPm2Lengths[5] = {{17, 3}, {25, 3}, {33, 5}, {65, 6}, {129, 7}};

// When just one symbol is used, single names it and its codes take no bits at all.
struct Pm2Table {
  std::vector<uint8_t> len;
  std::vector<uint32_t> codes;
  int single = -1;
};

Pm2Table pm2Table(const std::vector<uint64_t>& freq) {
  Pm2Table t;
  t.len = huffmanLengths(freq);
  if (usedCount(freq) == 1)
    t.single = static_cast<int>(
        std::find_if(freq.begin(), freq.end(), [](uint64_t f) { return f > 0; }) - freq.begin());
  t.codes = canonicalCodes(t.len);
  return t;
}

void putCode(LhaBitWriter& w, const Pm2Table& t, unsigned symbol) {
  if (t.single >= 0) {
    if (static_cast<int>(symbol) != t.single)
      throw std::logic_error("symbol outside a one-symbol table");
    return;
  }
  if (t.len[symbol] == 0)
    throw std::logic_error("symbol without a code");
  w.put(t.codes[symbol], t.len[symbol]);
}

// The main table: count, shortest length (0: one symbol) and the lengths.
// True when the decoder then reads distance tables.
bool putMainTable(LhaBitWriter& w, const Pm2Table& t) {
  // A count of 10 means that symbol 9 is in use, the first with a distance code; symbol 8, the
  // two-byte copy, has a plain 6-bit distance. A lone symbol 28 (count 29) repeats the last byte
  // and so has no distance to describe.
  if (t.single >= 0) {
    const unsigned n = static_cast<unsigned>(t.single) + 1;
    w.put(n, 5);
    w.put(0, 3);
    return n >= 10 && n != 29;
  }
  unsigned n = 0, shortest = 99, longest = 0;
  for (size_t s = 0; s < t.len.size(); ++s)
    if (t.len[s] > 0) {
      n = static_cast<unsigned>(s) + 1;
      shortest = std::min<unsigned>(shortest, t.len[s]);
      longest = std::max<unsigned>(longest, t.len[s]);
    }
  // Lengths are stored counting from 1 for the shortest, with 0 kept for unused symbols. Shortest
  // 2 and longest 5 make the highest value 4, so each takes 3 bits.
  const unsigned width = bitLength(longest - shortest + 1);
  w.put(n, 5);
  w.put(shortest, 3);
  w.put(width, 3);
  for (unsigned s = 0; s < n; ++s)
    w.put(t.len[s] == 0 ? 0 : t.len[s] - shortest + 1, width);
  return n >= 10;
}

void putDistanceTable(LhaBitWriter& w, const Pm2Table& t, unsigned symbols) {
  for (unsigned s = 0; s < symbols; ++s) {
    const unsigned len = t.single >= 0 ? (static_cast<int>(s) == t.single ? 1 : 0) : t.len[s];
    if (len > 7)
      throw std::logic_error("distance code too long");
    w.put(len, 3);
  }
}

// ---- pm1 ----


// The bit string of each range (a-f) in a rank tree; the first one found
// where a range has two.
std::map<unsigned, std::string> pm1RangeCodes(unsigned tree) {
  std::map<unsigned, std::string> codes;
  const std::string text = pafnor::kRankTrees[tree];
  if (text.empty()) {
    codes[0] = "";
    return codes;
  }
  // Leaves are parted by single spaces, each holding its path bits and then the range letter: a
  // leaf 10c gives range 2 the code 10.
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find(' ', at);
    if (end == std::string::npos)
      end = text.size();
    const std::string leaf = text.substr(at, end - at);
    const unsigned range = static_cast<unsigned>(leaf.back() - 'a');
    codes.emplace(range, leaf.substr(0, leaf.size() - 1));
    at = end + 1;
  }
  return codes;
}

void putString(LhaBitWriter& w, const std::string& bits) {
  for (char c : bits)
    w.put(c == '1' ? 1 : 0, 1);
}

const unsigned kPm1RankBase[6] = {0, 16, 32, 64, 128, 192};
const unsigned kPm1RankBits[6] = {4, 4, 5, 6, 6, 6};

void putRunLength(LhaBitWriter& w, unsigned n) {
  // Covers 1 to 216. The top values of a field lead on to a further one: 30 is written as 3, 7, 14
  // and then 5 in 6 bits.
  if (n <= 3)
    return w.put(n - 1, 2);
  w.put(3, 2);
  if (n <= 10)
    return w.put(n - 4, 3);
  w.put(7, 3);
  if (n <= 24)
    return w.put(n - 11, 4);
  if (n <= 88) {
    w.put(14, 4);
    return w.put(n - 25, 6);
  }
  w.put(15, 4);
  w.put(n - 89, 7);
}

void putCopyLength(LhaBitWriter& w, unsigned n) {
  // Covers 3 to 244; a length of 2 is told by the form of the copy instead.
  if (n <= 5)
    return w.put(n - 3, 2);
  w.put(3, 2);
  if (n <= 10)
    return w.put(n - 6, 3);
  if (n <= 14) {
    w.put(5, 3);
    return w.put(n - 11, 2);
  }
  if (n <= 22) {
    w.put(6, 3);
    return w.put(n - 15, 3);
  }
  w.put(7, 3);
  if (n <= 84)
    return w.put(n - 23, 6);
  if (n <= 116) {
    w.put(62, 6);
    return w.put(n - 85, 5);
  }
  w.put(63, 6);
  w.put(n - 117, 7);
}

// The width of a widening distance form at output position p.
unsigned pm1Width(unsigned base, unsigned full, uint32_t p) {
  // The width grows only once the output is long enough to need it. With base 64, 8 bits do up to
  // p = 319, as 64 + 256 = 320 lies beyond it; from 320 on it is 9. Here p is the output position
  // before the copy.
  unsigned width = 8;
  while (width < full && base + (1u << width) <= p)
    ++width;
  return width;
}

uint32_t pm1Reach(uint32_t p, unsigned length) {
  // The limits follow from the forms in putPm1Copy: 320 is 64 + 256 for two bytes, and 10816 is
  // 2624 + 8192, the end of the farthest form. Neither goes back before the start of the output.
  if (length == 2)
    return std::min<uint32_t>(p, p >= 64 ? 320 : 64);
  return std::min<uint32_t>(p, 10816);
}

void putPm1Copy(LhaBitWriter& w, uint32_t p, unsigned length, uint32_t distance) {
  const uint32_t d = distance - 1;
  // The form tree's branches that are open at p each take a bit.
  auto bitAfter = [&](uint32_t threshold, unsigned bit) {
    // A branch that no distance at p could use is left out, so the tree follows from p alone. At p
    // = 100 a two-byte copy from 70 back is 0, 1 and then 5 in 8 bits.
    if (p >= threshold)
      w.put(bit, 1);
  };
  if (length == 2) {
    w.put(0, 1);
    bitAfter(576, 0);
    if (d < 64) {
      bitAfter(64, 0);
      w.put(d, 6);
    } else {
      // A distance over 64 means that p is over 64 too, so this branch is open without a test; the
      // farther forms rely on the same.
      w.put(1, 1);
      w.put(d - 64, 8);
    }
    return;
  }
  if (d < 64) {
    w.put(1, 1);
    bitAfter(64, 1);
    bitAfter(2624, 1);
    putCopyLength(w, length);
    w.put(d, 6);
  } else if (d < 576) {
    w.put(1, 1);
    w.put(0, 1);
    putCopyLength(w, length);
    w.put(d - 64, pm1Width(64, 9, p));
  } else if (d < 2624) {
    w.put(0, 1);
    w.put(1, 1);
    putCopyLength(w, length);
    w.put(d - 576, pm1Width(576, 11, p));
  } else {
    w.put(1, 1);
    w.put(1, 1);
    w.put(0, 1);
    putCopyLength(w, length);
    w.put(d - 2624, pm1Width(2624, 13, p));
  }
}

}  // namespace

Bytes pm2Encode(const Bytes& content, const Pm2Options& options) {
  auto reach = [](uint32_t p, unsigned length) -> uint32_t {
    if (length == 2)
      return std::min<uint32_t>(p, 64);
    return std::min<uint32_t>(p, 1u << (pm2DistanceSymbols(pm2Segment(p)) + 5));
  };
  const std::vector<Token> tokens = parse(content, 256, options.matches, reach);

  // Pass 1: each token's symbols, with the ranks of the literals.
  std::vector<Pm2Token> coded;
  Recency recency;
  for (const Token& t : tokens) {
    Pm2Token c;
    c.segment = pm2Segment(t.position);
    if (t.length == 0) {
      const uint8_t b = content[t.position];
      const unsigned rank = recency.rank(b);
      recency.use(b);
      unsigned r = 7;
      while (kPm2Ranks[r].base > rank)
        --r;
      c.symbol = r;
      c.extra = rank - kPm2Ranks[r].base;
      c.extraBits = kPm2Ranks[r].bits;
    } else {
      for (unsigned k = 0; k < t.length; ++k)
        recency.use(content[t.position + k]);
      const uint32_t d = t.distance - 1;
      unsigned form;
      if (t.length == 256 && d == 0 && options.repeatForm) {
        form = 20;
      } else if (t.length == 2) {
        form = 0;
      } else if (t.length <= 16) {
        form = t.length - 2u;
      } else {
        form = 15;
        // A length of 40 passes the bases 25 and 33 but not 65, so it becomes form 17 with 40 - 33
        // = 7 in 5 bits.
        while (form < 19 && t.length >= kPm2Lengths[form - 14].base)
          ++form;
        c.extra = t.length - kPm2Lengths[form - 15].base;
        c.extraBits = kPm2Lengths[form - 15].bits;
      }
      c.symbol = form + 8;
      if (form == 0) {
        c.distanceBits = d;
        c.distanceWidth = 6;
      } else if (form < 20) {
        // A d of 100 has 7 bits, so it is symbol 1 with 100 - 64 = 36 in 6 bits; below 64 it is
        // symbol 0 and goes out whole.
        const unsigned s = d < 64 ? 0 : bitLength(d) - 6;
        c.distanceSymbol = static_cast<int>(s);
        c.distanceWidth = s == 0 ? 6 : s + 5;
        c.distanceBits = s == 0 ? d : d - (1u << (s + 5));
      }
    }
    coded.push_back(c);
  }

  // Which points send which tables: the main table at 0, and from 4 KB on
  // (flag bit 1) at every other point when resending; distance tables at
  // 0, 1, 2 and 4 KB and with every main table.
  auto sendsMain = [&](unsigned k) {
    return k == 0 || (k >= 3 && options.resendTables && k % 2 == 1);
  };
  auto sendsDistances = [&](unsigned k) { return k <= 3 || sendsMain(k); };
  std::map<unsigned, std::vector<uint64_t>> mainFreq, distanceFreq;
  unsigned mainSpan = 0, distanceSpan = 0;
  for (const Pm2Token& c : coded) {
    // Counts go to the point whose tables will be in force at the token, so a table that serves
    // several segments is built from the tokens of them all.
    if (sendsMain(c.segment))
      mainSpan = c.segment;
    if (sendsDistances(c.segment))
      distanceSpan = c.segment;
    auto& m = mainFreq[mainSpan];
    m.resize(31, 0);
    ++m[c.symbol];
    auto& d = distanceFreq[distanceSpan];
    d.resize(pm2DistanceSymbols(distanceSpan), 0);
    if (c.distanceSymbol >= 0) {
      if (static_cast<size_t>(c.distanceSymbol) >= d.size())
        throw std::logic_error("distance out of reach");
      ++d[static_cast<size_t>(c.distanceSymbol)];
    }
  }
  std::map<unsigned, Pm2Table> mainTables, distanceTables;
  for (const auto& [k, f] : mainFreq)
    mainTables[k] = pm2Table(f);
  for (const auto& [k, f] : distanceFreq)
    distanceTables[k] = pm2Table(f);

  // Pass 2: the bits.
  LhaBitWriter w;
  const Pm2Table* mainTable = nullptr;
  const Pm2Table* distanceTable = nullptr;
  bool needDistances = false;
  int segment = -1;
  for (const Pm2Token& c : coded) {
    // A token of at most 256 bytes can't step over a segment of 1 KB or more, so the points are
    // met one by one and no flag or table is missed.
    if (static_cast<int>(c.segment) != segment) {
      segment = static_cast<int>(c.segment);
      const unsigned k = c.segment;
      if (k == 0)
        w.put(0, 1);
      const bool main = sendsMain(k);
      if (k >= 3)
        w.put(main ? 1 : 0, 1);
      if (main) {
        mainTable = &mainTables[k];
        // The answer holds until the next main table: if this one has no symbol with a distance
        // code, the points it serves get no distance tables.
        needDistances = putMainTable(w, *mainTable);
      }
      if (sendsDistances(k) && needDistances) {
        distanceTable = &distanceTables[k];
        putDistanceTable(w, *distanceTable, pm2DistanceSymbols(k));
      }
    }
    putCode(w, *mainTable, c.symbol);
    w.put(c.extra, c.extraBits);
    if (c.distanceSymbol >= 0) {
      if (!needDistances || distanceTable == nullptr)
        throw std::logic_error("no distance table");
      putCode(w, *distanceTable, static_cast<unsigned>(c.distanceSymbol));
    }
    w.put(c.distanceBits, c.distanceWidth);
  }
  return w.finish();
}

Bytes pm1Encode(const Bytes& content, const Pm1Options& options) {
  const std::vector<Token> tokens = parse(content, 244, options.matches, pm1Reach);
  const auto rangeCodes = pm1RangeCodes(options.rankTree);
  LhaBitWriter w;
  w.put(options.rankTree, 5);
  Recency recency;
  size_t i = 0;
  while (i < tokens.size()) {
    if (tokens[i].length != 0) {
      // A copy on its own.
      w.put(0, 1);
      const Token& t = tokens[i++];
      putPm1Copy(w, t.position, t.length, t.distance);
      for (unsigned k = 0; k < t.length; ++k)
        recency.use(content[t.position + k]);
      continue;
    }
    size_t run = 0;
    // A run stops at 216, the most that putRunLength can write; whatever follows such a run starts
    // with a flag bit again, be it a copy or more literals.
    while (i + run < tokens.size() && tokens[i + run].length == 0 && run < 216)
      ++run;
    w.put(1, 1);
    putRunLength(w, static_cast<unsigned>(run));
    for (size_t k = 0; k < run; ++k) {
      const uint8_t b = content[tokens[i + k].position];
      const unsigned rank = recency.rank(b);
      recency.use(b);
      unsigned r = 5;
      while (kPm1RankBase[r] > rank)
        --r;
      const auto code = rangeCodes.find(r);
      if (code == rangeCodes.end())
        throw std::invalid_argument("rank " + std::to_string(rank) + " has no code in rank tree " +
                                    std::to_string(options.rankTree));
      putString(w, code->second);
      w.put(rank - kPm1RankBase[r], kPm1RankBits[r]);
    }
    i += run;
    // A run shorter than the longest is followed by a copy without a flag
    // bit; at the end of the member there is none to send.
    if (run < 216 && i < tokens.size()) {
      const Token& t = tokens[i++];
      putPm1Copy(w, t.position, t.length, t.distance);
      for (unsigned k = 0; k < t.length; ++k)
        recency.use(content[t.position + k]);
    }
  }
  return w.finish();
}

LhaMember pmarcMember(const std::string& method,
                      const std::string& name,
                      const Bytes& content,
                      int level) {
  // A "-pm0-" member keeps the packed bytes made here for "-lh0-"; the other two methods replace
  // them.
  LhaMember m = packedMember("-lh0-", name, content, level);
  m.method = method;
  if (method == "-pm1-")
    m.packed = pm1Encode(content);
  else if (method == "-pm2-")
    m.packed = pm2Encode(content);
  else if (method != "-pm0-")
    throw std::invalid_argument("no PMarc encoder for " + method);
  return m;
}

}  // namespace testing_support
