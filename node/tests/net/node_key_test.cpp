/*
 * Checks how a node's Ed25519 key signs, which public keys count as endpoint ids, and how
 * load_node_key treats the key file in a data folder. The file tests each prepare a temporary
 * folder, load the key, and compare the bytes on disk with the key's secret. The file is the bare
 * secret of 32 bytes: a file of that length is kept, one of another length is replaced, and one
 * that cannot be read ends in a NodeError. Inode, mode and modification time show whether a file
 * was touched.
 */
#include "net/node_key.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <iterator>

#include "base/error.hpp"
#include "base/hex.hpp"
#include "test_support/temp_dir.hpp"

namespace vortan::net {
namespace {

// A file that cannot be opened reads as an empty string, so a missing key shows up as a mismatch
// and not as an exception.
std::string contents(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), {});
}

// Replaces what the file held. The stream is a temporary that closes at the end of the statement,
// so the bytes are in the file before the caller goes on to load it.
void write(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

std::string bytes_of(std::span<const std::uint8_t> bytes) { return std::string(bytes.begin(), bytes.end()); }

TEST(NodeKey, SignsAsEd25519Does) {
  // RFC 8032, 7.1, test 1.
  const auto secret = *hex::decode("9d68b2611d09c6f951f6cec145ff2f35cd9047342d34e1508eb9f3485dc22c1f");
  // A span of fixed extent must be built with exactly that count; the 64 hex digits above give the
  // 32 bytes it needs.
  const auto key = NodeKey::from_secret(std::span<const std::uint8_t, 32>(secret.data(), 32));
  EXPECT_EQ(hex::encode(key.public_key()), "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  // The message is empty. Ed25519 signatures are deterministic, with no random part, so the whole
  // signature can be compared with a fixed text.
  EXPECT_EQ(hex::encode(key.sign({})),
            "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24"
            "655141438e7a100b");
  const auto copy = node_secret_key(key);
  EXPECT_EQ(copy.public_key(), key.public_key());
  EXPECT_EQ(bytes_of(copy.secret_bytes()), bytes_of(key.secret_bytes()));
  EXPECT_TRUE(is_valid_endpoint_id(key.public_key()));
}

TEST(NodeKey, EveryKeyIsAValidIdAndNoPointOfSmallOrderIs) {
  // Keys are random, so many are tried: a check that wrongly refused a fraction of good keys could
  // pass with a single one.
  for (int i = 0; i < 200; ++i) EXPECT_TRUE(is_valid_endpoint_id(NodeKey::generate().public_key()));

  // The points whose order divides 8, as keys: each verifies a signature that no secret made.
  const char* small_order[] = {
      "0000000000000000000000000000000000000000000000000000000000000000",  // order 4
      "0000000000000000000000000000000000000000000000000000000000000080",  // order 4, the other x
      "0100000000000000000000000000000000000000000000000000000000000000",  // the neutral point
      "0100000000000000000000000000000000000000000000000000000000000080",  // the same, sign set
      "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // order 2
      "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05",  // order 8
      "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc85",
      "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a",
      "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac03fa",
  };
  for (const char* text : small_order) {
    const auto bytes = *hex::decode(text);
    EndpointId id{};
    std::copy(bytes.begin(), bytes.end(), id.begin());
    EXPECT_FALSE(is_valid_endpoint_id(id)) << text;
  }
}

TEST(NodeKey, AFirstStartCreatesTheFolderAndAKeyOnlyItsOwnerCanRead) {
  testing::TempDir dir;
  // Neither level exists yet, so loading has to create the parent as well as the folder itself.
  const auto data_dir = dir / "nested" / "data";
  const auto key = load_node_key(data_dir);
  const auto path = data_dir / "iroh.key";
  EXPECT_EQ(contents(path), bytes_of(key.secret_bytes()));
  struct stat status {};
  ASSERT_EQ(::stat(path.c_str(), &status), 0);
  // The mask drops the file type bits that st_mode also carries, leaving the permissions alone.
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  EXPECT_FALSE(std::filesystem::exists(data_dir / "iroh.key.tmp"));
  // A second load has to find the stored key: a node that made a new one at each start would
  // change its id.
  EXPECT_EQ(load_node_key(data_dir).public_key(), key.public_key());
}

TEST(NodeKey, AKeyOf32BytesIsKeptUntouched) {
  testing::TempDir dir;
  const std::string secret(32, '\x07');
  write(dir / "iroh.key", secret);
  // Mode 0640 is wider than the 0600 a new key file gets, so tightening the mode or writing the
  // file anew would show in the comparison below.
  std::filesystem::permissions(dir / "iroh.key", std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                                                     std::filesystem::perms::group_read);
  struct stat before {};
  ASSERT_EQ(::stat((dir / "iroh.key").c_str(), &before), 0);
  const auto key = load_node_key(dir.path());
  EXPECT_EQ(bytes_of(key.secret_bytes()), secret);
  struct stat after {};
  ASSERT_EQ(::stat((dir / "iroh.key").c_str(), &after), 0);
  // A new file renamed over the old one would change the inode, and a write in place would change
  // the modification time. The contents alone would reveal neither, as the same bytes could have
  // been written back.
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mode, before.st_mode);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_EQ(contents(dir / "iroh.key"), secret);
}

TEST(NodeKey, AFileOfAnotherLengthIsReplacedByANewKey) {
  // An empty file, and one byte to either side of the right length.
  for (const std::size_t length : {0u, 31u, 33u}) {
    testing::TempDir dir;
    const std::string old(length, '\x07');
    write(dir / "iroh.key", old);
    // A temporary file left by an interrupted write, readable by others, must not leak its mode.
    write(dir / "iroh.key.tmp", "stale");
    // Opening an existing file keeps its mode, whatever mode the open call asks for, so a key
    // written into this leftover would end up with 0777 instead of 0600.
    std::filesystem::permissions(dir / "iroh.key.tmp", std::filesystem::perms::all);
    const auto key = load_node_key(dir.path());
    const std::string now = contents(dir / "iroh.key");
    EXPECT_EQ(now.size(), 32u) << length;
    EXPECT_EQ(now, bytes_of(key.secret_bytes()));
    // Rules out a repair of the old bytes: 33 cut down to 32, or 31 filled up with the same value,
    // would give exactly this string.
    EXPECT_NE(now, std::string(32, '\x07'));
    struct stat status {};
    ASSERT_EQ(::stat((dir / "iroh.key").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);
  }
}

TEST(NodeKey, AKeyFileThatCannotBeReadFailsTheStartAndStays) {
  testing::TempDir dir;
  // A folder in the key's place exists but cannot be read as a file, even by root, whom permission
  // bits would not stop.
  std::filesystem::create_directory(dir / "iroh.key");
  try {
    load_node_key(dir.path());
    ADD_FAILURE() << "a key was made";
  } catch (const NodeError& error) {
    EXPECT_EQ(error.kind(), NodeError::Kind::Io);
  }
  // A read error must not be taken for a file of the wrong length, which would be replaced and the
  // node's identity lost with it.
  EXPECT_TRUE(std::filesystem::is_directory(dir / "iroh.key"));

  testing::TempDir other;
  // Here the data folder itself cannot be made, because a regular file already has its name.
  write(other / "data", "a file where the folder should be");
  EXPECT_THROW(load_node_key(other / "data"), NodeError);
}

}  // namespace
}  // namespace vortan::net
