// Opening an address in the browser through stand-ins for xdg-open: one that never exits, as
// xdg-open does on a desktop where it runs the browser in the foreground (the call returns soon
// after the opener runs), and ones that end at once, handing the page on or finding no browser.
#include "base/platform/open_url.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/error.hpp"
#include "test_support/temp_dir.hpp"

namespace vortan::platform {
namespace {

// PATH with `folder` first for the test's length.
class PathFirst {
 public:
  explicit PathFirst(const std::filesystem::path& folder) {
    const char* path = std::getenv("PATH");
    old_ = path ? path : "";
    ::setenv("PATH", (folder.string() + ":" + old_).c_str(), 1);
  }
  ~PathFirst() { ::setenv("PATH", old_.c_str(), 1); }

 private:
  std::string old_;
};

TEST(OpenUrl, AnOpenerThatNeverExitsDoesNotHoldTheCaller) {
  testing::TempDir dir;
  const auto opener = dir / "xdg-open";
  std::ofstream(opener) << "#!/bin/sh\necho \"$1\" > \"" << (dir / "asked").string() << "\"\nexec sleep 20\n";
  ::chmod(opener.c_str(), 0700);
  const PathFirst path(dir.path());
  const auto started = std::chrono::steady_clock::now();
  open_url("https://example.org/page");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
  const auto asked_by = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!std::filesystem::exists(dir / "asked") && std::chrono::steady_clock::now() < asked_by) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::ifstream asked(dir / "asked");
  std::string line;
  std::getline(asked, line);
  EXPECT_EQ(line, "https://example.org/page");
}

// xdg-open ends with 3 when it knows no browser and with 4 when starting one failed.
TEST(OpenUrl, AnOpenerThatEndsAtOnceIsHeardOut) {
  struct Case {
    int exit_status;
    std::string error;  // empty: opened
  };
  const std::vector<Case> table{
      {0, ""},
      {3, "xdg-open could not start a browser (exit status 3)."},
      {4, "xdg-open could not start a browser (exit status 4)."},
  };
  for (const auto& row : table) {
    testing::TempDir dir;
    const auto opener = dir / "xdg-open";
    std::ofstream(opener) << "#!/bin/sh\nexit " << row.exit_status << "\n";
    ::chmod(opener.c_str(), 0700);
    const PathFirst path(dir.path());
    const auto started = std::chrono::steady_clock::now();
    std::string error;
    try {
      open_url("https://example.org/");
    } catch (const NodeError& failure) {
      error = failure.text();
    }
    EXPECT_EQ(error, row.error) << row.exit_status;
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1)) << "an opener that has ended is not waited for";
  }
}

TEST(OpenUrl, AnOpenerThatCannotStartIsAnError) {
  testing::TempDir dir;
  const PathFirst path(dir.path());
  ::setenv("PATH", dir.path().c_str(), 1);
  EXPECT_THROW(open_url("https://example.org/"), NodeError);
}

}  // namespace
}  // namespace vortan::platform
