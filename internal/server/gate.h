// The origin gate in front of the web-page API.
//
// Requests without an `Origin` pass untouched. For browser requests the gate
// answers CORS preflights itself, serves approved origins with CORS headers,
// and refuses every other origin with 403: each refusal issues a fresh
// one-time approval token, announces it through the PendingNotifier (once
// one is set) and names the approval page in the reply, so the page can send
// the user there.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <string_view>

#include "internal/approval/notifier.h"
#include "internal/approval/pending.h"
#include "internal/approval/store.h"
#include "internal/server/http.h"

namespace orvn::server {

using approval::PendingNotifier;

class CORSGate {
 public:
  // True for a (decoded) request path that skips the gate.
  using PathTest = std::function<bool(std::string_view path)>;

  // `store` and `pending` must outlive the gate and every handler from Wrap.
  // `https_addr` is the configured HTTPS listen address, as configured;
  // `bypass_path` may be empty (nothing is bypassed).
  CORSGate(approval::Store& store, approval::Pending& pending, std::string https_addr,
           PathTest bypass_path);
  CORSGate(const CORSGate&) = delete;
  CORSGate& operator=(const CORSGate&) = delete;

  // Sets who announces refused origins; the notifier is not owned and must
  // outlive the gate. Meant to be called once; safe against running requests.
  void SetNotifier(PendingNotifier* notifier);

  // The gate around `next`; the handler refers to this gate.
  Handler Wrap(Handler next) const;

  // The approval page's address for a token:
  // "https://" + host + "/__approve?token=" + token + "&return=" + origin,
  // with the origin as received, unescaped.
  std::string buildApproveURL(std::string_view token, std::string_view origin,
                              const Request& r) const;

 private:
  void serve(const Handler& next, Request& r, Response& w) const;

  approval::Store& store_;
  approval::Pending& pending_;
  std::string https_addr_;
  PathTest bypass_path_;
  std::atomic<PendingNotifier*> notifier_{nullptr};
};

// The 403 reply to an origin that is not approved:
// {"error":"origin not approved","origin":…,"approveUrl":…} without a
// newline, Content-Type "application/json".
void writeApprovalChallenge(Response& w, std::string_view approve_url, std::string_view origin);

}  // namespace orvn::server
