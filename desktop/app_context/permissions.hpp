// The platform commands that the interface's window may call. The shell checks every platform
// command ("plugin:" + plugin + "|" + command) against this table; the program's own interface
// commands are not platform commands and never come here.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vortan::desktop::app_context {

// The default permission set of one core plugin and the commands it allows.
struct PluginDefaults {
  std::string_view set;     // "core:event:default"
  std::string_view plugin;  // "event"
  std::span<const std::string_view> commands;
};

// The nine sets that make up the core's default set, in its order.
std::span<const PluginDefaults> core_default_sets();

// A glob over window labels: "*" stands for any run of characters.
class WindowPattern {
 public:
  // Throws std::invalid_argument for an empty pattern or one with other characters than letters,
  // digits and "-_/:*".
  static WindowPattern parse(std::string_view pattern);
  bool matches(std::string_view label) const;
  const std::string& text() const noexcept { return pattern_; }

 private:
  explicit WindowPattern(std::string pattern) : pattern_(std::move(pattern)) {}
  std::string pattern_;
};

// Who calls a platform command: the window, and whether the calling page is one of the
// application's own (not a remote origin).
struct CommandCaller {
  std::string_view window;
  bool own_origin;
};

// Read-only after construction; safe to share between threads.
class PermissionTable {
 public:
  // The application's one capability: window "main", own pages only, the core's default set.
  static PermissionTable application();

  // True when `command` is in the table and the caller is a window the capability names,
  // calling from the application's own pages.
  bool allows(const CommandCaller& caller, std::string_view command) const;

  // Full command names, sorted.
  const std::vector<std::string>& commands() const noexcept { return commands_; }
  const std::vector<WindowPattern>& windows() const noexcept { return windows_; }

 private:
  PermissionTable(std::vector<WindowPattern> windows, std::vector<std::string> commands);
  std::vector<WindowPattern> windows_;
  std::vector<std::string> commands_;
};

}  // namespace vortan::desktop::app_context
