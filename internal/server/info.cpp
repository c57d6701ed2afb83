/*
 * Builds the /__info reply: a JSON object with the host name, a derived machine identifier, the OS
 * display name, the kernel release, the agent version and the hardware name, all gathered afresh
 * on each GET. The raw machine ID comes from the first usable file and is only passed through
 * appSpecificMachineID, so the JSON never carries the ID itself. Parsing and conversion are split
 * from the reads of /etc/os-release and uname so they can be checked on given input.
 */
#include "internal/server/info.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>
#include <memory>
#include <optional>

#include "internal/common/fileutil.h"
#include "internal/common/json_writer.h"
#include "internal/common/strings.h"
#include "internal/common/url.h"
#include "internal/server/reply.h"

namespace orvn::server {

namespace {

using Id128 = std::array<uint8_t, 16>;

// 32 hexadecimal digits (either case) as 16 bytes.
std::optional<Id128> ParseId128(std::string_view text) {
  // Any other length fails, so a dashed UUID form (36 characters) or 31 digits is refused rather
  // than partly read.
  if (text.size() != 32) return std::nullopt;
  Id128 id{};
  for (size_t i = 0; i < id.size(); ++i) {
    int hi = HexValue(text[2 * i]);
    int lo = HexValue(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    id[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return id;
}

std::string Hostname() {
  char name[HOST_NAME_MAX + 1] = {};
  // Passing one byte less than the buffer keeps the last zero from the initializer in place, so
  // name stays terminated even if the result is cut short.
  if (::gethostname(name, sizeof name - 1) != 0) return "";
  return name;
}

// The architecture the agent was built for, in the names package
// repositories use.
constexpr const char* BuildArch() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "386";
#elif defined(__arm__)
  return "arm";
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#elif defined(__powerpc64__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  return "ppc64le";
#elif defined(__s390x__)
  return "s390x";
#else
  return "unknown";
#endif
}

void info(const std::string& version, const Request& r, Response& w) {
  // Any other method, HEAD included, gets the refusal methodAllowed writes, and nothing is read.
  if (!methodAllowed(w, r, {"GET"})) return;
  std::string hostname = Hostname();
  // An unreadable or malformed ID yields "" for machineId, not an error.
  std::string machine_id = appSpecificMachineID(readMachineID());
  std::string os_pretty = readOSPretty();
  std::string kernel = readKernel();
  std::string arch = readArch();
  JsonWriter j;
  j.BeginObject()
      .Field("hostname", hostname)
      .Field("machineId", machine_id)
      .Field("os", "linux")
      .Field("osPretty", os_pretty)
      .Field("kernel", kernel)
      .Field("agentVersion", version)
      .Field("arch", arch)
      .EndObject();
  writeJSON(w, 200, j.Take());
}

}  // namespace

Handler infoHandler(std::string version) {
  return [version = std::move(version)](const Request& r, Response& w) { info(version, r, w); };
}

std::string readMachineID(const std::vector<std::string>& paths) {
  for (const std::string& path : paths) {
    Expected<std::string> content = ReadFile(path);
    if (!content) continue;
    std::string_view id = TrimSpace(*content);
    if (!id.empty()) return std::string(id);
  }
  return "";
}

std::string appSpecificMachineID(std::string_view machine_id) {
  std::optional<Id128> key = ParseId128(machine_id);
  // An all-zero ID counts as missing, since keying with zeros would give the same identifier on
  // every machine that has one.
  if (!key || std::all_of(key->begin(), key->end(), [](uint8_t b) { return b == 0; })) return "";
  std::optional<Id128> app = ParseId128(kInfoAppID);
  uint8_t digest[EVP_MAX_MD_SIZE];
  unsigned int digest_len = 0;
  // HMAC-SHA256 writes 32 bytes into digest; only the first 16 are used below.
  if (app == std::nullopt || HMAC(EVP_sha256(), key->data(), static_cast<int>(key->size()),
                                  app->data(), app->size(), digest, &digest_len) == nullptr) {
    return "";
  }
  // Version 4, variant 1 (RFC 4122).
  digest[6] = static_cast<uint8_t>((digest[6] & 0x0f) | 0x40);
  // Byte 6 keeps its low nibble under a 4; byte 8 keeps its low six bits and gets the top two set
  // to 10, e.g. 0xff becomes 0xbf and 0x00 becomes 0x80.
  digest[8] = static_cast<uint8_t>((digest[8] & 0x3f) | 0x80);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  // Each byte becomes two lower-case digits, high nibble first, so 16 bytes give the same
  // 32-character length as the input.
  for (size_t i = 0; i < 16; ++i) {
    out += kDigits[digest[i] >> 4];
    out += kDigits[digest[i] & 0x0f];
  }
  return out;
}

std::string readOSPretty() {
  Expected<std::string> content = ReadFile("/etc/os-release");
  return content ? parseOSReleasePretty(*content) : "";
}

std::string parseOSReleasePretty(std::string_view content) {
  constexpr std::string_view kKey = "PRETTY_NAME=";
  while (true) {
    size_t nl = content.find('\n');
    // The line is trimmed before the prefix test, so indented lines and trailing tabs or \r still
    // match, while a commented "# PRETTY_NAME=" line does not.
    std::string_view line = TrimSpace(content.substr(0, nl));
    if (StartsWith(line, kKey)) {
      std::string_view value = line.substr(kKey.size());
      auto quote = [](char c) { return c == '"' || c == '\''; };
      while (!value.empty() && quote(value.front())) value.remove_prefix(1);
      while (!value.empty() && quote(value.back())) value.remove_suffix(1);
      return std::string(value);
    }
    // The last line has been checked without a match.
    if (nl == std::string_view::npos) return "";
    content.remove_prefix(nl + 1);
  }
}

std::string readKernel() {
  utsname u{};
  if (::uname(&u) != 0) return "";
  return utsnameToString(u.release, sizeof u.release);
}

std::string readArch() {
  utsname u{};
  // The fallback uses repository spellings ("amd64"), while uname reports its own ("x86_64").
  if (::uname(&u) != 0) return BuildArch();
  return utsnameToString(u.machine, sizeof u.machine);
}

std::string utsnameToString(const char* field, size_t size) {
  // Reading stops at 65 bytes even if size is larger, so a field with no zero byte gives its first
  // 65 bytes.
  std::string_view bytes(field, std::min<size_t>(size, 65));
  return std::string(bytes.substr(0, bytes.find('\0')));
}

}  // namespace orvn::server
