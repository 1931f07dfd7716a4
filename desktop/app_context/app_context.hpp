// The fixed, build-time description of the desktop application that the shell needs before it
// opens a window: identity, the one window, the content security policy, the build settings,
// the embedded interface and the platform commands the window may call. Built once at start and
// read-only afterwards, so the shell's threads share it without locks.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app_context/asset_table.hpp"
#include "app_context/permissions.hpp"

namespace vortan::desktop::app_context {

// The policy without hashes; the hashes of a page's scripts join script-src when it is served.
// connect-src holds the page's own origin alone: on Linux the page reaches the program through
// WebKit's script message handler, which is no connection, so neither an ipc: scheme nor a
// loopback origin such as http://ipc.localhost (a service on port 80 of this machine) is needed.
inline constexpr std::string_view base_policy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
    "font-src 'self' data:; connect-src 'self'";

struct SemanticVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  auto operator<=>(const SemanticVersion&) const = default;
};

// "MAJOR.MINOR.PATCH" with decimal numbers and no leading zeros; nothing otherwise.
std::optional<SemanticVersion> parse_semantic_version(std::string_view text);

// An http address on the local machine: the development server of the interface.
struct LocalUrl {
  std::string scheme;
  std::string host;
  std::uint16_t port = 0;
  std::string path;
};

// "http://host:port/path"; nothing for any other form.
std::optional<LocalUrl> parse_local_url(std::string_view text);

struct Identity {
  std::string product_name;
  std::string version_text;
  SemanticVersion version;
  std::string identifier;
};

struct PackageInfo {
  std::string name;
  SemanticVersion version;
  std::string authors;
  std::string description;
  std::string package_name;
};

// The settings of the window that the shell applies; the window manager and WebKitGTK decide the
// rest on their own (the minimise and maximise buttons, the shadow, that dropped files reach only
// the page, that there are no zoom keys or browser extensions, the page's scheme).
struct WindowConfig {
  std::string label;
  std::string title;
  std::string url;  // a page of the embedded files, under the application's own origin
  unsigned width = 0;
  unsigned height = 0;
  unsigned min_width = 0;
  unsigned min_height = 0;
  bool center = false;
  bool create = false;
  bool resizable = false;
  bool closable = false;
  bool fullscreen = false;
  bool maximized = false;
  bool focus = false;
  bool focusable = false;
  bool visible = false;
  bool decorations = false;
  bool always_on_top = false;
  bool always_on_bottom = false;
  bool visible_on_all_workspaces = false;
  bool skip_taskbar = false;
  bool incognito = false;
};

struct BuildSettings {
  std::string frontend_dist;  // relative to the shell's project folder
  LocalUrl dev_url;
};

struct AppContext {
  Identity identity;
  std::vector<WindowConfig> windows;
  std::string content_security_policy;
  BuildSettings build;
  std::vector<std::string> bundle_icons;
  const AssetTable* assets = nullptr;
  PackageInfo package;
  PermissionTable permissions;
};

// Every input is fixed at build time; a value that does not parse is a fault of the build and
// throws std::logic_error.
AppContext build_app_context(const AssetTable& assets);

// The MIME type of a file by its extension (html, js, css, woff2, svg, json).
std::string_view mime_type_for(std::string_view path);

// The table path that answers a request path: the path without a trailing "/", else that path
// with ".html", with "/index.html", and finally "/index.html". Nothing when the table holds none
// of them.
std::optional<std::string_view> resolve_asset(const AssetTable& assets, std::string_view request_path);

// The policy sent with an HTML page: the context's policy with the script hashes and the page's
// inline-script hashes added to script-src (and style hashes to style-src).
std::string page_policy(const AppContext& context, std::string_view page_path);

struct ServedAsset {
  std::string path;  // the table path that answered
  std::string_view mime_type;
  std::string body;  // decompressed
  std::optional<std::string> content_security_policy;  // HTML pages only
};

// What the shell's asset server answers for a request path (without query or fragment).
// Nothing when no file answers; throws BrotliError when the embedded bytes are corrupt.
std::optional<ServedAsset> serve_asset(const AppContext& context, std::string_view request_path);

}  // namespace vortan::desktop::app_context
