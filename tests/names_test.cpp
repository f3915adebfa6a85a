// The host's text conversions on their own: what is kept, converted and
// escaped, byte for byte.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "text.h"

namespace {

using dibhost::diskName;
using dibhost::displayText;

struct TextCase {
  const char* what;
  // The two results differ only in rows with undecodable bytes or a C1 control: for 8E CA FF,
  // shown converts the first two bytes and spells the last as the text \xFF, while onDisk keeps
  // all three raw.
  std::string raw, shown, onDisk;
};

// Literals such as "\x9B" "b" are split because a hex escape takes every hex digit after it, and b
// is one.
const std::vector<TextCase> kCases = {
    {"ASCII", "README.TXT", "README.TXT", "README.TXT"},
    {"UTF-8 kept", "\xE5\x86\x99\xE7\x9C\x9F", "\xE5\x86\x99\xE7\x9C\x9F",
     "\xE5\x86\x99\xE7\x9C\x9F"},
    {"Shift-JIS with a path", "\x89\xE6\x91\x9C\\\x94\x4C.MAG",
     "\xE7\x94\xBB\xE5\x83\x8F\\\xE7\x8C\xAB.MAG", "\xE7\x94\xBB\xE5\x83\x8F\\\xE7\x8C\xAB.MAG"},
    {"second byte 0x5C", "\x95\x5C", "\xE8\xA1\xA8", "\xE8\xA1\xA8"},
    {"half-width katakana", "\xB6\xC5", "\xEF\xBD\xB6\xEF\xBE\x85", "\xEF\xBD\xB6\xEF\xBE\x85"},
    // An overlong '/' is no UTF-8; as Shift-JIS it is two katakana.
    {"overlong UTF-8", "\xC0\xAF", "\xEF\xBE\x80\xEF\xBD\xAF", "\xEF\xBE\x80\xEF\xBD\xAF"},
    {"neither", "\x8E\xCA\xFF", "\xE5\x86\x99\\xFF", "\x8E\xCA\xFF"},
    {"lone lead byte at the end", "abc\x8E", "abc\\x8E", "abc\x8E"},
    {"C1 control", "a\xC2\x9B" "b", "a?b", "a\xC2\x9B" "b"},
    {"C0 controls are left for printable()", "a\x1B" "b", "a\x1B" "b", "a\x1B" "b"},
};

TEST(Names, KeptConvertedOrEscaped) {
  for (const TextCase& c : kCases) {
    // EXPECT lets the remaining rows run after a mismatch; the row's label tells which one failed.
    EXPECT_EQ(displayText(c.raw), c.shown) << c.what;
    EXPECT_EQ(diskName(c.raw), c.onDisk) << c.what;
  }
}

// Each thread has its own converter.
TEST(Names, ConvertsOnSeveralThreadsAtOnce) {
  std::vector<std::thread> threads;
  // One counter per thread, sized before any starts, so the increments need no lock.
  std::vector<int> wrong(4, 0);
  // The index is captured by value, since t changes while the threads run.
  for (size_t t = 0; t < wrong.size(); ++t)
    threads.emplace_back([&wrong, t] {
      for (int i = 0; i < 2000; ++i)
        if (displayText("\x89\xE6\x91\x9C\\\x94\x4C.MAG") !=
            "\xE7\x94\xBB\xE5\x83\x8F\\\xE7\x8C\xAB.MAG")
          ++wrong[t];
    });
  // Joining first makes the counters final before they are compared.
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(wrong, std::vector<int>(4, 0));
}

}  // namespace
