#include "vortan/core/private_file.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "test_support/temp_dir.hpp"

namespace vortan::core {
namespace {

std::string contents(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(PrivateFile, WritesOfOneTargetAtOnceEachSucceedWholeAndLeaveNothingBehind) {
  testing::TempDir dir;
  const auto target = dir / "files-key";
  constexpr int kWriters = 8;
  constexpr int kWrites = 40;
  std::atomic<int> failures{0};
  std::set<std::string> written;
  for (int writer = 0; writer < kWriters; ++writer) written.insert(std::string(4096, static_cast<char>('a' + writer)));
  std::vector<std::thread> threads;
  for (int writer = 0; writer < kWriters; ++writer) {
    threads.emplace_back([&, writer] {
      const std::string secret(4096, static_cast<char>('a' + writer));
      for (int i = 0; i < kWrites; ++i) {
        try {
          write_private_file(target, std::span(reinterpret_cast<const std::uint8_t*>(secret.data()), secret.size()));
        } catch (const std::system_error&) {
          ++failures;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures, 0);
  EXPECT_TRUE(written.contains(contents(target))) << "one writer's bytes, whole";
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    names.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(names, std::vector<std::string>{"files-key"});
}

}  // namespace
}  // namespace vortan::core
