// One-time approval tokens: the origin gate issues one for every refused
// request; the approval page looks it up and uses it up. Tokens live 5
// minutes, in memory only.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "internal/common/error.h"
#include "internal/common/timefmt.h"

namespace orvn::approval {

class Pending {
 public:
  // A fresh token (64 lower-case hex digits) for the origin.
  // Errors: "invalid origin", the random source's error.
  Expected<std::string> Issue(std::string_view origin);
  // The normalised origin of a live token; the token stays live.
  std::pair<std::string, bool> Lookup(const std::string& token);
  // The same, and the token is used up.
  std::pair<std::string, bool> Consume(const std::string& token);

 private:
  struct pendingToken {
    std::string Origin;
    Timestamp IssuedAt;
    Timestamp ExpiresAt;
  };
  void gcLocked();

  std::mutex mu_;
  std::map<std::string, pendingToken> tokens_;
};

// `bytes` random bytes as lower-case hexadecimal text.
Expected<std::string> randomToken(size_t bytes);

}  // namespace orvn::approval
