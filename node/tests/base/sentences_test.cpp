#include "base/sentences.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "support/paths.hpp"

namespace vortan::sentence {
namespace {

constexpr const char* kMockTable = VORTAN_SOURCE_DIR "/ui/src/lib/mock/sentences.json";

std::string read_file(const char* path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

// The simulated node's copy is written from the table, never by hand: with
// VORTAN_WRITE_SENTENCES=1 the test writes it afresh.
TEST(SentencesTest, TheSimulatedNodeReadsTheNodesTable) {
  if (const char* write = std::getenv("VORTAN_WRITE_SENTENCES"); write != nullptr && std::string(write) == "1") {
    std::ofstream(kMockTable, std::ios::binary) << table_json();
  }
  EXPECT_EQ(read_file(kMockTable), table_json())
      << kMockTable << " differs from base/sentences.hpp: run this test with VORTAN_WRITE_SENTENCES=1";
}

// A sentence ends with a full stop, or with a figure that brings its own words to the end (the
// reason a step gave).
TEST(SentencesTest, NamesAreUniqueAndEverySentenceEndsWithAFullStopOrItsLastFigure) {
  std::set<std::string_view> names;
  for (const Named& entry : kAll) {
    EXPECT_TRUE(names.insert(entry.name).second) << entry.name;
    EXPECT_TRUE(entry.text.ends_with('.') || entry.text.ends_with("{}")) << entry.name;
  }
}

TEST(SentencesTest, FillPutsTheFiguresInOrder) {
  struct Case {
    std::string_view text;
    std::initializer_list<std::string_view> figures;
    std::string_view filled;
  };
  const Case cases[] = {
      {"it locks {} and the wallet has {}.", {"2.00 USDG", "1.00 USDG"}, "it locks 2.00 USDG and the wallet has 1.00 USDG."},
      {"no marks.", {"x"}, "no marks."},
      {"one {} of two {}.", {"a"}, "one a of two {}."},
      {"{}{}", {"a", "b"}, "ab"},
  };
  for (const Case& entry : cases) EXPECT_EQ(fill(entry.text, entry.figures), entry.filled) << entry.text;
}

}  // namespace
}  // namespace vortan::sentence
