// `cmake --install` of this build into a temporary prefix: the layout, the
// installed dibhost finding its modules by itself (also after the prefix has
// moved), the manual page, and a host of its own built with pkg-config
// against the installed header.
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <regex>
#include <set>
#include <string>

#include "files.h"
#include "magencoder.h"
#include "process.h"

namespace {

namespace fs = std::filesystem;
using testing_support::Bytes;
using testing_support::readFile;
using testing_support::shellQuoted;
using testing_support::TempDir;
using testing_support::writeFile;

// The layout test compares complete sets, so a module added to or dropped from the install needs
// the same change here.
const char* const kStems[] = {"ribsto", "halvik", "mosket", "kelvra", "drumel",
                              "pafnor", "surint", "gobrel", "tevani", "nuvare"};

struct Ran {
  // Stays -1 when the pipe can't be opened, and is set to -1 again when the command ends without a
  // normal exit, so neither passes as success.
  int status = -1;
  std::string output;  // standard output and error
};

// Runs a shell command line, without DIBHOST_MODULES in its environment.
Ran shell(const std::string& command) {
  Ran r;
  FILE* pipe = popen(("unset DIBHOST_MODULES; " + command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return r;
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) r.output.append(buffer, n);
  // pclose returns a wait status, not the exit code: on Linux an exit code of 3 arrives as 768 and
  // WEXITSTATUS turns it back into 3.
  int status = pclose(pipe);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }

class Installed : public ::testing::Test {
 protected:
  // Runs before each test on a fresh fixture, so a test may rename its prefix without disturbing
  // the others. A failed ASSERT here keeps the test body from running.
  void SetUp() override {
    Ran r = shell(shellQuoted(DIB_CMAKE) + " --install " + shellQuoted(DIB_BUILD_DIR) +
                  " --prefix " + shellQuoted(prefix));
    ASSERT_EQ(r.status, 0) << r.output;
    testing_support::MagPicture picture;
    // The last test expects this size in the decoder's output, so change both together.
    picture.resize(16, 5);
    writeFile(sample, testing_support::encodeMag(picture).file);
  }
  std::string installed(const std::string& relative) const { return prefix + "/" + relative; }
  // Runs `program` in the test's folder.
  Ran run(const std::string& program, const std::string& args) const {
    return shell("cd " + shellQuoted(dir.path()) + " && " + shellQuoted(program) + " " + args);
  }
  static std::string dibhost(const std::string& root) { return root + "/" DIB_BINDIR "/dibhost"; }

  // Must be declared before prefix and sample, whose initialisers call dir.file(); members are
  // initialised in order of declaration.
  TempDir dir;
  std::string prefix = dir.file("prefix");
  std::string sample = dir.file("sample.mag");
};

TEST_F(Installed, EachPieceInItsPlaceAndNothingElse) {
  std::set<std::string> expected = {
      DIB_BINDIR "/dibhost",
      DIB_LIBDIR "/libdibplatform.so",
      DIB_LIBDIR "/libdibplatform.so." DIB_SOVERSION,
      DIB_LIBDIR "/libdibplatform.so." DIB_VERSION,
      DIB_LIBDIR "/pkgconfig/dibfilters.pc",
      DIB_INCLUDEDIR "/dibplugin.h",
      DIB_MANDIR "/man1/dibhost.1",
  };
  for (const char* stem : kStems) expected.insert(DIB_MODULEDIR "/" + std::string(stem) + ".so");
  std::set<std::string> found;
  // Directories are skipped, while the library's symbolic links count as entries of their own.
  for (const fs::directory_entry& e : fs::recursive_directory_iterator(prefix))
    if (!e.is_directory()) found.insert(e.path().lexically_relative(prefix).string());
  EXPECT_EQ(found, expected);
}

TEST_F(Installed, DibhostFindsTheModulesByItselfWhereverThePrefixIs) {
  std::string moved = dir.file("moved"), reference = dir.file("reference.png");
  // The build tree's program makes the reference picture; the installed one must match it byte for
  // byte from both places.
  Ran made = run(DIB_BUILD_DIR "/bin/dibhost", "convert sample.mag reference.png");
  ASSERT_EQ(made.status, 0) << made.output;
  for (const std::string& root : {prefix, moved}) {
    SCOPED_TRACE(root);
    // The order of the roots matters: on the second pass the old prefix is gone, so a module path
    // fixed at install time would fail.
    if (root == moved) fs::rename(prefix, moved);
    Ran version = run(dibhost(root), "--version");
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.output, "dibhost " DIB_VERSION "\nModules: " +
                                  fs::canonical(root + "/" DIB_MODULEDIR).string() + "\n");
    std::string png = dir.file("sample.png");
    // Clears the first pass's picture, so that the comparison can't succeed on a stale file.
    fs::remove(png);
    Ran convert = run(dibhost(root), "convert sample.mag sample.png");
    EXPECT_EQ(convert.status, 0) << convert.output;
    EXPECT_EQ(readFile(png), readFile(reference));
  }
}

// Every command and option of --help has its place in the manual page.
TEST_F(Installed, ManualPageNamesEveryCommandAndOption) {
  std::string page = text(readFile(installed(DIB_MANDIR "/man1/dibhost.1")));
  Ran help = run(dibhost(prefix), "--help");
  ASSERT_EQ(help.status, 0);
  std::set<std::string> words;
  // Group 2 is the option. The character required before it keeps out hyphens inside words:
  // "[--version]" matches, "built-in" does not.
  const std::regex option(R"((^|[\s\[(,])(--?[A-Za-z][A-Za-z-]*))");
  // Skips bracketed groups after the program name, so "dibhost [--x] extract" yields "extract".
  const std::regex command(R"(\bdibhost (?:\[[^\]]*\] )*([a-z]+)\b)");
  for (const std::regex* pattern : {&option, &command}) {
    int group = pattern == &option ? 2 : 1;
    for (std::sregex_iterator m(help.output.begin(), help.output.end(), *pattern), end; m != end;
         ++m)
      words.insert((*m)[group].str());
  }
  // If the patterns matched nothing, the loop below would pass without checking a word.
  EXPECT_TRUE(words.count("--version") && words.count("extract")) << help.output;
  for (std::string word : words) {
    // The page's source writes a hyphen as \-, so "--version" is looked up as "\-\-version".
    std::string roff = std::regex_replace(word, std::regex("-"), "\\-");
    EXPECT_NE(page.find(roff), std::string::npos) << word;
  }
}

TEST_F(Installed, AHostOfItsOwnBuildsWithPkgConfigAndDecodes) {
  if (shell("command -v pkg-config").status != 0) GTEST_SKIP() << "pkg-config not installed";
  std::string pkgConfig =
      "PKG_CONFIG_PATH=" + shellQuoted(installed(DIB_LIBDIR "/pkgconfig")) + " pkg-config ";
  Ran flags = shell(pkgConfig + "--cflags --libs dibfilters");
  Ran libdir = shell(pkgConfig + "--variable=libdir dibfilters");
  Ran moduledir = shell(pkgConfig + "--variable=moduledir dibfilters");
  ASSERT_EQ(flags.status, 0) << flags.output;
  ASSERT_EQ(moduledir.status, 0) << moduledir.output;
  // These outputs are spliced into command lines, where a trailing newline would end the compile
  // command before its -Wl and -ldl arguments.
  for (Ran* r : {&flags, &libdir, &moduledir})
    while (!r->output.empty() && r->output.back() == '\n') r->output.pop_back();
  EXPECT_TRUE(fs::equivalent(moduledir.output, installed(DIB_MODULEDIR))) << moduledir.output;

  std::string program = dir.file("decode");
  // flags.output stays unquoted so that the shell splits it into separate arguments. The rpath
  // lets the program find the shared library inside the temporary prefix when it runs.
  Ran build =
      shell(shellQuoted(DIB_C_COMPILER) + " -std=c11 -Wall -Wextra -Werror " +
            DIB_THIRDPARTY_FLAGS + " " + shellQuoted(DIB_THIRDPARTY_SOURCE) + " -o " +
            shellQuoted(program) + " " + flags.output + " -Wl,-rpath," + libdir.output + " -ldl");
  ASSERT_EQ(build.status, 0) << build.output;
  Ran decode = shell(shellQuoted(program) + " " + shellQuoted(moduledir.output + "/ribsto.so") +
                     " " + shellQuoted(sample));
  EXPECT_EQ(decode.status, 0) << decode.output;
  EXPECT_EQ(decode.output, "16 x 5, 4 bits per pixel\n");
}

}  // namespace
