/*
 * Starts a program with posix_spawn, its output and errors going to two files in a temporary
 * directory, waits for it to end and reads both files back. With files instead of pipes, a program
 * that writes a lot can't block while the caller is still waiting for it. The other two functions
 * serve callers that go through the shell.
 */
#include "process.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <cstring>

#include "files.h"

extern char** environ;

namespace testing_support {

namespace {

bool namedIn(const char* entry, const std::vector<std::string>& names) {
  for (const std::string& n : names) {
    // The comparison takes in the '=', so an entry for PATH= doesn't match PATHS=. Each name must
    // therefore hold an '='.
    const size_t length = n.find('=');
    if (std::strncmp(entry, n.c_str(), length + 1) == 0) return true;
  }
  return false;
}

}  // namespace

Outcome runProgram(const std::string& program, const std::vector<std::string>& args,
                   const std::vector<std::string>& env) {
  TempDir capture;
  const std::string outPath = capture.file("out"), errPath = capture.file("err");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);

  std::vector<std::string> argStrings = {program};
  argStrings.insert(argStrings.end(), args.begin(), args.end());
  std::vector<std::string> envStrings;
  for (char** e = environ; *e != nullptr; ++e)
    if (std::strncmp(*e, "DIBHOST_MODULES=", 16) != 0 && !namedIn(*e, env))
      envStrings.push_back(*e);
  envStrings.insert(envStrings.end(), env.begin(), env.end());
  std::vector<char*> argv, envp;
  // The pointers are taken once both lists are complete, since adding a string could move the ones
  // before it.
  for (std::string& s : argStrings) argv.push_back(s.data());
  for (std::string& s : envStrings) envp.push_back(s.data());
  argv.push_back(nullptr);
  envp.push_back(nullptr);

  Outcome r;
  pid_t pid;
  // posix_spawn doesn't search PATH, so program must be a path. If the call fails, status stays
  // -1.
  if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data()) == 0) {
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -WTERMSIG(wstatus);
  }
  posix_spawn_file_actions_destroy(&actions);
  const Bytes out = readFile(outPath), err = readFile(errPath);
  r.out.assign(out.begin(), out.end());
  r.err.assign(err.begin(), err.end());
  return r;
}

bool haveTool(const std::string& name) {
  return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0;
}

std::string shellQuoted(const std::string& s) {
  // The text a'b becomes 'a'\''b', and an empty string becomes a pair of quotes, still one word.
  std::string q = "'";
  for (char c : s)
    q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

}  // namespace testing_support
