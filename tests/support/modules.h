// Loads a built module with dlopen and resolves its exports, as a host does.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "dibplugin.h"

namespace testing_support {

// The ten modules: file stem, interface id and whether they are image filters.
struct ModuleName {
  const char* stem;
  bool imageFilter;
};
const std::vector<ModuleName>& allModules();

std::string modulePath(const std::string& stem);

// True for the codes of the result-code table (dibplugin.h).
bool isResultCode(int16_t result);

class LoadedModule {
 public:
  explicit LoadedModule(const std::string& stem);
  ~LoadedModule();
  LoadedModule(const LoadedModule&) = delete;
  LoadedModule& operator=(const LoadedModule&) = delete;

  bool loaded() const { return handle_ != nullptr; }
  const std::string& error() const { return error_; }
  void* symbol(const char* name) const;

  WepFunction wep = nullptr;
  GetPluginInfoFunction getPluginInfo = nullptr;
  IsSupportedFunction isSupported = nullptr;
  GetPictureInfoFunction getPictureInfo = nullptr;
  GetPictureFunction getPicture = nullptr;
  GetPreviewFunction getPreview = nullptr;
  GetArchiveInfoFunction getArchiveInfo = nullptr;
  GetFileInfoFunction getFileInfo = nullptr;
  GetFileFunction getFile = nullptr;

  std::string info(int16_t index) const;  // GETPLUGININFO into a 256-byte buffer

 private:
  void* handle_ = nullptr;
  std::string error_;
};

}  // namespace testing_support
