// Error values of the settings application.
//
// A failure is a top text over a chain of causes: each layer that passes a
// failure on wraps it with its own context, which becomes the new top text.
// The error is written in three forms, chosen by the format spec:
//   {}   short: the top text alone
//   {:#} chain: the top text and every cause, joined by ": "
//   {:?} long:  the top text, a blank line, "Caused by:" and one indented
//               line per cause (numbered when there are several)
#pragma once

#include <fmt/format.h>

#include "internal/common/error.h"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

typedef struct _GError GError;

namespace orvn::ui {

class ErrorChain {
 public:
  explicit ErrorChain(std::string text) { texts_.push_back(std::move(text)); }

  // An error of the operating system: "{description} (os error {errno})".
  static ErrorChain Os(int sys_errno);
  // A GLib error. A D-Bus error reply is written as its error name, ": " and
  // its message ("no details" when it has none); any other error by its
  // message.
  static ErrorChain FromGError(const GError* error);

  // This error under a new top text.
  ErrorChain Wrap(std::string context) const&;
  ErrorChain Wrap(std::string context) &&;

  const std::string& top() const { return texts_.front(); }
  // The top text followed by its causes, outermost first.
  const std::vector<std::string>& texts() const { return texts_; }

  std::string Short() const { return top(); }
  std::string Chain() const;
  std::string Long() const;

 private:
  std::vector<std::string> texts_;
};

// A value or an ErrorChain.
template <class T>
using Result = Expected<T, ErrorChain>;

// Success with no value.
struct Done {};
using Status = Result<Done>;

}  // namespace orvn::ui

template <>
struct fmt::formatter<orvn::ui::ErrorChain> {
  char form = 's';

  constexpr auto parse(format_parse_context& ctx) -> decltype(ctx.begin()) {
    auto it = ctx.begin();
    if (it != ctx.end() && (*it == '#' || *it == '?')) form = *it++;
    if (it != ctx.end() && *it != '}') throw format_error("invalid error format");
    return it;
  }

  template <class Ctx>
  auto format(const orvn::ui::ErrorChain& e, Ctx& ctx) const -> decltype(ctx.out()) {
    switch (form) {
      case '#': return fmt::format_to(ctx.out(), "{}", e.Chain());
      case '?': return fmt::format_to(ctx.out(), "{}", e.Long());
      default: return fmt::format_to(ctx.out(), "{}", e.Short());
    }
  }
};
