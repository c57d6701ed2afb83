/*
 * Performs a blocking HTTP GET with libcurl, using one easy handle per call that unique_ptr
 * releases on every return. Collect gathers the body up to 4 MiB, and a status of 400 or above
 * becomes an error. Global curl set-up happens once per process, and a failed set-up is remembered
 * for every later call.
 */
#include "ui/src/http_client.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <memory>

namespace orvn::ui {
namespace {

constexpr long kTimeoutMs = 5000;
// 4 << 20 is 4194304 bytes, the 4 MiB named in the error text.
constexpr size_t kMaxBody = 4u << 20;

struct Body {
  std::string data;
  bool too_large = false;
};

size_t Collect(char* ptr, size_t size, size_t n, void* user) {
  auto* body = static_cast<Body*>(user);
  if (body->data.size() + n > kMaxBody) {
    body->too_large = true;
    return 0;  // makes curl stop with a write error
  }
  body->data.append(ptr, n * size);
  return n * size;
}

struct CurlFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};

}  // namespace

Result<std::string> http_get(const std::string& url) {
  // A function-local static, so curl_global_init runs once even when several threads call in.
  static const bool initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  if (!initialised) return ErrorChain("http client unavailable");
  std::unique_ptr<CURL, CurlFree> curl(curl_easy_init());
  if (!curl) return ErrorChain("http client unavailable");
  Body body;
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  // An empty proxy plus NOPROXY "*" keeps any proxy named in the environment out of the request.
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, kTimeoutMs);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http");
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
  CURLcode rc = curl_easy_perform(c);
  // Checked before rc, because Collect's return of 0 also makes perform fail, and the size message
  // is the more specific of the two.
  if (body.too_large) return ErrorChain(fmt::format("{}: reply larger than 4 MiB", url));
  if (rc != CURLE_OK) return ErrorChain(fmt::format("{}: {}", url, curl_easy_strerror(rc)));
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  // The status is read only once the transfer itself succeeded.
  if (status >= 400) return ErrorChain(fmt::format("{}: status code {}", url, status));
  return std::move(body.data);
}

}  // namespace orvn::ui
