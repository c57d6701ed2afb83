/*
 * Puts an origin check in front of a handler. Wrap returns a closure over this gate that calls
 * serve for each request. It passes bypassed paths and requests without an origin straight on, and
 * answers OPTIONS preflights itself. It serves origins the store approves with CORS headers. Any
 * other origin gets a fresh pending token, a log line, an announcement and a 403 JSON challenge
 * naming the approval URL. The notifier is loaded atomically on each refusal, so SetNotifier can
 * run while requests are served.
 */
#include "internal/server/gate.h"

#include <utility>

#include "internal/common/json_writer.h"
#include "internal/common/quote.h"
#include "internal/common/strings.h"
#include "internal/logging/log.h"
#include "internal/server/reply.h"

namespace orvn::server {

namespace {

constexpr char kApproveHeader[] = "X-TOVK-Approve-URL";

// The CORS headers of a served origin; preflights add the expose header.
void SetCorsHeaders(Response& w, const std::string& origin) {
  w.Set("Access-Control-Allow-Origin", origin);
  w.Set("Access-Control-Allow-Methods", "GET, POST, OPTIONS");
  w.Set("Access-Control-Allow-Headers", "Content-Type, Authorization");
  w.Set("Access-Control-Allow-Credentials", "true");
  w.Set("Access-Control-Max-Age", "86400");
  w.Set("Vary", "Origin");
}

}  // namespace

CORSGate::CORSGate(approval::Store& store, approval::Pending& pending, std::string https_addr,
                   PathTest bypass_path)
    : store_(store),
      pending_(pending),
      https_addr_(std::move(https_addr)),
      bypass_path_(std::move(bypass_path)) {}

void CORSGate::SetNotifier(PendingNotifier* notifier) { notifier_.store(notifier); }

Handler CORSGate::Wrap(Handler next) const {
  return [this, next = std::move(next)](Request& r, Response& w) { serve(next, r, w); };
}

void CORSGate::serve(const Handler& next, Request& r, Response& w) const {
  // The bypass check comes before the origin check, so a bypassed path gets no CORS headers,
  // whatever the origin.
  if (bypass_path_ && bypass_path_(r.path)) {
    next(r, w);
    return;
  }
  std::string origin = r.Header("Origin");
  if (origin.empty()) {
    next(r, w);
    return;
  }

  // Preflights are answered for any origin, approved or not; only the real request that follows is
  // checked against the store.
  if (r.method == "OPTIONS") {
    SetCorsHeaders(w, origin);
    w.Set("Access-Control-Expose-Headers", kApproveHeader);
    w.status = 204;
    w.body.clear();
    return;
  }

  if (store_.IsApproved(origin)) {
    SetCorsHeaders(w, origin);
    next(r, w);
    return;
  }

  Expected<std::string> token = pending_.Issue(origin);
  // Issue can fail, for instance for an origin like "null". The reply is then a plain 500 without
  // CORS headers, and nothing is logged or announced.
  if (!token) {
    writePlainError(w, 500, "issue token");
    return;
  }
  // Quote and Excerpt keep control characters and very long values from splitting or bloating the
  // log line; the token is never logged.
  logging::Logf("cors: 403 unapproved origin={} method={} path={}", Quote(Excerpt(origin)),
                Excerpt(r.method), Excerpt(r.path));
  if (PendingNotifier* notifier = notifier_.load()) notifier->EmitOriginPending(origin, *token);

  std::string approve_url = buildApproveURL(*token, origin, r);
  w.Set(kApproveHeader, approve_url);
  w.Set("Access-Control-Expose-Headers", kApproveHeader);
  w.Set("Access-Control-Allow-Origin", origin);
  w.Set("Vary", "Origin");
  writeApprovalChallenge(w, approve_url, origin);
}

std::string CORSGate::buildApproveURL(std::string_view token, std::string_view origin,
                                      const Request& r) const {
  std::string host = https_addr_.empty() ? r.Header("Host") : https_addr_;
  ReplaceFirst(host, "0.0.0.0", "localhost");
  ReplaceFirst(host, "127.0.0.1", "localhost");
  std::string url = "https://" + host + "/__approve?token=";
  url.append(token);
  url += "&return=";
  url.append(origin);
  return url;
}

void writeApprovalChallenge(Response& w, std::string_view approve_url, std::string_view origin) {
  w.Set("Content-Type", "application/json");
  w.status = 403;
  std::string body = R"({"error":"origin not approved","origin":)";
  AppendJsonString(body, origin, false);
  body += R"(,"approveUrl":)";
  AppendJsonString(body, approve_url, false);
  body += '}';
  w.body = std::move(body);
}

}  // namespace orvn::server
