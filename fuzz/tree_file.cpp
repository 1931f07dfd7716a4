// A tree file beside a fixed data file (its length and modification time fixed too, so that the
// seeds' stamps match): a file that loads must hold the tree of the data.
#include <sys/stat.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include "vortan/core/merkle/tree.hpp"
#include "vortan/core/merkle/tree_file.hpp"
#include "support.hpp"

using namespace vortan;
using namespace vortan::core::merkle;

namespace {

// 4,096 bytes: 128 leaves, two groups under the cap of 7 (the file holds two group roots).
std::vector<std::uint8_t> data_bytes() {
  std::vector<std::uint8_t> bytes(4096);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 31 + 7);
  return bytes;
}

struct Fixture {
  std::filesystem::path folder;
  std::filesystem::path data_file;
  std::filesystem::path tree_file;
  MerkleTree tree;
};

const Fixture& fixture() {
  static const Fixture made = [] {
    const auto folder = std::filesystem::temp_directory_path() / ("vortan-fuzz-tree-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    const auto bytes = data_bytes();
    const auto data_file = folder / "shard";
    {
      std::ofstream out(data_file, std::ios::binary | std::ios::trunc);
      out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    // 2026-01-01 00:00:00.5 UTC, as the seeds were stamped.
    const timespec times[2] = {{1767225600, 500'000'000}, {1767225600, 500'000'000}};
    utimensat(AT_FDCWD, data_file.c_str(), times, 0);
    return Fixture{folder, data_file, folder / "shard.tree", MerkleTree::build(bytes)};
  }();
  return made;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto& f = fixture();
  {
    std::ofstream out(f.tree_file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  fuzz::AllocationBound bound(size, 8);
  const auto loaded = load_tree_file(f.data_file, f.tree_file, f.tree.root(), f.tree.leaves(), 7);
  if (loaded) fuzz::check(*loaded == f.tree, "a tree file loads as another tree than the data's");
  return 0;
}
