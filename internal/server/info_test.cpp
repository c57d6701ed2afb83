/*
 * Checks the /__info helpers on fixed input and the handler end to end: os-release parsing across
 * quoting and layout cases, the fallback order of machine-ID files, the derived identifier against
 * a known value and its version-4 shape, the cut of uname fields, and the handler's JSON keys and
 * method refusal. The kernel and architecture checks read the running system, so they assert only
 * non-empty values or agreement with readKernel.
 */
#include "internal/server/info.h"

#include <gtest/gtest.h>

#include <regex>

#include "internal/common/json_reader.h"
#include "tests/support/temp_dir.h"

namespace orvn::server {
namespace {

using testing::TempDir;

TEST(InfoTest, OsReleasePrettyName) {
  struct Case {
    const char* content;
    const char* want;
  } cases[] = {
      {"NAME=\"Debian\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n",
       "Debian GNU/Linux 12 (bookworm)"},
      {"PRETTY_NAME='Example OS 1.0'", "Example OS 1.0"},
      {"ID=x\n   PRETTY_NAME=Indented\t\r\n", "Indented"},
      {"PRETTY_NAME=\"'\"Mixed \"inner\" quotes'\"\"", "Mixed \"inner\" quotes"},
      {"PRETTY_NAME=\"Escaped \\\"word\\\"\"", "Escaped \\\"word\\"},
      {"PRETTY_NAME=first\nPRETTY_NAME=second\n", "first"},
      {"PRETTY_NAME=", ""},
      {"NAME=NoPretty\n# PRETTY_NAME=commented\n", ""},
      {"", ""},
  };
  // The cases cover both quote kinds, an indented line with a trailing tab and \r, stacked mixed
  // quotes, an escaped quote whose trailing quote is stripped past the backslash, the first of two
  // matches, an empty value, a commented line and empty input.
  for (const Case& c : cases) EXPECT_EQ(parseOSReleasePretty(c.content), c.want) << c.content;
}

TEST(InfoTest, MachineIdComesFromTheFirstFileThatHoldsOne) {
  TempDir dir;
  const std::string etc = dir.Path("etc-machine-id");
  const std::string dbus = dir.Path("dbus-machine-id");
  // Both paths start absent, so there is nothing to read.
  EXPECT_EQ(readMachineID({etc, dbus}), "");   // neither exists
  dir.Write("dbus-machine-id", "  0123456789abcdef0123456789abcdef\n");
  EXPECT_EQ(readMachineID({etc, dbus}), "0123456789abcdef0123456789abcdef");
  // A whitespace-only first file trims to empty and is skipped, so the second file still answers.
  dir.Write("etc-machine-id", " \n\t\n");   // blank: the next file counts
  EXPECT_EQ(readMachineID({etc, dbus}), "0123456789abcdef0123456789abcdef");
  // Once the first file holds an ID, it wins over the second.
  dir.Write("etc-machine-id", "fedcba9876543210fedcba9876543210\n");
  EXPECT_EQ(readMachineID({etc, dbus}), "fedcba9876543210fedcba9876543210");
}

TEST(InfoTest, ApplicationSpecificMachineId) {
  // Computed independently: HMAC-SHA256(key = the ID's 16 bytes, message =
  // the application ID's 16 bytes), first 16 bytes, version 4 and variant
  // bits set (systemd-id128 machine-id --app-specific gives the same).
  EXPECT_EQ(appSpecificMachineID("0123456789abcdef0123456789abcdef"),
            "58bdc118bace4c47a7266b4552a3bcc5");
  // Upper-case digits parse to the same bytes, so the derived value is identical.
  EXPECT_EQ(appSpecificMachineID("0123456789ABCDEF0123456789ABCDEF"),
            "58bdc118bace4c47a7266b4552a3bcc5");
  // The thirteenth digit is the version nibble set in byte 6, and the seventeenth, 8 to b, holds
  // the variant bits of byte 8.
  const std::regex v4("[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}");
  std::string other = appSpecificMachineID("3d1219c7c4c5404aaa1f6d2a48adfda4");
  EXPECT_TRUE(std::regex_match(other, v4)) << other;
  // The derived value must differ from its input, so the raw ID is not echoed.
  EXPECT_NE(other, "3d1219c7c4c5404aaa1f6d2a48adfda4");
  // Not an ID: nothing to derive from, and never the text itself.
  for (const char* bad : {"", "uninitialized", "00000000000000000000000000000000",
                          "0123456789abcdef0123456789abcde", "0123456789abcdef0123456789abcdeg",
                          "01234567-89ab-cdef-0123-456789abcdef"}) {
    EXPECT_EQ(appSpecificMachineID(bad), "") << bad;
  }
}

TEST(InfoTest, UnameFields) {
  // The zero byte inside the 70-byte field ends the string, and the bytes after it are dropped.
  const char field[70] = "6.1.0-13-amd64\0garbage";
  EXPECT_EQ(utsnameToString(field, sizeof field), "6.1.0-13-amd64");
  char full[70];
  std::fill(std::begin(full), std::end(full), 'x');
  // With no zero byte at all, only the first 65 bytes are kept.
  EXPECT_EQ(utsnameToString(full, sizeof full), std::string(65, 'x'));
  // These read the host's uname and assert only that something came back.
  EXPECT_FALSE(readKernel().empty());
  EXPECT_FALSE(readArch().empty());
}

TEST(InfoTest, HandlerAnswersTheRecordToGetOnly) {
  Handler h = infoHandler("2.6.15");
  Request get;
  get.method = "GET";
  get.path = "/__info";
  Response w;
  h(get, w);
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.Get("Content-Type"), "application/json");
  ASSERT_FALSE(w.body.empty());
  EXPECT_EQ(w.body.back(), '\n');
  Expected<Json> j = ParseJson(w.body);
  ASSERT_TRUE(j.ok()) << w.body;
  std::vector<std::string> keys;
  // Collected in the reader's iteration order, the keys are compared against the order info writes
  // its fields.
  for (auto it = j->begin(); it != j->end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"hostname", "machineId", "os", "osPretty", "kernel",
                                             "agentVersion", "arch"}));
  EXPECT_EQ((*j)["os"], "linux");
  EXPECT_EQ((*j)["agentVersion"], "2.6.15");
  // Both sides read uname on the same host, so the field must match a direct call.
  EXPECT_EQ((*j)["kernel"], readKernel());

  // HEAD is refused like POST, since the route allows GET alone; each refusal carries Allow: GET
  // and an empty body.
  for (const char* method : {"HEAD", "POST"}) {
    Request other = get;
    other.method = method;
    Response refused;
    h(other, refused);
    EXPECT_EQ(refused.status, 405) << method;
    EXPECT_EQ(refused.Get("Allow"), "GET");
    EXPECT_EQ(refused.body, "");
  }
}

}  // namespace
}  // namespace orvn::server
