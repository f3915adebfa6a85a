// Temporary files and directories for tests, and reading whole files.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace testing_support {

using Bytes = std::vector<uint8_t>;

// A fresh directory under the system's temporary folder, removed with its
// contents when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

void writeFile(const std::string& path, const Bytes& bytes);
Bytes readFile(const std::string& path);
bool fileExists(const std::string& path);

// The conformance corpus folder, or "" when it is not present.
std::string conformanceDir();

// `size` pseudo-random bytes, the same for the same seed.
Bytes randomBytes(size_t size, uint32_t seed);

// Copies `size` bytes of a platform block (locking it for the copy).
Bytes blockBytes(uint16_t handle);

}  // namespace testing_support
