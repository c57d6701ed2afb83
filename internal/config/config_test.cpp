/*
 * Tests for the configuration loader. The ConfigTest fixture clears every variable that Load and
 * configDir read and works in a temporary folder; migration tests capture the standard error
 * stream and strip the time heads off the logged lines. The /tmp fallback test needs root: it runs
 * Load in a child with a private tmpfs /tmp and a uid without a home, after a preparation step
 * lays out that /tmp.
 */
#include "internal/config/config.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <optional>
#include <regex>
#include <sstream>
#include <utility>
#include <vector>

#include "internal/common/fileutil.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"
#include "tests/support/unprivileged.h"

namespace orvn::config {
namespace {

// Every variable that Load or configDir reads; a variable read by Load but missing here would let
// the caller's environment leak into the tests.
const char* const kVariables[] = {
    "XDG_CONFIG_HOME",      "HOME",
    "TOVK_HTTP_ADDR",       "TOVK_HTTPS_ADDR",
    "TOVK_CERT_PATH",       "TOVK_KEY_PATH",
    "TOVK_LOG_PATH",        "TOVK_LOG_JSON",
    "TOVK_ALLOWLIST_PATH",  "TOVK_ALLOWED_ORIGINS",
    "TOVK_NETWORK_PRINTERS_PATH", "TOVK_OFFSETS_PATH",
    "TOVK_PRINTER_INFO_PATH", "TOVK_ZPL_LOG_PATH",
};

// Sets the file-creation mask for one test.
class ScopedUmask {
 public:
  // umask returns the previous mask, which the destructor puts back; tests use mask 0 so created
  // modes equal the requested ones.
  explicit ScopedUmask(mode_t mask) : old_(umask(mask)) {}
  ~ScopedUmask() { umask(old_); }

 private:
  mode_t old_;
};

bool Exists(const std::string& path) {
  struct stat st{};
  // lstat, so a dangling link still counts as existing.
  return lstat(path.c_str(), &st) == 0;
}

mode_t ModeOf(const std::string& path) {
  struct stat st{};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  // Keeps set-id and sticky bits too, so a test can see that they were dropped.
  return st.st_mode & 07777;
}

// The messages of log lines written in the initial form, heads checked and removed.
std::vector<std::string> LoggedMessages(const std::string& captured) {
  // A line reads "YYYY/MM/DD HH:MM:SS message"; a line without that head fails the test and is
  // kept whole.
  static const std::regex kLine(R"((\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}) (.*))");
  std::vector<std::string> messages;
  std::istringstream in(captured);
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    EXPECT_TRUE(std::regex_match(line, m, kLine)) << line;
    messages.push_back(m.size() == 3 ? m[2].str() : line);
  }
  return messages;
}

// Every variable the configuration reads is cleared for the test; the old
// values come back at its end.
class ConfigTest : public ::testing::Test {
 protected:
  ConfigTest() {
    // Cleared before each test; ScopedEnv puts the old values back at the end.
    for (const char* name : kVariables) env_.Set(name, std::nullopt);
  }
  testing::ScopedEnv env_;
  testing::TempDir dir_;
};

TEST_F(ConfigTest, DefaultsLieInTheConfigurationFolder) {
  // Points at a folder that does not exist, so there is no legacy folder and no copy.
  env_.Set("XDG_CONFIG_HOME", dir_.Path("xdg"));
  Expected<Config> cfg = Load();
  ASSERT_TRUE(cfg.ok()) << cfg.error().message();
  // The trailing "/" lets each file name be appended directly.
  const std::string base = dir_.Path("xdg/orvn-browser-linux/");
  EXPECT_EQ(cfg->HTTPAddr, "127.0.0.1:9100");
  EXPECT_EQ(cfg->HTTPSAddr, "127.0.0.1:9101");
  EXPECT_EQ(cfg->CertPath, base + "tls.crt");
  EXPECT_EQ(cfg->KeyPath, base + "tls.key");
  EXPECT_EQ(cfg->LogPath, "");
  EXPECT_FALSE(cfg->LogJSON);
  EXPECT_EQ(cfg->AllowlistPath, base + "allowed_origins.json");
  EXPECT_FALSE(cfg->EnvAllowed.has_value());
  EXPECT_EQ(cfg->NetworkPrintersPath, base + "network-printers.json");
  EXPECT_EQ(cfg->OffsetsPath, base + "print-offsets.json");
  EXPECT_EQ(cfg->PrinterInfoPath, base + "printer-info.json");
  EXPECT_EQ(cfg->ZplLogPath, base + "zpl-history.jsonl");
  // Loading creates no folder.
  EXPECT_FALSE(Exists(dir_.Path("xdg")));
}

// Values are neither trimmed nor validated: a blank-padded path and "not an address" pass through.
TEST_F(ConfigTest, VariablesAreTakenExactlyAsSet) {
  env_.Set("XDG_CONFIG_HOME", dir_.Path("xdg"));
  const std::pair<const char*, std::string> values[] = {
      {"TOVK_HTTP_ADDR", "0.0.0.0:80"},
      {"TOVK_HTTPS_ADDR", "not an address"},
      {"TOVK_CERT_PATH", " relative/cert.pem "},
      {"TOVK_KEY_PATH", "/k//key.pem"},
      {"TOVK_LOG_PATH", "logs/agent.log"},
      {"TOVK_ALLOWLIST_PATH", "a.json"},
      {"TOVK_NETWORK_PRINTERS_PATH", "n.json"},
      {"TOVK_OFFSETS_PATH", "o.json"},
      {"TOVK_PRINTER_INFO_PATH", "p.json"},
      {"TOVK_ZPL_LOG_PATH", "z.jsonl"},
      {"TOVK_ALLOWED_ORIGINS", "https://a.example"},
  };
  for (const auto& [name, value] : values) env_.Set(name, value);
  Expected<Config> cfg = Load();
  ASSERT_TRUE(cfg.ok());
  EXPECT_EQ(cfg->HTTPAddr, "0.0.0.0:80");
  EXPECT_EQ(cfg->HTTPSAddr, "not an address");
  EXPECT_EQ(cfg->CertPath, " relative/cert.pem ");
  EXPECT_EQ(cfg->KeyPath, "/k//key.pem");
  EXPECT_EQ(cfg->LogPath, "logs/agent.log");
  EXPECT_EQ(cfg->AllowlistPath, "a.json");
  EXPECT_EQ(cfg->NetworkPrintersPath, "n.json");
  EXPECT_EQ(cfg->OffsetsPath, "o.json");
  EXPECT_EQ(cfg->PrinterInfoPath, "p.json");
  EXPECT_EQ(cfg->ZplLogPath, "z.jsonl");
  EXPECT_EQ(cfg->EnvAllowed, std::vector<std::string>{"https://a.example"});

  // Set but empty counts as absent.
  for (const auto& [name, value] : values) env_.Set(name, "");
  cfg = Load();
  ASSERT_TRUE(cfg.ok());
  EXPECT_EQ(cfg->HTTPAddr, "127.0.0.1:9100");
  EXPECT_EQ(cfg->CertPath, dir_.Path("xdg/orvn-browser-linux/tls.crt"));
  EXPECT_EQ(cfg->LogPath, "");
  EXPECT_FALSE(cfg->EnvAllowed.has_value());
}

TEST_F(ConfigTest, LogJsonOnlyForExactlyOne) {
  env_.Set("XDG_CONFIG_HOME", dir_.Path("xdg"));
  const std::pair<const char*, bool> cases[] = {
      {"1", true},   {"true", false}, {"yes", false}, {"01", false},
      {" 1", false}, {"1 ", false},   {"1\n", false}, {"", false},
  };
  for (const auto& [value, on] : cases) {
    env_.Set("TOVK_LOG_JSON", value);
    Expected<Config> cfg = Load();
    ASSERT_TRUE(cfg.ok());
    EXPECT_EQ(cfg->LogJSON, on) << '"' << value << '"';
  }
}

TEST_F(ConfigTest, FolderRules) {
  struct Case {
    std::string xdg, home, dir, legacy;
  };
  const Case cases[] = {
      {"/home/u/.cfg/", "/ignored", "/home/u/.cfg/orvn-browser-linux", "/home/u/.cfg/tovkline"},
      {"rel/cfg", "", "rel/cfg/orvn-browser-linux", "rel/cfg/tovkline"},
      {"./a//b/../c", "", "a/c/orvn-browser-linux", "a/c/tovkline"},
      {"", "/home/u/", "/home/u/.config/orvn-browser-linux", "/home/u/.config/tovkline"},
      {"", "home", "home/.config/orvn-browser-linux", "home/.config/tovkline"},
  };
  for (const auto& c : cases) {
    env_.Set("XDG_CONFIG_HOME", c.xdg);
    env_.Set("HOME", c.home);
    EXPECT_EQ(configDir().value(), c.dir) << c.xdg << " " << c.home;
    EXPECT_EQ(legacyConfigDir().value(), c.legacy) << c.xdg << " " << c.home;
  }
}

TEST_F(ConfigTest, HomeFromPasswordDatabaseWhenVariablesAreEmpty) {
  // Looked up for getuid, the same user PasswdHome asks for.
  passwd* pw = getpwuid(getuid());
  if (pw == nullptr || pw->pw_dir == nullptr || pw->pw_dir[0] == '\0') {
    GTEST_SKIP() << "this user has no home folder in the password database";
  }
  const std::string home = pw->pw_dir;
  // First round: both variables unset by the fixture; second: both set but empty.
  for (bool set_empty : {false, true}) {
    if (set_empty) {
      env_.Set("XDG_CONFIG_HOME", "");
      env_.Set("HOME", "");
    }
    EXPECT_EQ(configDir().value(), JoinPath(home, ".config/orvn-browser-linux"));
    EXPECT_EQ(legacyConfigDir().value(), JoinPath(home, ".config/tovkline"));
  }
}

TEST(SplitOriginsTest, Fields) {
  struct Case {
    std::string text;
    std::optional<std::vector<std::string>> origins;
  };
  const Case cases[] = {
      {"", std::nullopt},
      {"https://a.example, https://b.example,,http://c.example:8080\thttps://d.example\r\n",
       std::vector<std::string>{"https://a.example", "https://b.example",
                                "http://c.example:8080", "https://d.example"}},
      {" , ,, ", std::vector<std::string>{}},
      {"\r", std::vector<std::string>{}},
      {"b\xc2\xa0,b,A\vB", std::vector<std::string>{"b", "b", "A\vB"}},
      {"x\ry\n\n z", std::vector<std::string>{"x\ry", "z"}},
      {"a\nb", std::vector<std::string>{"a", "b"}},
  };
  for (const auto& c : cases) EXPECT_EQ(splitOrigins(c.text), c.origins) << c.text;
}

TEST(CopyEntryTest, CopiesOnePlainFile) {
  testing::TempDir dir;
  ScopedUmask mask(0);
  // 200000 bytes need four reads of the 64 KiB buffer (three full, then 3392 bytes); the byte
  // pattern with period 251 would show a misplaced chunk.
  std::string big(200000, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 % 251);
  std::string src = dir.Write("big.bin", big);
  // With umask 0 the copy's mode must be exactly 0751, the set-id bits gone.
  ASSERT_EQ(chmod(src.c_str(), 06751), 0);
  ASSERT_FALSE(copyEntry(src, dir.Path("copy.bin")));
  EXPECT_EQ(dir.Read("copy.bin"), big);
  EXPECT_EQ(ModeOf(dir.Path("copy.bin")), 0751u);  // set-id bits dropped

  // Links are followed.
  ASSERT_EQ(symlink(src.c_str(), dir.Path("link").c_str()), 0);
  ASSERT_FALSE(copyEntry(dir.Path("link"), dir.Path("via-link")));
  EXPECT_EQ(dir.Read("via-link"), big);
}

TEST(CopyEntryTest, FoldersAreSkippedAndFailuresReported) {
  testing::TempDir dir;
  ASSERT_EQ(mkdir(dir.Path("sub").c_str(), 0755), 0);
  ASSERT_EQ(symlink(dir.Path("sub").c_str(), dir.Path("sub-link").c_str()), 0);
  // A folder and a link to one are both skipped without creating "out".
  for (const char* name : {"sub", "sub-link"}) {
    EXPECT_FALSE(copyEntry(dir.Path(name), dir.Path("out"))) << name;
    EXPECT_FALSE(Exists(dir.Path("out"))) << name;
  }

  // The error keeps the operation, the path and the errno.
  Err err = copyEntry(dir.Path("missing"), dir.Path("out"));
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message(), "open " + dir.Path("missing") + ": no such file or directory");
  EXPECT_EQ(err->sys_errno(), ENOENT);

  std::string src = dir.Write("new", "new content");
  std::string dst = dir.Write("existing", "kept");
  // O_EXCL refuses the existing destination and its content stays.
  err = copyEntry(src, dst);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message(), "open " + dst + ": file exists");
  EXPECT_EQ(dir.Read("existing"), "kept");
}

class MigrationTest : public ConfigTest {
 protected:
  void SetUp() override {
    // Both the legacy and the new folder lie directly in the temporary folder.
    env_.Set("XDG_CONFIG_HOME", dir_.path());
    legacy_ = dir_.Path("tovkline");
    new_ = dir_.Path("orvn-browser-linux");
  }
  // Runs Load and returns the messages it logged.
  std::vector<std::string> LoadLogging() {
    ::testing::internal::CaptureStderr();
    Expected<Config> cfg = Load();
    std::string err = ::testing::internal::GetCapturedStderr();
    // The copy never fails Load; only its log lines differ.
    EXPECT_TRUE(cfg.ok());
    return LoggedMessages(err);
  }
  std::string Migrated() const {
    return "config: migrated legacy settings from " + legacy_ + " → " + new_;
  }

  std::string legacy_, new_;
};

TEST_F(MigrationTest, CopiesFilesWithTheirModesAndSkipsFolders) {
  ScopedUmask mask(0);
  // The legacy folder's mode 0700 does not carry over: the new folder is made with 0755.
  ASSERT_EQ(mkdir(legacy_.c_str(), 0700), 0);
  // The folder and its content are not copied, since only top-level plain files are.
  ASSERT_EQ(mkdir(dir_.Path("tovkline/sub").c_str(), 0700), 0);
  dir_.Write("tovkline/sub/inner.json", "{}");
  dir_.Write("tovkline/allowed_origins.json", "[\"https://shop.example\"]");
  ASSERT_EQ(chmod(dir_.Path("tovkline/allowed_origins.json").c_str(), 0600), 0);
  dir_.Write("tovkline/tls.crt", "CERT");
  // Set-uid dropped: the copy comes out 0644.
  ASSERT_EQ(chmod(dir_.Path("tovkline/tls.crt").c_str(), 04644), 0);

  EXPECT_EQ(LoadLogging(), std::vector<std::string>{Migrated()});
  EXPECT_EQ(ModeOf(new_), 0755u);
  EXPECT_EQ(dir_.Read("orvn-browser-linux/allowed_origins.json"), "[\"https://shop.example\"]");
  EXPECT_EQ(ModeOf(new_ + "/allowed_origins.json"), 0600u);
  EXPECT_EQ(dir_.Read("orvn-browser-linux/tls.crt"), "CERT");
  EXPECT_EQ(ModeOf(new_ + "/tls.crt"), 0644u);
  EXPECT_FALSE(Exists(new_ + "/sub"));
  // The legacy folder stays as it was; a second start copies nothing.
  EXPECT_EQ(dir_.Read("tovkline/tls.crt"), "CERT");
  // The new folder now exists, so this later file is never copied.
  dir_.Write("tovkline/later.json", "x");
  EXPECT_EQ(LoadLogging(), std::vector<std::string>{});
  EXPECT_FALSE(Exists(new_ + "/later.json"));
}

TEST_F(MigrationTest, NothingHappensWithoutLegacyFolderOrWithExistingNewFolder) {
  // No legacy folder: nothing logged and no new folder made.
  EXPECT_EQ(LoadLogging(), std::vector<std::string>{});
  EXPECT_FALSE(Exists(new_));

  ASSERT_EQ(mkdir(legacy_.c_str(), 0700), 0);
  dir_.Write("tovkline/tls.crt", "CERT");
  // Both folders exist: the existing new folder stops the copy.
  ASSERT_EQ(mkdir(new_.c_str(), 0700), 0);
  EXPECT_EQ(LoadLogging(), std::vector<std::string>{});
  EXPECT_FALSE(Exists(new_ + "/tls.crt"));
}

// Dangling links cannot be opened; their lines come in name order whatever
// order the folder lists them in.
TEST_F(MigrationTest, UnreadableEntriesAreReportedAndTheRestCopied) {
  ASSERT_EQ(mkdir(legacy_.c_str(), 0700), 0);
  dir_.Write("tovkline/a.json", "A");
  // Byte order puts "B-broken" first, before every lower-case name.
  const std::vector<std::string> broken = {"m-broken", "B-broken", "z-broken", "d-broken"};
  for (const std::string& name : broken) {
    ASSERT_EQ(symlink(dir_.Path("nowhere").c_str(), (legacy_ + "/" + name).c_str()), 0);
  }
  dir_.Write("tovkline/c.json", "C");

  std::vector<std::string> expected;
  // The "migrated" line still comes last, after the failures.
  for (const char* name : {"B-broken", "d-broken", "m-broken", "z-broken"}) {
    expected.push_back(std::string("config: legacy migration partial — ") + name + ": open " +
                       legacy_ + "/" + name + ": no such file or directory");
  }
  expected.push_back(Migrated());
  EXPECT_EQ(LoadLogging(), expected);
  EXPECT_EQ(dir_.Read("orvn-browser-linux/a.json"), "A");
  EXPECT_EQ(dir_.Read("orvn-browser-linux/c.json"), "C");
  for (const std::string& name : broken) EXPECT_FALSE(Exists(new_ + "/" + name));
}

TEST_F(MigrationTest, FailuresToCreateOrReadStopTheCopy) {
  // The legacy "folder" is a file: the new folder is made but stays empty.
  std::string file = dir_.Write("tovkline", "not a folder");
  EXPECT_EQ(LoadLogging(), std::vector<std::string>{"config: legacy migration skipped — "
                                                    "couldn't read " +
                                                    legacy_ + ": readdirent " + legacy_ +
                                                    ": not a directory"});
  struct stat st{};
  ASSERT_EQ(stat(new_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));

  // The new folder cannot be made below a file.
  ASSERT_EQ(unlink(file.c_str()), 0);
  // The legacy folder must exist, or the copy would stop before trying to create anything.
  ASSERT_EQ(mkdir(legacy_.c_str(), 0700), 0);
  std::string blocker = dir_.Write("blocker", "");
  std::string target = dir_.Path("blocker/orvn-browser-linux");
  ::testing::internal::CaptureStderr();
  // Called directly, since configDir would never give a path below a file.
  migrateLegacyConfigDir(target);
  EXPECT_EQ(LoggedMessages(::testing::internal::GetCapturedStderr()),
            std::vector<std::string>{"config: legacy migration skipped — couldn't create " + target +
                                     ": mkdir " + blocker + ": not a directory"});
}

// A uid with no entry in the password database.
uid_t UnknownUid() {
  // Counts up from an arbitrary start to the first uid without an entry, so PasswdHome gives ""
  // and ConfigFolder reaches /tmp.
  uid_t uid = 54321;
  while (getpwuid(uid) != nullptr) ++uid;
  return uid;
}

// The names in a folder, sorted and joined by ",", or "no folder".
std::string Listing(const char* path) {
  DIR* d = opendir(path);
  if (d == nullptr) return "no folder";
  std::vector<std::string> names;
  while (dirent* e = readdir(d)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
      names.push_back(e->d_name);
    }
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  // An empty folder reads "folder:"; each name adds a blank and the name.
  std::string out = "folder:";
  for (const auto& n : names) out += " " + n;
  return out;
}

// Runs Load in a child that has an empty /tmp of its own (a tmpfs in a
// private mount namespace), no XDG_CONFIG_HOME or HOME, and a uid without a
// home in the password database. `prepare` runs first, as root, to lay out
// /tmp. The child reports the outcome of Load and what /tmp/orvn-browser-linux
// holds afterwards; an error says why the private /tmp could not be made.
Expected<std::string> LoadWithPrivateTmp(uid_t uid, const std::function<void()>& prepare) {
  testing::UnprivilegedOptions options;
  options.uid = uid;
  options.prepare = [&] {
    // A private mount namespace keeps the tmpfs from hiding the host's /tmp; mode 1777 matches a
    // usual /tmp.
    if (std::string why = testing::PrivateMountNamespace(); !why.empty()) return why;
    if (std::string why = testing::MountTmpfs("/tmp", "mode=1777"); !why.empty()) return why;
    prepare();
    int devnull = open("/dev/null", O_WRONLY);
    // The migration's log lines go to /dev/null so only the returned text is compared.
    dup2(devnull, STDERR_FILENO);
    // An empty text reports that the preparation succeeded.
    return std::string();
  };
  return testing::RunUnprivileged(
      [] {
        Expected<Config> cfg = Load();
        if (!cfg) return "error: " + cfg.error().message();
        // The certificate path shows which folder Load chose; the listing shows what the copy made
        // there.
        return cfg->CertPath + ", " + Listing("/tmp/orvn-browser-linux");
      },
      options);
}

TEST_F(ConfigTest, TmpFallbackIsUsedOnlyWhenSafe) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a private /tmp and another uid";
  const uid_t uid = UnknownUid();
  const std::string dir = "/tmp/orvn-browser-linux";
  const std::string legacy = "/tmp/tovkline";
  auto make = [](const std::string& path, mode_t mode, uid_t owner) {
    // chmod after mkdir, since mkdir's mode is reduced by the umask.
    if (mkdir(path.c_str(), mode) != 0 || chmod(path.c_str(), mode) != 0 ||
        chown(path.c_str(), owner, owner) != 0) {
      _exit(2);
    }
  };
  auto file = [](const std::string& path, uid_t owner) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0 || fchown(fd, owner, owner) != 0) _exit(2);
    close(fd);
  };
  const std::string refused = "error: config: refusing " + dir + ": ";
  const std::string cert = dir + "/tls.crt, ";
  struct Case {
    const char* name;
    std::function<void()> prepare;
    std::string outcome;
  };
  // Load creates nothing itself, so with no folder the /tmp path is chosen and /tmp stays without
  // it.
  const Case cases[] = {
      {"missing", [] {}, cert + "no folder"},
      {"ours", [&] { make(dir, 0700, uid); }, cert + "folder:"},
      {"ours, readable by all", [&] { make(dir, 0755, uid); }, cert + "folder:"},
      {"root's", [&] { make(dir, 0700, 0); }, refused + "owned by another user"},
      {"open to all", [&] { make(dir, 0777, uid); }, refused + "writable by group or others"},
      {"group-writable", [&] { make(dir, 0770, uid); }, refused + "writable by group or others"},
      {"a file", [&] { file(dir, uid); }, refused + "not a folder"},
      {"a link to our folder",
       [&] {
         // The link is refused because lstat sees the link, not the folder it points to.
         make("/tmp/real", 0700, uid);
         if (symlink("/tmp/real", dir.c_str()) != 0) _exit(2);
       },
       refused + "not a folder"},
      {"legacy folder of root's is not migrated",
       [&] {
         // legacyConfigDir refuses a legacy folder owned by root, so nothing is copied and no new
         // folder is made.
         make(legacy, 0700, 0);
         file(legacy + "/tls.crt", 0);
       },
       cert + "no folder"},
      {"our legacy folder is migrated",
       [&] {
         // Accepted legacy folder: the new folder is created and the file copied into it.
         make(legacy, 0700, uid);
         file(legacy + "/tls.crt", uid);
       },
       cert + "folder: tls.crt"},
  };
  for (const auto& c : cases) {
    Expected<std::string> r = LoadWithPrivateTmp(uid, c.prepare);
    // When a private /tmp cannot be made, the whole test is skipped rather than failed.
    if (!r) GTEST_SKIP() << r.error().message();
    EXPECT_EQ(*r, c.outcome) << c.name;
  }
}

}  // namespace
}  // namespace orvn::config
