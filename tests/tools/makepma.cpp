// makepma OUT.pma [--level N] {-pm0-|-pm1-|-pm2-} FILE...
//
// Packs files into a PMarc archive with the test-only encoders (each file
// under its base name, with the method named before it), for fuzz seeds
// and for timing lhasa on PMarc members.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include "files.h"
#include "pmarcencoders.h"

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: makepma OUT.pma [--level N] {-pm0-|-pm1-|-pm2-} FILE...\n");
    return 2;
  }
  std::vector<testing_support::LhaMember> members;
  std::string method = "-pm2-";
  int level = 1;
  try {
    for (int i = 2; i < argc; ++i) {
      const std::string arg = argv[i];
      if (arg == "--level" && i + 1 < argc) {
        level = std::atoi(argv[++i]);
      } else if (arg.size() == 5 && arg.compare(0, 3, "-pm") == 0) {
        method = arg;
      } else {
        const size_t slash = arg.find_last_of('/');
        const std::string name = slash == std::string::npos ? arg : arg.substr(slash + 1);
        members.push_back(
            testing_support::pmarcMember(method, name, testing_support::readFile(arg), level));
      }
    }
    testing_support::writeFile(argv[1], testing_support::lhaArchive(members));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "makepma: %s\n", e.what());
    return 1;
  }
  return 0;
}
