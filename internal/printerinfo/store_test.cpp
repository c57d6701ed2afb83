/*
 * Exercises the printer-info store end to end in a temporary folder. It covers missing, blank,
 * malformed and unreadable files, the exact bytes and modes of what is saved, how each setter
 * treats zero values and timestamps, failures at each save step, and concurrent setters. Open
 * turns a failed New into a test failure and a nullptr, and Stamp formats a time the way the store
 * writes it. SameInstant compares only seconds and nanoseconds, so a time read back from the file
 * can match one held in memory whatever its zone fields.
 */
#include "internal/printerinfo/store.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/temp_dir.h"
#include "tests/support/unprivileged.h"

namespace orvn::printerinfo {
namespace {

using orvn::testing::TempDir;

std::unique_ptr<Store> Open(const std::string& path) {
  auto store = Store::New(path);
  if (!store) ADD_FAILURE() << "New(" << path << "): " << store.error().message();
  return store ? std::move(*store) : nullptr;
}

std::string Stamp(const Timestamp& t) { return FormatRFC3339(t); }

bool SameInstant(const Timestamp& a, const Timestamp& b) {
  return a.seconds == b.seconds && a.nanos == b.nanos;
}

// Yields 0 when stat fails, and no expected mode equals 0, so a missing path fails the comparison.
mode_t ModeOf(const std::string& path) {
  struct stat st{};
  if (stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

TEST(PrinterInfo, MissingFileOpensEmptyAndIsMadeByTheFirstChange) {
  TempDir tmp;
  const std::string path = tmp.Path("conf/orvn/printer-info.json");
  auto store = Open(path);
  ASSERT_TRUE(store);
  auto [info, found] = store->Get("usb:ZBR1");
  EXPECT_FALSE(found);
  EXPECT_EQ(info.UID, "");
  EXPECT_EQ(info.DPI, 0);
  EXPECT_TRUE(info.LastQualitySetAt.IsZero());
  // Opening alone creates no folder; the first setter makes both folder levels 0700 and the file
  // 0600.
  EXPECT_FALSE(std::filesystem::exists(tmp.Path("conf")));

  ASSERT_FALSE(store->SetDims("usb:ZBR1", 203, 832, 1218));
  EXPECT_EQ(ModeOf(tmp.Path("conf")), 0700u);
  EXPECT_EQ(ModeOf(tmp.Path("conf/orvn")), 0700u);
  EXPECT_EQ(ModeOf(path), 0600u);
}

TEST(PrinterInfo, SetDimsZeroValuesKeepWhatWasStored) {
  TempDir tmp;
  auto store = Open(tmp.Path("printer-info.json"));
  ASSERT_TRUE(store);

  // All-zero values still create the entry and stamp the probe time, so the file holds only uid
  // and last_dims_probed_at.
  ASSERT_FALSE(store->SetDims("new", 0, 0, 0));
  auto [fresh, found] = store->Get("new");
  ASSERT_TRUE(found);
  EXPECT_EQ(tmp.Read("printer-info.json"),
            "{\n  \"new\": {\n    \"uid\": \"new\",\n    \"last_dims_probed_at\": \"" +
                Stamp(fresh.LastDimsProbedAt) + "\"\n  }\n}");

  ASSERT_FALSE(store->SetDims("p", 203, 832, 1218));
  Timestamp first = store->Get("p").first.LastDimsProbedAt;
  // Only the non-zero DPI replaces the stored value: 832 and 1218 stay, and the probe time does
  // not move backward.
  ASSERT_FALSE(store->SetDims("p", 300, 0, 0));
  Info p = store->Get("p").first;
  EXPECT_EQ(p.DPI, 300);
  EXPECT_EQ(p.HeadWidthDots, 832u);
  EXPECT_EQ(p.LabelLengthDots, 1218u);
  EXPECT_FALSE(p.LastDimsProbedAt.Before(first));
  EXPECT_TRUE(p.LastQualitySetAt.IsZero());
}

TEST(PrinterInfo, SetQualityStoresZerosAndStillMarksQualityKnown) {
  TempDir tmp;
  auto store = Open(tmp.Path("printer-info.json"));
  ASSERT_TRUE(store);
  ASSERT_FALSE(store->SetQuality("p", 6, 15));
  // Speed and darkness 0 are stored and, being zero, drop out of the file; the quality stamp alone
  // shows that quality was set.
  ASSERT_FALSE(store->SetQuality("p", 0, 0));
  Info p = store->Get("p").first;
  EXPECT_EQ(p.Speed, 0);
  EXPECT_EQ(p.Darkness, 0);
  EXPECT_FALSE(p.LastQualitySetAt.IsZero());
  EXPECT_EQ(tmp.Read("printer-info.json"),
            "{\n  \"p\": {\n    \"uid\": \"p\",\n    \"last_quality_set_at\": \"" +
                Stamp(p.LastQualitySetAt) + "\"\n  }\n}");

  // Read back from the file, the quality still counts as known.
  auto reopened = Open(tmp.Path("printer-info.json"));
  ASSERT_TRUE(reopened);
  // The reopened store holds the same instant, so a quality set to zeros is still known after
  // reading the file again.
  EXPECT_TRUE(SameInstant(reopened->Get("p").first.LastQualitySetAt, p.LastQualitySetAt));
}

TEST(PrinterInfo, FileListsPrintersInByteOrderWithTheirKeysInFieldOrder) {
  TempDir tmp;
  const std::string path = tmp.Path("printer-info.json");
  auto store = Open(path);
  ASSERT_TRUE(store);
  // The setters run out of both key order and field order, yet the file lists entries in byte
  // order and members in Info's field order. The escaped "B<&>" comes before "a", and the two-byte
  // accented name comes last.
  ASSERT_FALSE(store->SetQuality("b", 4, 15));
  ASSERT_FALSE(store->SetDims("b", 203, 832, 1218));
  ASSERT_FALSE(store->MarkCalibrated("b"));
  ASSERT_FALSE(store->MarkCalibrated("a"));
  ASSERT_FALSE(store->SetDims("B<&>", 600, 0, 0));
  ASSERT_FALSE(store->SetQuality("\xc3\xa9", 2, 0));

  Info a = store->Get("a").first, b = store->Get("b").first;
  Info upper = store->Get("B<&>").first, accented = store->Get("\xc3\xa9").first;
  EXPECT_EQ(tmp.Read("printer-info.json"),
            "{\n"
            "  \"B\\u003c\\u0026\\u003e\": {\n"
            "    \"uid\": \"B\\u003c\\u0026\\u003e\",\n"
            "    \"dpi\": 600,\n"
            "    \"last_dims_probed_at\": \"" + Stamp(upper.LastDimsProbedAt) + "\"\n"
            "  },\n"
            "  \"a\": {\n"
            "    \"uid\": \"a\",\n"
            "    \"last_calibrated_at\": \"" + Stamp(a.LastCalibratedAt) + "\"\n"
            "  },\n"
            "  \"b\": {\n"
            "    \"uid\": \"b\",\n"
            "    \"dpi\": 203,\n"
            "    \"head_width_dots\": 832,\n"
            "    \"label_length_dots\": 1218,\n"
            "    \"speed\": 4,\n"
            "    \"darkness\": 15,\n"
            "    \"last_calibrated_at\": \"" + Stamp(b.LastCalibratedAt) + "\",\n"
            "    \"last_quality_set_at\": \"" + Stamp(b.LastQualitySetAt) + "\",\n"
            "    \"last_dims_probed_at\": \"" + Stamp(b.LastDimsProbedAt) + "\"\n"
            "  },\n"
            "  \"\xc3\xa9\": {\n"
            "    \"uid\": \"\xc3\xa9\",\n"
            "    \"speed\": 2,\n"
            "    \"last_quality_set_at\": \"" + Stamp(accented.LastQualitySetAt) + "\"\n"
            "  }\n"
            "}");
}

TEST(PrinterInfo, StampsTheCurrentTimeInUtc) {
  TempDir tmp;
  auto store = Open(tmp.Path("printer-info.json"));
  ASSERT_TRUE(store);
  // The stamp must fall between two NowUTC readings taken around the call, carry the UTC flag and
  // format with a trailing Z.
  Timestamp before = NowUTC();
  ASSERT_FALSE(store->MarkCalibrated("p"));
  Timestamp after = NowUTC();
  Timestamp t = store->Get("p").first.LastCalibratedAt;
  EXPECT_FALSE(t.Before(before));
  EXPECT_FALSE(after.Before(t));
  EXPECT_TRUE(t.utc);
  EXPECT_EQ(Stamp(t).back(), 'Z');

  auto reopened = Open(tmp.Path("printer-info.json"));
  ASSERT_TRUE(reopened);
  EXPECT_TRUE(SameInstant(reopened->Get("p").first.LastCalibratedAt, t));
}

TEST(PrinterInfo, ReadsEntriesAndWritesThemBackNormalised) {
  TempDir tmp;
  // Mixed-case member names, a null darkness, an unknown member, a fractional second and a +02:00
  // zone; "other" has its own uid and "empty" is null.
  const std::string path = tmp.Write("printer-info.json",
      "{\n"
      "  \"noid\": {\"DPI\": 203, \"Speed\": 4, \"darkness\": null, \"extra\": [1, 2],\n"
      "            \"Last_Calibrated_At\": \"2024-05-06T17:40:33.500Z\"},\n"
      "  \"other\": {\"uid\": \"renamed\", \"last_dims_probed_at\": \"2024-05-06T19:40:33.5+02:00\",\n"
      "             \"head_width_dots\": 4294967295, \"label_length_dots\": 0},\n"
      "  \"empty\": null\n"
      "}\n");
  auto store = Open(path);
  ASSERT_TRUE(store);

  auto [noid, found] = store->Get("noid");
  ASSERT_TRUE(found);
  EXPECT_EQ(noid.UID, "noid");
  EXPECT_EQ(noid.DPI, 203);
  EXPECT_EQ(noid.Speed, 4);
  EXPECT_EQ(noid.Darkness, 0);
  EXPECT_TRUE(noid.LastQualitySetAt.IsZero());
  // The entry stays under its file key "other" even though its uid is "renamed".
  EXPECT_EQ(store->Get("other").first.UID, "renamed");
  EXPECT_FALSE(store->Get("renamed").second);
  EXPECT_EQ(store->Get("empty").first.UID, "empty");

  ASSERT_FALSE(store->MarkCalibrated("x"));
  std::string written = tmp.Read("printer-info.json");
  Timestamp x = store->Get("x").first.LastCalibratedAt;
  // On save, the fraction .500 becomes .5, 19:40:33.5+02:00 becomes 17:40:33.5Z, zero numbers
  // vanish and "empty" gains its uid.
  EXPECT_EQ(written,
            "{\n"
            "  \"empty\": {\n"
            "    \"uid\": \"empty\"\n"
            "  },\n"
            "  \"noid\": {\n"
            "    \"uid\": \"noid\",\n"
            "    \"dpi\": 203,\n"
            "    \"speed\": 4,\n"
            "    \"last_calibrated_at\": \"2024-05-06T17:40:33.5Z\"\n"
            "  },\n"
            "  \"other\": {\n"
            "    \"uid\": \"renamed\",\n"
            "    \"head_width_dots\": 4294967295,\n"
            "    \"last_dims_probed_at\": \"2024-05-06T17:40:33.5Z\"\n"
            "  },\n"
            "  \"x\": {\n"
            "    \"uid\": \"x\",\n"
            "    \"last_calibrated_at\": \"" + Stamp(x) + "\"\n"
            "  }\n"
            "}");
}

TEST(PrinterInfo, BlankOrNullFileOpensEmpty) {
  // Each blank or null content opens with no entries and still accepts a change.
  for (const char* content : {"", "  \n\t ", "null", " null\n"}) {
    SCOPED_TRACE(::testing::Message() << "content " << ::testing::PrintToString(content));
    TempDir tmp;
    auto store = Open(tmp.Write("printer-info.json", content));
    ASSERT_TRUE(store);
    EXPECT_FALSE(store->Get("").second);
    ASSERT_FALSE(store->MarkCalibrated("a"));
    EXPECT_EQ(store->Get("a").first.UID, "a");
  }
}

TEST(PrinterInfo, MalformedFileFailsToOpen) {
  struct Case {
    const char* content;
    const char* error;   // after "parse PATH: "
  };
  // The time cases follow the parse order. "yesterday" fails at the year, and a blank where T
  // belongs is reported with the rest from the blank on. A missing zone reports an empty rest, and
  // then come the month, day and trailing-text checks; 2023 is not a leap year, so February 29 is
  // out of range.
  const Case cases[] = {
      {"{\"a\": {\"dpi\": 70000}}",
       "json: cannot unmarshal number 70000 into Go struct field Info.dpi of type uint16"},
      {"{\"a\": {\"dpi\": -1}}",
       "json: cannot unmarshal number -1 into Go struct field Info.dpi of type uint16"},
      {"{\"a\": {\"speed\": 256}}",
       "json: cannot unmarshal number 256 into Go struct field Info.speed of type uint8"},
      {"{\"a\": {\"head_width_dots\": 4294967296}}",
       "json: cannot unmarshal number 4294967296 into Go struct field Info.head_width_dots of "
       "type uint32"},
      {"{\"a\": {\"label_length_dots\": 1.5}}",
       "json: cannot unmarshal number 1.5 into Go struct field Info.label_length_dots of type "
       "uint32"},
      {"{\"a\": {\"darkness\": \"5\"}}",
       "json: cannot unmarshal string into Go struct field Info.darkness of type uint8"},
      {"{\"a\": {\"uid\": 5}}",
       "json: cannot unmarshal number into Go struct field Info.uid of type string"},
      {"{\"a\": {\"last_calibrated_at\": 12}}", "Time.UnmarshalJSON: input is not a JSON string"},
      {"{\"a\": {\"last_calibrated_at\": \"yesterday\"}}",
       "parsing time \"yesterday\" as \"2006-01-02T15:04:05Z07:00\": cannot parse \"yesterday\" "
       "as \"2006\""},
      {"{\"a\": {\"last_quality_set_at\": \"2024-05-06 17:40:33Z\"}}",
       "parsing time \"2024-05-06 17:40:33Z\" as \"2006-01-02T15:04:05Z07:00\": cannot parse "
       "\" 17:40:33Z\" as \"T\""},
      {"{\"a\": {\"last_dims_probed_at\": \"2024-05-06T17:40:33\"}}",
       "parsing time \"2024-05-06T17:40:33\" as \"2006-01-02T15:04:05Z07:00\": cannot parse \"\" "
       "as \"Z07:00\""},
      {"{\"a\": {\"last_dims_probed_at\": \"2024-13-06T17:40:33Z\"}}",
       "parsing time \"2024-13-06T17:40:33Z\": month out of range"},
      {"{\"a\": {\"last_dims_probed_at\": \"2023-02-29T17:40:33Z\"}}",
       "parsing time \"2023-02-29T17:40:33Z\": day out of range"},
      {"{\"a\": {\"last_dims_probed_at\": \"2024-05-06T17:40:33Zmore\"}}",
       "parsing time \"2024-05-06T17:40:33Zmore\": extra text: \"more\""},
      {"{\"a\": \"x\"}", "json: cannot unmarshal string into Go value of type printerinfo.Info"},
      {"[]", "json: cannot unmarshal array into Go value of type map[string]printerinfo.Info"},
      {"{\"a\": {", "unexpected end of JSON input"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    TempDir tmp;
    const std::string path = tmp.Write("printer-info.json", c.content);
    auto store = Store::New(path);
    ASSERT_FALSE(store);
    EXPECT_EQ(store.error().message(), "parse " + path + ": " + c.error);
  }
}

TEST(PrinterInfo, UnreadableFileFailsToOpen) {
  TempDir tmp;
  const std::string path = tmp.Path("printer-info.json");
  ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
  auto store = Store::New(path);
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error().message(), "read " + path + ": read " + path + ": is a directory");
  // sys_errno carries the system error number through the wrapped message.
  EXPECT_EQ(store.error().sys_errno(), EISDIR);
}

TEST(PrinterInfo, FailedWriteKeepsTheChangeInMemory) {
  TempDir tmp;
  // The parent is set to 0755 so the unprivileged user can reach ro, and ro becomes 0555 only
  // after the file is written in it, so the temporary file cannot be created.
  ASSERT_EQ(chmod(tmp.path().c_str(), 0755), 0);
  const std::string dir = tmp.Path("ro");
  ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
  const std::string path = tmp.Write("ro/printer-info.json", "{\"p\": {\"speed\": 6}}");
  ASSERT_EQ(chmod(dir.c_str(), 0555), 0);
  auto store = Open(path);
  ASSERT_TRUE(store);

  // The failed write, and the change kept in memory all the same.
  Expected<std::string> report = orvn::testing::RunUnprivileged([&] {
    Err err = store->SetQuality("p", 2, 20);
    std::string text = err ? err->message() + " (errno " + std::to_string(err->sys_errno()) + ")"
                           : "no error";
    auto [p, found] = store->Get("p");
    if (!found) return text + "; not found";
    return text + "; speed " + std::to_string(p.Speed) + ", darkness " +
           std::to_string(p.Darkness) + (p.LastQualitySetAt.IsZero() ? ", never set" : ", set");
  });
  // The test is skipped, not failed, when the lambda cannot be run as another user.
  if (!report) GTEST_SKIP() << report.error().message();
  const std::string tmp_path = path + ".tmp";
  // The error names the open of "path.tmp"; memory holds speed 2, darkness 20 and a set stamp,
  // while the file on disk keeps its old content.
  EXPECT_EQ(*report, "write " + tmp_path + ": open " + tmp_path + ": permission denied (errno " +
                         std::to_string(EACCES) + "); speed 2, darkness 20, set");
  EXPECT_EQ(tmp.Read("ro/printer-info.json"), "{\"p\": {\"speed\": 6}}");
}

TEST(PrinterInfo, FailedSaveStepsAreNamedAndKeepTheChange) {
  TempDir tmp;
  {
    // The folder cannot be made: a plain file has taken its parent's place.
    const std::string path = tmp.Path("file/sub/printer-info.json");
    auto store = Open(path);
    ASSERT_TRUE(store);
    // The plain file "file" is made after New, so save must create file/sub and fails one level
    // up. The outer message names file/sub and the inner one names file.
    tmp.Write("file", "");
    Err err = store->SetDims("p", 203, 0, 0);
    ASSERT_TRUE(err);
    EXPECT_EQ(err->message(), "mkdir " + tmp.Path("file/sub") + ": mkdir " + tmp.Path("file") +
                                  ": not a directory");
    EXPECT_EQ(store->Get("p").first.DPI, 203);
  }
  {
    // The rename fails: a folder has taken the file's place since the start.
    const std::string path = tmp.Path("printer-info.json");
    auto store = Open(path);
    ASSERT_TRUE(store);
    // A non-empty folder now stands at the file path, so renaming the temporary file over it
    // fails.
    ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
    tmp.Write("printer-info.json/keep", "x");
    Err err = store->MarkCalibrated("p");
    ASSERT_TRUE(err);
    const std::string& msg = err->message();
    const std::string head = "rename " + path + ".tmp.";
    ASSERT_EQ(msg.rfind(head, 0), 0u) << msg;
    // The temporary name ends in a varying tail, so it is taken from the message between the 7
    // bytes of "rename " and the next space.
    const std::string tmp_path = msg.substr(7, msg.find(' ', 7) - 7);
    EXPECT_EQ(msg, "rename " + tmp_path + " \u2192 " + path + ": rename " + tmp_path + " " + path +
                       ": " + ErrnoText(err->sys_errno()));
    // The temporary file is gone after the failed rename, and the stamp is still in memory.
    EXPECT_FALSE(std::filesystem::exists(tmp_path));
    EXPECT_FALSE(store->Get("p").first.LastCalibratedAt.IsZero());
  }
}

TEST(PrinterInfo, ConcurrentChangesLeaveAFileThatMatchesMemory) {
  TempDir tmp;
  const std::string path = tmp.Path("printer-info.json");
  auto store = Open(path);
  ASSERT_TRUE(store);
  std::vector<std::thread> threads;
  // Four threads each set their own UID 25 times and all of them update "shared", with Get calls
  // running alongside the setters.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&store, t] {
      const std::string own = "usb:" + std::to_string(t);
      for (int i = 1; i <= 25; ++i) {
        EXPECT_FALSE(store->SetDims(own, static_cast<uint16_t>(i), static_cast<uint32_t>(t), 0));
        EXPECT_FALSE(store->SetQuality("shared", static_cast<uint8_t>(t), static_cast<uint8_t>(i)));
        EXPECT_FALSE(store->MarkCalibrated(own));
        (void)store->Get("shared");
      }
    });
  }
  for (auto& th : threads) th.join();

  // Reading the file back must give every value held in memory, which holds only if the last save
  // saw the final map.
  auto reopened = Open(path);
  ASSERT_TRUE(reopened);
  for (const std::string uid : {"usb:0", "usb:1", "usb:2", "usb:3", "shared"}) {
    SCOPED_TRACE(uid);
    Info mem = store->Get(uid).first, file = reopened->Get(uid).first;
    EXPECT_EQ(file.UID, uid);
    EXPECT_EQ(file.DPI, mem.DPI);
    EXPECT_EQ(file.HeadWidthDots, mem.HeadWidthDots);
    EXPECT_EQ(file.Speed, mem.Speed);
    EXPECT_EQ(file.Darkness, mem.Darkness);
    EXPECT_TRUE(SameInstant(file.LastCalibratedAt, mem.LastCalibratedAt));
    EXPECT_TRUE(SameInstant(file.LastQualitySetAt, mem.LastQualitySetAt));
    EXPECT_TRUE(SameInstant(file.LastDimsProbedAt, mem.LastDimsProbedAt));
  }
  // The last loop of thread 3 sets DPI 25, and no other thread writes usb:3.
  EXPECT_EQ(store->Get("usb:3").first.DPI, 25);
  // No temporary file is left behind.
  for (const auto& entry : std::filesystem::directory_iterator(tmp.path())) {
    std::string name = entry.path().filename();
    // Besides the data file, only a ".lock" file of the same name is accepted; any other name
    // would be a leftover temporary file.
    EXPECT_TRUE(name == "printer-info.json" || name == "printer-info.json.lock") << name;
  }
}

}  // namespace
}  // namespace orvn::printerinfo
