/*
 * Runs the signature script in Node.js for a test and parses what it prints as JSON.
 */
#include "support/program.hpp"
#include "support/paths.hpp"

#include <gtest/gtest.h>

namespace vortan::test_support {

std::string source_dir() { return VORTAN_SOURCE_DIR; }

nlohmann::json ethers_signatures(const std::vector<std::string>& arguments) {
  std::vector<std::string> argv{"node", source_dir() + "/testnet/lib/signatures.js"};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  const auto answer = run_program(argv);
  EXPECT_EQ(answer.exit_code, 0) << answer.output;
  // EXPECT_EQ records the failure but does not return, so output of a failed run must be kept from
  // the parser here.
  if (answer.exit_code != 0) return nullptr;
  return nlohmann::json::parse(answer.output);
}

}  // namespace vortan::test_support
