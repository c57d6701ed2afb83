// The ZPL history: every print job the agent sends (failed ones included),
// one JSON object per line in zpl-history.jsonl, rotated once to ".1" above
// 10 MiB. Appends only; failures are dropped silently.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

namespace orvn::zpllog {

using Source = std::string;   // "http" or "dbus"

struct Entry {
  std::string Timestamp;   // filled with the current UTC time when empty
  Source Src;
  std::string UID;
  std::string Origin;
  int64_t Bytes = 0;
  int64_t OffsetX = 0;
  int64_t OffsetY = 0;
  std::string ZPL;
  bool Truncated = false;
  std::string Error;
};

class Logger {
 public:
  // Touches no file.
  explicit Logger(std::string path) : path_(std::move(path)) {}

  // Appends one entry (ZPL cut to 16384 bytes). Never fails visibly.
  void Log(Entry entry);
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
  std::mutex mu_;
};

// Gives the entry the job's first bytes, as many as an entry keeps, and
// marks it truncated when the job is longer; the rest is never copied.
void SetZPL(Entry& entry, std::string_view job);

// One history line without its line feed (exposed for tests and readers).
std::string EncodeEntry(const Entry& entry);

}  // namespace orvn::zpllog
