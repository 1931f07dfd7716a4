/*
 * Pins the values a built application context must carry and the text forms its two parsers
 * accept. The first test builds a context from the embedded asset table and reads identity,
 * window, dev URL and assets back from it. The parser tests need no context: good texts must give
 * their parts, and bad ones an empty optional instead of an exception.
 */
#include "app_context/app_context.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "app_context/embedded_assets.hpp"

namespace vortan::desktop::app_context {
namespace {

TEST(AppContext, HoldsTheIdentityAndTheOneWindow) {
  const auto context = build_app_context(embedded_assets());
  EXPECT_EQ(context.identity.product_name, "Vortan Node");
  EXPECT_EQ(context.identity.version, (SemanticVersion{0, 1, 0}));
  EXPECT_EQ(context.identity.identifier, "io.vortan.node");
  EXPECT_EQ(context.package.package_name, "vortan-desktop");
  ASSERT_EQ(context.windows.size(), 1u);
  const auto& window = context.windows.front();
  EXPECT_EQ(window.label, "main");
  EXPECT_EQ(window.title, context.identity.product_name);
  EXPECT_EQ(std::pair(window.width, window.height), std::pair(1200u, 720u));
  EXPECT_EQ(std::pair(window.min_width, window.min_height), std::pair(1100u, 619u));
  EXPECT_TRUE(window.center);
  EXPECT_TRUE(window.create && window.visible && window.resizable && window.closable && window.decorations);
  EXPECT_TRUE(window.focus && window.focusable);
  EXPECT_FALSE(window.fullscreen || window.maximized || window.always_on_top || window.always_on_bottom ||
               window.visible_on_all_workspaces || window.skip_taskbar);
  // The page's storage is kept between runs.
  EXPECT_FALSE(window.incognito);
  EXPECT_EQ(context.build.dev_url.port, 1420);
  // Compares addresses, not contents: the context has to point at the one shared table, and
  // embedded_assets() has to return the same object on each call.
  EXPECT_EQ(context.assets, &embedded_assets());
}

TEST(SemanticVersionText, ParsesOnlyThreePlainNumbers) {
  EXPECT_EQ(parse_semantic_version("0.1.0"), (SemanticVersion{0, 1, 0}));
  EXPECT_EQ(parse_semantic_version("12.30.4"), (SemanticVersion{12, 30, 4}));
  // Covers too few and too many parts, a leading zero (01), a letter, a sign, an empty part and a
  // trailing space.
  for (const char* bad : {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.2.x", "-1.2.3", "1..3", "1.2.3 "}) {
    EXPECT_EQ(parse_semantic_version(bad), std::nullopt) << bad;
  }
}

TEST(LocalUrlText, NeedsSchemeHostPortAndPath) {
  const auto url = parse_local_url("http://localhost:1420/");
  ASSERT_TRUE(url.has_value());
  EXPECT_EQ(url->host, "localhost");
  EXPECT_EQ(url->path, "/");
  // In order: wrong scheme, no port, no path, empty host, port 0, and 65536, one above the largest
  // 16-bit port.
  for (const char* bad : {"https://localhost:1420/", "http://localhost/", "http://localhost:1420", "http://:1420/",
                          "http://localhost:0/", "http://localhost:65536/"}) {
    EXPECT_EQ(parse_local_url(bad), std::nullopt) << bad;
  }
}

}  // namespace
}  // namespace vortan::desktop::app_context
