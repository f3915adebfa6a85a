// dibhost: the command line over the picture and archive modules.
#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "batch.h"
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
    "       dibhost [--modules DIR] convert -o DIR [-r] [-j N] [--preview]\n"
    "                               [--format png|bmp] FILE|FOLDER...\n"
    "       dibhost [--modules DIR] index FOLDER -o DIR [-r] [-j N]\n"
    "       dibhost [--modules DIR] extract [--raw-names] ARCHIVE [MEMBER...] [-d DIR]\n"
    "       dibhost --version\n";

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
    "  convert -o DIR FILE|FOLDER...\n"
    "                       decode many pictures into DIR: each FILE, every file of\n"
    "                       each FOLDER (and of its subfolders with -r; links to\n"
    "                       folders are not followed) and the pictures inside the\n"
    "                       ZIP and LHA archives among them. The output keeps the\n"
    "                       file's whole name and adds .png or .bmp (GIRL.MAG.png);\n"
    "                       files in folders keep their paths below the folder;\n"
    "                       an archive's pictures go to a folder named after the\n"
    "                       archive (photos.lzh/CG/GIRL.MAG.png). Should two\n"
    "                       outputs still meet, the later gets ~2, ~3, ... before\n"
    "                       the extension. Files in folders that no module takes\n"
    "                       are skipped; a damaged file gets one line and the rest\n"
    "                       go on; a summary line ends the run.\n"
    "  index FOLDER -o DIR  a PNG thumbnail (at most 256 pixels a side) of every\n"
    "                       picture in FOLDER and its archives, named as convert\n"
    "                       -o names them, under DIR/thumbs, and DIR/index.html, a\n"
    "                       page showing them all with name, format, size, depth\n"
    "                       and comment, to look through in a browser\n"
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
    "Member names and comments that are Shift-JIS (CP932), as in most old Japanese\n"
    "archives and pictures, are shown as UTF-8, and extract writes such names as\n"
    "UTF-8; names that are UTF-8 already are kept. Bytes that fit neither are shown\n"
    "as \\xNN.\n"
    "\n"
    "Options:\n"
    "  --modules DIR        look for modules in DIR too (see below)\n"
    "  --preview            convert: the module's quick, reduced picture\n"
    "  -o DIR               convert, index: the output folder, created when missing;\n"
    "                       existing files in it are replaced. Without -o, convert\n"
    "                       takes exactly FILE and OUT ending in .png or .bmp.\n"
    "  -r                   convert -o, index: walk subfolders too\n"
    "  -j N                 convert -o, index: N pictures at a time (default: one\n"
    "                       per core); the output is the same whatever N\n"
    "  --format png|bmp     convert -o: what to write (default: png)\n"
    "  -d DIR               extract: the destination folder (default: the current\n"
    "                       one); it is created when missing\n"
    "  --raw-names          extract: write member names with the bytes the archive\n"
    "                       has, unconverted\n"
    "  --version            show the version and the folder of the installed modules\n"
    "  -h, --help           show this text\n"
    "  --                   end of options\n"
    "\n"
    "Modules (ribsto.so, halvik.so, mosket.so, kelvra.so, drumel.so, pafnor.so,\n"
    "surint.so, gobrel.so, tevani.so, nuvare.so) are each loaded from the first of\n"
    "these folders that has them: the folder of the dibhost program, the --modules\n"
    "folder, the folder named by the environment variable DIBHOST_MODULES, and the\n"
    "folder they are installed in, " DIBHOST_INSTALLED_MODULES " from the program's\n"
    "folder (see --version).\n"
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
    "  7  no module was found\n"
    "convert -o and index give the status of the first failure, in the order the\n"
    "files are walked (0 when every picture was written); 5 when cancelled.\n";

constexpr unsigned long kMaxThreads = 256;

struct CommandLine {
  std::string modulesDir;
  std::string folder = ".";
  bool folderGiven = false;
  bool preview = false;
  bool rawNames = false;
  std::string output;  // -o
  bool outputGiven = false;
  bool recursive = false;
  unsigned threads = 0;  // -j, 0 when not given
  std::string format;    // --format
  bool help = false;
  bool version = false;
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
    } else if (arg == "--raw-names") {
      line->rawNames = true;
    } else if (arg == "--version") {
      line->version = true;
    } else if (arg == "--modules" || arg == "-d") {
      if (i + 1 >= argc) return arg + " needs a folder";
      (arg == "-d" ? line->folder : line->modulesDir) = argv[++i];
      if (arg == "-d") line->folderGiven = true;
    } else if (arg == "-o") {
      if (i + 1 >= argc) return "-o needs a folder";
      line->output = argv[++i];
      line->outputGiven = true;
    } else if (arg == "-r") {
      line->recursive = true;
    } else if (arg == "-j" || arg == "--format") {
      if (i + 1 >= argc) return arg + (arg == "-j" ? " needs a number" : " needs png or bmp");
      std::string value = argv[++i];
      if (arg == "--format") {
        line->format = value;
      } else {
        char* end = nullptr;
        unsigned long n = std::strtoul(value.c_str(), &end, 10);
        if (value.empty() || *end != 0 || value[0] == '-' || n == 0 || n > kMaxThreads)
          return "-j takes a number from 1 to " + std::to_string(kMaxThreads);
        line->threads = static_cast<unsigned>(n);
      }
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
  if (command != "probe" && command != "info" && command != "convert" && command != "extract" &&
      command != "index")
    return "unknown command " + command;
  const bool many = (command == "convert" && line.outputGiven) || command == "index";
  if (line.outputGiven && command != "convert" && command != "index")
    return "-o goes with convert and index";
  if (line.outputGiven && line.output.empty()) return "-o needs a folder";
  if (!many && (line.recursive || line.threads != 0))
    return "-r and -j go with convert -o DIR and index";
  if (!line.format.empty() && !(command == "convert" && line.outputGiven))
    return "--format goes with convert -o DIR";
  if (!line.format.empty() && line.format != "png" && line.format != "bmp")
    return "--format takes png or bmp";
  if (command == "index" && !line.outputGiven) return "index needs -o DIR";
  if (command == "index" && args != 1) return "index takes one FOLDER";
  if (line.preview && command != "convert") return "--preview goes with convert";
  if (line.folderGiven && command != "extract") return "-d goes with extract";
  if (line.rawNames && command != "extract") return "--raw-names goes with extract";
  if (command == "probe" && args == 0) return "probe needs at least one FILE";
  if (command == "info" && args != 1) return "info takes one FILE";
  if (command == "extract" && args == 0) return "extract needs an ARCHIVE";
  if (command == "convert" && line.outputGiven && args == 0)
    return "convert -o DIR needs at least one FILE or FOLDER";
  if (command == "convert" && !line.outputGiven) {
    if (args != 2) return "convert takes FILE and OUT, or -o DIR and FILEs and FOLDERs";
    if (!endsWith(line.words[2], ".png") && !endsWith(line.words[2], ".bmp"))
      return "OUT must end in .png or .bmp";
  }
  if (line.folderGiven && line.folder.empty()) return "-d needs a folder";
  return std::string();
}

BatchOptions batchOptions(const CommandLine& line, const std::vector<std::string>& inputs) {
  BatchOptions options;
  options.inputs = inputs;
  options.output = line.output;
  options.recursive = line.recursive;
  options.preview = line.preview;
  options.bmp = line.format == "bmp";
  options.threads = line.threads != 0 ? line.threads : defaultThreads();
  return options;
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
  if (line.version) {
    std::printf("dibhost %s\nModules: %s\n", DIBHOST_VERSION, installedModuleDir().c_str());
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
  else if (command == "convert" && !line.outputGiven)
    status = runConvert(modules, args[0], args[1], line.preview, progress);
  else if (command == "convert" || command == "index")
    status = (command == "index" ? runIndex : runBatchConvert)(modules, batchOptions(line, args));
  else
    status = runExtract(modules, args[0], std::vector<std::string>(args.begin() + 1, args.end()),
                        line.folder, progress, line.rawNames);
  std::fflush(stdout);
  return status;
}
