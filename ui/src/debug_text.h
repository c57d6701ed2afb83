// The debug form of texts in messages ({:?} of a text or a list of texts):
// a text between double quotation marks with quotation marks, backslashes
// and control characters escaped; a list between square brackets, its texts
// so quoted and separated by ", ".
#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <vector>

namespace orvn::ui {

std::string DebugText(std::string_view text);
std::string DebugList(const std::vector<std::string>& texts);

// Wrappers that print in the debug form under {:?} and plainly under {}.
struct Dbg {
  std::string_view text;
};
struct DbgList {
  const std::vector<std::string>& texts;
};

}  // namespace orvn::ui

template <>
struct fmt::formatter<orvn::ui::Dbg> {
  bool debug = false;
  constexpr auto parse(format_parse_context& ctx) -> decltype(ctx.begin()) {
    auto it = ctx.begin();
    if (it != ctx.end() && *it == '?') debug = true, ++it;
    if (it != ctx.end() && *it != '}') throw format_error("invalid text format");
    return it;
  }
  template <class Ctx>
  auto format(const orvn::ui::Dbg& d, Ctx& ctx) const -> decltype(ctx.out()) {
    if (debug) return fmt::format_to(ctx.out(), "{}", orvn::ui::DebugText(d.text));
    return fmt::format_to(ctx.out(), "{}", d.text);
  }
};

template <>
struct fmt::formatter<orvn::ui::DbgList> {
  constexpr auto parse(format_parse_context& ctx) -> decltype(ctx.begin()) {
    auto it = ctx.begin();
    if (it != ctx.end() && *it == '?') ++it;
    if (it != ctx.end() && *it != '}') throw format_error("invalid list format");
    return it;
  }
  template <class Ctx>
  auto format(const orvn::ui::DbgList& d, Ctx& ctx) const -> decltype(ctx.out()) {
    return fmt::format_to(ctx.out(), "{}", orvn::ui::DebugList(d.texts));
  }
};
