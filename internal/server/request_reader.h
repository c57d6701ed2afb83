// Reading a request's head and body off the wire: Beast's request parser
// with the agent's body type, and the small parsers of what the head holds.
//
// The body type keeps nothing until the request has passed its handler's
// header checks (`keep`), then keeps the body in one string whose capacity
// never grows past its limit; a header field too long to store is refused
// like a header block over the limit.
#pragma once

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "internal/server/http.h"

namespace orvn::server::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using boost::system::error_code;

// The longest header field name or value: what the parser can store of one.
constexpr size_t kMaxFieldBytes = std::numeric_limits<uint16_t>::max() - 2;

// True when the comma-separated header value lists `token` (any case).
bool HasToken(std::string_view value, std::string_view token);

// Splits a request target into the escaped path, the query and the decoded
// path. Origin form ("/p?q"), absolute form ("http://host/p?q") and "*" are
// taken; a malformed %-escape in the path is not.
bool ParseTarget(std::string_view target, Request& r);

// A malformed request, as opposed to a connection that ended or failed.
bool IsMalformed(const error_code& ec);

// A request body as the parser fills it: dropped until the request has
// passed its handler's header checks (`keep`), then kept in one string.
struct RequestBody {
  struct value_type {
    std::string bytes;
    bool keep = false;
    size_t limit = 0;   // the capacity never grows beyond this (or the size)
  };

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(http::header<isRequest, Fields>&, value_type& body) : body_(body) {}

    void init(const boost::optional<uint64_t>&, error_code& ec) { ec = {}; }

    template <class ConstBufferSequence>
    size_t put(const ConstBufferSequence& buffers, error_code& ec) {
      ec = {};
      size_t n = 0;
      for (asio::const_buffer b : beast::buffers_range_ref(buffers)) {
        if (body_.keep) Append(static_cast<const char*>(b.data()), b.size());
        n += b.size();
      }
      return n;
    }

    void finish(error_code& ec) { ec = {}; }

   private:
    // Grows the string by doubling, but not past the limit.
    void Append(const char* data, size_t n) {
      std::string& s = body_.bytes;
      if (s.size() + n > s.capacity()) {
        s.reserve(std::max(s.size() + n, std::min(s.capacity() * 2, body_.limit)));
      }
      s.append(data, n);
    }

    value_type& body_;
  };
};

// The request parser: a header field too long to store is refused like a
// header block over the limit.
class RequestParser final : public http::request_parser<RequestBody> {
 private:
  void on_field_impl(http::field name, beast::string_view name_string, beast::string_view value,
                     error_code& ec) override {
    if (name_string.size() > kMaxFieldBytes || value.size() > kMaxFieldBytes) {
      ec = http::error::header_limit;
      return;
    }
    get().insert(name, name_string, value);
  }
};

}  // namespace orvn::server::detail
