/*
 * Checks which window may call which command. A table holds the permitted command names, and
 * allows() answers for a caller, made of a window label and an origin flag, together with a
 * command. The tests pin the content of the table, then its decisions, then the label patterns on
 * their own.
 */
#include "app_context/permissions.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <stdexcept>

namespace vortan::desktop::app_context {
namespace {

const PermissionTable table = PermissionTable::application();
// The flag is the caller's origin: with the same label and command, false is refused in the cases
// below.
constexpr CommandCaller main_window{"main", true};

TEST(PermissionTable, IsTheCoreDefaultSetSorted) {
  const auto& commands = table.commands();
  EXPECT_EQ(commands.size(), 92u);
  EXPECT_TRUE(std::ranges::is_sorted(commands));
  std::map<std::string, int> per_plugin;
  for (const auto& command : commands) {
    ASSERT_TRUE(command.starts_with("plugin:")) << command;
    // "plugin:" has 7 characters. In "plugin:event|listen" the bar is at 12, so 12 - 7 = 5
    // characters are taken, "event". The counts below add up to the 92 commands checked above.
    per_plugin[command.substr(7, command.find('|') - 7)] += 1;
  }
  EXPECT_EQ(per_plugin, (std::map<std::string, int>{{"app", 8},
                                                    {"event", 4},
                                                    {"image", 5},
                                                    {"menu", 22},
                                                    {"path", 8},
                                                    {"resources", 1},
                                                    {"tray", 12},
                                                    {"webview", 4},
                                                    {"window", 28}}));
  ASSERT_EQ(core_default_sets().size(), 9u);
  // The sets keep an order of their own, path first and tray last, unlike the commands, which are
  // sorted.
  EXPECT_EQ(core_default_sets().front().set, "core:path:default");
  EXPECT_EQ(core_default_sets().back().set, "core:tray:default");
}

TEST(PermissionTable, ChecksWindowOriginAndCommand) {
  struct Case {
    CommandCaller caller;
    const char* command;
    bool allowed;
  };
  // What is not listed is refused, even for the main window. Names must match exactly, so a
  // trailing space is enough to fail. The last three rows use a permitted command and vary only
  // the caller: "main-2" shows that a label is not matched by its beginning.
  const Case cases[] = {
      {main_window, "plugin:event|listen", true},
      {main_window, "plugin:event|unlisten", true},
      {main_window, "plugin:window|internal_toggle_maximize", true},
      {main_window, "plugin:app|shell_version", true},
      {main_window, "plugin:dialog|open", false},
      {main_window, "plugin:dialog|save", false},
      {main_window, "plugin:fs|read_file", false},
      {main_window, "plugin:shell|open", false},
      {main_window, "plugin:window|set_size", false},
      {main_window, "plugin:window|close", false},
      {main_window, "plugin:event|listen ", false},
      {main_window, "get_status", false},
      {{"settings", true}, "plugin:event|listen", false},
      {{"main-2", true}, "plugin:event|listen", false},
      {{"main", false}, "plugin:event|listen", false},
  };
  for (const auto& [caller, command, allowed] : cases) {
    EXPECT_EQ(table.allows(caller, command), allowed) << caller.window << " " << command;
  }
}

TEST(WindowPatterns, GlobOverLabels) {
  EXPECT_TRUE(WindowPattern::parse("main").matches("main"));
  EXPECT_FALSE(WindowPattern::parse("main").matches("main2"));
  EXPECT_TRUE(WindowPattern::parse("main*").matches("main2"));
  EXPECT_TRUE(WindowPattern::parse("*").matches(""));
  // A star may match nothing, as "*" does with the empty label above. Here the stars take "b" and
  // "d"; "abcdf" fails because the text after the last star must end the label.
  EXPECT_TRUE(WindowPattern::parse("a*c*e").matches("abcde"));
  EXPECT_FALSE(WindowPattern::parse("a*c*e").matches("abcdf"));
  EXPECT_THROW(WindowPattern::parse(""), std::invalid_argument);
  EXPECT_THROW(WindowPattern::parse("main window"), std::invalid_argument);
}

}  // namespace
}  // namespace vortan::desktop::app_context
