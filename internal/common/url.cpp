/*
 * Splits URL text into scheme, opaque part, user information, host with port, path, raw query and
 * fragment, checking percent escapes along the way. ParseUrl removes the fragment first, then
 * finds the scheme and query, and passes any "//" authority to ParseAuthority, which checks user
 * information and host escapes before Boost.URL parses the host and port. SplitHostPort separately
 * divides a "host:port" address, with a bracketed form for hosts that contain colons.
 */
#include "internal/common/url.h"

#include <utility>

#include <boost/url/authority_view.hpp>

#include "internal/common/strings.h"

namespace orvn {

namespace {

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The characters allowed in user information, escapes checked apart.
bool ValidUserinfo(std::string_view s) {
  // "@" is allowed because ParseAuthority splits at the last "@".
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
    // A first hex digit of 0 to 7 means the escaped byte is ASCII; only "%25" may escape an ASCII
    // byte.
    bool ascii = s[i + 1] >= '0' && s[i + 1] <= '7';
    if (ascii && s.substr(i, 3) != "%25") return false;
    i += 2;
  }
  return true;
}

// Reads an authority (user information, host, port) into `out`.
bool ParseAuthority(std::string_view authority, UrlParts& out) {
  // The last "@" ends the user information, so earlier "@" signs belong to it.
  size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    if (!ValidUserinfo(authority.substr(0, at))) return false;
    out.userinfo = std::string(authority.substr(0, at));
    authority = authority.substr(at + 1);
  }
  if (!ValidHostEscapes(authority)) return false;
  auto parsed = boost::urls::parse_authority(authority);
  if (!parsed) return false;
  const boost::urls::authority_view& av = *parsed;
  if (av.host_type() == boost::urls::host_type::name) {
    // A registered name is stored in its decoded form; other host kinds keep their text as
    // written.
    out.host = av.host_address();
  } else {
    out.host = std::string(av.encoded_host());
  }
  // The port is appended again, so `host` holds "name:port".
  if (av.has_port()) {
    out.host += ':';
    out.host += av.port();
  }
  return true;
}

}  // namespace

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool HasControlByte(std::string_view s) {
  for (char c : s) {
    auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7f) return true;
  }
  return false;
}

bool ValidEscapes(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    // Each "%" needs two hex digits after it; "%4" at the end fails.
    if (i + 2 >= s.size() || HexValue(s[i + 1]) < 0 || HexValue(s[i + 2]) < 0) return false;
    i += 2;
  }
  return true;
}

// With plus_is_space, "a%2Fb+c" decodes to "a/b c".
std::optional<std::string> PercentDecode(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (plus_is_space && s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%') {
      if (i + 2 >= s.size() || HexValue(s[i + 1]) < 0 || HexValue(s[i + 2]) < 0) {
        return std::nullopt;
      }
      out += static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::optional<UrlParts> ParseUrl(std::string_view text) {
  UrlParts out;
  std::string_view s = text;
  // The fragment is split at the first "#" before anything else, so a "#" in the query starts the
  // fragment.
  size_t hash = s.find('#');
  if (hash != std::string_view::npos) {
    if (!ValidEscapes(s.substr(hash + 1))) return std::nullopt;
    out.fragment = std::string(s.substr(hash + 1));
    s = s.substr(0, hash);
  }
  // Control bytes are checked only outside the fragment.
  if (HasControlByte(s)) return std::nullopt;

  // The scheme: a letter, then letters, digits, "+", "-" or ".", then ":".
  // Anything else makes the text a relative reference.
  std::string_view rest = s;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (IsAlpha(c)) continue;
    if (IsDigit(c) || c == '+' || c == '-' || c == '.') {
      // A digit, "+", "-" or "." in first place means there is no scheme.
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return std::nullopt;   // missing scheme
      // The scheme is lowered, so "HTTPS:" and "https:" match.
      out.scheme = AsciiLower(s.substr(0, i));
      rest = s.substr(i + 1);
    }
    // Any byte other than a scheme character ends the scan; without a colon the text is relative.
    break;
  }

  size_t question = rest.find('?');
  if (question != std::string_view::npos) {
    out.raw_query = std::string(rest.substr(question + 1));
    rest = rest.substr(0, question);
  }

  if (!StartsWith(rest, "/")) {
    if (!out.scheme.empty()) {
      // With a scheme and no leading "/", everything before the query is opaque, e.g. "mailto:x"
      // gives "x".
      out.opaque = std::string(rest);
      return out;
    }
    std::string_view segment = rest.substr(0, rest.find('/'));
    // A relative reference whose first segment holds ":" would read as a scheme, so "1a:b" is
    // refused.
    if (segment.find(':') != std::string_view::npos) return std::nullopt;
  }

  // "//" opens an authority, except "///" in a relative reference.
  if ((!out.scheme.empty() || !StartsWith(rest, "///")) && StartsWith(rest, "//")) {
    // The authority ends at the next "/", and that slash stays as the start of the path.
    std::string_view authority = rest.substr(2);
    size_t slash = authority.find('/');
    rest = slash == std::string_view::npos ? std::string_view() : authority.substr(slash);
    if (!ParseAuthority(authority.substr(0, slash), out)) return std::nullopt;
  }

  // The path's escapes are checked but left undecoded.
  if (!ValidEscapes(rest)) return std::nullopt;
  out.path = std::string(rest);
  return out;
}

Expected<HostPort> SplitHostPort(std::string_view addr, std::string_view op) {
  auto fail = [&](std::string_view why) {
    std::string text(op);
    text.append(": address ").append(addr).append(": ").append(why);
    return Error(std::move(text));
  };
  // The port follows the last colon, so a host with colons must be bracketed.
  size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return fail("missing port in address");
  std::string_view host = addr.substr(0, colon);
  if (!addr.empty() && addr[0] == '[') {
    size_t close = addr.find(']');
    if (close == std::string_view::npos) return fail("missing ']' in address");
    // "]" must come right before the port colon. "[::1]:9101" gives "::1" and "9101", while
    // "[::1]" fails as a missing port.
    if (close + 1 != colon) {
      return fail(close + 1 == addr.size() ? "missing port in address" : "too many colons in address");
    }
    host = addr.substr(1, close - 1);
  } else if (host.find(':') != std::string_view::npos) {
    return fail("too many colons in address");
  } else if (host.find('[') != std::string_view::npos) {
    return fail("unexpected '[' in address");
  } else if (host.find(']') != std::string_view::npos) {
    return fail("unexpected ']' in address");
  }
  // The port text is not checked and may be empty, as for "host:".
  return HostPort{std::string(host), std::string(addr.substr(colon + 1))};
}

}  // namespace orvn
