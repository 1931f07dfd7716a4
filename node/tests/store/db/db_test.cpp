#include "store/db/db.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <limits>

#include "test_support/temp_dir.hpp"

namespace vortan::db {
namespace {

NodeError open_error(const std::filesystem::path& path) {
  try {
    runtime::block_on([&]() -> runtime::Task<void> {
      Pool pool = co_await open(path);
      co_await pool.close();
    }());
  } catch (const NodeError& error) {
    return error;
  }
  return NodeError::not_found("opened");
}

TEST(DbOpen, FailuresHaveTheirKinds) {
  testing::TempDir dir;
  std::ofstream(dir / "file") << "x";
  EXPECT_EQ(open_error(dir / "file" / "below" / "node.db").kind(), NodeError::Kind::Io);

  std::ofstream(dir / "garbage.db") << std::string(4096, 'g');
  const NodeError garbage = open_error(dir / "garbage.db");
  EXPECT_EQ(garbage.kind(), NodeError::Kind::Db);
  EXPECT_EQ(garbage.text(), "file is not a database");

  std::filesystem::create_directories(dir / "folder.db");
  EXPECT_EQ(open_error(dir / "folder.db").kind(), NodeError::Kind::Db);
}

TEST(ToI64, RefusesWhatSqliteCannotHold) {
  constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(to_i64(0), 0);
  EXPECT_EQ(to_i64(max), std::numeric_limits<std::int64_t>::max());
  for (const std::uint64_t value : {max + 1, std::numeric_limits<std::uint64_t>::max()}) {
    try {
      (void)to_i64(value);
      ADD_FAILURE() << value;
    } catch (const NodeError& error) {
      EXPECT_EQ(error.kind(), NodeError::Kind::InvalidInput);
      EXPECT_EQ(error.text(), "The number is too large.");
    }
  }
}

}  // namespace
}  // namespace vortan::db
