#include "support/program.hpp"
#include "support/paths.hpp"

namespace vortan::test_support {

std::string source_dir() { return VORTAN_SOURCE_DIR; }

}  // namespace vortan::test_support
