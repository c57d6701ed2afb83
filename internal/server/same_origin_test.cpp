/*
 * Table-driven checks of the three same-origin helpers: each case builds its input, calls the
 * helper against one fixed origin, and prints the case when it fails. The expectations pin down
 * which header wins, the loopback aliases, case folding, and which Referer values are ignored.
 */
#include "internal/server/same_origin.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace orvn::server {
namespace {

TEST(SameOriginTest, ComparesOriginOrRefererWithTheAgentsOwnOrigin) {
  using Headers = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    Headers headers;
    bool want;
  };
  const Case cases[] = {
      {{}, true},   // command-line clients send neither header
      {{{"Origin", "https://localhost:9101"}}, true},
      {{{"Origin", "HTTPS://LocalHost:9101"}}, true},
      {{{"Origin", "https://127.0.0.1:9101"}}, true},
      {{{"Origin", "https://[::1]:9101"}}, true},
      {{{"Origin", "https://0.0.0.0:9101"}}, true},
      {{{"Origin", "http://localhost:9100"}}, false},   // the plain-HTTP listener
      {{{"Origin", "https://localhost"}}, false},
      {{{"Origin", "https://localhost:9101.evil.example"}}, false},
      {{{"Origin", "https://evil.example"}}, false},
      {{{"Origin", "null"}}, false},
      {{{"Origin", "null"}, {"Referer", "https://localhost:9101/__approve"}}, false},
      {{{"Referer", "https://localhost:9101/x"}}, true},
      {{{"Referer", "https://127.0.0.1:9101/__approve?token=abc#top"}}, true},
      {{{"Referer", "https://evil.example/page"}}, false},
      {{{"Referer", "http://localhost:9100/"}}, false},
      // Browsers leave "|", "^" and braces unescaped in paths and queries.
      {{{"Referer", "https://evil.example/a|b^c?q={x}"}}, false},
      {{{"Referer", "//evil.example/x"}}, false},
      // A Referer without a host, or one that does not parse, tells nothing.
      {{{"Referer", "/relative/page"}}, true},
      {{{"Referer", "https://evil.example/%zz"}}, true},
      {{{"Referer", "https://evil.example:port/"}}, true},
  };
  // Each case gets a fresh Request, so headers never carry over from one case to the next.
  for (const Case& c : cases) {
    Request r;
    r.headers = c.headers;
    // Only the first header names the case in a failure message, so the case with Origin "null"
    // plus a Referer is labelled by its Origin alone.
    std::string label = c.headers.empty() ? "none" : c.headers[0].first + ": " + c.headers[0].second;
    EXPECT_EQ(canonicalSameOrigin(r, "https://localhost:9101"), c.want) << label;
  }
}

TEST(SameOriginTest, LoopbackNamesBecomeLocalhostOnce) {
  EXPECT_EQ(canonicaliseLoopback("https://127.0.0.1:9101"), "https://localhost:9101");
  EXPECT_EQ(canonicaliseLoopback("https://[::1]:9101"), "https://localhost:9101");
  EXPECT_EQ(canonicaliseLoopback("https://0.0.0.0:9101"), "https://localhost:9101");
  // ReplaceFirst changes only the first match, so the second address in the path stays as written.
  EXPECT_EQ(canonicaliseLoopback("127.0.0.1/127.0.0.1"), "localhost/127.0.0.1");
  // An address that is not one of the three loopback spellings comes back unchanged.
  EXPECT_EQ(canonicaliseLoopback("https://192.168.1.5:9101"), "https://192.168.1.5:9101");
}

TEST(SameOriginTest, SafeReturnStaysOnTheOrigin) {
  struct Case {
    std::string ret;
    bool want;
  };
  // The origin compared against has no port, so an explicit :443 makes the scheme-and-host text
  // differ and fails, while differences of case alone still pass.
  const Case cases[] = {
      {"https://shop.example", true},
      {"HTTPS://Shop.Example/cart?x=1&y=<2>#frag", true},
      {"https://user@shop.example/", true},
      {"", false},
      {"https://shop.example:443", false},
      {"http://shop.example", false},
      {"https://evil.example", false},
      {"https://shop.example.evil.example", false},
      {"https://shop.example@evil.example", false},
      {"https://evil.example\\@shop.example", false},
      {"//shop.example", false},
      {"javascript:alert(1)", false},
      {"https:shop.example", false},
      {"https://shop.example/\n", false},
      {"https://shop.example/%zz", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isSafeReturn(c.ret, "https://shop.example"), c.want) << c.ret;
  }
}

}  // namespace
}  // namespace orvn::server
