// The approval page and the origin routes.
//
// A page refused by the origin gate sends the user to /__approve with its
// token; the prompt shows which origin asks, and the user's Approve or Deny
// is posted back to /__approve, which uses the token up and, on Approve,
// records the origin (source "prompt"). /__origins lists the allowlist as
// JSON; /__origins/approve and /__origins/revoke change it (source
// "manual"). Every state-changing request must pass the same-origin test
// against the agent's own HTTPS origin.
#pragma once

#include <string>

#include "internal/approval/pending.h"
#include "internal/approval/store.h"
#include "internal/server/http.h"

namespace orvn::server {

class ApprovalUI {
 public:
  // `store` and `pending` must outlive this object and its handlers;
  // `self_origin` is the agent's own origin ("https://localhost:9101").
  ApprovalUI(approval::Store& store, approval::Pending& pending, std::string self_origin);
  ApprovalUI(const ApprovalUI&) = delete;
  ApprovalUI& operator=(const ApprovalUI&) = delete;

  // The handlers of "/__approve", "/__origins", "/__origins/approve" and
  // "/__origins/revoke"; each refers to this object.
  Handler approvalHandler() const;
  Handler approvalListHandler() const;
  Handler approvalAddHandler() const;
  Handler approvalRevokeHandler() const;

 private:
  // GET and POST of /__approve.
  void renderPrompt(Response& w, const Request& r) const;
  void applyDecision(Response& w, const Request& r) const;
  bool isSameOrigin(const Request& r) const;
  // Approve (true) or revoke the posted origin and answer the whole list.
  void changeOrigins(Response& w, const Request& r, bool approve) const;

  approval::Store& store_;
  approval::Pending& pending_;
  std::string self_origin_;
};

}  // namespace orvn::server
