// How an origin that waits for approval is announced: the origin gate
// announces each refused origin with its one-time token, and the D-Bus
// service implements the announcement as a signal.
#pragma once

#include <string>

namespace orvn::approval {

class PendingNotifier {
 public:
  virtual ~PendingNotifier() = default;
  virtual void EmitOriginPending(const std::string& origin, const std::string& token) = 0;
};

}  // namespace orvn::approval
