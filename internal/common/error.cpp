/*
 * Builds the text of Error values. errno text has its first letter lowered; Sys puts "op path: "
 * in front of it, and Wrap adds caller prefixes while keeping the errno.
 */
#include "internal/common/error.h"

#include <cstring>

namespace orvn {

std::string ErrnoText(int sys_errno) {
  char buf[256];
  // GNU strerror_r returns a pointer that may or may not be `buf`.
  std::string text = strerror_r(sys_errno, buf, sizeof buf);
  // The first letter is lowered only when the second is not upper case. "No such file" becomes "no
  // such file", while a text opening with an all-capitals word keeps its case.
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' &&
      !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z')) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

Error Error::Sys(std::string_view op, std::string_view path, int sys_errno) {
  std::string msg;
  msg.reserve(op.size() + path.size() + 40);
  msg.append(op).append(" ").append(path).append(": ").append(ErrnoText(sys_errno));
  return Error(std::move(msg), sys_errno);
}

Error Error::Errno(int sys_errno) { return Error(ErrnoText(sys_errno), sys_errno); }

Error Error::Wrap(std::string_view prefix) const {
  std::string msg;
  msg.reserve(prefix.size() + 2 + message_.size());
  msg.append(prefix).append(": ").append(message_);
  return Error(std::move(msg), errno_);
}

}  // namespace orvn
