// The configuration file through the strict JSON reader and its validation; one that loads is
// saved and loads again as the same record.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include "base/error.hpp"
#include "store/config/config.hpp"
#include "json_bound.hpp"
#include "support.hpp"

using namespace vortan;

namespace {

const std::filesystem::path& scratch() {
  // Made on the first input and reused after; the process id in the name keeps parallel fuzzing
  // processes out of each other's config.json.
  static const std::filesystem::path folder = [] {
    auto path = std::filesystem::temp_directory_path() / ("vortan-fuzz-config-" + std::to_string(::getpid()));
    std::filesystem::create_directories(path);
    return path;
  }();
  return folder;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto& folder = scratch();
  {
    // The inner scope closes the stream, flushing the bytes before load reads them; trunc drops
    // the tail of a longer earlier file.
    std::ofstream file(folder / "config.json", std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  std::optional<config::Config> loaded;
  {
    fuzz::AllocationBound bound(size, fuzz::kJsonReaderMultiple);
    try {
      loaded = config::Config::load(folder);
    } catch (const NodeError&) {
      return 0;
    }
  }
  // Outside the try, so an exception from saving or reloading an accepted configuration ends the
  // run as a failure.
  loaded->save();
  const auto again = config::Config::load(folder);
  fuzz::check(again == *loaded, "a saved configuration reads back as another");
  return 0;
}
