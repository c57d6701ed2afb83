/*
 * Checks offset rewriting and the offset store against exact expected bytes. Apply cases cover
 * label homes that are shifted, a label home inserted after each start when none parses, and
 * inputs left alone, and a multi-megabyte job is checked for the same results. Store tests pin
 * down the JSON layout, folder and file modes, what loading accepts or rejects with its exact
 * error text, and that a failed save still keeps the change in memory. ModeOf and Open turn a
 * failed stat or a failed New into a test failure rather than a crash.
 */
#include "internal/offsets/store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "tests/support/temp_dir.h"
#include "tests/support/unprivileged.h"

namespace orvn::offsets {
namespace {

// Keeps only the permission, set-id and sticky bits, so 0700 compares without the file-type bits;
// a failed stat records a failure and yields 0 from the zeroed struct.
mode_t ModeOf(const std::string& path) {
  struct stat st{};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Records the error text as a failure and returns nullptr, so callers stop at ASSERT_TRUE(store)
// instead of dereferencing.
std::unique_ptr<Store> Open(const std::string& path) {
  auto store = Store::New(path);
  EXPECT_TRUE(store.ok()) << (store.ok() ? "" : store.error().message());
  return store.ok() ? std::move(store).value() : nullptr;
}

// ---- Apply ----

TEST(ApplyTest, RewritesOrInsertsLabelHome) {
  struct Case {
    const char* name;
    std::string in;
    Offset off;
    std::string out;
  };
  // Outputs are traced by hand: in "white space dropped", 30 + (-8) = 22 and 40 + 0 = 40, written
  // back with no blanks. A parameter that fails to parse (lone number, empty, lower-case command,
  // bare minus, vertical tab, overflow) counts as no label home, so unless another one in the job
  // parses, ^LH with the offset is inserted after ^XA and the text is left alone. In "failed ^LH
  // then a real one", the first ^LH is followed by ^, so scanning moves on and the second becomes
  // 2,3.
  const Case cases[] = {
      {"shifts existing", "^XA^LH0,0^FO50,50^FDA^FS^XZ", {10, 20},
       "^XA^LH10,20^FO50,50^FDA^FS^XZ"},
      {"white space dropped", "^XA^LH 30 , 40^FO1,1^XZ", {-8, 0}, "^XA^LH22,40^FO1,1^XZ"},
      {"every white space kind", "^XA^LH\t\n\f\r 1\r\n,\f-2^XZ", {1, 1}, "^XA^LH2,-1^XZ"},
      {"negative numbers", "^XA^LH-5,-5^XZ", {1, 1}, "^XA^LH-4,-4^XZ"},
      {"every match shifted", "^XA^LH1,2^XZ^XA^LH3,4^XZ", {10, 10},
       "^XA^LH11,12^XZ^XA^LH13,14^XZ"},
      {"leading zeros read as decimal", "^XA^LH007,010^XZ", {1, 1}, "^XA^LH8,11^XZ"},
      {"inserted after each start", "^XA^FO10,10^FDA^FS^XZ^XA^FO10,10^FDB^FS^XZ", {5, -3},
       "^XA^LH5,-3^FO10,10^FDA^FS^XZ^XA^LH5,-3^FO10,10^FDB^FS^XZ"},
      {"one label home decides for the job", "^XA^LH0,0^FDA^XZ^XA^FDB^XZ", {5, 5},
       "^XA^LH5,5^FDA^XZ^XA^FDB^XZ"},
      {"lone number is no label home", "^XA^LH10^XZ", {1, 1}, "^XA^LH1,1^LH10^XZ"},
      {"empty parameter", "^XA^LH,5^XZ", {1, 1}, "^XA^LH1,1^LH,5^XZ"},
      {"lower case command", "^XA^lh1,2^XZ", {1, 1}, "^XA^LH1,1^lh1,2^XZ"},
      {"minus without digits", "^XA^LH-,5^XZ", {1, 1}, "^XA^LH1,1^LH-,5^XZ"},
      {"vertical tab is not white space", "^XA^LH\v1,2^XZ", {1, 1}, "^XA^LH1,1^LH\v1,2^XZ"},
      {"failed ^LH then a real one", "^XA^LH^LH1,2^XZ", {1, 1}, "^XA^LH^LH2,3^XZ"},
      {"start alone", "^XA", {3, 4}, "^XA^LH3,4"},
      {"leading line feed", "\n^XA^FDA^XZ", {5, 5}, "\n^XA^LH5,5^FDA^XZ"},
      {"tilde command first", "~SD15^XA^FDA^XZ", {5, 5}, "~SD15^XA^FDA^XZ"},
      {"lower case start", "^xa^FDA^XZ", {5, 5}, "^xa^FDA^XZ"},
      {"byte-order mark", "\xEF\xBB\xBF^XA^FDA^XZ", {5, 5}, "\xEF\xBB\xBF^XA^FDA^XZ"},
      {"form feed is not a leading blank", "\f^XA^XZ", {5, 5}, "\f^XA^XZ"},
      {"too short", "^X", {5, 5}, "^X"},
      {"zero offset", "^XA^LH0,0^XZ", {0, 0}, "^XA^LH0,0^XZ"},
      {"largest number fits", "^XA^LH9223372036854775806,-9223372036854775808^XZ", {1, 0},
       "^XA^LH9223372036854775807,-9223372036854775808^XZ"},
      // A number beyond 64 bits is no label home: the job gets one inserted.
      {"overflowing number", "^XA^LH9223372036854775808,0^XZ", {1, 1},
       "^XA^LH1,1^LH9223372036854775808,0^XZ"},
      {"overflowing negative", "^XA^LH0,-9223372036854775809^XZ", {1, 1},
       "^XA^LH1,1^LH0,-9223372036854775809^XZ"},
      {"sum wraps around", "^XA^LH9223372036854775807,0^XZ", {1, 0},
       "^XA^LH-9223372036854775808,0^XZ"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Apply(c.in, c.off), c.out) << c.name;
  }
}

TEST(ApplyTest, CopesWithMultiMegabyteJobs) {
  // Many labels, each with a label home buried in blanks, and a long run of
  // blanks that a backtracking matcher would struggle with.
  std::string label = "^XA^LH 10 ,\t20^FO50,50^GFA,4,4,1,FFFFFFFF^FS^XZ\n";
  std::string job;
  std::string want;
  // Whole labels are appended until the job passes 6 MiB; each expected copy holds 10+1 and 20+2.
  while (job.size() < 6 * 1024 * 1024) {
    job += label;
    want += "^XA^LH11,22^FO50,50^GFA,4,4,1,FFFFFFFF^FS^XZ\n";
  }
  // The tail has no comma, so it is no label home; because earlier labels already hold valid ones,
  // nothing is inserted and the tail comes back byte for byte.
  std::string tail = "^XA^LH" + std::string(2 * 1024 * 1024, ' ') + "5^XZ";
  job += tail;
  want += tail;
  EXPECT_EQ(Apply(job, {1, 2}), want);

  std::string plain = "^XA" + std::string(8 * 1024 * 1024, 'F') + "^XZ";
  std::string shifted = Apply(plain, {1, 2});
  // The result is 6 bytes longer, which is exactly the inserted "^LH1,2", the only change to a job
  // that has no label home.
  EXPECT_EQ(shifted.size(), plain.size() + 6);
  EXPECT_EQ(shifted.substr(0, 12), "^XA^LH1,2FFF");
}

// ---- Store ----

TEST(StoreTest, FileFormsAreByteExact) {
  testing::TempDir dir;
  std::string path = dir.Path("cfg/sub/print-offsets.json");
  // Under umask 022 a plain create would give 0755 folders and a 0644 file, so the 0700 and 0600
  // checked below come from the store; the old mask is restored once the writes are done.
  mode_t old = umask(022);
  auto store = Open(path);
  ASSERT_TRUE(store);
  EXPECT_FALSE(std::filesystem::exists(dir.Path("cfg")));   // New touches nothing

  ASSERT_FALSE(store->Set("b", {3, 4}));
  // These are set in reverse key order, yet the file still lists "a" before "b".
  ASSERT_FALSE(store->Set("a", {1, 2}));
  umask(old);
  EXPECT_EQ(dir.Read("cfg/sub/print-offsets.json"),
            "{\n"
            "  \"a\": {\n"
            "    \"x_dots\": 1,\n"
            "    \"y_dots\": 2\n"
            "  },\n"
            "  \"b\": {\n"
            "    \"x_dots\": 3,\n"
            "    \"y_dots\": 4\n"
            "  }\n"
            "}");
  EXPECT_EQ(ModeOf(dir.Path("cfg")), 0700u);
  EXPECT_EQ(ModeOf(dir.Path("cfg/sub")), 0700u);
  EXPECT_EQ(ModeOf(path), 0600u);

  // Zeroing both entries deletes them, which leaves "{}" in the file rather than removing it.
  ASSERT_FALSE(store->Set("a", {0, 0}));
  ASSERT_FALSE(store->Set("b", {0, 0}));
  EXPECT_EQ(dir.Read("cfg/sub/print-offsets.json"), "{}");
  EXPECT_EQ(store->Get("a").XDots, 0);

  // Byte order of the names, escaped markup, the empty UID as a key, and
  // (0, 7) kept: only both fields at zero mean no offset.
  ASSERT_FALSE(store->Set("net:192.168.1.20:9100", {10, -5}));
  ASSERT_FALSE(store->Set("Z<&>", {0, 7}));
  ASSERT_FALSE(store->Set("", {-1, -1}));
  EXPECT_EQ(dir.Read("cfg/sub/print-offsets.json"),
            "{\n"
            "  \"\": {\n    \"x_dots\": -1,\n    \"y_dots\": -1\n  },\n"
            "  \"Z\\u003c\\u0026\\u003e\": {\n    \"x_dots\": 0,\n    \"y_dots\": 7\n  },\n"
            "  \"net:192.168.1.20:9100\": {\n    \"x_dots\": 10,\n    \"y_dots\": -5\n  }\n"
            "}");

  // A fresh store decodes the escapes, so Get with the raw key finds the entry.
  auto reopened = Open(path);
  ASSERT_TRUE(reopened);
  EXPECT_EQ(reopened->Get("net:192.168.1.20:9100").YDots, -5);
  EXPECT_EQ(reopened->Get("Z<&>").YDots, 7);
  EXPECT_EQ(reopened->Get("").XDots, -1);
  EXPECT_TRUE(reopened->Get("never set").IsZero());
}

// A zero Set for a UID that was never stored still saves, so the file exists afterwards.
TEST(StoreTest, SettingZeroWithoutEntryStillWritesFile) {
  testing::TempDir dir;
  auto store = Open(dir.Path("print-offsets.json"));
  ASSERT_TRUE(store);
  ASSERT_FALSE(store->Set("u", {0, 0}));
  EXPECT_EQ(dir.Read("print-offsets.json"), "{}");
}

TEST(StoreTest, ZeroEntriesFromFileStayUntilSet) {
  testing::TempDir dir;
  // A null value decodes as a zero offset; both zero entries stay in memory and are written as 0,0
  // on the next save, until a zero Set removes one of them.
  std::string path = dir.Write("o.json", R"({"z": {"x_dots": 0, "y_dots": 0}, "n": null})");
  auto store = Open(path);
  ASSERT_TRUE(store);
  ASSERT_FALSE(store->Set("a", {1, 1}));
  std::string text = dir.Read("o.json");
  EXPECT_NE(text.find("\"n\": {\n    \"x_dots\": 0"), std::string::npos) << text;
  EXPECT_NE(text.find("\"z\": {\n    \"x_dots\": 0"), std::string::npos) << text;
  ASSERT_FALSE(store->Set("z", {0, 0}));
  EXPECT_EQ(dir.Read("o.json").find("\"z\""), std::string::npos);
}

TEST(StoreTest, LoadRules) {
  struct Case {
    const char* content;
    std::string error;   // after "parse PATH: "; empty for success
  };
  // Blank, whitespace-only and null contents open an empty store; each error case checks the full
  // text after "parse PATH: ", including a number one past the int64 range.
  const Case cases[] = {
      {"", ""},
      {" \n\t\r\n ", ""},
      {"null", ""},
      {" null\n", ""},
      {"{}", ""},
      {"[]", "json: cannot unmarshal array into Go value of type map[string]offsets.Offset"},
      {R"({"u": {"x_dots": 1.5}})",
       "json: cannot unmarshal number 1.5 into Go struct field Offset.x_dots of type int64"},
      {R"({"u": {"y_dots": "3"}})",
       "json: cannot unmarshal string into Go struct field Offset.y_dots of type int64"},
      {R"({"u": {"x_dots": 9223372036854775808}})",
       "json: cannot unmarshal number 9223372036854775808 into Go struct field Offset.x_dots "
       "of type int64"},
      {R"({"u": "x"})", "json: cannot unmarshal string into Go value of type offsets.Offset"},
      {R"({"u": 5})", "json: cannot unmarshal number into Go value of type offsets.Offset"},
      {"{", "unexpected end of JSON input"},
      {"{} x", "invalid character 'x' after top-level value"},
  };
  testing::TempDir dir;
  for (const auto& c : cases) {
    std::string path = dir.Write("o.json", c.content);
    auto store = Store::New(path);
    if (c.error.empty()) {
      EXPECT_TRUE(store.ok()) << c.content;
      if (store.ok()) {
        EXPECT_TRUE((*store)->Get("u").IsZero());
      }
    } else {
      ASSERT_FALSE(store.ok()) << c.content;
      EXPECT_EQ(store.error().message(), "parse " + path + ": " + c.error) << c.content;
    }
  }

  // Keys of a value are matched without regard to case; others are ignored.
  std::string path =
      dir.Write("o.json", R"({"A": {"X_Dots": 4, "extra": "x"}, "B": {"y_dots": -2}})");
  // Member names inside an entry match without regard to case and unknown members are skipped,
  // while the UID keys themselves are compared exactly.
  auto store = Open(path);
  ASSERT_TRUE(store);
  EXPECT_EQ(store->Get("A").XDots, 4);
  EXPECT_EQ(store->Get("A").YDots, 0);
  EXPECT_EQ(store->Get("B").YDots, -2);
  EXPECT_TRUE(store->Get("a").IsZero());   // UIDs are exact

  auto missing = Store::New(dir.Path("absent.json"));
  EXPECT_TRUE(missing.ok());

  // A folder at the path makes reading fail, reported under the "read PATH" prefix with the
  // system's reason.
  std::filesystem::create_directory(dir.Path("folder.json"));
  auto unreadable = Store::New(dir.Path("folder.json"));
  ASSERT_FALSE(unreadable.ok());
  EXPECT_EQ(unreadable.error().message(), "read " + dir.Path("folder.json") + ": read " +
                                              dir.Path("folder.json") + ": is a directory");
}

TEST(StoreTest, FailedSaveKeepsChangeInMemory) {
  testing::TempDir dir;
  auto store = Open(dir.Path("blocker/print-offsets.json"));
  ASSERT_TRUE(store);
  // The blocking file is written only after New, so opening succeeds and the save then fails while
  // making the folder.
  dir.Write("blocker", "a file where the folder should be");
  Err err = store->Set("u", {7, 8});
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message(), "mkdir " + dir.Path("blocker") + ": mkdir " + dir.Path("blocker") +
                                ": not a directory");
  // The save error is returned, yet Get still sees the new value.
  EXPECT_EQ(store->Get("u").XDots, 7);
  EXPECT_EQ(store->Get("u").YDots, 8);
}

TEST(StoreTest, RenameFailureNamesBothPaths) {
  testing::TempDir dir;
  std::string path = dir.Path("print-offsets.json");
  auto store = Open(path);
  ASSERT_TRUE(store);
  // A folder with something in it cannot be replaced by a file.
  std::filesystem::create_directory(path);
  dir.Write("print-offsets.json/keep", "x");
  Err err = store->Set("u", {1, 1});
  ASSERT_TRUE(err);
  const std::string& msg = err->message();
  std::string tmp_head = path + ".tmp.";
  // The temporary name is the path plus ".tmp." and a varying tail, so it is cut from the message:
  // it starts after the 7 bytes of "rename " and runs to the next space.
  ASSERT_TRUE(msg.starts_with("rename " + tmp_head)) << msg;
  std::string tmp = msg.substr(7, msg.find(' ', 7) - 7);
  EXPECT_EQ(msg, "rename " + tmp + " \u2192 " + path + ": rename " + tmp + " " + path +
                     ": is a directory");
  EXPECT_FALSE(std::filesystem::exists(tmp));
  EXPECT_EQ(store->Get("u").XDots, 1);
}

// Writing into a folder the process may not write to, as an unprivileged user.
TEST(StoreTest, ReadOnlyFolderFailsTheWrite) {
  testing::TempDir dir;
  // The temp folder is set to 0755 so the unprivileged user can reach ro, whose 0555 mode forbids
  // creating files in it.
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  std::string ro = dir.Path("ro");
  ASSERT_EQ(mkdir(ro.c_str(), 0555), 0);
  std::string path = ro + "/print-offsets.json";
  auto store = Open(path);
  ASSERT_TRUE(store);

  // The failed write, and the change kept in memory all the same.
  Expected<std::string> report = testing::RunUnprivileged([&] {
    Err err = store->Set("u", {2, 3});
    return (err ? err->message() : "no error") + "; XDots " + std::to_string(store->Get("u").XDots);
  });
  // When the test cannot switch user, RunUnprivileged returns an error and the test is skipped
  // rather than failed.
  if (!report) GTEST_SKIP() << report.error().message();
  // The failing step is the open of "path.tmp", Get still reports XDots 2, and no final file
  // appears.
  EXPECT_EQ(*report,
            "write " + path + ".tmp: open " + path + ".tmp: permission denied; XDots 2");
  EXPECT_FALSE(std::filesystem::exists(path));
}

}  // namespace
}  // namespace orvn::offsets
