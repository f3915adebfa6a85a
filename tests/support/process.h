// Runs a program as a user would, for the tests of dibhost.
#pragma once

#include <string>
#include <vector>

namespace testing_support {

struct Outcome {
  int status = -1;  // exit code, or -signal
  std::string out, err;
};

// Runs `program` with `args`, standard input from /dev/null, and returns
// its exit status and what it wrote. The environment is the test's own
// without DIBHOST_MODULES; each `env` entry ("NAME=value") is added in place
// of any variable of that name.
Outcome runProgram(const std::string& program, const std::vector<std::string>& args,
                   const std::vector<std::string>& env = {});

// Whether the shell finds a command of that name.
bool haveTool(const std::string& name);

// `s` as one word for the shell: in single quotes, each quote in it closed,
// escaped and reopened.
std::string shellQuoted(const std::string& s);

}  // namespace testing_support
