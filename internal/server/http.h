// Requests and replies as the agent's HTTP handlers see them. The listener
// reads a request's whole body (up to a cap) before its handler runs on a
// worker thread of its own; the handler fills a Response, which the listener
// then writes (without a body for HEAD).
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvn::server {

// Bodies above this many bytes are refused with "http: request body too large".
inline constexpr size_t kMaxBodyBytes = 64u << 20;

struct Request {
  std::string method;      // as sent, e.g. "GET"
  std::string target;      // the request target as sent (path and query)
  std::string raw_path;    // the path as sent, still percent-escaped
  std::string path;        // the path, percent-decoded
  std::string raw_query;   // the text after "?", not decoded
  std::vector<std::pair<std::string, std::string>> headers;   // in the order received
  std::string body;
  bool body_too_large = false;   // the body passed kMaxBodyBytes and was not read
  bool tls = false;              // came in on the HTTPS listener
  std::string remote_addr;
  std::map<std::string, std::string> path_values;   // {uid}, {id}: decoded segments

  // The first value of a header, its name matched without regard to case;
  // "" when absent.
  std::string Header(std::string_view name) const;
  // A path value by name; "" when absent.
  std::string PathValue(const std::string& name) const;
  // The first value of a query parameter, decoded; "" when absent.
  std::string Query(std::string_view name) const;
};

struct Response {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // Replaces every header of that name (matched without regard to case).
  void Set(std::string_view name, std::string value);
  void Add(std::string name, std::string value);
  // The first value; "" when absent.
  std::string Get(std::string_view name) const;
};

using Handler = std::function<void(const Request&, Response&)>;

}  // namespace orvn::server
