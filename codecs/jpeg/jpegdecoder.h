// The JPEG decoder of Mosket, built as a component that the TIFF filter
// (JPEG-compressed strips and tiles) links as well. One JpegDecoder serves one
// exported call; every working buffer comes from its BlockPool and goes with
// it. Steps record a failure in `error` and go on to a safe stopping point.
#pragma once

#include <cstdint>
#include <cstring>

#include "dibplugin.h"
#include "imagefilter.h"
#include "pool.h"
#include "stream.h"

namespace jpeg {

enum ColourInterpretation : uint16_t {
  ColourNone = 0,
  ColourGrey = 1,
  ColourRgb = 2,
  ColourYCbCr = 3,
  ColourBlendedRgb = 5,
  // The TIFF variant takes the photometric value itself: 1 grey, 2 RGB,
  // 5 separated (CMYK), 6 YCbCr.
  ColourTiffSeparated = 5,
  ColourTiffYCbCr = 6,
};

enum UpsampleMethod : uint8_t {
  UpsampleCopy = 0,
  UpsampleH2V1 = 1,
  UpsampleH2V2 = 2,
  UpsampleReplicate = 3,
};

// 64 factors in zig-zag order, as the segment stores them.
struct QuantTable {
  uint16_t factors[64];
};

// A Huffman table as read (counts, values) and its decoding tables. Codes of
// up to 8 bits are found with one look-up on the next 8 bits of input; longer
// ones by searching maxCode from length 9. lookLimit is kept in 32 bits, so a
// table whose short codes fill the whole code space still decodes them.
struct HuffmanTable {
  uint8_t counts[17];
  uint8_t values[256];
  uint8_t lookValue[256];
  uint8_t lookLength[256];
  int32_t minCode[17];
  int32_t maxCode[18];  // first 16-bit window beyond the codes of a length; -1: none
  int32_t valueIndex[17];
  uint32_t lookLimit;   // every window below it starts with a code of <= 8 bits
  // AC symbols with a nonzero size whose code and extra bits together take
  // at most kFastBits: indexed by the next kFastBits bits, the value already
  // sign-extended (bits 16-31), the run (bits 8-11) and the bits used (bits
  // 0-4); 0 for everything else, which takes the ordinary route.
  static constexpr int kFastBits = 10;
  int32_t fastAc[1 << kFastBits];
  // The full-size decoder's one-step look-up, indexed by the next
  // kLookBits bits: every symbol whose code fits in them (see deriveLookup
  // for the layout); 0 where the code is longer or bad.
  static constexpr int kLookBits = 11;
  int32_t lookup[1 << kLookBits];
};

// Fills the decoding tables. False when the counts describe more codes than
// a length can hold (the canonical codes would overflow): such a table
// cannot be decoded safely.
bool deriveTable(HuffmanTable& table);
// The fastAc entries of an AC table whose decoding tables are derived.
void deriveFastAc(HuffmanTable& table);
// The lookup entries of a DC or an AC table whose decoding tables (and, for
// AC, fastAc) are derived. An entry holds the bits its first step uses
// (bits 0-4: the code's length, plus the extra bits where kLookValue is set
// and kLookCheck is not), the extra bits' count (5-8: the category of DC,
// the size of AC, 0 where decodeMcu reads none), the AC run (9-12), and
// flags: kLookEnd, the symbol ends the block; kLookCheck, decodeMcu checks
// for a refill between the code and the extra bits; kLookValue, the extra
// bits fit in the look-up and bits 16-31 hold their value, sign-extended.
constexpr int32_t kLookEnd = 1 << 13, kLookCheck = 1 << 14, kLookValue = 1 << 15;
void deriveLookup(HuffmanTable& table, bool ac);

struct JpegComponent {
  uint16_t id;
  uint16_t index;
  uint16_t h, v;
  uint16_t quantTable;
  uint16_t dcTable, acTable;
  int32_t sampleWidth, sampleHeight;
  uint16_t mcuWidth, mcuHeight, mcuBlocks;
  int32_t paddedWidth, paddedHeight;
};

// The bit reader over the call's input stream.
//
// bitBuffer holds the unused bits left-aligned (the next bit is bit 63);
// bitCount says how many are valid. A byte 0xFF is always followed by one
// byte that is dropped (the stuffed zero, or a marker's code, whose 0xFF
// then enters the bits). Past the end of the data the stream gives 0 bytes,
// so the reader delivers 0 bits.
//
// Bytes are taken several at a time while at least 8 lie in the stream's
// current fill; otherwise one at a time, and only when fewer than 16 bits
// are left. The stream therefore meets the end of the data at exactly the
// fill at which a reader that keeps 16 to 31 bits, a byte at a time, would
// meet it, and `align` gives back every whole byte not used, so the stream's
// position and status never depend on how far ahead the reader looked.
//
// pastEnd counts the zero bits taken in from beyond the end of the data
// since the last attach or align; they always sit behind every real bit, so
// the reader has used some of them once bitCount has fallen below pastEnd.
// That is how a decoder tells the blocks the data covered from those it
// decoded out of nothing.
class JpegBitStream {
 public:
  void attach(frame::InputStream* stream) {
    stream_ = stream;
    bitBuffer = 0;
    bitCount = 0;
    pastEnd = 0;
  }
  frame::InputStream& stream() { return *stream_; }

  void fillBits() {
    if (bitCount < 16) refill();
  }
  void dropBits(int n) {
    bitBuffer <<= n;
    bitCount -= n;
  }
  // The next n bits, n = 1 to 16.
  uint32_t getBits(int n) {
    fillBits();
    uint32_t v = static_cast<uint32_t>(bitBuffer >> (64 - n));
    dropBits(n);
    return v;
  }
  uint32_t peek16() const { return static_cast<uint32_t>(bitBuffer >> 48); }

  // Gives back to the stream every whole byte still held that came from it
  // (none of the zeros from beyond its end) and clears the bits.
  void align();

  // Some of the bits used so far lie beyond the end of the data.
  bool exhausted() const { return bitCount < pastEnd; }

  // Brings bitCount to at least 16.
  void refill() {
    if (!refillAhead()) refillBytes();
  }

  // The several-bytes step of refill alone, taken early: it never reads
  // beyond the stream's current fill, so it cannot change when the stream
  // meets the end of the data (that happens only in refill's byte-at-a-time
  // step, at a point where fewer than 16 bits are held, whatever was taken
  // before). False, having done nothing, when fewer than 8 bytes are
  // buffered or a byte 0xFF is among those it would take (those go one at
  // a time).
  bool refillAhead() {
    frame::InputStream& s = *stream_;
    if (s.bufferedCount() < 8) return false;
    uint64_t word;
    std::memcpy(&word, s.buffered(), 8);
    word = __builtin_bswap64(word);
    const int bytes = (64 - bitCount) >> 3;
    const uint64_t unused = bytes < 8 ? (uint64_t{1} << (64 - 8 * bytes)) - 1 : 0;
    const uint64_t x = ~word | unused;
    if (((x - 0x0101010101010101ull) & ~x & 0x8080808080808080ull) != 0) return false;
    bitBuffer |= (word & ~unused) >> bitCount;
    bitCount += 8 * bytes;
    s.skipBuffered(bytes);
    return true;
  }

  uint64_t bitBuffer = 0;
  int bitCount = 0;
  int pastEnd = 0;

 private:
  void refillBytes();
  frame::InputStream* stream_ = nullptr;
};

struct JpegDecoder;
struct ArithmeticDecoder;

// The coefficients of one frame component for frames that are not decoded
// row by row (progressive, arithmetic-coded, or with components in separate
// scans): every block of the component, in rows of blocksWide blocks of 64
// values in natural order, the blocks past the picture's edge included. The
// output pass dequantises them with `quant` (natural order), the table the
// component had at its first scan.
struct CoefficientPlane {
  int16_t* blocks = nullptr;
  int32_t blockValues = 64;  // 16-bit values a block takes: 64, or 8 compact
  int32_t blocksWide = 0, blocksHigh = 0;
  uint16_t quant[64] = {};
  bool quantLatched = false;
};

// Per scan component: its working rows (coefficient rows,
// sample rows with their two row lists, colour rows).
struct ScanRows {
  int16_t* coefficients = nullptr;  // mcuHeight rows of blocksPerRow blocks of 64
  int32_t blocksPerRow = 0;
  uint8_t** lists[2] = {nullptr, nullptr};  // (M + 2) * v row pointers each
  uint8_t** colour = nullptr;               // rowsPerPass row pointers; none for UpsampleCopy
  UpsampleMethod method = UpsampleCopy;
};

struct JpegDecoder {
  JpegDecoder() = default;
  ~JpegDecoder() {
    releasePlanes();
    frame::BlockPool::releaseAll(pool);
  }
  JpegDecoder(const JpegDecoder&) = delete;
  JpegDecoder& operator=(const JpegDecoder&) = delete;

  frame::BlockPool* pool = nullptr;
  JpegBitStream bits;
  int32_t imageWidth = 0;   // 1 to 32,767 once the frame header is read
  int32_t imageHeight = 0;
  // The frame's own size, which the preview's reduced sizes leave alone.
  int32_t frameWidth = 0, frameHeight = 0;
  // Output: the start of the bitmap row that convertRows fills next, and
  // the distance from the end of a row's pixels back to the start of the
  // next row it fills.
  uint8_t* outputRow = nullptr;
  int64_t outputRowStep = 0;
  int16_t error = 0;
  uint16_t colourInterpretation = ColourNone;
  uint16_t rowsPerPass = 0;
  bool adobeSeen = false;
  uint8_t adobeTransform = 0;
  uint16_t xDensity = 1, yDensity = 1;
  uint16_t componentCount = 0;
  uint8_t frameMarker = 0;  // C0, C1, C2, C9 or CA
  uint8_t precision = 8;
  bool dataEnded = false;  // the marker search met the end of the data
  // The message box of a bad Huffman code; the TIFF variant shows none.
  bool reportBadCode = true;
  // The TIFF variant (JPEG-compressed strips and tiles): colourInterpretation
  // is the TIFF photometric value, checkFrame takes the colour tables as
  // given (made once for the module), progress is reported before every MCU
  // row and the stream's status is not checked. Only outputWidth pixels of
  // each row and outputRows rows are converted (0: the whole frame).
  bool tiffSegment = false;
  int32_t outputWidth = 0;
  int32_t outputRows = 0;
  QuantTable* quantTables[4] = {};
  HuffmanTable* dcTables[4] = {};
  HuffmanTable* acTables[4] = {};
  uint16_t restartInterval = 0;
  uint16_t maxH = 1, maxV = 1;
  const uint8_t* rangeLimit = nullptr;  // points at the entry of value 0
  JpegComponent* components = nullptr;
  uint16_t scanComponentCount = 0;
  JpegComponent* scanComponents[4] = {};
  int32_t mcusPerRow = 0;
  int32_t mcuRows = 0;
  uint16_t blocksInMcu = 0;
  uint16_t mcuMembership[10] = {};
  int16_t lastDc[4] = {};
  uint16_t restartsToGo = 0;
  uint16_t nextRestart = 0;
  // The scan's spectral selection and successive approximation.
  uint8_t spectralStart = 0, spectralEnd = 63, approxHigh = 0, approxLow = 0;
  // Arithmetic-coding conditioning per table: the DC bounds L and U, and the
  // AC limit Kx.
  uint8_t dcLower[4] = {0, 0, 0, 0}, dcUpper[4] = {1, 1, 1, 1}, acLimit[4] = {5, 5, 5, 5};
  const int16_t* crToRed = nullptr;
  const int16_t* cbToBlue = nullptr;
  const int32_t* crToGreen = nullptr;
  const int32_t* cbToGreen = nullptr;

  // Working rows of the decode.
  ScanRows rows[4];
  uint8_t* neutralRow = nullptr;  // 128s: colour rows of components the scan lacks
  int32_t colourWidth = 0;        // samples per colour row
  int convertList = 0;            // the list whose UpsampleCopy rows convertRows reads
  int16_t* upsampleSums = nullptr;  // one row of vertical sums of UpsampleH2V2

  // Frames decoded scan by scan into coefficient planes (frame component
  // order), all in one platform block; the output pass then reads the
  // planes instead of the entropy-coded data.
  CoefficientPlane planes[4];
  uint16_t planeHandle = 0;
  bool fromPlanes = false;
  bool planesDequantised = false;  // sequential Huffman scans store them so
  uint32_t eobRun = 0;             // progressive Huffman AC scans
  ArithmeticDecoder* arithmetic = nullptr;
  // The preview's working coefficient blocks hold only the four that it
  // reads (and zeros): entropy-decoded with the skip tables (one per AC
  // table number, from the pool), or loaded from reduced planes.
  bool reducedBlocks = false;
  uint16_t* skipTables[4] = {};
  int32_t* dcSkipTables[4] = {};  // see deriveDcSkipTable
  // The preview of a progressive Huffman frame keeps compact planes: per
  // block the values at zig-zag positions 0, 1, 2 and 4 and a mask of the
  // positions whose value is not 0 (see compactBlock).
  bool compactPlanes = false;
  // Tests: only the plain reference routes, which the fast ones must match.
  bool plainRoutes = false;
  // Frames decoded scan by scan whose first scan the data did not complete:
  // the first MCU row of the output pass it did not wholly reach, and how
  // many MCUs of that row it did; the output pass stops there.
  int32_t coverRow = INT32_MAX;
  int32_t coverMcus = 0;
  // Where a scan that the data ended stopped: its MCU (or block) row and
  // the MCUs of that row it decoded.
  int32_t scanStopRow = 0, scanStopColumn = 0;
  // Progress of the output pass: reported as (progressOffset + done,
  // progressTotal); a total of 0 means (done, mcuRows).
  int16_t progressOffset = 0, progressTotal = 0;

  void releasePlanes();
};

// Creates the pool (released with the decoder); ResultNoMemory when it
// cannot be had.
int16_t createDecoder(JpegDecoder& decoder, frame::InputStream* stream);

// --- markers and headers
int16_t readFrameHeader(JpegDecoder& decoder, uint16_t* commentHandle);
// An abbreviated stream of tables only (SOI, DQT, DHT, ..., EOI), as TIFF's
// JPEGTables holds them: they stay in the decoder for the stream read next,
// which may leave them out. ResultBrokenData for anything else.
int16_t readTables(JpegDecoder& decoder);
// 1 when the next scan header has been read; 0 otherwise, with `error` set
// to the stream's status when the data ended during the search.
int readScanHeader(JpegDecoder& decoder);
// 0 when the data ends before a marker.
uint8_t nextMarker(JpegDecoder& decoder);
// The same search from where the stream stands, without the bit reader's
// align: the marker code after the next 0xFF that is not a stuffed 0xFF 00,
// or 0 at the end of the data.
uint8_t searchMarker(frame::InputStream& stream);
void checkFrame(JpegDecoder& decoder);
// Only 8-bit samples are decoded.
bool isDecodableFrame(const JpegDecoder& decoder);
// Frames that are not decoded row by row from their first scan:
// progressive, arithmetic-coded, or a first scan without every component.
bool needsCoefficientPlanes(const JpegDecoder& decoder);

// --- entropy decoding
void startScan(JpegDecoder& decoder);
void setUpScan(JpegDecoder& decoder, int unit);
// Decodes one MCU row into the scan components' coefficient rows (cleared
// first). The result is the number of MCUs the data covered: all of them,
// unless the data ended inside the row; then the MCU in which it ended is
// cleared again and the rest of the row is not decoded.
int32_t decodeMcuRow(JpegDecoder& decoder);
int decodeSymbol(JpegDecoder& decoder, const HuffmanTable& table);
// One MCU of a sequential Huffman scan into `blocksInMcu` blocks, which must
// hold no coefficients the scan names; dequantised on the fly.
void decodeMcu(JpegDecoder& decoder, int16_t* const* blocks);
// The same MCU through the lookup tables: the same bits used, the same
// refill checks, the same coefficients.
void decodeMcuFast(JpegDecoder& decoder, int16_t* const* blocks);
// The preview's skip tables: indexed by the next kSkipBits bits, the AC
// symbols (code and extra bits) that these bits hold in whole, as many as
// fit: bits 0-3 the bits used, 4-7 the bits used before the last point at
// which decodeMcu checks for a refill, 8-14 the zig-zag positions they
// advance (a block-ending symbol counts one), bit 15 set when the last
// ends the block; 0 when the first symbol does not fit.
constexpr int kSkipBits = 12;
void deriveSkipTable(const HuffmanTable& table, uint16_t* skip);
// The DC difference of the preview in one look-up of the next kFastBits
// bits, where code and extra bits fit: bits 0-4 the bits used, 5-9 the
// bits used before decodeMcu's refill check for the extra bits (0: none),
// 16-31 the difference; 0 otherwise.
void deriveDcSkipTable(const HuffmanTable& table, int32_t* skip);
// A skip table for the DC and AC tables of every scan component; false when the
// pool cannot supply one (the plain route is then taken).
bool prepareSkipTables(JpegDecoder& decoder);
// decodeMcu for the preview: the same bits used, the same coefficients at
// natural positions 0, 1, 8 and 9; no other position is written.
void decodeMcuReduced(JpegDecoder& decoder, int16_t* const* blocks);
// Finds the restart marker at an interval's end (resynchronising with a
// wrong one) and moves nextRestart on; the caller resets its own state.
void findRestartMarker(JpegDecoder& decoder);

// --- transform
// Two passes, rows then columns; the samples less 128, bit for bit.
void inverseTransform(const int16_t* block, int16_t* workspace);
// The 2 x 2 samples less 128 of the preview: top left, top right, bottom
// left, bottom right.
inline void reducedTransform(const int16_t* block, int16_t* out) {
  const int16_t c00 = block[0], c01 = block[1], c10 = block[8], c11 = block[9];
  auto sum = [](int a, int b, int c, int d) {
    return static_cast<int16_t>(static_cast<int16_t>(a + b + c + d + 4) >> 3);
  };
  out[0] = sum(c00, c01, c10, c11);
  out[1] = sum(c00, -c01, c10, -c11);
  out[2] = sum(c00, c01, -c10, -c11);
  out[3] = sum(c00, -c01, -c10, c11);
}
// The samples of one block, range-limited, into rows out[0 ... 7] at
// `column`: the plain route and the same eight rows at a time with AVX2
// (only where haveAvx2()).
void storeBlock(const int16_t* block, uint8_t* const* out, int32_t column);
void inverseTransformRowsAvx2(const int16_t* block, uint8_t* const* out, int32_t column);
// The same samples as storeBlockRows gives them (a block with only its DC
// coefficient stored flat), and the block cleared to zeros, with AVX2.
void storeClearedBlockAvx2(int16_t* block, uint8_t* const* out, int32_t column);
bool haveAvx2();
void makeRangeLimit(JpegDecoder& decoder);
// clamp(t + 128) into 0 ... 255 for any 16-bit t.
inline uint8_t rangeLimited(int16_t t) {
  int v = t + 128;
  return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
}

// --- upsampling and colour
void buildColourTables(int16_t* crToRed, int16_t* cbToBlue, int32_t* crToGreen, int32_t* cbToGreen);
bool chooseUpsampling(JpegDecoder& decoder);
void upsampleGroup(JpegDecoder& decoder, int list, int above, int current, int below, int target);
void convertRows(JpegDecoder& decoder, int count);
// Plain-route YCbCr conversion through the four tables, and the route
// convertRows takes; the same bytes (blue, green, red) for every input.
void convertYCbCrByTables(const JpegDecoder& decoder, const uint8_t* y, const uint8_t* cb,
                          const uint8_t* cr, int32_t n, uint8_t* out);
void convertYCbCrFast(const uint8_t* y, const uint8_t* cb, const uint8_t* cr, int32_t n, uint8_t* out);
// The same sixteen pixels at a time, only where haveAvx2().
void convertYCbCrAvx2(const uint8_t* y, const uint8_t* cb, const uint8_t* cr, int32_t n, uint8_t* out);

// --- assembly
// The decode of all MCU rows with unit 8 (full size) or 2 (the preview).
void decodePicture(JpegDecoder& decoder, int unit, const frame::Progress& progress);

// --- frames decoded scan by scan
// Every scan into the coefficient planes, then the output pass of
// decodePicture over them. Progress runs over the scans (by the share of the
// data read) and then over the output pass.
void decodeCoefficientPicture(JpegDecoder& decoder, int unit, const frame::Progress& progress);
// The output pass's MCU row `row` from the planes into the scan components'
// coefficient rows (all zero beforehand), dequantised. The result is the
// number of MCUs of the row the scans reached (coverRow, coverMcus).
int32_t loadMcuRow(JpegDecoder& decoder, int32_t row);

// What the pool of one decode holds, for the benchmark's memory figure.
uint32_t poolBytes(const frame::BlockPool* pool);

}  // namespace jpeg
