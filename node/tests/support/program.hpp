// Running a helper program to its end from a test: found on PATH, started with an argument
// vector (no shell), its standard output collected, its standard error left on the test's.
#pragma once

#include <string>
#include <vector>

namespace vortan::test_support {

struct ProgramResult {
  int exit_code = -1;  // -1 when it did not exit normally
  std::string output;
};

// Throws std::runtime_error when the program cannot be started.
ProgramResult run_program(const std::vector<std::string>& argv);

// The source tree's root, for scripts that tests run.
std::string source_dir();

}  // namespace vortan::test_support
