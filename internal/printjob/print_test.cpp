/*
 * Checks qualityToJobAttrs case by case, and the whole print step against real offset, quality and
 * history stores in a temporary folder. A fake raw printer records what each connection received.
 * Each fixture stores offset (10, -5) and quality speed 4, darkness 30 for "P1" before its test
 * runs.
 */
#include "internal/printjob/print.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "internal/common/json_reader.h"
#include "internal/offsets/store.h"
#include "internal/printerinfo/store.h"
#include "internal/zpllog/logger.h"
#include "tests/support/fake_printer.h"
#include "tests/support/temp_dir.h"
#include "tests/support/json_lines.h"

namespace orvn::printjob {
namespace {

using namespace std::chrono_literals;
using testing::FakePrinter;
using testing::TempDir;

TEST(PrintJobTest, QualityToJobAttrs) {
  // Both values 0 give no attributes at all, and each non-zero value sets only its own field.
  EXPECT_FALSE(qualityToJobAttrs(0, 0).has_value());
  std::optional<usb::JobAttrs> speed = qualityToJobAttrs(4, 0);
  ASSERT_TRUE(speed.has_value());
  EXPECT_EQ(speed->SpeedIPS, std::optional<uint8_t>(4));
  EXPECT_FALSE(speed->Darkness.has_value());
  std::optional<usb::JobAttrs> dark = qualityToJobAttrs(0, 30);
  ASSERT_TRUE(dark.has_value());
  EXPECT_FALSE(dark->SpeedIPS.has_value());
  EXPECT_EQ(dark->Darkness, std::optional<uint8_t>(30));
}

// The stores of one configuration folder, with an offset and a print
// quality stored for "P1".
class PrintStepTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto store = offsets::Store::New(dir_.Path("print-offsets.json"));
    ASSERT_TRUE(store.ok()) << store.error().message();
    offsets_ = std::move(*store);
    ASSERT_FALSE(offsets_->Set("P1", {10, -5}));
    auto info = printerinfo::Store::New(dir_.Path("printer-info.json"));
    ASSERT_TRUE(info.ok()) << info.error().message();
    info_ = std::move(*info);
    ASSERT_FALSE(info_->SetQuality("P1", 4, 30));
  }

  std::vector<Json> History() const { return JsonLines(dir_.Read("zpl-history.jsonl")); }

  TempDir dir_;
  std::unique_ptr<offsets::Store> offsets_;
  std::unique_ptr<printerinfo::Store> info_;
  // Declared after dir_, so the folder is initialised before the logger's path is taken.
  zpllog::Logger history_{dir_.Path("zpl-history.jsonl")};
};

// The stored quality becomes IPP job attributes only for an IPP printer;
// every printer gets the shifted job, and the history the job as it came,
// its source and the write's error.
TEST_F(PrintStepTest, QualityGoesOnlyToIppAndEveryJobIsRecorded) {
  FakePrinter raw;
  usb::Printer network;
  network.Connection = "network";
  network.Address = raw.address();
  const std::string zpl = "^XA^LH0,0^FO50,50^FDA^FS^XZ";
  offsets::Offset applied;
  // Brace order fills uid, origin, zpl, then source, so this entry's source is "dbus".
  EXPECT_FALSE(printAndRecord(network, PrintJob{"P1", "https://shop.example", zpl, "dbus"},
                              offsets_.get(), info_.get(), &history_, &applied));
  // The raw network printer keeps no IPP attributes despite the stored quality.
  EXPECT_FALSE(network.Attrs.has_value());
  EXPECT_EQ(applied.XDots, 10);
  EXPECT_EQ(applied.YDots, -5);
  ASSERT_TRUE(raw.WaitForClosed(1, 5s));
  // The offset (10, -5) turns the ^LH0,0 home into ^LH10,-5, and the rest passes unchanged.
  EXPECT_EQ(raw.Connections(), std::vector<std::string>{"^XA^LH10,-5^FO50,50^FDA^FS^XZ"});

  // Nothing listens at this IPP address: the write fails after the
  // attributes are chosen.
  usb::Printer ipp;
  ipp.Connection = "ipp";
  ipp.Address = "127.0.0.1:1";
  // No source is given, so the default "http" is recorded; no applied pointer is passed.
  Err err = printAndRecord(ipp, PrintJob{"P1", "", zpl}, offsets_.get(), info_.get(), &history_);
  ASSERT_TRUE(err);
  // Attrs are set even though the write failed, since they are chosen before it.
  ASSERT_TRUE(ipp.Attrs.has_value());
  EXPECT_EQ(ipp.Attrs->SpeedIPS, std::optional<uint8_t>(4));
  EXPECT_EQ(ipp.Attrs->Darkness, std::optional<uint8_t>(30));

  std::vector<Json> history = History();
  ASSERT_EQ(history.size(), 2u);
  EXPECT_EQ(history[0].value("src", ""), "dbus");
  EXPECT_EQ(history[0].value("origin", ""), "https://shop.example");
  EXPECT_EQ(history[0].value("zpl", ""), zpl);
  EXPECT_EQ(history[0].value("offset_x", 0), 10);
  // A successful write leaves no error key in its entry.
  EXPECT_FALSE(history[0].contains("error"));
  EXPECT_EQ(history[1].value("src", ""), "http");
  EXPECT_EQ(history[1].value("error", ""), err->message());
}

}  // namespace
}  // namespace orvn::printjob
