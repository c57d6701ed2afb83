/*
 * Tests GuardRequests through a wrapped handler that writes "next", so a body of "next" shows that
 * the request got through. The cases cover accepted and refused Host values, listen addresses
 * without a host, and which internal paths and Sec-Fetch-Site values are refused. A foreign Host
 * is checked before the internal-route rule.
 */
#include "internal/server/request_guard.h"

#include <gtest/gtest.h>

#include <string>

namespace orvn::server {
namespace {

struct Outcome {
  bool reached;
  Response w;
};

Outcome Send(const Handler& h, const std::string& path, const std::string& host,
             const std::string& fetch_site = "") {
  Request r;
  r.method = "POST";
  r.path = path;
  if (!host.empty()) r.headers.emplace_back("Host", host);
  if (!fetch_site.empty()) r.headers.emplace_back("Sec-Fetch-Site", fetch_site);
  Outcome out{false, {}};
  h(r, out.w);
  // Every refusal writes its own message as the body, so a comparison with "next" alone tells
  // reached from refused.
  out.reached = out.w.body == "next";
  return out;
}

Handler Guard(std::string https_addr = "127.0.0.1:9101", std::string http_addr = "127.0.0.1:9100") {
  return GuardRequests([](const Request&, Response& w) { w.body = "next"; }, std::move(https_addr),
                       std::move(http_addr));
}

TEST(RequestGuardTest, ServesOnlyLoopbackAndConfiguredHostNames) {
  Handler h = Guard("192.168.1.5:9101", "[fe80::1]:9100");
  for (const char* host : {"", "localhost:9100", "LOCALHOST", "127.0.0.1:9101", "[::1]:9101",
                           "192.168.1.5:9101", "192.168.1.5", "[FE80::1]:9100"}) {
    EXPECT_TRUE(Send(h, "/write", host).reached) << host;
  }
  for (const char* host : {"evil.example", "evil.example:9100", "localhost.evil.example:9100",
                           "127.0.0.2:9100", "[::2]:9101", "localhost.", ":9100", "[::1"}) {
    Outcome out = Send(h, "/write", host);
    EXPECT_FALSE(out.reached) << host;
    EXPECT_EQ(out.w.status, 403) << host;
    EXPECT_EQ(out.w.body, "forbidden host\n");
    EXPECT_EQ(out.w.Get("Content-Type"), "text/plain; charset=utf-8");
  }
}

TEST(RequestGuardTest, AnAddressWithoutHostNamesNoHost) {
  Handler h = Guard(":9101", "0.0.0.0:9100");
  EXPECT_FALSE(Send(h, "/write", ":9101").reached);
  EXPECT_TRUE(Send(h, "/write", "0.0.0.0:9100").reached);
  EXPECT_TRUE(Send(h, "/write", "localhost:9101").reached);
}

TEST(RequestGuardTest, RefusesCrossSiteCallsToAgentInternalRoutes) {
  Handler h = Guard();
  struct Case {
    const char* path;
    const char* fetch_site;
    bool reached;
  };
  // The exemption needs the exact path in its exact case ("/__approve/" and "/__INFO" are
  // refused), while the Sec-Fetch-Site value is compared ignoring case.
  const Case cases[] = {
      {"/__origins/approve", "cross-site", false},
      {"/__printers/x/calibrate", "Cross-Site", false},
      {"/__approve/", "cross-site", false},
      {"/__INFO", "cross-site", false},
      {"/__approve", "cross-site", true},
      {"/__info", "cross-site", true},
      {"/write", "cross-site", true},   // the web-page API has the origin gate
      {"/__origins/approve", "same-origin", true},
      {"/__origins/approve", "same-site", true},
      {"/__origins/approve", "none", true},
      {"/__origins/approve", "", true},
  };
  for (const Case& c : cases) {
    Outcome out = Send(h, c.path, "localhost:9101", c.fetch_site);
    EXPECT_EQ(out.reached, c.reached) << c.path << " " << c.fetch_site;
    if (!c.reached) {
      EXPECT_EQ(out.w.status, 403);
      EXPECT_EQ(out.w.body, "cross-site request to agent-internal route rejected\n");
    }
  }
  // A foreign host is refused as such first.
  EXPECT_EQ(Send(h, "/__origins", "evil.example", "cross-site").w.body, "forbidden host\n");
}

}  // namespace
}  // namespace orvn::server
