// The routing half of the control port's server: patterns, path parameters and the plain replies.
// Kept apart from server.cpp so that it compiles without Beast.
#include <algorithm>
#include <exception>

#include "base/logging.hpp"
#include "http/server.hpp"

namespace vortan::http {

namespace {

constexpr logging::Logger kRouterLog("vortan_node::api::http");

// Independent of the locale: bytes outside A to Z, including those of UTF-8 text, come back
// unchanged.
char lower_ascii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The size check must come first, because this form of std::equal reads as many characters of b as
// a has.
bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower_ascii(x) == lower_ascii(y); });
}

// Drops one leading slash and keeps empty segments: "/a//b/" gives "a", "", "b", "", while "/" and
// "" both give a single empty segment. The views point into the caller's string, which must
// outlive them.
std::vector<std::string_view> split_path(std::string_view path) {
  std::vector<std::string_view> segments;
  if (path.starts_with('/')) path.remove_prefix(1);
  while (true) {
    const auto slash = path.find('/');
    segments.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return segments;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// None for a "%" not followed by two hex digits.
std::optional<std::string> percent_decoded(std::string_view segment) {
  std::string out;
  out.reserve(segment.size());
  for (std::size_t i = 0; i < segment.size(); ++i) {
    if (segment[i] != '%') {
      out += segment[i];
      continue;
    }
    // Both digits must lie inside the segment: in "a%4" the "%" is at 1 and 1 + 2 reaches the size
    // 3, so it is refused. "%41" passes and gives 4 * 16 + 1 = 65, "A".
    if (i + 2 >= segment.size()) return std::nullopt;
    const int high = hex_value(segment[i + 1]);
    const int low = hex_value(segment[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return out;
}

// The name between the braces is never read, since values reach the handler by position.
bool is_parameter(std::string_view segment) {
  return segment.size() >= 2 && segment.front() == '{' && segment.back() == '}';
}

// The raw parameter segments when the pattern matches the path.
std::optional<std::vector<std::string_view>> match(const std::vector<std::string>& pattern,
                                                   const std::vector<std::string_view>& path) {
  // Compares the path before decoding, so "%2F" inside a segment stays part of that parameter and
  // cannot add a segment.
  if (pattern.size() != path.size()) return std::nullopt;
  std::vector<std::string_view> params;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (is_parameter(pattern[i])) {
      // Keeps "/jobs/" from matching "/jobs/{id}" with an empty id.
      if (path[i].empty()) return std::nullopt;
      params.push_back(path[i]);
    } else if (pattern[i] != path[i]) {
      return std::nullopt;
    }
  }
  return params;
}

}  // namespace

std::optional<std::string_view> ServerRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    // The first of several equal names wins; the view lasts only as long as this request's headers
    // stay unchanged.
    if (same_name(key, name)) return std::string_view(value);
  }
  return std::nullopt;
}

ServerReply ServerReply::text(unsigned status, std::string body) {
  return ServerReply{status, {{"content-type", "text/plain; charset=utf-8"}}, std::move(body)};
}

ServerReply ServerReply::html(std::string body) {
  return ServerReply{200, {{"content-type", "text/html; charset=utf-8"}}, std::move(body)};
}

ServerReply ServerReply::empty(unsigned status) { return ServerReply{status, {}, {}}; }

void ServerReply::set_header(std::string name, std::string value) {
  // Removes every spelling of the name, so exactly one such header remains after the append.
  std::erase_if(headers, [&](const auto& header) { return same_name(header.first, name); });
  headers.emplace_back(std::move(name), std::move(value));
}

// Routes are tried in the order they were added, so a literal pattern must be added before a
// parameter pattern that also covers it.
void Router::add(std::string method, std::string_view pattern, RouteHandler handler, HeadGuard guard) {
  std::vector<std::string> segments;
  for (const auto segment : split_path(pattern)) segments.emplace_back(segment);
  routes_.push_back(Route{std::move(method), std::move(segments), std::move(handler), std::move(guard)});
}

// Picks the route by the same order and matching as route(), so the guard that runs belongs to the
// handler that would run. An unmatched head gets no refusal here and is left for route() to
// answer.
HeadVerdict Router::check_head(const ServerRequest& head) const {
  const std::string_view target = head.target;
  const auto path = split_path(target.substr(0, target.find('?')));
  for (const auto& candidate : routes_) {
    if (candidate.method != head.method) continue;
    const auto raw = match(candidate.segments, path);
    if (!raw) continue;
    if (!candidate.guard) return {};
    PathParams params;
    for (const auto segment : *raw) {
      auto decoded = percent_decoded(segment);
      if (!decoded) return {};  // route() answers it
      params.push_back(std::move(*decoded));
    }
    auto refusal = candidate.guard(head, params);
    // Proven means a guard ran and let the head through; a route without a guard returned earlier.
    const bool proven = !refusal;
    return HeadVerdict{std::move(refusal), proven};
  }
  return {};
}

runtime::Task<ServerReply> Router::route(ServerRequest request) const {
  const std::string_view target = request.target;
  const auto path = split_path(target.substr(0, target.find('?')));
  bool path_known = false;
  for (const auto& candidate : routes_) {
    const auto raw = match(candidate.segments, path);
    if (!raw) continue;
    // Set before the method is compared, so a known path with the wrong method ends in 405 and not
    // 404.
    path_known = true;
    if (candidate.method != request.method) continue;
    PathParams params;
    for (const auto segment : *raw) {
      auto decoded = percent_decoded(segment);
      if (!decoded) co_return ServerReply::text(400, "Invalid URL: a path segment has a broken percent escape");
      params.push_back(std::move(*decoded));
    }
    std::optional<ServerReply> reply;
    try {
      // The move may take the string that target, path and raw point into, so none of them may be
      // read after this. The params are decoded copies and stay valid, and both ways on from here
      // return without trying another route.
      reply = co_await candidate.handler(std::move(request), std::move(params));
    } catch (const std::exception& error) {
      kRouterLog.error("trình xử lý HTTP điều khiển lỗi", {{"error", std::string(error.what())}});
    }
    // Empty only when the handler threw: the error's text goes to the log, and the client sees a
    // bare 500.
    if (!reply) co_return ServerReply::empty(500);
    co_return std::move(*reply);
  }
  co_return path_known ? ServerReply::empty(405) : ServerReply::empty(404);
}

}  // namespace vortan::http
