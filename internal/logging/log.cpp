#include "internal/logging/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <mutex>
#include <string>

#include "internal/common/error.h"
#include "internal/common/fileutil.h"
#include "internal/common/json_writer.h"
#include "internal/common/unique_fd.h"
#include "internal/logging/log_format.h"

namespace orvn::logging {

namespace {

enum class Form { kInitial, kText, kJson };

// Where and how lines go. Constant-initialised and never destroyed in any
// meaningful way, so threads may still log while the process exits.
struct Sink {
  std::mutex mu;
  Form form = Form::kInitial;
  int fd = STDERR_FILENO;
  int file_fd = -1;  // the log file opened by Setup; open until the process ends
  // The log file's path, for its rotation (empty: none), and its size as
  // last looked at plus what was written since.
  std::array<char, PATH_MAX> file_path{};
  off_t file_bytes = 0;
};

constinit Sink sink;

// A file the log creates is readable by its user only: it holds visited
// origins and printer addresses.
int OpenLogFile(const std::string& path) {
  return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
}

// The size of the file open as `fd`; 0 when it cannot be had.
off_t FileSize(int fd) {
  struct stat st{};
  return ::fstat(fd, &st) == 0 ? st.st_size : 0;
}

// With sink.mu held, before a line goes to the log file: a file over 10 MiB
// is moved aside to ".1" and a new one started. When no new file can be
// made, lines go on in the moved one. The file is looked at only once what
// was written since the last look could have taken it past the bound.
void RotateLocked() {
  if (sink.file_fd < 0 || sink.fd != sink.file_fd || sink.file_path[0] == '\0') return;
  if (sink.file_bytes <= kRotateLogAbove) return;
  const std::string path = sink.file_path.data();
  if (!RotateWhenAbove(path)) {
    sink.file_bytes = FileSize(sink.file_fd);
    return;
  }
  int fd = OpenLogFile(path);
  if (fd < 0) return;
  ::close(sink.file_fd);
  sink.fd = sink.file_fd = fd;
  sink.file_bytes = FileSize(fd);
}

std::string Head(const Timestamp& t, bool micros) {
  CivilTime c = ToCivil(t);
  std::string head = fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d}", c.year, c.month,
                                 c.day, c.hour, c.minute, c.second);
  if (micros) head += fmt::format(".{:06d}", t.nanos / 1000);
  return head;
}

std::string HeadedLine(const Timestamp& t, std::string_view message, bool micros) {
  std::string line = Head(t, micros);
  line += ' ';
  line.append(message);
  if (message.empty() || message.back() != '\n') line += '\n';
  return line;
}

// A failed or short write loses the rest of the line; the caller goes on.
void WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
}

// A set-up failure: one line in the initial form on standard error, then
// the process ends at once with status 1.
[[noreturn]] void Fatal(std::string_view message) {
  WriteAll(STDERR_FILENO, InitialLine(NowLocal(), message));
  _exit(1);
}

}  // namespace

std::string InitialLine(const Timestamp& t, std::string_view message) {
  return HeadedLine(t, message, false);
}

std::string TextLine(const Timestamp& t, std::string_view message) {
  return HeadedLine(t, message, true);
}

std::string JsonLine(const Timestamp& t, std::string_view message) {
  if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
  JsonWriter w(JsonOptions{.escape_html = false});
  w.BeginObject()
      .Field("time", FormatRFC3339(t))
      .Field("level", "INFO")
      .Field("msg", message)
      .EndObject();
  std::string line = w.Take();
  line += '\n';
  return line;
}

void Log(std::string_view message) {
  int saved_errno = errno;
  Timestamp now = NowLocal();
  {
    std::lock_guard<std::mutex> lock(sink.mu);
    std::string line;
    switch (sink.form) {
      case Form::kInitial: line = InitialLine(now, message); break;
      case Form::kText: line = TextLine(now, message); break;
      case Form::kJson: line = JsonLine(now, message); break;
    }
    RotateLocked();
    WriteAll(sink.fd, line);
    if (sink.fd == sink.file_fd) sink.file_bytes += static_cast<off_t>(line.size());
  }
  errno = saved_errno;
}

void Setup(config::Config& cfg, bool log_json_flag) {
  if (log_json_flag) cfg.LogJSON = true;
  int fd = STDERR_FILENO;
  if (!cfg.LogPath.empty()) {
    std::string dir = DirName(cfg.LogPath);
    if (Err err = MakeDirs(dir, 0700)) Fatal(fmt::format("mkdir {}: {}", dir, err->message()));
    UniqueFd file(OpenLogFile(cfg.LogPath));
    if (!file) {
      Error err = Error::Sys("open", cfg.LogPath, errno);
      Fatal(fmt::format("open log file {}: {}", cfg.LogPath, err.message()));
    }
    fd = file.release();
    std::lock_guard<std::mutex> lock(sink.mu);
    sink.file_fd = fd;
    sink.file_bytes = FileSize(fd);
    if (cfg.LogPath.size() < sink.file_path.size()) {
      std::copy(cfg.LogPath.begin(), cfg.LogPath.end(), sink.file_path.begin());
      sink.file_path[cfg.LogPath.size()] = '\0';
    }
  }
  configureLogger(fd, cfg.LogJSON);
}

void configureLogger(int fd, bool json) {
  std::lock_guard<std::mutex> lock(sink.mu);
  sink.fd = fd;
  sink.form = json ? Form::kJson : Form::kText;
}

void ResetForTest() {
  std::lock_guard<std::mutex> lock(sink.mu);
  sink.form = Form::kInitial;
  sink.fd = STDERR_FILENO;
  if (sink.file_fd >= 0) ::close(sink.file_fd);
  sink.file_fd = -1;
  sink.file_path[0] = '\0';
  sink.file_bytes = 0;
}

}  // namespace orvn::logging
