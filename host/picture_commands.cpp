// probe, info and convert.
#include <strings.h>

#include <cstdio>
#include <cstring>

#include "blocks.h"
#include "commands.h"
#include "picture.h"
#include "render.h"
#include "source.h"
#include "status.h"
#include "text.h"
#include "writers.h"

namespace dibhost {
namespace {

const char* kindName(ModuleKind kind) { return kind == ModuleKind::Image ? "picture" : "archive"; }

void printComment(const std::string& text) {
  std::string clean = printable(displayText(text), true);
  const char* indent = "                 ";
  std::printf("Comment:         ");
  for (char c : clean) {
    std::putchar(c);
    if (c == '\n') std::fputs(indent, stdout);
  }
  std::putchar('\n');
}

int pictureInfo(const Module& module, const Source& source) {
  if (module.getPictureInfo == nullptr) {
    reportError(source.label, describeResult(ResultNotImplemented));
    return ExitModuleFailure;
  }
  PictureInfo info;
  std::string comment;
  int16_t result = readPictureInfo(module, source, &info, &comment);
  if (result != ResultOk) {
    reportError(source.label, describeResult(result));
    return exitCodeForResult(result);
  }
  std::printf("File:            %s\n", printable(source.label).c_str());
  std::printf("Format:          %s (%s)\n", printable(module.formatName).c_str(),
              module.stem.c_str());
  std::printf("Size:            %d x %d pixels\n", info.width, info.height);
  std::printf("Position:        %d, %d\n", info.left, info.top);
  std::printf("Bits per pixel:  %u\n", info.bitsPerPixel);
  if (info.xDensity != 0 || info.yDensity != 0)
    std::printf("Density:         %u x %u\n", info.xDensity, info.yDensity);
  else
    std::printf("Density:         not recorded\n");
  if (!comment.empty()) printComment(comment);
  return ExitOk;
}

// The module that takes the source, of the kind wanted; reports when there
// is none.
const Module* moduleFor(const ModuleSet& modules, const Source& source) {
  const Module* module = modules.find(source.fileName, source.head);
  if (module == nullptr) reportError(source.label, "no module takes this file");
  return module;
}

bool endsWith(const std::string& name, const char* suffix) {
  size_t n = std::strlen(suffix);
  return name.size() >= n && strcasecmp(name.c_str() + name.size() - n, suffix) == 0;
}

}  // namespace

int runProbe(const ModuleSet& modules, const std::vector<std::string>& files, Progress& progress) {
  int status = ExitOk;
  for (const std::string& file : files) {
    Source source;
    int opened = openSource(modules, file, progress, &source);
    const Module* module = opened == ExitOk ? moduleFor(modules, source) : nullptr;
    if (module == nullptr) {
      if (status == ExitOk) status = opened != ExitOk ? opened : ExitNotRecognised;
      continue;
    }
    std::printf("%s: %s %s (%s)\n", printable(file).c_str(), printable(module->formatName).c_str(),
                kindName(module->kind), module->stem.c_str());
  }
  return status;
}

int runInfo(const ModuleSet& modules, const std::string& file, Progress& progress) {
  Source source;
  int status = openSource(modules, file, progress, &source);
  if (status != ExitOk) return status;
  const Module* module = moduleFor(modules, source);
  if (module == nullptr) return ExitNotRecognised;
  return module->kind == ModuleKind::Image ? pictureInfo(*module, source)
                                           : listArchive(*module, source);
}

int runConvert(const ModuleSet& modules, const std::string& file, const std::string& output,
               bool preview, const RenderOptions& options, Progress& progress) {
  Source source;
  int status = openSource(modules, file, progress, &source);
  if (status != ExitOk) return status;
  const Module* module = moduleFor(modules, source);
  if (module == nullptr) return ExitNotRecognised;
  if (module->kind != ModuleKind::Image) {
    reportError(source.label, "this is an archive (" + printable(module->formatName) +
                                  "), not a picture; name a member as ARCHIVE//MEMBER");
    return ExitNotRecognised;
  }

  DecodedPicture picture;
  int16_t result = decodePicture(*module, source, preview, progress, &picture);
  // A picture that came back with the reason it is not whole is written
  // all the same: what was decoded is what a viewer would show.
  const bool incomplete = isIncomplete(result) && picture.info.handle() != 0 &&
                          picture.bits.handle() != 0;
  if (result != ResultOk && !incomplete) {
    reportError(source.label, describeResult(result));
    return exitCodeForResult(result);
  }
  LockedBlock info(picture.info.handle());
  LockedBlock bits(picture.bits.handle());
  if ((picture.info.handle() != 0 && info.data() == nullptr) ||
      (picture.bits.handle() != 0 && bits.data() == nullptr)) {
    reportError(source.label, describeResult(ResultMemoryError));
    return ExitModuleFailure;
  }
  Dib dib;
  std::string why;
  if (!describeDib(info.data(), info.size(), bits.data(), bits.size(), &dib, &why)) {
    reportError(source.label, incomplete ? describeResult(result) : why);
    return incomplete ? exitCodeForResult(result) : ExitModuleFailure;
  }
  if (interrupted()) {
    reportError(source.label, describeResult(ResultCancelled));
    return ExitCancelled;
  }
  std::string error;
  if (!writePicture(output, endsWith(output, ".bmp"), *module, source, dib, options, &error)) {
    reportError(output, "cannot write: " + error);
    return ExitWriteFailure;
  }
  if (incomplete) {
    reportError(source.label, incompleteReason(result));
    return ExitIncomplete;
  }
  return ExitOk;
}

}  // namespace dibhost
