// Whether the agent is printing, for the tray's busy indicator: callers
// bracket every printer job with Begin and End; Active is true while a job
// runs and for 6 s after the last one ended.
#pragma once

namespace orvn::activity {

void Begin();
void End();
bool Active();

// Brackets one job: Begin now, End when it goes out of scope.
class Scope {
 public:
  Scope() { Begin(); }
  ~Scope() { End(); }
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;
};

}  // namespace orvn::activity
