/*
 * Checks how free space is looked up for a path among mounted disks, and how the disks become JSON
 * rows with a proposed storage folder. Both functions take the disk list as an argument, so the
 * tests write mount points and sizes by hand and do not depend on the machine's real mounts. Only
 * the two link tests touch the file system, because resolving a link needs real folders. The free
 * byte counts differ within each list, so a result shows which disk was chosen.
 */
#include "api/host/disks.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>

#include "test_support/temp_dir.hpp"

namespace vortan::api::host {
namespace {

TEST(DiskFreeBytes, TheLongestMountPointThatLeadsThePathWholeComponentsAtATime) {
  // The list holds the awkward neighbours: one mount point twice with different free space, and
  // "/mnt/database", which begins with the same letters as "/mnt/data". A plain text prefix test
  // would put "/mnt/database/x" on both.
  const std::vector<platform::Disk> disks = {
      {"/", "root", 1000, 100},           {"/mnt/data", "data", 1000, 200}, {"/mnt/data", "bound again", 1000, 300},
      {"/mnt/database", "db", 1000, 400}, {"/srv", "srv", 1000, 500},
  };
  struct Case {
    const char* path;
    std::uint64_t free;
  };
  const std::vector<Case> cases = {
      {"/home/user/vortan-storage", 100},
      {"/mnt/data/vortan-storage", 300},  // of two equally long mount points, the later
      {"/mnt/database/x", 400},
      {"/mnt/databases/x", 100},  // "databases" is not "database"
      {"/srv", 500},
      {"/srv/", 500},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(disk_free_bytes(c.path, disks), c.free);
  }
  // The lookup answers 0 instead of failing when no mount point leads the path, so a caller can't
  // tell an unlisted disk from a full one.
  EXPECT_EQ(disk_free_bytes("/home/x", {{"/srv", "", 1, 1}}), 0U) << "no disk holds it";
  EXPECT_EQ(disk_free_bytes("/srv/x", {{"/srv/", "", 1, 9}}), 9U) << "a trailing separator names no component";
  EXPECT_EQ(disk_free_bytes("relative/folder", {{"/nowhere", "", 1, 1}}), 0U);
}

TEST(DiskFreeBytes, LinksAreResolvedBeforeTheComparison) {
  testing::TempDir dir;
  const auto real = dir.path() / "real";
  std::filesystem::create_directories(real / "vortan-storage");
  // By its text, the path through the link lies only under "/", which would give 1 free byte. The
  // 7 expected below appears only if the link is followed to the folder listed as a mount point.
  std::filesystem::create_directory_symlink(real, dir.path() / "link");
  // The mount point is made canonical because the temporary folder may itself be reached through a
  // link; otherwise the resolved path might not begin with it.
  const std::vector<platform::Disk> disks = {{"/", "", 10, 1}, {std::filesystem::canonical(real).string(), "", 10, 7}};
  EXPECT_EQ(disk_free_bytes(dir.path() / "link" / "vortan-storage", disks), 7U);
}

TEST(DisksJson, OneRowPerDiskInOrderWithBadBytesReplaced) {
  // The bytes 0xff and 0xfe never occur in UTF-8, and dump() of nlohmann::json throws on invalid
  // UTF-8 by default. They must therefore be replaced while the rows are built, in the label, the
  // path and the suggested folder alike.
  const std::vector<platform::Disk> disks = {{"/", "", 2000, 1500}, {"/media/u/\xff", "USB \xfe", 10, 5}};
  EXPECT_EQ(disks_json(disks).dump(),
            R"([{"free_bytes":1500,"label":"","path":"/","suggested_folder":"/VortanStorage","total_bytes":2000},)"
            R"({"free_bytes":5,"label":"USB �","path":"/media/u/�","suggested_folder":"/media/u/�/VortanStorage",)"
            R"("total_bytes":10}])");
  EXPECT_EQ(disks_json({}).dump(), "[]");
}

// The folder proposed on each disk: in the home folder on the disk that holds it, where the account
// can write (a user cannot make a folder at the top of the root file system), at the top of any
// other disk.
TEST(DisksJson, TheSuggestedFolderIsInTheHomeOnItsDiskAndAtTheTopOfEveryOther) {
  const std::vector<platform::Disk> disks = {{"/", "", 10, 1}, {"/home", "home", 10, 2}, {"/mnt/data", "data", 10, 3}};
  struct Case {
    const char* home;
    std::vector<std::string> folders;
  };
  // Each case lists the folders in the order of the disks above. For "/home/ann" the longest mount
  // point is "/home", so only the second row uses the home; "/root" has no disk of its own and
  // falls to "/". With "/home" itself, the home and the top of the disk are the same folder.
  const std::vector<Case> cases = {
      {"/home/ann", {"/VortanStorage", "/home/ann/VortanStorage", "/mnt/data/VortanStorage"}},
      {"/root", {"/root/VortanStorage", "/home/VortanStorage", "/mnt/data/VortanStorage"}},
      {"/mnt/data/users/bo", {"/VortanStorage", "/home/VortanStorage", "/mnt/data/users/bo/VortanStorage"}},
      {"/home", {"/VortanStorage", "/home/VortanStorage", "/mnt/data/VortanStorage"}},
      {"", {"/VortanStorage", "/home/VortanStorage", "/mnt/data/VortanStorage"}},  // no home known
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.home);
    std::vector<std::string> folders;
    for (const auto& row : disks_json(disks, c.home)) folders.push_back(row.at("suggested_folder").get<std::string>());
    EXPECT_EQ(folders, c.folders);
  }
}

TEST(DisksJson, AHomeReachedThroughALinkIsOnTheDiskItLeadsTo) {
  testing::TempDir dir;
  const auto real = dir.path() / "real";
  std::filesystem::create_directories(real / "ann");
  std::filesystem::create_directory_symlink(real, dir.path() / "link");
  const std::vector<platform::Disk> disks = {{"/", "", 10, 1}, {std::filesystem::canonical(real).string(), "", 10, 7}};
  const auto home = dir.path() / "link" / "ann";
  const auto rows = disks_json(disks, home);
  EXPECT_EQ(rows.at(0).at("suggested_folder"), "/VortanStorage");
  // The link is followed only to choose the disk: the proposed folder keeps the home path as it
  // was given, not its resolved form.
  EXPECT_EQ(rows.at(1).at("suggested_folder"), (home / "VortanStorage").string());
}

}  // namespace
}  // namespace vortan::api::host
