// The URL of a relay server as the peer endpoint takes it: parsed by the node's URL parser, and
// compared and ordered by its normal form, so that sets of relay URLs are sorted and free of
// duplicates however their texts were written. A value; safe to share between threads.
#pragma once

#include <compare>
#include <string>
#include <string_view>

#include "base/url.hpp"

namespace vortan::net {

class RelayUrl {
 public:
  explicit RelayUrl(url::Url parsed) : url_(std::move(parsed)), text_(url_.href()) {}

  // Throws url::Error when the text is not an absolute URL.
  static RelayUrl parse(std::string_view text) { return RelayUrl(url::parse(text)); }

  const url::Url& url() const { return url_; }
  // The normal form: "https://relay.example/".
  const std::string& text() const { return text_; }

  friend bool operator==(const RelayUrl& a, const RelayUrl& b) { return a.text_ == b.text_; }
  friend std::strong_ordering operator<=>(const RelayUrl& a, const RelayUrl& b) { return a.text_ <=> b.text_; }

 private:
  url::Url url_;
  std::string text_;
};

}  // namespace vortan::net
