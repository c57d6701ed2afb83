// How the origin gate announces an origin that waits for approval (the
// D-Bus service implements it).
#pragma once

#include <string>

namespace orvn::server {

class PendingNotifier {
 public:
  virtual ~PendingNotifier() = default;
  virtual void EmitOriginPending(const std::string& origin, const std::string& token) = 0;
};

}  // namespace orvn::server
