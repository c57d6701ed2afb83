/*
 * Tests the three network-printer handlers against a file in a temporary directory, checking exact
 * status, content type, body, stored file and log lines. Fixture helpers build a Request by hand
 * and call a newly made handler each time, so the file is the only state carried between calls.
 * Store creates the directory and writes the content a case needs before a handler reads it.
 */
#include "internal/server/network_routes.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <utility>
#include <vector>

#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace orvn::server {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

constexpr const char* kSelf = "https://localhost:9101";

class NetworkRoutesTest : public ::testing::Test {
 protected:
  // The cfg directory does not exist until Store runs, so the first List sees a missing file.
  std::string Path() const { return dir_.Path("cfg/network-printers.json"); }
  std::string File() const { return dir_.Read("cfg/network-printers.json"); }
  void Store(const std::string& content) {
    // The mkdir result is ignored; on later calls it fails only because the directory already
    // exists.
    mkdir(dir_.Path("cfg").c_str(), 0700);
    dir_.Write("cfg/network-printers.json", content);
  }

  Response List(const std::string& method = "GET", const std::string& body = "",
                Headers headers = {}) {
    Request r;
    r.method = method;
    r.target = r.raw_path = r.path = "/__network-printers";
    r.body = body;
    r.headers = std::move(headers);
    Response w;
    // A fresh handler per request shows that nothing is cached between calls.
    networkPrintersHandler(Path(), kSelf)(r, w);
    return w;
  }
  Response Add(const std::string& body, Headers headers = {}) {
    return List("POST", body, std::move(headers));
  }
  Response Delete(const std::string& uid, Headers headers = {}, const std::string& method = "DELETE") {
    Request r;
    r.method = method;
    r.target = r.raw_path = r.path = "/__network-printers/" + uid;
    // Set by hand because no router fills path values here; an empty uid gives "missing uid".
    r.path_values["uid"] = uid;
    r.headers = std::move(headers);
    Response w;
    networkPrinterDeleteHandler(kSelf, Path())(r, w);
    return w;
  }

  orvn::testing::TempDir dir_;
};

void ExpectPlain(const Response& w, int status, const std::string& message) {
  EXPECT_EQ(w.status, status);
  // Plain errors are expected to end in one newline.
  EXPECT_EQ(w.body, message + "\n");
  EXPECT_EQ(w.Get("Content-Type"), "text/plain; charset=utf-8");
}

void ExpectJson(const Response& w, const std::string& json) {
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.Get("Content-Type"), "application/json");
  EXPECT_EQ(w.body, json + "\n");
}

TEST_F(NetworkRoutesTest, ListWritesNullOnlyForAListThatWasNeverThere) {
  // A missing file lists as null.
  ExpectJson(List(), R"({"printers":null})");
  for (const auto& [content, want] : std::vector<std::pair<std::string, std::string>>{
           {"", R"({"printers":null})"},
           {"null", R"({"printers":null})"},
           {"[]", R"({"printers":[]})"},
           {R"([{"name":"A<b>","host":"10.0.0.5","port":0},{"host":"h","port":631,"protocol":"ipp"}])",
            R"({"printers":[{"name":"A\u003cb\u003e","host":"10.0.0.5","port":9100},)"
            R"({"name":"","host":"h","port":631,"protocol":"ipp"}]})"},
       }) {
    Store(content);
    ExpectJson(List(), want);
  }
  // A lone newline is not read like an empty file: loading fails and the body starts with "load
  // failed: parse <path>: ".
  Store("\n");
  Response w = List();
  EXPECT_EQ(w.status, 500);
  // rfind(..., 0) == 0 tests that the body starts with the prefix.
  EXPECT_EQ(w.body.rfind("load failed: parse " + Path() + ": ", 0), 0u) << w.body;
}

TEST_F(NetworkRoutesTest, AddStoresDefaultsAndReplacesInPlace) {
  orvn::testing::LogCapture log;
  // With no port, the list shows 9100 while the log shows 0.
  ExpectJson(Add(R"({"host":"10.0.0.5"})"),
             R"({"printers":[{"name":"","host":"10.0.0.5","port":9100}]})");
  // Expects mixed-case keys to be read, "extra" to be ignored, a loopback Origin to be accepted
  // and port 631 to be stored with protocol "ipp".
  ExpectJson(Add(R"({"Name":"Dock","HOST":"10.0.0.6","port":631,"extra":1})",
                 {{"Origin", "https://127.0.0.1:9101"}}),
             R"({"printers":[{"name":"","host":"10.0.0.5","port":9100},)"
             R"({"name":"Dock","host":"10.0.0.6","port":631,"protocol":"ipp"}]})");
  // The same host and port replaces the first entry in its place and takes the new name.
  ExpectJson(Add(R"({"name":"Lab","host":"10.0.0.5","port":9100})"),
             R"({"printers":[{"name":"Lab","host":"10.0.0.5","port":9100},)"
             R"({"name":"Dock","host":"10.0.0.6","port":631,"protocol":"ipp"}]})");
  // The file is written with two-space indentation and no trailing newline.
  EXPECT_EQ(File(),
            "[\n  {\n    \"name\": \"Lab\",\n    \"host\": \"10.0.0.5\",\n    \"port\": 9100\n  },\n"
            "  {\n    \"name\": \"Dock\",\n    \"host\": \"10.0.0.6\",\n    \"port\": 631,\n"
            "    \"protocol\": \"ipp\"\n  }\n]");
  EXPECT_EQ(log.Messages(), (std::vector<std::string>{
                                "http: add network printer 10.0.0.5:0 ()",
                                "http: add network printer 10.0.0.6:631 (Dock)",
                                "http: add network printer 10.0.0.5:9100 (Lab)",
                            }));
}

TEST_F(NetworkRoutesTest, AddRefusals) {
  // Starting from "[]" lets the final check prove that no refused add wrote to the file.
  Store("[]");
  struct Case {
    std::string body;
    Headers headers;
    int status;
    std::string message;
  };
  // Cross-origin cases fail with 403 before the body is read; a missing host fails in the handler,
  // a host of spaces or a bad port in the store, and a 100000-byte host is quoted cut to 255
  // bytes, an ellipsis and its full length of 100001 bytes counting the leading space.
  const Case cases[] = {
      {R"({"host":"10.0.0.5"})", {{"Origin", "https://shop.example"}}, 403,
       "cross-origin add rejected"},
      {R"({"host":"10.0.0.5"})", {{"Origin", "null"}}, 403, "cross-origin add rejected"},
      {R"({"host":"10.0.0.5"})", {{"Referer", "https://shop.example/page"}}, 403,
       "cross-origin add rejected"},
      {R"({"name":"x"})", {}, 400, "host is required"},
      {"null", {}, 400, "host is required"},
      {R"({"host":"   "})", {}, 400, "add failed: host is required"},
      {R"({"host":"a b"})", {}, 400, "add failed: invalid host \"a b\""},
      {R"({"host":"10.0.0.8","port":65536})", {}, 400, "add failed: invalid port \"65536\""},
      {R"({"host":"10.0.0.8","port":-1})", {}, 400, "add failed: invalid port \"-1\""},
      // A page's text is quoted cut, whatever its length.
      {R"({"host":" )" + std::string(100000, 'h') + R"("})", {}, 400,
       "add failed: invalid host \" " + std::string(255, 'h') + "\u2026 (100001 bytes)\""},
      {"", {}, 400, "bad JSON: EOF"},
      {R"({"host":"h","port":"9100"})", {}, 400,
       "bad JSON: json: cannot unmarshal string into Go struct field networkPrinterBody.port of "
       "type int"},
      {"[1]", {}, 400,
       "bad JSON: json: cannot unmarshal array into Go value of type server.networkPrinterBody"},
  };
  for (const Case& c : cases) {
    // Labels any failure with the body of the case.
    SCOPED_TRACE(c.body);
    ExpectPlain(Add(c.body, c.headers), c.status, c.message);
  }
  EXPECT_EQ(File(), "[]");
}

TEST_F(NetworkRoutesTest, DeleteRemovesByUid) {
  orvn::testing::LogCapture log;
  // The second entry uses an IPv6 host and the ipp protocol, so its uid differs in form.
  const std::string stored =
      R"([{"name":"A","host":"10.0.0.5","port":9100},{"name":"B","host":"fe80::5","port":631,"protocol":"ipp"}])";
  Store(stored);
  ExpectPlain(Delete("net:10.0.0.5:9100", {{"Origin", "https://shop.example"}}), 403,
              "cross-origin delete rejected");
  ExpectPlain(Delete(""), 400, "missing uid");
  ExpectPlain(Delete("net:10.0.0.9:9100"), 404, "no network printer with that uid");
  // Failed deletes leave the file byte for byte as stored.
  EXPECT_EQ(File(), stored);   // not rewritten

  // The uid of an entry without a protocol has the form net:host:port.
  ExpectJson(Delete("net:10.0.0.5:9100", {{"Origin", kSelf}}),
             R"({"printers":[{"name":"B","host":"fe80::5","port":631,"protocol":"ipp"}]})");
  // An entry with protocol ipp is addressed as ipp:host:port, even when the host contains colons.
  ExpectJson(Delete("ipp:fe80::5:631"), R"({"printers":[]})");
  EXPECT_EQ(File(), "[]");
  // Once the file holds "[]", the list answers [] and not null.
  ExpectJson(List(), R"({"printers":[]})");
  EXPECT_EQ(log.Messages(), (std::vector<std::string>{
                                "http: remove network printer net:10.0.0.5:9100",
                                "http: remove network printer ipp:fe80::5:631",
                            }));

  // An unparsable file makes remove answer 500 with "remove failed: parse ...".
  Store("{");
  Response w = Delete("net:10.0.0.5:9100");
  EXPECT_EQ(w.status, 500);
  EXPECT_EQ(w.body.rfind("remove failed: parse ", 0), 0u) << w.body;
}

TEST_F(NetworkRoutesTest, MethodsNotServedAnswer405WithAllow) {
  Response w = List("PUT");
  ExpectPlain(w, 405, "method not allowed");
  EXPECT_EQ(w.Get("Allow"), "GET, POST");
  // HEAD is not served as GET.
  w = List("HEAD");
  EXPECT_EQ(w.status, 405);
  // GET on the delete route is refused with Allow: DELETE.
  w = Delete("net:h:1", {}, "GET");
  ExpectPlain(w, 405, "method not allowed");
  EXPECT_EQ(w.Get("Allow"), "DELETE");

  // A HEAD never starts a scan.
  Request r;
  r.method = "HEAD";
  // The method is refused before scan runs, so no discovery takes place.
  r.target = r.raw_path = r.path = "/__network-printers/scan";
  Response scan;
  networkPrintersScanHandler()(r, scan);
  ExpectPlain(scan, 405, "method not allowed");
  EXPECT_EQ(scan.Get("Allow"), "GET");
}

}  // namespace
}  // namespace orvn::server
