// Running a piece of a test as an unprivileged user. Root opens any file, so
// a test of a refused open runs that piece in a forked child which first
// drops for good to the user nobody (65534); the child answers one text
// through a pipe and exits. A test process that is not root is unprivileged
// already: its child runs the piece as it is.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

#include "internal/common/error.h"

namespace orvn::testing {

inline constexpr uid_t kNobody = 65534;

// Makes this process user and group `id` for good (real, effective and
// saved), without supplementary groups; true when it did. Only root can.
bool DropPrivileges(uid_t id = kNobody);

// Gives this process (a child) a mount namespace of its own whose mounts
// stay in it; "" when done, otherwise why not. Needs root.
std::string PrivateMountNamespace();

// Mounts an empty tmpfs on `path` with mount options `options` (such as
// "mode=0755"); "" when done, otherwise why not. Meant for a child in a
// private mount namespace.
std::string MountTmpfs(const std::string& path, const std::string& options);

struct UnprivilegedOptions {
  // Runs first in the child, still with the test's rights (e.g. to build a
  // private mount namespace). A text it answers says why that was
  // impossible; the body then does not run.
  std::function<std::string()> prepare;
  // The user (and group) a root child drops to.
  uid_t uid = kNobody;
  // Runs in the test's process while the child works.
  std::function<void()> while_waiting;
};

// Runs `body` in a forked child as described above and answers the text it
// returned. An error when the child could not prepare or drop: it says why,
// and the test skips. A child that ends otherwise (an exception, a signal)
// is a failure of the test here. Assertions inside `body` are not seen by
// the test; the body reports through its text.
Expected<std::string> RunUnprivileged(const std::function<std::string()>& body,
                                      const UnprivilegedOptions& options = {});

}  // namespace orvn::testing
