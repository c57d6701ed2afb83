/*
 * Supplies the two fixed texts of a reply's head: the reason phrase for a status code and the
 * current time in the Date header's form. StatusText is a plain switch with no state. HttpDate
 * keeps a per-thread cache of the last second it formatted, so threads never share a buffer and
 * need no lock. A returned view stays valid on its thread until a later call there, in a new
 * second, rewrites the buffer.
 */
#include "internal/server/http_texts.h"

#include <time.h>

#include <algorithm>
#include <array>

#include <fmt/format.h>

namespace orvn::server::detail {

// The reason phrases of the status line.
std::string_view StatusText(int code) {
  // Codes outside the list, including unlisted ones such as 306 or 419, fall to the default and
  // get an empty phrase.
  switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "";
  }
}

// "Mon, 02 Jan 2006 15:04:05 GMT", formatted once a second per thread.
std::string_view HttpDate() {
  // Indexed by tm_wday (0 is Sunday) and tm_mon (0 is January), the ranges gmtime_r fills them
  // with.
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // Starts at -1 so that the first call on each thread formats.
  thread_local time_t cached = -1;
  thread_local std::array<char, 64> text{};
  thread_local size_t size = 0;
  time_t now = time(nullptr);
  // Whole seconds are compared, so calls at 15:04:05 and at 15:04:05.9 format only once, and the
  // second call reuses the text.
  if (now != cached) {
    struct tm t {};
    // The reentrant gmtime_r writes into the local t rather than a shared static buffer, which
    // matters because every thread formats on its own.
    gmtime_r(&now, &t);
    auto end = fmt::format_to_n(text.data(), text.size(), "{}, {:02d} {} {:04d} {:02d}:{:02d}:{:02d} GMT",
                                kDays[t.tm_wday], t.tm_mday, kMonths[t.tm_mon], t.tm_year + 1900,
                                t.tm_hour, t.tm_min, t.tm_sec);
    // format_to_n reports the full length it would have written, and the clamp keeps the view
    // inside the 64-byte buffer even if that length were longer; the usual output is 29
    // characters.
    size = std::min(end.size, text.size());
    cached = now;
  }
  return {text.data(), size};
}

}  // namespace orvn::server::detail
