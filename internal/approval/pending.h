// One-time approval tokens: the origin gate issues one for every refused
// request; the approval page looks it up and uses it up. Tokens live 5
// minutes, in memory only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "internal/common/error.h"
#include "internal/common/timefmt.h"

namespace orvn::approval {

class Pending {
 public:
  // At most this many live tokens are kept; issuing one more drops the
  // oldest.
  static constexpr size_t kMaxTokens = 1024;

  // The clock that dates tokens (tests pass their own).
  using Clock = std::function<Timestamp()>;

  // An empty table on the monotonic clock.
  Pending();
  explicit Pending(Clock now);
  Pending(const Pending&) = delete;
  Pending& operator=(const Pending&) = delete;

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
    uint64_t Seq = 0;   // issue order, for dropping the oldest
  };
  void gcLocked();
  void dropOldestLocked();

  Clock now_;
  std::mutex mu_;
  std::map<std::string, pendingToken> tokens_;
  uint64_t next_seq_ = 0;
};

// `bytes` random bytes as lower-case hexadecimal text.
Expected<std::string> randomToken(size_t bytes);

}  // namespace orvn::approval
