// URLs here come from browsers' Referer headers and from the approval
// page's query. They are split by hand into fragment, scheme, query,
// authority and path, with the lenient rules of the agent's URL handling
// (no check of path or query characters, only of their escapes); the host
// and port are checked by Boost.URL's authority grammar.
#include "internal/server/same_origin.h"

#include <boost/url/authority_view.hpp>

#include <optional>

#include "internal/common/strings.h"

namespace orvn::server {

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

bool ValidUserinfo(std::string_view s) {
  for (char c : s) {
    if (IsAlpha(c) || IsDigit(c)) continue;
    if (std::string_view("-._:~!$&'()*+,;=%@").find(c) == std::string_view::npos) return false;
  }
  return ValidEscapes(s);
}

// A host may escape only non-ASCII bytes and "%" itself.
bool ValidHostEscapes(std::string_view s) {
  for (size_t i = 0; i + 2 < s.size(); ++i) {
    if (s[i] != '%') continue;
    bool ascii = s[i + 1] >= '0' && s[i + 1] <= '7';
    if (ascii && s.substr(i, 3) != "%25") return false;
    i += 2;
  }
  return true;
}

struct SchemeHost {
  std::string scheme;   // lower case; empty for a relative reference
  std::string host;     // host with port, letter case as sent; may be empty
};

// The scheme and host of a URL or relative reference, or nothing when the
// text does not parse.
std::optional<SchemeHost> ParseSchemeHost(std::string_view text) {
  std::string_view s = text;
  size_t hash = s.find('#');
  if (hash != std::string_view::npos) {
    if (!ValidEscapes(s.substr(hash + 1))) return std::nullopt;
    s = s.substr(0, hash);
  }
  if (HasControlByte(s)) return std::nullopt;

  SchemeHost out;
  std::string_view rest = s;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (IsAlpha(c)) continue;
    if (IsDigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return std::nullopt;   // missing scheme
      out.scheme = AsciiLower(s.substr(0, i));
      rest = s.substr(i + 1);
    }
    break;
  }

  // The query is cut off unchecked.
  rest = rest.substr(0, rest.find('?'));

  if (!StartsWith(rest, "/")) {
    if (!out.scheme.empty()) return out;   // opaque: no host
    std::string_view segment = rest.substr(0, rest.find('/'));
    if (segment.find(':') != std::string_view::npos) return std::nullopt;
  }

  if ((!out.scheme.empty() || !StartsWith(rest, "///")) && StartsWith(rest, "//")) {
    std::string_view authority = rest.substr(2);
    size_t slash = authority.find('/');
    rest = slash == std::string_view::npos ? std::string_view() : authority.substr(slash);
    authority = authority.substr(0, slash);

    size_t at = authority.rfind('@');
    if (at != std::string_view::npos) {
      if (!ValidUserinfo(authority.substr(0, at))) return std::nullopt;
      authority = authority.substr(at + 1);
    }
    if (!ValidHostEscapes(authority)) return std::nullopt;
    auto parsed = boost::urls::parse_authority(authority);
    if (!parsed) return std::nullopt;
    const boost::urls::authority_view& av = *parsed;
    if (av.host_type() == boost::urls::host_type::name) {
      out.host = av.host_address();
    } else {
      out.host = std::string(av.encoded_host());
    }
    if (av.has_port()) {
      out.host += ':';
      out.host += av.port();
    }
  }

  if (!ValidEscapes(rest)) return std::nullopt;
  return out;
}

void ReplaceFirst(std::string& s, std::string_view from, std::string_view to) {
  size_t at = s.find(from);
  if (at != std::string::npos) s.replace(at, from.size(), to);
}

}  // namespace

std::string canonicaliseLoopback(std::string_view s) {
  std::string out(s);
  ReplaceFirst(out, "127.0.0.1", "localhost");
  ReplaceFirst(out, "[::1]", "localhost");
  ReplaceFirst(out, "0.0.0.0", "localhost");
  return out;
}

bool canonicalSameOrigin(const Request& r, std::string_view self_origin) {
  std::string candidate = r.Header("Origin");
  if (candidate.empty()) {
    std::string referer = r.Header("Referer");
    if (referer.empty()) return true;
    std::optional<SchemeHost> parts = ParseSchemeHost(referer);
    // A Referer that names no host tells nothing about the sender.
    if (!parts || parts->host.empty()) return true;
    candidate = parts->scheme + "://" + parts->host;
  }
  return EqualFoldAscii(canonicaliseLoopback(candidate), canonicaliseLoopback(self_origin));
}

bool isSafeReturn(std::string_view return_url, std::string_view origin) {
  if (return_url.empty()) return false;
  std::optional<SchemeHost> parts = ParseSchemeHost(return_url);
  if (!parts || parts->scheme.empty() || parts->host.empty()) return false;
  return AsciiLower(parts->scheme + "://" + parts->host) == AsciiLower(origin);
}

}  // namespace orvn::server
