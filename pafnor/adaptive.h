// "-lh1-" and "-lh2-": characters and match lengths through an adaptive
// Huffman tree that is kept in order of non-increasing frequency from the
// root, consecutive nodes of equal frequency forming a block led by the node
// nearest the root. "-lh2-" codes positions through a second adaptive tree
// that gains a leaf for every 64 bytes decoded; "-lh1-" codes them with a
// fixed code (the same as "-lh3-"'s default).
#pragma once

#include "decoder.h"
#include "huffman.h"

namespace pafnor {

// One storage of 884 nodes: the character tree from node 0, the position
// tree from node 628. A leaf's child is the one's complement of its symbol
// (position symbol p stored as p + 314); an inner node's children are child
// (bit 0) and child - 1 (bit 1).
class AdaptiveTrees {
 public:
  static constexpr unsigned kNodes = 884;
  static constexpr unsigned kPositionRoot = 628;
  static constexpr unsigned kPositionBase = 314;

  void startCharTree(unsigned symbols, unsigned maxMatch);
  void startPositionTree(unsigned dictionaryBits);
  // The symbol at the end of the walk from `root`, one bit per step.
  unsigned walk(BitReader& bits, unsigned root) const;
  void updateChar(unsigned symbol);
  void updatePosition(unsigned p);
  // Grows the position tree while the decoded count has passed nextGrowth.
  void growPositions(uint64_t decodedCount);

  unsigned escapeCode = 512;

 private:
  unsigned incrementNode(unsigned p);
  void addPositionLeaf(unsigned p);
  void rebuildTree(unsigned start, unsigned end);
  uint16_t takeBlock();
  void giveBlock(uint16_t b);

  int16_t child_[kNodes] = {};
  uint16_t parent_[kNodes] = {};
  uint16_t block_[kNodes + 1] = {};
  uint16_t leader_[kNodes] = {};
  uint16_t freeBlocks_[kNodes] = {};
  uint16_t leafNode_[442] = {};
  uint16_t freq_[kNodes + 1] = {};
  unsigned symbols_ = 0;
  unsigned avail_ = 0;
  unsigned lastPositionNode_ = kPositionRoot;
  uint16_t positionTotal_ = 0;
  uint64_t positionLimit_ = 0;
  uint64_t nextGrowth_ = 0;
};

class AdaptiveDecoder final : public LhaDecoder {
 public:
  using LhaDecoder::LhaDecoder;
  int16_t extract(frame::MemberOutput& output, const frame::Progress& progress) override {
    return runFrame(*this, output, progress);
  }
  void beginDecoding() {
    bits_.initBits();
    trees_.startCharTree(286, 256);
    trees_.startPositionTree(dictionaryBits_);
  }
  unsigned decodeChar() {
    unsigned c = trees_.walk(bits_, 0);
    trees_.updateChar(c);
    if (c == trees_.escapeCode) c += bits_.getBits(8);
    return c;
  }
  uint32_t decodePosition() {
    trees_.growPositions(decodedCount_);
    const unsigned p = trees_.walk(bits_, AdaptiveTrees::kPositionRoot) - AdaptiveTrees::kPositionBase;
    trees_.updatePosition(p);
    return p * 64 + bits_.getBits(6);
  }

 private:
  AdaptiveTrees trees_;
};

// The fixed position codes: a start length and the symbols at which the
// length grows by one (a symbol listed twice grows it by two).
void fixedPositionLengths(uint8_t* lengths, unsigned symbols, unsigned table);

// Positions through a table of 64 (lh1) or 128 (lh3) symbols, then 6 bits.
inline int decodePositionFixed(const HuffmanTables& t, BitReader& bits, unsigned symbols) {
  const int j = t.decode(bits, t.smallCodeTable, 8, t.smallCodeLength, symbols);
  if (j < 0) return -1;
  return j * 64 + static_cast<int>(bits.getBits(6));
}

class FixedAdaptiveDecoder final : public LhaDecoder {
 public:
  using LhaDecoder::LhaDecoder;
  int16_t extract(frame::MemberOutput& output, const frame::Progress& progress) override {
    return runFrame(*this, output, progress);
  }
  void beginDecoding();
  unsigned decodeChar() {
    const unsigned c = trees_.walk(bits_, 0);
    trees_.updateChar(c);
    return c;
  }
  uint32_t decodePosition() {
    const int p = decodePositionFixed(t_, bits_, 64);
    if (p < 0) decoderStatus_ = ResultBrokenData;
    return p < 0 ? 0 : static_cast<uint32_t>(p);
  }

 private:
  AdaptiveTrees trees_;
  HuffmanTables t_;
};

}  // namespace pafnor
