/*
 * Performs one blocking HTTP GET with libcurl under a time bound chosen by the caller, following
 * no redirects and using no proxy. The body is capped at kMaxReplyBytes twice: by curl's own size
 * check and by OnBody. Errors are checked in order of precedence: a status of 400 or above first,
 * then the size limit, then curl's failure text.
 */
#include "ui/src/http_get.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <memory>
#include <mutex>

namespace orvn::ui {
namespace {

struct EasyCleanup {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};

struct Body {
  std::string data;
  bool too_large = false;
};

size_t OnBody(char* ptr, size_t size, size_t n, void* user) {
  auto* body = static_cast<Body*>(user);
  size_t len = size * n;
  if (body->data.size() + len > kMaxReplyBytes) {
    body->too_large = true;
    return 0;  // ends the transfer
  }
  body->data.append(ptr, len);
  return len;
}

void InitCurlOnce() {
  // std::call_once runs curl_global_init exactly once, even when several threads call in.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

Result<std::string> HttpGet(const std::string& url,
                            std::chrono::milliseconds bound) {
  InitCurlOnce();
  std::unique_ptr<CURL, EasyCleanup> curl(curl_easy_init());
  if (!curl) return ErrorChain("out of memory");
  // Zero-filled, so an empty buffer after a failure means curl wrote no detail and the generic
  // strerror text is used instead.
  char error_buffer[CURL_ERROR_SIZE] = {};
  Body body;
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http");
  curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  // The agent is on the loopback interface: a proxy of the environment
  // would only stand in the way (or see what the agent answers).
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_FAILONERROR, 1L);  // a failed status: body unread
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(bound.count()));
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // Lets curl refuse a reply whose announced size is over the limit. A body that announces no size
  // is still caught by OnBody.
  curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(kMaxReplyBytes));
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
  CURLcode rc = curl_easy_perform(c);
  // The response code is read even after a failed perform. With FAILONERROR, a 404 ends the
  // transfer with an error, yet this check turns it into "{url}: status code 404" rather than
  // curl's text.
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  if (status >= 400) return ErrorChain(fmt::format("{}: status code {}", url, status));
  // Both ways of hitting the limit give the same text.
  if (body.too_large || rc == CURLE_FILESIZE_EXCEEDED) {
    return ErrorChain(fmt::format("{}: reply larger than 4 MiB", url));
  }
  if (rc != CURLE_OK) {
    std::string text = error_buffer[0] != '\0' ? error_buffer : curl_easy_strerror(rc);
    return ErrorChain(fmt::format("error sending request for url ({}): {}", url, text));
  }
  return std::move(body.data);
}

}  // namespace orvn::ui
