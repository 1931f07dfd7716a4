// Private files on a real folder: the content and mode 0600 of a new or replaced file, a stale
// temporary file that cannot lend its mode, and failures before, during and at the rename, each
// leaving the old file whole. Files read around the page cache: every byte in order, whatever the
// pieces asked for, and a missing file failing as its owner says.
#include "base/files.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>

#include "base/error.hpp"
#include "test_support/temp_dir.hpp"

namespace vortan::files {
namespace {

namespace fs = std::filesystem;

// Binary mode keeps the bytes as they are. A file that cannot be opened reads as empty text, so
// comparing with non-empty content also fails when the file is missing.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

// Replaces any earlier content. The stream is a temporary that closes at the end of the statement,
// so the bytes have left its buffer before the next step looks at the file.
void put_text(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// Only the permission bits are kept. A failed stat gives 0, which cannot be mistaken for the
// expected 0600.
unsigned mode_of(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return 0;
  return info.st_mode & 0777;
}

// Files larger than `bytes` cannot be written while it lives: write() fails with EFBIG.
class FileSizeLimit {
 public:
  // The limit applies to the whole process, so the old one is saved first and nothing else should
  // be writing large files meanwhile.
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    // By default SIGXFSZ ends the process; with the signal ignored, the oversized write returns an
    // error that the code under test can handle.
    previous_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limited = saved_;
    // Only the soft limit is lowered. The hard limit stays, so the destructor may raise the soft
    // one again without privileges.
    limited.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limited);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    // The handler comes back after the limit is lifted, so the default action is not in force
    // while writes are still restricted.
    std::signal(SIGXFSZ, previous_handler_);
  }
  // A copy would restore the process-wide limit and handler a second time, possibly while the
  // first object still needs them.
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit saved_{};
  void (*previous_handler_)(int) = SIG_DFL;
};

struct WriteCase {
  const char* name;
  std::function<void(const fs::path& folder)> before;  // what the folder holds before the write
};

TEST(PrivateFile, IsWrittenWholeWithOwnerOnlyModeAndNoTemporaryLeft) {
  const WriteCase cases[] = {
      {"a new file", [](const fs::path&) {}},
      {"an older file readable by others", [](const fs::path& folder) {
         // The old text is longer than the new 11 bytes, so overwriting in place without
         // truncation would leave a visible tail.
         put_text(folder / "key", "older and longer text");
         fs::permissions(folder / "key", fs::perms::all);
       }},
      {"a stale temporary file readable by others", [](const fs::path& folder) {
         put_text(folder / "key.tmp", "stale");
         // If the stale file were reused as it is, its open mode would pass to the key through the
         // rename; the 0600 check catches that.
         fs::permissions(folder / "key.tmp", fs::perms::all);
       }},
  };
  for (const auto& row : cases) {
    testing::TempDir dir;
    row.before(dir.path());
    // The length is given because the content holds a zero byte: nine characters, the zero and "!"
    // make 11, where a plain C string would stop at nine.
    write_private_file(dir / "key", std::string_view("new bytes\0!", 11));
    EXPECT_EQ(read_text(dir / "key"), std::string("new bytes\0!", 11)) << row.name;
    EXPECT_EQ(mode_of(dir / "key"), 0600u) << row.name;
    EXPECT_FALSE(fs::exists(dir / "key.tmp")) << row.name;
    // Exactly one entry may remain, which also catches a temporary file left under an unexpected
    // name.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1) << row.name;
  }
}

// The third argument is a suffix added to the target's name: "7.tree" with ".part" is written as
// "7.tree.part", and a stale file of that name is no obstacle.
TEST(PrivateFile, TheTemporaryNameCanBeChosen) {
  testing::TempDir dir;
  put_text(dir / "7.tree.part", "stale");
  write_private_file(dir / "7.tree", "tree", ".part");
  EXPECT_EQ(read_text(dir / "7.tree"), "tree");
  EXPECT_FALSE(fs::exists(dir / "7.tree.part"));
}

// One way for the write to fail, with the path its error must name and what may be left behind.
struct FailureCase {
  const char* name;
  std::function<void(const fs::path& folder)> before;
  rlim_t size_limit;     // 0: none
  fs::path failing;      // the path the error names, under the folder
  bool tmp_after;        // whether something is named "key.tmp" afterwards
};

TEST(PrivateFile, AFailedWriteLeavesTheOldFileWhole) {
  const std::string old_text = "the old key";
  // Longer than the 1024-byte limit of the second case, so the write fails after part of the text
  // has been accepted.
  const std::string new_text(4096, 'n');
  const FailureCase cases[] = {
      {"the temporary name is held by a folder with something in it",
       [](const fs::path& folder) { fs::create_directories(folder / "key.tmp" / "inside"); }, 0, "key.tmp", true},
      {"the disk refuses the bytes half way", [](const fs::path&) {}, 1024, "key.tmp", false},
      {"the target is a folder with something in it that a rename cannot replace",
       [](const fs::path& folder) {
         // The test has already put a file at "key", which must go before a folder can take that
         // name.
         fs::remove(folder / "key");
         fs::create_directories(folder / "key" / "inside");
       },
       0, "key", true},  // the complete temporary file stays
  };
  for (const auto& row : cases) {
    testing::TempDir dir;
    put_text(dir / "key", old_text);
    row.before(dir.path());
    std::optional<NodeError> failure;
    {
      // Lives only in this block, so the limit is lifted before the checks below and before the
      // next row writes its files.
      std::optional<FileSizeLimit> limit;
      if (row.size_limit != 0) limit.emplace(row.size_limit);
      try {
        write_private_file(dir / "key", new_text);
      } catch (const NodeError& error) {
        failure = error;
      }
    }
    ASSERT_TRUE(failure.has_value()) << row.name;
    EXPECT_EQ(failure->kind(), NodeError::Kind::Io) << row.name;
    // The message must start with the full path of the step that failed: the temporary file for
    // creating and writing, the target for the rename.
    EXPECT_TRUE(failure->display().starts_with((dir / row.failing).string() + ": ")) << row.name << ": " << failure->display();
    if (fs::is_regular_file(dir / "key")) {
      EXPECT_EQ(read_text(dir / "key"), old_text) << row.name;
    } else {
      // In the rename case the target is a folder, so what must survive is its inner folder
      // instead of the old text.
      EXPECT_TRUE(fs::is_directory(dir / "key" / "inside")) << row.name;
    }
    EXPECT_EQ(fs::exists(dir / "key.tmp"), row.tmp_after) << row.name;
  }
}

TEST(PrivateFile, AMissingFolderIsAnIoErrorAndCreatesNothing) {
  testing::TempDir dir;
  EXPECT_THROW(write_private_file(dir / "missing" / "key", "x"), NodeError);
  EXPECT_FALSE(fs::exists(dir / "missing"));
}

// Handed to DirectInput as its way of building an error, so the owner chooses the exception type
// and the reader supplies the code and path.
NodeError io_failure(int code, const std::string& path) {
  return NodeError::io(std::error_code(code, std::generic_category()), path);
}

TEST(DirectInput, ReadsEveryByteInOrderWhateverThePieces) {
  struct Case {
    const char* name;
    std::size_t file_bytes;
    std::size_t piece;
    std::size_t misalign;  // bytes the buffer starts past an aligned address
  };
  // The first row is 2098152 bytes in pieces of 1048576: two full pieces and a tail of 1000. The
  // other rows take away one convenience each, such as an aligned buffer or a piece made of whole
  // blocks.
  const Case cases[] = {
      {"aligned pieces, a short tail", (2 << 20) + 1'000, 1 << 20, 0},
      {"aligned pieces, whole blocks", 3 * DirectInput::kAlignment, DirectInput::kAlignment, 0},
      {"a piece longer than the file", 5'000, 1 << 20, 0},
      {"pieces of no whole block", 100'000, 3'000, 0},
      {"an unaligned buffer", 300'000, 1 << 16, 8},
      {"an empty file", 0, 1 << 16, 0},
  };
  for (const auto& row : cases) {
    testing::TempDir dir;
    std::string content(row.file_bytes, '\0');
    // Before narrowing, the value grows by 989 or 990 at each step, so neighbouring bytes differ
    // and a stream shifted by one byte does not match.
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 7919) >> 3);
    put_text(dir / "file", content);
    DirectInput input(dir / "file", io_failure);
    // Enlarged by the offset so that a full piece still fits when the span starts past the aligned
    // address.
    const AlignedBytes buffer = aligned_bytes(row.piece + row.misalign);
    std::string read;
    for (;;) {
      const std::size_t got = input.read(std::span<std::uint8_t>(buffer.get() + row.misalign, row.piece));
      // Zero means the end of the file. A read may return less than the piece, so just the bytes
      // reported are appended.
      if (got == 0) break;
      read.append(reinterpret_cast<const char*>(buffer.get() + row.misalign), got);
    }
    EXPECT_EQ(read.size(), content.size()) << row.name;
    // Compared as a boolean so that a mismatch does not print up to two megabytes of binary data.
    EXPECT_TRUE(read == content) << row.name;
  }
}

TEST(DirectInput, AMissingFileFailsAsItsOwnerSays) {
  testing::TempDir dir;
  try {
    DirectInput input(dir / "missing", io_failure);
    FAIL() << "a missing file was opened";
  } catch (const NodeError& error) {
    EXPECT_EQ(error.kind(), NodeError::Kind::Io);
    EXPECT_TRUE(error.display().find((dir / "missing").string()) != std::string::npos) << error.display();
  }
}

}  // namespace
}  // namespace vortan::files
