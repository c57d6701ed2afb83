/*
 * Exercises demo_list.cpp and HttpGet against FakePrinter, a real TCP server that answers each
 * connection with one prepared HTTP reply. The decoding test covers both response forms, ignored
 * extra keys, and a table of bad bodies whose fault text and place are checked. The fetch tests
 * check the exact request line sent, the error chain for a 404 and for a bad body, and a refused
 * connection. HttpGet's size limit and timeout are checked at their edges.
 */
#include "ui/src/demo_list.h"

#include <gtest/gtest.h>

#include "tests/support/fake_printer.h"
#include "tests/support/scoped_env.h"
#include "ui/src/http_get.h"

namespace orvn::ui {
namespace {

// Two demos in the object form; the first has an "extra" key whose nested object repeats "id", and
// the root carries "count". Neither may fail the read.
const char kTwo[] =
    R"({"demos":[{"id":"connectivity","title":"Connectivity","description":"Hello",)"
    R"("labelSize":"4 × 6\"","extra":[1,{"id":"x","id":"y"}]},)"
    R"({"id":"fonts","title":"Fonts","description":"All fonts","labelSize":"4 × 6\""}],"count":2})";

TEST(DemoListTest, Decoding) {
  auto two = DecodeDemoList(kTwo);
  ASSERT_TRUE(two) << two.error();
  ASSERT_EQ(two->size(), 2u);  // the agent's order, extra keys ignored
  EXPECT_EQ((*two)[0], (Demo{"connectivity", "Connectivity", "Hello", "4 × 6\""}));
  EXPECT_EQ((*two)[1].id, "fonts");

  auto empty = DecodeDemoList(R"({"demos":[]})");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  // Array forms at both levels: the outer array is the response, its element 0 the list, and each
  // demo four strings. The trailing space is accepted.
  auto arrays = DecodeDemoList(R"([[["a","A","d","2 × 1\""]]] )");
  ASSERT_TRUE(arrays) << arrays.error();
  EXPECT_EQ(*arrays, (std::vector<Demo>{{"a", "A", "d", "2 × 1\""}}));
  // An array response may still hold demos in their object form.
  auto mixed = DecodeDemoList(R"([[{"id":"a","title":"A","description":"d","labelSize":"s"}]])");
  ASSERT_TRUE(mixed) << mixed.error();
  EXPECT_EQ(mixed->size(), 1u);

  struct Bad {
    const char* body;
    const char* fault;
  };
  // Each bad body must fail with its fault text and also carry a " at line " place.
  for (const Bad& b : {
           Bad{R"({"demos":[{"id":"a","title":"A","description":"d"}]})", "missing field `labelSize`"},
           Bad{R"({"count":0})", "missing field `demos`"},
           Bad{R"({"demos":[],"demos":[]})", "duplicate field `demos`"},
           Bad{R"({"demos":[{"id":"a","id":"b","title":"A","description":"d","labelSize":"s"}]})",
               "duplicate field `id`"},
           Bad{R"({"demos":[["a","A","d"]]})", "invalid length 3, expected struct Demo with 4 elements"},
           Bad{R"({"demos":[{"id":1,"title":"A","description":"d","labelSize":"s"}]})",
               "invalid type: integer `1`, expected a string"},
           Bad{R"({"demos":["a"]})", "invalid type: string \"a\", expected struct Demo"},
           Bad{R"({"demos":{}})", "invalid type: map, expected a sequence"},
           Bad{R"("demos")", "expected struct DemoListResponse"},
           Bad{R"({"demos":[]}{})", "trailing characters at line 1 column 13"},
           Bad{"{\"demos\":[\n", "EOF while parsing a value at line 2 column 0"},
       }) {
    auto r = DecodeDemoList(b.body);
    ASSERT_FALSE(r) << b.body;
    EXPECT_NE(r.error().find(b.fault), std::string::npos) << r.error();
    EXPECT_NE(r.error().find(" at line "), std::string::npos) << r.error();
  }
}

// Raw HTTP/1.1 reply whose Content-Length is the body's byte count, with Connection: close.
std::string Reply(const std::string& status, const std::string& body) {
  return "HTTP/1.1 " + status + "\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

// The fake printer is a real TCP server: here it answers one HTTP reply.
struct Agent {
  orvn::testing::FakePrinter server;
  explicit Agent(const std::string& reply) {
    // "\r\n\r\n" is the blank line that ends an HTTP request's headers.
    server.OnCommand("\r\n\r\n", reply);
    server.SetCloseAfterReply(true);
  }
  std::string base() const { return "http://" + server.address(); }
};

TEST(DemoListTest, FetchAll) {
  // A proxy of the environment is never used for the loopback agent.
  orvn::testing::ScopedEnv env("http_proxy", "http://127.0.0.1:1");
  env.Set("ALL_PROXY", "http://127.0.0.1:1");
  Agent ok(Reply("200 OK", kTwo));
  auto demos = fetch_all(ok.base());
  ASSERT_TRUE(demos) << fmt::format("{:?}", demos.error());
  EXPECT_EQ(demos->size(), 2u);
  // Exactly one connection, whose request line is checked as a prefix of what the server received.
  ASSERT_EQ(ok.server.Connections().size(), 1u);
  EXPECT_EQ(ok.server.Connections()[0].rfind("GET /__demos HTTP/1.1\r\n", 0), 0u);

  Agent missing(Reply("404 Not Found", "404 page not found\n"));
  auto failed = fetch_all(missing.base());
  ASSERT_FALSE(failed);
  // The {:?} form puts the top context, a blank line, "Caused by:" and the indented cause.
  EXPECT_EQ(fmt::format("{:?}", failed.error()),
            fmt::format("GET {0}/__demos\n\nCaused by:\n    {0}/__demos: status code 404",
                        missing.base()));

  Agent garbage(Reply("200 OK", R"({"demos":[{"id":"a"}]})"));
  auto bad = fetch_all(garbage.base());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().top(), "decode demo list");
  // texts()[1] is the cause directly below the top context.
  EXPECT_EQ(bad.error().texts()[1].rfind("Failed to read JSON: missing field `title` at line 1", 0),
            0u);

  // The server is destroyed at the end of this block, so its address refuses connections
  // afterwards, yet the error still carries the GET context.
  std::string refused_base;
  {
    Agent gone(Reply("200 OK", "{}"));
    refused_base = gone.base();
  }
  auto down = fetch_all(refused_base);
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().top(), "GET " + refused_base + "/__demos");
}

TEST(DemoListTest, FetchZpl) {
  // The id is placed as is: "a b" keeps its space.
  EXPECT_EQ(demo_zpl_url(kAgentHttpBase, "fnsku", 300),
            "http://127.0.0.1:9100/__demos/fnsku?dpi=300");
  EXPECT_EQ(demo_zpl_url(kAgentHttpBase, "a b", 1200),
            "http://127.0.0.1:9100/__demos/a b?dpi=1200");

  // An empty id sends nothing.
  Agent unused(Reply("200 OK", "^XA^XZ"));
  // No connection may reach the server for an empty id.
  auto empty = fetch_zpl(unused.base(), "", 203);
  ASSERT_FALSE(empty);
  EXPECT_EQ(fmt::format("{:?}", empty.error()), "demo id is empty");
  EXPECT_TRUE(unused.server.Connections().empty());

  Agent ok(Reply("200 OK", "^XA^FDx^FS^XZ"));
  auto zpl = fetch_zpl(ok.base(), "fnsku", 300);
  ASSERT_TRUE(zpl) << fmt::format("{:?}", zpl.error());
  EXPECT_EQ(*zpl, "^XA^FDx^FS^XZ");
  ASSERT_EQ(ok.server.Connections().size(), 1u);
  EXPECT_EQ(ok.server.Connections()[0].rfind("GET /__demos/fnsku?dpi=300 HTTP/1.1\r\n", 0), 0u);

  Agent missing(Reply("404 Not Found", "unknown demo\n"));
  auto failed = fetch_zpl(missing.base(), "nope", 203);
  ASSERT_FALSE(failed);
  EXPECT_EQ(fmt::format("{:?}", failed.error()),
            fmt::format("GET {0}/__demos/nope?dpi=203\n\nCaused by:\n    "
                        "{0}/__demos/nope?dpi=203: status code 404",
                        missing.base()));
}

// A reply one byte over kMaxReplyBytes fails and one exactly at it passes. A 1500 ms reply delay
// against a 300 ms bound must fail well before the delay ends.
TEST(HttpGetTest, BoundsAndLimits) {
  std::string big(kMaxReplyBytes + 1, 'x');
  Agent huge(Reply("200 OK", big));
  auto r = HttpGet(huge.base() + "/x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().top(), huge.base() + "/x: reply larger than 4 MiB");

  std::string fits(kMaxReplyBytes, 'y');
  Agent full(Reply("200 OK", fits));
  auto f = HttpGet(full.base() + "/x");
  ASSERT_TRUE(f) << f.error().top();
  EXPECT_EQ(f->size(), kMaxReplyBytes);

  Agent slow(Reply("200 OK", "{}"));
  slow.server.SetReplyDelay(std::chrono::milliseconds(1500));
  auto start = std::chrono::steady_clock::now();
  auto late = HttpGet(slow.base() + "/x", std::chrono::milliseconds(300));
  EXPECT_FALSE(late);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1400));
}

}  // namespace
}  // namespace orvn::ui
