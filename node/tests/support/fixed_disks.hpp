// A disk list that stays as the test set it, for the commands that weigh a storage folder against
// its disk's free space (the system's figure moves while other programs write).
#pragma once

#include <vector>

#include "base/platform/disks.hpp"

namespace vortan::test_support {

class FixedDisks final : public platform::Disks {
 public:
  explicit FixedDisks(std::vector<platform::Disk> disks) : disks_(std::move(disks)) {}
  std::vector<platform::Disk> list() const override { return disks_; }

 private:
  std::vector<platform::Disk> disks_;
};

}  // namespace vortan::test_support
