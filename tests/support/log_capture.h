// The agent log of one test, collected in a file: while a LogCapture lives,
// the log is written in the text form to a file of its own, which the test
// reads back; the log returns to its initial form when it goes.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "internal/common/unique_fd.h"
#include "tests/support/temp_dir.h"

namespace orvn::testing {

class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Everything logged so far, lines with their time heads.
  std::string Text() const;
  // The messages logged so far, one a line, without their time heads.
  std::vector<std::string> Messages() const;
  // Waits up to `timeout` for `part` to show up in Text(); true when it did.
  bool WaitFor(const std::string& part,
               std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

 private:
  TempDir dir_;
  UniqueFd fd_;
};

}  // namespace orvn::testing
