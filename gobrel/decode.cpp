// Pixel decoding. The picture is one sequence of pixels, row after row from
// the top, preceded by two virtual rows holding the first two colours c1, c2
// alternately (c1 at even positions). Pairs of pixels are written along the
// sequence, ignoring row ends; each step copies a run of pairs from a fixed
// distance back, or, when the same position code comes twice running, codes
// pairs colour by colour.
//
// One decoder serves both depths and every width: it works on the sequence
// itself, one byte a pixel, in a window of the last rows, and packs finished
// rows into the pixel block (bottom-up, two pixels a byte at 4 bits, each row
// twice when rows are doubled) every 16 rows, where progress is reported.
// Copies are then plain forward byte copies at a constant distance, the same
// at every place in a row and at both depths.
#include <algorithm>
#include <bit>
#include <cstring>
#include <new>

#include "codes.h"
#include "pi.h"

namespace gobrel {
namespace {

constexpr unsigned kNoPosition = 5;
constexpr uint32_t kProgressRows = 16;

// Four made-up pixels before the virtual rows, continuing their pattern:
// at widths below 2 a position-0 copy at the first pair reaches that far.
constexpr size_t kLead = 4;

// A fixed platform block for working memory, freed on every path.
class WorkingBlock {
 public:
  WorkingBlock() = default;
  ~WorkingBlock() {
    if (handle_ == 0) return;
    if (data_ != nullptr) GlobalUnlock(handle_);
    GlobalFree(handle_);
  }
  WorkingBlock(const WorkingBlock&) = delete;
  WorkingBlock& operator=(const WorkingBlock&) = delete;

  int16_t create(size_t size) {
    if (size > UINT32_MAX) return ResultNoMemory;
    handle_ = GlobalAlloc(GmemFixed, static_cast<uint32_t>(size));
    if (handle_ == 0) return ResultNoMemory;
    data_ = static_cast<uint8_t*>(GlobalLock(handle_));
    return data_ == nullptr ? ResultMemoryError : ResultOk;
  }
  uint8_t* data() const { return data_; }

 private:
  uint16_t handle_ = 0;
  uint8_t* data_ = nullptr;
};

// Writes n pixels at `to` (n even), each a copy of the pixel `distance`
// before it. When the source overlaps the pixels being written the pattern
// of the last `distance` pixels repeats. The pixels are written 8 at a time
// and up to 6 beyond the n may be written too: they lie ahead of the
// decoding and are written again before anything reads them.
inline void copyBack(uint8_t* to, size_t distance, size_t n) {
  const uint8_t* from = to - distance;
  if (n <= 8 && (distance >= 8 || distance == 2 || distance == 4)) {
    // The common short run, without a branch on its distance: the 8 bytes
    // at the source, of which a repeat of the last 2 or 4 pixels keeps its
    // first 2 or 4 (the others may lie at and after `to`, not written yet).
    uint64_t v;
    std::memcpy(&v, from, 8);
    const uint64_t two = (v & 0xFFFF) * 0x0001000100010001;
    const uint64_t four = (v & 0xFFFFFFFF) * 0x0000000100000001;
    v = distance >= 8 ? v : distance == 4 ? four : two;
    std::memcpy(to, &v, 8);
    return;
  }
  if (distance >= 8) {
    // Each 8 bytes read lie before the 8 being written, all written already.
    for (size_t i = 0; i < n; i += 8) std::memcpy(to + i, from + i, 8);
    return;
  }
  if (distance == 2 || distance == 4 || distance == 1) {
    uint64_t pattern;
    if (distance == 1) {
      pattern = uint64_t{0x0101010101010101} * from[0];
    } else if (distance == 2) {
      uint16_t v;
      std::memcpy(&v, from, 2);
      pattern = uint64_t{0x0001000100010001} * v;
    } else {
      uint32_t v;
      std::memcpy(&v, from, 4);
      pattern = uint64_t{0x0000000100000001} * v;
    }
    for (size_t i = 0; i < n; i += 8) std::memcpy(to + i, &pattern, 8);
    return;
  }
  for (size_t i = 0; i < n; ++i) to[i] = from[i];
}

// The pixels that a position-0 copy at `to` repeats, 8 of them: the last
// pair when its two pixels are the same (`distance` 2), else the last two
// pairs (4). Worked out without a branch: the pixels compared have only
// just been decoded, so a branch on them would wait for them and be guessed
// wrong half the time.
inline uint64_t repeatOfLast(const uint8_t* to, size_t& distance) {
  uint16_t two;
  uint32_t four;
  std::memcpy(&two, to - 2, 2);
  std::memcpy(&four, to - 4, 4);
  const bool same = (two & 0xFF) == (two >> 8);
  distance = 4 - 2 * size_t{same};
  const uint64_t mask = 0 - uint64_t{same};
  return (uint64_t{0x0001000100010001} * two & mask) | (uint64_t{0x0000000100000001} * four & ~mask);
}

// The same for a run that an event interrupted, by its distance, 2 or 4.
inline uint64_t repeatOf(const uint8_t* to, size_t distance) {
  uint32_t four;
  std::memcpy(&four, to - 4, 4);
  if (distance == 4) return uint64_t{0x0000000100000001} * four;
  uint16_t two;
  std::memcpy(&two, to - 2, 2);
  return uint64_t{0x0001000100010001} * two;
}

// Pixels a and b at `to`, in one store.
inline void storePair(uint8_t* to, unsigned a, unsigned b) {
  const uint16_t pair = static_cast<uint16_t>(std::endian::native == std::endian::little ? a | b << 8 : a << 8 | b);
  std::memcpy(to, &pair, 2);
}

// Where the decoding of the codes stands when it stops at an event: the
// bit reader, the place of the next pair, the previous position code, and
// what the event interrupted (nothing, a stretch of colour pairs, or a copy
// run with the pairs it still has to write from its distance).
struct PiCodeState {
  enum Mode : uint8_t { kCodes, kPairs, kCopy };
  PiBits bits;
  uint8_t* next;
  unsigned previous = kNoPosition;
  Mode mode = kCodes;
  uint64_t pairsLeft = 0;
  size_t distance = 0;
};

// Decodes codes from `state` on until a pair ends at `eventAt`, and leaves
// there what a later call goes on from. One routine of its own, its state
// in locals, so that all it works with stays in registers: no pixel store
// can be taken for a change to it. `distances` are those of position codes
// 1 to 4 (at index 1 to 4). Wide: all of them 8 or more. Shuffle: colour
// rows are moved with a byte shuffle (shuffleRoute).
template <unsigned Colours, bool Wide, bool Shuffle>
[[gnu::noinline]] void decodeToEvent(PiCodeState& state, uint8_t* eventAt, ColourTable<Colours>& table,
                                     const size_t* distances) {
  PiBits bits = state.bits;
  uint8_t* next = state.next;
  unsigned previous = state.previous;
  uint64_t pairsLeft = state.pairsLeft;
  size_t d = state.distance;
  PiCodeState::Mode mode = PiCodeState::kCodes;
  const PairEntry* const pairs = pairEntries<Colours>();
  const CopyEntry* const copies = copyEntries();
  unsigned last;  // the colour before the next, 0 to 255
  unsigned goOn;
  uint64_t pattern;

  if (state.mode == PiCodeState::kPairs) goto colourPairs;
  if (state.mode == PiCodeState::kCopy) {
    if (Wide && d < 8) {
      pattern = repeatOf(next, d);
      goto repeatRun;
    }
    goto copyRun;
  }
  for (;;) {
    {
      bits.ensure(8);
      const CopyEntry& c = copies[bits.peek(8)];
      if (c.position == previous) {
        // The same position code twice: colour pairs, while their
        // continuation bits say so.
        bits.skip(c.positionLength);
        previous = kNoPosition;
        // Enough bits for the first few pairs, so that the test for more
        // within the stretch seldom finds too few.
        bits.fill();
        goto colourPairs;
      }
      previous = c.position;
      if (c.length != 0) {
        bits.skip(c.length);
        pairsLeft = c.run;
      } else {
        bits.skip(c.positionLength);
        pairsLeft = readRunLength(bits);
      }
      if (c.position == 0) {
        pattern = repeatOfLast(next, d);
        goto repeatRun;
      }
      d = distances[c.position];
      goto copyRun;
    }

  colourPairs:
    last = next[-1];
    do {
      bits.ensure(kPairBits);
      const PairEntry e = pairs[bits.peek(kPairBits)];
      unsigned a, b;
      if (e.length() != 0) {
        bits.skip(e.shift());
        a = table.template takeFrontOf<Shuffle>(last, e.first());
        b = table.template takeFrontOf<Shuffle>(a, e.second());
        goOn = e.more();
      } else {
        a = table.take(last, readColourCode<Colours>(bits));
        b = table.take(a, readColourCode<Colours>(bits));
        goOn = bits.bit();
      }
      storePair(next, a, b);
      next += 2;
      last = b;
      if (next == eventAt) {
        mode = goOn ? PiCodeState::kPairs : PiCodeState::kCodes;
        goto event;
      }
    } while (goOn);
    continue;

  repeatRun:
    {
      const size_t room = static_cast<size_t>(eventAt - next);
      const size_t n = pairsLeft >= room / 2 ? room : static_cast<size_t>(pairsLeft) * 2;
      // n is at least 2; most runs are one pair.
      std::memcpy(next, &pattern, 8);
      for (size_t i = 8; i < n; i += 8) std::memcpy(next + i, &pattern, 8);
      next += n;
      pairsLeft -= n / 2;
      if (next == eventAt) {
        mode = pairsLeft != 0 ? PiCodeState::kCopy : PiCodeState::kCodes;
        goto event;
      }
      continue;
    }

  copyRun:
    for (;;) {
      const size_t room = static_cast<size_t>(eventAt - next);
      const size_t n = pairsLeft >= room / 2 ? room : static_cast<size_t>(pairsLeft) * 2;
      if constexpr (Wide) {
        // Each 8 bytes read lie before the 8 being written, all written
        // already. n is at least 2; most runs are one pair.
        std::memcpy(next, next - d, 8);
        for (size_t i = 8; i < n; i += 8) std::memcpy(next + i, next + i - d, 8);
      } else {
        copyBack(next, d, n);
      }
      next += n;
      pairsLeft -= n / 2;
      if (next == eventAt) {
        mode = pairsLeft != 0 ? PiCodeState::kCopy : PiCodeState::kCodes;
        goto event;
      }
      if (pairsLeft == 0) break;
    }
  }

event:
  state.bits = bits;
  state.next = next;
  state.previous = previous;
  state.mode = mode;
  state.pairsLeft = pairsLeft;
  state.distance = d;
}

class PiDecoder {
 public:
  PiDecoder(const PiHeader& pi, frame::BitStream& in, const frame::Progress& progress)
      : bits_(in),
        progress_(progress),
        width_(pi.width),
        height_(pi.height),
        depth_(pi.bitsPerPixel),
        colours_(1u << pi.bitsPerPixel),
        doubled_(pi.doubleRows != 0),
        rowSize_(frame::rowBytes(pi.width, pi.bitsPerPixel)),
        stride_(doubled_ ? 2 * rowSize_ : rowSize_),
        // At width 1 "one row up, one to the right" names the pixel being
        // written; it takes the pixel before it instead.
        distances_{0, width_, 2 * size_t{width_}, width_ > 1 ? width_ - 1 : 1, size_t{width_} + 1} {}

  int16_t run(frame::PictureBlocks& out);

 private:
  enum class Event { Continue, Complete, Cancel };

  // A colour code read and looked up in the row of the previous colour; the
  // inner loop has the number of colours fixed when compiling.
  uint8_t takeColour(unsigned previous) {
    return colours_ == 16 ? small_.take(previous, readColourCode16(bits_))
                          : large_->take(previous, readColourCode256(bits_));
  }
  void packRow(const uint8_t* pixels, uint32_t line);
  Event reachEvent();
  bool report(uint32_t rows) const;
  void scheduleEvent();
  template <unsigned Colours>
  ColourTable<Colours>& colourTable() {
    if constexpr (Colours == 16)
      return small_;
    else
      return *large_;
  }
  template <unsigned Colours>
  bool decodePixels();

  PiBits bits_;
  const frame::Progress& progress_;
  const uint32_t width_, height_, depth_, colours_;
  const bool doubled_;
  const size_t rowSize_, stride_;
  const size_t distances_[5];  // of the position codes; 0's is chosen per run

  uint8_t* block_ = nullptr;  // the pixel block, h + 2 lines of stride_
  ColourTable<16> small_;
  ColourTable<256>* large_ = nullptr;  // in a 64 KB block
  uint8_t* window_ = nullptr;  // the last part of the pixel sequence
  size_t windowSize_ = 0;
  uint8_t* next_ = nullptr;     // the next pixel to write, always a pair start
  uint8_t* eventAt_ = nullptr;  // the end of the pair that completes eventRow_
  uint8_t* rowStart_ = nullptr;  // the first pixel of row rowsDone_
  uint32_t rowsDone_ = 0;       // rows packed into the block
  uint32_t eventRow_ = 0;
};

// Row pixels, one a byte, into line `line` of the block; the padding is 0.
void PiDecoder::packRow(const uint8_t* pixels, uint32_t line) {
  uint8_t* to = block_ + line * stride_;
  size_t used;
  if (depth_ == 8) {
    std::memcpy(to, pixels, width_);
    used = width_;
  } else {
    const uint32_t pairs = width_ / 2;
    for (uint32_t i = 0; i < pairs; ++i)
      to[i] = static_cast<uint8_t>(pixels[2 * i] << 4 | pixels[2 * i + 1]);
    used = pairs;
    if (width_ & 1) to[used++] = static_cast<uint8_t>(pixels[width_ - 1] << 4);
  }
  std::memset(to + used, 0, rowSize_ - used);
  if (doubled_) std::memcpy(to + rowSize_, to, rowSize_);
}

// Progress counts stored rows; above 32,767 rows both numbers are halved so
// that they stay within the callback's signed 16-bit arguments.
bool PiDecoder::report(uint32_t rows) const {
  const int shift = height_ > INT16_MAX ? 1 : 0;
  return progress_.report(static_cast<int16_t>(rows >> shift), static_cast<int16_t>(height_ >> shift));
}

// Rows are counted where they matter: every 16th row, for progress, and the
// last. The pair that writes a row's last pixel completes it; with odd
// widths it may also hold the first pixel of the next row. Events after the
// first fall on multiples of 16 rows, whose first pixel is a pair start, so
// every event lies at least one pair ahead.
void PiDecoder::scheduleEvent() {
  eventRow_ = std::min(height_, (rowsDone_ / kProgressRows + 1) * kProgressRows);
  const uint8_t* rowEnd = rowStart_ + size_t{eventRow_ - rowsDone_} * width_;
  eventAt_ = next_ + ((rowEnd - next_ + 1) & ~ptrdiff_t{1});
}

PiDecoder::Event PiDecoder::reachEvent() {
  for (; rowsDone_ < eventRow_; ++rowsDone_, rowStart_ += width_)
    packRow(rowStart_, height_ - 1 - rowsDone_);
  if (rowsDone_ == height_) return Event::Complete;
  if (report(rowsDone_)) return Event::Cancel;

  // Keep what copies can still reach (two rows and the lead) at the
  // window's start when the rest would not hold the next 16 rows.
  const size_t keep = 2 * size_t{width_} + kLead;
  if (static_cast<size_t>(window_ + windowSize_ - next_) < kProgressRows * size_t{width_} + 2) {
    const uint8_t* from = next_ - keep;
    const size_t shift = static_cast<size_t>(from - window_);
    std::memmove(window_, from, keep);
    next_ -= shift;
    rowStart_ -= shift;
  }
  scheduleEvent();
  return Event::Continue;
}

// True when the picture is complete, false when the caller cancelled.
template <unsigned Colours>
bool PiDecoder::decodePixels() {
  // Positions 1 to 4 copy from 8 or more pixels back from a width of 9 on.
  const bool wide = width_ >= 9;
  using Step = void (*)(PiCodeState&, uint8_t*, ColourTable<Colours>&, const size_t*);
  const Step step = shuffleRoute ? (wide ? decodeToEvent<Colours, true, true> : decodeToEvent<Colours, false, true>)
                                 : (wide ? decodeToEvent<Colours, true, false> : decodeToEvent<Colours, false, false>);
  ColourTable<Colours>& table = colourTable<Colours>();
  PiCodeState state{bits_, next_};
  for (;;) {
    step(state, eventAt_, table, distances_);
    next_ = state.next;
    const Event e = reachEvent();
    if (e != Event::Continue) return e == Event::Complete;
    state.next = next_;
  }
}

int16_t PiDecoder::run(frame::PictureBlocks& out) {
  const uint64_t lines = uint64_t{height_} + 2;
  const uint64_t blockSize = uint64_t{stride_} * lines + 4;
  // A block beyond 32-bit sizes is asked for as size 0, which fails like
  // any allocation: ResultNoMemory with the pixel handle set to 0.
  int16_t result;
  const bool fits = rowSize_ != 0 && blockSize <= UINT32_MAX;
  block_ = out.createBits(fits ? static_cast<uint32_t>(blockSize) : 0, 0, &result);
  if (block_ == nullptr) return result;

  WorkingBlock table;
  if (colours_ == 256) {
    if (table.create(256 * 256) != ResultOk) {
      out.freeBits();
      return ResultNoMemory;
    }
    // A fresh block from the platform's allocator, aligned for any type.
    large_ = new (table.data()) ColourTable<256>;
    large_->init();
  } else {
    small_.init();
  }

  // Two rows and the lead that copies reach back over, 32 rows to decode
  // into, and the pixel beyond the last row that a pair may hold.
  WorkingBlock window;
  // And 8 bytes beyond for the copies that write past their end.
  windowSize_ = kLead + 2 * size_t{width_} + 2 * kProgressRows * width_ + 2;
  result = window.create(windowSize_ + 8);
  if (result != ResultOk) return result;
  window_ = window.data();

  report(0);
  const uint8_t c1 = takeColour(0);
  const uint8_t c2 = takeColour(c1);
  uint8_t* virtualRows = window_ + kLead;
  for (size_t k = 0; k < kLead + 2 * size_t{width_}; ++k) window_[k] = k & 1 ? c2 : c1;
  // Lines h + 1 and h of the block hold the upper and lower virtual row, as
  // a cancelled picture shows them.
  packRow(virtualRows, height_ + 1);
  packRow(virtualRows + width_, height_);

  next_ = rowStart_ = virtualRows + 2 * size_t{width_};
  scheduleEvent();
  const bool complete = colours_ == 16 ? decodePixels<16>() : decodePixels<256>();

  const size_t spare = (complete ? height_ : height_ + 2) * stride_;
  std::memset(block_ + spare, 0, 4);
  if (!complete) {
    // Rows not decoded: the lines below the decoded ones.
    std::memset(block_, 0, size_t{height_ - rowsDone_} * stride_);
    out.unlockBits();
    report(height_);
    return ResultCancelled;
  }
  result = out.resizeBits(static_cast<uint32_t>(stride_ * height_ + 4));
  if (result != ResultOk) return result;
  report(height_);
  return ResultOk;
}

}  // namespace

int16_t decodePi(const PiHeader& pi, frame::BitStream& in, frame::PictureBlocks& out,
                 const frame::Progress& progress) {
  // A picture without pixels describes nothing a host can show.
  if (pi.width == 0 || pi.height == 0) return ResultBrokenData;
  PiDecoder decoder(pi, in, progress);
  return decoder.run(out);
}

}  // namespace gobrel
