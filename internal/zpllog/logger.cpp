#include "internal/zpllog/logger.h"

#include <fcntl.h>
#include <unistd.h>

#include "internal/common/fileutil.h"
#include "internal/common/json_writer.h"
#include "internal/common/timefmt.h"
#include "internal/common/unique_fd.h"

namespace orvn::zpllog {

namespace {

// The longest ZPL kept in one entry.
constexpr size_t kMaxZpl = 16384;

}  // namespace

std::string EncodeEntry(const Entry& entry) {
  JsonWriter w;
  w.BeginObject()
      .Field("ts", entry.Timestamp)
      .Field("src", entry.Src)
      .Field("uid", entry.UID);
  if (!entry.Origin.empty()) w.Field("origin", entry.Origin);
  w.Field("bytes", entry.Bytes);
  if (entry.OffsetX != 0) w.Field("offset_x", entry.OffsetX);
  if (entry.OffsetY != 0) w.Field("offset_y", entry.OffsetY);
  w.Field("zpl", entry.ZPL);
  if (entry.Truncated) w.Field("truncated", true);
  if (!entry.Error.empty()) w.Field("error", entry.Error);
  w.EndObject();
  return w.Take();
}

void SetZPL(Entry& entry, std::string_view job) {
  entry.ZPL.assign(job.substr(0, kMaxZpl));
  entry.Truncated = job.size() > kMaxZpl;
}

void Logger::Log(Entry entry) {
  std::lock_guard<std::mutex> lock(mu_);
  if (MakeDirs(DirName(path_), 0700)) return;

  // Above 10 MiB the file is moved aside to ".1" before the next entry.
  RotateWhenAbove(path_);

  if (entry.ZPL.size() > kMaxZpl) {
    entry.ZPL.resize(kMaxZpl);
    entry.Truncated = true;
  }
  if (entry.Timestamp.empty()) entry.Timestamp = FormatRFC3339(NowUTC());

  std::string line = EncodeEntry(entry);
  line += '\n';
  UniqueFd fd(open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
  if (!fd) return;
  // One write, so concurrent readers see whole lines; the result does not matter.
  [[maybe_unused]] ssize_t n = write(fd.get(), line.data(), line.size());
}

}  // namespace orvn::zpllog
