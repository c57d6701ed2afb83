#include "ui/src/origin_text.h"

#include <glib.h>

#include <ctime>
#include <limits>

#include "internal/common/strings.h"

namespace orvn::ui {
namespace {

// Unicode white space at either end, removed.
std::string_view TrimUnicodeSpace(std::string_view s) {
  auto space_at_start = [&](size_t& len) {
    gunichar c = g_utf8_get_char_validated(s.data(), static_cast<gssize>(s.size()));
    // An invalid or incomplete UTF-8 sequence stops the trimming, so malformed bytes at an end
    // stay in place.
    if (c == static_cast<gunichar>(-1) || c == static_cast<gunichar>(-2)) return false;
    // U+0085 counts as white space along with whatever g_unichar_isspace accepts.
    if (!g_unichar_isspace(c) && c != 0x85) return false;
    len = static_cast<size_t>(g_utf8_next_char(s.data()) - s.data());
    return true;
  };
  size_t len = 0;
  while (!s.empty() && space_at_start(len)) s.remove_prefix(len);
  while (!s.empty()) {
    // Step back to the start of the last character.
    size_t i = s.size() - 1;
    while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
    std::string_view last = s.substr(i);
    gunichar c = g_utf8_get_char_validated(last.data(), static_cast<gssize>(last.size()));
    if (c == static_cast<gunichar>(-1) || c == static_cast<gunichar>(-2)) break;
    if (!g_unichar_isspace(c) && c != 0x85) break;
    s.remove_suffix(last.size());
  }
  return s;
}

}  // namespace

std::optional<std::string> ParseTypedOrigin(std::string_view typed) {
  std::string_view text = TrimUnicodeSpace(typed);
  if (text.empty()) return std::nullopt;
  size_t sep = text.find("://");
  // A separator at position 0, as in "://host", leaves no scheme and is rejected.
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  std::string scheme = AsciiLower(text.substr(0, sep));
  if (scheme != "http" && scheme != "https") return std::nullopt;
  std::string_view rest = text.substr(sep + 3);
  std::string_view host = rest.substr(0, rest.find('/'));
  if (host.empty()) return std::nullopt;
  return scheme + "://" + AsciiLower(host);
}

std::string FormatApprovedAt(uint64_t unix_seconds) {
  std::string fallback = "@" + std::to_string(unix_seconds);
  // Seconds beyond what time_t can hold give the "@" form.
  if (unix_seconds > static_cast<uint64_t>(std::numeric_limits<time_t>::max())) return fallback;
  time_t t = static_cast<time_t>(unix_seconds);
  struct tm tm {};
  if (localtime_r(&t, &tm) == nullptr) return fallback;
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &tm);
  // strftime returns 0 when the text does not fit in the buffer.
  if (n == 0) return fallback;
  return std::string(buf, n);
}

}  // namespace orvn::ui
