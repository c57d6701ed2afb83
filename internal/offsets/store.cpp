#include "internal/offsets/store.h"

#include <fmt/format.h>

#include <mutex>
#include <optional>
#include <vector>

#include "internal/common/fileutil.h"
#include "internal/common/json_reader.h"
#include "internal/common/json_writer.h"
#include "internal/common/large_buffer.h"
#include "internal/common/strings.h"

namespace orvn::offsets {

namespace {

// Reads the file's text (not empty, not blank) into `data`.
Err Decode(std::string_view content, std::map<std::string, Offset>& data) {
  auto parsed = ParseJson(content);
  if (!parsed) return parsed.error();
  const Json& root = *parsed;
  if (root.is_null()) return std::nullopt;
  if (!root.is_object()) return JsonValueTypeError(root, "map[string]offsets.Offset");
  for (const auto& [uid, value] : root.items()) {
    Offset o;
    if (!value.is_null()) {
      if (!value.is_object()) return JsonValueTypeError(value, "offsets.Offset");
      if (Err err = ReadIntMember(value, "x_dots", "Offset", o.XDots, "int64")) return err;
      if (Err err = ReadIntMember(value, "y_dots", "Offset", o.YDots, "int64")) return err;
    }
    data[uid] = o;
  }
  return std::nullopt;
}

// The file's text: members in byte order of their UIDs, two-space
// indentation, no final newline.
std::string Encode(const std::map<std::string, Offset>& data) {
  JsonWriter w(JsonOptions{.indent = true});
  w.BeginObject();
  for (const auto& [uid, o] : data) {
    w.Key(uid).BeginObject().Field("x_dots", o.XDots).Field("y_dots", o.YDots).EndObject();
  }
  w.EndObject();
  return w.Take();
}

}  // namespace

Expected<std::unique_ptr<Store>> Store::New(const std::string& path) {
  auto store = std::make_unique<Store>(path);
  auto content = ReadStoreFile(path);
  if (!content) return content.error();
  if (TrimSpace(*content).empty()) return store;
  if (Err err = Decode(*content, store->data_)) return err->Wrap("parse " + path);
  return store;
}

Offset Store::Get(const std::string& uid) const {
  std::shared_lock lock(mu_);
  auto it = data_.find(uid);
  return it == data_.end() ? Offset{} : it->second;
}

Err Store::Set(const std::string& uid, Offset offset) {
  std::unique_lock lock(mu_);
  if (offset.IsZero()) {
    data_.erase(uid);
  } else {
    data_[uid] = offset;
  }
  // The map keeps the change even when the file cannot be written.
  return save();
}

Err Store::save() { return SaveStoreFile(path_, Encode(data_)); }

// ---- Apply ----

namespace {

constexpr std::string_view kStartFormat = "^XA";
constexpr std::string_view kLabelHome = "^LH";

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// A job counts as ZPL when, after leading blanks, tabs, CRs and LFs, it
// starts with "^XA".
bool LooksLikeZpl(std::string_view data) {
  size_t i = 0;
  while (i < data.size() &&
         (data[i] == ' ' || data[i] == '\t' || data[i] == '\r' || data[i] == '\n')) {
    ++i;
  }
  return data.substr(i).starts_with(kStartFormat);
}

void SkipSpace(std::string_view s, size_t& pos) {
  while (pos < s.size() && IsSpace(s[pos])) ++pos;
}

// An optionally negative decimal number at `pos`, all of its digits taken.
// Nothing when there is no digit or the value does not fit 64 bits.
std::optional<int64_t> ReadNumber(std::string_view s, size_t& pos) {
  bool negative = pos < s.size() && s[pos] == '-';
  size_t i = pos + (negative ? 1 : 0);
  if (i >= s.size() || !IsDigit(s[i])) return std::nullopt;
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  uint64_t magnitude = 0;
  for (; i < s.size() && IsDigit(s[i]); ++i) {
    auto digit = static_cast<uint64_t>(s[i] - '0');
    if (magnitude > (limit - digit) / 10) return std::nullopt;
    magnitude = magnitude * 10 + digit;
  }
  pos = i;
  return negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
}

struct LabelHome {
  size_t begin, end;   // the bytes of the command and its parameters
  int64_t x, y;
};

// The label home "^LH" ws* num ws* "," ws* num at `at`, if there is one.
std::optional<LabelHome> LabelHomeAt(std::string_view data, size_t at) {
  size_t pos = at + kLabelHome.size();
  SkipSpace(data, pos);
  auto x = ReadNumber(data, pos);
  if (!x) return std::nullopt;
  SkipSpace(data, pos);
  if (pos >= data.size() || data[pos] != ',') return std::nullopt;
  ++pos;
  SkipSpace(data, pos);
  auto y = ReadNumber(data, pos);
  if (!y) return std::nullopt;
  return LabelHome{at, pos, *x, *y};
}

// Sums wrap around at 64 bits rather than overflow.
int64_t Shift(int64_t value, int64_t by) {
  return static_cast<int64_t>(static_cast<uint64_t>(value) + static_cast<uint64_t>(by));
}

std::string LabelHomeText(int64_t x, int64_t y) {
  return fmt::format("^LH{},{}", x, y);
}

}  // namespace

std::string Apply(std::string_view data, Offset offset) {
  std::string out;
  if (!Rewrite(data, offset, out)) return std::string(data);
  return out;
}

bool Rewrite(std::string_view data, Offset offset, std::string& out) {
  if (offset.IsZero() || !LooksLikeZpl(data)) return false;
  // One scan over the commands: the label homes and, while there is none,
  // where each label's "^XA" ends.
  std::vector<LabelHome> homes;
  std::vector<size_t> starts;
  for (size_t at = data.find('^'); at != std::string_view::npos; at = data.find('^', at + 1)) {
    std::string_view rest = data.substr(at);
    if (rest.starts_with(kLabelHome)) {
      if (auto lh = LabelHomeAt(data, at)) {
        homes.push_back(*lh);
        at = lh->end - 1;   // the command's text holds no other '^'
      }
    } else if (homes.empty() && rest.starts_with(kStartFormat)) {
      starts.push_back(at + kStartFormat.size());
    }
  }

  size_t copied = 0;
  out.clear();
  if (!homes.empty()) {
    // The job sets its own label home: shift every one of them.
    std::vector<std::string> texts;
    texts.reserve(homes.size());
    size_t size = data.size();
    for (const LabelHome& lh : homes) {
      texts.push_back(LabelHomeText(Shift(lh.x, offset.XDots), Shift(lh.y, offset.YDots)));
      size = size - (lh.end - lh.begin) + texts.back().size();
    }
    ReserveBuffer(out, size);
    for (size_t i = 0; i < homes.size(); ++i) {
      out.append(data.substr(copied, homes[i].begin - copied));
      out += texts[i];
      copied = homes[i].end;
    }
  } else {
    // None anywhere: give every label one right after its "^XA".
    const std::string home = LabelHomeText(offset.XDots, offset.YDots);
    ReserveBuffer(out, data.size() + starts.size() * home.size());
    for (size_t end : starts) {
      out.append(data.substr(copied, end - copied));
      out += home;
      copied = end;
    }
  }
  out.append(data.substr(copied));
  return true;
}

}  // namespace orvn::offsets
