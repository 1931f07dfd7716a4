/*
 * Fetches one document over HTTP or HTTPS, making a new request for each redirect until an answer
 * can be returned or an error ends the fetch. Each round checks the URL, sends a GET through the
 * shared exchange code and judges the reply by its status. A Location header is turned into an
 * absolute URL, which goes through the same checks in the next round. The rounds share one
 * deadline and one set of limits, and failures of the exchange are reported as GetError.
 */
#include "http/client.hpp"

#include <optional>

#include "base/url.hpp"
#include "http/exchange.hpp"

namespace vortan::http {

using runtime::Task;

namespace {

// Runs on the caller's URL and on every redirect target, so a Location cannot lead to another
// scheme or to an empty host.
url::Url parse_location(const std::string& text) {
  url::Url parsed;
  try {
    parsed = url::parse(text);
  } catch (const url::Error& error) {
    throw GetError(GetError::Kind::Failed, std::string("invalid URL: ") + error.what());
  }
  if (parsed.scheme != "http" && parsed.scheme != "https") {
    throw GetError(GetError::Kind::Failed, "unsupported URL scheme " + parsed.scheme);
  }
  if (parsed.host.empty()) throw GetError(GetError::Kind::Failed, "the URL has no host");
  return parsed;
}

// A redirect's Location: an absolute URL, or a reference relative to the URL that answered.
std::string resolve_reference(const url::Url& base, const std::string& reference) {
  try {
    return url::parse(reference).href();
  } catch (const url::Error&) {
  }
  // Tested before the single slash, which would match too and put the old host in front of the new
  // one.
  if (reference.starts_with("//")) return base.scheme + ":" + reference;
  const std::string origin = base.scheme + "://" + base.host + (base.port ? ":" + std::to_string(*base.port) : "");
  if (reference.starts_with("/")) return origin + reference;
  if (reference.starts_with("?")) return origin + base.path + reference;
  // Replaces what follows the last slash: from /docs/x/page, the reference "next" gives
  // /docs/x/next. A path without a slash contributes nothing, as npos + 1 wraps to 0.
  return origin + base.path.substr(0, base.path.rfind('/') + 1) + reference;
}

bool is_redirect(unsigned status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// A redirect status without a Location is treated as a final answer, and its body is read.
bool is_followed_redirect(const ReplyHead& head) { return is_redirect(head.status) && head.location.has_value(); }

bool is_error_status(unsigned status) { return status >= 400 && status <= 599; }

GetError fetch_failure(const ExchangeError& error, const GetLimits& limits) {
  switch (error.kind()) {
    case ExchangeError::Kind::TimedOut:
      return GetError(GetError::Kind::Failed, "no complete answer within " + duration_text(limits.timeout));
    case ExchangeError::Kind::TooLarge:
      return GetError(GetError::Kind::TooLarge,
                      "the body is larger than " + std::to_string(limits.max_body_bytes) + " bytes");
    case ExchangeError::Kind::Failed:
    case ExchangeError::Kind::CutShort:
      break;
  }
  return GetError(GetError::Kind::Failed, error.what());
}

// One request of the fetch; the networking's failures become the fetch's.
Task<Reply> hop(const url::Url& where, const ExchangeLimits& limits, const GetLimits& get_limits) {
  auto origin = Origin::of(where);
  Request request{.method = Method::Get, .target = request_target(where), .headers = {}, .body = {}};
  std::optional<GetError> failure;
  try {
    co_return co_await exchange(std::move(origin), std::move(request), limits);
  } catch (const ExchangeError& error) {
    failure.emplace(fetch_failure(error, get_limits));
  }
  // Reached only through the handler, since success has already returned. Exceptions other than
  // ExchangeError pass through unchanged.
  throw *failure;
}

}  // namespace

Task<GetReply> get(std::string url, GetLimits limits) {
  // The status decides before the size does: neither a redirect's body nor an error page is read.
  const ExchangeLimits exchange_limits{
      .deadline = std::chrono::steady_clock::now() + limits.timeout,
      .max_body_bytes = limits.max_body_bytes,
      .read_body = [](const ReplyHead& head) { return !is_followed_redirect(head) && !is_error_status(head.status); },
  };
  for (unsigned redirects = 0;; ++redirects) {
    const url::Url where = parse_location(url);
    Reply reply = co_await hop(where, exchange_limits, limits);
    if (is_error_status(reply.head.status)) {
      throw GetError(GetError::Kind::Status,
                     "HTTP status " + std::to_string(reply.head.status) + " " + reply.head.reason);
    }
    // Must agree with read_body above, or a reply whose body was skipped would be returned as the
    // document.
    if (!is_followed_redirect(reply.head)) co_return GetReply{.status = reply.head.status, .body = std::move(reply.body)};
    // With a limit of 5, up to six requests are sent, and a redirect from the sixth fails; a limit
    // of 0 refuses the first redirect.
    if (redirects == limits.max_redirects) throw GetError(GetError::Kind::Failed, "too many redirects");
    url = resolve_reference(where, *reply.head.location);
    // What came over TLS must not be handed on to a plain connection anyone on the path can answer.
    if (where.scheme == "https" && parse_location(url).scheme != "https") {
      throw GetError(GetError::Kind::Failed, "refused a redirect from https to http: " + url);
    }
  }
}

}  // namespace vortan::http
