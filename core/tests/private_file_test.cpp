/*
 * Tests private files on a real folder: many threads replace one target at once, and reads stop at
 * the end of the file or at a limit. The writers rely on the lock that write_private_file takes
 * for each target, because they all share one temporary name.
 */
#include "vortan/core/private_file.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <limits>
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
  // Each writer has its own letter, so a file mixed from two writers or cut short matches none of
  // these eight strings.
  for (int writer = 0; writer < kWriters; ++writer) written.insert(std::string(4096, static_cast<char>('a' + writer)));
  std::vector<std::thread> threads;
  for (int writer = 0; writer < kWriters; ++writer) {
    threads.emplace_back([&, writer] {
      const std::string secret(4096, static_cast<char>('a' + writer));
      for (int i = 0; i < kWrites; ++i) {
        try {
          write_private_file(target, std::span(reinterpret_cast<const std::uint8_t*>(secret.data()), secret.size()));
        } catch (const std::system_error&) {
          // Caught here because an exception that leaves a thread's function ends the whole
          // process.
          ++failures;
        }
      }
    });
  }
  // The result is looked at only after every writer has finished.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures, 0);
  EXPECT_TRUE(written.contains(contents(target))) << "one writer's bytes, whole";
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    names.push_back(entry.path().filename().string());
  }
  // The temporary file has been renamed onto the target, so a second name here would be a
  // leftover.
  EXPECT_EQ(names, std::vector<std::string>{"files-key"});
}

// A file is read from its start to its end, or to the limit; a file of /proc, whose size says 0,
// whole; a missing one fails with the system's code.
TEST(PrivateFile, AFileIsReadWholeOrUpToItsLimit) {
  testing::TempDir dir;
  const std::string bytes(200'000, 'r');
  std::ofstream(dir / "file", std::ios::binary) << bytes;
  struct Case {
    std::size_t limit;
    std::size_t read;
  };
  // At the exact size the read stops at the limit without looking for the end; at 0 it never
  // enters its loop.
  for (const auto& c : {Case{std::numeric_limits<std::size_t>::max(), bytes.size()}, Case{bytes.size(), bytes.size()},
                        Case{33, 33}, Case{0, 0}}) {
    const auto got = read_file(dir / "file", c.limit);
    EXPECT_EQ(std::string(got.begin(), got.end()), bytes.substr(0, c.read)) << c.limit;
  }
  // The reported size of 0 reserves no room, so this file comes in pieces until a read returns
  // nothing.
  const auto mounts = read_file("/proc/self/mountinfo");
  EXPECT_NE(std::string(mounts.begin(), mounts.end()).find(" / "), std::string::npos);
  try {
    read_file(dir / "missing");
    // Reached only if read_file did not throw.
    ADD_FAILURE() << "a missing file was read";
  } catch (const std::system_error& error) {
    EXPECT_EQ(error.code(), std::errc::no_such_file_or_directory);
  }
}

}  // namespace
}  // namespace vortan::core
