/*
 * Tests the reply helpers and the header and query lookups of Request and Response: a 405 with its
 * Allow list, the JSON and plain-text error bodies, header names matched in any case, the first of
 * repeated request headers winning, and percent-decoded query values.
 */
#include "internal/server/reply.h"

#include <gtest/gtest.h>

namespace orvn::server {
namespace {

TEST(ReplyTest, MethodCheckAnswers405WithAllow) {
  Request r;
  r.method = "HEAD";
  Response w;
  EXPECT_FALSE(methodAllowed(w, r, {"GET", "POST"}));
  EXPECT_EQ(w.status, 405);
  EXPECT_EQ(w.Get("allow"), "GET, POST");
  EXPECT_EQ(w.Get("Content-Type"), "");
  EXPECT_EQ(w.body, "");
  r.method = "POST";
  Response ok;
  EXPECT_TRUE(methodAllowed(ok, r, {"GET", "POST"}));
  // A passing check leaves the response alone, so its status stays at the Response default of 200.
  EXPECT_EQ(ok.status, 200);
  r.method = "post";   // methods are case-sensitive
  EXPECT_FALSE(methodAllowed(ok, r, {"POST"}));
}

TEST(ReplyTest, ErrorForms) {
  Response j;
  writeError(j, 404, "no printer with UID \"<x>\"");
  EXPECT_EQ(j.status, 404);
  EXPECT_EQ(j.Get("Content-Type"), "application/json");
  EXPECT_EQ(j.body, "{\"error\":\"no printer with UID \\\"\\u003cx\\u003e\\\"\"}\n");

  Response p;
  writePlainError(p, 403, "cross-origin approve rejected");
  EXPECT_EQ(p.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(p.Get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(p.body, "cross-origin approve rejected\n");
}

TEST(RequestTest, HeadersAndQuery) {
  Request r;
  r.headers = {{"Origin", "https://A.example"}, {"origin", "second"}};
  r.raw_query = "token=ab%20c&return=https%3A%2F%2Fshop.example&x=1+2&empty&token=again";
  EXPECT_EQ(r.Header("ORIGIN"), "https://A.example");
  EXPECT_EQ(r.Header("Referer"), "");
  EXPECT_EQ(r.Query("token"), "ab c");
  EXPECT_EQ(r.Query("return"), "https://shop.example");
  EXPECT_EQ(r.Query("x"), "1 2");
  EXPECT_EQ(r.Query("empty"), "");
  EXPECT_EQ(r.Query("missing"), "");
  Response w;
  w.Set("Vary", "a");
  // Set replaces a header of the same name in any case, so one entry remains and it holds the
  // later value.
  w.Set("vary", "Origin");
  EXPECT_EQ(w.headers.size(), 1u);
  EXPECT_EQ(w.Get("VARY"), "Origin");
}

}  // namespace
}  // namespace orvn::server
