/*
 * Builds the description of the desktop application and serves its web files from an asset table.
 * build_app_context turns the constants into typed values and throws if one does not parse; the
 * context keeps a pointer to the asset table, which must outlive it. serve_asset ties the rest
 * together: it resolves the request to a stored path, unpacks the file and picks its type. HTML
 * pages also get a content security policy extended with the hashes of their scripts and styles.
 */
#include "app_context/app_context.hpp"

#include <charconv>
#include <stdexcept>

#include "app_context/brotli.hpp"

namespace vortan::desktop::app_context {
namespace {

constexpr std::string_view product_name = "Vortan Node";
constexpr std::string_view version_text = "0.1.0";
constexpr std::string_view identifier = "io.vortan.node";
// The final slash is needed, since parse_local_url refuses an address without a path.
constexpr std::string_view dev_url_text = "http://localhost:1420/";

std::optional<std::uint64_t> parse_number(std::string_view text) {
  // "0" is a number but "01" is not, as semantic versions allow no leading zeros.
  if (text.empty() || (text.size() > 1 && text.front() == '0')) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first character that is no digit without calling it an error, so the
  // end must be checked too or "3x" would pass as 3. A value over 64 bits sets the error.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

template <typename T>
T required(std::optional<T> value, std::string_view what) {
  if (!value) throw std::logic_error("the application context has an invalid " + std::string(what));
  return *std::move(value);
}

WindowConfig main_window() {
  WindowConfig window;
  window.label = "main";
  window.title = product_name;
  window.url = "index.html";
  window.width = 1200;
  window.height = 720;
  window.min_width = 1100;
  window.min_height = 619;
  window.center = true;
  window.create = true;
  window.resizable = true;
  window.closable = true;
  window.focus = true;
  window.focusable = true;
  window.visible = true;
  window.decorations = true;
  return window;
}

std::string_view extension_of(std::string_view path) {
  const auto slash = path.rfind('/');
  const auto dot = path.rfind('.');
  // A dot before the last slash belongs to a folder name: "/v1.2/rent" has no extension.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return {};
  return path.substr(dot + 1);
}

void append_sources(std::string& policy, std::string_view directive, const std::vector<std::string_view>& sources) {
  if (sources.empty()) return;
  // Directives are separated by "; "; find the one named `directive` and append at its end.
  std::size_t start = 0;
  while (start < policy.size()) {
    // The last directive has no semicolon after it; min turns npos into the end of the text.
    const auto end = std::min(policy.find(';', start), policy.size());
    const auto first = policy.find_first_not_of(' ', start);
    // The name must be followed by a space or the end, or "script-src" would also match
    // "script-src-elem".
    if (first < end && std::string_view(policy).substr(first, end - first).starts_with(directive) &&
        (first + directive.size() == end || policy[first + directive.size()] == ' ')) {
      std::string added;
      for (const auto source : sources) added.append(" ").append(source);
      // Inserting before the semicolon keeps the sources inside their directive: adding H to
      // "script-src 'self'; img-src *" gives "script-src 'self' H; img-src *".
      policy.insert(end, added);
      return;
    }
    start = end + 1;
  }
  policy.append("; ").append(directive);
  for (const auto source : sources) policy.append(" ").append(source);
}

}  // namespace

std::optional<SemanticVersion> parse_semantic_version(std::string_view text) {
  const auto first_dot = text.find('.');
  // Without a first dot, npos + 1 would wrap to 0 and search from the start again, so npos is
  // passed on instead.
  const auto second_dot = first_dot == std::string_view::npos ? first_dot : text.find('.', first_dot + 1);
  if (second_dot == std::string_view::npos) return std::nullopt;
  const auto major = parse_number(text.substr(0, first_dot));
  const auto minor = parse_number(text.substr(first_dot + 1, second_dot - first_dot - 1));
  const auto patch = parse_number(text.substr(second_dot + 1));
  if (!major || !minor || !patch) return std::nullopt;
  return SemanticVersion{*major, *minor, *patch};
}

std::optional<LocalUrl> parse_local_url(std::string_view text) {
  constexpr std::string_view scheme = "http://";
  if (!text.starts_with(scheme)) return std::nullopt;
  text.remove_prefix(scheme.size());
  const auto slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const auto authority = text.substr(0, slash);
  const auto colon = authority.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  const auto port = parse_number(authority.substr(colon + 1));
  // The range is checked before the cast to 16 bits, which would turn 65536 into 0.
  if (!port || *port == 0 || *port > 65535) return std::nullopt;
  return LocalUrl{"http", std::string(authority.substr(0, colon)), static_cast<std::uint16_t>(*port),
                  std::string(text.substr(slash))};
}

AppContext build_app_context(const AssetTable& assets) {
  const auto version = required(parse_semantic_version(version_text), "version");
  return AppContext{
      .identity = {std::string(product_name), std::string(version_text), version, std::string(identifier)},
      .windows = {main_window()},
      .content_security_policy = std::string(base_policy),
      .build = {"../build", required(parse_local_url(dev_url_text), "development address")},
      .bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                       "icons/icon.ico"},
      .assets = &assets,
      .package = {std::string(product_name), version, "",
                  "Phiên bản máy tính để bàn của nút Vortan, kèm giao diện web.", "vortan-desktop"},
      .permissions = PermissionTable::application(),
  };
}

std::string_view mime_type_for(std::string_view path) {
  // The comparison is case-sensitive, so "HTML" falls through to plain bytes.
  const auto extension = extension_of(path);
  if (extension == "html") return "text/html";
  if (extension == "js") return "text/javascript";
  if (extension == "css") return "text/css";
  if (extension == "woff2") return "font/woff2";
  if (extension == "svg") return "image/svg+xml";
  if (extension == "json") return "application/json";
  return "application/octet-stream";
}

std::optional<std::string_view> resolve_asset(const AssetTable& assets, std::string_view request_path) {
  std::string path(request_path);
  if (!path.empty() && path.front() != '/') path.insert(path.begin(), '/');
  // "/" becomes an empty path here, and the third candidate then makes it "/index.html".
  if (!path.empty() && path.back() == '/') path.pop_back();
  // Client routes ("/rent", "/host") name no file and fall through to the page.
  for (const auto& candidate : {path, path + ".html", path + "/index.html", std::string("/index.html")}) {
    // The result views the path held by the table's entry; a view of candidate would dangle once
    // the loop's strings are gone.
    if (const auto* file = assets.find(candidate)) return file->path;
  }
  return std::nullopt;
}

std::string page_policy(const AppContext& context, std::string_view page_path) {
  std::vector<std::string_view> scripts;
  std::vector<std::string_view> styles;
  const auto collect = [&](std::span<const CspHash> hashes) {
    // The lists hold views of the hash texts, which need to last only until the policy is put
    // together below.
    for (const auto& hash : hashes) (hash.kind == HashKind::script ? scripts : styles).push_back(hash.value);
  };
  collect(context.assets->script_hashes());
  collect(context.assets->page_hashes(page_path));
  std::string policy = context.content_security_policy;
  append_sources(policy, "script-src", scripts);
  append_sources(policy, "style-src", styles);
  return policy;
}

std::optional<ServedAsset> serve_asset(const AppContext& context, std::string_view request_path) {
  const auto path = resolve_asset(*context.assets, request_path);
  if (!path) return std::nullopt;
  ServedAsset served{std::string(*path), mime_type_for(*path), brotli_decompress(*context.assets->get(*path)),
                     std::nullopt};
  // The resolved path decides, not the requested one: "/rent" answered with "/index.html" still
  // gets that page's policy.
  if (extension_of(*path) == "html") served.content_security_policy = page_policy(context, *path);
  return served;
}

}  // namespace vortan::desktop::app_context
