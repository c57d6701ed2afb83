/*
 * Issues, looks up and consumes one-time tokens bound to a normalised origin. Issue normalises the
 * origin, turns 32 random bytes into 64 hex digits, and files the token under mu_ with the clock's
 * time, an expiry five minutes later and an increasing sequence number. Every access first sweeps
 * expired tokens under the lock, and Issue also evicts the lowest-sequence tokens while the table
 * is full.
 */
#include "internal/approval/pending.h"

#include <errno.h>
#include <sys/random.h>
#include <time.h>

#include <limits>

#include "internal/approval/store.h"

namespace orvn::approval {

namespace {

// Only the seconds are extended, so the expiry keeps the issue time's nanoseconds.
constexpr int64_t kTokenLifeSeconds = 5 * 60;
constexpr size_t kTokenBytes = 32;

// Token times come from the monotonic clock, so a change of the wall clock
// neither expires live tokens nor revives old ones.
Timestamp MonotonicNow() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  Timestamp t;
  t.seconds = ts.tv_sec;
  t.nanos = static_cast<int32_t>(ts.tv_nsec);
  return t;
}

}  // namespace

// getrandom may return fewer bytes than asked or be interrupted by a signal, so the loop continues
// until all bytes are filled. EINTR retries; any other failure returns as a "getrandom" error.
Expected<std::string> randomToken(size_t bytes) {
  std::string raw(bytes, '\0');
  size_t got = 0;
  while (got < bytes) {
    ssize_t n = getrandom(raw.data() + got, bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::Errno(errno).Wrap("getrandom");
    }
    got += static_cast<size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes * 2);
  for (char c : raw) {
    auto b = static_cast<unsigned char>(c);
    // High nibble first, so byte 0xa5 becomes "a5".
    out += kHex[b >> 4];
    out += kHex[b & 0x0f];
  }
  return out;
}

Pending::Pending() : Pending(MonotonicNow) {}

Pending::Pending(Clock now) : now_(std::move(now)) {}

Expected<std::string> Pending::Issue(std::string_view origin) {
  std::string normalised = normalise(origin);
  if (normalised.empty()) return Error("invalid origin");
  Expected<std::string> token = randomToken(kTokenBytes);
  if (!token) return token.error();

  Timestamp issued = now_();
  Timestamp expires = issued;
  expires.seconds += kTokenLifeSeconds;

  // The random bytes and the clock are taken before the lock, so only the map update holds mu_.
  std::lock_guard<std::mutex> lock(mu_);
  // The sweep runs first, so expired tokens free room before any live token is evicted. The loop
  // below then drops lowest-Seq tokens until the size is under kMaxTokens.
  gcLocked();
  while (tokens_.size() >= kMaxTokens) dropOldestLocked();
  tokens_[*token] = pendingToken{std::move(normalised), issued, expires, next_seq_++};
  return token;
}

std::pair<std::string, bool> Pending::Lookup(const std::string& token) {
  std::lock_guard<std::mutex> lock(mu_);
  gcLocked();
  auto it = tokens_.find(token);
  if (it == tokens_.end()) return {"", false};
  return {it->second.Origin, true};
}

std::pair<std::string, bool> Pending::Consume(const std::string& token) {
  std::lock_guard<std::mutex> lock(mu_);
  gcLocked();
  auto it = tokens_.find(token);
  if (it == tokens_.end()) return {"", false};
  std::string origin = std::move(it->second.Origin);
  tokens_.erase(it);
  return {std::move(origin), true};
}

void Pending::gcLocked() {
  Timestamp now = now_();
  // A token is usable up to and including its expiry time.
  std::erase_if(tokens_, [&](const auto& item) { return item.second.ExpiresAt.Before(now); });
}

// A linear scan for the smallest Seq, since the map is ordered by token text, not by issue. Seq
// still orders tokens that share one issue time.
void Pending::dropOldestLocked() {
  auto oldest = tokens_.end();
  uint64_t oldest_seq = std::numeric_limits<uint64_t>::max();
  for (auto it = tokens_.begin(); it != tokens_.end(); ++it) {
    if (it->second.Seq < oldest_seq) {
      oldest_seq = it->second.Seq;
      oldest = it;
    }
  }
  if (oldest != tokens_.end()) tokens_.erase(oldest);
}

}  // namespace orvn::approval
