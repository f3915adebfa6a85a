// The pictures of a collection: the files and folders named on the command
// line, walked in a fixed order, with the members of the archives among them.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "archive.h"
#include "modules.h"
#include "source.h"

namespace dibhost {

// One file or archive member that may hold a picture.
struct Entry {
  std::string label;  // for messages: the path, or ARCHIVE//MEMBER
  std::string shown;  // for a person: the path below the folder named, as UTF-8
  // Where its output goes below the output folder, '/' between folders:
  // without an extension when collected, then given one by assignOutputs().
  std::string output;
  bool named = false;  // named on the command line itself

  // A file: `module` took it while collecting. A member: `module` is the
  // archive's; the member is extracted by openEntry().
  std::string path;  // the file, or the archive holding the member
  const Module* module = nullptr;
  bool isMember = false;
  Member member;
};

struct Collection {
  std::vector<Entry> entries;
  size_t skipped = 0;  // files in folders that no module takes
  size_t failed = 0;   // inputs refused, unreadable or not listed (already reported)
  int status = 0;      // the exit code of the first of those
};

// Walks the arguments in order: a file as it is, a folder's files in byte
// order of their names (its subfolders too when `recursive`; a symbolic link
// to a folder is never followed, so no walk can loop). Archives are listed
// and each member becomes an entry. Problems are reported as they are met.
Collection collect(const ModuleSet& modules, const std::vector<std::string>& arguments,
                   bool recursive);

// Appends `extension` to every entry's output. An output that would be the
// same as an earlier one, or as a folder some output needs, gets "~2",
// "~3", ... before the extension, so that every name is its own and the
// choice depends on the entries alone.
void assignOutputs(std::vector<Entry>& entries, const std::string& extension);

// What opening an entry for decoding came to.
struct Opened {
  enum Kind { Picture, Skipped, Failed } kind = Failed;
  int status = 0;                  // for Failed: the exit code
  std::string message;             // for Failed: why
  const Module* module = nullptr;  // for Picture: the image module that takes it

  Opened() = default;
  explicit Opened(Kind k) : kind(k) {}
};

// A file is decoded from its path; a member is extracted into memory into
// *source and offered to the image modules. Prints nothing, so that it can
// run on any thread; Ctrl-C stops an extraction.
Opened openEntry(const ModuleSet& modules, const Entry& entry, Source* source);

}  // namespace dibhost
