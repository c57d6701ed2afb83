// The fixed texts of a reply's head: the reason phrase of each status code
// and the Date header's value. Both are plain look-ups that never fail: an
// unknown status has no phrase (""), and the date is formatted at most once
// a second per thread.
#pragma once

#include <string_view>

namespace orvn::server::detail {

// The reason phrase of the status line; "" for a code without one.
std::string_view StatusText(int code);

// "Mon, 02 Jan 2006 15:04:05 GMT": now, in the form of the Date header.
std::string_view HttpDate();

}  // namespace orvn::server::detail
