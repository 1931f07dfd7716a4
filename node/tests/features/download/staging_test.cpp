// The staging files of downloads in one folder that two processes write to: a part the other
// process holds is no leftover, whichever of them sweeps the folder or starts a download of the
// same order there; once that process is killed, what it left is one. And staging names stay
// within the longest name a folder takes.
#include "features/download/staging.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "test_support/temp_dir.hpp"

namespace vortan::features::download {
namespace {

// Another process that makes a staging file for order 7 beside the destination and holds it
// until it is killed; its name, once it is there.
struct OtherWriter {
  pid_t pid = -1;
  std::string name;

  explicit OtherWriter(const std::filesystem::path& destination) {
    int ready[2];
    if (::pipe(ready) != 0) throw std::runtime_error("pipe");
    pid = ::fork();
    if (pid == 0) {
      ::close(ready[0]);
      const auto part = HeldPart::create(destination, 7, nullptr);
      const std::string line = part->path().filename().string() + "\n";
      if (::write(ready[1], line.data(), line.size()) != static_cast<ssize_t>(line.size())) ::_exit(1);
      while (true) ::pause();
    }
    ::close(ready[1]);
    char c = 0;
    while (::read(ready[0], &c, 1) == 1 && c != '\n') name += c;
    ::close(ready[0]);
  }
  void kill() {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    pid = -1;
  }
  ~OtherWriter() {
    if (pid > 0) kill();
  }
};

TEST(StagingFiles, APartAnotherProcessIsWritingIsNoLeftover) {
  testing::TempDir dir;
  OtherWriter other(dir / "film.mkv");
  ASSERT_TRUE(is_staging_name(other.name, staging_prefix(dir / "film.mkv", 7))) << other.name;
  // This process sweeps the folder, as a node's start does, and starts a download of the same
  // order there, which clears that order's leftovers first.
  EXPECT_EQ(remove_leftover_parts(dir.path()), 0U);
  const auto own = HeldPart::create(dir / "film.mkv", 7, nullptr);
  EXPECT_TRUE(std::filesystem::exists(dir / other.name)) << "the other process's part stays";

  other.kill();
  EXPECT_EQ(remove_leftover_parts(dir.path()), 1U) << "what the killed process left is a leftover";
  EXPECT_FALSE(std::filesystem::exists(dir / other.name));
  EXPECT_TRUE(std::filesystem::exists(own->path())) << "and this process's own part is still held";
}

TEST(StagingFiles, NamesStayWithinTheLongestAFolderTakes) {
  std::string characters;
  for (int i = 0; i < 81; ++i) characters += "\xe6\x96\x87";  // 文
  struct Case {
    std::string name;
    std::string stem;  // the stem a staging name keeps
  };
  // A stem keeps at most 255 - 29 - 3 bytes beside ".42", "-", 16 digits and ".vortan-part".
  const Case cases[] = {{"photo.jpg", "photo"},
                        {std::string(226, 'a') + ".bin", std::string(223, 'a')},
                        {characters + ".pdf", characters.substr(0, 74 * 3)},
                        {std::string(255, 'c'), std::string(223, 'c')}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name.size());
    const auto destination = std::filesystem::path("/f") / c.name;
    const std::string name = staging_path(destination, 42).filename().string();
    EXPECT_LE(name.size(), kLongestFileName);
    EXPECT_EQ(staging_prefix(destination, 42), c.stem + ".42");
    EXPECT_TRUE(is_staging_name(name, staging_prefix(destination, 42))) << name;
    EXPECT_TRUE(is_staging_name(name)) << name;
  }
}

}  // namespace
}  // namespace vortan::features::download
