// GETPICTUREINFO: the logical screen, and the text of every comment
// extension joined into one block.
#include "gif.h"

namespace halvik {
namespace {

constexpr uint32_t kTextStep = 32768;

// The comment text: a movable block that grows in steps of 32 KB, so that
// one byte is always left for the terminating zero.
class CommentText {
 public:
  CommentText() = default;
  ~CommentText() {
    if (handle_ == 0)
      return;
    if (text_ != nullptr)
      GlobalUnlock(handle_);
    GlobalFree(handle_);
  }
  CommentText(const CommentText&) = delete;
  CommentText& operator=(const CommentText&) = delete;

  bool exists() const { return handle_ != 0; }

  int16_t create() {
    handle_ = GlobalAlloc(GmemMoveable, kTextStep);
    if (handle_ == 0)
      return ResultNoMemory;
    capacity_ = kTextStep;
    return lock();
  }

  // Appends one sub-block of `length` bytes from the stream.
  int16_t append(frame::InputStream& in, uint8_t length) {
    if (count_ + length >= capacity_ - 1) {
      GlobalUnlock(handle_);
      text_ = nullptr;
      const uint16_t grown = GlobalReAlloc(handle_, capacity_ + kTextStep, GmemMoveable);
      if (grown == 0)
        return ResultNoMemory;
      handle_ = grown;
      capacity_ += kTextStep;
      const int16_t result = lock();
      if (result != ResultOk)
        return result;
    }
    in.readHuge(text_ + count_, length);
    count_ += length;
    return ResultOk;
  }

  void terminate() { text_[count_] = 0; }

  // The block shrunk to the text and its zero, or 0 (and the block freed)
  // when no byte was stored.
  uint16_t release() {
    const uint16_t h = handle_;
    GlobalUnlock(h);
    handle_ = 0;
    text_ = nullptr;
    if (count_ == 0) {
      GlobalFree(h);
      return 0;
    }
    const uint16_t shrunk = GlobalReAlloc(h, count_ + 1, GmemMoveable);
    return shrunk != 0 ? shrunk : h;  // a failed shrink keeps the larger block
  }

 private:
  int16_t lock() {
    text_ = static_cast<uint8_t*>(GlobalLock(handle_));
    return text_ != nullptr ? ResultOk : ResultMemoryError;
  }

  uint16_t handle_ = 0;
  uint8_t* text_ = nullptr;
  uint32_t capacity_ = 0;
  uint32_t count_ = 0;
};

int16_t readComment(frame::InputStream& in, CommentText& text) {
  if (!text.exists()) {
    const int16_t result = text.create();
    if (result != ResultOk)
      return result;
  }
  for (uint8_t length = in.readByte(); length != 0; length = in.readByte()) {
    if (in.status != 0)
      return ResultReadError;
    const int16_t result = text.append(in, length);
    if (result != ResultOk)
      return result;
  }
  text.terminate();
  return ResultOk;
}

// Walks the blocks up to the trailer. Image data is skipped by relative
// seeks; of the extensions only comments are read. An extension label other
// than a comment, plain text, graphic control or application label is
// followed by nothing skipped: its next byte is taken as an introducer.
int16_t scanGif(frame::InputStream& in, CommentText& text) {
  for (;;) {
    switch (in.readByte()) {
      case kImageIntroducer: {
        in.seek(8, 1);
        const uint8_t packed = in.readByte();
        if (packed & 0x80)
          in.seek(3 << ((packed & 7) + 1), 1);
        in.readByte();  // minimum code size
        skipSubBlocks(in);
        break;
      }
      case kTrailer:
        return ResultOk;
      case kExtensionIntroducer: {
        const uint8_t label = in.readByte();
        if (label == kCommentLabel) {
          const int16_t result = readComment(in, text);
          if (result != ResultOk)
            return result;
        } else if (label == 0x01 || label == 0xF9 || label == 0xFF) {
          skipSubBlocks(in);
        }
        break;
      }
      default:  // also the 0 read at the end of the data
        return ResultBrokenData;
    }
  }
}

}  // namespace

int16_t readPictureInfo(frame::InputStream& in, PictureInfo* info) {
  GifState gif{};
  int16_t result = readGifHeader(gif, in);
  if (result != ResultOk)
    return result;
  CommentText text;
  result = scanGif(in, text);
  if (result != ResultOk)
    return result;
  info->textHandle = text.exists() ? text.release() : 0;
  info->left = 0;
  info->top = 0;
  info->width = gif.screenWidth;
  info->height = gif.screenHeight;
  info->xDensity = 0;
  info->yDensity = 0;
  info->bitsPerPixel = static_cast<uint16_t>(gif.depth);
  return ResultOk;
}

}  // namespace halvik
