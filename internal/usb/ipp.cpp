/*
 * Encodes IPP/1.1 requests by hand and sends each as an HTTP POST through libcurl. For printing,
 * writeIPP builds the Print-Job with buildIPPPrintJob (the shared head, optional job attributes,
 * then the document), posts it reading only the 8-byte reply head, and judges the IPP status found
 * there. For resolution, QueryIPPResolution builds a Get-Printer-Attributes request, postIPP reads
 * the whole body up to 1 MiB, and parseIPPResolution finds the attribute with findIPPAttribute and
 * converts its units. Post creates fresh curl handles on each call; its callbacks fill an
 * Exchange, and a transfer the callbacks ended on purpose is not reported as a transport error.
 */
#include "internal/usb/ipp.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <sys/socket.h>

#include <cerrno>
#include <memory>

#include "internal/common/quote.h"
#include "internal/common/strings.h"
#include "internal/logging/log.h"

namespace orvn::usb {

namespace {

constexpr uint8_t kOperationAttributesTag = 0x01;
constexpr uint8_t kJobAttributesTag = 0x02;
constexpr uint8_t kEndOfAttributesTag = 0x03;
constexpr uint8_t kTagInteger = 0x21;
constexpr uint8_t kTagResolution = 0x32;
constexpr uint8_t kTagNameWithoutLanguage = 0x42;
constexpr uint8_t kTagKeyword = 0x44;
constexpr uint8_t kTagURI = 0x45;
constexpr uint8_t kTagCharset = 0x47;
constexpr uint8_t kTagNaturalLanguage = 0x48;
constexpr uint8_t kTagMimeMediaType = 0x49;

constexpr uint16_t kPrintJob = 0x0002;
constexpr uint16_t kGetPrinterAttributes = 0x000B;
// Status codes 0x0000 to 0x00FF count as success; 0x0400, for example, does not.
constexpr uint16_t kLastSuccessfulStatus = 0x00FF;
constexpr uint8_t kUnitDotsPerCentimetre = 4;

constexpr long kExchangeBoundMs = 8000;
constexpr size_t kReplyHead = 8;   // version, status-code, request-id
// The most of a reply body that is read: a resolution reply is a few
// hundred bytes, and no printer's attribute reply comes near this.
constexpr size_t kMaxReplyBody = 1 << 20;
constexpr int64_t kMaxDpi = 65535;
constexpr const char* kResolutionDefault = "printer-resolution-default";

// Big-endian: 0x000B is appended as the bytes 0x00, 0x0B.
void PutU16(std::string& buf, uint16_t v) {
  buf.push_back(static_cast<char>(v >> 8));
  buf.push_back(static_cast<char>(v & 0xFF));
}

void PutU32(std::string& buf, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) buf.push_back(static_cast<char>((v >> shift) & 0xFF));
}

uint16_t GetU16(std::string_view b, size_t at) {
  return static_cast<uint16_t>((static_cast<uint8_t>(b[at]) << 8) | static_cast<uint8_t>(b[at + 1]));
}

// GetU16 and GetU32 do no bounds checks, so callers must first make sure the reply holds at+2 or
// at+4 bytes.
uint32_t GetU32(std::string_view b, size_t at) {
  return (uint32_t{GetU16(b, at)} << 16) | GetU16(b, at + 2);
}

std::string PrinterURI(std::string_view address) {
  return "ipp://" + std::string(address) + "/ipp/print";
}

std::string PrinterURL(std::string_view address) {
  return "http://" + std::string(address) + "/ipp/print";
}

// Every length in a request is two bytes wide; the address is the only
// value that could outgrow them.
Err CheckFits(std::string_view address) {
  if (PrinterURI(address).size() > 0xFFFF) return Error("printer-uri longer than 65535 bytes");
  return std::nullopt;
}

// The request head and the three operation attributes both requests share.
std::string RequestHead(uint16_t operation, std::string_view address) {
  std::string buf;
  buf.push_back(0x01);   // IPP/1.1
  buf.push_back(0x01);
  PutU16(buf, operation);
  // Each request is made on its own handle, so the request-id is always 1.
  PutU32(buf, 1);   // request-id
  buf.push_back(static_cast<char>(kOperationAttributesTag));
  writeAttr(buf, kTagCharset, "attributes-charset", "utf-8");
  writeAttr(buf, kTagNaturalLanguage, "attributes-natural-language", "en");
  writeAttr(buf, kTagURI, "printer-uri", PrinterURI(address));
  return buf;
}

bool IsSuccess(uint16_t status) { return status <= kLastSuccessfulStatus; }

// ---- HTTP over libcurl -------------------------------------------------

struct CurlGlobal {
  // Post holds this as a function-local static, so curl_global_init runs once, on the first
  // request.
  CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

struct EasyCleanup {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct UrlCleanup {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// One exchange's reply as far as it came.
struct Exchange {
  bool head_done = false;      // the final reply head arrived
  long status = 0;             // its HTTP status
  std::string body;            // body bytes read (at most `limit` when one is set)
  size_t limit = 0;            // stop reading after this many body bytes
  bool stopped = false;        // reading ended on purpose at `limit`
  Err error;                   // transport failure (before or after the head)
};

// libcurl calls this once for each header line. A blank line ends a head, and at that point the
// response code of the head just ended can be read. Interim 1xx heads also end with a blank line,
// so only a code of 200 or above is recorded. Returning 0 for a code other than 200 makes libcurl
// abort the transfer, and Post recognises that abort from head_done and status.
size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto& x = *static_cast<std::pair<Exchange*, CURL*>*>(user);
  size_t n = size * count;
  std::string_view line(data, n);
  if (line == "\r\n" || line == "\n") {
    long code = 0;
    curl_easy_getinfo(x.second, CURLINFO_RESPONSE_CODE, &code);
    if (code >= 200) {   // 1xx heads are interim
      x.first->head_done = true;
      x.first->status = code;
      if (code != 200) return 0;   // the body is not wanted
    }
  }
  return n;
}

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto& x = *static_cast<Exchange*>(user);
  size_t n = size * count;
  // limit - body.size() cannot underflow, because the transfer stops as soon as the body reaches
  // limit. With limit 8, a first chunk of 30 bytes keeps 8 bytes and ends the transfer.
  size_t take = std::min(n, x.limit - x.body.size());
  x.body.append(data, take);
  if (x.body.size() >= x.limit) {
    x.stopped = true;
    return 0;   // ends the transfer; the rest of the reply is not read
  }
  return n;
}

curl_socket_t OpenSocket(void*, curlsocktype, curl_sockaddr* a) {
  // SOCK_CLOEXEC keeps the socket from being inherited by any program this process later executes.
  return socket(a->family, a->socktype | SOCK_CLOEXEC, a->protocol);
}

// libcurl's words for a failure, with the operating system's error where
// there is one.
Error CurlError(CURL* curl, CURLcode rc, const char* buffer) {
  // libcurl's detailed buffer text is used when it has one, otherwise the generic text for rc. A
  // refused connection, for example, appends the OS error text and keeps its errno.
  std::string text = buffer[0] != '\0' ? buffer : curl_easy_strerror(rc);
  long os_errno = 0;
  curl_easy_getinfo(curl, CURLINFO_OS_ERRNO, &os_errno);
  if (os_errno != 0) text += ": " + ErrnoText(static_cast<int>(os_errno));
  // A timeout with no OS error is given ETIMEDOUT, so callers can still tell timeouts apart by
  // errno.
  if (rc == CURLE_OPERATION_TIMEDOUT && os_errno == 0) os_errno = ETIMEDOUT;
  return Error(text, static_cast<int>(os_errno));
}

// POSTs `request` to `url`; an error only when the request cannot be made.
Expected<Exchange> Post(const std::string& url, std::string_view request, size_t limit) {
  static CurlGlobal global;
  std::unique_ptr<CURLU, UrlCleanup> parsed(curl_url());
  std::unique_ptr<CURL, EasyCleanup> curl(curl_easy_init());
  if (!parsed || !curl) return Error("ipp new request: out of memory", ENOMEM);
  // A URL libcurl cannot parse fails here, before any connection is tried.
  if (CURLUcode uc = curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0)) {
    return Error(std::string("ipp new request: ") + curl_url_strerror(uc));
  }
  std::unique_ptr<curl_slist, SlistFree> headers;
  // A header given with nothing after its colon makes libcurl leave out that header, so no Expect
  // or Accept header is sent.
  for (const char* h : {"Content-Type: application/ipp", "Expect:", "Accept:"}) {
    curl_slist* next = curl_slist_append(headers.get(), h);
    if (next == nullptr) return Error("ipp new request: out of memory", ENOMEM);
    (void)headers.release();
    headers.reset(next);
  }

  Exchange x;
  x.limit = limit;
  // The header callback needs the handle as well as the Exchange, to read the response code.
  std::pair<Exchange*, CURL*> header_user{&x, curl.get()};
  char error_buffer[CURL_ERROR_SIZE] = "";
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_CURLU, parsed.get());
  // Only http is allowed, so a crafted address cannot switch the request to another scheme.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http");
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(c, CURLOPT_POST, 1L);
  // POSTFIELDS does not copy the data, so request must stay alive until curl_easy_perform returns,
  // which happens within this call.
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.data());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.size()));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_USERAGENT, "orvn-browser-linux/ipp");
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, kExchangeBoundMs);
  // NOSIGNAL keeps libcurl from using signals for its timeouts.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, OpenSocket);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &header_user);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &x);

  CURLcode rc = curl_easy_perform(c);
  // A transfer ended by OnBody at the limit, or by OnHeader on a status other than 200, fails in
  // libcurl but is the code's own choice, so it is not recorded as an error.
  bool own_stop = x.stopped || (x.head_done && x.status != 200);
  if (rc != CURLE_OK && !own_stop) x.error = CurlError(c, rc, error_buffer);
  // When no head arrived, error is always set, so callers may dereference it whenever head_done is
  // false.
  if (!x.head_done && !x.error) x.error = Error("no reply head");
  return x;
}

}  // namespace

// Layout for "attributes-natural-language" = "en": tag 0x48, then 0x00 0x1B, the 27 name bytes,
// then 0x00 0x02 and "en".
void writeAttr(std::string& buf, uint8_t value_tag, std::string_view name, std::string_view value) {
  buf.push_back(static_cast<char>(value_tag));
  PutU16(buf, static_cast<uint16_t>(name.size()));
  buf.append(name);
  PutU16(buf, static_cast<uint16_t>(value.size()));
  buf.append(value);
}

void writeIntAttr(std::string& buf, std::string_view name, int32_t value) {
  buf.push_back(static_cast<char>(kTagInteger));
  PutU16(buf, static_cast<uint16_t>(name.size()));
  buf.append(name);
  PutU16(buf, 4);
  // A negative value keeps its two's-complement bytes, so -1 becomes FF FF FF FF.
  PutU32(buf, static_cast<uint32_t>(value));
}

Expected<std::string> buildIPPPrintJob(std::string_view address, std::string_view data,
                                       const std::optional<JobAttrs>& attrs) {
  // An address made only of blanks fails here, before the length check and before any bytes are
  // built.
  if (TrimSpace(address).empty()) return Error("empty host:port");
  if (Err err = CheckFits(address)) return *err;
  std::string buf = RequestHead(kPrintJob, address);
  writeAttr(buf, kTagNameWithoutLanguage, "requesting-user-name", "orvn-browser-linux");
  writeAttr(buf, kTagNameWithoutLanguage, "job-name", "Quillet job");
  writeAttr(buf, kTagMimeMediaType, "document-format", "application/vnd.zebra-zpl");
  // The tests are on presence, so a Darkness or SpeedIPS of 0 is still sent. When neither is set,
  // no job-attributes group is written.
  if (attrs && (attrs->Darkness || attrs->SpeedIPS)) {
    buf.push_back(static_cast<char>(kJobAttributesTag));
    // Darkness 15 is sent as 30, and SpeedIPS 4 as 10160.
    if (attrs->Darkness) writeIntAttr(buf, "print-darkness", int32_t{*attrs->Darkness} * 2);
    if (attrs->SpeedIPS) writeIntAttr(buf, "print-speed", int32_t{*attrs->SpeedIPS} * 2540);
  }
  buf.push_back(static_cast<char>(kEndOfAttributesTag));
  // The document follows the end-of-attributes tag directly, with no length of its own.
  buf.append(data);
  return buf;
}

// This builder does not check the URI length; QueryIPPResolution calls CheckFits before calling
// it.
std::string buildIPPGetPrinterAttributes(std::string_view address, std::string_view attribute) {
  std::string buf = RequestHead(kGetPrinterAttributes, address);
  writeAttr(buf, kTagKeyword, "requested-attributes", attribute);
  buf.push_back(static_cast<char>(kEndOfAttributesTag));
  return buf;
}

Err writeIPP(const Printer& p, std::string_view data) {
  auto request = buildIPPPrintJob(p.Address, data, p.Attrs);
  if (!request) return request.error().Wrap("build ipp request for " + p.Address);
  const std::string url = PrinterURL(p.Address);
  // A limit of kReplyHead reads only version, status and request-id, and ends the transfer after
  // them.
  auto x = Post(url, *request, kReplyHead);
  if (!x) return x.error();
  if (!x->head_done) return x->error->Wrap("ipp post " + url);
  if (x->status != 200) return Error(fmt::format("ipp http {} from {}", x->status, url));
  // A body that ends or stalls before its first 8 bytes is judged on what came.
  if (x->body.size() < kReplyHead) {
    return Error(fmt::format("ipp response too short from {} ({} bytes)", url, x->body.size()));
  }
  // The status sits at offset 2, after the two version bytes.
  uint16_t status = GetU16(x->body, 2);
  if (!IsSuccess(status)) {
    return Error(fmt::format("ipp status 0x{:04x} from {} ({})", status, url, ippStatusName(status)));
  }
  // A success status other than 0x0000, such as 0x0001, still prints but is logged.
  if (status != 0) {
    logging::Logf("ipp: job accepted by {} with status 0x{:04x} ({})", url, status,
                  ippStatusName(status));
  }
  return std::nullopt;
}

Expected<std::string> postIPP(const std::string& address, std::string_view request) {
  const std::string url = PrinterURL(address);
  // One byte past the bound tells a reply that is too long.
  auto x = Post(url, request, kMaxReplyBody + 1);
  if (!x) return x.error();
  if (!x->head_done) return x->error->Wrap("ipp post " + url);
  if (x->status != 200) return Error(fmt::format("ipp http {} from {}", x->status, url));
  // The limit is one byte above the bound, so a body of exactly 1 MiB passes and one more byte
  // fails. This test comes before the transport-error check, so a reply cut at the limit reports
  // its length.
  if (x->body.size() > kMaxReplyBody) {
    return Error(fmt::format("ipp response from {} longer than {} bytes", url, kMaxReplyBody));
  }
  // A transport failure after the head, for example a timeout partway through the body, fails the
  // request even when some body bytes arrived.
  if (x->error) return x->error->Wrap("ipp read response");
  return std::move(x->body);
}

Expected<IPPResolution> QueryIPPResolution(const std::string& address) {
  // The check is made here because buildIPPGetPrinterAttributes does not make it.
  if (Err err = CheckFits(address)) return *err;
  auto reply = postIPP(address, buildIPPGetPrinterAttributes(address, kResolutionDefault));
  if (!reply) return reply.error();
  auto res = parseIPPResolution(*reply, kResolutionDefault);
  // Reading the status is safe here, because a successful parse required at least 8 reply bytes
  // and a success status.
  if (res && GetU16(*reply, 2) != 0) {
    uint16_t status = GetU16(*reply, 2);
    logging::Logf("ipp: attributes from {} with status 0x{:04x} ({})", PrinterURL(address), status,
                  ippStatusName(status));
  }
  return res;
}

Expected<IPPAttribute> findIPPAttribute(std::string_view reply, std::string_view name) {
  if (reply.size() < kReplyHead) return Error("ipp response too short");
  uint16_t status = GetU16(reply, 2);
  if (!IsSuccess(status)) {
    return Error(fmt::format("ipp status 0x{:04x} ({})", status, ippStatusName(status)));
  }
  // Attributes begin right after the 8-byte head.
  size_t at = kReplyHead;
  while (at < reply.size()) {
    uint8_t tag = static_cast<uint8_t>(reply[at]);
    // The end tag is tested before advancing, so everything after it, such as a document, is never
    // walked.
    if (tag == kEndOfAttributesTag) break;
    ++at;
    // A byte below 0x10 opens a group, such as 0x01 for operation attributes or 0x02 for job
    // attributes, and has no name or value of its own.
    if (tag < 0x10) continue;   // a group's delimiter
    // Each check subtracts from reply.size(), which cannot overflow, because at never passes
    // reply.size().
    if (reply.size() - at < 2) return Error("ipp response truncated mid-name-length");
    size_t name_len = GetU16(reply, at);
    at += 2;
    if (reply.size() - at < name_len) return Error("ipp response truncated mid-name");
    std::string_view attr_name = reply.substr(at, name_len);
    at += name_len;
    if (reply.size() - at < 2) return Error("ipp response truncated mid-value-length");
    size_t value_len = GetU16(reply, at);
    at += 2;
    if (reply.size() - at < value_len) return Error("ipp response truncated mid-value");
    // The first attribute with this name wins, in any group; later ones are never looked at.
    if (attr_name == name) {
      return IPPAttribute{true, tag, std::string(reply.substr(at, value_len))};
    }
    at += value_len;
  }
  // A reply that ends without a match, or that reaches the end tag first, gives found = false
  // rather than an error.
  return IPPAttribute{};
}

Expected<IPPResolution> parseIPPResolution(std::string_view reply, std::string_view name) {
  auto attr = findIPPAttribute(reply, name);
  if (!attr) return attr.error();
  const std::string quoted = Quote(name);
  if (!attr->found) return Error("attribute " + quoted + " not found in IPP response");
  if (attr->value_tag != kTagResolution) {
    return Error(fmt::format("attribute {} value-tag 0x{:02x}, expected 0x32 (resolution)", quoted,
                             attr->value_tag));
  }
  // The value is two 4-byte integers, cross-feed then feed, followed by one unit byte.
  if (attr->value.size() != 9) {
    return Error(fmt::format("attribute {} resolution value length {}, expected 9", quoted,
                             attr->value.size()));
  }
  // Both values are signed 32-bit numbers on the wire; converted without
  // wrapping, each must come to 1 to 65535 dots per inch.
  int64_t dpi[2];
  for (int i = 0; i < 2; ++i) {
    int64_t v = static_cast<int32_t>(GetU32(attr->value, static_cast<size_t>(i) * 4));
    // 118 dots per centimetre gives (118 * 254 + 50) / 100 = 300 dpi. Adding 50 rounds a positive
    // result to the nearest whole number. Any unit byte other than 4 is taken as dots per inch
    // unchanged.
    if (static_cast<uint8_t>(attr->value[8]) == kUnitDotsPerCentimetre) v = (v * 254 + 50) / 100;
    dpi[i] = v;
  }
  // The signed reading means a wire value of 0x80000000 becomes -2147483648 and is rejected, and
  // so is 0.
  if (dpi[0] < 1 || dpi[0] > kMaxDpi || dpi[1] < 1 || dpi[1] > kMaxDpi) {
    return Error(fmt::format("attribute {} resolution {}x{} dpi, expected 1 to 65535", quoted,
                             dpi[0], dpi[1]));
  }
  return IPPResolution{static_cast<uint32_t>(dpi[0]), static_cast<uint32_t>(dpi[1])};
}

std::string ippStatusName(uint16_t status) {
  switch (status) {
    case 0x0000: return "successful-ok";
    case 0x0400: return "client-error-bad-request";
    case 0x0401: return "client-error-forbidden";
    case 0x0402: return "client-error-not-authenticated";
    case 0x0403: return "client-error-not-authorized";
    case 0x0406: return "client-error-not-found";
    case 0x040A: return "client-error-document-format-not-supported";
    case 0x040B: return "client-error-attributes-or-values-not-supported";
    case 0x0500: return "server-error-internal-error";
    case 0x0501: return "server-error-operation-not-supported";
    case 0x0502: return "server-error-service-unavailable";
    case 0x0507: return "server-error-busy";
    // Codes not listed here are shown in hex, such as 0x0507 listed but 0x0508 shown as
    // unknown-0x0508.
    default: return fmt::format("unknown-0x{:04x}", status);
  }
}

}  // namespace orvn::usb
