/*
 * Checks the demo routes' replies: the catalogue JSON, method refusal, dpi parsing and the order
 * of checks, and the errors for missing and unknown ids. Get builds a request with the id placed
 * in path_values, as routing would do. Label bodies are compared with a direct call to
 * demos::Build for the same id and dpi.
 */
#include "internal/server/demo_routes.h"

#include <string>

#include <gtest/gtest.h>

#include "internal/demos/demos.h"
#include "internal/demos/test_clock.h"

namespace orvn::server {
namespace {

Request Get(std::string id = "", std::string query = "") {
  Request r;
  r.method = "GET";
  r.path = "/__demos";
  if (!id.empty()) {
    r.path += "/" + id;
    // The handler reads the id from path_values; the path itself is set only for completeness.
    r.path_values["id"] = id;
  }
  r.raw_query = std::move(query);
  return r;
}

void ExpectPlainError(const Response& w, int status, const std::string& body) {
  EXPECT_EQ(w.status, status);
  EXPECT_EQ(w.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(w.Get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(w.body, body);
}

TEST(DemosListTest, AnswersTheCatalogueAsJSON) {
  Response w;
  demosListHandler()(Get(), w);
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.Get("Content-Type"), "application/json; charset=utf-8");
  // The quote in the labelSize values is escaped, while the non-ASCII bytes are written unescaped.
  EXPECT_EQ(
      w.body,
      "{\"demos\":["
      "{\"id\":\"connectivity\",\"title\":\"Connectivity\",\"description\":\"Plain-text proof "
      "the agent + USB stack works end-to-end\",\"labelSize\":\"4 \xC3\x97 2\\\"\"},"
      "{\"id\":\"fonts\",\"title\":\"Fonts and rotation\",\"description\":\"Every built-in ZPL "
      "font + four-way rotation\",\"labelSize\":\"4 \xC3\x97 3\\\"\"},"
      "{\"id\":\"barcodes_1d\",\"title\":\"1D barcodes\",\"description\":\"Code 128, Code 39, "
      "EAN-13, UPC-A, ITF, Codabar\",\"labelSize\":\"4 \xC3\x97 4\\\"\"},"
      "{\"id\":\"barcodes_2d\",\"title\":\"2D barcodes\",\"description\":\"QR, Data Matrix, "
      "PDF417, Aztec\",\"labelSize\":\"4 \xC3\x97 4\\\"\"},"
      "{\"id\":\"graphics\",\"title\":\"Graphics primitives\",\"description\":\"Boxes, "
      "diagonals, ellipses, reverse fields, fills\",\"labelSize\":\"4 \xC3\x97 3\\\"\"},"
      "{\"id\":\"dithered_logo\",\"title\":\"Embedded logo\",\"description\":\"Procedurally "
      "rendered P bitmap via ^GFA\",\"labelSize\":\"3 \xC3\x97 2\\\"\"},"
      "{\"id\":\"price_tag\",\"title\":\"Retail price tag\",\"description\":\"Small-format "
      "product + price + SKU barcode\",\"labelSize\":\"2 \xC3\x97 1\\\"\"},"
      "{\"id\":\"fnsku\",\"title\":\"Amazon FNSKU\",\"description\":\"FBA prep label \xE2\x80\x94 "
      "brand, title, FNSKU Code 128, condition\",\"labelSize\":\"2 \xC3\x97 1\\\"\"},"
      "{\"id\":\"fnsku_transparency\",\"title\":\"FNSKU + Transparency\",\"description\":\"FBA "
      "prep label with Amazon Transparency 2D code (Data Matrix)\",\"labelSize\":\"2 \xC3\x97 "
      "1\\\"\"},"
      "{\"id\":\"shipping\",\"title\":\"Shipping label\",\"description\":\"Realistic mock with "
      "addresses, tracking barcode, QR\",\"labelSize\":\"4 \xC3\x97 6\\\"\"},"
      "{\"id\":\"caution_heavy\",\"title\":\"Caution \xE2\x80\x94 heavy "
      "package\",\"description\":\"Hazard-striped warning label with triangle "
      "icon\",\"labelSize\":\"4 \xC3\x97 6\\\" (landscape, 203 dpi only)\"},"
      "{\"id\":\"mixed\",\"title\":\"Feature showcase\",\"description\":\"Kitchen sink "
      "\xE2\x80\x94 text, barcodes, graphics, image\",\"labelSize\":\"4 \xC3\x97 6\\\"\"}"
      "]}\n");
}

TEST(DemoRoutesTest, OnlyGetIsAllowed) {
  // Both handlers are checked with each method, and the Allow header names only GET.
  for (const char* method : {"HEAD", "POST", "PUT", "get"}) {
    SCOPED_TRACE(method);
    Request list = Get();
    list.method = method;
    Response lw;
    demosListHandler()(list, lw);
    ExpectPlainError(lw, 405, "method not allowed\n");
    EXPECT_EQ(lw.Get("Allow"), "GET");

    Request label = Get("fonts", "dpi=300");
    label.method = method;
    Response zw;
    demoZPLHandler()(label, zw);
    ExpectPlainError(zw, 405, "method not allowed\n");
    EXPECT_EQ(zw.Get("Allow"), "GET");
  }
}

TEST(DemoZPLTest, AnswersTheLabelForTheResolution) {
  demos::FixedClock clock;
  struct Case {
    const char* query;
    int dpi;
  };
  // An empty query or an empty dpi gives 203. "%2B300" is decoded and accepted as 300. When dpi
  // appears twice, the first one wins, so the out-of-range 99 is never checked. Other parameters
  // are ignored.
  for (const Case& c : {Case{"", 203}, Case{"dpi=", 203}, Case{"dpi=300", 300},
                        Case{"dpi=100", 100}, Case{"dpi=600", 600}, Case{"dpi=%2B300", 300},
                        Case{"dpi=300&dpi=99", 300}, Case{"x=1&dpi=203", 203}}) {
    SCOPED_TRACE(c.query);
    Response w;
    demoZPLHandler()(Get("connectivity", c.query), w);
    EXPECT_EQ(w.status, 200);
    EXPECT_EQ(w.Get("Content-Type"), "text/plain; charset=utf-8");
    Expected<std::string> want = demos::Build("connectivity", c.dpi);
    ASSERT_TRUE(want);
    EXPECT_EQ(w.body, *want);
  }
  // The label itself, unchanged: nothing is appended after ^XZ.
  Response w;
  demoZPLHandler()(Get("fonts", "dpi=300"), w);
  // At 300 dpi the four-by-three label's header gives a print width of 4 × 300 = 1200 and a label
  // length of 3 × 300 = 900 dots.
  EXPECT_EQ(w.body.rfind("^XA\n^CI28\n^LT0\n^LH0,0\n^PW1200\n^LL900\n", 0), 0u);
  ASSERT_GE(w.body.size(), 8u);
  EXPECT_EQ(w.body.substr(w.body.size() - 8), "^FS\n^XZ\n");
}

TEST(DemoZPLTest, RefusesBadResolutions) {
  // A sign other than "+", spaces around the number (encoded as %20), hex notation and a value
  // beyond 64 bits are all refused.
  for (const char* query : {"dpi=99", "dpi=601", "dpi=203.5", "dpi=high", "dpi=-203",
                            "dpi=%20203", "dpi=203%20", "dpi=0x12C", "dpi=99999999999999999999"}) {
    SCOPED_TRACE(query);
    Response w;
    // The resolution is checked before the id is looked up.
    demoZPLHandler()(Get("no_such_demo", query), w);
    ExpectPlainError(w, 400, "dpi must be an integer between 100 and 600\n");
  }
}

TEST(DemoZPLTest, MissingAndUnknownIds) {
  Response missing;
  // The dpi here is bad too, yet "missing demo id" is answered, because the id is checked first.
  demoZPLHandler()(Get("", "dpi=bad"), missing);
  ExpectPlainError(missing, 400, "missing demo id\n");

  const std::string long_id(1 << 20, 'i');
  // Id lookup is case-sensitive. Quotes in the id are escaped in the message. An id of 1 << 20
  // bytes is cut to its first 256 bytes, followed by an ellipsis and its full length of 1048576.
  for (auto [id, body] : {std::pair<std::string, std::string>{"Fonts", "demos: unknown demo id \"Fonts\"\n"},
                          {"nope", "demos: unknown demo id \"nope\"\n"},
                          {"a b\"c", "demos: unknown demo id \"a b\\\"c\"\n"},
                          {long_id, "demos: unknown demo id \"" + long_id.substr(0, 256) +
                                        "\u2026 (1048576 bytes)\"\n"}}) {
    Response w;
    demoZPLHandler()(Get(id), w);
    ExpectPlainError(w, 404, body);
  }
}

}  // namespace
}  // namespace orvn::server
