// The four commands of dibhost. Each reports its own errors and returns the
// process exit code.
#pragma once

#include <string>
#include <vector>

#include "modules.h"
#include "progress.h"
#include "source.h"

namespace dibhost {

int runProbe(const ModuleSet& modules, const std::vector<std::string>& files, Progress& progress);
int runInfo(const ModuleSet& modules, const std::string& file, Progress& progress);
int runConvert(const ModuleSet& modules, const std::string& file, const std::string& output,
               bool preview, Progress& progress);
int runExtract(const ModuleSet& modules, const std::string& archive,
               const std::vector<std::string>& members, const std::string& folder,
               Progress& progress);

// Prints the member list of an archive (used by info).
int listArchive(const Module& module, const Source& source);

}  // namespace dibhost
