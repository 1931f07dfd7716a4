// Running a helper program to its end from a test (see test_support/process.hpp), and where the
// scripts it runs are.
#pragma once

#include <string>

#include "test_support/process.hpp"

namespace vortan::test_support {

using testing::ProgramResult;
using testing::run_program;

// The source tree's root, for scripts that tests run.
std::string source_dir();

}  // namespace vortan::test_support
