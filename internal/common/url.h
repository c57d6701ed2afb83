// URL texts as the agent reads them: percent escapes (checking and
// decoding), the one URL splitter, used for browsers' Origin and Referer
// values, approval return addresses and allowlist entries, and the one
// splitter of "host:port" addresses, used to listen and to dial.
//
// The splitter follows the lenient rules of Go's url.Parse: the text is cut
// into fragment, scheme, query, authority and path by hand, path and query
// characters are not checked (only the escapes of path and fragment are),
// and the host with its port must pass Boost.URL's authority grammar.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/common/error.h"

namespace orvn {

// The value of a hexadecimal digit, -1 for any other character.
int HexValue(char c);

// True when the text holds a byte below 0x20 or the byte 0x7f.
bool HasControlByte(std::string_view s);

// True when every "%" starts a complete two-digit hexadecimal escape.
bool ValidEscapes(std::string_view s);

// Decodes "%XX" escapes (and "+" as a blank when `plus_is_space`); nothing
// when an escape is malformed.
std::optional<std::string> PercentDecode(std::string_view s, bool plus_is_space = false);

// The parts of a URL or relative reference.
struct UrlParts {
  std::string scheme;      // lower case; empty for a relative reference
  std::string opaque;      // what follows "scheme:" when it does not start with "/"
  std::string userinfo;    // before the last "@" of the authority, escapes kept
  std::string host;        // host with ":port" when given; a name is decoded, an IP
                           // literal kept as written, letter case as sent; empty
                           // without an authority
  std::string path;        // escapes kept
  std::string raw_query;   // after the first "?", never checked
  std::string fragment;    // after the first "#", escapes kept
};

// Splits `text`, or nothing when it does not parse: a control byte before the
// fragment, a malformed escape in path or fragment, a bad character in the
// user information, a host escaping an ASCII byte other than "%" itself, an
// authority Boost.URL refuses, ":" as the first byte, or a relative
// reference whose first path segment holds a ":". After a scheme, a text not
// starting with "/" is opaque: nothing of it is checked.
std::optional<UrlParts> ParseUrl(std::string_view text);

// An address split into host and port, both as written (the port not
// checked).
struct HostPort {
  std::string host;
  std::string port;
};

// Splits "host:port" and "[v6 host]:port"; the host may be empty, and a host
// with a colon must be in brackets. An error reads "OP: address ADDR: why",
// as "dial tcp: address ::1:9100: too many colons in address".
Expected<HostPort> SplitHostPort(std::string_view addr, std::string_view op);

}  // namespace orvn
