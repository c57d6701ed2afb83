/*
 * Tests FlagSet through ParseArgs, which builds a fresh set with two boolean flags and one text
 * flag for every case, so no state carries over between cases. The tables cover the accepted
 * spellings, where parsing stops, the first line of each error diagnostic and the full help
 * listing.
 */
#include "cmd/orvn-browser-linux/flags.h"

#include <gtest/gtest.h>

namespace orvn::cli {
namespace {

// Collects the outcome, the three flag variables and the diagnostic; both booleans start false and
// allow starts empty.
struct Parsed {
  FlagSet::Outcome outcome;
  bool version = false;
  bool list = false;
  std::string allow;
  std::string diagnostic;
};

Parsed ParseArgs(const std::vector<std::string>& args) {
  Parsed p{};
  FlagSet fs("agent");
  fs.Bool("version", &p.version, "print version and exit");
  fs.Bool("list", &p.list, "list printers");
  fs.String("allow", &p.allow, "add ORIGIN");
  p.outcome = fs.Parse(args);
  // Copied out because fs is destroyed when this function returns.
  p.diagnostic = fs.diagnostic();
  return p;
}

TEST(FlagsTest, AcceptedForms) {
  struct Case {
    std::vector<std::string> args;
    bool version, list;
    std::string allow;
  };
  // Each case starts from false, false and an empty allow, so a case that expects those values
  // shows that the arguments after the stopping point were never applied.
  const Case cases[] = {
      {{"-version"}, true, false, ""},
      {{"--version"}, true, false, ""},
      {{"-version=false"}, false, false, ""},
      {{"--list=true", "-version=1"}, true, true, ""},
      {{"-allow", "https://a.example"}, false, false, "https://a.example"},
      {{"--allow=https://b.example"}, false, false, "https://b.example"},
      {{"-allow", "-version"}, false, false, "-version"},          // a text flag takes the next word
      {{"-allow="}, false, false, ""},                              // empty value counts as not given
      {{"list", "-version"}, false, false, ""},                     // stops at the first non-flag
      {{"-list", "--", "-version"}, false, true, ""},               // "--" ends the flags
      {{"-list", "-", "-version"}, false, true, ""},                // a lone dash is no flag
  };
  for (const auto& c : cases) {
    Parsed p = ParseArgs(c.args);
    // The trace names only the first argument of the case.
    SCOPED_TRACE(c.args.front());
    EXPECT_EQ(p.outcome, FlagSet::Outcome::kOk);
    EXPECT_EQ(p.version, c.version);
    EXPECT_EQ(p.list, c.list);
    EXPECT_EQ(p.allow, c.allow);
  }
}

TEST(FlagsTest, ErrorsComplainAndListUsage) {
  struct Case {
    std::vector<std::string> args;
    std::string complaint;
  };
  const Case cases[] = {
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"--allow"}, "flag needs an argument: -allow"},
      {{"-version=maybe"}, "invalid boolean value \"maybe\" for -version: parse error"},
      {{"---x"}, "bad flag syntax: ---x"},
      {{"-=x"}, "bad flag syntax: -=x"},
  };
  for (const auto& c : cases) {
    Parsed p = ParseArgs(c.args);
    EXPECT_EQ(p.outcome, FlagSet::Outcome::kError) << c.complaint;
    // Checks that the complaint fills the whole first line, then that the usage listing appears
    // somewhere after it.
    EXPECT_EQ(p.diagnostic.substr(0, c.complaint.size() + 1), c.complaint + "\n");
    EXPECT_NE(p.diagnostic.find("Usage of agent:\n"), std::string::npos);
  }
}

TEST(FlagsTest, HelpListsFlagsInNameOrder) {
  // Neither "help" nor "h" is defined here, so all three spellings reach the built-in help answer.
  for (const char* arg : {"-h", "--help", "-help"}) {
    Parsed p = ParseArgs({arg});
    EXPECT_EQ(p.outcome, FlagSet::Outcome::kHelp);
    // allow sorts first by name and is the only entry marked " string", being the one text flag.
    EXPECT_EQ(p.diagnostic,
              "Usage of agent:\n"
              "  -allow string\n    \tadd ORIGIN\n"
              "  -list\n    \tlist printers\n"
              "  -version\n    \tprint version and exit\n");
  }
}

}  // namespace
}  // namespace orvn::cli
