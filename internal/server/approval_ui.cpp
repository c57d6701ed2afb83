/*
 * Serves the approval prompt and the allowlist routes. GET /__approve looks up a pending token and
 * renders a form; POST /__approve consumes that token and records or drops its origin; the origin
 * routes list, add or revoke entries and answer JSON. Pages are built by joining fixed markup
 * pieces and filling {{Name}} slots through Render, so each variable value goes through
 * HtmlEscape. Form and JSON bodies are checked before the pending token or the store is touched,
 * and the handlers share the Store and Pending objects held by reference.
 */
#include "internal/server/approval_ui.h"

#include <initializer_list>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/common/json_reader.h"
#include "internal/common/json_writer.h"
#include "internal/common/quote.h"
#include "internal/common/strings.h"
#include "internal/common/url.h"
#include "internal/jsonbody/body_reader.h"
#include "internal/logging/log.h"
#include "internal/server/reply.h"
#include "internal/server/same_origin.h"

namespace orvn::server {

namespace {

// ---------------------------------------------------------------------------
// Pages. The markup is fixed; every value goes in through HtmlEscape, the
// same for element text and double-quoted attribute values.

using Values = std::initializer_list<std::pair<std::string_view, std::string_view>>;

// Fills "{{Name}}" places of a fixed template with escaped values.
std::string Render(std::string_view tmpl, Values values) {
  // Copies the text between slots verbatim and replaces each slot with the escaped values whose
  // key equals its name. A slot with no matching key renders as nothing, and a key listed twice is
  // appended twice; for example "a{{X}}b" with X="<" gives "a&lt;b". The extra 256 bytes is only
  // an initial capacity hint.
  std::string out;
  out.reserve(tmpl.size() + 256);
  size_t pos = 0;
  while (pos < tmpl.size()) {
    size_t open = tmpl.find("{{", pos);
    // An unmatched "{{" or "}}" ends the scan, and the tail append below then copies the rest of
    // the template unchanged.
    if (open == std::string_view::npos) break;
    size_t close = tmpl.find("}}", open + 2);
    if (close == std::string_view::npos) break;
    out.append(tmpl.substr(pos, open - pos));
    std::string_view name = tmpl.substr(open + 2, close - open - 2);
    for (const auto& [key, value] : values) {
      if (key == name) out += HtmlEscape(value);
    }
    pos = close + 2;
  }
  // Appends whatever follows the last slot, or the whole template when it has no slot.
  out.append(tmpl.substr(pos));
  return out;
}

constexpr std::string_view kBaseStyle = R"(*{box-sizing:border-box}
body{margin:0;padding:0 16px;font-family:system-ui,-apple-system,"Segoe UI",Roboto,"Helvetica Neue",Arial,sans-serif;background:#F8FAFC;color:#0F172A;line-height:1.5}
.card{background:#fff;border:1px solid #E2E8F0;border-radius:14px}
code{font-family:ui-monospace,SFMono-Regular,Menlo,Consolas,"Liberation Mono",monospace;font-size:.92em;background:#F1F5F9;border-radius:4px;padding:1px 5px;overflow-wrap:anywhere}
.muted{color:#64748B}
)";

constexpr std::string_view kPromptHead = R"(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<meta name="referrer" content="same-origin">
<title>Authorise printing — Orvenna Browser</title>
<style>
)";

constexpr std::string_view kPromptStyle = R"(.card{max-width:560px;margin:6vh auto 0;padding:28px 32px}
h1{color:#1E3A8A;font-size:22px;margin:0 0 6px}
.lead{margin:0 0 18px}
.origin{font-family:ui-monospace,SFMono-Regular,Menlo,Consolas,"Liberation Mono",monospace;background:#F1F5F9;border-left:4px solid #2563EB;border-radius:6px;padding:10px 14px;margin:0 0 18px;word-break:break-all}
ul{list-style:none;padding:0;margin:8px 0 24px}
li{position:relative;padding-left:18px;margin:6px 0}
li::before{content:"";position:absolute;left:3px;top:.65em;width:6px;height:6px;border-radius:50%;background:#2563EB}
.actions{display:flex;gap:12px}
.actions button{flex:1 1 0;padding:10px 0;font:inherit;font-weight:600;border-radius:10px;cursor:pointer}
.deny{background:#fff;color:#0F172A;border:1px solid #E2E8F0}
.deny:hover{background:#F1F5F9}
.approve{background:#2563EB;color:#fff;border:1px solid #2563EB}
.approve:hover{background:#1E3A8A;border-color:#1E3A8A}
footer{text-align:center;font-size:12px;margin:16px 0 32px}
footer a{color:#2563EB}
)";

constexpr std::string_view kPromptBody = R"(</style>
</head>
<body>
<main class="card">
<h1>Authorise printing</h1>
<p class="lead muted">A page is asking to print to your local Zebra printer.</p>
<div class="origin">{{Origin}}</div>
<p>If you approve:</p>
<ul>
<li>This origin will be saved to your allowlist.</li>
<li>Future prints from <code>{{Origin}}</code> happen without prompting.</li>
<li>You can revoke at any time from <code>~/.config/orvn-browser-linux/allowed_origins.json</code> or via <code>orvn-browser-linux --revoke</code>.</li>
</ul>
<form method="post" action="/__approve">
<input type="hidden" name="token" value="{{Token}}">
<input type="hidden" name="return" value="{{Return}}">
<div class="actions">
<button type="submit" name="decision" value="deny" class="deny">Deny</button>
<button type="submit" name="decision" value="approve" class="approve">Approve</button>
</div>
</form>
</main>
<footer class="muted">Orvenna Browser · <a href="/__origins">view allowlist</a></footer>
</body>
</html>
)";

// The result and error pages: head, optional refresh instruction, style,
// then the card's content.
constexpr std::string_view kResultHead = R"(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>{{Title}} — Orvenna Browser</title>
)";

constexpr std::string_view kRefresh = R"(<meta http-equiv="refresh" content="2; url={{Return}}">
)";

constexpr std::string_view kResultStyle = R"(.card{max-width:520px;margin:12vh auto 0;padding:28px 32px;text-align:center}
h1{font-size:22px;margin:0 0 12px}
h1.ok{color:#16A34A}
h1.bad{color:#DC2626}
p{margin:8px 0}
)";

constexpr std::string_view kResultBodyStart = R"(</style>
</head>
<body>
<main class="card">
)";

constexpr std::string_view kApprovedBody = R"(<h1 class="ok">✓ Approved</h1>
<p>Future prints from <code>{{Origin}}</code> will happen without prompting.</p>
)";
constexpr std::string_view kReturning = R"(<p class="muted">Returning to your print page…</p>
)";
constexpr std::string_view kCloseTab = R"(<p class="muted">Close this tab and try printing again.</p>
)";

constexpr std::string_view kDeniedBody = R"(<h1 class="bad">✗ Denied</h1>
<p><code>{{Origin}}</code> has not been added to your allowlist. You can close this tab.</p>
)";

constexpr std::string_view kErrorBody = R"(<h1 class="bad">{{Title}}</h1>
<p class="muted">{{Body}}</p>
)";

constexpr std::string_view kPageEnd = R"(</main>
</body>
</html>
)";

// The head and both style blocks are fixed text; only the body is rendered, with the origin
// filling two slots and the token and the already-checked return URL filling the hidden form
// fields.
std::string PromptPage(std::string_view origin, std::string_view token, std::string_view ret) {
  std::string page(kPromptHead);
  page += kBaseStyle;
  page += kPromptStyle;
  page += Render(kPromptBody, {{"Origin", origin}, {"Token", token}, {"Return", ret}});
  return page;
}

// A result or error page; `head_extra` and `body` are rendered markup.
std::string ResultPage(std::string_view title, std::string_view head_extra,
                       std::string_view body) {
  // Only the title is escaped here; head_extra and body are appended as given, so callers pass
  // markup that Render has already produced.
  std::string page = Render(kResultHead, {{"Title", title}});
  page += head_extra;
  page += "<style>\n";
  page += kBaseStyle;
  page += kResultStyle;
  page += kResultBodyStart;
  page += body;
  page += kPageEnd;
  return page;
}

std::string ApprovedPage(std::string_view origin, std::string_view ret) {
  std::string body = Render(kApprovedBody, {{"Origin", origin}});
  // An empty return means none was given or it failed the return check, so the page asks the user
  // to close the tab and emits no refresh.
  if (ret.empty()) {
    body += kCloseTab;
    return ResultPage("Approved", "", body);
  }
  body += kReturning;
  // The refresh meta tag sends the browser to the return URL after two seconds; Render escapes the
  // URL into the attribute.
  return ResultPage("Approved", Render(kRefresh, {{"Return", ret}}), body);
}

std::string DeniedPage(std::string_view origin) {
  return ResultPage("Denied", "", Render(kDeniedBody, {{"Origin", origin}}));
}

// Sets only content type, status and body, so headers set earlier, such as the framing headers,
// stay on the reply.
void writeHTML(Response& w, int status, std::string page) {
  w.Set("Content-Type", "text/html; charset=utf-8");
  w.status = status;
  w.body = std::move(page);
}

// Every prompt error is a 400 HTML page whose heading repeats the title.
void writePromptError(Response& w, std::string_view title, std::string_view body) {
  writeHTML(w, 400, ResultPage(title, "", Render(kErrorBody, {{"Title", title}, {"Body", body}})));
}

// ---------------------------------------------------------------------------
// Origin list replies.

void writeOriginsJSON(Response& w, const std::vector<approval::Entry>& entries) {
  // Builds {"origins":[{"origin","approved_at","source"}...]} in the order the store lists
  // entries; an empty store gives {"origins":[]}.
  JsonWriter j;
  j.BeginObject().Key("origins").BeginArray();
  for (const approval::Entry& e : entries) {
    j.BeginObject()
        .Field("origin", e.Origin)
        .Field("approved_at", FormatRFC3339(e.ApprovedAt))
        .Field("source", e.Src)
        .EndObject();
  }
  j.EndArray().EndObject();
  w.Set("Content-Type", "application/json; charset=utf-8");
  w.status = 200;
  w.body = j.Take();
  // The JSON body ends with a newline.
  w.body += '\n';
}

// ---------------------------------------------------------------------------
// Request bodies.

using FormFields = std::vector<std::pair<std::string, std::string>>;

// Parses "a=1&b=2". A pair with a ";" or a malformed escape makes the whole
// form bad (the other pairs are still read, as they would be ignored).
bool ParseURLEncoded(std::string_view s, FormFields& out) {
  // ok only ever turns false, and parsing carries on, so every good pair is still appended.
  bool ok = true;
  while (!s.empty()) {
    size_t amp = s.find('&');
    std::string_view pair = s.substr(0, amp);
    // substr(0, npos) has already taken the final pair, so the remainder becomes empty and the
    // loop ends.
    s = amp == std::string_view::npos ? std::string_view() : s.substr(amp + 1);
    // A ';' anywhere in a pair rejects the form, so "token=t;decision=approve" is bad rather than
    // being read as one field with an odd value.
    if (pair.find(';') != std::string_view::npos) {
      ok = false;
      continue;
    }
    // Empty pairs, as in "a=1&&b=2" or after a trailing "&", are skipped without error.
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    // A pair without '=' becomes a key with an empty value, and '+' decodes to a space in both key
    // and value.
    std::optional<std::string> key = PercentDecode(pair.substr(0, eq), /*plus_is_space=*/true);
    std::optional<std::string> value = PercentDecode(
        eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1),
        /*plus_is_space=*/true);
    if (!key || !value) {
      ok = false;
      continue;
    }
    out.emplace_back(std::move(*key), std::move(*value));
  }
  return ok;
}

// 10 << 20 is 10,485,760 bytes, the 10 MiB limit.
constexpr size_t kMaxFormBytes = 10u << 20;

// The fields of a posted URL-encoded body, or nothing when the form is bad
// (a malformed query or body, or a body over 10 MiB). Other content types
// give no fields.
std::optional<FormFields> ParsePostForm(const Request& r) {
  // The query is parsed only so that a malformed one rejects the request; its fields are
  // discarded, so token, decision and return count only when posted in the body.
  FormFields query;
  bool ok = ParseURLEncoded(r.raw_query, query);
  FormFields fields;
  std::string type = r.Header("Content-Type");
  // Compares only the media type: the text before any ';', trimmed and lower-cased, so
  // "Application/X-WWW-Form-Urlencoded; charset=utf-8" matches.
  std::string media = AsciiLower(TrimSpace(std::string_view(type).substr(0, type.find(';'))));
  if (media == "application/x-www-form-urlencoded") {
    // An oversized body gives nothing before any parsing; body_too_large is checked as well as the
    // size itself.
    if (r.body_too_large || r.body.size() > kMaxFormBytes) return std::nullopt;
    // The body result is combined with the query result, so a failure in either makes the form
    // bad.
    ok = ParseURLEncoded(r.body, fields) && ok;
  }
  if (!ok) return std::nullopt;
  return fields;
}

// The first field with the key wins; a missing key gives an empty string, which callers treat as
// absent.
std::string FormValue(const FormFields& fields, std::string_view key) {
  for (const auto& [k, v] : fields) {
    if (k == key) return v;
  }
  return "";
}

// Reads the posted origin from the first JSON value of the body; what
// follows that value is not read. Errors are worded as the reply shows them:
// "EOF" for an empty body, "unexpected EOF" for one that ends inside the
// value.
Expected<std::string> DecodeOriginBody(std::string_view body) {
  // Only the first value is decoded, so trailing text such as "{...} and then anything" is
  // accepted.
  Expected<Json> value = ParseFirstJsonValue(body);
  if (!value) return value.error();
  std::string origin;
  // A JSON null gives an empty origin, which changeOrigins answers with "missing origin".
  if (value->is_null()) return origin;
  // Arrays, numbers, strings and booleans are refused with a type error naming the expected shape.
  if (!value->is_object()) {
    return JsonValueTypeError(*value, R"(struct { Origin string "json:\"origin\"" })");
  }
  // A missing member leaves origin at the default "", again reported as "missing origin"; a
  // non-string member returns the reader's error.
  if (Err err = ReadStringMember(*value, "origin", "", origin)) return *err;
  return origin;
}

// Applied to every /__approve reply before method dispatch, including 403 and 405 replies, so the
// prompt cannot be framed and sends no referrer.
void SetApprovePageHeaders(Response& w) {
  w.Set("X-Frame-Options", "DENY");
  w.Set("Content-Security-Policy", "frame-ancestors 'none'");
  w.Set("X-Content-Type-Options", "nosniff");
  w.Set("Referrer-Policy", "no-referrer");
}

// The Allow header lists the accepted methods, for example "GET, POST" for /__approve.
void methodNotAllowed(Response& w, std::string allow) {
  w.Set("Allow", std::move(allow));
  writePlainError(w, 405, "method not allowed");
}

}  // namespace

// Keeps references to the store and the pending set, not copies.
ApprovalUI::ApprovalUI(approval::Store& store, approval::Pending& pending,
                       std::string self_origin)
    : store_(store), pending_(pending), self_origin_(std::move(self_origin)) {}

Handler ApprovalUI::approvalHandler() const {
  // The lambda captures this, so the object must stay alive while the handler is in use; copying
  // is deleted so no handler can point at a copy.
  return [this](const Request& r, Response& w) {
    SetApprovePageHeaders(w);
    if (r.method == "GET") {
      renderPrompt(w, r);
    } else if (r.method == "POST") {
      // Only POST is tested for origin; GET only shows the prompt and changes no state.
      if (!isSameOrigin(r)) {
        logging::Logf("rejected /__approve POST from foreign origin {}",
                      Quote(Excerpt(r.Header("Origin"))));
        writePlainError(w, 403, "cross-origin approval submission rejected");
        return;
      }
      applyDecision(w, r);
    } else {
      methodNotAllowed(w, "GET, POST");
    }
  };
}

Handler ApprovalUI::approvalListHandler() const {
  return [this](const Request& r, Response& w) {
    if (r.method != "GET") {
      methodNotAllowed(w, "GET");
      return;
    }
    // Any GET lists the store; HEAD and every other method get 405.
    writeOriginsJSON(w, store_.List());
  };
}

Handler ApprovalUI::approvalAddHandler() const {
  // Add and revoke share one path that differs only in the store call and the wording of errors.
  return [this](const Request& r, Response& w) { changeOrigins(w, r, true); };
}

Handler ApprovalUI::approvalRevokeHandler() const {
  return [this](const Request& r, Response& w) { changeOrigins(w, r, false); };
}

void ApprovalUI::renderPrompt(Response& w, const Request& r) const {
  std::string token = r.Query("token");
  if (token.empty()) {
    writePromptError(w, "Missing approval token",
                     "This page can only be reached via the link the agent sends back in a 403 "
                     "response.");
    return;
  }
  // Uses Lookup rather than Consume, so reloading the prompt keeps the token valid until a
  // decision is posted.
  auto [origin, found] = pending_.Lookup(token);
  if (!found) {
    writePromptError(w, "Approval request not found",
                     "The link may have expired (5-minute window) or already been used. Trigger "
                     "your print again to mint a fresh approval link.");
    return;
  }
  std::string ret = r.Query("return");
  // A return URL that fails the check against the token's origin is dropped, not refused, so the
  // prompt still works but the approved page will not redirect.
  if (!isSafeReturn(ret, origin)) ret.clear();
  writeHTML(w, 200, PromptPage(origin, token, ret));
}

void ApprovalUI::applyDecision(Response& w, const Request& r) const {
  // Returns early when BodyReady reports false.
  if (!BodyReady(r, w)) return;
  std::optional<FormFields> form = ParsePostForm(r);
  if (!form) {
    writePlainError(w, 400, "bad form");
    return;
  }
  std::string token = FormValue(*form, "token");
  std::string decision = FormValue(*form, "decision");
  std::string ret = FormValue(*form, "return");
  // Every check up to here runs before Consume, so a malformed or incomplete post leaves the token
  // usable; decision is matched exactly, so "APPROVE" is refused.
  if (token.empty() || (decision != "approve" && decision != "deny")) {
    writePlainError(w, 400, "missing token or decision");
    return;
  }
  // Consume takes the token, so a second post with it ends here; this message leaves out the
  // five-minute wording of the GET page.
  auto [origin, found] = pending_.Consume(token);
  if (!found) {
    writePromptError(w, "Approval request not found",
                     "The link may have expired or already been used.");
    return;
  }
  // The return is checked again against the origin bound to the token, because the posted field
  // need not match what the prompt rendered.
  if (!isSafeReturn(ret, origin)) ret.clear();

  if (decision == "approve") {
    // The token is already consumed here, so after a failed write the same token cannot be posted
    // again.
    if (Err err = store_.Approve(origin, "prompt")) {
      logging::Logf("approve {}: {}", Excerpt(origin), err->message());
      writePlainError(w, 500, "persist failed");
      return;
    }
    logging::Logf("approved origin {} via prompt", Quote(Excerpt(origin)));
    writeHTML(w, 200, ApprovedPage(origin, ret));
    return;
  }
  // Deny records nothing; the consumed token is simply discarded.
  logging::Logf("denied origin {} via prompt", Quote(Excerpt(origin)));
  writeHTML(w, 200, DeniedPage(origin));
}

bool ApprovalUI::isSameOrigin(const Request& r) const {
  return canonicalSameOrigin(r, self_origin_);
}

// Checks run as method, origin, body readiness, JSON, then empty origin, so a GET never reaches
// the origin test and a foreign post is refused before its body is decoded.
void ApprovalUI::changeOrigins(Response& w, const Request& r, bool approve) const {
  if (r.method != "POST") {
    methodNotAllowed(w, "POST");
    return;
  }
  if (!isSameOrigin(r)) {
    writePlainError(w, 403, approve ? "cross-origin approve rejected" : "cross-origin revoke rejected");
    return;
  }
  if (!BodyReady(r, w)) return;
  Expected<std::string> origin = DecodeOriginBody(r.body);
  if (!origin) {
    writePlainError(w, 400, "bad JSON: " + origin.error().message());
    return;
  }
  if (origin->empty()) {
    writePlainError(w, 400, "missing origin");
    return;
  }
  // Store errors answer 400 with the store's message appended, for example "approve failed:
  // invalid origin", unlike the prompt path's 500.
  if (approve) {
    if (Err err = store_.Approve(*origin, "manual")) {
      writePlainError(w, 400, "approve failed: " + err->message());
      return;
    }
  } else if (Err err = store_.Revoke(*origin)) {
    writePlainError(w, 400, "revoke failed: " + err->message());
    return;
  }
  // Success answers the full list after the change, not just the affected entry.
  writeOriginsJSON(w, store_.List());
}

}  // namespace orvn::server
