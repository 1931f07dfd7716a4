/*
 * Pins the manifest's JSON text, its sealed form and the rules for reading it back. seal_text
 * encrypts any text independently of seal_manifest, which gives a second opinion on the blob
 * format and lets the tests deliver authentic blobs with contents that seal_manifest would not
 * write. The tests share one key, one nonce and the manifest from sample, whose JSON is
 * golden_json. Because such blobs pass authentication, a format error on them comes from reading
 * the JSON, while damaged blobs show the refusals that come earlier.
 */
#include "vortan/codec/stream/manifest.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>

#include "expect_error.hpp"
#include "vortan/codec/stream/labels.hpp"

namespace vortan::codec::stream {
namespace {

using test::error_of;

const std::array<std::uint8_t, 32> key = [] {
  std::array<std::uint8_t, 32> bytes;
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i + 1);
  return bytes;
}();
const std::array<std::uint8_t, 12> nonce = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2};

// The name carries quotes, a backslash and non-ASCII letters to exercise escaping. The numbers
// agree with each other: 1084 bytes over k = 2 is 542, raised to 576 per shard; 576 / 32 gives 18
// leaves, and there is one root and one leaf count for each of the 6 shards.
Manifest sample() {
  Manifest manifest;
  manifest.version = 1;
  manifest.name = "báo cáo \"quý\" \\ 3 — ổ đĩa.pdf";
  manifest.plaintext_len = 1000;
  manifest.layout = Layout{2, 6, 576, 1084};
  manifest.roots = {"0x" + std::string(64, 'a'), "0x" + std::string(64, 'b'), "0x01", "0x02", "0x03", "0x04"};
  manifest.leaf_counts = {18, 18, 18, 18, 18, 18};
  manifest.file_key = "0x" + std::string(64, 'f');
  manifest.created_at = 1'700'000'000;
  return manifest;
}

// A sealed blob of any text, made with OpenSSL directly: "VRTM", nonce, ciphertext, tag.
std::vector<std::uint8_t> seal_text(const std::string& text) {
  // Magic, nonce and tag take 32 bytes, so an empty text gives the smallest blob; the ciphertext
  // is as long as the text.
  std::vector<std::uint8_t> blob(4 + 12 + text.size() + 16);
  std::memcpy(blob.data(), "VRTM", 4);
  std::memcpy(blob.data() + 4, nonce.data(), nonce.size());
  std::uint8_t* out = blob.data() + 16;
  EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
  int written = 0;
  // These are EXPECT checks because an ASSERT returns without a value, which a function returning
  // a vector does not allow.
  EXPECT_EQ(EVP_EncryptInit_ex(context, EVP_aes_256_gcm(), nullptr, key.data(), nonce.data()), 1);
  // With no output buffer the label is taken as associated data: the tag covers it, but it is not
  // stored in the blob, so the opener has to supply the same label.
  EXPECT_EQ(EVP_EncryptUpdate(context, nullptr, &written, reinterpret_cast<const unsigned char*>(manifest_label.data()),
                              static_cast<int>(manifest_label.size())),
            1);
  EXPECT_EQ(EVP_EncryptUpdate(context, out, &written, reinterpret_cast<const unsigned char*>(text.data()),
                              static_cast<int>(text.size())),
            1);
  // In GCM this writes no further bytes, but it completes the tag, which can be fetched only
  // afterwards.
  EXPECT_EQ(EVP_EncryptFinal_ex(context, out + text.size(), &written), 1);
  EXPECT_EQ(EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_GET_TAG, 16, out + text.size()), 1);
  EVP_CIPHER_CTX_free(context);
  return blob;
}

// Key order and the absence of spaces are part of what is pinned. Only the quotes and the
// backslash in the name are escaped; the other letters stay as plain UTF-8.
const std::string golden_json =
    "{\"version\":1,\"name\":\"báo cáo \\\"quý\\\" \\\\ 3 — ổ đĩa.pdf\",\"plaintext_len\":1000,"
    "\"layout\":{\"k\":2,\"n\":6,\"shard_bytes\":576,\"data_len\":1084},"
    "\"roots\":[\"0xaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\","
    "\"0xbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb\",\"0x01\",\"0x02\",\"0x03\",\"0x04\"],"
    "\"leaf_counts\":[18,18,18,18,18,18],"
    "\"file_key\":\"0xffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff\",\"created_at\":1700000000}";

TEST(Manifest, GoldenJsonAndBlob) {
  EXPECT_EQ(manifest_json(sample()), golden_json);
  const auto sealed = seal_manifest(key, nonce, sample());
  // Both sides use the same key, nonce and label, so equality down to the tag confirms the layout
  // of the blob and the cipher settings.
  EXPECT_EQ(sealed, seal_text(golden_json));
  EXPECT_EQ(sealed.size(), 4 + 12 + golden_json.size() + 16);
}

TEST(Manifest, RoundTripsFieldForField) {
  const Manifest manifest = sample();
  EXPECT_EQ(open_manifest(key, seal_manifest(key, nonce, manifest)), manifest);

  auto other_nonce = nonce;
  other_nonce[0] ^= 1;
  const auto first = seal_manifest(key, nonce, manifest);
  const auto second = seal_manifest(key, other_nonce, manifest);
  EXPECT_NE(first, second);
  // open_manifest is given only the key, so it has to take the nonce from the blob itself.
  EXPECT_EQ(open_manifest(key, second), manifest);

  // A default-constructed manifest must survive the trip too.
  Manifest empty;
  EXPECT_EQ(open_manifest(key, seal_manifest(key, nonce, empty)), empty);

  // The payload's kind, written last when it is known; a manifest without it opens without one.
  for (const bool folder : {true, false}) {
    Manifest marked = sample();
    marked.folder = folder;
    const std::string text = manifest_json(marked);
    // Cuts off the closing brace of the golden text and appends the extra key with a new one.
    EXPECT_EQ(text, golden_json.substr(0, golden_json.size() - 1) + (folder ? ",\"folder\":true}" : ",\"folder\":false}"));
    EXPECT_EQ(open_manifest(key, seal_manifest(key, nonce, marked)).folder, folder);
  }
  // An absent key must stay distinct from a stored false.
  EXPECT_EQ(open_manifest(key, seal_text(golden_json)).folder, std::nullopt);
}

TEST(Manifest, BlobRefusals) {
  const auto sealed = seal_manifest(key, nonce, sample());
  auto other_key = key;
  other_key[31] ^= 1;
  auto short_blob = sealed;
  // One byte less than the 32 that magic, nonce and tag need.
  short_blob.resize(31);
  auto stream_magic = sealed;
  stream_magic[3] = 'N';
  auto damaged_nonce = sealed;
  // The nonce fills bytes 4 to 15, so the magic stays intact and the change surfaces only when the
  // tag is checked.
  damaged_nonce[6] ^= 1;
  auto damaged_tag = sealed;
  damaged_tag.back() ^= 1;

  EXPECT_EQ(error_of([&] { open_manifest(key, short_blob); }), Error::format("bản kê"));
  EXPECT_EQ(error_of([&] { open_manifest(key, stream_magic); }), Error::format("bản kê"));
  EXPECT_EQ(error_of([&] { open_manifest(other_key, sealed); }), Error::decrypt_failed());
  EXPECT_EQ(error_of([&] { open_manifest(key, damaged_nonce); }), Error::decrypt_failed());
  EXPECT_EQ(error_of([&] { open_manifest(key, damaged_tag); }), Error::decrypt_failed());
  // The smallest blob, an empty text, authenticates but is no manifest.
  EXPECT_EQ(error_of([&] { open_manifest(key, seal_text("")); }), Error::format("bản kê"));
}

TEST(Manifest, NameThatIsNotUtf8CannotBeWritten) {
  Manifest manifest = sample();
  // The bytes ff and fe do not occur in UTF-8, and the refusal comes at sealing, before any blob
  // exists.
  manifest.name = "\xff\xfe";
  EXPECT_EQ(error_of([&] { seal_manifest(key, nonce, manifest); }), Error::format("bản kê"));
}

const std::string layout_text = R"({"k":2,"n":6,"shard_bytes":576,"data_len":1084})";
const std::string roots_text = R"(["0xaa"])";

// The version is pasted in as a raw JSON token, so a case can pass a number out of range or a
// quoted text. The extra part follows created_at and has to bring its own leading comma.
std::string manifest_text(const std::string& version, const std::string& layout = layout_text,
                          const std::string& extra = "") {
  return R"({"version":)" + version + R"(,"name":"x","plaintext_len":5,"layout":)" + layout + R"(,"roots":)" +
         roots_text + R"(,"leaf_counts":[1],"file_key":"0x01","created_at":3)" + extra + "}";
}

TEST(Manifest, ReadingRulesOfTheJson) {
  struct Case {
    const char* name;
    std::string text;
    bool opens;
  };
  // Unknown keys are skipped, but a repeated key is refused even when unknown. Numbers are bounded
  // by their field's width: 256 is too large for an 8-bit version, 4294967296 is 2^32 and
  // 18446744073709551616 is 2^64. Versions 0 and 7 open, so the version's value is not checked
  // here beyond its range.
  const Case cases[] = {
      {"plain", manifest_text("1"), true},
      {"version 7", manifest_text("7"), true},
      {"version 0", manifest_text("0"), true},
      {"a future key with a nested value", manifest_text("1", layout_text, R"(,"future":{"a":[1,{"b":null}]})"), true},
      {"keys in another order",
       R"({"created_at":3,"file_key":"0x01","leaf_counts":[1],"roots":["0xaa"],"layout":{"data_len":1084,"shard_bytes":576,"n":6,"k":2},"plaintext_len":5,"name":"x","version":1})",
       true},
      {"array form", R"([1,"x",5,[2,6,576,1084],["0xaa"],[1],"0x01",3])", true},
      {"whitespace around", " \n" + manifest_text("1") + "\t ", true},
      {"an unknown key inside the layout", manifest_text("1", R"({"k":2,"n":6,"shard_bytes":576,"data_len":1084,"m":1})"),
       true},

      {"created_at missing", R"({"version":1,"name":"x","plaintext_len":5,"layout":)" + layout_text +
                                 R"(,"roots":[],"leaf_counts":[],"file_key":"0x01"})",
       false},
      {"a repeated key", manifest_text("1", layout_text, R"(,"name":"y")"), false},
      {"a repeated unknown key", manifest_text("1", layout_text, R"(,"z":1,"z":2)"), false},
      {"a repeated key in the layout", manifest_text("1", R"({"k":2,"k":2,"n":6,"shard_bytes":576,"data_len":1084})"),
       false},
      {"layout key missing", manifest_text("1", R"({"k":2,"n":6,"shard_bytes":576})"), false},
      {"version 256", manifest_text("256"), false},
      {"negative version", manifest_text("-1"), false},
      {"fractional version", manifest_text("1.0"), false},
      {"version as text", manifest_text("\"1\""), false},
      {"k beyond 32 bits", manifest_text("1", R"({"k":4294967296,"n":6,"shard_bytes":576,"data_len":1084})"), false},
      {"length beyond 64 bits",
       manifest_text("1", R"({"k":2,"n":6,"shard_bytes":18446744073709551616,"data_len":1084})"), false},
      {"array form with 7 values", R"([1,"x",5,[2,6,576,1084],["0xaa"],[1],"0x01"])", false},
      {"array form with 9 values", R"([1,"x",5,[2,6,576,1084],["0xaa"],[1],"0x01",3,4])", false},
      {"a root that is a number", R"([1,"x",5,[2,6,576,1084],[7],[1],"0x01",3])", false},
      {"a negative leaf count", R"([1,"x",5,[2,6,576,1084],["0xaa"],[-1],"0x01",3])", false},
      {"something after the value", manifest_text("1") + "x", false},
      {"two values", manifest_text("1") + manifest_text("1"), false},
      {"not JSON", "{version:1}", false},
      {"a string that is not UTF-8", R"([1,")" + std::string("\xc3") + R"(",5,[2,6,576,1084],["0xaa"],[1],"0x01",3])",
       false},
      {"null", "null", false},
      {"a kind that is no boolean", manifest_text("1", layout_text, R"(,"folder":1)"), false},
  };
  for (const auto& c : cases) {
    const auto blob = seal_text(c.text);
    // An empty optional means that the blob opened; the refusals all give the same format error,
    // so the case name is what tells them apart.
    const auto error = error_of([&] { open_manifest(key, blob); });
    if (c.opens) {
      EXPECT_EQ(error, std::nullopt) << c.name;
    } else {
      EXPECT_EQ(error, Error::format("bản kê")) << c.name;
    }
  }
  // Confirms that array values land in the fields by position, in the order in which the JSON
  // object writes its keys, for the nested layout as well.
  const Manifest from_array = open_manifest(key, seal_text(R"([7,"x",5,[2,6,576,1084],["0xaa"],[1],"0x01",3])"));
  EXPECT_EQ(from_array.version, 7);
  EXPECT_EQ(from_array.layout, (Layout{2, 6, 576, 1084}));
  EXPECT_EQ(from_array.roots, std::vector<std::string>{"0xaa"});
  EXPECT_EQ(from_array.created_at, 3u);
}

}  // namespace
}  // namespace vortan::codec::stream
