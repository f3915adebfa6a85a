/*
 * Makes cut and altered copies of a good input and drives a plugin module's exports over each
 * copy. A caller passes forEachDamage a visitor, which can hand each copy to damageImageCalls or
 * damageArchiveCalls; both build a Guard and send their module calls through its run method. That
 * method brackets the call with the watchdog's begin and end, checks the result code, lets the
 * caller's cleanup inspect and free the outputs, then compares the count of live blocks. The
 * watchdog's thread shares its State with the calling thread under one mutex, and a file-wide
 * pointer lets the sanitizer's death callback reach the same State.
 */
#include "damage.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <thread>
#include <utility>

#include "dibplugin.h"
#include "faults.h"
#include "files.h"
#include "testhooks.h"

// Present in the sanitizer runtimes only.
extern "C" void __sanitizer_set_death_callback(void (*callback)(void)) __attribute__((weak));

namespace testing_support {

namespace fs = std::filesystem;

// ---- damaged copies ----

Bytes biasedBytes(std::mt19937& random, size_t n, int bias) {
  // OR of three draws leaves a bit 0 only when all three are 0, so 7 bits in 8 are 1; AND of two
  // leaves 1 bit in 4 set. A bias other than 0 or 1 takes the AND branch.
  Bytes b(n);
  for (uint8_t& v : b)
    v = static_cast<uint8_t>(bias == 0   ? random()
                             : bias == 1 ? (random() | random() | random())
                                         : (random() & random()));
  return b;
}

size_t forEachDamage(const Bytes& input,
                     const DamagePlan& plan,
                     const std::function<void(const Damaged&)>& visit) {
  // One generator serves cuts, byte changes and bit flips in turn, so the same input, plan and
  // seed repeat every copy. Adding or removing a draw anywhere shifts all copies made after it.
  std::mt19937 random(plan.seed);
  size_t count = 0;
  auto emit = [&](std::string what, Bytes bytes) {
    ++count;
    visit(Damaged{std::move(what), std::move(bytes)});
  };

  // A set, so that lengths drawn twice are visited once and the cuts come out shortest first. The
  // full length is never among them.
  std::set<size_t> cuts;
  if (input.size() < plan.everyCutBelow) {
    for (size_t n = 0; n < input.size(); ++n)
      cuts.insert(n);
  } else {
    // The headers closely, the rest evenly with a little jitter.
    for (size_t n = 0; n < 64; ++n)
      cuts.insert(n);
    // The 64 header cuts come out of the sample budget: 256 samples leave 192 to spread. A budget
    // of 64 or less still gets one.
    const size_t spread = plan.cutSamples > 64 ? plan.cutSamples - 64 : 1;
    for (size_t i = 0; i < spread; ++i) {
      // With 192 spread cuts over 19,264 bytes the step is 19,200 / 192 = 100, so i = 1 gives base
      // 164 and a cut from 164 to 179. The clamp below keeps the jitter from reaching the full
      // length.
      const size_t base = 64 + (input.size() - 64) * i / spread;
      cuts.insert(std::min(input.size() - 1, base + random() % 16));
    }
  }
  for (size_t n : cuts)
    emit("cut at " + std::to_string(n), Bytes(input.begin(), input.begin() + n));

  // The loops below take a remainder by the copy's size, which must not be zero.
  if (input.empty())
    return count;
  for (size_t i = 0; i < plan.byteChanges; ++i) {
    Bytes copy = input;
    std::ostringstream what;
    what << "bytes changed (copy " << i << "):";
    for (unsigned k = 0, changes = 1 + random() % 4; k < changes; ++k) {
      const size_t at = random() % copy.size();
      // The XOR mask runs from 1 to 255 and never is 0, so each step really alters the byte it
      // hits.
      copy[at] ^= static_cast<uint8_t>(1 + random() % 255);
      // Records the new value, not the mask; the conversion to unsigned makes the stream print a
      // number instead of a character.
      what << " " << at << "=" << unsigned{copy[at]};
    }
    emit(what.str(), std::move(copy));
  }
  for (size_t i = 0; i < plan.bitFlips; ++i) {
    Bytes copy = input;
    std::ostringstream what;
    what << "bits flipped (copy " << i << "):";
    for (unsigned k = 0, flips = 1 + random() % 4; k < flips; ++k) {
      const size_t at = random() % copy.size();
      const unsigned bit = random() % 8;
      // Offset and bit number go into the description as "offset.bit", bit 0 being the lowest: "
      // 12.3" means byte 12 was XORed with 8.
      copy[at] ^= static_cast<uint8_t>(1u << bit);
      what << " " << at << "." << bit;
    }
    emit(what.str(), std::move(copy));
  }
  return count;
}

// ---- the watchdog ----

struct CallWatchdog::State {
  // Guards the fields that begin, end and the destructor change while the thread is running.
  std::mutex mutex;
  std::condition_variable wake;
  std::thread thread;
  std::chrono::seconds limit;
  std::string dumpFolder;
  bool stopping = false;
  bool active = false;
  std::chrono::steady_clock::time_point started;
  std::string what;
  // Borrowed from the caller of begin, and still set after end; only `active` tells whether it may
  // be followed.
  const Bytes* input = nullptr;
};

namespace {

// The death callback takes no argument, so it finds the watchdog here. The one constructed last
// holds the place.
CallWatchdog::State* current = nullptr;

// Writes the input of the call under way and names it; used when the
// process is about to end.
template <class State>
void dumpCurrent(State& s, const char* why) {
  // Process id and serial together keep test processes sharing one folder from overwriting each
  // other's files, as in damage-4321-1.bin.
  static int serial = 0;
  const fs::path folder = s.dumpFolder.empty() ? fs::current_path() : fs::path(s.dumpFolder);
  const std::string path =
      (folder / ("damage-" + std::to_string(getpid()) + "-" + std::to_string(++serial) + ".bin"))
          .string();
  if (s.input != nullptr)
    writeFile(path, *s.input);
  std::fprintf(stderr, "\n%s in the call: %s\nits input was written to %s\n", why, s.what.c_str(),
               path.c_str());
  std::fflush(stderr);
}

void onSanitizerDeath() {
  // A report raised between calls writes nothing, because the last input may already be gone by
  // then.
  if (current != nullptr && current->active)
    dumpCurrent(*current, "sanitizer report");
}

}  // namespace

// The limit, the folder and `current` are set before the thread starts, so it never sees them half
// made.
CallWatchdog::CallWatchdog(std::chrono::seconds limit, std::string dumpFolder) : state_(new State) {
  state_->limit = limit;
  state_->dumpFolder = std::move(dumpFolder);
  current = state_;
  // A weak symbol has a null address when no sanitizer runtime is linked in; without this test a
  // plain build would call through null.
  if (__sanitizer_set_death_callback != nullptr)
    __sanitizer_set_death_callback(onSanitizerDeath);
  state_->thread = std::thread([s = state_] {
    std::unique_lock<std::mutex> lock(s->mutex);
    while (!s->stopping) {
      // Waiting releases the mutex, which lets begin and end in. Since begin wakes nobody, the
      // thread polls, and an overdue call is noticed up to about 200 ms after its limit.
      s->wake.wait_for(lock, std::chrono::milliseconds(200));
      if (s->active && std::chrono::steady_clock::now() - s->started > s->limit) {
        // The mutex is still held here, so a call that returns at this moment blocks in end and
        // its input stays alive while it is written.
        dumpCurrent(*s, "no answer within the time limit");
        std::abort();
      }
    }
  });
}

CallWatchdog::~CallWatchdog() {
  {
    // Set under the mutex, so the thread can't test `stopping`, miss the notification and then go
    // to sleep.
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->stopping = true;
  }
  state_->wake.notify_all();
  // The thread uses the State until it returns, so the join has to come before the delete.
  state_->thread.join();
  // A watchdog constructed later may have taken the place; it must keep it. The callback stays
  // registered and does nothing while the pointer is null.
  if (current == state_)
    current = nullptr;
  delete state_;
}

// Restarts the clock for each call, so the limit applies to a single call and not to the whole
// sweep. Calls can't be nested: a second begin replaces the first.
void CallWatchdog::begin(const std::string& what, const Bytes& input) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->what = what;
  state_->input = &input;
  state_->started = std::chrono::steady_clock::now();
  state_->active = true;
}

void CallWatchdog::end() {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->active = false;
}

// ---- the calls ----

namespace {

// Where the real data starts in the files made by writeShifted; the calls from a file pass it as
// their position.
constexpr size_t kFileOffset = 1000;

// Runs one call under the watchdog and checks what every call owes: a code
// of the table, and no block left once `cleanup` has freed the outputs.
class Guard {
 public:
  Guard(const Damaged& input, CallWatchdog& watchdog, DamageCounts& counts)
      : input_(input), watchdog_(watchdog), counts_(counts) {}

  template <class Call, class Cleanup>
  int16_t run(const std::string& call, Call&& f, Cleanup&& cleanup) {
    // Taken before the call and compared after cleanup, so blocks that existed earlier don't
    // count. Cleanup must free every output it was handed, or the module is blamed for it.
    const uint32_t live = PlatformLiveBlocks();
    // The watchdog gets the whole damaged copy, even when the call is given only a member cut from
    // it.
    watchdog_.begin(call + " on " + input_.what, input_.bytes);
    const int16_t result = f();
    watchdog_.end();
    ++counts_.calls;
    if (result == ResultOk)
      ++counts_.succeeded;
    EXPECT_TRUE(isResultCode(result)) << call << " on " << input_.what << " gave " << result;
    // Runs after end, outside the time limit, and gets the result because what the outputs may
    // hold depends on it.
    cleanup(result);
    EXPECT_EQ(PlatformLiveBlocks(), live)
        << call << " on " << input_.what << " (result " << result << ") left blocks behind";
    return result;
  }

  std::string where(const std::string& call, int16_t result) const {
    return call + " on " + input_.what + " (result " + std::to_string(result) + ")";
  }

 private:
  const Damaged& input_;
  CallWatchdog& watchdog_;
  DamageCounts& counts_;
};

// The data behind 1,000 bytes of its own negation, so that a module reading
// from the file's start sees something else.
void writeShifted(const std::string& path, const Bytes& data) {
  // Data of 300 bytes fills offsets 0 to 299 with its complement, leaves 0x5A up to 999 and starts
  // itself at 1000.
  Bytes file(kFileOffset, 0x5A);
  for (size_t i = 0; i < kFileOffset && i < data.size(); ++i)
    file[i] = static_cast<uint8_t>(~data[i]);
  file.insert(file.end(), data.begin(), data.end());
  writeFile(path, file);
}

void isSupportedThroughBuffer(const LoadedModule& m, Guard& guard, const Bytes& data) {
  // The call is given no length, so short copies are padded with zeros to 2,048 bytes: a cut at 17
  // is followed by 2,031 zeros.
  Bytes head(std::max<size_t>(2048, data.size()), 0);
  std::copy(data.begin(), data.end(), head.begin());
  guard.run(
      "ISSUPPORTED",
      [&] {
        const int16_t answer = m.isSupported("candidate", reinterpret_cast<uintptr_t>(head.data()));
        EXPECT_TRUE(answer == 0 || answer == 1) << answer;
        // The answer 0 or 1 is a yes or no and is checked inside the call; ResultOk is returned so
        // that run doesn't judge it as a result code. It therefore also counts as a success.
        return int16_t{ResultOk};
      },
      [](int16_t) {});
}

void isSupportedThroughHandle(const LoadedModule& m, Guard& guard, const std::string& path) {
  const int16_t file = _lopen(path.c_str(), 0);
  ASSERT_GE(file, 0);
  // The module must start from the handle's current position, not from the start of the file.
  _llseek(file, kFileOffset, 0);
  guard.run(
      "ISSUPPORTED (handle)",
      [&] {
        const int16_t answer = m.isSupported(path.c_str(), static_cast<uintptr_t>(file));
        EXPECT_TRUE(answer == 0 || answer == 1) << answer;
        return int16_t{ResultOk};
      },
      [](int16_t) {});
  // Closing succeeds only if the module left the handle open, since it belongs to the caller.
  EXPECT_EQ(_lclose(file), 0) << "ISSUPPORTED closed the handle";
}

void pictureInfo(const LoadedModule& m,
                 Guard& guard,
                 const char* source,
                 int32_t position,
                 uint16_t flags) {
  PictureInfo info;
  // Zeroed first, so a text handle the module never wrote reads as 0 in the check after a failure.
  std::memset(&info, 0, sizeof info);
  guard.run(
      "GETPICTUREINFO", [&] { return m.getPictureInfo(source, position, flags, &info); },
      [&](int16_t result) {
        uint16_t text = info.textHandle;
        if (result != ResultOk) {
          EXPECT_EQ(text, 0) << guard.where("GETPICTUREINFO", result)
                             << ": a text block after a failure";
        }
        freeHandle(text);
      });
}

// A successful picture's blocks hold the rows its header describes.
void expectBlocksFit(uint16_t infoHandle, uint16_t bitsHandle, const std::string& where) {
  // A failed ASSERT leaves only this function, so the caller's cleanup still goes on to free both
  // blocks.
  ASSERT_NE(infoHandle, 0) << where;
  ASSERT_NE(bitsHandle, 0) << where;
  ASSERT_GE(GlobalSize(infoHandle), sizeof(BitmapInfoHeader)) << where;
  BitmapInfoHeader h;
  const void* p = GlobalLock(infoHandle);
  ASSERT_NE(p, nullptr) << where;
  std::memcpy(&h, p, sizeof h);
  GlobalUnlock(infoHandle);
  EXPECT_EQ(h.biSize, 40u) << where;
  // Only pictures with positive width and height are measured; others pass with the header checks
  // alone.
  if (h.biWidth <= 0 || h.biHeight <= 0)
    return;
  // Rows are padded to 4 bytes: width 5 at 24 bits gives (120 + 31) / 32 = 4 words, or 16 bytes.
  // The 64-bit type keeps width times bit count from wrapping.
  const uint64_t rowBytes =
      (uint64_t{static_cast<uint32_t>(h.biWidth)} * h.biBitCount + 31) / 32 * 4;
  EXPECT_GE(uint64_t{GlobalSize(bitsHandle)}, rowBytes * static_cast<uint32_t>(h.biHeight))
      << where << ": the pixel block is shorter than its rows";
}

void picture(const LoadedModule& m,
             Guard& guard,
             bool keepsOutputs,
             bool preview,
             const char* source,
             int32_t position,
             uint16_t flags) {
  const char* name = preview ? "GETPREVIEW" : "GETPICTURE";
  uint16_t infoHandle = 0, bitsHandle = 0;
  // Both exports take the same arguments, so one wrapper serves them and `preview` picks the
  // function.
  auto call = preview ? m.getPreview : m.getPicture;
  guard.run(
      name, [&] { return call(source, position, flags, &infoHandle, &bitsHandle, nullptr, 0); },
      [&](int16_t result) {
        if (result == ResultOk) {
          // With `keepsOutputs` a failed call may leave its blocks behind, so the zero check is
          // skipped, but they are still freed below.
          expectBlocksFit(infoHandle, bitsHandle, guard.where(name, result));
        } else if (!keepsOutputs) {
          EXPECT_EQ(infoHandle, 0) << guard.where(name, result);
          EXPECT_EQ(bitsHandle, 0) << guard.where(name, result);
        }
        freeHandle(infoHandle);
        freeHandle(bitsHandle);
      });
}

}  // namespace

void damageImageCalls(DamageTarget& target, const Damaged& input, bool alsoFromFile) {
  const LoadedModule& m = target.module;
  const std::string& filePath = target.filePath;
  const bool keeps = target.keepsOutputs;
  ++target.counts.damaged;
  Guard guard(input, target.watchdog, target.counts);
  // An exact copy, so that reading one byte past the data is a report.
  const Bytes data = input.bytes;
  const char* memory = reinterpret_cast<const char*>(data.data());
  // The position argument has two meanings: with InputKindMemory it carries the length of the
  // data, with InputKindFile the offset at which the data starts.
  const int32_t length = static_cast<int32_t>(data.size());
  isSupportedThroughBuffer(m, guard, data);
  pictureInfo(m, guard, memory, length, InputKindMemory);
  picture(m, guard, keeps, false, memory, length, InputKindMemory);
  picture(m, guard, keeps, true, memory, length, InputKindMemory);
  if (!alsoFromFile)
    return;
  writeShifted(filePath, data);
  isSupportedThroughHandle(m, guard, filePath);
  pictureInfo(m, guard, filePath.c_str(), kFileOffset, InputKindFile);
  picture(m, guard, keeps, false, filePath.c_str(), kFileOffset, InputKindFile);
  picture(m, guard, keeps, true, filePath.c_str(), kFileOffset, InputKindFile);
}

// ---- archives ----

namespace {

struct Listed {
  std::vector<ArchiveFileInfo> records;
};

Listed listArchive(const LoadedModule& m,
                   Guard& guard,
                   const char* source,
                   int32_t position,
                   uint16_t flags) {
  Listed listed;
  // A marker value that tells a handle the module never wrote from one it set to 0.
  const UntouchedHandle untouched;
  uint16_t handle = untouched.value();
  guard.run(
      "GETARCHIVEINFO", [&] { return m.getArchiveInfo(source, position, flags, &handle); },
      [&](int16_t result) {
        // Neither value names a block, so there is nothing to read or free. Otherwise the list is
        // read whatever the result, even after a failure.
        if (handle == untouched.value() || handle == 0)
          return;
        const Bytes block = blockBytes(handle);
        EXPECT_TRUE(block.size() >= 8 && (block.size() - 8) % sizeof(ArchiveFileInfo) == 0)
            << guard.where("GETARCHIVEINFO", result) << ": a list block of " << block.size()
            << " bytes";
        // A list is whole records plus 8 bytes, and a record starting with a zero byte ends it.
        // The size test comes first, so neither `block[at]` nor the copy reads past a block that
        // lacks its end mark.
        for (size_t at = 0; at + sizeof(ArchiveFileInfo) <= block.size() && block[at] != 0;
             at += sizeof(ArchiveFileInfo)) {
          ArchiveFileInfo r;
          std::memcpy(&r, block.data() + at, sizeof r);
          listed.records.push_back(r);
        }
        freeHandle(handle);
      });
  return listed;
}

void lookUp(const LoadedModule& m,
            Guard& guard,
            const char* source,
            int32_t position,
            uint16_t flags,
            const std::string& name) {
  ArchiveFileInfo info;
  guard.run(
      "GETFILEINFO " + name,
      [&] {
        // The result may be any valid code, since a damaged archive may or may not still hold the
        // name; run's own checks are the test.
        return m.getFileInfo(source, position, name.c_str(), flags | ArchiveIgnoreCase, &info);
      },
      [](int16_t) {});
}

void extractToMemory(const LoadedModule& m,
                     Guard& guard,
                     const char* source,
                     int32_t position,
                     uint16_t flags) {
  const UntouchedHandle untouched;
  uint16_t handle = untouched.value();
  // The third argument of getFile depends on the output flag: a pointer to a handle here, a folder
  // path in extractToFolder.
  guard.run(
      "GETFILE to memory",
      [&] { return m.getFile(source, position, &handle, flags | ArchiveOutputMemory, nullptr, 0); },
      [&](int16_t result) {
        if (result == ResultOk) {
          EXPECT_NE(handle, untouched.value()) << guard.where("GETFILE to memory", result);
        } else {
          EXPECT_TRUE(handle == 0 || handle == untouched.value())
              << guard.where("GETFILE to memory", result) << ": a block after a failure";
        }
        if (handle != untouched.value())
          freeHandle(handle);
      });
}

std::vector<std::string> regularFiles(const std::string& dir) {
  std::vector<std::string> files;
  std::error_code ignored;
  // With the error code, a folder that can't be opened gives the end iterator and so an empty list
  // instead of an exception.
  for (auto it = fs::recursive_directory_iterator(dir, ignored);
       it != fs::recursive_directory_iterator(); ++it)
    if (!it->is_directory())
      files.push_back(it->path().string());
  return files;
}

// Into `sandbox`/out: nothing may appear beside out, and a failure leaves
// no file in it.
void extractToFolder(const LoadedModule& m,
                     Guard& guard,
                     const char* source,
                     int32_t position,
                     uint16_t flags,
                     const std::string& sandbox) {
  // The folder must exist before the call; damageArchiveCalls creates it.
  const std::string out = sandbox + "/out";
  guard.run(
      "GETFILE to a folder",
      [&] {
        return m.getFile(source, position, const_cast<char*>(out.c_str()),
                         flags | ArchiveOutputDirectory, nullptr, 0);
      },
      [&](int16_t result) {
        for (const auto& e : fs::directory_iterator(sandbox)) {
          EXPECT_EQ(e.path().filename(), "out") << guard.where("GETFILE to a folder", result)
                                                << " wrote outside its folder: " << e.path();
          // Strays are removed once reported, so the next call isn't blamed for them.
          if (e.path().filename() != "out")
            fs::remove_all(e.path());
        }
        if (result != ResultOk) {
          // Folders may remain after a failure; only files count.
          EXPECT_EQ(regularFiles(out), std::vector<std::string>{})
              << guard.where("GETFILE to a folder", result) << " left files";
        }
        // Emptied after success and failure alike, so the next extraction starts clean and its
        // leftovers are its own.
        for (const auto& e : fs::directory_iterator(out))
          fs::remove_all(e.path());
      });
}

// Where members start: the data's start and the first members listed.
std::vector<uint32_t> memberPositions(const Listed& listed, size_t maxMembers) {
  // At most `maxMembers` records are looked at, repeats included: with 3, records at 0, 500, 500
  // and 900 give only 0 and 500. The values come from a damaged listing and may lie beyond the
  // data.
  std::vector<uint32_t> positions = {0};
  for (size_t i = 0; i < listed.records.size() && i < maxMembers; ++i) {
    const uint32_t at = listed.records[i].position;  // a copy: the record is packed
    if (std::find(positions.begin(), positions.end(), at) == positions.end())
      positions.push_back(at);
  }
  return positions;
}

std::string memberName(const ArchiveFileInfo& r) {
  // A damaged record may have no terminating zero, so both lengths are bounded. No separator is
  // added between path and name.
  return std::string(r.path, strnlen(r.path, sizeof r.path)) +
         std::string(r.fileName, strnlen(r.fileName, 194));
}

}  // namespace

void damageArchiveCalls(DamageTarget& target, const Damaged& input, bool alsoFromFile) {
  const LoadedModule& m = target.module;
  const std::string& filePath = target.filePath;
  const std::string& sandbox = target.sandbox;
  ++target.counts.damaged;
  Guard guard(input, target.watchdog, target.counts);
  const Bytes data = input.bytes;
  const char* memory = reinterpret_cast<const char*>(data.data());
  const int32_t length = static_cast<int32_t>(data.size());
  fs::create_directories(sandbox + "/out");
  isSupportedThroughBuffer(m, guard, data);
  const Listed listed = listArchive(m, guard, memory, length, InputKindMemory);
  lookUp(m, guard, memory, length, InputKindMemory, "NOT\\THERE.X");
  if (!listed.records.empty())
    lookUp(m, guard, memory, length, InputKindMemory, memberName(listed.records[0]));
  const std::vector<uint32_t> positions = memberPositions(listed, target.maxMembers);
  for (uint32_t at : positions) {
    // Also skips position 0 when the copy is empty.
    if (at >= data.size())
      continue;
    const Bytes member(data.begin() + at, data.end());  // exact, as the data itself
    const char* image = reinterpret_cast<const char*>(member.data());
    extractToMemory(m, guard, image, static_cast<int32_t>(member.size()), InputKindMemory);
    extractToFolder(m, guard, image, static_cast<int32_t>(member.size()), InputKindMemory, sandbox);
  }
  if (!alsoFromFile)
    return;
  writeShifted(filePath, data);
  isSupportedThroughHandle(m, guard, filePath);
  listArchive(m, guard, filePath.c_str(), kFileOffset, InputKindFile);
  // Uses the positions found by the listing from memory. Unlike the loop above it doesn't skip
  // those past the end, so the module also has to cope with a start outside the file.
  for (uint32_t at : positions)
    extractToMemory(m, guard, filePath.c_str(), static_cast<int32_t>(kFileOffset + at),
                    InputKindFile);
}

}  // namespace testing_support
