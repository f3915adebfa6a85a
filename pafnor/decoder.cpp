#include "decoder.h"

#include <algorithm>

namespace pafnor {

uint8_t BitReader::slowByte() {
  sync();
  if (in_ == nullptr) return 0;
  const uint8_t b = in_->readByte();
  if (in_->status != 0) {
    ++overread_;
    return 0;
  }
  chunk_ = next_ = in_->buffered();
  end_ = next_ + in_->bufferedCount();
  return b;
}

LhaDecoder::LhaDecoder(frame::InputStream& in, const LhaHeader& header,
                       const MethodSettings& settings)
    : dictionaryBits_(settings.dictionaryBits),
      lengthOffset_(settings.lengthOffset),
      in_(in),
      originalSize_(header.originalSize),
      crc16_(header.crc16) {
  bits_.attach(in);
}

LhaDecoder::~LhaDecoder() {
  bits_.sync();
  if (dictionaryHandle_ != 0) {
    GlobalUnlock(dictionaryHandle_);
    GlobalFree(dictionaryHandle_);
  }
}

namespace {

// The smallest s for which size >> s fits the callback's 16-bit counts.
unsigned progressShiftFor(uint32_t size) {
  unsigned s = 0;
  while ((size >> s) > 32767) ++s;
  return s;
}

}  // namespace

int16_t LhaDecoder::beginFrame(frame::MemberOutput& output, const frame::Progress& progress) {
  output_ = &output;
  progress_ = progress;
  progressShift_ = progressShiftFor(originalSize_);
  total_ = static_cast<int16_t>(originalSize_ >> progressShift_);
  dictionarySize_ = uint32_t{1} << dictionaryBits_;
  dictionaryHandle_ = GlobalAlloc(GmemMoveable | GmemZeroInit, dictionarySize_);
  if (dictionaryHandle_ == 0) return ResultNoMemory;
  dictionary_ = static_cast<uint8_t*>(GlobalLock(dictionaryHandle_));
  if (dictionary_ == nullptr) {
    GlobalFree(dictionaryHandle_);
    dictionaryHandle_ = 0;
    return ResultMemoryError;
  }
  std::memset(dictionary_, ' ', dictionarySize_);
  dictionaryPos_ = 0;
  decodedCount_ = 0;
  progress_.report(0, total_);
  return ResultOk;
}

void LhaDecoder::emit(uint32_t count) {
  crc_ = crc16Update(crc_, dictionary_, count);
  if (output_->toFile()) {
    if (!writeFailed_ && !output_->write(dictionary_, count)) writeFailed_ = true;
  } else {
    const uint32_t room = output_->size() - std::min(written_, output_->size());
    std::memcpy(output_->memory() + written_, dictionary_, std::min(count, room));
  }
  written_ += count;
}

bool LhaDecoder::flush() {
  emit(dictionarySize_);
  dictionaryPos_ = 0;
  if (writeFailed_) {
    decoderStatus_ = ResultWriteError;
    return false;
  }
  if (bits_.usedPastEnd() > kOverreadLimit) {
    decoderStatus_ = ResultBrokenData;
    return false;
  }
  // A match cut at the end counts in full in decodedCount; the callback is
  // never told more than the total.
  const uint64_t done = std::min<uint64_t>(decodedCount_, originalSize_);
  if (progress_.report(static_cast<int16_t>(done >> progressShift_), total_)) {
    decoderStatus_ = ResultCancelled;
    return false;
  }
  return true;
}

bool LhaDecoder::copyMatch(uint32_t distanceLess1, uint32_t length) {
  const uint32_t mask = dictionarySize_ - 1;
  uint32_t from = (dictionaryPos_ - distanceLess1 - 1) & mask;
  // Most matches neither wrap nor fill the dictionary and read bytes 8 or
  // more behind the target (in the dictionary: a distance past its size
  // wraps round), or ahead of all of it: they are copied in
  // 8-byte (or 4-byte) pieces, the last piece ending at the match's end and
  // overlapping the one before. No piece reads a byte this copy has still
  // to write, so the result is the format's byte-by-byte copy, and nothing
  // past the match is touched (those bytes are the oldest history).
  if (dictionaryPos_ + length < dictionarySize_ && from + length <= dictionarySize_ &&
      ((from < dictionaryPos_ && dictionaryPos_ - from >= 8) || from >= dictionaryPos_ + length)) {
    uint8_t* to = dictionary_ + dictionaryPos_;
    const uint8_t* src = dictionary_ + from;
    auto piece8 = [&](uint32_t at) {
      uint64_t v;
      std::memcpy(&v, src + at, 8);
      std::memcpy(to + at, &v, 8);
    };
    auto piece4 = [&](uint32_t at) {
      uint32_t v;
      std::memcpy(&v, src + at, 4);
      std::memcpy(to + at, &v, 4);
    };
    if (length >= 8) {
      for (uint32_t i = 0; i + 8 <= length; i += 8) piece8(i);
      piece8(length - 8);
    } else if (length >= 4) {
      piece4(0);
      piece4(length - 4);
    } else {
      for (uint32_t i = 0; i < length; ++i) to[i] = src[i];
    }
    dictionaryPos_ += length;
    return true;
  }
  while (length > 0) {
    uint32_t n = std::min({length, dictionarySize_ - dictionaryPos_, dictionarySize_ - from});
    uint8_t* to = dictionary_ + dictionaryPos_;
    const uint8_t* src = dictionary_ + from;
    if (from < dictionaryPos_ && dictionaryPos_ - from < n) {
      // Overlapping forward: each byte may be one this copy just wrote.
      for (uint32_t i = 0; i < n; ++i) to[i] = src[i];
    } else {
      std::memmove(to, src, n);
    }
    dictionaryPos_ += n;
    from = (from + n) & mask;
    length -= n;
    if (dictionaryPos_ == dictionarySize_ && !flush()) return false;
  }
  return true;
}

int16_t LhaDecoder::endFrame() {
  if (dictionaryPos_ > 0) emit(dictionaryPos_);
  progress_.report(total_, total_);
  bits_.sync();
  GlobalUnlock(dictionaryHandle_);
  GlobalFree(dictionaryHandle_);
  dictionaryHandle_ = 0;
  dictionary_ = nullptr;
  if (decoderStatus_ != 0) return decoderStatus_;
  if (writeFailed_) return ResultWriteError;
  return crc_ == crc16_ ? ResultOk : ResultBrokenData;
}

// The stored copy keeps the format's progress cadence: with a file, after
// every 1,024 bytes written; with a memory block, before every 4,096th byte.
int16_t StoredDecoder::extract(frame::MemberOutput& output, const frame::Progress& progress) {
  const uint32_t size = originalSize();
  const unsigned shift = progressShiftFor(size);
  const auto total = static_cast<int16_t>(size >> shift);
  progress.report(0, total);
  frame::InputStream& in = input();
  uint16_t crc = 0;
  int16_t status = 0;
  bool writeFailed = false;
  uint32_t copied = 0;
  if (output.toFile()) {
    uint8_t buffer[1024];
    while (copied < size && in.status == 0) {
      const uint32_t n = std::min<uint32_t>(sizeof buffer, size - copied);
      in.readHuge(buffer, n);
      crc = crc16Update(crc, buffer, n);
      copied += n;
      if (!writeFailed && !output.write(buffer, n)) writeFailed = true;
      if (n == sizeof buffer && in.status == 0 &&
          progress.report(static_cast<int16_t>((copied - 1) >> shift), total)) {
        status = ResultCancelled;
        break;
      }
    }
  } else {
    uint8_t* out = output.memory();
    while (copied < size && in.status == 0) {
      if (copied % 4096 == 0 && progress.report(static_cast<int16_t>(copied >> shift), total)) {
        status = ResultCancelled;
        break;
      }
      const uint32_t n = std::min<uint32_t>(4096 - copied % 4096, size - copied);
      in.readHuge(out + copied, n);
      crc = crc16Update(crc, out + copied, n);
      copied += n;
    }
  }
  progress.report(total, total);
  if (status != 0) return status;
  if (writeFailed) return ResultWriteError;
  if (in.status != 0 || crc != expectedCrc()) return ResultBrokenData;
  return ResultOk;
}

}  // namespace pafnor
