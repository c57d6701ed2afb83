/*
 * Decides whether a save destination is a guarded file and writes user files. IsSameFile compares
 * device and inode when both paths exist. When either is missing, it compares their resolved
 * paths, so a destination that does not exist yet can still match. SaveUserFile runs that check
 * first and only then replaces the file.
 */
#include "ui/src/save_file.h"

#include <sys/stat.h>

#include <climits>
#include <cstdlib>

#include "internal/common/fileutil.h"

namespace orvn::ui {
namespace {

// The path with its folder's links resolved; the folder as given when it
// cannot be resolved.
std::string Resolved(const std::string& path) {
  // Tries the whole path, then only its folder for a file that does not exist yet, then a purely
  // textual clean-up.
  char buffer[PATH_MAX];
  if (realpath(path.c_str(), buffer) != nullptr) return buffer;
  std::string dir = DirName(path);
  if (realpath(dir.c_str(), buffer) != nullptr) return JoinPath(buffer, BaseName(path));
  return CleanPath(path);
}

}  // namespace

bool IsSameFile(const std::string& dest, const std::string& guarded) {
  if (guarded.empty() || dest.empty()) return false;
  // stat follows symbolic links, so a link to the guarded file and a hard link both give the same
  // device and inode.
  struct stat a {}, b {};
  if (stat(dest.c_str(), &a) == 0 && stat(guarded.c_str(), &b) == 0) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
  }
  return Resolved(dest) == Resolved(guarded);
}

Status SaveUserFile(const std::string& dest, std::string_view content,
                    const std::string& guarded) {
  if (IsSameFile(dest, guarded)) return ErrorChain(std::string(kRefuseHistoryText));
  // Any failure reported here becomes an OS error built from its errno.
  if (auto failure = ReplaceFileSteps(dest, content, 0600)) {
    return ErrorChain::Os(failure->sys_errno);
  }
  return Done{};
}

}  // namespace orvn::ui
