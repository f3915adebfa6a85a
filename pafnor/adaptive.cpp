/*
 * Keeps the adaptive Huffman trees in step with the symbols decoded through them, and sets up the
 * fixed position code. A walk from a root yields a symbol; the matching update then climbs from
 * that symbol's leaf, moving each node to the front of its block before raising its count, so that
 * node order stays frequency order. Both trees share the node arrays and one stack of block
 * numbers, which startCharTree refills, so it must run before startPositionTree. When a tree's
 * total reaches 0x8000, its counts are halved and it is rebuilt in place.
 */
#include "adaptive.h"

#include <cstring>

namespace pafnor {

// Block numbers come from a stack; the guards keep a tree in a state the
// format never reaches inside the arrays.
uint16_t AdaptiveTrees::takeBlock() {
  if (avail_ >= kNodes) return 0;
  return freeBlocks_[avail_++];
}

void AdaptiveTrees::giveBlock(uint16_t b) {
  if (avail_ == 0) return;
  freeBlocks_[--avail_] = b;
}

void AdaptiveTrees::startCharTree(unsigned n, unsigned maxMatch) {
  symbols_ = n;
  // With 286 symbols and maxMatch 256 the escape is the last symbol, 285; with 314 and 60 it is
  // 512, which no walk returns.
  escapeCode = n >= maxMatch + 254 ? 512 : n - 1;
  // Every block number is on the stack, so that no tree can take one that
  // was never put there.
  for (unsigned i = 0; i < kNodes; ++i) {
    freeBlocks_[i] = static_cast<uint16_t>(i);
    block_[i] = 0;
  }
  for (unsigned i = 0; i < n; ++i) {
    const unsigned j = 2 * n - 2 - i;
    freq_[j] = 1;
    child_[j] = static_cast<int16_t>(~i);
    leafNode_[i] = static_cast<uint16_t>(j);
    block_[j] = 1;
  }
  // Block 1 already holds the leaves. Block 0 stays off the stack as the mark of nodes outside the
  // trees, so the look at block_[p + 1] in incrementNode ends a block at the tree's last node.
  avail_ = 2;
  leader_[1] = static_cast<uint16_t>(n - 1);
  unsigned i = 2 * n - 2;
  for (int j = static_cast<int>(n) - 2; j >= 0; --j, i -= 2) {
    freq_[j] = static_cast<uint16_t>(freq_[i] + freq_[i - 1]);
    child_[j] = static_cast<int16_t>(i);
    parent_[i] = parent_[i - 1] = static_cast<uint16_t>(j);
    if (freq_[j] == freq_[j + 1]) {
      block_[j] = block_[j + 1];
    } else {
      block_[j] = takeBlock();
    }
    // Overwritten as j falls, so it ends at the block's lowest node number.
    leader_[block_[j]] = static_cast<uint16_t>(j);
  }
}

void AdaptiveTrees::startPositionTree(unsigned dictionaryBits) {
  freq_[kPositionRoot] = 1;
  child_[kPositionRoot] = static_cast<int16_t>(~kPositionBase);
  leafNode_[kPositionBase] = kPositionRoot;
  block_[kPositionRoot] = takeBlock();
  leader_[block_[kPositionRoot]] = kPositionRoot;
  lastPositionNode_ = kPositionRoot;
  positionTotal_ = 0;
  positionLimit_ = uint64_t{1} << dictionaryBits;
  nextGrowth_ = 64;
}

unsigned AdaptiveTrees::walk(BitReader& bits, unsigned root) const {
  int c = child_[root];
  // The tree is the decoder's own and always whole; the bound only keeps a
  // walk finite whatever happens.
  for (unsigned steps = 0; c > 0 && steps < kNodes; ++steps) c = child_[c - static_cast<int>(bits.getBits(1))];
  return c < 0 ? static_cast<unsigned>(~c) : 0;
}

unsigned AdaptiveTrees::incrementNode(unsigned p) {
  const uint16_t b = block_[p];
  const unsigned q = leader_[b];
  if (q != p) {
    // p moves to the front of its block: swap its subtree with the leader's.
    const int r = child_[p], s = child_[q];
    // Only the contents change places: parent_, freq_ and block_ belong to the node numbers and
    // stay, the two frequencies being equal.
    child_[p] = static_cast<int16_t>(s);
    child_[q] = static_cast<int16_t>(r);
    auto attach = [&](int value, unsigned node) {
      if (value >= 0) {
        parent_[value] = parent_[value - 1] = static_cast<uint16_t>(node);
      } else {
        leafNode_[~value] = static_cast<uint16_t>(node);
      }
    };
    attach(s, p);
    attach(r, q);
    p = q;
  } else if (block_[p + 1] != b) {
    // Alone in its block: the block moves with it.
    ++freq_[p];
    if (freq_[p] == freq_[p - 1]) {
      giveBlock(b);
      block_[p] = block_[p - 1];
    }
    return parent_[p];
  }
  // The node at the front leaves its block, so the next one leads; its raised count then either
  // matches the block before it or needs a new one.
  ++leader_[b];
  ++freq_[p];
  if (freq_[p] == freq_[p - 1]) {
    block_[p] = block_[p - 1];
  } else {
    block_[p] = takeBlock();
    leader_[block_[p]] = static_cast<uint16_t>(p);
  }
  return parent_[p];
}

void AdaptiveTrees::updateChar(unsigned s) {
  // Halving before the increment keeps every count within 16 bits. The root is raised here because
  // the loop stops on reaching it.
  if (freq_[0] == 0x8000) rebuildTree(0, 2 * symbols_ - 1);
  ++freq_[0];
  unsigned q = leafNode_[s];
  for (unsigned steps = 0; q != 0 && steps < kNodes; ++steps) q = incrementNode(q);
}

void AdaptiveTrees::updatePosition(unsigned p) {
  if (positionTotal_ == 0x8000) {
    rebuildTree(kPositionRoot, lastPositionNode_ + 1);
    positionTotal_ = freq_[kPositionRoot];
    freq_[kPositionRoot] = 0xFFFF;
  }
  unsigned q = leafNode_[p + kPositionBase];
  for (unsigned steps = 0; q != kPositionRoot && steps < kNodes; ++steps) q = incrementNode(q);
  ++positionTotal_;
}

void AdaptiveTrees::growPositions(uint64_t decodedCount) {
  while (decodedCount > nextGrowth_) {
    addPositionLeaf(static_cast<unsigned>(nextGrowth_ / 64));
    nextGrowth_ += 64;
    // With dictionaryBits 13 the last leaf added is 127, at 8128; the next step, 8192, reaches the
    // limit.
    if (nextGrowth_ >= positionLimit_) nextGrowth_ = UINT32_MAX;
  }
}

void AdaptiveTrees::addPositionLeaf(unsigned p) {
  const unsigned last = lastPositionNode_;
  const unsigned r = last + 1, q = r + 1;
  if (q >= kNodes || p + kPositionBase >= 442) return;
  child_[r] = child_[last];
  // Relies on the last node being a leaf: it has the least count, and an inner node's is the sum
  // of two.
  leafNode_[~child_[r]] = static_cast<uint16_t>(r);
  child_[q] = static_cast<int16_t>(~(p + kPositionBase));
  child_[last] = static_cast<int16_t>(q);
  freq_[r] = freq_[last];
  // Starts at 0 so that updatePosition below raises the new leaf and its ancestors together.
  freq_[q] = 0;
  block_[r] = block_[last];
  if (last == kPositionRoot) {
    // The count goes to r first; 0xFFFF then keeps the root above its children, so none joins its
    // block, and r becomes that block's leader.
    freq_[kPositionRoot] = 0xFFFF;
    ++leader_[block_[kPositionRoot]];
  }
  parent_[r] = parent_[q] = static_cast<uint16_t>(last);
  lastPositionNode_ = q;
  leafNode_[p + kPositionBase] = static_cast<uint16_t>(q);
  block_[q] = takeBlock();
  leader_[block_[q]] = static_cast<uint16_t>(q);
  updatePosition(p);
}

void AdaptiveTrees::rebuildTree(unsigned start, unsigned end) {
  // Collect the leaves in order, halving their frequencies.
  unsigned j = start;
  for (unsigned i = start; i < end; ++i) {
    if (child_[i] < 0) {
      // Rounding up keeps a count of 1 at 1.
      freq_[j] = static_cast<uint16_t>((freq_[i] + 1) / 2);
      child_[j] = child_[i];
      ++j;
    }
    // Only the leader returns the number, so a shared block goes back once.
    if (leader_[block_[i]] == i) giveBlock(block_[i]);
  }
  // Rebuild from the end: pair the two nodes below, and slide the leaves
  // that are at least as frequent as the pair above it.
  int jj = static_cast<int>(j) - 1;
  int i = static_cast<int>(end) - 1;
  int l = static_cast<int>(end) - 2;
  const int s = static_cast<int>(start);
  while (i >= s) {
    while (i >= l && i >= s) {
      freq_[i] = freq_[jj];
      child_[i] = child_[jj];
      --i;
      --jj;
    }
    if (i < s) break;
    const uint16_t f = static_cast<uint16_t>(freq_[l] + freq_[l + 1]);
    int k = s;
    while (k < static_cast<int>(end) && f < freq_[k]) ++k;
    // Leaves no more frequent than the pair go behind its parent. Leaves 3, 2, 1 in five nodes
    // become 6, 3, 3, 2, 1: the pair 2 + 1 makes 3, leaf 3 slides to node 2, and the parent takes
    // node 1.
    while (jj >= k) {
      freq_[i] = freq_[jj];
      child_[i] = child_[jj];
      --i;
      --jj;
    }
    freq_[i] = f;
    child_[i] = static_cast<int16_t>(l + 1);
    --i;
    l -= 2;
  }
  // Renumber parents, leaves and blocks.
  uint16_t f = 0;
  uint16_t b = 0;
  for (unsigned n = start; n < end; ++n) {
    const int c = child_[n];
    if (c < 0) {
      leafNode_[~c] = static_cast<uint16_t>(n);
    } else {
      parent_[c] = parent_[c - 1] = static_cast<uint16_t>(n);
    }
    if (n == start || freq_[n] != f) {
      b = takeBlock();
      block_[n] = b;
      leader_[b] = static_cast<uint16_t>(n);
      f = freq_[n];
    } else {
      block_[n] = b;
    }
  }
}

void fixedPositionLengths(uint8_t* lengths, unsigned symbols, unsigned table) {
  static const uint8_t kTable0[] = {3, 1, 4, 12, 24, 48, 255};
  static const uint8_t kTable1[] = {2, 1, 1, 3, 6, 13, 31, 78, 255};
  const uint8_t* t = table == 0 ? kTable0 : kTable1;
  unsigned length = *t++;
  for (unsigned i = 0; i < symbols; ++i) {
    // A loop, since kTable1 lists symbol 1 twice: its length goes from 2 to 4. The closing 255
    // stops the scan as long as symbols is at most 255.
    while (*t == i) {
      ++length;
      ++t;
    }
    lengths[i] = static_cast<uint8_t>(length);
  }
}

void FixedAdaptiveDecoder::beginDecoding() {
  bits_.initBits();
  trees_.startCharTree(314, 60);
  fixedPositionLengths(t_.smallCodeLength, 64, 0);
  bool empty;
  t_.smallUsable = t_.build(64, t_.smallCodeLength, 8, t_.smallCodeTable, &empty) && !empty;
}

}  // namespace pafnor
