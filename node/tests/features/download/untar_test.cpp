// The reader of a downloaded folder's archive against archives the pack step writes and against
// hostile ones: links, names that leave the folder, bad headers, truncations, oversized long names.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "base/error.hpp"
#include "features/download/untar.hpp"
#include "features/upload/tar.hpp"

namespace vortan::features::download::untar {
namespace {

namespace tar = upload::tar;
using Bytes = std::vector<std::uint8_t>;

// Appends one entry: its header blocks, its data, then zeros up to the next block boundary. The
// size in the header comes from the entry and not from the data, so the caller keeps the two
// equal: "hello" goes with a size of 5 and fills one 512-byte block.
void add(Bytes& archive, const tar::Entry& entry, std::string_view data = {}) {
  const auto headers = tar::entry_headers(entry);
  archive.insert(archive.end(), headers.begin(), headers.end());
  archive.insert(archive.end(), data.begin(), data.end());
  archive.resize(archive.size() + tar::padded(data.size()) - data.size(), 0);
}

void end(Bytes& archive) { archive.resize(archive.size() + tar::kEndBytes, 0); }

// The header block at `offset` with one byte changed and its checksum written again.
void retype(Bytes& archive, std::size_t offset, char type) {
  // The type sits at byte 156 of a header and is part of the checksum, so the sum is written
  // again; otherwise the reader would refuse the checksum and never judge the type.
  archive[offset + 156] = static_cast<std::uint8_t>(type);
  std::uint32_t sum = 0;
  // The checksum's own field, bytes 148 to 155, counts as eight spaces.
  for (std::size_t i = 0; i < 512; ++i) sum += (i >= 148 && i < 156) ? ' ' : archive[offset + i];
  // Six octal digits and the closing zero byte take seven of the field's eight bytes; the last
  // gets a space. No sum passes 512 * 255 = 130560, which is 377000 in octal and still fits.
  std::snprintf(reinterpret_cast<char*>(&archive[offset + 148]), 8, "%06o", sum);
  archive[offset + 155] = ' ';
}

// What a reading gave until it ended or was refused. Both lists share their indices, and a folder
// has an empty string as its data.
struct Read {
  std::vector<Entry> entries;
  std::vector<std::string> data;
  std::optional<std::string> refusal;
};

Read read_all(const Bytes& archive, const std::string& top) {
  std::size_t at = 0;
  Reader reader(
      [&](std::span<std::uint8_t> buffer) {
        // Once the archive is used up this is 0, which is how the reader learns that no more bytes
        // come.
        const std::size_t n = std::min(buffer.size(), archive.size() - at);
        std::copy_n(archive.begin() + static_cast<std::ptrdiff_t>(at), n, buffer.begin());
        at += n;
        return n;
      },
      top);
  Read read;
  try {
    while (auto entry = reader.next()) {
      std::string data;
      if (!entry->folder) reader.copy_data([&](auto bytes) { data.append(bytes.begin(), bytes.end()); });
      // An entry is kept only after its data was copied whole, so one that is cut off in its data
      // is not in the list.
      read.entries.push_back(*entry);
      read.data.push_back(std::move(data));
    }
  } catch (const NodeError& error) {
    read.refusal = error.text();
  }
  return read;
}

TEST(Untar, WhatThePackStepWritesReadsBack) {
  Bytes archive;
  // 8 + 150 + 4 = 162 bytes, more than the 100 that a header's name field holds, so the name has
  // to be carried outside that field.
  const std::string long_name = "holiday/" + std::string(150, 'y') + ".txt";
  add(archive, {"holiday/", true, 0, 0755, 1});
  add(archive, {"holiday/notes.txt", false, 5, 0644, 1}, "hello");
  add(archive, {"holiday/photos/", true, 0, 0755, 1});
  add(archive, {long_name, false, 600, 0644, 1}, std::string(600, 'z'));
  end(archive);
  const Read read = read_all(archive, "holiday");
  ASSERT_FALSE(read.refusal) << *read.refusal;
  ASSERT_EQ(read.entries.size(), 4U);
  EXPECT_EQ(read.entries[0].path, "");
  EXPECT_TRUE(read.entries[0].folder);
  EXPECT_EQ(read.entries[1].path, "notes.txt");
  EXPECT_EQ(read.data[1], "hello");
  EXPECT_EQ(read.entries[2].path, "photos");
  EXPECT_EQ(read.entries[3].path, long_name.substr(8));
  EXPECT_EQ(read.data[3], std::string(600, 'z'));
}

TEST(Untar, HostileArchivesAreRefused) {
  struct Case {
    const char* name;
    Bytes archive;
    const char* refusal;
  };
  std::vector<Case> cases;
  // With `ended` false the closing zero blocks are left out.
  const auto with = [](const std::vector<std::pair<tar::Entry, std::string>>& entries, bool ended = true) {
    Bytes archive;
    for (const auto& [entry, data] : entries) add(archive, entry, data);
    if (ended) end(archive);
    return archive;
  };
  const tar::Entry top{"holiday/", true, 0, 0755, 1};
  cases.push_back({"a parent step", with({{top, ""}, {{"holiday/../escape", false, 1, 0644, 1}, "x"}}),
                   "not a folder archive: a name that is no plain path"});
  cases.push_back({"an absolute name", with({{{"/etc/passwd", false, 1, 0644, 1}, "x"}}),
                   "not a folder archive: a name that is no plain path"});
  cases.push_back({"another top folder", with({{{"other/file", false, 1, 0644, 1}, "x"}}),
                   "not a folder archive: a name outside the archive's folder"});
  cases.push_back({"an empty component", with({{{"holiday//file", false, 1, 0644, 1}, "x"}}),
                   "not a folder archive: a name that is no plain path"});
  cases.push_back({"a file as the top", with({{{"holiday", false, 1, 0644, 1}, "x"}}),
                   "not a folder archive: a file in place of the archive's folder"});
  // Hard and symbolic links, devices, a pipe, the reserved type 7, extended headers and a long
  // link name.
  for (const char type : {'1', '2', '3', '4', '6', '7', 'x', 'g', 'K'}) {
    Bytes archive = with({{top, ""}, {{"holiday/link", false, 0, 0644, 1}, ""}});
    // The top folder takes one header block and no data, so the second entry's header starts at
    // 512.
    retype(archive, 512, type);
    cases.push_back({"a link or a special entry", archive, "not a folder archive: an entry that is neither a file nor a folder"});
  }
  Bytes bad_sum = with({{top, ""}});
  // The checksum is left as it was, so it no longer matches the changed name field.
  bad_sum[10] ^= 1;
  cases.push_back({"a broken checksum", bad_sum, "not a folder archive: a header whose checksum does not hold"});
  const Bytes whole = with({{{"holiday/f", false, 5, 0644, 1}, "hello"}});
  // The header ends at 512 and "hello" at 517, so a cut at 700 falls in the zeros that fill up the
  // data's last block: these must be there too.
  cases.push_back({"cut inside the data", Bytes(whole.begin(), whole.begin() + 700),
                   "not a folder archive: it ends inside an entry"});
  cases.push_back({"no end blocks", with({{top, ""}}, false), "not a folder archive: it ends inside an entry"});
  Bytes long_name_archive;
  // 8 + 5000 bytes of name and its closing zero byte make the 5009 in the refusal.
  add(long_name_archive, {std::string(std::string("holiday/") + std::string(5000, 'n')), false, 0, 0644, 1});
  end(long_name_archive);
  cases.push_back({"a long name past the cap", long_name_archive, "not a folder archive: a long name of 5009 bytes"});
  Bytes folder_with_data = with({{top, ""}});
  // The last of the eleven octal digits of the size field, so the folder claims one byte. The
  // `retype` that follows keeps it a folder and mends the checksum.
  folder_with_data[124 + 10] = '1';
  retype(folder_with_data, 0, '5');
  cases.push_back({"a folder with data", folder_with_data, "not a folder archive: a folder with data"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Read read = read_all(c.archive, "holiday");
    ASSERT_TRUE(read.refusal);
    EXPECT_EQ(*read.refusal, c.refusal);
  }
}

}  // namespace
}  // namespace vortan::features::download::untar
