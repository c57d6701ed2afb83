// Error values of the agent.
//
// Failures travel as values, never as exceptions: an `Error` carries the
// whole message text (with the short context prefixes its callers added in
// front, as "load allowlist: parse x: ...") and, when the failure came from
// the operating system, its errno so that callers can test for it.
// `Err` is "an error or nothing"; `Expected<T>` is a value or an error.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace orvn {

class Error {
 public:
  explicit Error(std::string message, int sys_errno = 0)
      : message_(std::move(message)), errno_(sys_errno) {}

  // An operating-system failure of `op` on `path`, in the form
  // "open /dev/usb/lp0: permission denied".
  static Error Sys(std::string_view op, std::string_view path, int sys_errno);
  // An operating-system failure without a path: "permission denied".
  static Error Errno(int sys_errno);

  // Returns a copy whose message is "prefix: message"; the errno is kept.
  Error Wrap(std::string_view prefix) const;

  const std::string& message() const { return message_; }
  // The errno of the innermost operating-system failure, 0 when none.
  int sys_errno() const { return errno_; }

 private:
  std::string message_;
  int errno_;
};

// An error or nothing: std::nullopt means success.
using Err = std::optional<Error>;

// The lower-case text of an errno value ("no such file or directory").
std::string ErrnoText(int sys_errno);

// Wraps an optional error; nothing stays nothing.
inline Err Wrap(const Err& err, std::string_view prefix) {
  if (!err) return std::nullopt;
  return err->Wrap(prefix);
}

// A value or an error (of another error type where a module writes its
// errors differently).
template <class T, class E = Error>
class Expected {
 public:
  Expected(T value) : v_(std::move(value)) {}        // NOLINT: implicit by design
  Expected(E error) : v_(std::move(error)) {}        // NOLINT: implicit by design

  bool ok() const { return std::holds_alternative<T>(v_); }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<T>(v_); }
  const T& value() const& { return std::get<T>(v_); }
  T&& value() && { return std::get<T>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const E& error() const { return std::get<E>(v_); }
  // The error as an `Err` (nothing when a value is held).
  Err err() const { return ok() ? Err{} : Err{error()}; }

 private:
  std::variant<T, E> v_;
};

}  // namespace orvn
