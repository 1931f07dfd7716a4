// Running a helper program to its end from a test (see test_support/process.hpp), and where the
// scripts it runs are.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "test_support/process.hpp"

namespace vortan::test_support {

using testing::ProgramResult;
using testing::run_program;

// The source tree's root, for scripts that tests run.
std::string source_dir();

// Runs testnet/lib/signatures.js (ethers in Node.js) with the arguments and reads the JSON line it
// prints; a failed run fails the test and answers null.
nlohmann::json ethers_signatures(const std::vector<std::string>& arguments);

}  // namespace vortan::test_support
