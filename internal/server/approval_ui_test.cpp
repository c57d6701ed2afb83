/*
 * Drives ApprovalUI's handlers directly with hand-built Request objects and checks the status,
 * headers and exact bodies of the replies. A fixture owns a temporary store file, a Pending set
 * and the UI under test; Issue mints tokens, Approve targets /__approve with a form body and the
 * agent's own Origin by default, and Origins calls an origin-route handler with no headers by
 * default. The tests cover the prompt, return filtering and escaping, token use, strict form
 * parsing, the same-origin rule, framing headers, persist failure and the JSON routes.
 */
#include "internal/server/approval_ui.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/temp_dir.h"

namespace orvn::server {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Used both as the UI's own origin and as the default Origin header, so default requests pass the
// same-origin test.
const char kSelf[] = "https://localhost:9101";

bool Contains(const std::string& haystack, const std::string& needle) {
  return haystack.find(needle) != std::string::npos;
}

class ApprovalUITest : public ::testing::Test {
 protected:
  // Each test starts with an empty store in its own temporary directory.
  void SetUp() override { Open(dir_.Path("allowed_origins.json")); }

  // Can be called again to swap in a store at another path; the UI is rebuilt because it holds a
  // reference to the old store.
  void Open(const std::string& path) {
    auto store = approval::Store::New(path, {});
    ASSERT_TRUE(store.ok()) << store.error().message();
    store_ = std::move(store).value();
    ui_ = std::make_unique<ApprovalUI>(*store_, pending_, kSelf);
  }

  // Records a test failure when issuing fails and returns an empty token, which the handlers treat
  // as missing.
  std::string Issue(const std::string& origin) {
    auto token = pending_.Issue(origin);
    EXPECT_TRUE(token.ok());
    return token.ok() ? *token : "";
  }

  // The path is set though approvalHandler never reads it.
  Response Approve(std::string method, std::string query, std::string body = "",
                   Headers headers = {{"Origin", kSelf}}) {
    Request r;
    r.method = std::move(method);
    r.path = "/__approve";
    r.raw_query = std::move(query);
    r.headers = std::move(headers);
    // The form content type is appended to every request, so a GET carries it too and a POST body
    // is always parsed as a form.
    r.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    r.body = std::move(body);
    Response w;
    ui_->approvalHandler()(r, w);
    return w;
  }

  // No headers by default, and the same-origin test accepts a request with neither Origin nor
  // Referer.
  Response Origins(const Handler& h, std::string method, std::string body,
                   Headers headers = {}) {
    Request r;
    r.method = std::move(method);
    r.headers = std::move(headers);
    r.body = std::move(body);
    Response w;
    h(r, w);
    return w;
  }

  testing::TempDir dir_;
  std::unique_ptr<approval::Store> store_;
  approval::Pending pending_;
  std::unique_ptr<ApprovalUI> ui_;
};

// Checks the shape shared by every HTML page: status, content type, doctype prefix, charset, the
// titled <title> and the absence of any script tag.
void ExpectPage(const Response& w, int status, const std::string& title) {
  EXPECT_EQ(w.status, status);
  EXPECT_EQ(w.Get("Content-Type"), "text/html; charset=utf-8");
  // rfind at position 0 only matches a prefix.
  EXPECT_TRUE(w.body.rfind("<!DOCTYPE html>\n<html lang=\"en\">", 0) == 0) << w.body;
  EXPECT_TRUE(Contains(w.body, "<meta charset=\"utf-8\">"));
  EXPECT_TRUE(Contains(w.body, "<title>" + title + " — Orvenna Browser</title>")) << w.body;
  EXPECT_FALSE(Contains(w.body, "<script"));
}

TEST_F(ApprovalUITest, PromptErrorsForMissingOrUnknownTokens) {
  Response missing = Approve("GET", "");
  ExpectPage(missing, 400, "Missing approval token");
  EXPECT_TRUE(Contains(missing.body,
                       "This page can only be reached via the link the agent sends back in a 403 "
                       "response."));

  // A well-formed but never-issued token reaches the not-found branch.
  Response unknown = Approve("GET", "token=" + std::string(64, 'a'));
  ExpectPage(unknown, 400, "Approval request not found");
  EXPECT_TRUE(Contains(unknown.body,
                       "The link may have expired (5-minute window) or already been used. Trigger "
                       "your print again to mint a fresh approval link."));
}

TEST_F(ApprovalUITest, PromptShowsTheNormalisedOriginAndTheForm) {
  std::string token = Issue("HTTPS://Shop.Example:8443/cart");
  // The token was issued with mixed case and a path, so the prompt shows the lower-cased origin
  // while the hidden return keeps the caller's spelling.
  Response w = Approve("GET", "token=" + token + "&return=https://Shop.Example:8443");
  ExpectPage(w, 200, "Authorise printing");
  EXPECT_TRUE(Contains(w.body, "<div class=\"origin\">https://shop.example:8443</div>")) << w.body;
  EXPECT_TRUE(Contains(w.body, "<code>https://shop.example:8443</code> happen without prompting."));
  EXPECT_TRUE(Contains(w.body, "<form method=\"post\" action=\"/__approve\">"));
  EXPECT_TRUE(Contains(w.body, "<input type=\"hidden\" name=\"token\" value=\"" + token + "\">"));
  EXPECT_TRUE(Contains(w.body,
                       "<input type=\"hidden\" name=\"return\" value=\"https://Shop.Example:8443\">"));
  EXPECT_TRUE(Contains(w.body, "<meta name=\"referrer\" content=\"same-origin\">"));
  // Deny must come before Approve in the markup, making it the form's first submit button.
  EXPECT_LT(w.body.find("value=\"deny\""), w.body.find("value=\"approve\""));
  EXPECT_TRUE(Contains(w.body, "Orvenna Browser · <a href=\"/__origins\">view allowlist</a>"));
  // The page stays available: the token is only looked up.
  EXPECT_TRUE(pending_.Lookup(token).second);
}

TEST_F(ApprovalUITest, PromptKeepsOnlyReturnsOnTheTokensOrigin) {
  std::string token = Issue("https://shop.example:8443");
  struct Case {
    std::string query_value;   // already URL-encoded
    std::string hidden;        // the hidden field's value in the page
  };
  // The first two cases show percent decoding and HTML escaping: '&' becomes &amp;, quotes become
  // &#34; and &#39;, and angle brackets become entities. The rest differ from the token's origin
  // in host, port, scheme or form and leave the field empty.
  const Case cases[] = {
      {"https%3A%2F%2Fshop.example%3A8443%2Fcart%3Fa%3D1%26b%3D2",
       "https://shop.example:8443/cart?a=1&amp;b=2"},
      // A quote cannot leave the attribute, and no markup gets in.
      {"https://shop.example:8443/x?q=%22%3E%3Cscript%3Ealert(1)%3C/script%3E%27",
       "https://shop.example:8443/x?q=&#34;&gt;&lt;script&gt;alert(1)&lt;/script&gt;&#39;"},
      {"https://evil.example", ""},
      {"https://shop.example", ""},                    // other port
      {"http://shop.example:8443", ""},                // other scheme
      {"https://shop.example:8443%40evil.example", ""},  // userinfo: host is evil.example
      {"javascript:alert(1)", ""},
      {"%2F%2Fshop.example:8443", ""},                 // no scheme
  };
  for (const Case& c : cases) {
    Response w = Approve("GET", "token=" + token + "&return=" + c.query_value);
    EXPECT_EQ(w.status, 200);
    EXPECT_TRUE(Contains(w.body, "name=\"return\" value=\"" + c.hidden + "\">"))
        << c.query_value << "\n" << w.body;
    // Checked for every case, including the injected one.
    EXPECT_FALSE(Contains(w.body, "<script")) << c.query_value;
  }
}

TEST_F(ApprovalUITest, ApproveStoresThePromptOriginAndReturns) {
  // Issued with mixed case; the stored entry and the page both use the lower-cased origin.
  std::string token = Issue("https://Shop.Example");
  Response w = Approve("POST", "",
                       "token=" + token + "&decision=approve&return=https%3A%2F%2Fshop.example%2Fp");
  ExpectPage(w, 200, "Approved");
  EXPECT_TRUE(Contains(w.body, "<meta http-equiv=\"refresh\" content=\"2; url=https://shop.example/p\">"))
      << w.body;
  EXPECT_TRUE(Contains(w.body, "✓ Approved"));
  EXPECT_TRUE(Contains(w.body, "Future prints from <code>https://shop.example</code> will happen "
                               "without prompting."));
  EXPECT_TRUE(Contains(w.body, "Returning to your print page…"));

  auto list = store_->List();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].Origin, "https://shop.example");
  EXPECT_EQ(list[0].Src, "prompt");

  // The token is used up.
  Response again = Approve("POST", "", "token=" + token + "&decision=approve");
  // The second post fails after Consume, so it gets the shorter not-found message.
  ExpectPage(again, 400, "Approval request not found");
  EXPECT_TRUE(Contains(again.body, "The link may have expired or already been used."));
  EXPECT_FALSE(Contains(again.body, "5-minute"));
}

TEST_F(ApprovalUITest, ApproveWithAForeignReturnDoesNotRedirect) {
  std::string token = Issue("https://shop.example");
  // The foreign return is dropped at the POST, so the page has no refresh and does not echo the
  // URL.
  Response w = Approve("POST", "", "token=" + token + "&decision=approve&return=https://evil.example");
  ExpectPage(w, 200, "Approved");
  EXPECT_FALSE(Contains(w.body, "http-equiv"));
  EXPECT_FALSE(Contains(w.body, "evil.example"));
  EXPECT_TRUE(Contains(w.body, "Close this tab and try printing again."));
}

TEST_F(ApprovalUITest, DenyStoresNothing) {
  std::string token = Issue("https://shop.example");
  // Field order in the body does not matter.
  Response w = Approve("POST", "", "decision=deny&token=" + token);
  ExpectPage(w, 200, "Denied");
  EXPECT_TRUE(Contains(w.body, "✗ Denied"));
  EXPECT_TRUE(Contains(w.body, "<code>https://shop.example</code> has not been added to your "
                               "allowlist. You can close this tab."));
  EXPECT_TRUE(store_->List().empty());
  // Deny consumes the token as well.
  EXPECT_FALSE(pending_.Lookup(token).second);
}

TEST_F(ApprovalUITest, MalformedDecisionsAreRefusedAndKeepTheToken) {
  std::string token = Issue("https://shop.example");
  struct Case {
    std::string query, body, message;
  };
  // Each case fails before Consume, so one token serves them all and is still pending afterwards.
  // The query-only case shows query fields are ignored, and a bad escape or a ';' in body or query
  // gives "bad form".
  const Case cases[] = {
      {"", "token=" + token + "&decision=APPROVE", "missing token or decision\n"},
      {"", "token=" + token + "&decision=", "missing token or decision\n"},
      {"", "decision=approve", "missing token or decision\n"},
      // Fields count only when posted in the body.
      {"token=" + token + "&decision=approve", "", "missing token or decision\n"},
      {"", "token=" + token + "&decision=approve&x=%zz", "bad form\n"},
      {"", "token=" + token + ";decision=approve", "bad form\n"},
      {"x=%4", "token=" + token + "&decision=approve", "bad form\n"},
  };
  for (const Case& c : cases) {
    Response w = Approve("POST", c.query, c.body);
    EXPECT_EQ(w.status, 400) << c.body;
    EXPECT_EQ(w.body, c.message) << c.query << " " << c.body;
    EXPECT_EQ(w.Get("Content-Type"), "text/plain; charset=utf-8");
  }
  EXPECT_TRUE(pending_.Lookup(token).second);
  EXPECT_TRUE(store_->List().empty());
}

TEST_F(ApprovalUITest, DecisionsMustComeFromTheAgentsOwnHTTPSOrigin) {
  // An Origin on the plain HTTP port, the literal "null", a foreign host, and a foreign Referer
  // without an Origin are each refused.
  const Headers refused[] = {
      {{"Origin", "http://localhost:9100"}},
      {{"Origin", "null"}},
      {{"Origin", "https://evil.example"}},
      {{"Referer", "https://evil.example/page"}},
  };
  std::string token = Issue("https://shop.example");
  for (const Headers& h : refused) {
    Response w = Approve("POST", "", "token=" + token + "&decision=approve", h);
    EXPECT_EQ(w.status, 403) << h[0].second;
    EXPECT_EQ(w.body, "cross-origin approval submission rejected\n");
  }
  EXPECT_TRUE(pending_.Lookup(token).second);

  // Loopback spellings on the same port, a matching Referer and a request with neither header are
  // accepted.
  const Headers accepted[] = {
      {{"Origin", "https://127.0.0.1:9101"}},
      {{"Origin", "https://[::1]:9101"}},
      {{"Referer", "https://localhost:9101/__approve?token=x"}},
      {},
  };
  for (const Headers& h : accepted) {
    // A fresh token per case, since each accepted deny consumes its own.
    std::string t = Issue("https://shop.example");
    Response w = Approve("POST", "", "token=" + t + "&decision=deny", h);
    EXPECT_EQ(w.status, 200) << (h.empty() ? "no headers" : h[0].second);
  }
}

TEST_F(ApprovalUITest, EveryApprovePageReplyForbidsFraming) {
  std::string token = Issue("https://shop.example");
  const std::pair<std::string, std::string> requests[] = {
      {"GET", "token=" + token}, {"GET", ""}, {"POST", ""}, {"HEAD", ""},
      {"OPTIONS", ""},           {"PUT", ""},
  };
  for (const auto& [method, query] : requests) {
    // POST uses a foreign Origin, so that case takes the 403 path and must still carry the
    // headers.
    Response w = method == "POST"
                     ? Approve(method, "", "decision=approve", {{"Origin", "https://evil.example"}})
                     : Approve(method, query);
    EXPECT_EQ(w.Get("X-Frame-Options"), "DENY") << method;
    EXPECT_EQ(w.Get("Content-Security-Policy"), "frame-ancestors 'none'") << method;
    EXPECT_EQ(w.Get("X-Content-Type-Options"), "nosniff") << method;
    EXPECT_EQ(w.Get("Referrer-Policy"), "no-referrer") << method;
    // HEAD, OPTIONS and PUT fall through to 405 with the Allow header.
    if (method != "GET" && method != "POST") {
      EXPECT_EQ(w.status, 405) << method;
      EXPECT_EQ(w.Get("Allow"), "GET, POST");
      EXPECT_EQ(w.body, "method not allowed\n");
    }
  }
}

TEST_F(ApprovalUITest, PersistFailureKeepsTheApprovalInMemory) {
  // Pointing the store under sub/ and then making sub a plain file makes the write fail.
  Open(dir_.Path("sub/allowed_origins.json"));
  dir_.Write("sub", "a file where the folder should be");
  std::string token = Issue("https://shop.example");
  Response w = Approve("POST", "", "token=" + token + "&decision=approve");
  EXPECT_EQ(w.status, 500);
  EXPECT_EQ(w.body, "persist failed\n");
  EXPECT_TRUE(store_->IsApproved("https://shop.example"));
  // The token was consumed before the write, and the store still reports the origin approved in
  // memory.
  EXPECT_FALSE(pending_.Lookup(token).second);
}

TEST_F(ApprovalUITest, OriginListIsJSON) {
  Response empty = Origins(ui_->approvalListHandler(), "GET", "");
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.Get("Content-Type"), "application/json; charset=utf-8");
  // Exact body, including the trailing newline.
  EXPECT_EQ(empty.body, "{\"origins\":[]}\n");

  Response head = Origins(ui_->approvalListHandler(), "HEAD", "");
  EXPECT_EQ(head.status, 405);
  EXPECT_EQ(head.Get("Allow"), "GET");
  EXPECT_EQ(head.body, "method not allowed\n");
}

TEST_F(ApprovalUITest, AddAndRevokeAnswerTheWholeList) {
  Handler add = ui_->approvalAddHandler();
  Handler revoke = ui_->approvalRevokeHandler();

  // No headers and a trailing slash: accepted, and stored without the slash.
  Response first = Origins(add, "POST", R"({"origin":"https://a.example/"})");
  EXPECT_EQ(first.status, 200) << first.body;
  // An upper-case key and text after the object are still accepted, since only the first JSON
  // value is read.
  Response second = Origins(add, "POST", R"({"ORIGIN":"https://b.example"} and then anything)",
                            {{"Origin", kSelf}});
  EXPECT_EQ(second.status, 200) << second.body;

  auto list = store_->List();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].Origin, "https://b.example");   // newest first
  EXPECT_EQ(list[1].Origin, "https://a.example");
  EXPECT_EQ(list[1].Src, "manual");
  EXPECT_EQ(second.Get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(second.body, R"({"origins":[{"origin":"https://b.example","approved_at":")" +
                             FormatRFC3339(list[0].ApprovedAt) +
                             R"(","source":"manual"},{"origin":"https://a.example","approved_at":")" +
                             FormatRFC3339(list[1].ApprovedAt) + R"(","source":"manual"}]})" + "\n");

  // Revoking an origin never added succeeds and returns the list unchanged.
  Response unknown = Origins(revoke, "POST", R"({"origin":"https://c.example"})");
  EXPECT_EQ(unknown.status, 200);
  EXPECT_EQ(unknown.body, second.body);

  // The revoke input is normalised the same way, so scheme case and a path do not stop the match.
  Response gone = Origins(revoke, "POST", R"({"origin":"HTTPS://B.example/x"})");
  EXPECT_EQ(gone.status, 200);
  EXPECT_FALSE(Contains(gone.body, "b.example"));
  EXPECT_TRUE(Contains(gone.body, "a.example"));
}

TEST_F(ApprovalUITest, OriginRouteErrors) {
  struct Case {
    bool add;
    std::string method, body;
    Headers headers;
    int status;
    std::string message;
  };
  // The cases step through changeOrigins' checks in order: method, origin, JSON syntax, JSON type,
  // empty origin, then the store's own validation; a whitespace-only body counts as empty and
  // reports EOF.
  const Case cases[] = {
      {true, "GET", "", {}, 405, "method not allowed\n"},
      {true, "POST", R"({"origin":"https://a.example"})", {{"Origin", "https://evil.example"}}, 403,
       "cross-origin approve rejected\n"},
      {false, "POST", R"({"origin":"https://a.example"})", {{"Origin", "http://localhost:9100"}},
       403, "cross-origin revoke rejected\n"},
      {true, "POST", "", {}, 400, "bad JSON: EOF\n"},
      {true, "POST", " \n", {}, 400, "bad JSON: EOF\n"},
      {true, "POST", R"({"origin":)", {}, 400, "bad JSON: unexpected EOF\n"},
      {true, "POST", "origin=x", {}, 400,
       "bad JSON: invalid character 'o' looking for beginning of value\n"},
      {true, "POST", R"({"origin":5})", {}, 400,
       "bad JSON: json: cannot unmarshal number into Go struct field .origin of type string\n"},
      {true, "POST", "{}", {}, 400, "missing origin\n"},
      {false, "POST", "null", {}, 400, "missing origin\n"},
      {true, "POST", R"({"origin":"null"})", {}, 400, "approve failed: invalid origin\n"},
      {false, "POST", R"({"origin":"ftp://x"})", {}, 400, "revoke failed: invalid origin\n"},
  };
  for (const Case& c : cases) {
    Handler h = c.add ? ui_->approvalAddHandler() : ui_->approvalRevokeHandler();
    Response w = Origins(h, c.method, c.body, c.headers);
    EXPECT_EQ(w.status, c.status) << c.body;
    EXPECT_EQ(w.body, c.message) << c.body;
    EXPECT_EQ(w.Get("Content-Type"), "text/plain; charset=utf-8") << c.body;
    if (c.status == 405) {
      EXPECT_EQ(w.Get("Allow"), "POST");
    }
  }
  // None of the failing cases changed the store.
  EXPECT_TRUE(store_->List().empty());
}

}  // namespace
}  // namespace orvn::server
