// Packing a folder, read back by GNU tar: the listing's modes, owners, sizes and names (99, 100
// and 101 bytes long), the depth-first order with siblings in reverse listing order, the files'
// bytes after extraction, base-256 sizes past eleven octal digits, the walk's estimate the
// archive's exact length; symbolic links inside the folder or out of it archived as what they name
// while the estimate leaves them out, a link back into a folder that holds it refused; pipes,
// sockets and devices refused by name; a folder preparation whose manifest names the archive;
// cancellation in the middle of packing.
#include "features/upload/service.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <thread>
#include <tuple>
#include <vector>

#include "features/upload/tar.hpp"
#include "support/program.hpp"
#include "test_support/error_of.hpp"
#include "test_support/temp_dir.hpp"
#include "vortan/codec/stream/encrypted_stream.hpp"
#include "vortan/codec/stream/manifest.hpp"

namespace vortan::features::upload {
namespace {

namespace fs = std::filesystem;

// The words stay as tar prints them; a folder's name ends in a slash.
struct ListedEntry {
  std::string mode;
  std::string owner;
  std::uint64_t size = 0;
  std::string name;
};

// `tar -tvf`: one entry per line, "mode owner/group size date time name".
std::vector<ListedEntry> tar_listing(const fs::path& archive) {
  // Numeric ids keep the owner column the same on any machine, whatever names its user database
  // gives to those ids.
  const auto listed = test_support::run_program({"tar", "--numeric-owner", "-tvf", archive.string()});
  EXPECT_EQ(listed.exit_code, 0) << listed.output;
  std::vector<ListedEntry> entries;
  std::istringstream lines(listed.output);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    ListedEntry entry;
    std::string date, time;
    words >> entry.mode >> entry.owner >> entry.size >> date >> time;
    // Takes the one space after the time, so that getline returns the name from its first
    // character and keeps spaces inside it.
    words.get();
    std::getline(words, entry.name);
    entries.push_back(entry);
  }
  return entries;
}

// A name listed twice collapses into its later entry, so a test that must notice duplicates counts
// the vector and not this map.
std::map<std::string, ListedEntry> listed_by_name(const std::vector<ListedEntry>& entries) {
  std::map<std::string, ListedEntry> by_name;
  for (const auto& entry : entries) by_name[entry.name] = entry;
  return by_name;
}

// An entry's mode as tar lists it, and its size.
using EntryShape = std::pair<std::string, std::uint64_t>;

// Every expected entry is listed with its mode and size.
void expect_listed(const std::map<std::string, ListedEntry>& by_name, const std::map<std::string, EntryShape>& expected) {
  for (const auto& [name, shape] : expected) {
    const auto found = by_name.find(name);
    ASSERT_NE(found, by_name.end()) << name;
    EXPECT_EQ(found->second.mode, shape.first) << name;
    EXPECT_EQ(found->second.size, shape.second) << name;
  }
}

std::string text_of(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

void write_text(const fs::path& path, std::string_view text) { std::ofstream(path, std::ios::binary) << text; }

// The default argument is evaluated anew on each call, so two jobs made without an argument never
// share a cancel flag. A test that wants to cancel passes its own flag in.
PrepareJob packing_job(std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false)) {
  return {std::move(cancel), std::make_shared<runtime::WatchSender<std::uint8_t>>(0)};
}

// A folder "album": names whose whole entry names are 99, 100 and 101 bytes long, a subfolder and
// a read-only file.
class PackedFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root / "sub" / "deeper");
    write_text(root / "a.txt", "first");
    // 1500 bytes do not fill whole 512-byte tar blocks: the data takes three blocks, 1536 bytes,
    // with 36 of padding.
    write_text(root / "sub" / "b.bin", std::string(1500, 'b'));
    write_text(root / "sub" / "deeper" / "c", "");
    write_text(root / "locked.txt", "read only");
    ::chmod((root / "locked.txt").c_str(), 0444);
    // "album/" is 6 bytes: these entry names are 99, 100 and 101 bytes long.
    for (const std::size_t length : {99U, 100U, 101U}) {
      // The letter follows the length: 99 gives 93 times 'l', 100 gives 94 times 'm' and 101 gives
      // 95 times 'n'. The tar header's name field has room for 100 bytes, so the three names lie
      // below, at and past its end. Each file holds its length as text, 2 or 3 bytes.
      write_text(root / std::string(length - 6, static_cast<char>('l' + length - 99)), std::to_string(length));
    }
  }

  // Packs the folder into `name` beside it; throws what pack_folder throws.
  fs::path pack(const std::string& name = "album.tar") {
    const fs::path archive = dir / name;
    // The walk comes first because its payload_len is the total that begin_step is given. It also
    // refuses some folders itself, so an error can come from here as well as from pack_folder.
    const auto info = service::walk_source(root);
    StepProgress progress(packing_job(), 10'000);
    service::begin_step(progress, Step::Pack, info.payload_len);
    service::pack_folder(root, info.name, archive, progress);
    return archive;
  }
  std::string pack_refusal() {
    const auto error = testing::error_of<NodeError>([&] { pack("refused.tar"); });
    return error ? error->display() : "packed";
  }

  // Declared before root, whose initializer uses it: members are initialized in the order of their
  // declaration.
  testing::TempDir dir;
  fs::path root = dir / "album";
};

TEST_F(PackedFolder, TarListsEveryEntryAsWrittenAndTheEstimateIsExact) {
  const auto info = service::walk_source(root);
  EXPECT_EQ(info.name, "album");
  EXPECT_EQ(info.file_count, 7U);
  // In order: a.txt, b.bin, the empty c, locked.txt and the three files that hold "99", "100" and
  // "101". These are the files' own bytes, 1522 in all, without headers or padding.
  EXPECT_EQ(info.size_bytes, 5U + 1500 + 0 + 9 + 2 + 3 + 3);
  EXPECT_TRUE(info.folder && info.estimated);

  const fs::path archive = dir / "album.tar";
  StepProgress progress(packing_job(), 10'000);
  service::begin_step(progress, Step::Pack, info.payload_len);
  service::pack_folder(root, info.name, archive, progress);
  EXPECT_EQ(fs::file_size(archive), info.payload_len);
  EXPECT_EQ(progress.job.progress->borrow(), 99) << "a full pack step ends at its bound";

  const auto entries = tar_listing(archive);
  const auto by_name = listed_by_name(entries);
  const std::map<std::string, EntryShape> expected{
      {"album/", {"drwxr-xr-x", 0}},
      {"album/a.txt", {"-rw-r--r--", 5}},
      {"album/locked.txt", {"-r--r--r--", 9}},
      {"album/sub/", {"drwxr-xr-x", 0}},
      {"album/sub/b.bin", {"-rw-r--r--", 1500}},
      {"album/sub/deeper/", {"drwxr-xr-x", 0}},
      {"album/sub/deeper/c", {"-rw-r--r--", 0}},
      {"album/" + std::string(93, 'l'), {"-rw-r--r--", 2}},
      {"album/" + std::string(94, 'm'), {"-rw-r--r--", 3}},
      {"album/" + std::string(95, 'n'), {"-rw-r--r--", 3}},
  };
  // Counted on the list, since the map would hide an entry archived twice. Together with the
  // lookup below, equal counts leave no room for an unexpected name.
  ASSERT_EQ(entries.size(), expected.size());
  expect_listed(by_name, expected);
  for (const auto& [name, entry] : by_name) EXPECT_EQ(entry.owner, "0/0") << name;
  for (const auto length : {99U, 100U, 101U}) {
    EXPECT_TRUE(std::any_of(entries.begin(), entries.end(), [&](const auto& e) { return e.name.size() == length; }));
  }

  // Depth first from the folder itself, siblings in the reverse of the file system's order.
  EXPECT_EQ(entries.front().name, "album/");
  std::vector<std::string> top;
  // The order of directory_iterator is unspecified, but the folder has not changed since it was
  // packed, and the comparison relies on a second pass giving the same order.
  for (const auto& entry : fs::directory_iterator(root)) top.push_back("album/" + entry.path().filename().string());
  std::vector<std::string> listed_top;
  for (const auto& entry : entries) {
    std::string name = entry.name;
    if (name.ends_with('/')) name.pop_back();
    // "album/" has its slash at index 5, so a last slash there marks a direct child: "album/sub"
    // stays, "album/sub/b.bin" has its last slash at 9, and the folder itself, now "album", has
    // none.
    if (name.rfind('/') == 5) listed_top.push_back(name);
  }
  EXPECT_EQ(listed_top, std::vector<std::string>(top.rbegin(), top.rend()));
  // Every folder's entries follow it in one block: a subfolder is completed before its next sibling.
  for (std::size_t i = 0; i < entries.size(); ++i) {
    // The slash at the end of a folder's name is part of the prefix compared below, so a sibling
    // whose name merely begins alike is not taken for its content.
    if (!entries[i].name.ends_with('/')) continue;
    std::size_t j = i + 1;
    while (j < entries.size() && entries[j].name.starts_with(entries[i].name)) ++j;
    for (std::size_t rest = j; rest < entries.size(); ++rest) {
      EXPECT_FALSE(entries[rest].name.starts_with(entries[i].name)) << entries[rest].name << " after " << entries[i].name;
    }
  }

  // The bytes come back.
  const fs::path out = dir / "out";
  fs::create_directory(out);
  const auto extracted = test_support::run_program({"tar", "-xf", archive.string(), "-C", out.string()});
  ASSERT_EQ(extracted.exit_code, 0);
  EXPECT_EQ(text_of(out / "album" / "a.txt"), "first");
  EXPECT_EQ(text_of(out / "album" / "sub" / "b.bin"), std::string(1500, 'b'));
  EXPECT_EQ(text_of(out / "album" / std::string(95, 'n')), "101");
}

TEST_F(PackedFolder, LinksAreArchivedAsWhatTheyNameWhileTheEstimateLeavesThemOut) {
  const auto without_links = service::walk_source(root);
  fs::create_directories(dir / "elsewhere" / "inner");
  write_text(dir / "outside.txt", "kept outside the folder");
  write_text(dir / "elsewhere" / "inner" / "deep.txt", "deep outside");
  fs::create_symlink(dir / "outside.txt", root / "link-out");
  fs::create_symlink("a.txt", root / "link-in");
  // A relative target is resolved from the folder that holds the link: from sub, "../link-in" is
  // the album's link-in, which leads on to a.txt. The entry therefore passes through two links and
  // has a.txt's 5 bytes.
  fs::create_symlink("../link-in", root / "sub" / "link-to-link");
  fs::create_directory_symlink(dir / "elsewhere", root / "folder-link-out");
  fs::create_directory_symlink("sub/deeper", root / "folder-link-in");

  const auto info = service::walk_source(root);
  EXPECT_EQ(info, without_links) << "the estimate counts no link";
  StepProgress progress(packing_job(), 10'000);
  service::begin_step(progress, Step::Pack, info.payload_len);
  service::pack_folder(root, info.name, dir / "album.tar", progress);
  EXPECT_GT(fs::file_size(dir / "album.tar"), info.payload_len);
  // More bytes went through the step than begin_step was told, so this also shows that the percent
  // is held at its bound and does not run past it.
  EXPECT_EQ(progress.job.progress->borrow(), 99) << "the pack step's share stays at its bound";

  const auto by_name = listed_by_name(tar_listing(dir / "album.tar"));
  const std::map<std::string, EntryShape> linked{
      {"album/link-out", {"-rw-r--r--", 23}},
      {"album/link-in", {"-rw-r--r--", 5}},
      {"album/sub/link-to-link", {"-rw-r--r--", 5}},
      {"album/folder-link-out/", {"drwxr-xr-x", 0}},
      {"album/folder-link-out/inner/", {"drwxr-xr-x", 0}},
      {"album/folder-link-out/inner/deep.txt", {"-rw-r--r--", 12}},
      {"album/folder-link-in/", {"drwxr-xr-x", 0}},
      {"album/folder-link-in/c", {"-rw-r--r--", 0}},
  };
  expect_listed(by_name, linked);
  // Ten entries were there without links: the album, two subfolders and seven files. The five
  // links add eight, as the two folder links bring their contents along.
  EXPECT_EQ(by_name.size(), 10U + linked.size());

  const fs::path out = dir / "out";
  fs::create_directory(out);
  ASSERT_EQ(test_support::run_program({"tar", "-xf", (dir / "album.tar").string(), "-C", out.string()}).exit_code, 0);
  EXPECT_EQ(text_of(out / "album" / "link-out"), "kept outside the folder");
  EXPECT_EQ(text_of(out / "album" / "sub" / "link-to-link"), "first");
  EXPECT_EQ(text_of(out / "album" / "folder-link-out" / "inner" / "deep.txt"), "deep outside");
  EXPECT_FALSE(fs::is_symlink(out / "album" / "folder-link-out")) << "a folder of its own in the archive";

  // A link to nothing cannot be followed: it is named.
  fs::create_symlink("gone.txt", root / "sub" / "dangling");
  // The walk inside pack() passes over the broken link, so the refusal comes from pack_folder:
  // "storage" and not "invalid input".
  EXPECT_EQ(pack_refusal(), "storage: Could not pack the folder: album/sub/dangling: No such file or directory.");
}

TEST_F(PackedFolder, ALinkBackIntoAFolderThatHoldsItIsRefused) {
  // Followed, it would never end.
  for (const auto& [target, at, rel] :
       std::vector<std::tuple<fs::path, fs::path, std::string>>{{"..", root / "sub" / "up", "album/sub/up"},
                                                                {root, root / "sub" / "deeper" / "top", "album/sub/deeper/top"},
                                                                {".", root / "self", "album/self"}}) {
    SCOPED_TRACE(rel);
    // From sub, ".." is the album; the second link names the album by its full path; "." is the
    // album that holds the link itself.
    fs::create_directory_symlink(target, at);
    EXPECT_EQ(pack_refusal(), "storage: Could not pack the folder: " + rel + " leads back into a folder that holds it.");
    EXPECT_EQ(service::walk_source(root).file_count, 7U) << "the estimate skips the link";
    // Removes the link and not the folder it names, so the next row meets one loop at a time.
    fs::remove(at);
  }
  // Two links to the same folder are no loop: it is archived twice.
  fs::create_directory_symlink("sub", root / "again");
  // What counts is whether a link's target is a folder above it, not whether that folder was
  // archived before: sub comes three times here, once as itself and once through each link.
  fs::create_directory_symlink("sub", root / "once-more");
  EXPECT_EQ(pack_refusal(), "packed");
}

TEST_F(PackedFolder, APipeASocketOrADeviceIsRefusedByName) {
  const fs::path pipe = root / "sub" / "pipe";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  const auto error = testing::error_of<NodeError>([&] { service::walk_source(root); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->display(), "invalid input: album/sub/pipe is a named pipe, not a file or a folder: it cannot be uploaded.");
  const auto prepared = testing::error_of<NodeError>(
      [&] { service::prepare_file(root, dir / "staging", packing_job(), std::array<std::uint8_t, 32>{}, 0, 1); });
  ASSERT_TRUE(prepared);
  EXPECT_EQ(prepared->display(), error->display()) << "refused before anything is written";
  EXPECT_FALSE(fs::exists(dir / "staging" / "album.tar"));
  // Left in place, this pipe would stop the walk inside pack() before the linked one is reached.
  fs::remove(pipe);

  // Reached through a link the estimate does not follow, the archive writer names it.
  ASSERT_EQ(::mkfifo((dir / "outside-pipe").c_str(), 0600), 0);
  fs::create_symlink(dir / "outside-pipe", root / "pipe-link");
  EXPECT_EQ(pack_refusal(), "storage: Could not pack the folder: album/pipe-link is a named pipe, not a file or a folder.");
  fs::remove(root / "pipe-link");

  const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string socket_path = (root / "sock").string();
  // sun_path is a fixed array. The strict comparison keeps the copy inside it and leaves at least
  // one zero byte, from the zeroed address, as the terminator.
  ASSERT_LT(socket_path.size(), sizeof(address.sun_path));
  std::copy(socket_path.begin(), socket_path.end(), address.sun_path);
  // bind creates the socket file, so no listen is needed; closing the descriptor does not remove
  // it, hence fs::remove afterwards.
  ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
  EXPECT_EQ(testing::error_of<NodeError>([&] { service::walk_source(root); })->display(),
            "invalid input: album/sock is a socket, not a file or a folder: it cannot be uploaded.");
  ::close(listener);
  fs::remove(root / "sock");

  // A link to an existing device spares the test creating one, which takes privileges.
  fs::create_symlink("/dev/null", root / "null");
  EXPECT_EQ(pack_refusal(), "storage: Could not pack the folder: album/null is a device, not a file or a folder.");
}

TEST_F(PackedFolder, PreparedAsOneArchiveThatLeavesNothingButTheShards) {
  std::array<std::uint8_t, 32> key{};
  key[0] = 1;
  const auto prepared = service::prepare_file(root, dir / "staging", packing_job(), key, 5, 1);
  EXPECT_EQ(prepared.name, "album.tar");
  EXPECT_EQ(codec::stream::open_manifest(key, prepared.manifest).name, "album.tar");
  EXPECT_EQ(prepared.plaintext_len, service::walk_source(root).payload_len);
  EXPECT_FALSE(fs::exists(dir / "staging" / "album.tar"));
  EXPECT_FALSE(fs::exists(dir / "staging" / "cipher.bin"));
}

TEST(FolderWalk, EstimatesOfSmallFoldersAndRefusals) {
  testing::TempDir dir;
  fs::create_directory(dir / "empty");
  // 1536 bytes are one 512-byte header for the folder itself and the 1024 zero bytes that end a
  // tar archive.
  EXPECT_EQ(service::walk_source(dir / "empty"), (SourceInfo{"empty", 0, 0, 1536, true, true}));
  write_text(dir / "file.txt", "12345");
  EXPECT_EQ(service::walk_source(dir / "file.txt"), (SourceInfo{"file.txt", 5, 1, 5, false, false}));
  // A folder chosen through a link is the folder it names; the name is the link's.
  fs::create_directory_symlink(dir / "empty", dir / "chosen");
  EXPECT_EQ(service::walk_source(dir / "chosen"), (SourceInfo{"chosen", 0, 0, 1536, true, true}));
  ::mkfifo((dir / "pipe").c_str(), 0600);
  for (const auto& path : {dir / "missing", dir / "pipe"}) {
    const auto error = testing::error_of<NodeError>([&] { service::walk_source(path); });
    ASSERT_TRUE(error) << path;
    EXPECT_EQ(error->display(), "invalid input: File or folder not found.");
  }
}

TEST(TarHeaders, SizesPastElevenOctalDigitsAreBaseTwoFiftySix) {
  testing::TempDir dir;
  // Eleven octal digits reach 8^11 - 1, which is 8 GiB - 1: the first size is the last that fits,
  // the second the first that does not, and 5 TiB lies far past it.
  for (const std::uint64_t size : {(std::uint64_t{8} << 30) - 1, std::uint64_t{8} << 30, std::uint64_t{5} << 40}) {
    const fs::path archive = dir / ("sparse-" + std::to_string(size) + ".tar");
    {
      // The inner block closes the stream, so the header is in the file before resize_file sets
      // the length.
      const auto headers = tar::entry_headers({"big.bin", false, size, 0644, 1'700'000'000});
      std::ofstream file(archive, std::ios::binary);
      file.write(reinterpret_cast<const char*>(headers.data()), static_cast<std::streamsize>(headers.size()));
    }
    // The data stays a hole: tar skips over it by seeking.
    const std::uint64_t end = tar::kBlock + tar::padded(size) + tar::kEndBytes;
    // Growing the file fills it with zeros, which also serve as the two zero blocks at the end of
    // the archive. For 8 GiB the length is 512 + 8589934592 + 1024 = 8589936128 bytes.
    fs::resize_file(archive, end);
    const auto entries = tar_listing(archive);
    ASSERT_EQ(entries.size(), 1U) << size;
    EXPECT_EQ(entries[0].size, size);
    EXPECT_EQ(entries[0].name, "big.bin");
    EXPECT_EQ(entries[0].mode, "-rw-r--r--");
  }
}

TEST(FolderPacking, CancellationInTheMiddleStopsWithTheCancelledError) {
  testing::TempDir dir;
  fs::create_directory(dir / "big");
  {
    std::ofstream file(dir / "big" / "data.bin", std::ios::binary);
    const std::string piece(1 << 20, 'x');
    for (int i = 0; i < 64; ++i) file << piece;
  }
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  const auto job = packing_job(cancel);
  std::optional<NodeError> failure;
  std::thread preparing([&] {
    // An exception that leaves a thread's function ends the program, so it is caught here and
    // handed over through failure.
    try {
      service::prepare_file(dir / "big", dir / "staging", job, std::array<std::uint8_t, 32>{}, 0, 1);
    } catch (const NodeError& error) {
      failure = error;
    }
  });
  while (job.progress->borrow() < 1 && !failure) std::this_thread::yield();
  *cancel = true;
  preparing.join();
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->code(), ErrorCode::Cancelled);
  EXPECT_TRUE(fs::exists(dir / "staging" / "big.tar")) << "the partial archive stays";
  // A complete archive would be larger than the 64 MiB of data, so a smaller one shows that the
  // stop came during packing and not in a later step.
  EXPECT_LT(fs::file_size(dir / "staging" / "big.tar"), std::uint64_t{64} << 20);
}

}  // namespace
}  // namespace vortan::features::upload
