/*
 * Builds the list of permitted platform commands and answers whether a caller may use one. The
 * per-plugin arrays are joined into full command names, which the PermissionTable constructor
 * sorts and strips of duplicates. A query passes only if the origin, the window label and the
 * command name all pass; labels go through the glob matcher, command names must be equal character
 * for character.
 */
#include "app_context/permissions.hpp"

#include <algorithm>
#include <array>
#include <stdexcept>

namespace vortan::desktop::app_context {
namespace {

constexpr std::array<std::string_view, 8> app_commands = {
    "bundle_type", "identifier", "name", "register_listener", "remove_listener", "shell_version",
    "supports_multiple_windows", "version"};

constexpr std::array<std::string_view, 4> event_commands = {"emit", "emit_to", "listen", "unlisten"};

constexpr std::array<std::string_view, 5> image_commands = {"from_bytes", "from_path", "new", "rgba", "size"};

constexpr std::array<std::string_view, 22> menu_commands = {
    "append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new",
    "popup", "prepend", "remove", "remove_at", "set_accelerator", "set_as_app_menu",
    "set_as_help_menu_for_nsapp", "set_as_window_menu", "set_as_windows_menu_for_nsapp", "set_checked",
    "set_enabled", "set_icon", "set_text", "text"};

constexpr std::array<std::string_view, 8> path_commands = {
    "basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"};

constexpr std::array<std::string_view, 1> resources_commands = {"close"};

constexpr std::array<std::string_view, 12> tray_commands = {
    "get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template",
    "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"};

constexpr std::array<std::string_view, 4> webview_commands = {
    "get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"};

// Reading the window's state, and toggling maximised; nothing that moves, resizes, retitles or
// closes it.
constexpr std::array<std::string_view, 28> window_commands = {
    "activity_name", "available_monitors", "current_monitor", "cursor_position", "get_all_windows",
    "inner_position", "inner_size", "internal_toggle_maximize", "is_always_on_top", "is_closable",
    "is_decorated", "is_enabled", "is_focused", "is_fullscreen", "is_maximizable", "is_maximized",
    "is_minimizable", "is_minimized", "is_resizable", "is_visible", "monitor_from_point", "outer_position",
    "outer_size", "primary_monitor", "scale_factor", "scene_identifier", "theme", "title"};

// Ties each plugin's array to the prefix its commands get. The entries hold views of the constant
// arrays above, which live as long as the program, so the span from core_default_sets stays valid.
const std::array<PluginDefaults, 9> core_defaults = {{
    {"core:path:default", "path", path_commands},
    {"core:event:default", "event", event_commands},
    {"core:window:default", "window", window_commands},
    {"core:webview:default", "webview", webview_commands},
    {"core:app:default", "app", app_commands},
    {"core:image:default", "image", image_commands},
    {"core:resources:default", "resources", resources_commands},
    {"core:menu:default", "menu", menu_commands},
    {"core:tray:default", "tray", tray_commands},
}};

// Matches the whole text, not a part of it. For pattern "a*c" and text "abcc", "*" first takes
// nothing, then "b", then "bc" after the first "c" leaves text over; the last "c" then ends both
// and the match succeeds.
bool glob_matches(std::string_view pattern, std::string_view text) {
  // Greedy matching with one backtrack point per "*", linear in practice for short labels.
  std::size_t p = 0, t = 0, star = std::string_view::npos, resume = 0;
  while (t < text.size()) {
    // Must come before the literal comparison: a label that itself contains "*" would otherwise
    // use up the wildcard as an ordinary character, and pattern "*" would reject "*x".
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      // Lets the latest "*" take one more character and retries the rest of the pattern behind it.
      // Since resume only grows, the loop ends.
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // Stars left over match nothing, so "main*" accepts "main"; any other leftover means the text
  // was too short.
  return p == pattern.size();
}

}  // namespace

std::span<const PluginDefaults> core_default_sets() { return core_defaults; }

WindowPattern WindowPattern::parse(std::string_view pattern) {
  const auto allowed = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '/' || c == ':' || c == '*';
  };
  // The constructor is private, so patterns are made here and this check covers them. Characters
  // such as "?" or "[" are refused rather than matched literally.
  if (pattern.empty() || !std::ranges::all_of(pattern, allowed)) {
    throw std::invalid_argument("invalid window pattern: " + std::string(pattern));
  }
  return WindowPattern(std::string(pattern));
}

bool WindowPattern::matches(std::string_view label) const { return glob_matches(pattern_, label); }

PermissionTable::PermissionTable(std::vector<WindowPattern> windows, std::vector<std::string> commands)
    : windows_(std::move(windows)), commands_(std::move(commands)) {
  // The order matters: unique removes only neighbouring duplicates, and allows relies on the
  // sorted order for its binary search.
  std::ranges::sort(commands_);
  const auto [first, last] = std::ranges::unique(commands_);
  commands_.erase(first, last);
}

PermissionTable PermissionTable::application() {
  std::vector<std::string> commands;
  for (const auto& set : core_defaults) {
    for (const auto command : set.commands) {
      // Gives names such as "plugin:event|listen". The prefix keeps equal command names of
      // different plugins apart: "new" occurs under image, menu and tray and yields three entries.
      commands.push_back("plugin:" + std::string(set.plugin) + "|" + std::string(command));
    }
  }
  // Without a "*" the pattern matches this one label exactly, so "main2" is refused.
  return PermissionTable({WindowPattern::parse("main")}, std::move(commands));
}

// A foreign origin is refused before window or command is considered. An empty window list grants
// nothing, because any_of over no elements is false.
bool PermissionTable::allows(const CommandCaller& caller, std::string_view command) const {
  if (!caller.own_origin) return false;
  const bool window_granted =
      std::ranges::any_of(windows_, [&](const WindowPattern& pattern) { return pattern.matches(caller.window); });
  // Looks for the full name with its plugin prefix; a bare "listen" is not found.
  return window_granted && std::ranges::binary_search(commands_, command);
}

}  // namespace vortan::desktop::app_context
