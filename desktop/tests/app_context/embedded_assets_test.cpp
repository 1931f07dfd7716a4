// Checks the asset table generated from the interface build: what the program really embeds.
#include "app_context/embedded_assets.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "app_context/app_context.hpp"
#include "app_context/brotli.hpp"

namespace vortan::desktop::app_context {
namespace {

// Builds a hash source as a Content-Security-Policy writes it, quotes included. A SHA-256 digest
// has 32 bytes, which Base64 turns into 44 characters plus a terminating zero, so 64 bytes are
// enough. A longer digest such as SHA-512 would need a larger buffer.
std::string csp_sha256(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  unsigned char encoded[64];
  const int written = EVP_EncodeBlock(encoded, digest, static_cast<int>(length));
  return "'sha256-" + std::string(reinterpret_cast<const char*>(encoded), static_cast<std::size_t>(written)) + "'";
}

std::vector<std::string> inline_scripts(const std::string& html) {
  std::vector<std::string> scripts;
  // Group 1 holds the attributes and group 2 the body. The body uses [\s\S] because a dot does not
  // match line breaks, and the lazy *? stops at the first closing tag instead of running on to the
  // last script.
  const std::regex element(R"(<script([^>]*)>([\s\S]*?)</script>)");
  for (std::sregex_iterator it(html.begin(), html.end(), element), end; it != end; ++it) {
    // A script with src= is loaded from a file and has no inline text to hash. The body is kept
    // untrimmed, since a browser hashes the exact text between the tags.
    if ((*it)[1].str().find("src=") == std::string::npos) scripts.push_back((*it)[2].str());
  }
  return scripts;
}

std::string decompressed(std::string_view path) {
  const auto bytes = embedded_assets().get(path);
  // Throwing here names the missing path in the test report; dereferencing the empty optional
  // would be undefined behaviour.
  if (!bytes) throw std::runtime_error("no embedded file " + std::string(path));
  return brotli_decompress(*bytes);
}

const AppContext& context() {
  // Built on first use and then shared by the tests, so it does not depend on the order in which
  // globals of other source files are initialized.
  static const AppContext built = build_app_context(embedded_assets());
  return built;
}

TEST(EmbeddedAssets, DecompressToExactlyTheBuiltFiles) {
  const std::filesystem::path build(VORTAN_UI_BUILD_DIR);
  std::set<std::string> built;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(build)) {
    // Turns a file on disk into the table's form: relative to the build folder, forward slashes on
    // every platform, and a leading slash.
    if (entry.is_regular_file()) built.insert("/" + entry.path().lexically_relative(build).generic_string());
  }
  std::set<std::string> embedded;
  for (const auto& file : embedded_assets().files()) {
    embedded.emplace(file.path);
    // The leading slash is cut off because joining an absolute path would replace the build folder
    // instead of extending it. A file that cannot be opened reads as empty and then fails the
    // comparison.
    std::ifstream original(build / std::string(file.path.substr(1)), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(original)), std::istreambuf_iterator<char>());
    EXPECT_EQ(brotli_decompress(file.compressed), bytes) << file.path;
  }
  // Comparing whole sets catches both a built file that was not embedded and an embedded file that
  // the build no longer has.
  EXPECT_EQ(embedded, built);
}

TEST(EmbeddedAssets, EveryFileIsOneBrotliStreamAndSmallerCompressed) {
  std::size_t compressed = 0;
  std::size_t plain = 0;
  for (const auto& file : embedded_assets().files()) {
    const auto text = brotli_decompress(file.compressed);
    EXPECT_FALSE(text.empty()) << file.path;
    compressed += file.compressed.size();
    plain += text.size();
  }
  // Only the totals are compared, because a very small file can grow when it is compressed.
  EXPECT_LT(compressed, plain);
}

TEST(EmbeddedAssets, CorruptBytesFailToDecompress) {
  const auto original = *embedded_assets().get("/index.html");
  // Three kinds of damage must each throw: a stream cut in half, a complete stream followed by one
  // extra byte, and bytes that were never a stream. The second case means decompression has to
  // check that the input ends where the stream ends.
  std::vector<std::uint8_t> cut(original.begin(), original.begin() + static_cast<long>(original.size() / 2));
  EXPECT_THROW(brotli_decompress(cut), BrotliError);
  std::vector<std::uint8_t> extra(original.begin(), original.end());
  extra.push_back(0);
  EXPECT_THROW(brotli_decompress(extra), BrotliError);
  const std::vector<std::uint8_t> noise(64, 0xff);
  EXPECT_THROW(brotli_decompress(noise), BrotliError);
}

TEST(EmbeddedAssets, LayoutOfTheBuild) {
  // The name before the hash is optional: "entry/app.Ab3-_x9Z.js" has one, "chunks/Ab3-_x9Z.js"
  // does not. The hash is exactly eight characters.
  const std::regex hashed(R"(/_app/immutable/(entry|chunks|assets)/([A-Za-z0-9-]+\.)?[A-Za-z0-9_-]{8}\.(js|css|woff2))");
  std::set<std::string> unhashed;
  for (const auto& file : embedded_assets().files()) {
    const std::string path(file.path);
    if (!std::regex_match(path, hashed)) unhashed.insert(path);
  }
  EXPECT_EQ(unhashed, (std::set<std::string>{"/index.html", "/favicon.svg", "/_app/version.json"}));
  EXPECT_TRUE(std::regex_match(decompressed("/_app/version.json"), std::regex(R"(\{"version":"\d+"\})")));
}

TEST(EmbeddedAssets, FontsAreTheVariableSubsetsInWoff2) {
  // Captures the font name without its hash, so the expected list below stays valid when the font
  // contents, and with them the hashes, change.
  const std::regex font(R"(/_app/immutable/assets/(.+)\.[A-Za-z0-9_-]{8}\.woff2)");
  std::set<std::string> fonts;
  for (const auto& file : embedded_assets().files()) {
    std::smatch match;
    const std::string path(file.path);
    if (!std::regex_match(path, match, font)) continue;
    fonts.insert(match[1].str());
    // "wOF2" is the signature that opens a WOFF2 file, so the check covers the content and not
    // just the extension.
    EXPECT_TRUE(brotli_decompress(file.compressed).starts_with("wOF2")) << path;
  }
  EXPECT_EQ(fonts, (std::set<std::string>{
                       "geist-latin-wght-normal", "geist-latin-ext-wght-normal", "geist-cyrillic-wght-normal",
                       "geist-cyrillic-ext-wght-normal", "geist-vietnamese-wght-normal",
                       "bricolage-grotesque-latin-wght-normal", "bricolage-grotesque-latin-ext-wght-normal",
                       "bricolage-grotesque-vietnamese-wght-normal"}));
}

TEST(EmbeddedAssets, EveryScriptFileHasItsHashAndNoOtherFileDoes) {
  std::vector<std::string> expected;
  for (const auto& file : embedded_assets().files()) {
    if (file.path.ends_with(".js")) expected.push_back(csp_sha256(brotli_decompress(file.compressed)));
  }
  // Only the expected hashes are sorted. The table's list is compared as it comes, so it must
  // already be in ascending order and hold one entry per script file.
  std::ranges::sort(expected);
  std::vector<std::string> listed;
  for (const auto& hash : embedded_assets().script_hashes()) {
    EXPECT_EQ(hash.kind, HashKind::script);
    // 53 characters: 8 for the opening quote and "sha256-", 44 of Base64 and 1 closing quote.
    EXPECT_EQ(hash.value.size(), 53u);
    listed.emplace_back(hash.value);
  }
  EXPECT_FALSE(expected.empty());
  EXPECT_EQ(listed, expected);
}

TEST(EmbeddedAssets, ThePageHasOneInlineBootScriptWithItsHash) {
  ASSERT_EQ(embedded_assets().pages().size(), 1u);
  const auto scripts = inline_scripts(decompressed("/index.html"));
  ASSERT_EQ(scripts.size(), 1u);
  const auto hashes = embedded_assets().page_hashes("/index.html");
  ASSERT_EQ(hashes.size(), 1u);
  // The hash must be that of the decompressed script body. Any change to the inline script, even
  // in white space, needs a new hash or the browser will refuse to run it.
  EXPECT_EQ(hashes[0].value, csp_sha256(scripts[0]));
  EXPECT_TRUE(embedded_assets().page_hashes("/favicon.svg").empty());
}

TEST(EmbeddedAssets, NoScriptEvaluatesText) {
  // The page policy has no 'unsafe-eval', so such calls would be blocked at run time. The \b keeps
  // names that merely end in "eval" from matching.
  const std::regex evaluation(R"(\beval\s*\(|new\s+Function\s*\()");
  for (const auto& file : embedded_assets().files()) {
    if (file.path.ends_with(".js")) {
      EXPECT_FALSE(std::regex_search(brotli_decompress(file.compressed), evaluation)) << file.path;
    }
  }
}

TEST(PagePolicy, IsTheFixedTextWithExactlyTheHashesInScriptSrc) {
  // The order matters, as the policy is compared as one text: script file hashes first, then those
  // of the page. Each brings its own leading space, so the list joins directly onto 'self'.
  std::string hashes;
  for (const auto& hash : embedded_assets().script_hashes()) hashes += " " + std::string(hash.value);
  for (const auto& hash : embedded_assets().page_hashes("/index.html")) hashes += " " + std::string(hash.value);
  const std::string expected =
      "default-src 'self'; script-src 'self'" + hashes +
      "; style-src 'self' 'unsafe-inline'; img-src 'self' data:; font-src 'self' data:; connect-src 'self'";
  EXPECT_EQ(page_policy(context(), "/index.html"), expected);
}

TEST(ServeAsset, PagesCarryThePolicyAndOtherFilesDoNot) {
  // "/rent" is not an embedded file and falls back to the page. Path, type and policy must be
  // those of the file served, not of the path requested.
  const auto page = serve_asset(context(), "/rent");
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(page->path, "/index.html");
  EXPECT_EQ(page->mime_type, "text/html");
  EXPECT_NE(page->body.find("<title>Vortan Node</title>"), std::string::npos);
  EXPECT_EQ(page->content_security_policy, page_policy(context(), "/index.html"));

  const auto icon = serve_asset(context(), "/favicon.svg");
  ASSERT_TRUE(icon.has_value());
  EXPECT_EQ(icon->mime_type, "image/svg+xml");
  EXPECT_EQ(icon->content_security_policy, std::nullopt);
  EXPECT_NE(icon->body.find("<svg"), std::string::npos);
}

}  // namespace
}  // namespace vortan::desktop::app_context
