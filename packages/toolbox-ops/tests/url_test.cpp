/*
 * Checks Url::parse and base_url against fixed expectations. The first test replays a JSON table
 * row by row, the next two pin parsed components and exact error texts, and the last two check how
 * base_url turns a parsed ws or wss gateway into its http or https origin. Each loop adds the
 * input to SCOPED_TRACE so a failure names the case that broke.
 */
#include "url/url.hpp"

#include <cstdint>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace zorv {
namespace {

// tests/data/url_cases.json holds what node's URL parser makes of each input
// (url_cases.mjs writes it; a ctest test keeps it in step with node).
TEST(UrlParse, MatchesNodeOnTheCommittedTable) {
  std::ifstream file(std::string(ZORV_TEST_DATA_DIR) + "/url_cases.json");
  ASSERT_TRUE(file) << "cannot open url_cases.json";
  const auto rows = nlohmann::json::parse(file);
  // An empty table would let the loop below pass without checking anything, so it is refused up
  // front.
  ASSERT_FALSE(rows.empty());

  for (const auto& row : rows) {
    const std::string input = row.at("input");
    // Dumping the input as JSON quotes and escapes it, so control characters in an input stay
    // readable in a failure message.
    SCOPED_TRACE("input: " + nlohmann::json(input).dump());
    auto url = Url::parse(input);
    // Each row has one of three outcomes. A true idna flag wins even if the row also has an href,
    // and a missing flag counts as false. An href means the parse must give exactly that href. A
    // row with neither must be rejected, whatever the error text.
    if (row.value("idna", false)) {
      ASSERT_FALSE(url.ok()) << "accepted " << url->href();
      EXPECT_EQ(url.error(), "invalid international domain name");
    } else if (row.contains("href")) {
      ASSERT_TRUE(url.ok()) << url.error();
      EXPECT_EQ(url->href(), row.at("href").get<std::string>());
    } else {
      // EXPECT rather than ASSERT, so a wrongly accepted row is reported and the loop goes on to
      // the next one.
      EXPECT_FALSE(url.ok()) << "accepted " << url->href();
    }
  }
}

struct ComponentCase {
  std::string input;
  std::string scheme;
  std::string username;
  std::string password;
  std::optional<std::string> host;
  std::optional<std::uint16_t> port;
  std::string path;
  std::optional<std::string> query;
  std::optional<std::string> fragment;
};

TEST(UrlParse, SplitsIntoNormalisedComponents) {
  const ComponentCase cases[] = {
      {"WSS://Us er:P%41ss@EXAMPLE.com:8443/a\\b?x=1 '#f g", "wss", "Us%20er", "P%41ss",
       "example.com", 8443, "/a/b", "x=1%20%27", "f%20g"},
      {"ws://h:80", "ws", "", "", "h", std::nullopt, "/", std::nullopt, std::nullopt},
      {"wss://h:80/", "wss", "", "", "h", 80, "/", std::nullopt, std::nullopt},
      {"ws://h:/", "ws", "", "", "h", std::nullopt, "/", std::nullopt, std::nullopt},
      {"http://[0:0::1]:0/", "http", "", "", "[::1]", 0, "/", std::nullopt, std::nullopt},
      {"http://0x7f.1?#", "http", "", "", "127.0.0.1", std::nullopt, "/", "", ""},
      {"foo:Bar?Q#F", "foo", "", "", std::nullopt, std::nullopt, "Bar", "Q", "F"},
      {"foo://", "foo", "", "", "", std::nullopt, "", std::nullopt, std::nullopt},
      {"foo://H:80/%2e/x", "foo", "", "", "H", 80, "/x", std::nullopt, std::nullopt},
      {"foo:/.//p", "foo", "", "", std::nullopt, std::nullopt, "//p", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto url = Url::parse(c.input);
    ASSERT_TRUE(url.ok()) << url.error();
    EXPECT_EQ(url->scheme(), c.scheme);
    EXPECT_EQ(url->username(), c.username);
    EXPECT_EQ(url->password(), c.password);
    EXPECT_EQ(url->host(), c.host);
    EXPECT_EQ(url->port(), c.port);
    EXPECT_EQ(url->path(), c.path);
    EXPECT_EQ(url->query(), c.query);
    EXPECT_EQ(url->fragment(), c.fragment);
  }
}

// Each input must fail with exactly this text. The two "relative URL" rows show that an empty
// input counts as relative.
TEST(UrlParse, ErrorTextsNameTheFault) {
  const std::pair<std::string, std::string> cases[] = {
      {"example.com/x", "relative URL without a base"},
      {"", "relative URL without a base"},
      {"ws://", "empty host"},
      {"http://user@/", "empty host"},
      {"http://:80/", "empty host"},
      {"ws://h:65536/", "invalid port number"},
      {"ws://h:8a/", "invalid port number"},
      {"http://münchen.de/", "invalid international domain name"},
      {"http://%C3%A9/", "invalid international domain name"},
      {"http://a.XN--mnchen-3ya.de/", "invalid international domain name"},
      {"http://256.1.1.1/", "invalid IPv4 address"},
      {"http://foo.0x/", "invalid IPv4 address"},
      {"http://[1::2::3]/", "invalid IPv6 address"},
      {"http://[::1/", "invalid IPv6 address"},
      {"http://a<b/", "invalid domain character"},
      {"http://a%2Fb/", "invalid domain character"},
      {"foo://a b/", "invalid domain character"},
      {"file:///etc/hosts", "file URLs are not supported"},
  };
  for (const auto& [input, error] : cases) {
    SCOPED_TRACE(input);
    auto url = Url::parse(input);
    // href() sits in the failure message, which is only built when the parse wrongly succeeded and
    // so has a value.
    ASSERT_FALSE(url.ok()) << url->href();
    EXPECT_EQ(url.error(), error);
  }
}

TEST(UrlBaseUrl, MapsTheGatewayToItsHttpOrigin) {
  const std::pair<std::string, std::string> cases[] = {
      {"ws://gw.example", "http://gw.example/"},
      {"wss://GW.example/socket?token=1#x", "https://gw.example/"},
      {"wss://h:443/", "https://h/"},
      {"ws://h:80/", "http://h/"},
      // The port is judged against the WebSocket scheme's default.
      {"wss://h:80/", "https://h:80/"},
      {"ws://h:443/", "http://h:443/"},
      {"ws://h:8080/p", "http://h:8080/"},
      {"wss://user:pw@[2001:db8::0:1]:9000/x", "https://[2001:db8::1]:9000/"},
      {"ws://10.0.0.1:0/", "http://10.0.0.1:0/"},
  };
  for (const auto& [gateway, expected] : cases) {
    SCOPED_TRACE(gateway);
    auto url = Url::parse(gateway);
    ASSERT_TRUE(url.ok()) << url.error();
    auto base = base_url(*url);
    ASSERT_TRUE(base.ok()) << base.error();
    EXPECT_EQ(base->href(), expected);
    EXPECT_EQ(base->path(), "/");
    EXPECT_EQ(base->username(), "");
    EXPECT_EQ(base->password(), "");
    EXPECT_FALSE(base->query().has_value());
    EXPECT_FALSE(base->fragment().has_value());
  }
}

// The scheme in the message is lowercase, as "WSX" shows, because the parser lowercases it.
TEST(UrlBaseUrl, RefusesSchemesOtherThanWebSocket) {
  const std::pair<std::string, std::string> cases[] = {
      {"http://h/", "Unexpected WebSocket scheme: http"},
      {"https://h/", "Unexpected WebSocket scheme: https"},
      {"WSX://h/", "Unexpected WebSocket scheme: wsx"},
      {"mailto:x", "Unexpected WebSocket scheme: mailto"},
  };
  for (const auto& [gateway, error] : cases) {
    SCOPED_TRACE(gateway);
    auto url = Url::parse(gateway);
    // The parse must succeed first, so that any refusal checked below comes from base_url.
    ASSERT_TRUE(url.ok()) << url.error();
    auto base = base_url(*url);
    ASSERT_FALSE(base.ok()) << base->href();
    EXPECT_EQ(base.error(), error);
  }
}

}  // namespace
}  // namespace zorv
