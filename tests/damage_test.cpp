// Every module over damaged copies of good inputs: its fuzz seeds and, when
// the conformance folder is present, the real files of its format, cut short
// at many lengths and with random bytes and bits changed (fixed seeds, so a
// failure repeats). Every export runs over every copy from memory, and over
// a share of them from a file: no sanitizer report, no block left, no call
// longer than the watchdog's limit, only codes of the result table, nothing
// written outside the extraction folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "damage.h"
#include "files.h"
#include "modules.h"
#include "testhooks.h"

namespace {

using namespace testing_support;
namespace fs = std::filesystem;

// Damaged sizes ask for blocks of up to 4 GB; a ceiling keeps parallel runs
// of the sweep within a small machine's memory (such requests fail as if
// memory were exhausted, which is one more path swept).
constexpr uint32_t kAllocationCeiling = 64u << 20;
constexpr auto kCallLimit = std::chrono::seconds(20);

struct Corpus {
  const char* stem;
  bool imageFilter;
  const char* seeds;        // folder under fuzz/seeds
  const char* conformance;  // folder under the conformance corpus, or null
};

const Corpus kCorpora[] = {
    {"ribsto", true, "mag", "mag"},    {"halvik", true, "gif", nullptr},
    {"mosket", true, "jpeg", nullptr}, {"kelvra", true, "tiff", nullptr},
    {"surint", true, "pic2", nullptr}, {"gobrel", true, "pi", nullptr},
    {"tevani", true, "pic", nullptr},  {"nuvare", true, "xld4", nullptr},
    {"drumel", false, "zip", "zip"},   {"pafnor", false, "lha", "lha"},
};

struct Sweep {
  const Corpus* corpus;
  bool conformance;  // the real files rather than the seeds
};

void PrintTo(const Sweep& s, std::ostream* out) {
  *out << s.corpus->stem << (s.conformance ? " conformance" : " seeds");
}

std::vector<Sweep> allSweeps() {
  std::vector<Sweep> sweeps;
  for (const Corpus& c : kCorpora) {
    sweeps.push_back({&c, false});
    if (c.conformance != nullptr)
      sweeps.push_back({&c, true});
  }
  return sweeps;
}

std::vector<std::string> filesIn(const std::string& dir) {
  std::vector<std::string> files;
  std::error_code ignored;
  for (const auto& e : fs::directory_iterator(dir, ignored))
    if (e.is_regular_file())
      files.push_back(e.path().string());
  std::sort(files.begin(), files.end());
  return files;
}

// DIB_DAMAGE_SCALE=n makes n times as many changed copies (and sampled
// cuts), for a longer run by hand; CI runs the plan as it stands.
size_t damageScale() {
  const char* text = std::getenv("DIB_DAMAGE_SCALE");
  const long n = text != nullptr ? std::strtol(text, nullptr, 10) : 1;
  return n >= 1 && n <= 10000 ? static_cast<size_t>(n) : 1;
}

// Fewer copies of the larger inputs, whose every call costs more: the whole
// sweep stays within a few minutes of a sanitizer build's time.
DamagePlan planFor(size_t size, uint32_t seed) {
  DamagePlan plan;
  plan.seed = seed;
  if (size > 64 * 1024) {
    plan.cutSamples = 80;
    plan.byteChanges = plan.bitFlips = 6;
  } else if (size > 4096) {
    plan.cutSamples = 128;
    plan.byteChanges = plan.bitFlips = 24;
  }
  const size_t scale = damageScale();
  plan.cutSamples *= scale;
  plan.byteChanges *= scale;
  plan.bitFlips *= scale;
  return plan;
}

class Damage : public testing::TestWithParam<Sweep> {
 protected:
  void SetUp() override {
    module_ = std::make_unique<LoadedModule>(GetParam().corpus->stem);
    ASSERT_TRUE(module_->loaded()) << module_->error();
    ceiling_ = PlatformAllocationLimit();
    PlatformSetAllocationLimit(kAllocationCeiling);
    live_ = PlatformLiveBlocks();
  }
  void TearDown() override {
    PlatformSetAllocationLimit(ceiling_);
    EXPECT_EQ(PlatformLiveBlocks(), live_);
  }

  std::unique_ptr<LoadedModule> module_;
  TempDir dir_;
  uint32_t ceiling_ = 0, live_ = 0;
};

TEST_P(Damage, EveryExportSurvivesDamagedCopies) {
  const Corpus& corpus = *GetParam().corpus;
  std::string folder;
  if (GetParam().conformance) {
    if (conformanceDir().empty())
      GTEST_SKIP() << "no conformance corpus";
    folder = conformanceDir() + "/" + corpus.conformance;
  } else {
    folder = std::string(DIB_SEED_DIR) + "/" + corpus.seeds;
  }
  const std::vector<std::string> files = filesIn(folder);
  ASSERT_FALSE(files.empty()) << folder;

  CallWatchdog watchdog(kCallLimit);
  DamageTarget target{*module_, watchdog, dir_.file("copy"), dir_.file("sandbox")};
  target.keepsOutputs = std::string(corpus.stem) == "mosket";
  target.maxMembers = GetParam().conformance ? 2 : 3;
  for (size_t i = 0; i < files.size(); ++i) {
    const Bytes input = readFile(files[i]);
    SCOPED_TRACE(files[i]);
    ++target.counts.inputs;
    size_t copy = 0;
    forEachDamage(input, planFor(input.size(), static_cast<uint32_t>(1000 + i)),
                  [&](const Damaged& d) {
                    // Every eighth copy also goes through a file.
                    const bool fromFile = copy++ % 8 == 0;
                    if (corpus.imageFilter)
                      damageImageCalls(target, d, fromFile);
                    else
                      damageArchiveCalls(target, d, fromFile);
                  });
    // One input's faults are enough to read.
    if (HasFailure())
      return;
  }
  const DamageCounts& c = target.counts;
  RecordProperty("inputs", static_cast<int>(c.inputs));
  RecordProperty("damaged_copies", static_cast<int>(c.damaged));
  RecordProperty("calls", static_cast<int>(c.calls));
  std::printf(
      "[ damage ] %s %s: %zu inputs, %zu damaged copies, %zu calls (%zu answered ResultOk)\n",
      corpus.stem, GetParam().conformance ? "conformance" : "seeds", c.inputs, c.damaged, c.calls,
      c.succeeded);
}

// The harness itself: a call that does not return within the limit ends
// the process, and its input is kept for replaying.
TEST(DamageHarness, WatchdogEndsAHangingCallAndKeepsItsInput) {
  const Bytes input = {'s', 't', 'u', 'c', 'k'};
  TempDir dumps;
  EXPECT_DEATH(
      {
        CallWatchdog watchdog(std::chrono::seconds(1), dumps.path());
        watchdog.begin("a call that never returns", input);
        std::this_thread::sleep_for(std::chrono::seconds(5));
        watchdog.end();
      },
      "no answer within the time limit in the call: a call that never returns\nits input was "
      "written to");
  size_t kept = 0;
  for (const auto& e : fs::directory_iterator(dumps.path())) {
    EXPECT_EQ(readFile(e.path().string()), input);
    ++kept;
  }
  EXPECT_EQ(kept, 1u);
}

INSTANTIATE_TEST_SUITE_P(Modules,
                         Damage,
                         testing::ValuesIn(allSweeps()),
                         [](const testing::TestParamInfo<Sweep>& info) {
                           return std::string(info.param.corpus->stem) +
                                  (info.param.conformance ? "_conformance" : "_seeds");
                         });

}  // namespace
