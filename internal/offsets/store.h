// Print offsets: per printer UID, a shift in dots that every ZPL job to the
// printer gets by rewriting its label home (^LH). Kept in memory and in
// print-offsets.json.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "internal/common/error.h"

namespace orvn::offsets {

struct Offset {
  int64_t XDots = 0;
  int64_t YDots = 0;
  bool IsZero() const { return XDots == 0 && YDots == 0; }
};

class Store {
 public:
  // Reads the file once. Errors: "read %s: %w", "parse %s: %w".
  static Expected<std::unique_ptr<Store>> New(const std::string& path);

  // (0, 0) when none is stored.
  Offset Get(const std::string& uid) const;
  // Stores the offset (a zero offset deletes the entry) and rewrites the file.
  Err Set(const std::string& uid, Offset offset);

  // (Implementation detail made public only for std::make_unique.)
  explicit Store(std::string path) : path_(std::move(path)) {}

 private:
  Err save();

  std::string path_;
  mutable std::shared_mutex mu_;
  std::map<std::string, Offset> data_;
};

// The job with the offset applied: every "^LH x,y" shifted, or, when the job
// has none, "^LHx,y" inserted after each "^XA". Returns the data unchanged
// for a zero offset or data that does not start with "^XA".
std::string Apply(std::string_view data, Offset offset);

// Apply without a copy of a job that stays as it is: false when nothing
// changes (`out` untouched), else true with the rewritten job in `out`,
// which is written once at its final size.
bool Rewrite(std::string_view data, Offset offset, std::string& out);

}  // namespace orvn::offsets
