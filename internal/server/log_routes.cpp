#include "internal/server/log_routes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <optional>
#include <utility>

#include "internal/common/json_reader.h"
#include "internal/common/json_writer.h"
#include "internal/common/quote.h"
#include "internal/common/strings.h"
#include "internal/common/unique_fd.h"
#include "internal/server/reply.h"

namespace orvn::server {

namespace {

constexpr int kMaxLimit = 5000;
constexpr int kZPLDefaultLimit = 200;
constexpr int kAgentDefaultLimit = 500;

// A line may take at most 1 MiB including its line feed.
constexpr size_t kMaxLineBytes = 1 << 20;
constexpr size_t kMaxLineContent = kMaxLineBytes - 1;
constexpr size_t kReadChunk = 64 * 1024;

constexpr std::string_view kStderrOnlyNote =
    "Agent runtime log not captured to a file on this platform (stderr only).";

void MethodNotAllowed(Response& w) { writePlainError(w, 405, "method not allowed"); }

// Opens a file for reading. No file (or no path) is not an error: nothing
// is returned.
Expected<std::optional<UniqueFd>> OpenIfExists(const std::string& path) {
  if (path.empty()) return std::optional<UniqueFd>();
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) return std::optional<UniqueFd>();
    return Error::Sys("open", path, errno);
  }
  return std::optional<UniqueFd>(std::move(fd));
}

// Reads `fd` from its current offset to its end, handing each chunk to
// `take`.
template <class Take>
Err ReadChunks(int fd, const std::string& path, Take&& take) {
  std::string buf(kReadChunk, '\0');
  for (;;) {
    ssize_t n = read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::Sys("read", path, errno);
    }
    if (n == 0) return std::nullopt;
    take(std::string_view(buf.data(), static_cast<size_t>(n)));
  }
}

// Cuts a byte stream into lines: a line ends at a line feed, one carriage
// return right before it is dropped, and a last line without a line feed
// counts once the stream ends. A line over kMaxLineBytes is cut: its first
// kMaxLineContent bytes, then "…" and its full length (as Excerpt does); the
// rest of it is read and dropped.
class LineSplitter {
 public:
  template <class Emit>
  void Feed(std::string_view chunk, Emit&& emit) {
    while (!chunk.empty()) {
      size_t lf = chunk.find('\n');
      std::string_view part = chunk.substr(0, lf);
      if (pending_size_ == 0 && lf != std::string_view::npos && part.size() <= kMaxLineContent) {
        emit(DropCR(part));
      } else {
        if (pending_.size() <= kMaxLineContent) {
          pending_.append(part.substr(0, kMaxLineContent + 1 - pending_.size()));
        }
        pending_size_ += part.size();
        if (!part.empty()) last_ = part.back();
        if (lf == std::string_view::npos) return;
        EmitPending(emit);
      }
      chunk.remove_prefix(lf + 1);
    }
  }

  template <class Emit>
  void Finish(Emit&& emit) {
    if (pending_size_ > 0) EmitPending(emit);
  }

 private:
  static std::string_view DropCR(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
  }

  template <class Emit>
  void EmitPending(Emit&& emit) {
    if (pending_size_ <= kMaxLineContent) {
      emit(DropCR(pending_));
    } else {
      emit(Excerpt(pending_, pending_size_ - (last_ == '\r' ? 1 : 0), kMaxLineContent));
    }
    pending_.clear();
    pending_size_ = 0;
    last_ = 0;
  }

  std::string pending_;      // the start of a line whose end has not come yet
  size_t pending_size_ = 0;  // that line's length so far
  char last_ = 0;            // its last byte so far
};

// Reads every line of `fd` from its current offset and keeps the last
// `limit` values that `convert` makes of them (it answers nothing for a
// line to skip).
template <class T, class Convert>
Expected<std::vector<T>> ForwardLastN(int fd, const std::string& path, size_t limit,
                                      Convert&& convert) {
  std::deque<T> kept;
  auto keep = [&](std::string_view line) {
    std::optional<T> value = convert(line);
    if (!value) return;
    kept.push_back(std::move(*value));
    if (kept.size() > limit) kept.pop_front();
  };
  LineSplitter lines;
  Err err = ReadChunks(fd, path, [&](std::string_view chunk) { lines.Feed(chunk, keep); });
  if (err) return *err;
  lines.Finish(keep);
  return std::vector<T>(std::make_move_iterator(kept.begin()), std::make_move_iterator(kept.end()));
}

std::optional<std::string> KeepText(std::string_view line) { return std::string(line); }

// One history line as an entry; nothing when it does not decode as one (not
// JSON, not an object, or a member of the wrong type). Keys are matched
// without regard to case and unknown keys are ignored.
std::optional<zpllog::Entry> DecodeEntry(std::string_view line) {
  // A byte-order mark is not JSON.
  if (line.starts_with("\xEF\xBB\xBF")) return std::nullopt;
  Expected<Json> parsed = ParseJson(line);
  if (!parsed) return std::nullopt;
  const Json& j = *parsed;
  zpllog::Entry e;
  if (j.is_null()) return e;
  if (!j.is_object()) return std::nullopt;
  constexpr std::string_view kRecord = "Entry";
  for (auto [key, field] : {std::pair{"ts", &e.Timestamp}, std::pair{"src", &e.Src},
                            std::pair{"uid", &e.UID}, std::pair{"origin", &e.Origin},
                            std::pair{"zpl", &e.ZPL}, std::pair{"error", &e.Error}}) {
    if (ReadStringMember(j, key, kRecord, *field)) return std::nullopt;
  }
  for (auto [key, field] : {std::pair{"bytes", &e.Bytes}, std::pair{"offset_x", &e.OffsetX},
                            std::pair{"offset_y", &e.OffsetY}}) {
    if (ReadIntMember(j, key, kRecord, *field, "int64")) return std::nullopt;
  }
  if (ReadBoolMember(j, "truncated", kRecord, e.Truncated)) return std::nullopt;
  return e;
}

// The end of a regular file that holds its last `limit` lines, found by
// reading backwards from `size` in blocks. `read_forward` tells that the
// file got shorter than `size` while it was read, or that a line to return
// is too long to be held whole: the lines are then read from the start.
struct Tail {
  std::string bytes;
  bool read_forward = false;
};

Expected<Tail> ReadTail(int fd, const std::string& path, off_t size, size_t limit,
                        size_t block_size) {
  std::vector<std::string> blocks;   // the last block first
  off_t pos = size;                  // everything from here on has been read
  off_t line_end = size;             // where the line being scanned ends (its LF or EOF)
  off_t start = 0;                   // where the kept lines begin
  size_t line_ends = 0;              // line feeds found before the last line
  bool found = false;
  while (pos > 0 && !found) {
    size_t n = std::min(block_size, static_cast<size_t>(pos));
    pos -= static_cast<off_t>(n);
    std::string block(n, '\0');
    for (size_t got = 0; got < n;) {
      ssize_t r = pread(fd, block.data() + got, n - got, pos + static_cast<off_t>(got));
      if (r < 0) {
        if (errno == EINTR) continue;
        return Error::Sys("read", path, errno);
      }
      if (r == 0) return Tail{{}, true};
      got += static_cast<size_t>(r);
    }
    for (size_t i = n; i-- > 0;) {
      if (block[i] != '\n') continue;
      off_t at = pos + static_cast<off_t>(i);
      if (at == size - 1) {   // the line feed of the last line
        line_end = at;
        continue;
      }
      if (++line_ends == limit) {
        start = at + 1;
        found = true;
        break;
      }
      line_end = at;
    }
    blocks.push_back(std::move(block));
    // The line being scanned will be returned: rather than reading it
    // whole, a line too long is cut by the forward read.
    if (!found && static_cast<size_t>(line_end - pos) > kMaxLineContent) {
      return Tail{{}, true};
    }
  }
  Tail tail;
  tail.bytes.reserve(static_cast<size_t>(size - start));
  for (auto it = blocks.rbegin(); it != blocks.rend(); ++it) {
    std::string_view b = *it;
    if (it == blocks.rbegin()) b.remove_prefix(static_cast<size_t>(start - pos));
    tail.bytes.append(b);
  }
  return tail;
}

}  // namespace

int parseLimit(const Request& r, int fallback) {
  std::string value = r.Query("limit");
  if (value.empty()) return fallback;
  std::optional<int64_t> n = ParseInt(value);
  if (!n || *n <= 0) return fallback;
  return static_cast<int>(std::min<int64_t>(*n, kMaxLimit));
}

Expected<std::vector<zpllog::Entry>> readZPLEntries(const std::string& path, int limit) {
  auto fd = OpenIfExists(path);
  if (!fd) return fd.error();
  if (!*fd) return std::vector<zpllog::Entry>();
  return ForwardLastN<zpllog::Entry>((*fd)->get(), path, static_cast<size_t>(std::max(limit, 0)),
                                     DecodeEntry);
}

Expected<std::vector<std::string>> readLastLines(const std::string& path, int limit,
                                                 size_t block_size) {
  auto opened = OpenIfExists(path);
  if (!opened) return opened.error();
  if (!*opened) return std::vector<std::string>();
  const int fd = (*opened)->get();
  const size_t keep = static_cast<size_t>(std::max(limit, 0));
  if (block_size == 0) block_size = kTailBlockSize;

  struct stat st{};
  if (fstat(fd, &st) != 0) return Error::Sys("stat", path, errno);
  // Only a regular file has an end to start from; anything else, and a
  // file cut short under us, is read from its start.
  if (!S_ISREG(st.st_mode) || keep == 0) return ForwardLastN<std::string>(fd, path, keep, KeepText);
  Expected<Tail> tail = ReadTail(fd, path, st.st_size, keep, block_size);
  if (!tail) return tail.error();
  if (tail->read_forward) return ForwardLastN<std::string>(fd, path, keep, KeepText);

  std::vector<std::string> lines;
  auto take = [&](std::string_view line) { lines.emplace_back(line); };
  LineSplitter splitter;
  splitter.Feed(tail->bytes, take);
  splitter.Finish(take);
  return lines;
}

std::string sanitiseFilename(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (char c : name) {
    if (c != '\r' && c != '\n' && c != '"') out += c;
  }
  return out;
}

void streamFile(Response& w, const Request& r, const std::string& path,
                std::string_view filename, std::string_view content_type) {
  if (r.method != "GET") return MethodNotAllowed(w);
  auto fd = OpenIfExists(path);
  if (!fd) return writePlainError(w, 500, fd.error().message());
  if (!*fd) return writePlainError(w, 404, "404 page not found");

  // A file that cannot be read (a folder, an I/O error) answers the error,
  // as the read routes do; nothing of it is sent.
  std::string body;
  Err err = ReadChunks((*fd)->get(), path, [&](std::string_view chunk) { body.append(chunk); });
  if (err) return writePlainError(w, 500, err->message());
  w.Set("Content-Type", std::string(content_type));
  w.Set("Content-Disposition", "attachment; filename=\"" + sanitiseFilename(filename) + "\"");
  w.status = 200;
  w.body = std::move(body);
}

LogsHandlers logsRoutes(LogsHandlerPaths paths) {
  LogsHandlers h;
  h.ZPL = [path = paths.ZPLLogPath](const Request& r, Response& w) {
    if (r.method != "GET") return MethodNotAllowed(w);
    auto entries = readZPLEntries(path, parseLimit(r, kZPLDefaultLimit));
    if (!entries) return writeError(w, 500, entries.error().message());
    // The entries go out in their history line form.
    std::string out = "{\"count\":" + std::to_string(entries->size()) + ",\"entries\":[";
    for (size_t i = 0; i < entries->size(); ++i) {
      if (i > 0) out += ',';
      out += zpllog::EncodeEntry((*entries)[i]);
    }
    out += "],\"path\":";
    AppendJsonString(out, path);
    out += '}';
    writeJSON(w, 200, std::move(out));
  };
  h.Agent = [path = paths.AgentLogPath](const Request& r, Response& w) {
    if (r.method != "GET") return MethodNotAllowed(w);
    std::vector<std::string> lines;
    if (!path.empty()) {
      auto read = readLastLines(path, parseLimit(r, kAgentDefaultLimit));
      if (!read) return writeError(w, 500, read.error().message());
      lines = std::move(*read);
    }
    JsonWriter j;
    j.BeginObject().Field("count", static_cast<int64_t>(lines.size())).Key("entries").BeginArray();
    for (const std::string& line : lines) j.String(line);
    j.EndArray();
    if (path.empty()) j.Field("note", kStderrOnlyNote);
    j.Field("path", path).EndObject();
    writeJSON(w, 200, j.Take());
  };
  h.ZPLDownload = [path = paths.ZPLLogPath](const Request& r, Response& w) {
    streamFile(w, r, path, "zpl-history.jsonl", "application/x-ndjson");
  };
  h.AgentDownload = [path = paths.AgentLogPath](const Request& r, Response& w) {
    streamFile(w, r, path, "agent.log", "text/plain; charset=utf-8");
  };
  return h;
}

}  // namespace orvn::server
