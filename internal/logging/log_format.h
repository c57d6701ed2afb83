// The three line forms of the agent log, each built for a given time so that
// the log (and its tests) can format any instant:
//   initial  "2006/01/02 15:04:05 message\n"
//   text     "2006/01/02 15:04:05.000000 message\n"
//   JSON     {"time":"<RFC 3339>","level":"INFO","msg":"message"}\n
// The time is taken in the zone the timestamp carries.
#pragma once

#include <string>
#include <string_view>

#include "internal/common/timefmt.h"

namespace orvn::logging {

// Head to the second, a blank, the message, and a line feed unless the
// message already ends with one.
std::string InitialLine(const Timestamp& t, std::string_view message);

// As InitialLine with six digits of microseconds: the head is 26 characters
// and the message starts at the 28th.
std::string TextLine(const Timestamp& t, std::string_view message);

// One compact object with the keys time, level ("INFO") and msg, the message
// without one final line feed; "<", ">" and "&" stay as they are.
std::string JsonLine(const Timestamp& t, std::string_view message);

}  // namespace orvn::logging
