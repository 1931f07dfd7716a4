// Rendering the bridge page: the title of each kind, the token once, and a session JSON that
// cannot end its script element yet reads back as the request as written.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "features/metamask_bridge/page.hpp"

namespace vortan::features::metamask_bridge {
namespace {

const std::string kPageToken(64, 'f');

std::string session_element(const std::string& page) {
  const std::string open = R"(<script type="application/json" id="session">)";
  const auto start = page.find(open) + open.size();
  return page.substr(start, page.find("</script>", start) - start);
}

TEST(BridgePage, NamesTheRequestAndCarriesTheToken) {
  const std::vector<std::pair<BridgeRequest, std::string>> cases = {
      {ConnectRequest{421614}, "Connect MetaMask"},
      {TxRequest{1, "0xa", "0xb", "0x", "0x0"}, "Confirm transaction"},
      {SignRequest{1, "0xa", "m"}, "Allow reading your files"},
  };
  for (const auto& [request, title] : cases) {
    const auto page = page::render(kPageToken, request);
    EXPECT_NE(page.find("<title>Vortan · " + title + "</title>"), std::string::npos) << title;
    EXPECT_NE(page.find(R"(<h1 id="title">)" + title + "</h1>"), std::string::npos) << title;
    EXPECT_NE(page.find("var token = \"" + kPageToken + "\";"), std::string::npos);
    EXPECT_EQ(page.find("{{"), std::string::npos);
    EXPECT_EQ(nlohmann::ordered_json::parse(session_element(page)).dump(), request_json(request));
  }
}

TEST(BridgePage, AMessageCannotBreakOutOfItsScriptElement) {
  const std::string message = "a</script><script>alert(1)</script> & {{TOKEN}} {{SESSION}} {{TITLE}} \u2028\u2029 ok";
  const SignRequest request{412346, "0xab", message};
  const auto json = page::session_json(request);
  for (const std::string_view unsafe : {"<", ">", "&", "\u2028", "\u2029"}) {
    EXPECT_EQ(json.find(unsafe), std::string::npos) << unsafe;
  }
  const auto page = page::render(kPageToken, request);
  EXPECT_EQ(session_element(page), json);
  const auto read_back = nlohmann::ordered_json::parse(session_element(page));
  EXPECT_EQ(read_back.at("message"), message);
  EXPECT_EQ(read_back.dump(), request_json(request));
  // A message that is not UTF-8 cannot be written; the page gets an empty session.
  EXPECT_EQ(page::session_json(SignRequest{1, "0xab", "\xff"}), "{}");
}

}  // namespace
}  // namespace vortan::features::metamask_bridge
