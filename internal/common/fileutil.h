// File helpers shared by the stores: whole-file reads, folders made level
// by level with a chosen mode, and the whole-file replace that every store
// uses (a unique temporary file beside the target, fsync, rename), with a
// lock that serialises a store's read-modify-write inside the process and,
// through flock on a lock file beside the store, across processes; and the
// read and save sequences of the stores that put these together.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "internal/common/error.h"

namespace orvn {

// Reads a whole file. Errors in the form "open PATH: no such file or
// directory" keep the errno (ENOENT for a missing file).
Expected<std::string> ReadFile(const std::string& path);

// Makes `path` and every missing parent, each with `mode` (before the umask).
// An existing folder is fine. Error: "mkdir PATH: ...".
Err MakeDirs(const std::string& path, mode_t mode);

// Above this size the agent log and the ZPL history are moved aside.
inline constexpr off_t kRotateLogAbove = 10 * 1024 * 1024;

// Moves the file at `path` to `path + ".1"` (replacing an older one) when it
// is larger than kRotateLogAbove bytes; true when it was moved. The writer then
// starts a new file at `path`; when the move fails it goes on in the large one.
bool RotateWhenAbove(const std::string& path);

// The folder part of a path ("." when there is none).
std::string DirName(std::string_view path);
// The last element of a path.
std::string BaseName(std::string_view path);
// Joins two path elements with one "/" and cleans the result lexically.
std::string JoinPath(std::string_view a, std::string_view b);
// Cleans a path lexically: repeated "/" collapsed, "." dropped, ".." resolved.
std::string CleanPath(std::string_view path);

// Replaces the file at `path` with `content`: writes a new temporary file in
// the same folder with `mode`, flushes it to disk and renames it over `path`.
// The folder must exist. On failure the old file is left as it was and the
// temporary file is removed.
Err ReplaceFile(const std::string& path, std::string_view content, mode_t mode);

// Which step of a replace failed, for callers that word the error themselves.
struct ReplaceFailure {
  enum class Step { kCreate, kChmod, kWrite, kSync, kClose, kRename };
  Step step;
  std::string tmp_path;   // the temporary file (path + ".tmp" when it could not be made)
  int sys_errno;

  // The system call that failed: "open", "chmod", "write", "sync", "close", "rename".
  std::string_view Op() const;
};

// ReplaceFile, telling the failed step instead of an error text.
std::optional<ReplaceFailure> ReplaceFileSteps(const std::string& path, std::string_view content,
                                               mode_t mode);

// Reads a store's whole file; a file that does not exist reads as "".
// Error: "read PATH: open PATH: ...".
Expected<std::string> ReadStoreFile(const std::string& path);

// Saves a store's whole file: makes its folder (0700, "mkdir DIR: ..."),
// then, holding the StoreLock of `path`, replaces the file with `content`
// (0600). Errors: "write TMP: OP TMP: ..." for a failed step of the
// temporary file, "rename TMP → PATH: rename TMP PATH: ..." for the rename.
Err SaveStoreFile(const std::string& path, std::string_view content);

// Held while a store reads, changes and rewrites its file. Locks a mutex of
// this process for the path and an advisory flock on `path + ".lock"`, which
// is made when missing (when it cannot be made, only the in-process lock is
// held and the store's own write reports the real failure).
class StoreLock {
 public:
  explicit StoreLock(const std::string& path);
  ~StoreLock();
  StoreLock(const StoreLock&) = delete;
  StoreLock& operator=(const StoreLock&) = delete;

 private:
  struct PathMutex;
  PathMutex* mutex_;   // owned by a process-wide table, never freed
  int lock_fd_ = -1;
};

}  // namespace orvn
