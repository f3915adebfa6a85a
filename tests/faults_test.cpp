// Every export of every module with each allocation, and then each lock,
// failing in turn, on inputs of the kinds the module reads (picture and
// archive layouts, compression methods, header levels), each given as a
// file, as a file in which it starts 1,000 bytes in, and as a memory image.
// A failed call must say so with the code for memory, hand back no block
// (the JPEG filter keeps the blocks it made), leave no file behind, and a
// call that succeeds must give exactly what the undisturbed call gave.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "dibplugin.h"
#include "faults.h"
#include "files.h"
#include "modules.h"
#include "testhooks.h"

namespace {

using namespace testing_support;
namespace fs = std::filesystem;

constexpr size_t kOffset = 1000;
constexpr size_t kMaxMembers = 3;

enum class Export {
  IsSupported,
  PictureInfo,
  Picture,
  Preview,
  ArchiveInfo,
  FileInfo,
  FileToMemory,
  FileToDisk
};

const char* exportName(Export e) {
  switch (e) {
    case Export::IsSupported:
      return "ISSUPPORTED";
    case Export::PictureInfo:
      return "GETPICTUREINFO";
    case Export::Picture:
      return "GETPICTURE";
    case Export::Preview:
      return "GETPREVIEW";
    case Export::ArchiveInfo:
      return "GETARCHIVEINFO";
    case Export::FileInfo:
      return "GETFILEINFO";
    case Export::FileToMemory:
      return "GETFILE_memory";
    case Export::FileToDisk:
      return "GETFILE_disk";
  }
  return "?";
}

// The inputs of each module, from the fuzz seed folder: one of each layout
// or method the module decodes.
struct ModuleInputs {
  const char* stem;
  const char* folder;
  std::vector<const char*> files;
};

const std::vector<ModuleInputs>& moduleInputs() {
  static const std::vector<ModuleInputs> table = {
      {"ribsto", "mag", {"tiny16.mag", "tiny256.mag"}},
      {"halvik",
       "gif",
       {"interlaced_local.gif", "onebit_comment.gif", "animated_transparent.gif"}},
      {"mosket",
       "jpeg",
       {"grey.jpg", "420-restart.jpg", "422-comment.jpg", "progressive.jpg",
        "arithmetic-progressive-grey-restart.jpg", "separate-scans.jpg"}},
      {"kelvra",
       "tiff",
       {"palette.tif", "grey_tiles.tif", "rgb_lzw_predictor.tif", "rgb_planar_lzw.tif",
        "jpeg_ycbcr22.tif", "fax_mh.tif", "fax_g3_2d_aligned.tif", "fax_g4_tiles.tif"}},
      {"surint", "pic2", {"p2bi8.p2", "p2bm24.p2", "p2sf15.p2", "p2ss8.p2", "p2ss24.p2"}},
      {"gobrel", "pi", {"tiny.pi", "doubled256.pi"}},
      {"tevani", "pic", {"d8.pic", "d15.pic", "d24.pic"}},
      {"nuvare", "xld4", {"cut.Q4"}},
      {"drumel",
       "zip",
       {"stored.zip", "shrink.zip", "reduce1.zip", "reduce4.zip", "implode4k2.zip",
        "implode8k3.zip", "fixed.zip", "deflate.zip", "descriptor.zip", "bzip2.zip", "lzma.zip",
        "xz.zip", "zstd.zip"}},
      {"pafnor",
       "lha",
       {"lh0_text_l0.lzh", "lh4_bin.lzh", "lh5_text_l1.lzh", "lh6_text_l2.lzh", "lzs_bin.lzh",
        "lz5_text_l2.lzh", "levels_mixed.lzh", "level3_lh5_lh7.lzh", "sfx_mz_lh6.exe",
        "lhd_lz4_pm0.lzh", "pm1_text.pma", "pm2_bin_l2.pma"}},
  };
  return table;
}

const ModuleInputs& inputsOf(const std::string& stem) {
  for (const ModuleInputs& m : moduleInputs())
    if (stem == m.stem)
      return m;
  static const ModuleInputs none{"", "", {}};
  return none;
}

struct Case {
  const char* stem;
  Export what;
};

void PrintTo(const Case& c, std::ostream* out) {
  *out << c.stem << " " << exportName(c.what);
}

std::vector<Case> allCases() {
  std::vector<Case> cases;
  for (const ModuleName& m : allModules()) {
    std::vector<Export> exports = {Export::IsSupported};
    if (m.imageFilter) {
      exports.insert(exports.end(), {Export::PictureInfo, Export::Picture});
      if (std::string(m.stem) == "mosket")
        exports.push_back(Export::Preview);
    } else {
      exports.insert(exports.end(), {Export::ArchiveInfo, Export::FileInfo, Export::FileToMemory,
                                     Export::FileToDisk});
    }
    for (Export e : exports)
      cases.push_back({m.stem, e});
  }
  return cases;
}

// One input as the three kinds see it.
struct Input {
  std::string name;
  Bytes bytes;
  std::string plain, shifted;  // the file alone, and behind 1,000 bytes
};

struct Kind {
  const char* what;
  bool fromFile;
  size_t at;  // where the data starts in the file
};
const Kind kKinds[] = {{"file", true, 0},
                       {"file at 1000", true, kOffset},
                       {"memory image", false, 0}};

struct Source {
  const char* source;
  int32_t position;
  uint16_t flags;
};

// The data as `kind` gives it, starting `from` bytes into the input (an
// archive member's header).
Source sourceOf(const Input& in, const Kind& kind, size_t from = 0) {
  if (kind.fromFile)
    return {(kind.at ? in.shifted : in.plain).c_str(), static_cast<int32_t>(kind.at + from),
            InputKindFile};
  return {reinterpret_cast<const char*>(in.bytes.data() + from),
          static_cast<int32_t>(in.bytes.size() - from), InputKindMemory};
}

// The zero-terminated text of a block, "" for none.
std::string textOf(uint16_t handle) {
  const Bytes block = blockBytes(handle);
  if (block.empty())
    return {};
  return std::string(reinterpret_cast<const char*>(block.data()),
                     strnlen(reinterpret_cast<const char*>(block.data()), block.size()));
}

std::vector<ArchiveFileInfo> recordsOf(uint16_t handle) {
  std::vector<ArchiveFileInfo> records;
  const Bytes block = blockBytes(handle);
  for (size_t at = 0; at + sizeof(ArchiveFileInfo) <= block.size() && block[at] != 0;
       at += sizeof(ArchiveFileInfo)) {
    ArchiveFileInfo r;
    std::memcpy(&r, block.data() + at, sizeof r);
    records.push_back(r);
  }
  return records;
}

std::string memberName(const ArchiveFileInfo& r) {
  return std::string(r.path, strnlen(r.path, sizeof r.path)) +
         std::string(r.fileName, strnlen(r.fileName, 194));
}

bool sameRecord(const ArchiveFileInfo& a, const ArchiveFileInfo& b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

// The files under a folder; the folders an extraction makes for a member's
// path may stay after a failure, its file may not.
std::vector<std::string> filesUnder(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (!e.is_directory())
      names.push_back(e.path().string());
  return names;
}

void emptyFolder(const std::string& dir) {
  for (const auto& e : fs::directory_iterator(dir))
    fs::remove_all(e.path());
}

class Faults : public testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    module_ = std::make_unique<LoadedModule>(GetParam().stem);
    ASSERT_TRUE(module_->loaded()) << module_->error();
    untouched_ = std::make_unique<UntouchedHandle>();
    live_ = PlatformLiveBlocks();
    const ModuleInputs& table = inputsOf(GetParam().stem);
    ASSERT_FALSE(table.files.empty());
    for (const char* file : table.files) {
      Input in;
      in.name = file;
      in.bytes = readFile(std::string(DIB_SEED_DIR) + "/" + table.folder + "/" + file);
      ASSERT_FALSE(in.bytes.empty()) << file;
      in.plain = dir_.file(in.name);
      writeFile(in.plain, in.bytes);
      Bytes shifted = randomBytes(kOffset, 11);
      shifted.insert(shifted.end(), in.bytes.begin(), in.bytes.end());
      in.shifted = dir_.file("shifted-" + in.name);
      writeFile(in.shifted, shifted);
      inputs_.push_back(std::move(in));
    }
    fs::create_directory(out_);
  }
  void TearDown() override {
    EXPECT_EQ(PlatformLiveBlocks(), live_) << "blocks left behind";
    RecordProperty("injected_runs", static_cast<int>(runs_));
    std::printf("[ faults ] %s %s: %zu inputs, %zu calls swept, %zu injected failures\n",
                GetParam().stem, exportName(GetParam().what), inputs_.size(), sweeps_, runs_);
  }

  const LoadedModule& m() const { return *module_; }
  uint16_t untouched() const { return untouched_->value(); }

  // Sweeps one call; a call that allocates and locks nothing has no
  // failure to meet.
  void sweep(const std::function<int16_t()>& call,
             const std::function<void()>& cleanup,
             std::initializer_list<int16_t> allowed) {
    const uint32_t before = PlatformAllocationCount() + PlatformLockCount();
    call();
    const bool touchesMemory = PlatformAllocationCount() + PlatformLockCount() != before;
    cleanup();
    ++sweeps_;
    if (touchesMemory)
      runs_ += expectCleanUnderFailures(call, cleanup, allowed);
  }

  void sweepIsSupported(const Input& in, const Kind& kind);
  void sweepPictureInfo(const Input& in, const Kind& kind);
  void sweepPicture(const Input& in, const Kind& kind, bool preview);
  std::vector<ArchiveFileInfo> listMemory(const Input& in);
  void sweepArchiveInfo(const Input& in, const Kind& kind);
  void sweepFileInfo(const Input& in, const Kind& kind);
  void sweepFileToMemory(const Input& in, const Kind& kind);
  void sweepFileToDisk(const Input& in, const Kind& kind);

  std::unique_ptr<LoadedModule> module_;
  std::unique_ptr<UntouchedHandle> untouched_;
  TempDir dir_;
  std::string out_ = dir_.file("out");
  std::vector<Input> inputs_;
  uint32_t live_ = 0;
  size_t sweeps_ = 0, runs_ = 0;
};

// The handle stands where the data starts; the answer is 0 or 1 whatever
// fails, and the handle stays open.
void Faults::sweepIsSupported(const Input& in, const Kind& kind) {
  if (!kind.fromFile)
    return;
  int16_t answer = -2;
  int16_t handle = -1;
  auto call = [&] {
    handle = _lopen((kind.at ? in.shifted : in.plain).c_str(), 0);
    _llseek(handle, static_cast<int32_t>(kind.at), 0);
    return answer = m().isSupported(in.plain.c_str(), static_cast<uintptr_t>(handle));
  };
  auto cleanup = [&] {
    EXPECT_TRUE(answer == 0 || answer == 1) << answer;
    EXPECT_EQ(_lclose(handle), 0) << "the module closed the handle";
  };
  EXPECT_EQ(call(), 1) << "the undisturbed test refused its own format";
  cleanup();
  sweep(
      [&] {
        call();
        return int16_t{ResultOk};
      },
      cleanup, {});
}

void Faults::sweepPictureInfo(const Input& in, const Kind& kind) {
  const Source s = sourceOf(in, kind);
  PictureInfo info{}, reference{};
  std::string referenceText;
  const bool dropsComments = std::string(GetParam().stem) == "mosket";
  int16_t result = -2;
  auto call = [&] {
    std::memset(&info, 0, sizeof info);
    return result = m().getPictureInfo(s.source, s.position, s.flags, &info);
  };
  ASSERT_EQ(call(), ResultOk) << in.name;
  reference = info;
  referenceText = textOf(info.textHandle);
  freeHandle(info.textHandle);
  reference.textHandle = 0;
  sweep(call,
        [&] {
          if (result != ResultOk) {
            EXPECT_EQ(info.textHandle, 0) << "result " << result;
          } else {
            // The JPEG filter drops a comment whose block it cannot make
            // or lock and goes on: the comment is all it loses.
            const std::string text = textOf(info.textHandle);
            if (!(dropsComments && text.empty())) {
              EXPECT_EQ(text, referenceText);
            }
            PictureInfo plain = info;
            plain.textHandle = 0;
            EXPECT_EQ(std::memcmp(&plain, &reference, sizeof plain), 0)
                << "a success with other fields";
          }
          freeHandle(info.textHandle);
        },
        {ResultNoMemory, ResultMemoryError});
}

void Faults::sweepPicture(const Input& in, const Kind& kind, bool preview) {
  const Source s = sourceOf(in, kind);
  const bool keepsOutputs = std::string(GetParam().stem) == "mosket";
  uint16_t infoHandle = 0, bitsHandle = 0;
  int16_t result = -2;
  auto call = [&] {
    infoHandle = bitsHandle = 0;
    auto f = preview ? m().getPreview : m().getPicture;
    return result = f(s.source, s.position, s.flags, &infoHandle, &bitsHandle, nullptr, 0);
  };
  ASSERT_EQ(call(), ResultOk) << in.name;
  const Bytes infoBlock = blockBytes(infoHandle), bitsBlock = blockBytes(bitsHandle);
  freeHandle(infoHandle);
  freeHandle(bitsHandle);
  sweep(call,
        [&] {
          if (result == ResultOk) {
            EXPECT_EQ(blockBytes(infoHandle), infoBlock) << "a success with another info block";
            EXPECT_EQ(blockBytes(bitsHandle), bitsBlock) << "a success with other pixels";
          } else if (!keepsOutputs) {
            EXPECT_EQ(infoHandle, 0) << "result " << result;
            EXPECT_EQ(bitsHandle, 0) << "result " << result;
          }
          freeHandle(infoHandle);
          freeHandle(bitsHandle);
        },
        {ResultNoMemory, ResultMemoryError});
}

std::vector<ArchiveFileInfo> Faults::listMemory(const Input& in) {
  uint16_t handle = 0;
  EXPECT_EQ(m().getArchiveInfo(reinterpret_cast<const char*>(in.bytes.data()),
                               static_cast<int32_t>(in.bytes.size()), InputKindMemory, &handle),
            ResultOk)
      << in.name;
  std::vector<ArchiveFileInfo> records = recordsOf(handle);
  freeHandle(handle);
  EXPECT_FALSE(records.empty()) << in.name;
  if (records.size() > kMaxMembers)
    records.resize(kMaxMembers);
  return records;
}

// A listing that fails after the input is open writes 0 or a block to the
// handle; a successful one lists every member.
void Faults::sweepArchiveInfo(const Input& in, const Kind& kind) {
  const Source s = sourceOf(in, kind);
  uint16_t handle = 0;
  int16_t result = -2;
  auto call = [&] {
    handle = untouched();
    return result = m().getArchiveInfo(s.source, s.position, s.flags, &handle);
  };
  call();
  const int16_t expected = result;
  const std::vector<ArchiveFileInfo> reference =
      handle != untouched() ? recordsOf(handle) : std::vector<ArchiveFileInfo>{};
  if (handle != untouched())
    freeHandle(handle);
  ASSERT_FALSE(reference.empty()) << in.name << " " << kind.what << " lists nothing (" << expected
                                  << ")";
  sweep(call,
        [&] {
          if (handle == untouched()) {
            EXPECT_NE(result, ResultOk) << "a success without a list handle";
            return;
          }
          if (result == expected) {
            const std::vector<ArchiveFileInfo> records = recordsOf(handle);
            EXPECT_EQ(records.size(), reference.size()) << "a success with another list";
            for (size_t i = 0; i < records.size() && i < reference.size(); ++i)
              EXPECT_TRUE(sameRecord(records[i], reference[i])) << "record " << i;
          }
          freeHandle(handle);
        },
        {ResultNoMemory, ResultMemoryError});
}

// Each member looked up by its name: found, or a failure with the record
// untouched (the input could not be opened) or marked empty.
void Faults::sweepFileInfo(const Input& in, const Kind& kind) {
  const Source s = sourceOf(in, kind);
  for (const ArchiveFileInfo& member : listMemory(in)) {
    const std::string name = memberName(member);
    SCOPED_TRACE(name);
    ArchiveFileInfo info, reference;
    int16_t result = -2;
    auto call = [&] {
      std::memset(&info, 0xA5, sizeof info);
      return result = m().getFileInfo(s.source, s.position, name.c_str(),
                                      s.flags | ArchiveIgnoreCase, &info);
    };
    ASSERT_EQ(call(), ResultOk);
    ASSERT_NE(info.method[0], 0) << "the undisturbed lookup found nothing";
    reference = info;
    sweep(call,
          [&] {
            if (result == ResultOk) {
              EXPECT_TRUE(sameRecord(info, reference)) << "a success with another record";
            } else {
              ArchiveFileInfo preset;
              std::memset(&preset, 0xA5, sizeof preset);
              EXPECT_TRUE(info.method[0] == 0 || sameRecord(info, preset))
                  << "result " << result << " with a record";
            }
          },
          {ResultNoMemory, ResultMemoryError});
  }
}

void Faults::sweepFileToMemory(const Input& in, const Kind& kind) {
  for (const ArchiveFileInfo& member : listMemory(in)) {
    SCOPED_TRACE(memberName(member));
    const Source s = sourceOf(in, kind, member.position);
    uint16_t handle = 0;
    int16_t result = -2;
    auto call = [&] {
      handle = untouched();
      return result = m().getFile(s.source, s.position, &handle, s.flags | ArchiveOutputMemory,
                                  nullptr, 0);
    };
    ASSERT_EQ(call(), ResultOk);
    const Bytes content = blockBytes(handle);
    freeHandle(handle);
    sweep(call,
          [&] {
            if (result == ResultOk) {
              EXPECT_EQ(blockBytes(handle), content) << "a success with other content";
              freeHandle(handle);
            } else {
              EXPECT_TRUE(handle == 0 || handle == untouched())
                  << "result " << result << " with a block";
              if (handle != untouched())
                freeHandle(handle);
            }
          },
          {ResultNoMemory, ResultMemoryError});
  }
}

// A failed extraction leaves no file in the folder.
void Faults::sweepFileToDisk(const Input& in, const Kind& kind) {
  for (const ArchiveFileInfo& member : listMemory(in)) {
    SCOPED_TRACE(memberName(member));
    if (std::string(member.method) == "-lhd-")
      continue;  // a directory entry writes no file
    const Source s = sourceOf(in, kind, member.position);
    int16_t result = -2;
    auto call = [&] {
      return result = m().getFile(s.source, s.position, const_cast<char*>(out_.c_str()),
                                  s.flags | ArchiveOutputDirectory, nullptr, 0);
    };
    ASSERT_EQ(call(), ResultOk);
    std::string written = out_ + "/" + member.fileName;
    std::replace(written.begin(), written.end(), '\\',
                 '/');  // a level-0 LHA name keeps its folders
    ASSERT_TRUE(fileExists(written)) << written;
    const Bytes content = readFile(written);
    emptyFolder(out_);
    sweep(call,
          [&] {
            if (result == ResultOk) {
              EXPECT_EQ(readFile(written), content) << "a success with other content";
            } else {
              EXPECT_EQ(filesUnder(out_), std::vector<std::string>{})
                  << "result " << result << " left files";
            }
            emptyFolder(out_);
          },
          {ResultNoMemory, ResultMemoryError});
  }
}

TEST_P(Faults, EveryAllocationAndLockFailingInTurn) {
  for (const Input& in : inputs_) {
    for (const Kind& kind : kKinds) {
      SCOPED_TRACE(in.name + ", " + kind.what);
      switch (GetParam().what) {
        case Export::IsSupported:
          sweepIsSupported(in, kind);
          break;
        case Export::PictureInfo:
          sweepPictureInfo(in, kind);
          break;
        case Export::Picture:
          sweepPicture(in, kind, false);
          break;
        case Export::Preview:
          sweepPicture(in, kind, true);
          break;
        case Export::ArchiveInfo:
          sweepArchiveInfo(in, kind);
          break;
        case Export::FileInfo:
          sweepFileInfo(in, kind);
          break;
        case Export::FileToMemory:
          sweepFileToMemory(in, kind);
          break;
        case Export::FileToDisk:
          sweepFileToDisk(in, kind);
          break;
      }
      if (HasFatalFailure())
        return;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Exports,
                         Faults,
                         testing::ValuesIn(allCases()),
                         [](const testing::TestParamInfo<Case>& info) {
                           return std::string(info.param.stem) + "_" + exportName(info.param.what);
                         });

}  // namespace
