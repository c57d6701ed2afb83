/*
 * Builds ErrorChain values from errno codes and GLib errors, wraps them with context, and renders
 * the chain and long forms that the formatter asks for. Texts are kept outermost first: Wrap
 * inserts at the front, so the newest context sits at texts_[0] and the root cause is last. Chain
 * and Long read front(), relying on the text the constructor puts in.
 */
#include "ui/src/error_chain.h"

#include <gio/gio.h>

#include <cstring>

namespace orvn::ui {
namespace {

// An error reply without a message reaches us as GLib's own words (in the
// user's language) followed by ": " and the empty message.
bool IsGlibEmptyBodyText(std::string_view message) {
  // Compares against both the English text and GLib's translation of it, since the message may
  // come in the user's language. A match is either the text alone or the text followed by exactly
  // ": ".
  constexpr std::string_view kEnglish = "Error return with empty body";
  std::string_view local = g_dgettext("glib20", "Error return with empty body");
  for (std::string_view text : {kEnglish, local}) {
    if (message == text || (message.size() == text.size() + 2 &&
                            message.substr(0, text.size()) == text &&
                            message.substr(text.size()) == ": ")) {
      return true;
    }
  }
  return false;
}

}  // namespace

ErrorChain ErrorChain::Os(int sys_errno) {
  return ErrorChain(fmt::format("{} (os error {})", std::strerror(sys_errno), sys_errno));
}

ErrorChain ErrorChain::FromGError(const GError* error) {
  if (error == nullptr) return ErrorChain("unknown error");
  // For a D-Bus error reply, the error name is taken out and a copy is stripped of the
  // remote-error prefix, which leaves the caller's GError untouched. The name is freed only after
  // it has been formatted into the result.
  if (g_dbus_error_is_remote_error(error)) {
    char* name = g_dbus_error_get_remote_error(error);
    GError* copy = g_error_copy(error);
    g_dbus_error_strip_remote_error(copy);
    std::string message = copy->message != nullptr ? copy->message : "";
    g_error_free(copy);
    if (IsGlibEmptyBodyText(message)) message.clear();
    ErrorChain out(fmt::format("{}: {}", name, message.empty() ? "no details" : message));
    g_free(name);
    return out;
  }
  return ErrorChain(error->message != nullptr ? error->message : "unknown error");
}

// Copies the error and reuses the rvalue overload, so both overloads insert in the same way.
ErrorChain ErrorChain::Wrap(std::string context) const& {
  ErrorChain out = *this;
  return std::move(out).Wrap(std::move(context));
}

ErrorChain ErrorChain::Wrap(std::string context) && {
  texts_.insert(texts_.begin(), std::move(context));
  return std::move(*this);
}

std::string ErrorChain::Chain() const {
  std::string out = texts_.front();
  for (size_t i = 1; i < texts_.size(); ++i) out += ": " + texts_[i];
  return out;
}

std::string ErrorChain::Long() const {
  std::string out = texts_.front();
  if (texts_.size() == 1) return out;
  out += "\n\nCaused by:";
  // With two or more causes, each cause gets an index right-aligned in five columns ("    0: ", "
  // 10: "). A cause's further lines are indented seven spaces so they sit under its text. A single
  // cause uses four spaces for all its lines.
  bool numbered = texts_.size() > 2;
  for (size_t i = 1; i < texts_.size(); ++i) {
    std::string_view text = texts_[i];
    std::string lead = numbered ? fmt::format("{:>5}: ", i - 1) : std::string(4, ' ');
    std::string more(numbered ? 7 : 4, ' ');
    bool first = true;
    size_t start = 0;
    // Splits each cause at '\n' and writes every piece on its own indented line.
    while (true) {
      size_t nl = text.find('\n', start);
      std::string_view line =
          text.substr(start, nl == std::string_view::npos ? text.npos : nl - start);
      out += "\n";
      out += first ? lead : more;
      out += line;
      first = false;
      if (nl == std::string_view::npos) break;
      start = nl + 1;
    }
  }
  return out;
}

}  // namespace orvn::ui
