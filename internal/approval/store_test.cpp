/*
 * Drives Store against real files in temporary folders. It covers file round trips, ordering,
 * environment origins, lenient reading, invalid origins, failed writes, exact load error messages,
 * reloads, the watcher thread, and concurrent writers in threads and forked processes. The helpers
 * build the exact text the store writes, so files can be compared byte for byte.
 */
#include "internal/approval/store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "tests/support/eventually.h"
#include "tests/support/temp_dir.h"

namespace orvn::approval {
namespace {

using namespace std::chrono_literals;

// What a store with nothing to write produces: "origins" is null rather than an empty array, with
// no final newline.
const char kNullFile[] = "{\n  \"version\": 1,\n  \"origins\": null\n}";

// Returns null after recording a failure, so callers ASSERT_TRUE the pointer before using it.
std::unique_ptr<Store> Open(const std::string& path, const std::vector<std::string>& env = {}) {
  auto store = Store::New(path, env);
  EXPECT_TRUE(store.ok()) << store.error().message();
  return store.ok() ? std::move(store).value() : nullptr;
}

// The file text for entries in this order.
std::string FileText(const std::vector<Entry>& entries) {
  // Mirrors the writer's two-space layout: fields in origin, approved_at, source order, a comma
  // between entries and none after the last.
  std::string out = "{\n  \"version\": 1,\n  \"origins\": [\n";
  for (size_t i = 0; i < entries.size(); ++i) {
    const Entry& e = entries[i];
    out += "    {\n      \"origin\": \"" + e.Origin + "\",\n      \"approved_at\": \"" +
           FormatRFC3339(e.ApprovedAt) + "\",\n      \"source\": \"" + e.Src + "\"\n    }";
    out += i + 1 < entries.size() ? ",\n" : "\n";
  }
  return out + "  ]\n}";
}

std::vector<std::string> Origins(const std::vector<Entry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.Origin);
  return out;
}

// Keeps the permission and special bits only, so results compare directly with 0600 or 0700.
mode_t ModeOf(const std::string& path) {
  struct stat st{};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// File times come from a coarse clock; a change made right after another
// may carry the same time. Waiting this long makes the next write later.
void NextMtimeTick() { std::this_thread::sleep_for(30ms); }

TEST(StoreTest, ApproveWritesTheFileAndReadsItBack) {
  testing::TempDir dir;
  std::string path = dir.Path("conf/orvn/allowed_origins.json");
  auto store = Open(path);
  ASSERT_TRUE(store);
  EXPECT_TRUE(store->List().empty());

  Timestamp before = NowUTC();
  // Approve returns an empty Err on success, hence ASSERT_FALSE. before and after bracket the time
  // Approve stamps on the entry.
  ASSERT_FALSE(store->Approve(" HTTPS://Shop.Example:8443/cart?x=1 ", "cli"));
  Timestamp after = NowUTC();

  auto list = store->List();
  ASSERT_EQ(list.size(), 1u);
  const Entry& e = list[0];
  EXPECT_EQ(e.Origin, "https://shop.example:8443");
  EXPECT_EQ(e.Src, "cli");
  EXPECT_TRUE(e.ApprovedAt.utc);
  EXPECT_FALSE(e.ApprovedAt.Before(before));
  EXPECT_FALSE(after.Before(e.ApprovedAt));
  EXPECT_TRUE(store->IsApproved("https://shop.example:8443/other"));
  // The port belongs to the origin, so the same host without :8443 is not approved.
  EXPECT_FALSE(store->IsApproved("https://shop.example"));
  EXPECT_FALSE(store->IsApproved("null"));

  EXPECT_EQ(dir.Read("conf/orvn/allowed_origins.json"), FileText(list));
  // persistLocked makes each missing folder 0700 and writes the file 0600.
  EXPECT_EQ(ModeOf(path), 0600u);
  EXPECT_EQ(ModeOf(dir.Path("conf")), 0700u);
  EXPECT_EQ(ModeOf(dir.Path("conf/orvn")), 0700u);
  // No name containing ".tmp" may be left beside the written file.
  for (const auto& f : std::filesystem::directory_iterator(dir.Path("conf/orvn"))) {
    EXPECT_EQ(f.path().string().find(".tmp"), std::string::npos) << f.path();
  }

  auto again = Open(path);
  ASSERT_TRUE(again);
  auto reread = again->List();
  ASSERT_EQ(reread.size(), 1u);
  EXPECT_EQ(reread[0].Origin, e.Origin);
  EXPECT_EQ(reread[0].Src, e.Src);
  // Times are compared as formatted text, the form in which the file stores them.
  EXPECT_EQ(FormatRFC3339(reread[0].ApprovedAt), FormatRFC3339(e.ApprovedAt));

  ASSERT_FALSE(store->Revoke("https://SHOP.example:8443"));
  EXPECT_FALSE(store->IsApproved("https://shop.example:8443"));
  // Revoke normalises too, so any case or path matches. With the last entry gone, the file falls
  // back to null origins.
  EXPECT_EQ(dir.Read("conf/orvn/allowed_origins.json"), kNullFile);
}

TEST(StoreTest, ListsNewestFirst) {
  testing::TempDir dir;
  auto store = Open(dir.Path("allowed_origins.json"));
  ASSERT_TRUE(store);
  ASSERT_FALSE(store->Approve("https://first.example", "prompt"));
  ASSERT_FALSE(store->Approve("https://second.example", "manual"));
  // List sorts by ApprovedAt, newest first, so the later approval leads.
  EXPECT_EQ(Origins(store->List()),
            (std::vector<std::string>{"https://second.example", "https://first.example"}));
}

TEST(StoreTest, EnvironmentOriginsAreNeverWritten) {
  testing::TempDir dir;
  std::string path = dir.Path("allowed_origins.json");
  // "null" is invalid and the second string normalises to the first, so dedupe leaves two seeds.
  const std::vector<std::string> env = {"https://env.example", " HTTPS://ENV.example/ ", "null",
                                        "http://two.example"};
  auto store = Open(path, env);
  ASSERT_TRUE(store);
  auto list = store->List();
  ASSERT_EQ(list.size(), 2u);
  for (const auto& e : list) EXPECT_EQ(e.Src, "env") << e.Origin;
  // Seeding alone writes nothing; the file first appears on a change.
  EXPECT_FALSE(std::filesystem::exists(path));

  // Revoking an origin that is not stored still writes the file.
  ASSERT_FALSE(store->Revoke("https://unknown.example"));
  EXPECT_EQ(dir.Read("allowed_origins.json"), kNullFile);

  // A revoked environment origin stays revoked until the next start.
  ASSERT_FALSE(store->Revoke("https://env.example"));
  EXPECT_FALSE(store->IsApproved("https://env.example"));
  EXPECT_TRUE(store->IsApproved("http://two.example"));
  // The environment entry is erased only in memory; the file never held it.
  EXPECT_EQ(dir.Read("allowed_origins.json"), kNullFile);
  auto restarted = Open(path, env);
  ASSERT_TRUE(restarted);
  // New seeds each environment origin that the file does not already hold.
  EXPECT_TRUE(restarted->IsApproved("https://env.example"));

  // Approving one makes it a written entry with the new source.
  ASSERT_FALSE(restarted->Approve("https://env.example", "cli"));
  auto entries = restarted->List();
  // Approve replaced the seeded entry under the same key, so there are still two entries, the
  // fresh approval first by time.
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].Origin, "https://env.example");
  EXPECT_EQ(entries[0].Src, "cli");
  // Only the cli entry is written; two.example stays an unwritten environment entry.
  EXPECT_EQ(dir.Read("allowed_origins.json"), FileText({entries[0]}));
}

TEST(StoreTest, ReadsAHandEditedFileLeniently) {
  testing::TempDir dir;
  // The test expects keys to match regardless of case, unknown keys and a null item to be ignored,
  // and an entry without a time to keep the zero time.
  std::string path = dir.Write("allowed_origins.json", R"({
  "VERSION": 7, "extra": [1, 2],
  "origins": [
    {"origin": "ftp://skipped.example", "approved_at": "2025-01-01T00:00:00Z", "source": "cli"},
    {"origin": "HTTPS://A.example/", "approved_at": "2025-06-01T09:00:00Z", "source": "manual"},
    {"ORIGIN": "https://a.example", "Approved_At": "2025-06-01T10:00:00.5+02:00",
     "source": "prompt", "note": "later entry wins"},
    {"origin": "http://b.example", "source": "typed by hand"},
    null
  ]
})");
  auto store = Open(path, {"https://a.example", "https://c.example"});
  ASSERT_TRUE(store);

  auto list = store->List();
  // The ftp entry fails normalise and is skipped. Both a.example entries land on one key, the
  // later item overwriting the earlier. c.example's seed time is the newest and b.example's zero
  // time the oldest.
  ASSERT_EQ(Origins(list), (std::vector<std::string>{"https://c.example", "https://a.example",
                                                     "http://b.example"}));
  EXPECT_EQ(list[0].Src, "env");
  EXPECT_EQ(list[1].Src, "prompt");   // the file's entry wins over the environment
  EXPECT_EQ(FormatRFC3339(list[1].ApprovedAt), "2025-06-01T10:00:00.5+02:00");
  EXPECT_EQ(list[2].Src, "typed by hand");
  EXPECT_TRUE(list[2].ApprovedAt.IsZero());
  EXPECT_FALSE(store->IsApproved("ftp://skipped.example"));

  // The next write drops the skipped entry and keeps each time as it was
  // written; entries go out in the order of their origins.
  ASSERT_FALSE(store->Approve("https://d.example", "manual"));
  Entry d = store->List()[0];
  ASSERT_EQ(d.Origin, "https://d.example");
  EXPECT_EQ(dir.Read("allowed_origins.json"), FileText({list[2], list[1], d}));
  // b.example's zero time is written out as formatted text, not omitted.
  EXPECT_NE(dir.Read("allowed_origins.json").find("\"0001-01-01T00:00:00Z\""), std::string::npos);
}

TEST(StoreTest, InvalidOriginsChangeNothing) {
  testing::TempDir dir;
  std::string path = dir.Path("conf/allowed_origins.json");
  auto store = Open(path);
  ASSERT_TRUE(store);
  for (const char* bad : {"null", "", "shop.example", "ftp://x", "file:///tmp/x"}) {
    Err err = store->Approve(bad, "cli");
    ASSERT_TRUE(err) << bad;
    EXPECT_EQ(err->message(), "invalid origin");
    err = store->Revoke(bad);
    ASSERT_TRUE(err) << bad;
    EXPECT_EQ(err->message(), "invalid origin");
    EXPECT_FALSE(store->IsApproved(bad));
  }
  EXPECT_TRUE(store->List().empty());
  // Each input fails in normalise before persistLocked, so not even the folder is made.
  EXPECT_FALSE(std::filesystem::exists(dir.Path("conf")));
}

TEST(StoreTest, AFailedWriteKeepsTheChangeInMemory) {
  testing::TempDir dir;
  auto store = Open(dir.Path("conf/allowed_origins.json"));
  ASSERT_TRUE(store);
  // A plain file named conf makes the folder creation in persistLocked fail.
  dir.Write("conf", "a file where the folder should be");
  Err err = store->Approve("https://shop.example", "prompt");
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message(), "mkdir " + dir.Path("conf") + ": not a directory");
  EXPECT_EQ(err->sys_errno(), ENOTDIR);
  // The entry is stored before the write is attempted, so memory keeps it even though the file
  // does not.
  EXPECT_TRUE(store->IsApproved("https://shop.example"));
}

TEST(StoreTest, AnUnreadableFileStopsTheStart) {
  struct Case {
    std::string content, error;
  };
  // The shared middle of every time error that names the layout element where reading stopped.
  const std::string layout = R"( as "2006-01-02T15:04:05Z07:00": cannot parse )";
  auto with_time = [](const std::string& at) {
    return R"({"origins": [{"origin": "https://a.example", "approved_at": )" + at + "}]}";
  };
  // Range checks follow reading order: a month of 13 fails at once, while a day past its month's
  // length (29 in February of a year not divisible by 4) is checked only after the whole text was
  // read. A bad time returns at once, but a kind mismatch is only noted, so the time error wins.
  const Case cases[] = {
      {"", "unexpected end of JSON input"},
      {R"({"origins": [)", "unexpected end of JSON input"},
      {R"({"version": 1,})", "invalid character '}' looking for beginning of object key string"},
      {"[]", "json: cannot unmarshal array into Go value of type approval.fileFormat"},
      {R"({"version": "1"})",
       "json: cannot unmarshal string into Go struct field fileFormat.version of type int"},
      {R"({"origins": {}})",
       "json: cannot unmarshal object into Go struct field fileFormat.origins of type "
       "[]approval.Entry"},
      {R"({"origins": ["https://a.example"]})",
       "json: cannot unmarshal string into Go struct field fileFormat.origins of type "
       "approval.Entry"},
      {R"({"origins": [{"origin": 5}]})",
       "json: cannot unmarshal number into Go struct field Entry.origins.origin of type string"},
      {R"({"origins": [{"source": true}]})",
       "json: cannot unmarshal bool into Go struct field Entry.origins.source of type "
       "approval.Source"},
      {with_time("5"), "Time.UnmarshalJSON: input is not a JSON string"},
      {with_time(R"("yesterday")"),
       R"(parsing time "yesterday")" + layout + R"("yesterday" as "2006")"},
      {with_time(R"("2025-01-02 10:00:00Z")"),
       R"(parsing time "2025-01-02 10:00:00Z")" + layout + R"(" 10:00:00Z" as "T")"},
      {with_time(R"("2025-01-02T10:00:00")"),
       R"(parsing time "2025-01-02T10:00:00")" + layout + R"("" as "Z07:00")"},
      {with_time(R"("2025-01-02T10:00:00+0200")"),
       R"(parsing time "2025-01-02T10:00:00+0200")" + layout + R"("+0200" as "Z07:00")"},
      {with_time(R"("2025-13-01T00:00:00Z")"),
       R"(parsing time "2025-13-01T00:00:00Z": month out of range)"},
      {with_time(R"("2025-02-29T00:00:00Z")"),
       R"(parsing time "2025-02-29T00:00:00Z": day out of range)"},
      {with_time(R"("2025-01-02T10:00:60Z")"),
       R"(parsing time "2025-01-02T10:00:60Z": second out of range)"},
      {with_time(R"("2025-01-02T10:00:00Zjunk")"),
       R"(parsing time "2025-01-02T10:00:00Zjunk": extra text: "junk")"},
      {with_time("\"t\xc3\xa9\""),
       R"(parsing time "t\xc3\xa9")" + layout + R"("t\xc3\xa9" as "2006")"},
      // A bad time fails the file even after a value of the wrong kind.
      {R"({"version": "x", "origins": [{"approved_at": "x"}]})",
       R"(parsing time "x")" + layout + R"("x" as "2006")"},
  };
  for (const auto& c : cases) {
    testing::TempDir dir;
    std::string path = dir.Write("allowed_origins.json", c.content);
    auto store = Store::New(path, {"https://env.example"});
    ASSERT_FALSE(store.ok()) << c.content;
    // Each message is wrapped twice, with "parse <path>" by loadLocked and "load allowlist" by
    // New. The environment origin does not stop New from failing.
    EXPECT_EQ(store.error().message(), "load allowlist: parse " + path + ": " + c.error)
        << c.content;
  }

  testing::TempDir dir;
  std::string folder = dir.Path("allowed_origins.json");
  // A folder at the file's path fails the read with an error other than ENOENT, so New refuses to
  // start.
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
  auto store = Store::New(folder, {});
  ASSERT_FALSE(store.ok());
  EXPECT_EQ(store.error().message(), "load allowlist: read " + folder + ": is a directory");
}

TEST(StoreTest, ReloadAdoptsTheFileAndKeepsEnvironmentEntries) {
  testing::TempDir dir;
  std::string path = dir.Path("allowed_origins.json");
  auto agent = Open(path, {"https://env.example"});
  ASSERT_TRUE(agent);
  ASSERT_FALSE(agent->Approve("https://own.example", "prompt"));

  // Its own write changes nothing on a reload.
  agent->reloadIfChanged();
  // persistLocked recorded the mtime of the agent's own write, so reloadIfChanged saw no later
  // time and returned early.
  EXPECT_TRUE(agent->IsApproved("https://own.example"));

  // Without the wait, cli's write could carry the same coarse mtime, and Later would treat the
  // file as unchanged.
  NextMtimeTick();
  auto cli = Open(path);
  ASSERT_TRUE(cli);
  // cli loaded own.example from the file, so its revoke writes the file without it.
  ASSERT_FALSE(cli->Revoke("https://own.example"));
  ASSERT_FALSE(cli->Approve("https://cli.example", "cli"));
  agent->reloadIfChanged();
  // The reload erases every non-env entry and reads the file back: own.example is gone,
  // env.example stays, and cli.example is newer.
  EXPECT_EQ(Origins(agent->List()),
            (std::vector<std::string>{"https://cli.example", "https://env.example"}));

  // A file that turned into garbage leaves only the environment entries.
  NextMtimeTick();
  dir.Write("allowed_origins.json", "{garbage");
  agent->reloadIfChanged();
  EXPECT_EQ(Origins(agent->List()), (std::vector<std::string>{"https://env.example"}));

  // Deleting the file changes nothing; the next good file is adopted.
  ASSERT_FALSE(agent->Approve("https://own.example", "prompt"));
  ASSERT_EQ(unlink(path.c_str()), 0);
  // With the file gone FileMtime fails, and the pass returns before touching any entry.
  agent->reloadIfChanged();
  EXPECT_TRUE(agent->IsApproved("https://own.example"));
  NextMtimeTick();
  // cli still holds cli.example in memory, so its write restores it beside a written env.example
  // with source "manual".
  ASSERT_FALSE(cli->Approve("https://env.example", "manual"));
  agent->reloadIfChanged();
  auto list = agent->List();
  // The file's env.example replaced the seed on load and carries the newest time, so it comes
  // first.
  ASSERT_EQ(Origins(list), (std::vector<std::string>{"https://env.example", "https://cli.example"}));
  EXPECT_EQ(list[0].Src, "manual");
}

TEST(StoreTest, WatcherPicksUpAnotherWriter) {
  testing::TempDir dir;
  std::string path = dir.Path("allowed_origins.json");
  auto agent = Open(path, {"https://env.example"});
  ASSERT_TRUE(agent);
  // A short interval lets each change arrive well within Eventually's 3 s limit.
  agent->WatchForChanges(50ms);

  auto cli = Open(path);
  ASSERT_TRUE(cli);
  ASSERT_FALSE(cli->Approve("https://cli.example", "cli"));
  EXPECT_TRUE(testing::Eventually([&] { return agent->IsApproved("https://cli.example"); }, 3s));

  NextMtimeTick();
  ASSERT_FALSE(cli->Revoke("https://cli.example"));
  EXPECT_TRUE(testing::Eventually([&] { return !agent->IsApproved("https://cli.example"); }, 3s));
  EXPECT_TRUE(agent->IsApproved("https://env.example"));

  ASSERT_FALSE(agent->Approve("https://own.example", "prompt"));
  NextMtimeTick();
  // An empty file fails to parse, so after the reload only the environment entry remains.
  dir.Write("allowed_origins.json", "");
  EXPECT_TRUE(testing::Eventually([&] { return !agent->IsApproved("https://own.example"); }, 3s));
  EXPECT_EQ(Origins(agent->List()), (std::vector<std::string>{"https://env.example"}));
}

TEST(StoreTest, WatcherStopsPromptly) {
  testing::TempDir dir;
  auto store = Open(dir.Path("allowed_origins.json"));
  ASSERT_TRUE(store);
  // Zero selects the 2 s default. StopWatching still returns at once because the wait wakes on the
  // stop request, not at the end of the interval.
  store->WatchForChanges(0ms);   // the 2 s default
  auto start = std::chrono::steady_clock::now();
  store->StopWatching();
  // watcher_ is no longer joinable after the stop, so a second watcher can start. Destroying the
  // store stops it through ~Store, well within 500 ms despite the 10 s interval.
  store->WatchForChanges(10s);
  store.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);
}

TEST(StoreTest, ConcurrentApprovalsFromThreadsAllLand) {
  testing::TempDir dir;
  std::string path = dir.Path("allowed_origins.json");
  auto store = Open(path, {"https://env.example"});
  ASSERT_TRUE(store);
  // A 1 ms watcher makes reload passes interleave with the threads' writes, all taking the same
  // lock.
  store->WatchForChanges(1ms);
  constexpr int kThreads = 8, kEach = 25;
  {
    // The jthreads join when this block ends, before the store is reset.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&store, t] {
        for (int i = 0; i < kEach; ++i) {
          std::string origin = "https://t" + std::to_string(t) + "-" + std::to_string(i) + ".example";
          EXPECT_FALSE(store->Approve(origin, "cli"));
          EXPECT_TRUE(store->IsApproved(origin));
          (void)store->List();
        }
      });
    }
  }
  store.reset();
  auto reread = Open(path);
  ASSERT_TRUE(reread);
  // Each Approve writes the whole map under mu_, so the file left by the last write holds all 200
  // approvals.
  EXPECT_EQ(reread->List().size(), size_t{kThreads * kEach});
}

TEST(StoreTest, TwoProcessesWritingNeverLeaveABrokenFile) {
  testing::TempDir dir;
  std::string path = dir.Path("conf/allowed_origins.json");
  constexpr int kEach = 40;
  std::vector<pid_t> children;
  for (int p = 0; p < 2; ++p) {
    // Each child opens its own store and approves 40 origins, exiting with 2 or 3 so an open
    // failure can be told from a write failure. _exit skips the test framework's exit handling in
    // the child.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      auto store = Store::New(path, {});
      if (!store.ok()) _exit(2);
      for (int i = 0; i < kEach; ++i) {
        std::string origin = "https://p" + std::to_string(p) + "-" + std::to_string(i) + ".example";
        if ((*store)->Approve(origin, "cli")) _exit(3);
      }
      _exit(0);
    }
    children.push_back(pid);
  }
  // Meanwhile every read of the file sees a whole one.
  for (int i = 0; i < 200; ++i) {
    // Each fresh store parses the file; torn or half-written text would make New fail here.
    auto reader = Store::New(path, {});
    ASSERT_TRUE(reader.ok()) << reader.error().message();
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }

  auto last = Open(path);
  ASSERT_TRUE(last);
  // Fewer than 80 entries may survive: each child writes its own map, which holds the other's
  // entries only as they stood when it opened.
  int from[2] = {0, 0};
  for (const auto& e : last->List()) {
    ASSERT_EQ(e.Origin.rfind("https://p", 0), 0u) << e.Origin;
    ++from[e.Origin[9] - '0'];
  }
  // The last writer's store held all of its own approvals.
  EXPECT_TRUE(from[0] == kEach || from[1] == kEach) << from[0] << " " << from[1];
  // No ".tmp" name may be left in the folder after both children finish.
  for (const auto& f : std::filesystem::directory_iterator(dir.Path("conf"))) {
    EXPECT_EQ(f.path().string().find(".tmp"), std::string::npos) << f.path();
  }
}

}  // namespace
}  // namespace orvn::approval
