/*
 * Table tests for parsePrinterSpec and PadRight. The parser tests check each field of an accepted
 * spec and the exact error text of a refused one; the PadRight tests show it counts characters and
 * never cuts.
 */
#include "cmd/orvn-browser-linux/commands.h"

#include <gtest/gtest.h>

namespace orvn::cli {
namespace {

TEST(ParsePrinterSpecTest, Accepted) {
  struct Case {
    std::string spec, name, host;
    int64_t port;
  };
  // The third case shows that trimming happens on both sides of "=" and that a "+" before the port
  // is accepted. The last case shows that only the first "=" splits, so the rest belongs to the
  // host.
  const Case cases[] = {
      {"lab=10.0.0.5", "lab", "10.0.0.5", 9100},
      {"lab=10.0.0.5:631", "lab", "10.0.0.5", 631},
      {" Front desk = printer.local:+9101 ", "Front desk", "printer.local", 9101},
      {"lab=:9100", "lab", "", 9100},   // the store refuses the empty host
      {"a=b=c", "a", "b=c", 9100},
  };
  for (const auto& c : cases) {
    Expected<PrinterSpec> got = parsePrinterSpec(c.spec);
    ASSERT_TRUE(got.ok()) << c.spec << ": " << got.error().message();
    EXPECT_EQ(got->name, c.name);
    EXPECT_EQ(got->host, c.host);
    EXPECT_EQ(got->port, c.port);
  }
}

TEST(ParsePrinterSpecTest, Refused) {
  struct Case {
    std::string spec, error;
  };
  // Blanks alone count as a missing host because trimming happens before the emptiness check. A
  // trailing colon leaves an empty port text, which ParseInt cannot read.
  const Case cases[] = {
      {"lab", "expected NAME=HOST[:PORT], got \"lab\""},
      {"=host", "expected NAME=HOST[:PORT], got \"=host\""},
      {"lab=  ", "expected NAME=HOST[:PORT], got \"lab=  \""},
      {"lab=host:0", "invalid port \"0\""},
      {"lab=host:70000", "invalid port \"70000\""},
      {"lab=host:x", "invalid port \"x\""},
      {"lab=host:", "invalid port \"\""},
      {"lab=::1", "invalid port \":1\""},   // split at the first colon
  };
  for (const auto& c : cases) {
    Expected<PrinterSpec> got = parsePrinterSpec(c.spec);
    ASSERT_FALSE(got.ok()) << c.spec;
    EXPECT_EQ(got.error().message(), c.error);
  }
}

TEST(PadRightTest, CountsCharactersAndNeverCuts) {
  EXPECT_EQ(PadRight("ab", 5), "ab   ");
  // One two-byte character counts once, so two blanks are added.
  EXPECT_EQ(PadRight("é", 3), "é  ");
  EXPECT_EQ(PadRight("abcdef", 3), "abcdef");
  // An empty text gets the full width in blanks.
  EXPECT_EQ(PadRight("", 2), "  ");
}

}  // namespace
}  // namespace orvn::cli
