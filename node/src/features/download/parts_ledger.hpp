// The record of where this node writes the staging files of its downloads (a part of a file in
// the clear, as large as the file), so that what a crash left behind goes at the next start
// wherever it was written: the user's download folder or a folder a caller named. One small file
// per staging file in the ledger's folder, holding its path, written before the staging file is
// made and removed once the staging file is gone. Safe from any thread.
#pragma once

#include <cstddef>
#include <filesystem>

namespace vortan::features::download {

// The node's ledger, in its data folder.
inline std::filesystem::path parts_ledger_folder(const std::filesystem::path& data_dir) {
  return data_dir / "download-parts";
}

class PartsLedger {
 public:
  // The ledger in `folder`, which is made when the first part is recorded.
  explicit PartsLedger(std::filesystem::path folder) : folder_(std::move(folder)) {}

  // Records the staging file (or folder) before it is made. Blocking. Throws NodeError (Io).
  void record(const std::filesystem::path& staging) const;
  // Drops the record of a staging file that is gone. Blocking; a record that cannot be removed
  // stays, and the next start finds its file gone.
  void forget(const std::filesystem::path& staging) const;
  // Removes each recorded file that is still there, when its name is a staging name and it is a
  // regular file or a folder (an archive's unpacking), and every record. Blocking; answers how many files were removed. Requires: no
  // download of this process is writing (the node's start).
  std::size_t remove_recorded_parts() const;

 private:
  std::filesystem::path entry_of(const std::filesystem::path& staging) const;

  std::filesystem::path folder_;
};

}  // namespace vortan::features::download
