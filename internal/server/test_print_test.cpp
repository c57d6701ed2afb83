/*
 * Exercises the test-print handler against two fake raw TCP printers. They are registered in a
 * network printer file in a temporary folder, alongside a real offset store and a ZPL history
 * logger. Each test posts through Post, which fills in a Request the way the server would. It then
 * checks the status, the exact JSON body, the bytes each fake printer received and the lines of
 * the history file.
 */
#include "internal/server/test_print.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "internal/common/json_reader.h"
#include "internal/offsets/store.h"
#include "internal/usb/network_store.h"
#include "internal/zpllog/logger.h"
#include "tests/support/fake_printer.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/json_lines.h"

namespace orvn::server {
namespace {

using namespace std::chrono_literals;
using testing::FakePrinter;
using testing::TempDir;

// Two stored raw TCP printers, an offset store and the history in a
// temporary folder, and the handler over them.
class TestPrintTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto store = offsets::Store::New(dir_.Path("print-offsets.json"));
    ASSERT_TRUE(store.ok()) << store.error().message();
    offsets_ = std::move(*store);
    for (FakePrinter* p : {&first_, &second_}) {
      usb::NetworkChange c = usb::AddNetwork(dir_.Path("network-printers.json"), "P",
                                             "127.0.0.1", p->port(), "");
      ASSERT_FALSE(c.err) << c.err->message();
    }
    // The printer info store is left null, which the handler allows.
    handler_ = testPrintHandler(dir_.Path("network-printers.json"), offsets_.get(), nullptr,
                                &history_, "https://localhost:9101");
  }

  Response Post(const std::string& query, std::string body, bool too_large = false) {
    Request r;
    r.method = "POST";
    r.path = "/__test-print";
    r.target = r.path + (query.empty() ? "" : "?" + query);
    r.raw_query = query;
    r.body = std::move(body);
    // Lets a test mark the body as oversized whatever its actual length, as the request reader
    // would.
    r.body_too_large = too_large;
    Response w;
    handler_(r, w);
    return w;
  }

  std::vector<Json> History() const { return JsonLines(dir_.Read("zpl-history.jsonl")); }

  static std::string Uid(const FakePrinter& p) {
    return "net:127.0.0.1:" + std::to_string(p.port());
  }

  // Fields are built in declaration order, so dir_ exists before history_ takes its path from it.
  TempDir dir_;
  FakePrinter first_, second_;
  std::unique_ptr<offsets::Store> offsets_;
  zpllog::Logger history_{dir_.Path("zpl-history.jsonl")};
  Handler handler_;
};

TEST_F(TestPrintTest, WithoutUidTheFirstPrinterPrintsTheShiftedJob) {
  // The offset 4,8 makes the printer receive ^LH4,8 after ^XA, while bytes and the history's zpl
  // keep the original 21-byte body.
  ASSERT_FALSE(offsets_->Set(Uid(first_), {4, 8}));
  const std::string zpl = "^XA^FO10,10^FDx^FS^XZ";
  Response w = Post("", zpl);
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body, "{\"bytes\":21,\"ok\":true,\"printer\":\"127.0.0.1:" +
                        std::to_string(first_.port()) + "\",\"uid\":\"" + Uid(first_) + "\"}\n");
  // The job travels over TCP, so the test waits for the fake printer to see the connection close
  // before reading what it got.
  ASSERT_TRUE(first_.WaitForClosed(1, 2s));
  EXPECT_EQ(first_.Connections(), std::vector<std::string>{"^XA^LH4,8^FO10,10^FDx^FS^XZ"});
  EXPECT_TRUE(second_.Connections().empty());

  std::vector<Json> history = History();
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0]["uid"], Uid(first_));
  EXPECT_EQ(history[0]["origin"], "/__test-print");
  EXPECT_EQ(history[0]["bytes"], 21);
  EXPECT_EQ(history[0]["offset_x"], 4);
  EXPECT_EQ(history[0]["zpl"], zpl);
}

TEST_F(TestPrintTest, BodyLimitIsFourMebibytes) {
  // A body of exactly kTestPrintMaxBytes, 4194304 bytes, is still accepted and arrives whole.
  Response full = Post("uid=" + Uid(second_), std::string(kTestPrintMaxBytes, 'A'));
  EXPECT_EQ(full.status, 200) << full.body;
  EXPECT_NE(full.body.find("\"bytes\":4194304,"), std::string::npos);
  ASSERT_TRUE(second_.WaitForClosed(1, 5s));
  EXPECT_EQ(second_.Connections()[0].size(), kTestPrintMaxBytes);

  // One body is a byte over the cap; the other is empty but flagged. Both are refused alike, and
  // neither is printed or recorded.
  for (bool flagged : {false, true}) {
    Response over = Post("uid=" + Uid(second_), std::string(flagged ? 0 : kTestPrintMaxBytes + 1,
                                                            'A'), flagged);
    EXPECT_EQ(over.status, 400);
    EXPECT_EQ(over.body, "{\"error\":\"http: request body too large\"}\n");
    EXPECT_EQ(over.Get("Connection"), "close");
  }
  EXPECT_EQ(second_.Connections().size(), 1u);
  EXPECT_EQ(History().size(), 1u);
}

TEST_F(TestPrintTest, RefusalsPrintAndRecordNothing) {
  Response empty = Post("", "");
  EXPECT_EQ(empty.status, 400);
  EXPECT_EQ(empty.body, "{\"error\":\"empty ZPL body\"}\n");
  // An unknown uid answers 404 with the lookup's own message.
  Response unknown = Post("uid=nope", "^XA^XZ");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, "{\"error\":\"no printer with UID \\\"nope\\\"\"}\n");

  // Rebuilt on a network printer file that does not exist and with no offset store, so discovery
  // finds no printer.
  handler_ = testPrintHandler(dir_.Path("none.json"), nullptr, nullptr, &history_,
                              "https://localhost:9101");
  Response none = Post("", "^XA^XZ");
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(none.body, "{\"error\":\"no printer found and no uid= specified\"}\n");
  EXPECT_TRUE(first_.Connections().empty());
  EXPECT_TRUE(History().empty());
}

TEST_F(TestPrintTest, FailedPrintAnswers500WithTheSameBytesAndUid) {
  std::string uid;
  {
    // When gone is destroyed its port is freed, but the stored entry stays, so printing to it gets
    // connection refused.
    FakePrinter gone;   // nothing listens on its port once it is gone
    uid = Uid(gone);
    ASSERT_FALSE(usb::AddNetwork(dir_.Path("network-printers.json"), "Gone", "127.0.0.1",
                                 gone.port(), "")
                     .err);
  }
  testing::LogCapture log;
  // The uid parameter appears twice; the expected reply and log show that the first value is used.
  Response w = Post("uid=" + uid + "&uid=other", "^XA^XZ");
  EXPECT_EQ(w.status, 500);
  std::vector<Json> history = History();
  ASSERT_EQ(history.size(), 1u);
  // The error is read from the history, so the test checks that the reply and the log carry the
  // same message.
  const std::string error = history[0].value("error", "");
  EXPECT_NE(error.find("connection refused"), std::string::npos) << error;
  EXPECT_EQ(w.body, "{\"bytes\":6,\"error\":\"" + error + "\",\"ok\":false,\"uid\":\"" + uid +
                        "\"}\n");
  EXPECT_EQ(log.Messages(), std::vector<std::string>{"test-print to " + uid.substr(4) +
                                                     " failed: " + error});
}

}  // namespace
}  // namespace orvn::server
