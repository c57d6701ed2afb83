/*
 * Points the logger at an append-only file in the capture's own temporary folder and reads that
 * file back, cutting the fixed-width time head from each line.
 */
#include "tests/support/log_capture.h"

#include <fcntl.h>

#include <sstream>
#include <stdexcept>

#include "internal/logging/log.h"
#include "tests/support/eventually.h"

namespace orvn::testing {

namespace {

// The length of a text-form head: "2006/01/02 15:04:05.000000 ".
constexpr size_t kHead = 27;

}  // namespace

LogCapture::LogCapture()
    : fd_(::open(dir_.Path("agent.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC,
                 0600)) {
  if (!fd_) throw std::runtime_error("cannot open the captured log file");
  logging::configureLogger(fd_.get(), false);
}

LogCapture::~LogCapture() { logging::ResetForTest(); }

std::string LogCapture::Text() const { return dir_.Read("agent.log"); }

std::vector<std::string> LogCapture::Messages() const {
  std::istringstream in(Text());
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) {
    // A line no longer than the head yields an empty message, keeping one entry per line.
    out.push_back(line.size() > kHead ? line.substr(kHead) : "");
  }
  return out;
}

bool LogCapture::WaitFor(const std::string& part, std::chrono::milliseconds timeout) const {
  // The whole file is read again on each poll.
  return Eventually([&] { return Text().find(part) != std::string::npos; }, timeout);
}

}  // namespace orvn::testing
