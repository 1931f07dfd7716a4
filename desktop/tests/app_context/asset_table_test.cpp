/*
 * Checks how a requested path becomes the path of an embedded file, and what a table accepts when
 * it is built. Most lookups run against one small shared table, while the shape tests build their
 * own tables and expect the constructor to throw. resolve_asset is the forgiving lookup with
 * fallbacks; get and find on the table match exact paths only. MIME types are checked from the
 * path text alone, without a table.
 */
#include "app_context/asset_table.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "app_context/app_context.hpp"

namespace vortan::desktop::app_context {
namespace {

// Lookups here depend on paths alone, so the entries share one dummy content. This array, the file
// list and the table are initialized in the order they are written, so keep that order.
constexpr std::array<std::uint8_t, 1> byte = {1};

const std::array<EmbeddedFile, 5> files = {{
    {"/index.html", byte},
    {"/docs.html", byte},
    {"/guide/index.html", byte},
    {"/favicon.svg", byte},
    {"/_app/immutable/chunks/Ab3-_x9Z.js", byte},
}};

const AssetTable table(files, {}, {});

struct Lookup {
  const char* request;
  const char* served;
};

TEST(AssetLookup, TriesTheFileThenHtmlThenIndexThenThePage) {
  // "/docs" has no file of that name, so "/docs.html" is tried and found. "/guide" fails both
  // steps and reaches "/guide/index.html". "/rent" fails all three and gets the page, as do a
  // missing chunk and a path with "..".
  const Lookup cases[] = {
      {"/", "/index.html"},
      {"", "/index.html"},
      {"/index.html", "/index.html"},
      {"/rent", "/index.html"},
      {"/rent/", "/index.html"},
      {"/onboarding", "/index.html"},
      {"/docs", "/docs.html"},
      {"/docs/", "/docs.html"},
      {"/guide", "/guide/index.html"},
      {"/guide/", "/guide/index.html"},
      {"/favicon.svg", "/favicon.svg"},
      {"favicon.svg", "/favicon.svg"},
      {"/_app/immutable/chunks/Ab3-_x9Z.js", "/_app/immutable/chunks/Ab3-_x9Z.js"},
      {"/_app/immutable/chunks/missing.js", "/index.html"},
      {"/../index.html", "/index.html"},
  };
  for (const auto& [request, served] : cases) {
    const auto resolved = resolve_asset(table, request);
    ASSERT_TRUE(resolved.has_value()) << request;
    EXPECT_EQ(*resolved, served) << request;
  }
}

TEST(AssetLookup, ATableWithoutThePageAnswersNothingForUnknownPaths) {
  const std::array<EmbeddedFile, 1> only_icon = {{{"/favicon.svg", byte}}};
  const AssetTable icons(only_icon, {}, {});
  // With no "/index.html" in the table the last fallback has nothing to serve, so the result is
  // empty.
  EXPECT_EQ(resolve_asset(icons, "/rent"), std::nullopt);
  EXPECT_EQ(resolve_asset(icons, "/favicon.svg"), std::optional<std::string_view>("/favicon.svg"));
}

TEST(AssetLookup, ExactPathsOnly) {
  EXPECT_TRUE(table.get("/favicon.svg").has_value());
  EXPECT_FALSE(table.get("/FAVICON.SVG").has_value());
  // resolve_asset accepts this same text because it supplies the missing slash; get does not.
  EXPECT_FALSE(table.get("favicon.svg").has_value());
  EXPECT_EQ(table.find("/missing"), nullptr);
}

TEST(AssetTableShape, RefusesBadPaths) {
  const std::array<EmbeddedFile, 2> twice = {{{"/a.js", byte}, {"/a.js", byte}}};
  const std::array<EmbeddedFile, 1> relative = {{{"a.js", byte}}};
  EXPECT_THROW(AssetTable(twice, {}, {}), std::invalid_argument);
  EXPECT_THROW(AssetTable(relative, {}, {}), std::invalid_argument);
}

TEST(MimeTypes, FollowTheExtension) {
  // Only the last extension of the file name counts, so the hash in "app.Ab3-_x9Z.js" is passed
  // over. In "/_app.d/noextension" the dot belongs to the folder, which leaves the default type.
  const std::pair<const char*, const char*> cases[] = {
      {"/index.html", "text/html"},
      {"/_app/immutable/entry/app.Ab3-_x9Z.js", "text/javascript"},
      {"/_app/immutable/assets/app.Ab3-_x9Z.css", "text/css"},
      {"/_app/immutable/assets/geist-latin-wght-normal.Ab3-_x9Z.woff2", "font/woff2"},
      {"/favicon.svg", "image/svg+xml"},
      {"/_app/version.json", "application/json"},
      {"/_app.d/noextension", "application/octet-stream"},
  };
  for (const auto& [path, type] : cases) EXPECT_EQ(mime_type_for(path), type) << path;
}

}  // namespace
}  // namespace vortan::desktop::app_context
