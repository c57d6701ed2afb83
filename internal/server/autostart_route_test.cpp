/*
 * Exercises the /__autostart handler against a fake systemctl and checks what each request runs
 * and how it is answered. Each test builds a FakeSystemctl, scripts its answers, sends one request
 * through Serve and compares the reply with the list of systemctl command lines the fake recorded.
 * The POST tests expect a switch to run first and then is-enabled, whose answer gives the state in
 * the reply.
 */
#include "internal/server/autostart_route.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "internal/autostart/fake_systemctl.h"

namespace orvn::server {
namespace {

using autostart::testing::FakeSystemctl;
using Calls = std::vector<std::string>;
using Headers = std::vector<std::pair<std::string, std::string>>;

// The agent's own origin, given to every handler built here; a POST's Origin or Referer is
// compared with it.
constexpr const char* kSelf = "https://localhost:8443";
const std::string kIsEnabled = "--user is-enabled orvn-browser-linux.service";
const std::string kEnable = "--user enable orvn-browser-linux.service";
const std::string kDisable = "--user disable orvn-browser-linux.service";

// Builds a handler for each call, so no state carries over between requests; target, raw_path and
// path all hold the route.
Response Serve(const std::string& method, const std::string& body = "", Headers headers = {},
               bool too_large = false) {
  Request r;
  r.method = method;
  r.target = r.raw_path = r.path = "/__autostart";
  r.body = body;
  r.body_too_large = too_large;
  r.headers = std::move(headers);
  Response w;
  autostartHandler(kSelf)(r, w);
  return w;
}

// Replies from writePlainError carry these two headers, and the message gains a trailing newline.
void ExpectPlain(const Response& w, int status, const std::string& body) {
  EXPECT_EQ(w.status, status);
  EXPECT_EQ(w.body, body);
  EXPECT_EQ(w.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(w.Get("X-Content-Type-Options"), "nosniff");
}

TEST(AutostartRouteTest, GetAnswersTheState) {
  FakeSystemctl fake;
  // An is-enabled answer of "static" with exit 0 is expected to read as "enabled".
  fake.Answer("is-enabled", "static", 0);
  Response w = Serve("GET");
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.Get("Content-Type"), "application/json");
  EXPECT_EQ(w.body, "{\"state\":\"enabled\"}\n");
  EXPECT_EQ(fake.Calls(), Calls{kIsEnabled});

  fake.Remove();
  // Without systemctl at all, GET still answers 200, with the state "unsupported".
  EXPECT_EQ(Serve("GET").body, "{\"state\":\"unsupported\"}\n");
}

TEST(AutostartRouteTest, PostSwitchesAndAnswersTheFreshState) {
  struct Case {
    std::string body;
    Headers headers;
    std::string want_call;
  };
  const Case cases[] = {
      {R"({"enabled":true})", {}, kEnable},
      {R"({"enabled":false})", {}, kDisable},
      {"{}", {}, kDisable},
      {"null", {}, kDisable},
      {R"({"Enabled":true,"other":[1,2]})", {}, kEnable},
      {R"({"enabled":true} not json at all)", {}, kEnable},
      {R"({"enabled":true})", {{"Origin", kSelf}}, kEnable},
      {R"({"enabled":true})", {{"Origin", "https://127.0.0.1:8443"}}, kEnable},
      {R"({"enabled":true})", {{"Referer", "https://localhost:8443/settings"}}, kEnable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    FakeSystemctl fake;
    // is-enabled answers "indirect", so every reply reads "disabled" even after an enable; this
    // shows the reply is queried after the switch and is not an echo of the request.
    fake.Answer("is-enabled", "indirect", 0);
    Response w = Serve("POST", c.body, c.headers);
    EXPECT_EQ(w.status, 200);
    EXPECT_EQ(w.Get("Content-Type"), "application/json");
    EXPECT_EQ(w.body, "{\"state\":\"disabled\"}\n");
    EXPECT_EQ(fake.Calls(), (Calls{c.want_call, kIsEnabled}));
  }
}

TEST(AutostartRouteTest, PostFromAnotherOriginChangesNothing) {
  // The cases are a foreign host, the literal "null" origin, the same host over plain http, and a
  // foreign Referer.
  const Headers cases[] = {
      {{"Origin", "https://evil.example"}},
      {{"Origin", "null"}},
      {{"Origin", "http://localhost:8443"}},
      {{"Referer", "https://evil.example/page"}},
  };
  for (const Headers& h : cases) {
    SCOPED_TRACE(h[0].second);
    FakeSystemctl fake;
    ExpectPlain(Serve("POST", R"({"enabled":true})", h), 403,
                "cross-origin autostart change rejected\n");
    EXPECT_EQ(fake.Calls(), Calls{});
  }
}

TEST(AutostartRouteTest, UnreadableBodyIs400AndRunsNothing) {
  struct Case {
    std::string body;
    bool too_large;
    std::string want;
  };
  const Case cases[] = {
      {"", false, "invalid json: EOF\n"},
      {" \r\n\t", false, "invalid json: EOF\n"},
      {R"({"enabled":tr)", false, "invalid json: unexpected EOF\n"},
      {"enabled=true", false,
       "invalid json: invalid character 'e' looking for beginning of value\n"},
      {R"({"enabled":"true"})", false,
       "invalid json: json: cannot unmarshal string into Go struct field "
       "AutostartUpdateBody.enabled of type bool\n"},
      {"[true]", false,
       "invalid json: json: cannot unmarshal array into Go value of type "
       "server.AutostartUpdateBody\n"},
      {"", true, "invalid json: http: request body too large\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    FakeSystemctl fake;
    // The size flag is checked before the body is parsed, so an oversized body is answered 400
    // with that message and not an error from parsing.
    ExpectPlain(Serve("POST", c.body, {}, c.too_large), 400, c.want);
    EXPECT_EQ(fake.Calls(), Calls{});
  }
}

TEST(AutostartRouteTest, FailedChangeIs500WithTheError) {
  FakeSystemctl fake;
  fake.Script("enable", "echo 'Failed to connect to bus: No medium found' >&2; exit 1");
  ExpectPlain(Serve("POST", R"({"enabled":true})"), 500,
              "autostart change failed: systemctl enable: exit status 1 "
              "(Failed to connect to bus: No medium found)\n");
  // is-enabled is never run, because the reply ends at the failed enable.
  EXPECT_EQ(fake.Calls(), Calls{kEnable});

  fake.Remove();
  // "{}" asks for a disable, and that fails once the fake is gone.
  ExpectPlain(Serve("POST", "{}"), 500, "autostart change failed: systemctl not available\n");
}

TEST(AutostartRouteTest, OtherMethodsAre405) {
  // Methods are compared case-sensitively, so "get" is refused like HEAD.
  for (const char* method : {"HEAD", "PUT", "OPTIONS", "DELETE", "get"}) {
    SCOPED_TRACE(method);
    FakeSystemctl fake;
    Response w = Serve(method, R"({"enabled":true})");
    ExpectPlain(w, 405, "method not allowed\n");
    EXPECT_EQ(w.Get("Allow"), "GET, POST");
    EXPECT_EQ(fake.Calls(), Calls{});
  }
}

}  // namespace
}  // namespace orvn::server
