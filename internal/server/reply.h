// The reply functions shared by every handler of the HTTP side: the method
// check with its 405, JSON replies and errors, and the plain-text error.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "internal/server/http.h"

namespace orvn::server {

// True when the request's method is one of `allowed` (exact, case-sensitive).
// Otherwise answers 405 with `Allow` ("GET, POST"), no body and no
// Content-Type, and returns false.
bool methodAllowed(Response& w, const Request& r, std::initializer_list<std::string_view> allowed);

// Content-Type "application/json", the status, and `json` (written with
// JsonWriter) followed by a newline.
void writeJSON(Response& w, int status, std::string json);

// Content-Type "application/json", the status and {"error":message}\n.
void writeError(Response& w, int status, std::string_view message);

// The plain-text error reply: Content-Type "text/plain; charset=utf-8",
// X-Content-Type-Options "nosniff", the message and a newline.
void writePlainError(Response& w, int status, std::string_view message);

}  // namespace orvn::server
