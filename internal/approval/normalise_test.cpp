/*
 * Table tests for normalise and dedupe: each case feeds one raw string and checks the exact text
 * that comes back, with "" standing for refusal.
 */
#include <gtest/gtest.h>

#include "internal/approval/store.h"

namespace orvn::approval {
namespace {

TEST(NormaliseTest, KeepsSchemeHostAndPort) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {" HTTPS://Shop.Example:8443/cart?x=1 ", "https://shop.example:8443"},
      {"https://shop.example", "https://shop.example"},
      {"https://shop.example:443/", "https://shop.example:443"},   // default port kept
      {"http://[::1]:8080", "http://[::1]:8080"},
      {"http://[FE80::1]/x", "http://[fe80::1]"},
      {"http://user:pw@Host", "http://host"},
      {"http://a@b@Host:81", "http://host:81"},
      {"http://127.0.0.1:3000#frag", "http://127.0.0.1:3000"},
      {"file://Host/tmp/x", "file://host"},
      {"http://host:", "http://host:"},
      {"http://:80", "http://:80"},
      {"http://shop.example/a b?q={x}", "http://shop.example"},
      {"\thttp://shop.example\r\n", "http://shop.example"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalise(c.in), c.out) << c.in;
}

TEST(NormaliseTest, RefusesWhatIsNoWebOrigin) {
  for (const char* bad : {
           "", "   ", "null", "shop.example", "shop.example:8080", "//shop.example",
           "ftp://x", "ws://x", "file:///tmp/x", "http://", "http:///path", "https:shop.example",
           "http://a b", "http://host:8x", "http://[::1", "http://%41bc", "1http://x",
           "http://ho\tst", "http://host/%zz", "http://host/#%z", "http://us er@host",
           "http://host\x7f",
           // Escaped hosts that decode to something no request could carry.
           "http://%C3%A9.example", "https://a%25b.example", "https://a%2Fb.example",
       }) {
    // Every bad input must come back empty; the streamed input names the failing case.
    EXPECT_EQ(normalise(bad), "") << bad;
  }
}

TEST(DedupeTest, NormalisesAndKeepsFirstOrder) {
  EXPECT_EQ(dedupe({"https://b.example", "null", "HTTPS://B.example/x", "http://a.example",
                    "ftp://c", "https://b.example:443"}),
            (std::vector<std::string>{"https://b.example", "http://a.example",
                                      "https://b.example:443"}));
  EXPECT_TRUE(dedupe({}).empty());
}

}  // namespace
}  // namespace orvn::approval
