/*
 * Checks how the text of Linux's mountinfo becomes a list of disks. Lines are parsed into entries,
 * entries are judged as volumes or not, and the volumes are reduced to one entry for each device.
 * These steps run on fixed texts; the last test asks the running system for its own disks.
 */
#include "base/platform/disks.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace vortan::platform {
namespace {

TEST(Mountinfo, LinesBecomeEntriesWithTheirEscapesDecoded) {
  struct Case {
    const char* name;
    std::string text;
    // An entry gives mount point, file system, device and the root within the device; the root is
    // left out where it is "/".
    std::vector<MountEntry> entries;
  };
  // The number of optional fields varies, so the lone "-" marks where type and device begin.
  // Escapes are three octal digits: \040 is 32, a space, \011 is 9, a tab, and \134 is 92, a
  // backslash.
  const std::vector<Case> cases = {
      {"a root disk", "27 1 254:0 / / rw,relatime - ext4 /dev/vda rw,discard\n", {{"/", "ext4", "/dev/vda"}}},
      {"optional fields before the separator",
       "36 35 98:0 /mnt1 /mnt/data rw,noatime master:1 shared:7 - ext3 /dev/sdb1 rw,errors=continue",
       {{"/mnt/data", "ext3", "/dev/sdb1", "/mnt1"}}},
      {"a space, a tab and a backslash in the mount point",
       "40 27 8:17 / /media/u/My\\040Disk\\011x\\134y rw - vfat /dev/sdb1 rw\n",
       {{"/media/u/My Disk\tx\\y", "vfat", "/dev/sdb1"}}},
      {"an escape cut short stays as it is", "1 1 0:1 / /a\\04 rw - ext4 /dev/x rw", {{"/a\\04", "ext4", "/dev/x"}}},
      {"a line without a separator, a short line and an empty one are skipped",
       "1 2 3:4 / /x rw ext4 /dev/x\n1 2 3\n\n21 27 0:20 / /proc rw,relatime - proc proc rw\n",
       {{"/proc", "proc", "proc"}}},
      {"a separator with nothing after it", "1 2 3:4 / /x rw - ext4", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_mountinfo(c.text), c.entries);
  }
}

TEST(Mountinfo, OnlyBlockDevicesThatTakeFilesAreVolumes) {
  EXPECT_TRUE(is_volume({"/", "ext4", "/dev/vda"}));
  EXPECT_TRUE(is_volume({"/media/usb", "vfat", "/dev/sdb1"}));
  EXPECT_FALSE(is_volume({"/proc", "proc", "proc"}));
  EXPECT_FALSE(is_volume({"/dev/shm", "tmpfs", "tmpfs"}));
  EXPECT_FALSE(is_volume({"/", "overlay", "overlay"}));
  // A device under /dev is not enough: the type rules out read-only images such as this one and
  // the disc below.
  EXPECT_FALSE(is_volume({"/snap/core/1", "squashfs", "/dev/loop0"}));
  EXPECT_FALSE(is_volume({"/media/cd", "iso9660", "/dev/sr0"}));
  // A folder of the root disk bound onto itself by `ip netns`, and a container's bound file.
  EXPECT_FALSE(is_volume({"/run/netns", "ext4", "/dev/vda1", "/run/netns"}));
  EXPECT_FALSE(is_volume({"/etc/hosts", "ext4", "/dev/vda1", "/var/lib/docker/containers/1/hosts"}));
}

TEST(Mountinfo, EachVolumeIsListedOnceWhereItIsMountedWhole) {
  // /dev/vda1 appears three times: /run/netns is dropped because its root is not "/", and
  // /srv/root-again because "/" came first. /dev/sdb1 likewise keeps its first mount point, and
  // the tmpfs is no volume.
  const auto text =
      "27 1 254:1 / / rw - ext4 /dev/vda1 rw\n"
      "30 27 0:25 / /run rw - tmpfs tmpfs rw\n"
      "31 30 254:1 /run/netns /run/netns rw - ext4 /dev/vda1 rw\n"
      "32 27 8:17 / /media/usb rw - vfat /dev/sdb1 rw\n"
      "33 27 8:17 / /mnt/usb-again rw - vfat /dev/sdb1 rw\n"
      "34 27 254:1 / /srv/root-again rw - ext4 /dev/vda1 rw\n";
  const std::vector<MountEntry> expected = {{"/", "ext4", "/dev/vda1"}, {"/media/usb", "vfat", "/dev/sdb1"}};
  EXPECT_EQ(volumes(parse_mountinfo(text)), expected);
}

TEST(SystemDisks, EveryListedDiskIsAMountedFolderWithItsSizes) {
  // The result depends on the machine; where no disk is listed, as may happen in a container, the
  // loop checks nothing and the test passes.
  for (const auto& disk : system_disks()->list()) {
    SCOPED_TRACE(disk.mount_point);
    EXPECT_TRUE(std::filesystem::is_directory(disk.mount_point));
    EXPECT_LE(disk.free_bytes, disk.total_bytes);
    EXPECT_GT(disk.total_bytes, 0U);
  }
}

}  // namespace
}  // namespace vortan::platform
