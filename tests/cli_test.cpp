// The one-shot commands end to end, through the real agent binary: output
// lines, exit statuses and the files they write.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>

#include "tests/agent_process.h"
#include "tests/support/eventually.h"
#include "tests/support/temp_dir.h"

namespace orvn::testing {
namespace {

class CliTest : public ::testing::Test {
 protected:
  RunResult Agent(const std::vector<std::string>& args, std::vector<std::string> env = {}) {
    // Passes the fixture's temporary folder as XDG_CONFIG_HOME, so each test starts with an empty
    // configuration and the agent writes its files under home_/orvn-browser-linux.
    return RunAgent(args, home_.path(), std::move(env));
  }
  // Reads a file from the agent's configuration subfolder; tests compare whole file texts through
  // it.
  std::string ConfigFile(const std::string& name) const {
    return home_.Read("orvn-browser-linux/" + name);
  }
  std::string ConfigPath(const std::string& name) const {
    return home_.Path("orvn-browser-linux/" + name);
  }
  // A fresh folder for each test, so no test sees files another one wrote.
  TempDir home_;
};

TEST_F(CliTest, VersionWinsOverOtherCommands) {
  // Both the double-dash form alone and the single-dash form after -list must print only the
  // version line, so -version is honoured whatever else is given.
  for (auto args : {std::vector<std::string>{"--version"}, {"-list", "-version"}}) {
    RunResult r = Agent(args);
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.out, "orvn-browser-linux 2.6.15\n");
    EXPECT_EQ(r.err, "");
  }
}

TEST_F(CliTest, CommandLineErrorsAndHelp) {
  RunResult bad = Agent({"--no-such-flag"});
  EXPECT_EQ(bad.exit_status, 2);
  EXPECT_EQ(bad.out, "");
  // Only the first stderr line is compared; the usage text follows it and is checked separately
  // below.
  EXPECT_EQ(bad.err.substr(0, bad.err.find('\n')), "flag provided but not defined: -no-such-flag");
  EXPECT_NE(bad.err.find("  -add-printer string\n    \tregister a network printer: "
                         "NAME=HOST[:PORT] (port defaults to 9100)\n"),
            std::string::npos);
  // Name order: allow comes before version.
  EXPECT_LT(bad.err.find("  -allow string"), bad.err.find("  -version\n"));

  // A value flag given last with no value is its own error, also with exit status 2.
  RunResult missing = Agent({"-allow"});
  EXPECT_EQ(missing.exit_status, 2);
  EXPECT_EQ(missing.err.substr(0, missing.err.find('\n')), "flag needs an argument: -allow");

  // Help goes to stderr like the usage after an error, but exits 0.
  RunResult help = Agent({"--help"});
  EXPECT_EQ(help.exit_status, 0);
  EXPECT_NE(help.err.find("  -no-tray\n    \trun headless (no system tray icon) — useful for "
                          "kiosk / SSH / non-graphical sessions\n"),
            std::string::npos);
}

TEST_F(CliTest, AddListAndRemoveNetworkPrinters) {
  // With no port the default 9100 is used and the UID takes the net: prefix.
  RunResult add = Agent({"--add-printer", "lab=10.0.0.5"});
  EXPECT_EQ(add.exit_status, 0) << add.err;
  EXPECT_EQ(add.out, "registered net:10.0.0.5:9100 (lab) — 1 total network printer(s)\n");

  // The single-dash "=" form with a port of 631 gives an ipp: UID; the name may hold spaces and
  // angle brackets.
  add = Agent({"-add-printer=Front <desk>=10.0.0.6:631"});
  EXPECT_EQ(add.exit_status, 0) << add.err;
  EXPECT_EQ(add.out, "registered ipp:10.0.0.6:631 (Front <desk>) — 2 total network printer(s)\n");

  // The same host and port again renames the entry in place.
  add = Agent({"--add-printer", "bench=10.0.0.5:9100"});
  EXPECT_EQ(add.out, "registered net:10.0.0.5:9100 (bench) — 2 total network printer(s)\n");

  EXPECT_EQ(ConfigFile("network-printers.json"),
            "[\n"
            "  {\n"
            "    \"name\": \"bench\",\n"
            "    \"host\": \"10.0.0.5\",\n"
            "    \"port\": 9100\n"
            "  },\n"
            "  {\n"
            "    \"name\": \"Front \\u003cdesk\\u003e\",\n"
            "    \"host\": \"10.0.0.6\",\n"
            "    \"port\": 631,\n"
            "    \"protocol\": \"ipp\"\n"
            "  }\n"
            "]");
  struct stat st{};
  ASSERT_EQ(stat(ConfigPath("network-printers.json").c_str(), &st), 0);
  // The printers file is readable by its owner only, and the folder below checks 0700 likewise.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(home_.Path("orvn-browser-linux").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  RunResult list = Agent({"--list"});
  EXPECT_EQ(list.exit_status, 0);
  // The IPP printer is listed in the USB form with an empty device path.
  EXPECT_EQ(list.out,
            "net:10.0.0.5:9100       network  address=10.0.0.5:9100 name=\"bench\"\n"
            "                        usb      vendor= product= manufacturer=\"\" "
            "name=\"Front <desk>\" serial=ipp:10.0.0.6:631\n");

  // An unknown UID is not an error: exit 0 and a message that nothing changed.
  RunResult none = Agent({"--remove-printer", "net:10.0.0.9:9100"});
  EXPECT_EQ(none.exit_status, 0);
  EXPECT_EQ(none.out, "no printer with UID \"net:10.0.0.9:9100\" (nothing changed)\n");

  RunResult removed = Agent({"--remove-printer", "ipp:10.0.0.6:631"});
  EXPECT_EQ(removed.exit_status, 0);
  EXPECT_EQ(removed.out, "removed ipp:10.0.0.6:631 — 1 remaining network printer(s)\n");
  removed = Agent({"--remove-printer", "net:10.0.0.5:9100"});
  EXPECT_EQ(removed.out, "removed net:10.0.0.5:9100 — 0 remaining network printer(s)\n");
  // Removing the last printer leaves an empty JSON array rather than deleting the file.
  EXPECT_EQ(ConfigFile("network-printers.json"), "[]");
}

TEST_F(CliTest, AddPrinterErrors) {
  struct Case {
    std::string spec, err;
  };
  const Case cases[] = {
      {"lab=:9100", "add-printer: host is required\n"},
      {"lab=host:0", "add-printer: invalid port \"0\"\n"},
      {"lab=host:70000", "add-printer: invalid port \"70000\"\n"},
      {"lab", "add-printer: expected NAME=HOST[:PORT], got \"lab\"\n"},
      {"lab=evil/path?x", "add-printer: invalid host \"evil/path?x\"\n"},
  };
  // Every bad spec exits 1 with one exact stderr line and prints nothing on stdout.
  for (const auto& c : cases) {
    RunResult r = Agent({"--add-printer", c.spec});
    EXPECT_EQ(r.exit_status, 1) << c.spec;
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
  // The printers file must read as empty afterwards, so no rejected spec leaves an entry behind.
  EXPECT_EQ(ConfigFile("network-printers.json"), "");
}

TEST_F(CliTest, ListWithoutPrintersAndWithABrokenFile) {
  RunResult r = Agent({"--list"});
  EXPECT_EQ(r.exit_status, 0);
  // With nothing found the hint names the printers file path built from XDG_CONFIG_HOME.
  EXPECT_EQ(r.out,
            "no Zebra printers found\n"
            "(USB: check the device is plugged in and you have read access to /dev/usb/lpN)\n"
            "(Network: register one with --add-printer NAME=HOST[:PORT] — config at " +
                ConfigPath("network-printers.json") + ")\n");

  std::string bad = home_.Write("bad.json", "{not json");
  r = Agent({"--list"}, {"TOVK_NETWORK_PRINTERS_PATH=" + bad});
  EXPECT_EQ(r.exit_status, 0);
  // "warning: load network printers: parse " is 38 characters; the path and the colon after it
  // make 39 + bad.size().
  EXPECT_EQ(r.err.substr(0, 39 + bad.size()),
            "warning: load network printers: parse " + bad + ":");
  // Unlike --list, which only warns, --add-printer refuses to work on an unreadable file and exits
  // 1; "add-printer: parse " is 19 characters, plus the colon gives 20.
  RunResult add = Agent({"--add-printer", "x=10.0.0.1"}, {"TOVK_NETWORK_PRINTERS_PATH=" + bad});
  EXPECT_EQ(add.exit_status, 1);
  EXPECT_EQ(add.err.substr(0, 20 + bad.size()), "add-printer: parse " + bad + ":");
  // The broken file is left as it was and not overwritten.
  EXPECT_EQ(home_.Read("bad.json"), "{not json");

  // A hand-edited file with a byte that is not UTF-8 in a text: the byte
  // reads as U+FFFD, as in a request body, and the rest stays usable.
  std::string edited = home_.Write(
      "edited.json", "[{\"name\":\"Lab \xFF\",\"host\":\"10.0.0.8\",\"port\":9100},"
                     "{\"name\":\"Dock\",\"host\":\"10.0.0.9\",\"port\":9100}]");
  r = Agent({"--list"}, {"TOVK_NETWORK_PRINTERS_PATH=" + edited});
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_NE(r.out.find("address=10.0.0.8:9100 name=\"Lab \xEF\xBF\xBD\""), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("address=10.0.0.9:9100"), std::string::npos) << r.out;
}

TEST_F(CliTest, AllowRevokeAndListOrigins) {
  RunResult r = Agent({"--list-origins"});
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.out, "no origins approved\n(allowlist file: " +
                       ConfigPath("allowed_origins.json") + ")\n");

  r = Agent({"--allow", "HTTPS://Shop.Example:8443/cart"});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.out, "approved HTTPS://Shop.Example:8443/cart\n");
  r = Agent({"--allow=http://later.example"});
  EXPECT_EQ(r.exit_status, 0) << r.err;

  std::string file = ConfigFile("allowed_origins.json");
  // The first entry may be either origin, and [^]* matches the rest across line feeds; each entry
  // carries an ISO UTC time and source "cli".
  EXPECT_TRUE(std::regex_match(
      file, std::regex("\\{\n  \"version\": 1,\n  \"origins\": \\[\n    \\{\n"
                       "      \"origin\": \"(https://shop.example:8443|http://later.example)\",\n"
                       "      \"approved_at\": \"[0-9-]{10}T[0-9:]{8}(\\.[0-9]+)?Z\",\n"
                       "      \"source\": \"cli\"\n    \\},\n[^]*\n  \\]\n\\}")))
      << file;

  // An origin given through TOVK_ALLOWED_ORIGINS appears in the list with source=env next to the
  // stored ones.
  r = Agent({"--list-origins"}, {"TOVK_ALLOWED_ORIGINS=https://env.example"});
  EXPECT_EQ(r.exit_status, 0);
  std::regex line("([a-z:/.0-9]+) +  [0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2} UTC  source=(cli|env)");
  std::vector<std::string> origins;
  size_t start = 0;
  // Splits stdout into lines; every line, including the last, must end in a line feed to be
  // checked.
  for (size_t nl; (nl = r.out.find('\n', start)) != std::string::npos; start = nl + 1) {
    std::string l = r.out.substr(start, nl - start);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(l, m, line)) << l;
    EXPECT_EQ(l.find_first_not_of(' ', m[1].length()), 52u) << "origin column is 50 wide: " << l;
    origins.push_back(m[1]);
  }
  // Newest approval first: the environment origin was added at this start.
  ASSERT_EQ(origins.size(), 3u);
  EXPECT_EQ(origins[0], "https://env.example");
  EXPECT_EQ(origins[1], "http://later.example");
  EXPECT_EQ(origins[2], "https://shop.example:8443");

  // Revoking an origin that was never approved still reports success.
  r = Agent({"--revoke", "https://never.example"});
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.out, "revoked https://never.example\n");
  // Revoke matches case-insensitively, and the entry is gone from the file.
  r = Agent({"--revoke", "https://SHOP.example:8443"});
  EXPECT_EQ(r.out, "revoked https://SHOP.example:8443\n");
  EXPECT_EQ(ConfigFile("allowed_origins.json").find("shop.example"), std::string::npos);

  // "null" and an ftp: origin are refused with exit 1 and one stderr line.
  r = Agent({"--allow", "null"});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.err, "allow: invalid origin\n");
  r = Agent({"--revoke", "ftp://x"});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.err, "revoke: invalid origin\n");
}

TEST_F(CliTest, BrokenAllowlistStopsTheOriginCommands) {
  // An empty file is not valid JSON, so every origin command, including --allow, stops with the
  // parse error instead of starting a new list.
  std::string bad = home_.Write("allow.json", "");
  for (auto args : {std::vector<std::string>{"--list-origins"}, {"--allow", "https://a.example"}}) {
    RunResult r = Agent(args, {"TOVK_ALLOWLIST_PATH=" + bad});
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.err, "load allowlist: parse " + bad + ": unexpected end of JSON input\n");
  }
}

TEST_F(CliTest, LegacyFolderIsCopiedOnceBeforeAnyCommand) {
  // The legacy folder tovkline holds an allowlist without a "version" field; it is still read
  // after the copy.
  ASSERT_EQ(mkdir(home_.Path("tovkline").c_str(), 0700), 0);
  ASSERT_EQ(mkdir(home_.Path("tovkline/sub").c_str(), 0700), 0);
  home_.Write("tovkline/allowed_origins.json",
              "{\"origins\":[{\"origin\":\"https://old.example\","
              "\"approved_at\":\"2024-05-01T10:00:00Z\",\"source\":\"prompt\"}]}");
  // Sets an unusual mode so the check below proves that the copy keeps it.
  chmod(home_.Path("tovkline/allowed_origins.json").c_str(), 0640);
  RunResult r = Agent({"--list-origins"});
  EXPECT_EQ(r.exit_status, 0);
  // The 19-character origin plus 31 spaces fills the 50-wide origin column.
  EXPECT_EQ(r.out, "https://old.example" + std::string(31, ' ') +
                       "  2024-05-01 10:00 UTC  source=prompt\n");
  // The migration line goes to stderr with a log timestamp and names both folders.
  EXPECT_TRUE(std::regex_match(
      r.err, std::regex("[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} config: migrated "
                        "legacy settings from " + home_.path() + "/tovkline → " + home_.path() +
                        "/orvn-browser-linux\n")))
      << r.err;
  struct stat st{};
  ASSERT_EQ(stat(ConfigPath("allowed_origins.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  // The empty subfolder sub does not appear in the new folder.
  EXPECT_NE(stat(ConfigPath("sub").c_str(), &st), 0);

  r = Agent({"--version"});
  EXPECT_EQ(r.err, "");   // the new folder exists: no second copy
}

TEST_F(CliTest, UiStartsTheSettingsApplicationOrSaysItIsMissing) {
  TempDir bin, runs;
  // Skips when any of these files exists, since the missing case below expects the program not to
  // be found.
  for (const char* p : {"/usr/bin/orvn-browser-linux-ui", "/usr/local/bin/orvn-browser-linux-ui",
                        "/usr/bin/tovkline-ui", "/usr/local/bin/tovkline-ui"}) {
    if (access(p, F_OK) == 0) GTEST_SKIP() << p << " is installed";
  }
  // A legacy folder that any configuration load would copy.
  ASSERT_EQ(mkdir(home_.Path("tovkline").c_str(), 0700), 0);
  home_.Write("tovkline/allowed_origins.json", "[]");

  // PATH holds only an empty folder, so no settings program can be found.
  RunResult missing = Agent({"--ui"}, {"PATH=" + bin.path()});
  EXPECT_EQ(missing.exit_status, 1);
  EXPECT_EQ(missing.out, "");
  EXPECT_EQ(missing.err, "ui: orvn-browser-linux-ui not found; reinstall the package\n");

  // The stub writes how many arguments it got into a marker file outside the PATH folder.
  std::string stub = bin.Write("orvn-browser-linux-ui",
                               "#!/bin/sh\necho \"started $#\" > " + runs.Path("marker") + "\n");
  chmod(stub.c_str(), 0755);
  RunResult started = Agent({"-ui"}, {"PATH=" + bin.path()});
  EXPECT_EQ(started.exit_status, 0) << started.err;
  EXPECT_EQ(started.err, "");
  // The agent ends at once; the program finishes on its own.
  Eventually([&] { return !runs.Read("marker").empty(); });
  // "started 0": the program is run with no arguments.
  EXPECT_EQ(runs.Read("marker"), "started 0\n");
  // The configuration is not loaded: the legacy folder was not copied.
  struct stat st{};
  // ConfigPath("") is the new configuration folder; its absence shows the legacy copy never ran
  // for --ui.
  EXPECT_NE(stat(ConfigPath("").c_str(), &st), 0);
}

}  // namespace
}  // namespace orvn::testing
