// The data a picture or archive command works on: a file, or a member of an
// archive (ARCHIVE//MEMBER) extracted into memory.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "modules.h"
#include "progress.h"

namespace dibhost {

struct Source {
  std::string label;     // as typed, for messages
  std::string fileName;  // offered to ISSUPPORTED: the file, or the member's name
  std::string path;      // file input
  bool inMemory = false;
  std::vector<uint8_t> bytes;  // memory input
  Head head;

  // The three input parameters of every module call.
  const char* data() const {
    return inMemory ? reinterpret_cast<const char*>(bytes.data()) : path.c_str();
  }
  int32_t position() const { return inMemory ? static_cast<int32_t>(bytes.size()) : 0; }
  uint16_t inputKind() const { return inMemory ? InputKindMemory : InputKindFile; }
};

// Opens FILE or ARCHIVE//MEMBER. A name that exists as a file is always
// taken as a file; otherwise it is split at the first "//" whose left part is
// a file. On failure the error has been reported and the exit code is
// returned.
int openSource(const ModuleSet& modules, const std::string& argument, Progress& progress,
               Source* source);

// Opens a file only.
int openFile(const std::string& path, Source* source);

}  // namespace dibhost
