/*
 * Checks how log filters are parsed and matched, how the process-wide set-up reads its variable,
 * and what a capture hands back. A filter built from a directive text, or the default one, is
 * asked whether a level passes for a target. The set-up test changes the environment and the
 * global filter, so the order of its two init calls matters.
 */
#include "base/logging.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace vortan::logging {
namespace {

TEST(LogFilter, ParsesDirectives) {
  // A bare level covers targets no directive names, and the longest matching path wins:
  // orders::repo takes debug from orders, while orders::service is off even for errors. The space
  // after the comma is allowed.
  auto filter = Filter::parse("warn, vortan_node::features::orders=debug,vortan_node::features::orders::service=off");
  ASSERT_TRUE(filter);
  EXPECT_TRUE(filter->enabled(Level::Warn, "vortan_node::app"));
  EXPECT_FALSE(filter->enabled(Level::Info, "vortan_node::app"));
  EXPECT_TRUE(filter->enabled(Level::Debug, "vortan_node::features::orders::repo"));
  EXPECT_FALSE(filter->enabled(Level::Error, "vortan_node::features::orders::service"));
  // A directive covers whole path segments only.
  EXPECT_FALSE(filter->enabled(Level::Debug, "vortan_node::features::ordersx"));
}

TEST(LogFilter, RefusesBadTexts) {
  // One bad directive refuses the whole text: "info,a=" begins with a valid level and still gives
  // no filter.
  for (const char* bad : {"", "verbose", "info,a=", "=info", "a=loud", " , "}) {
    EXPECT_FALSE(Filter::parse(bad).has_value()) << '"' << bad << '"';
  }
}

TEST(LogFilter, DefaultKeepsNetworkingAndSqlAtWarn) {
  const auto filter = Filter::default_filter();
  EXPECT_TRUE(filter.enabled(Level::Info, "vortan_node::features::orders::service"));
  EXPECT_FALSE(filter.enabled(Level::Debug, "vortan_node::features::orders::service"));
  EXPECT_FALSE(filter.enabled(Level::Info, kPeerNetTarget));
  // The directive covers the paths below the target too, hence the "::pool" suffix.
  EXPECT_TRUE(filter.enabled(Level::Warn, std::string(kDbTarget) + "::pool"));
  EXPECT_FALSE(filter.enabled(Level::Info, std::string(kDbTarget) + "::pool"));
}

TEST(LoggingInit, UnparsableVariableFallsBackToTheDefaultAndSecondInitIsIgnored) {
  ::setenv("VORTAN_LOG", "everything=loud", 1);
  init();
  EXPECT_TRUE(enabled(Level::Info, "vortan_node::app"));
  EXPECT_FALSE(enabled(Level::Info, kPeerNetTarget));
  ::setenv("VORTAN_LOG", "trace", 1);
  // Had this call taken effect, "trace" would let the Debug line below through.
  init();
  EXPECT_FALSE(enabled(Level::Debug, "vortan_node::app"));
}

TEST(LogCapture, SeesLevelTargetMessageAndFields) {
  Capture capture;
  constexpr Logger log("vortan_node::features::orders::service");
  // Field values of differing types are read back as text: 7 as "7", true as "true".
  log.warn("gửi mảnh thất bại", {{"order_id", std::uint64_t{7}}, {"provider", "0xabc"}, {"retry", true}});
  // Debug is recorded too, a level the default filter refuses for this target.
  log.debug("chi tiết");

  const auto records = capture.records();
  ASSERT_EQ(records.size(), 2U);
  EXPECT_EQ(records[0].level, Level::Warn);
  EXPECT_EQ(records[0].target, "vortan_node::features::orders::service");
  EXPECT_EQ(records[0].message, "gửi mảnh thất bại");
  EXPECT_EQ(records[0].field("order_id"), "7");
  EXPECT_EQ(records[0].field("provider"), "0xabc");
  EXPECT_EQ(records[0].field("retry"), "true");
  EXPECT_EQ(records[1].level, Level::Debug);
  EXPECT_EQ(capture.find("chi tiết").size(), 1U);
}

}  // namespace
}  // namespace vortan::logging
