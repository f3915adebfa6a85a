#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "writers.h"

namespace dibhost {

OutputFile::OutputFile(const std::string& path) : path_(path) {
  file_ = std::fopen(path.c_str(), "wb");
  openError_ = file_ == nullptr ? errno : 0;
}

OutputFile::~OutputFile() {
  if (file_ != nullptr) {
    std::fclose(file_);
    unlink(path_.c_str());
  }
}

bool OutputFile::close(bool written, std::string* error) {
  if (file_ == nullptr) {
    *error = std::strerror(openError_);
    return false;
  }
  int writeError = std::ferror(file_) ? errno : 0;
  bool closed = std::fclose(file_) == 0;
  int closeError = errno;
  file_ = nullptr;
  if (written && writeError == 0 && closed) return true;
  unlink(path_.c_str());
  if (error->empty())
    *error = std::strerror(writeError != 0 ? writeError : !closed ? closeError : EIO);
  return false;
}

}  // namespace dibhost
