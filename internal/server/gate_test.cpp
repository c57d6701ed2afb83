#include "internal/server/gate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace orvn::server {
namespace {

// Records each announced origin and token in order; tests take tokens from here to match them
// against the reply and the pending table.
class RecordingNotifier : public PendingNotifier {
 public:
  void EmitOriginPending(const std::string& origin, const std::string& token) override {
    calls.emplace_back(origin, token);
  }
  std::vector<std::pair<std::string, std::string>> calls;
};

// Bypasses every path that starts with "/__" except "/__info", so "/__demos" skips the gate while
// "/__info" is checked like any other path.
bool IsInternal(std::string_view path) { return path.rfind("/__", 0) == 0 && path != "/__info"; }

class GateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto store = approval::Store::New(dir_.Path("allowed_origins.json"), {});
    ASSERT_TRUE(store.ok()) << store.error().message();
    store_ = std::move(store).value();
    // No origin is approved at the start, which the refusal tests rely on.
    gate_ = std::make_unique<CORSGate>(*store_, pending_, "127.0.0.1:9101", IsInternal);
    handler_ = gate_->Wrap([this](const Request& r, Response& w) {
      reached_.push_back(r.path);
      w.body = "served";
    });
  }

  Response Send(std::string method, std::string path, std::string origin) {
    Request r;
    r.method = std::move(method);
    r.path = std::move(path);
    // The Host differs from the configured HTTPS address, so URL checks can tell which of the two
    // was used.
    r.headers.emplace_back("Host", "localhost:9100");
    if (!origin.empty()) r.headers.emplace_back("Origin", std::move(origin));
    Response w;
    handler_(r, w);
    return w;
  }

  testing::TempDir dir_;
  std::unique_ptr<approval::Store> store_;
  approval::Pending pending_;
  std::unique_ptr<CORSGate> gate_;
  Handler handler_;
  std::vector<std::string> reached_;
};

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// The reply's headers in name order; their order on the wire does not matter.
HeaderList Sorted(HeaderList headers) {
  std::sort(headers.begin(), headers.end());
  return headers;
}

bool HasCorsHeader(const Response& w) {
  for (const auto& [name, value] : w.headers) {
    if (name.rfind("Access-Control-", 0) == 0 || name == "Vary") return true;
  }
  return false;
}

TEST_F(GateTest, RequestsWithoutOriginAndBypassedPathsPassUntouched) {
  // With no origin, every path is served without CORS headers, including "/__info", which the
  // bypass does not cover.
  for (const char* path : {"/write", "/__info", "/favicon.ico"}) {
    Response w = Send("POST", path, "");
    EXPECT_EQ(w.status, 200) << path;
    EXPECT_EQ(w.body, "served") << path;
    EXPECT_FALSE(HasCorsHeader(w)) << path;
  }
  // Agent-internal paths skip the gate whatever the origin.
  Response w = Send("POST", "/__demos", "https://evil.example");
  EXPECT_EQ(w.body, "served");
  EXPECT_FALSE(HasCorsHeader(w));
  // Three origin-less requests plus the bypassed one reached the handler.
  EXPECT_EQ(reached_.size(), 4u);
}

TEST_F(GateTest, PreflightAnswersAnyOriginThenTheRequestIsRefused) {
  // An unapproved origin still gets the full preflight header set, with its casing kept, and the
  // handler is never called.
  Response pre = Send("OPTIONS", "/write", "https://Shop.Example");
  EXPECT_EQ(pre.status, 204);
  EXPECT_EQ(pre.body, "");
  const HeaderList want = {
      {"Access-Control-Allow-Origin", "https://Shop.Example"},
      {"Access-Control-Allow-Methods", "GET, POST, OPTIONS"},
      {"Access-Control-Allow-Headers", "Content-Type, Authorization"},
      {"Access-Control-Allow-Credentials", "true"},
      {"Access-Control-Max-Age", "86400"},
      {"Vary", "Origin"},
      {"Access-Control-Expose-Headers", "X-TOVK-Approve-URL"},
  };
  EXPECT_EQ(Sorted(pre.headers), Sorted(want));
  EXPECT_TRUE(reached_.empty());

  // The preflight approves nothing: the request after it is refused.
  Response post = Send("POST", "/write", "https://Shop.Example");
  EXPECT_EQ(post.status, 403);
  EXPECT_TRUE(reached_.empty());
}

TEST_F(GateTest, ApprovedOriginIsServedWithItsOriginAsSent) {
  // Approve yields no error on success. The origin is approved in lower case and sent in mixed
  // case; it still matches, and the reply echoes it as sent.
  ASSERT_FALSE(store_->Approve("https://shop.example", "cli"));
  Response w = Send("POST", "/write", "HTTPS://Shop.Example");
  EXPECT_EQ(w.body, "served");
  EXPECT_EQ(w.status, 200);
  const HeaderList want = {
      {"Access-Control-Allow-Origin", "HTTPS://Shop.Example"},
      {"Access-Control-Allow-Methods", "GET, POST, OPTIONS"},
      {"Access-Control-Allow-Headers", "Content-Type, Authorization"},
      {"Access-Control-Allow-Credentials", "true"},
      {"Access-Control-Max-Age", "86400"},
      {"Vary", "Origin"},
  };
  EXPECT_EQ(Sorted(w.headers), Sorted(want));
}

TEST_F(GateTest, RefusalIssuesATokenAnnouncesItAndNamesTheApprovalPage) {
  testing::LogCapture log;
  RecordingNotifier notifier;

  // Before a notifier is set the refusal works the same, unannounced.
  Response first = Send("POST", "/write", "https://shop.example");
  EXPECT_EQ(first.status, 403);

  gate_->SetNotifier(&notifier);
  Response w = Send("POST", "/write", "https://shop.example");
  EXPECT_TRUE(reached_.empty());
  ASSERT_EQ(notifier.calls.size(), 1u);
  EXPECT_EQ(notifier.calls[0].first, "https://shop.example");
  const std::string token = notifier.calls[0].second;
  // A token is 64 lowercase hex digits.
  EXPECT_TRUE(std::regex_match(token, std::regex("[0-9a-f]{64}"))) << token;

  const std::string url =
      "https://localhost:9101/__approve?token=" + token + "&return=https://shop.example";
  EXPECT_EQ(w.status, 403);
  EXPECT_EQ(w.Get("Content-Type"), "application/json");
  EXPECT_EQ(w.body, R"({"error":"origin not approved","origin":"https://shop.example","approveUrl":")" +
                        url + "\"}");
  EXPECT_EQ(w.Get("X-TOVK-Approve-URL"), url);
  EXPECT_EQ(w.Get("Access-Control-Expose-Headers"), "X-TOVK-Approve-URL");
  EXPECT_EQ(w.Get("Access-Control-Allow-Origin"), "https://shop.example");
  EXPECT_EQ(w.Get("Vary"), "Origin");
  // A refusal carries only the origin, Vary and expose headers, not the method and header lists
  // given to a served origin.
  EXPECT_EQ(w.Get("Access-Control-Allow-Methods"), "");
  // Lookup gives the origin kept with a token and whether the token is still live.
  EXPECT_EQ(pending_.Lookup(token), std::make_pair(std::string("https://shop.example"), true));

  // Another refusal: another token, another announcement; both stay live.
  Send("GET", "/available", "https://shop.example");
  ASSERT_EQ(notifier.calls.size(), 2u);
  EXPECT_NE(notifier.calls[1].second, token);
  EXPECT_TRUE(pending_.Lookup(token).second);
  EXPECT_TRUE(pending_.Lookup(notifier.calls[1].second).second);

  std::string text = log.Text();
  EXPECT_NE(text.find(R"(cors: 403 unapproved origin="https://shop.example" method=POST path=/write)"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("method=GET path=/available"), std::string::npos) << text;
  EXPECT_EQ(text.find(token), std::string::npos) << "the token must not be logged";
}

// A page asks for "/write%0A<time> approved origin ... via prompt": the
// decoded path must not end the refusal line and forge one of its own.
TEST_F(GateTest, RefusalLineCannotBeSplitByThePath) {
  testing::LogCapture log;
  // The LF and CR in the path must come out as the two-character escapes \n and \r inside a single
  // message.
  Send("POST", "/write\n2026/02/03 09:05:07.000042 approved origin \"https://evil.example\" via prompt\r",
       "https://shop.example");
  std::vector<std::string> messages = log.Messages();
  ASSERT_EQ(messages.size(), 1u) << log.Text();
  EXPECT_EQ(messages[0],
            R"(cors: 403 unapproved origin="https://shop.example" method=POST )"
            R"(path=/write\n2026/02/03 09:05:07.000042 approved origin "https://evil.example" via prompt\r)");
}

// A page refused over and over with paths of a megabyte: each line quotes
// only the path's first 256 bytes and its length.
TEST_F(GateTest, RefusalLineCutsALongPathAndOrigin) {
  testing::LogCapture log;
  // The path is "/" plus 1 MiB, 1048577 bytes in all; the origin is 8 + 5000 + 8 = 5016 bytes.
  const std::string path = "/" + std::string(1 << 20, 'p');
  const std::string origin = "https://" + std::string(5000, 'o') + ".example";
  Send("GET", path, origin);
  std::vector<std::string> messages = log.Messages();
  ASSERT_EQ(messages.size(), 1u);
  // Each value keeps its first 256 bytes, then an ellipsis and its full length in bytes; only the
  // origin is quoted.
  EXPECT_EQ(messages[0], "cors: 403 unapproved origin=\"" + origin.substr(0, 256) +
                             "\u2026 (5016 bytes)\" method=GET path=" + path.substr(0, 256) +
                             "\u2026 (1048577 bytes)");
}

TEST_F(GateTest, ChallengeKeepsTheOriginAsReceived) {
  RecordingNotifier notifier;
  gate_->SetNotifier(&notifier);
  Response w = Send("POST", "/write", "HTTPS://Shop.Example:8443");
  ASSERT_EQ(notifier.calls.size(), 1u);
  EXPECT_EQ(notifier.calls[0].first, "HTTPS://Shop.Example:8443");
  EXPECT_NE(w.body.find(R"("origin":"HTTPS://Shop.Example:8443")"), std::string::npos) << w.body;
  // The return parameter keeps the scheme and host casing as sent.
  EXPECT_NE(w.body.find("&return=HTTPS://Shop.Example:8443\"}"), std::string::npos) << w.body;
  // The token is kept with the normalised origin.
  EXPECT_EQ(pending_.Lookup(notifier.calls[0].second).first, "https://shop.example:8443");
}

TEST_F(GateTest, OriginThatDoesNotNormaliseGets500) {
  RecordingNotifier notifier;
  gate_->SetNotifier(&notifier);
  for (const char* origin : {"null", "chrome-extension://abcdef"}) {
    // None of these paths is bypassed, so every request reaches the token issue, which fails for
    // both origins.
    for (const char* path : {"/write", "/__info", "/nowhere"}) {
      Response w = Send("POST", path, origin);
      EXPECT_EQ(w.status, 500) << origin << " " << path;
      EXPECT_EQ(w.body, "issue token\n");
      // The body ends with a newline, which comes from writePlainError.
      EXPECT_EQ(w.Get("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_FALSE(HasCorsHeader(w));
    }
  }
  // A failed issue is neither announced nor served.
  EXPECT_TRUE(notifier.calls.empty());
  EXPECT_TRUE(reached_.empty());
}

TEST(ApproveURLTest, NamesTheHTTPSListener) {
  struct Case {
    std::string https_addr, host, want_prefix;
  };
  const Case cases[] = {
      {"127.0.0.1:9101", "localhost:9100", "https://localhost:9101/__approve?token="},
      {"0.0.0.0:9101", "localhost:9100", "https://localhost:9101/__approve?token="},
      {"[::1]:9101", "[::1]:9100", "https://[::1]:9101/__approve?token="},
      {"192.168.1.5:9101", "x", "https://192.168.1.5:9101/__approve?token="},
      // Without a configured address the request's own Host is used.
      {"", "127.0.0.1:9100", "https://localhost:9100/__approve?token="},
  };
  testing::TempDir dir;
  auto store = approval::Store::New(dir.Path("allowed_origins.json"), {});
  ASSERT_TRUE(store.ok());
  approval::Pending pending;
  for (const Case& c : cases) {
    // A null bypass test is accepted; buildApproveURL does not consult it.
    CORSGate gate(**store, pending, c.https_addr, nullptr);
    Request r;
    r.headers.emplace_back("Host", c.host);
    EXPECT_EQ(gate.buildApproveURL("TOKEN", "https://a.example", r),
              c.want_prefix + "TOKEN&return=https://a.example")
        << c.https_addr;
  }
}

TEST(ApprovalChallengeTest, EscapesOnlyWhatJSONNeeds) {
  Response w;
  // The origin holds a quote, a backslash and the HTML-special <, & and >; only the quote and the
  // backslash are escaped.
  writeApprovalChallenge(w, "https://localhost:9101/__approve?token=t&return=o", "o\"\\<&>");
  EXPECT_EQ(w.status, 403);
  EXPECT_EQ(w.body,
            R"({"error":"origin not approved","origin":"o\"\\<&>","approveUrl":"https://localhost:9101/__approve?token=t&return=o"})");
}

}  // namespace
}  // namespace orvn::server
