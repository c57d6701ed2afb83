/*
 * Tests Router against the agent's outer route table and against small tables of its own. Each
 * outer handler writes its pattern and path values into the body, so the body names the route that
 * won. The cases cover method-less routes, HEAD through GET, wildcard decoding, literals beating
 * wildcards, 301 redirects to clean paths, 405 versus 404, and the patterns Handle refuses.
 */
#include "internal/server/router.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace orvn::server {
namespace {

// The agent's outer routes; each handler answers its own pattern and the
// path values it was given.
const char* const kOuterRoutes[] = {
    "/__approve",
    "/__origins",
    "/__origins/approve",
    "/__origins/revoke",
    "GET /__demos",
    "GET /__demos/{id}",
    "GET /__printers/{uid}/diagnostics",
    "GET /__printers/{uid}/status",
    "GET /__printers/{uid}/dims",
    "POST /__printers/{uid}/calibrate",
    "GET /__printers/{uid}/quality",
    "POST /__printers/{uid}/quality",
    "GET /__printers/{uid}/offset",
    "POST /__printers/{uid}/offset",
    "/__network-printers",
    "DELETE /__network-printers/{uid}",
    "GET /__network-printers/scan",
    "/__autostart",
    "GET /__logs/zpl",
    "GET /__logs/agent",
    "GET /__logs/zpl/download",
    "GET /__logs/agent/download",
    "/",
};

Router OuterRouter() {
  Router router;
  for (const char* pattern : kOuterRoutes) {
    // The captured pointer refers to a string literal, so it outlives the router; appending "
    // name=value" pairs lets a case check the decoded wildcard values along with the route.
    Err err = router.Handle(pattern, [pattern](const Request& r, Response& w) {
      w.body = pattern;
      for (const auto& [k, v] : r.path_values) w.body += " " + k + "=" + v;
    });
    EXPECT_FALSE(err) << pattern << ": " << err->message();
  }
  return router;
}

// Only raw_path is set and path stays empty, so the router works from the escaped form as it would
// for a parsed request.
Request Make(std::string method, std::string raw_path, std::string raw_query = "") {
  Request r;
  r.method = std::move(method);
  r.raw_path = std::move(raw_path);
  r.raw_query = std::move(raw_query);
  return r;
}

// Passing a const Request selects the overload that routes a copy.
Response Serve(const Router& router, const Request& r) {
  Response w;
  router(r, w);
  return w;
}

TEST(RouterTest, OuterTable) {
  const Router router = OuterRouter();
  struct Case {
    const char* method;
    const char* path;
    const char* handled_by;   // the pattern's handler, with its path values
  };
  // Because the table ends with "/", any path or method no other pattern takes reaches that route
  // with 200, so no case here yields 405 or 404.
  const Case cases[] = {
      // Method-less patterns take every method.
      {"GET", "/__approve", "/__approve"},
      {"POST", "/__approve", "/__approve"},
      {"PUT", "/__approve", "/__approve"},
      {"OPTIONS", "/__origins/approve", "/__origins/approve"},
      {"GET", "/__origins", "/__origins"},
      {"POST", "/__origins/revoke", "/__origins/revoke"},
      {"DELETE", "/__network-printers", "/__network-printers"},
      {"PROPFIND", "/__autostart", "/__autostart"},
      // A method no pattern of the path takes goes to "/", not 405.
      {"POST", "/__demos", "/"},
      {"PUT", "/__printers/x/status", "/"},
      {"POST", "/__network-printers/scan", "/"},
      {"GET", "/__network-printers/abc", "/"},
      {"DELETE", "/__printers/x/quality", "/"},
      // GET patterns take HEAD.
      {"HEAD", "/__demos", "GET /__demos"},
      {"GET", "/__demos", "GET /__demos"},
      {"HEAD", "/__printers/x/quality", "GET /__printers/{uid}/quality uid=x"},
      {"POST", "/__printers/x/quality", "POST /__printers/{uid}/quality uid=x"},
      {"GET", "/__printers/x/offset", "GET /__printers/{uid}/offset uid=x"},
      {"POST", "/__printers/x/offset", "POST /__printers/{uid}/offset uid=x"},
      {"POST", "/__printers/x/calibrate", "POST /__printers/{uid}/calibrate uid=x"},
      {"GET", "/__printers/x/calibrate", "/"},
      {"GET", "/__printers/x/dims", "GET /__printers/{uid}/dims uid=x"},
      {"GET", "/__printers/x/diagnostics", "GET /__printers/{uid}/diagnostics uid=x"},
      // Wildcards: one segment, matched escaped, handed over decoded.
      {"GET", "/__demos/fnsku-1", "GET /__demos/{id} id=fnsku-1"},
      {"GET", "/__demos/", "/"},
      {"GET", "/__demos/a/b", "/"},
      {"GET", "/__printers/%2Fdev%2Fusb%2Flp0/status",
       "GET /__printers/{uid}/status uid=/dev/usb/lp0"},
      {"GET", "/__printers/a%2F..%2Fb/status", "GET /__printers/{uid}/status uid=a/../b"},
      {"GET", "/__printers/x/status/", "/"},
      {"DELETE", "/__network-printers/net%3A192.168.1.5%3A9100",
       "DELETE /__network-printers/{uid} uid=net:192.168.1.5:9100"},
      {"DELETE", "/__network-printers/a%20b", "DELETE /__network-printers/{uid} uid=a b"},
      // A literal segment beats a wildcard, within the request's method.
      {"GET", "/__network-printers/scan", "GET /__network-printers/scan"},
      {"HEAD", "/__network-printers/scan", "GET /__network-printers/scan"},
      {"DELETE", "/__network-printers/scan", "DELETE /__network-printers/{uid} uid=scan"},
      // Literals compare with the decoded segment; case counts.
      {"GET", "/__d%65mos", "GET /__demos"},
      {"GET", "/__DEMOS", "/"},
      {"GET", "/__logs/zpl", "GET /__logs/zpl"},
      {"GET", "/__logs/agent/download", "GET /__logs/agent/download"},
      {"GET", "/__logs/zpl/", "/"},
      {"GET", "/__logs", "/"},
      {"GET", "/favicon.ico", "/"},
      {"GET", "/__info", "/"},
      {"GET", "/", "/"},
  };
  // The handlers write only the body, so 200 is the Response default kept untouched.
  for (const Case& c : cases) {
    Response w = Serve(router, Make(c.method, c.path));
    EXPECT_EQ(w.status, 200) << c.method << " " << c.path;
    EXPECT_EQ(w.body, c.handled_by) << c.method << " " << c.path;
  }
}

TEST(RouterTest, MethodPatternBeatsMethodlessForSamePath) {
  Router router;
  ASSERT_FALSE(router.Handle("/x", [](const Request&, Response& w) { w.body = "any"; }));
  // "GET /x" is no conflict with "/x" because the methods differ, and the GET search runs before
  // the method-less one.
  ASSERT_FALSE(router.Handle("GET /x", [](const Request&, Response& w) { w.body = "get"; }));
  EXPECT_EQ(Serve(router, Make("GET", "/x")).body, "get");
  EXPECT_EQ(Serve(router, Make("HEAD", "/x")).body, "get");
  EXPECT_EQ(Serve(router, Make("POST", "/x")).body, "any");
}

TEST(RouterTest, SubtreePatternMatchesBelowItOnly) {
  Router router;
  ASSERT_FALSE(router.Handle("/files/", [](const Request&, Response& w) { w.body = "files"; }));
  EXPECT_EQ(Serve(router, Make("GET", "/files/")).body, "files");
  EXPECT_EQ(Serve(router, Make("POST", "/files/a/b")).body, "files");
  // "/files" has one segment while the pattern has two, the second a rest segment, so MatchPath
  // finds no route of equal length and the router answers 404.
  EXPECT_EQ(Serve(router, Make("GET", "/files")).status, 404);
}

TEST(RouterTest, UncleanPathsRedirectToCleanForm) {
  const Router router = OuterRouter();
  struct Case {
    const char* method;
    const char* path;
    const char* query;
    const char* location;
  };
  // Cleaning drops empty elements and cancels ".." against the element before it; the query is
  // appended after "?", and "%2F" stays escaped because cleaning works on the escaped path.
  const Case cases[] = {
      {"GET", "//x/../available", "", "/available"},
      {"POST", "//x/../available", "", "/available"},
      {"GET", "/__demos/./fnsku", "a=1&b=2", "/__demos/fnsku?a=1&b=2"},
      {"GET", "/a//b/", "", "/a/b/"},
      {"GET", "/../x", "", "/x"},
      {"GET", "/a/..", "", "/"},
      {"DELETE", "/__network-printers//x%2Fy", "", "/__network-printers/x%2Fy"},
  };
  for (const Case& c : cases) {
    Response w = Serve(router, Make(c.method, c.path, c.query));
    EXPECT_EQ(w.status, 301) << c.path;
    EXPECT_EQ(w.Get("Location"), c.location) << c.path;
  }

  // GET gets a short HTML body with the address escaped, HEAD the type
  // only, other methods neither.
  Response get = Serve(router, Make("GET", "/__demos/./fnsku", "a=1&b=2"));
  EXPECT_EQ(get.Get("Content-Type"), "text/html; charset=utf-8");
  // The '&' of the query becomes "&amp;" in the HTML body, while the Location keeps it raw.
  EXPECT_EQ(get.body, "<a href=\"/__demos/fnsku?a=1&amp;b=2\">Moved Permanently</a>.\n\n");
  Response head = Serve(router, Make("HEAD", "//available"));
  EXPECT_EQ(head.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(head.body, "");
  Response post = Serve(router, Make("POST", "//available"));
  EXPECT_EQ(post.Get("Content-Type"), "");
  EXPECT_EQ(post.body, "");
}

TEST(RouterTest, NoMatchAnswers405WithAllowOr404) {
  Router router;
  auto ok = [](const Request&, Response& w) { w.body = "ok"; };
  ASSERT_FALSE(router.Handle("GET /items/{id}", ok));
  ASSERT_FALSE(router.Handle("POST /items/{id}", ok));
  ASSERT_FALSE(router.Handle("DELETE /items/special", ok));

  // "/items/7" matches the GET and POST wildcard routes but not the DELETE literal, so Allow lists
  // GET, HEAD (added for GET) and POST in sorted order.
  Response put = Serve(router, Make("PUT", "/items/7"));
  EXPECT_EQ(put.status, 405);
  EXPECT_EQ(put.Get("Allow"), "GET, HEAD, POST");
  EXPECT_EQ(put.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(put.Get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(put.body, "Method Not Allowed\n");
  // "/items/special" also matches the DELETE literal, which the sorted set puts first.
  EXPECT_EQ(Serve(router, Make("PUT", "/items/special")).Get("Allow"), "DELETE, GET, HEAD, POST");

  // No route of any method matches "/other", so the reply is 404 without an Allow header.
  Response missing = Serve(router, Make("GET", "/other"));
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.Get("Allow"), "");
  EXPECT_EQ(missing.body, "404 page not found\n");
}

TEST(RouterTest, HandleRefusesBadAndDuplicatePatterns) {
  Router router;
  auto noop = [](const Request&, Response&) {};
  ASSERT_FALSE(router.Handle("GET /a/{x}", noop));
  // The router already holds "GET /a/{x}", which is why the last entry fails as a conflict and not
  // as a parse error; "{x...}" fails because a wildcard name allows no dots.
  const std::map<std::string, std::string> bad = {
      {"", "parsing \"\": empty pattern"},
      {"GET", "parsing \"GET\": host/path missing /"},
      {"G(T /a", "parsing \"G(T /a\": invalid method \"G(T\""},
      {"example.com/a", "parsing \"example.com/a\": host patterns are not supported"},
      {"/a//b", "parsing \"/a//b\": unclean path can never match"},
      {"/a/../b", "parsing \"/a/../b\": unclean path can never match"},
      {"/a/{x", "parsing \"/a/{x\": bad wildcard segment \"{x\""},
      {"/a/{x...}", "parsing \"/a/{x...}\": bad wildcard segment \"{x...}\""},
      {"/a/b{x}", "parsing \"/a/b{x}\": bad wildcard segment \"b{x}\""},
      {"/{x}/{x}", "parsing \"/{x}/{x}\": duplicate wildcard name \"x\""},
      {"GET /a/{y}", "pattern \"GET /a/{y}\" conflicts with pattern \"GET /a/{x}\""},
  };
  for (const auto& [pattern, message] : bad) {
    Err err = router.Handle(pattern, noop);
    ASSERT_TRUE(err) << pattern;
    EXPECT_EQ(err->message(), message);
  }
  // The same path under another method, or without one, is a new pattern.
  EXPECT_FALSE(router.Handle("POST /a/{y}", noop));
  EXPECT_FALSE(router.Handle("/a/{y}", noop));
}

}  // namespace
}  // namespace orvn::server
