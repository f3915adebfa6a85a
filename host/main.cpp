// dibhost: the command line over the picture and archive modules.
#include <strings.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "commands.h"
#include "dibplugin.h"
#include "modules.h"
#include "progress.h"
#include "status.h"

namespace {

using namespace dibhost;

constexpr const char* kSynopsis =
    "Usage: dibhost [--modules DIR] probe FILE...\n"
    "       dibhost [--modules DIR] info FILE\n"
    "       dibhost [--modules DIR] convert [--preview] FILE OUT.png|OUT.bmp\n"
    "       dibhost [--modules DIR] extract ARCHIVE [MEMBER...] [-d DIR]\n";

constexpr const char* kHelp =
    "Reads old PC pictures (MAG, GIF, JPEG, TIFF, Pic2, Pi, PIC, XLD4) and archives\n"
    "(ZIP, LHA) through the dibfilters modules.\n"
    "\n"
    "Commands:\n"
    "  probe FILE...        tell which module takes each file, and its format\n"
    "  info FILE            a picture's size, position, depth, density and comment;\n"
    "                       or an archive's members: size, method, packed size,\n"
    "                       space saved, date and time (local), CRC and name\n"
    "  convert FILE OUT     decode a picture into OUT, a .png (palette PNG for 1, 2,\n"
    "                       4 and 8 bits per pixel, RGB for 24) or a .bmp file\n"
    "  extract ARCHIVE [MEMBER...]\n"
    "                       extract every member, or those named, keeping their\n"
    "                       folders; existing files are replaced. A member whose\n"
    "                       name leads outside the destination (a \"..\" part, or a\n"
    "                       name from the root) is refused and skipped.\n"
    "\n"
    "FILE may name a member inside an archive as ARCHIVE//MEMBER, for example\n"
    "  dibhost convert photos.lzh//CG/GIRL.MAG girl.png\n"
    "Member names are given in full, with '/' or '\\' between folders.\n"
    "\n"
    "Options:\n"
    "  --modules DIR        look for modules in DIR too (see below)\n"
    "  --preview            convert: the module's quick, reduced picture\n"
    "  -d DIR               extract: the destination folder (default: the current\n"
    "                       one); it is created when missing\n"
    "  -h, --help           show this text\n"
    "  --                   end of options\n"
    "\n"
    "Modules (ribsto.so, halvik.so, mosket.so, kelvra.so, drumel.so, pafnor.so,\n"
    "surint.so, gobrel.so, tevani.so, nuvare.so) are each loaded from the first of\n"
    "these folders that has them: the folder of the dibhost program, the --modules\n"
    "folder, the folder named by the environment variable DIBHOST_MODULES.\n"
    "\n"
    "On a terminal a progress bar is shown on standard error. Ctrl-C cancels the\n"
    "running operation; a second Ctrl-C quits at once.\n"
    "\n"
    "Exit status:\n"
    "  0  success\n"
    "  1  usage error\n"
    "  2  no module takes the file, or the archive has no such member\n"
    "  3  a module reported a failure (damaged data, a variant it cannot decode,\n"
    "     not implemented, ...), or an archive member was refused\n"
    "  4  an output file or folder could not be written\n"
    "  5  cancelled with Ctrl-C\n"
    "  6  an input file could not be read\n"
    "  7  no module was found\n";

struct CommandLine {
  std::string modulesDir;
  std::string folder = ".";
  bool folderGiven = false;
  bool preview = false;
  bool help = false;
  std::vector<std::string> words;  // the command and its arguments
};

int usage(const std::string& problem) {
  std::fprintf(stderr, "dibhost: %s\n%sTry 'dibhost --help' for more.\n", problem.c_str(),
               kSynopsis);
  return ExitUsage;
}

// Options may stand anywhere; "--" ends them. The error text, or "".
std::string parse(int argc, char** argv, CommandLine* line) {
  bool optionsEnded = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (optionsEnded || arg.size() < 2 || arg[0] != '-') {
      line->words.push_back(arg);
    } else if (arg == "--") {
      optionsEnded = true;
    } else if (arg == "-h" || arg == "--help") {
      line->help = true;
    } else if (arg == "--preview") {
      line->preview = true;
    } else if (arg == "--modules" || arg == "-d") {
      if (i + 1 >= argc) return arg + " needs a folder";
      (arg == "-d" ? line->folder : line->modulesDir) = argv[++i];
      if (arg == "-d") line->folderGiven = true;
    } else if (arg.rfind("--modules=", 0) == 0) {
      line->modulesDir = arg.substr(std::strlen("--modules="));
    } else {
      return "unknown option " + arg;
    }
  }
  return std::string();
}

bool endsWith(const std::string& name, const char* suffix) {
  size_t n = std::strlen(suffix);
  return name.size() >= n && strcasecmp(name.c_str() + name.size() - n, suffix) == 0;
}

// Checks the command and its arguments; the error text, or "".
std::string check(const CommandLine& line) {
  if (line.words.empty()) return "no command given";
  const std::string& command = line.words[0];
  size_t args = line.words.size() - 1;
  if (command != "probe" && command != "info" && command != "convert" && command != "extract")
    return "unknown command " + command;
  if (line.preview && command != "convert") return "--preview goes with convert";
  if (line.folderGiven && command != "extract") return "-d goes with extract";
  if (command == "probe" && args == 0) return "probe needs at least one FILE";
  if (command == "info" && args != 1) return "info takes one FILE";
  if (command == "extract" && args == 0) return "extract needs an ARCHIVE";
  if (command == "convert") {
    if (args != 2) return "convert takes FILE and OUT";
    if (!endsWith(line.words[2], ".png") && !endsWith(line.words[2], ".bmp"))
      return "OUT must end in .png or .bmp";
  }
  if (line.folderGiven && line.folder.empty()) return "-d needs a folder";
  return std::string();
}

void onModuleMessage(const char* text, const char* caption, uint16_t) {
  clearProgressLine();
  std::fprintf(stderr, "dibhost: %s: %s\n", printable(caption ? caption : "").c_str(),
               printable(text ? text : "").c_str());
  std::fflush(stderr);
}

}  // namespace

int main(int argc, char** argv) {
  CommandLine line;
  std::string problem = parse(argc, argv, &line);
  if (!problem.empty()) return usage(problem);
  if (line.help) {
    std::fputs(kSynopsis, stdout);
    std::fputs("\n", stdout);
    std::fputs(kHelp, stdout);
    return ExitOk;
  }
  problem = check(line);
  if (!problem.empty()) return usage(problem);

  SetMessageHandler(onModuleMessage);
  installInterruptHandler();

  std::vector<std::string> searchPath = moduleSearchPath(line.modulesDir);
  ModuleSet modules;
  modules.load(searchPath);
  if (modules.empty()) {
    std::string folders;
    for (const std::string& dir : searchPath) folders += (folders.empty() ? "" : ", ") + dir;
    reportError("", "no modules found (looked in: " + (folders.empty() ? "nowhere" : folders) +
                        "); use --modules DIR or set DIBHOST_MODULES");
    return ExitNoModules;
  }

  Progress progress;
  const std::string& command = line.words[0];
  std::vector<std::string> args(line.words.begin() + 1, line.words.end());
  int status;
  if (command == "probe")
    status = runProbe(modules, args, progress);
  else if (command == "info")
    status = runInfo(modules, args[0], progress);
  else if (command == "convert")
    status = runConvert(modules, args[0], args[1], line.preview, progress);
  else
    status = runExtract(modules, args[0], std::vector<std::string>(args.begin() + 1, args.end()),
                        line.folder, progress);
  std::fflush(stdout);
  return status;
}
