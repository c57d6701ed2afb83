#include "internal/common/url.h"

#include <gtest/gtest.h>

namespace orvn {
namespace {

TEST(ParseUrlTest, SplitsUrlsAndRelativeReferences) {
  struct Case {
    std::string in;
    UrlParts want;
  };
  const Case cases[] = {
      {"HTTPS://User:pw@Shop.Example:8443/a%20b/c?x=1&y={2}#top%21",
       {"https", "", "User:pw", "Shop.Example:8443", "/a%20b/c", "x=1&y={2}", "top%21"}},
      // Only the last "@" ends the user information.
      {"http://a@b@Host:81", {"http", "", "a@b", "Host:81", "", "", ""}},
      // A name is decoded; an IP literal stays as written.
      {"http://%C3%A9.example", {"http", "", "", "\xc3\xa9.example", "", "", ""}},
      {"http://a%25b", {"http", "", "", "a%b", "", "", ""}},
      {"http://[FE80::1]:80/", {"http", "", "", "[FE80::1]:80", "/", "", ""}},
      {"http://host:", {"http", "", "", "host:", "", "", ""}},
      {"http://", {"http", "", "", "", "", "", ""}},
      {"file:///tmp/x", {"file", "", "", "", "/tmp/x", "", ""}},
      // Path and query characters are not checked, nor is the query at all.
      {"https://e.example/a|b^c?q={x}%zz", {"https", "", "", "e.example", "/a|b^c", "q={x}%zz", ""}},
      // After a scheme, a text without a leading "/" is opaque and unchecked.
      {"javascript:alert(1)", {"javascript", "alert(1)", "", "", "", "", ""}},
      {"https:shop.example/%zz?q", {"https", "shop.example/%zz", "", "", "", "q", ""}},
      // Relative references: "//" opens an authority, "///" does not.
      {"//evil.example/x", {"", "", "", "evil.example", "/x", "", ""}},
      {"///x", {"", "", "", "", "///x", "", ""}},
      {"/relative/page?q#f", {"", "", "", "", "/relative/page", "q", "f"}},
      {"a/b:c", {"", "", "", "", "a/b:c", "", ""}},
      {"1http/x", {"", "", "", "", "1http/x", "", ""}},
      {"", {"", "", "", "", "", "", ""}},
      // Control bytes are looked for before the fragment only.
      {"https://h/#a\tb", {"https", "", "", "h", "/", "", "a\tb"}},
  };
  for (const Case& c : cases) {
    std::optional<UrlParts> got = ParseUrl(c.in);
    ASSERT_TRUE(got.has_value()) << c.in;
    EXPECT_EQ(got->scheme, c.want.scheme) << c.in;
    EXPECT_EQ(got->opaque, c.want.opaque) << c.in;
    EXPECT_EQ(got->userinfo, c.want.userinfo) << c.in;
    EXPECT_EQ(got->host, c.want.host) << c.in;
    EXPECT_EQ(got->path, c.want.path) << c.in;
    EXPECT_EQ(got->raw_query, c.want.raw_query) << c.in;
    EXPECT_EQ(got->fragment, c.want.fragment) << c.in;
  }
}

TEST(ParseUrlTest, RefusesWhatDoesNotParse) {
  for (const char* bad : {
           ":x",                         // scheme missing before ":"
           "1http://x",                  // relative, with ":" in the first segment
           "a b:c",                      // likewise
           "http://ho\tst",              // control bytes before the fragment
           "http://host/a\tb",
           "/p?a\x7f" "b",
           "http://host/%zz",            // malformed path escape
           "http://host/a%2",
           "http://host/#%z",            // malformed fragment escape
           "http://us er@host",          // bad user information
           "http://u%2@host",
           "http://%41bc",               // a host escaping an ASCII byte
           "http://a b",                 // authorities Boost.URL refuses
           "http://host:8x",
           "https://evil.example:port/",
           "http://[::1",
       }) {
    EXPECT_FALSE(ParseUrl(bad).has_value()) << bad;
  }
}

TEST(PercentDecodeTest, DecodesEscapesOrFails) {
  struct Case {
    std::string in;
    bool plus_is_space;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"", false, ""},
      {"a%20b%2fc", false, "a b/c"},
      {"%E2%82%AC", false, "\xe2\x82\xac"},
      {"%00", false, std::string(1, '\0')},
      {"a+b", false, "a+b"},
      {"a+b%2B", true, "a b+"},
      {"%zz", false, std::nullopt},
      {"ab%4", true, std::nullopt},
      {"ab%", false, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PercentDecode(c.in, c.plus_is_space), c.want) << c.in;
  }
  EXPECT_TRUE(ValidEscapes("a%2Fb%c3%A9"));
  EXPECT_FALSE(ValidEscapes("a%2"));
  EXPECT_FALSE(ValidEscapes("%g0"));
}

// One splitter serves listening and dialling: the caller's words start the
// error text, and the host may be empty or a bracketed IPv6 address.
TEST(SplitHostPortTest, SplitsOrSaysWhatIsWrong) {
  struct Case {
    std::string in;
    std::string host, port;   // or
    std::string err;
  };
  const Case cases[] = {
      {"127.0.0.1:9100", "127.0.0.1", "9100", ""},
      {":8080", "", "8080", ""},
      {"[::1]:0", "::1", "0", ""},
      {"printer.local:", "printer.local", "", ""},
      {"127.0.0.1", "", "", "dial tcp: address 127.0.0.1: missing port in address"},
      {"[::1]", "", "", "dial tcp: address [::1]: missing port in address"},
      {"::1:9100", "", "", "dial tcp: address ::1:9100: too many colons in address"},
      {"[::1]x:9100", "", "", "dial tcp: address [::1]x:9100: too many colons in address"},
      {"[::1:9100", "", "", "dial tcp: address [::1:9100: missing ']' in address"},
      {"a[b:9100", "", "", "dial tcp: address a[b:9100: unexpected '[' in address"},
      {"a]b:9100", "", "", "dial tcp: address a]b:9100: unexpected ']' in address"},
  };
  for (const Case& c : cases) {
    auto got = SplitHostPort(c.in, "dial tcp");
    if (c.err.empty()) {
      ASSERT_TRUE(got) << c.in << ": " << got.error().message();
      EXPECT_EQ(got->host, c.host) << c.in;
      EXPECT_EQ(got->port, c.port) << c.in;
    } else {
      ASSERT_FALSE(got) << c.in;
      EXPECT_EQ(got.error().message(), c.err);
    }
  }
}

}  // namespace
}  // namespace orvn
