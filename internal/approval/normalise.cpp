// Origin normalisation. The text is split the way the agent's URL rules
// split it (fragment, scheme, query, authority, path); the host and port are
// checked by Boost.URL's authority grammar. Everything but the scheme and the
// host with its port is dropped.
#include <boost/url/authority_view.hpp>

#include <set>

#include "internal/approval/store.h"
#include "internal/common/strings.h"

namespace orvn::approval {

namespace {

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool HasControlByte(std::string_view s) {
  for (char c : s) {
    auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7f) return true;
  }
  return false;
}

// Every "%" starts a complete two-digit hex escape.
bool ValidEscapes(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) return false;
    i += 2;
  }
  return true;
}

// The characters allowed in user information before the last "@".
bool ValidUserinfo(std::string_view s) {
  for (char c : s) {
    if (IsAlpha(c) || IsDigit(c)) continue;
    switch (c) {
      case '-': case '.': case '_': case ':': case '~': case '!': case '$': case '&':
      case '\'': case '(': case ')': case '*': case '+': case ',': case ';': case '=':
      case '%': case '@':
        continue;
      default:
        return false;
    }
  }
  return ValidEscapes(s);
}

// A host name may escape only non-ASCII bytes and "%" itself.
bool ValidHostEscapes(std::string_view s) {
  for (size_t i = 0; i + 2 < s.size(); ++i) {
    if (s[i] != '%') continue;
    char hi = s[i + 1];
    bool ascii = hi >= '0' && hi <= '7';
    if (ascii && s.substr(i, 3) != "%25") return false;
    i += 2;
  }
  return true;
}

// The scheme before the first ":", or "" when the text has none.
std::string_view Scheme(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (IsAlpha(c)) continue;
    if (IsDigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) return {};
      continue;
    }
    if (c == ':') return s.substr(0, i);
    return {};
  }
  return {};
}

}  // namespace

std::string normalise(std::string_view origin) {
  std::string_view s = TrimSpace(origin);
  if (s.empty() || s == "null" || HasControlByte(s)) return "";

  size_t hash = s.find('#');
  if (hash != std::string_view::npos) {
    if (!ValidEscapes(s.substr(hash + 1))) return "";
    s = s.substr(0, hash);
  }

  std::string scheme = AsciiLower(Scheme(s));
  if (scheme.empty()) return "";
  std::string_view rest = s.substr(scheme.size() + 1);
  rest = rest.substr(0, rest.find('?'));
  // Without "//" there is no authority, so no host.
  if (!StartsWith(rest, "//")) return "";
  std::string_view authority = rest.substr(2);
  size_t slash = authority.find('/');
  if (slash != std::string_view::npos) {
    if (!ValidEscapes(authority.substr(slash))) return "";
    authority = authority.substr(0, slash);
  }
  size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    if (!ValidUserinfo(authority.substr(0, at))) return "";
    authority = authority.substr(at + 1);
  }

  auto parsed = boost::urls::parse_authority(authority);
  if (!parsed) return "";
  const boost::urls::authority_view& av = *parsed;
  std::string host;
  if (av.host_type() == boost::urls::host_type::name) {
    if (!ValidHostEscapes(av.encoded_host())) return "";
    host = av.host_address();
  } else {
    host = std::string(av.encoded_host());
  }
  if (av.has_port()) {
    host += ':';
    host += av.port();
  }
  if (host.empty()) return "";
  if (scheme != "http" && scheme != "https" && scheme != "file") return "";
  return scheme + "://" + AsciiLower(host);
}

std::vector<std::string> dedupe(const std::vector<std::string>& origins) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& raw : origins) {
    std::string o = normalise(raw);
    if (o.empty() || !seen.insert(o).second) continue;
    out.push_back(std::move(o));
  }
  return out;
}

}  // namespace orvn::approval
