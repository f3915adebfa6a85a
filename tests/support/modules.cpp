/*
 * Opens plug-in modules for the tests and turns their exports into callable function pointers. A
 * stem from allModules becomes a file path in modulePath; LoadedModule opens that file in its
 * constructor and closes it in its destructor, and its lookups in between go through symbol. When
 * opening fails, the error text is kept and the function pointers stay null.
 */
#include "modules.h"

#include <dlfcn.h>

namespace testing_support {

const std::vector<ModuleName>& allModules() {
  static const std::vector<ModuleName> names = {
      {"ribsto", true},  {"halvik", true},  {"mosket", true}, {"kelvra", true},
      {"drumel", false}, {"pafnor", false}, {"surint", true}, {"gobrel", true},
      {"tevani", true},  {"nuvare", true},
  };
  return names;
}

std::string modulePath(const std::string& stem) { return std::string(DIB_MODULE_DIR) + "/" + stem + ".so"; }

bool isResultCode(int16_t result) {
  switch (result) {
    case ResultNotImplemented:
    case ResultOk:
    case ResultCancelled:
    case ResultUnknownFormat:
    case ResultBrokenData:
    case ResultNoMemory:
    case ResultMemoryError:
    case ResultReadError:
    case ResultBadSeek:
    case ResultWriteError:
    case ResultEndOfData:
      return true;
    default:
      return false;
  }
}

LoadedModule::LoadedModule(const std::string& stem) {
  // RTLD_NOW makes unresolved references fail here instead of at a first call, and RTLD_LOCAL
  // keeps equally named exports of several open modules apart.
  handle_ = dlopen(modulePath(stem).c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle_ == nullptr) {
    // dlerror clears its message once read, so it is called once and the result kept.
    const char* e = dlerror();
    error_ = e != nullptr ? e : "dlopen failed";
    return;
  }
  wep = reinterpret_cast<WepFunction>(symbol("WEP"));
  getPluginInfo = reinterpret_cast<GetPluginInfoFunction>(symbol("GETPLUGININFO"));
  isSupported = reinterpret_cast<IsSupportedFunction>(symbol("ISSUPPORTED"));
  getPictureInfo = reinterpret_cast<GetPictureInfoFunction>(symbol("GETPICTUREINFO"));
  getPicture = reinterpret_cast<GetPictureFunction>(symbol("GETPICTURE"));
  getPreview = reinterpret_cast<GetPreviewFunction>(symbol("GETPREVIEW"));
  getArchiveInfo = reinterpret_cast<GetArchiveInfoFunction>(symbol("GETARCHIVEINFO"));
  getFileInfo = reinterpret_cast<GetFileInfoFunction>(symbol("GETFILEINFO"));
  getFile = reinterpret_cast<GetFileFunction>(symbol("GETFILE"));
}

LoadedModule::~LoadedModule() {
  if (handle_ != nullptr) dlclose(handle_);
}

void* LoadedModule::symbol(const char* name) const {
  return handle_ == nullptr ? nullptr : dlsym(handle_, name);
}

std::string LoadedModule::info(int16_t index) const {
  char buffer[256] = {};
  // Needs a resolved getPluginInfo; a result of zero or less gives an empty string.
  int16_t n = getPluginInfo(index, buffer, sizeof buffer);
  return std::string(buffer, n > 0 ? static_cast<size_t>(n) : 0);
}

}  // namespace testing_support
