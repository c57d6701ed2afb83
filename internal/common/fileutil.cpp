/*
 * File helpers of the agent. They read whole files, clean path strings without touching the disk,
 * create nested folders and rotate logs. ReplaceFileSteps replaces a file through a temporary
 * file, fsync and rename, and reports the failing step. Store files read as empty when missing.
 * SaveStoreFile creates the folder, takes a StoreLock and replaces the file; the lock is a
 * per-path mutex inside the process plus a flock on "path.lock" across processes.
 */
#include "internal/common/fileutil.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "internal/common/unique_fd.h"

namespace orvn {

Expected<std::string> ReadFile(const std::string& path) {
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return Error::Sys("open", path, errno);
  std::string content;
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      // A read interrupted by a signal is retried, not reported.
      if (errno == EINTR) continue;
      return Error::Sys("read", path, errno);
    }
    if (n == 0) break;
    content.append(buf, static_cast<size_t>(n));
  }
  return content;
}

// Path cleaning is purely textual, for example "a/./b/../c//" gives "a/c", "/../x" gives "/x",
// "../../a" stays as it is, and "" gives ".".
std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view elem = path.substr(i, j - i);
    i = j + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      // ".." removes the previous real element. At the root it is dropped; in a relative path with
      // nothing left to remove, it is kept.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);
      }
      continue;
    }
    parts.push_back(elem);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out.append(parts[k]);
  }
  // A path that cancels out, such as "a/..", becomes ".".
  if (out.empty()) return ".";
  return out;
}

std::string JoinPath(std::string_view a, std::string_view b) {
  if (a.empty()) return CleanPath(b);
  if (b.empty()) return CleanPath(a);
  std::string joined(a);
  joined += '/';
  joined.append(b);
  return CleanPath(joined);
}

// For example "/a/b" gives "/a", "/a" keeps its slash and gives "/", and "b" gives ".".
std::string DirName(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  return CleanPath(path.substr(0, slash + 1));
}

// Trailing slashes are dropped first: "a/b/" gives "b", and "/" stays "/".
std::string BaseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos || path.size() == 1) return std::string(path);
  return std::string(path.substr(slash + 1));
}

Err MakeDirs(const std::string& path, mode_t mode) {
  struct stat st{};
  if (stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return std::nullopt;
    return Error::Sys("mkdir", path, ENOTDIR);
  }
  std::string parent = DirName(path);
  // Parents are created first, by recursion that stops at "." or "/". The parent != path test ends
  // it on any other path that is its own parent.
  if (parent != path && parent != "." && parent != "/") {
    if (Err err = MakeDirs(parent, mode)) return err;
  }
  if (mkdir(path.c_str(), mode) != 0) {
    int e = errno;
    // Another writer may have made it in the meantime.
    if (e == EEXIST && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return std::nullopt;
    return Error::Sys("mkdir", path, e);
  }
  return std::nullopt;
}

bool RotateWhenAbove(const std::string& path) {
  struct stat st{};
  // rename replaces any existing ".1" file, so only one older log is kept.
  if (stat(path.c_str(), &st) != 0 || st.st_size <= kRotateLogAbove) return false;
  std::string previous = path + ".1";
  return std::rename(path.c_str(), previous.c_str()) == 0;
}

std::string_view ReplaceFailure::Op() const {
  switch (step) {
    case Step::kCreate: return "open";
    case Step::kChmod: return "chmod";
    case Step::kWrite: return "write";
    case Step::kSync: return "sync";
    case Step::kClose: return "close";
    case Step::kRename: return "rename";
  }
  return "replace";
}

std::optional<ReplaceFailure> ReplaceFileSteps(const std::string& path, std::string_view content,
                                               mode_t mode) {
  using Step = ReplaceFailure::Step;
  std::string tmpl = path + ".tmp.XXXXXX";
  UniqueFd fd(mkostemp(tmpl.data(), O_CLOEXEC));
  // mkostemp failed, so no temporary file exists; the report names the template's prefix.
  if (!fd) return ReplaceFailure{Step::kCreate, path + ".tmp", errno};
  std::string tmp = tmpl;
  // Every failure after creation removes the temporary file, so no partial file is left behind.
  auto fail = [&](Step step, int e) {
    unlink(tmp.c_str());
    return ReplaceFailure{step, tmp, e};
  };
  if (fchmod(fd.get(), mode) != 0) return fail(Step::kChmod, errno);
  size_t off = 0;
  while (off < content.size()) {
    ssize_t n = write(fd.get(), content.data() + off, content.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Step::kWrite, errno);
    }
    off += static_cast<size_t>(n);
  }
  // The content reaches the disk before the rename makes it visible under the final name.
  if (fsync(fd.get()) != 0) return fail(Step::kSync, errno);
  // release hands the descriptor over so UniqueFd does not close it again, and an error from close
  // is still seen.
  if (close(fd.release()) != 0) return fail(Step::kClose, errno);
  if (rename(tmp.c_str(), path.c_str()) != 0) return fail(Step::kRename, errno);
  return std::nullopt;
}

Err ReplaceFile(const std::string& path, std::string_view content, mode_t mode) {
  auto failure = ReplaceFileSteps(path, content, mode);
  if (!failure) return std::nullopt;
  const ReplaceFailure& f = *failure;
  // A rename failure names both paths, since either one could be the cause.
  if (f.step == ReplaceFailure::Step::kRename) {
    return Error("rename " + f.tmp_path + " " + path + ": " + ErrnoText(f.sys_errno), f.sys_errno);
  }
  return Error::Sys(f.Op(), f.tmp_path, f.sys_errno);
}

Expected<std::string> ReadStoreFile(const std::string& path) {
  Expected<std::string> content = ReadFile(path);
  if (content) return content;
  // A missing file reads as empty content; other read errors are wrapped with the path.
  if (content.error().sys_errno() == ENOENT) return std::string();
  return content.error().Wrap("read " + path);
}

Err SaveStoreFile(const std::string& path, std::string_view content) {
  const std::string dir = DirName(path);
  // The folder is made with mode 0700 and the file is written with 0600.
  if (Err err = MakeDirs(dir, 0700)) return err->Wrap("mkdir " + dir);
  // Another process writing the same file waits for this one.
  StoreLock file_lock(path);
  auto failure = ReplaceFileSteps(path, content, 0600);
  if (!failure) return std::nullopt;
  const ReplaceFailure& f = *failure;
  if (f.step == ReplaceFailure::Step::kRename) {
    Error cause("rename " + f.tmp_path + " " + path + ": " + ErrnoText(f.sys_errno), f.sys_errno);
    return cause.Wrap("rename " + f.tmp_path + " \u2192 " + path);
  }
  return Error::Sys(f.Op(), f.tmp_path, f.sys_errno).Wrap("write " + f.tmp_path);
}

struct StoreLock::PathMutex {
  std::mutex mu;
};

// Each path gets one mutex that lives for the whole process, held in a table guarded by table_mu.
// Threads queue on it before the flock, and the flock orders other processes.
StoreLock::StoreLock(const std::string& path) {
  static std::mutex table_mu;
  static auto* table = new std::map<std::string, std::unique_ptr<PathMutex>>();  // NOLINT: lives for the process
  {
    std::lock_guard<std::mutex> guard(table_mu);
    auto& slot = (*table)[path];
    if (!slot) slot = std::make_unique<PathMutex>();
    mutex_ = slot.get();
  }
  mutex_->mu.lock();
  std::string lock_path = path + ".lock";
  lock_fd_ = open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock_fd_ >= 0) {
    // Only EINTR is retried. If open or flock fails, the thread mutex alone is held.
    while (flock(lock_fd_, LOCK_EX) != 0 && errno == EINTR) {
    }
  }
}

StoreLock::~StoreLock() {
  if (lock_fd_ >= 0) close(lock_fd_);  // closing releases the flock
  // Closing first releases the flock before other threads of this process may go on.
  mutex_->mu.unlock();
}

}  // namespace orvn
