/*
 * Judges and picks apart what a scanned host sends back. A raw reply is trimmed of framing bytes
 * and split at commas into model and firmware. A page's title is found by a case-blind search,
 * then loses an exact-case maker prefix and a trailing parenthesised part. The looks-like checks
 * upper-case the text once and search for fixed tokens, so case never matters there. No function
 * keeps state.
 */
#include "internal/discovery/zebra_text.h"

#include <algorithm>
#include <initializer_list>

#include "internal/common/strings.h"

namespace orvn::discovery {

namespace {

std::string AsciiUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    // Only ASCII a to z change; bytes above 0x7F pass as they are, so multi-byte UTF-8 stays
    // intact.
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

bool ContainsAny(std::string_view s, std::initializer_list<std::string_view> parts) {
  return std::any_of(parts.begin(), parts.end(),
                     [&](std::string_view p) { return s.find(p) != std::string_view::npos; });
}

// The position of `needle` in `hay` at or after `from`, ASCII case ignored.
size_t FindFold(std::string_view hay, std::string_view needle, size_t from) {
  // The bound keeps every substr at full needle length; with `from` past the end the loop never
  // runs and npos comes back.
  for (size_t i = from; i + needle.size() <= hay.size(); ++i) {
    if (EqualFoldAscii(hay.substr(i, needle.size()), needle)) return i;
  }
  return std::string_view::npos;
}

}  // namespace

std::string_view TrimHIReply(std::string_view reply) {
  constexpr std::string_view kCut(" \t\r\n\x02\x03", 6);
  size_t first = reply.find_first_not_of(kCut);
  // A reply of nothing but framing bytes, or an empty one, gives an empty view rather than a
  // substr from npos.
  if (first == std::string_view::npos) return {};
  size_t last = reply.find_last_not_of(kCut);
  return reply.substr(first, last - first + 1);
}

bool looksLikeZebraHI(std::string_view reply) {
  if (reply.empty()) return false;
  std::string up = AsciiUpper(reply);
  // The empty check above makes up[0] readable; a leading Z is enough on its own, as in "ZQ520".
  return up[0] == 'Z' || ContainsAny(up, {"IMZ", "QLN", "ZEBRA", "ZTC"});
}

HIReply parseHI(std::string_view reply) {
  reply = TrimHIReply(reply);
  size_t comma = reply.find(',');
  // No comma: the whole trimmed reply is the model, as with "ZQ520".
  if (comma == std::string_view::npos) return {std::string(TrimSpace(reply)), ""};
  std::string_view rest = reply.substr(comma + 1);
  // With no second comma, find gives npos and substr takes all of rest, so "zd420-300dpi , v1 "
  // gives firmware "v1" once trimmed.
  std::string_view firmware = rest.substr(0, rest.find(','));
  return {std::string(TrimSpace(reply.substr(0, comma))), std::string(TrimSpace(firmware))};
}

std::string extractHTMLTitle(std::string_view page) {
  size_t open = FindFold(page, "<title>", 0);
  if (open == std::string_view::npos) return "";
  // 7 is the length of "<title>"; the close tag is searched only after it, so a "</title>" before
  // the open tag does not count.
  size_t start = open + 7;
  size_t close = FindFold(page, "</title>", start);
  if (close == std::string_view::npos) return "";
  return std::string(TrimSpace(page.substr(start, close - start)));
}

std::string tidyZebraIPPName(std::string_view title) {
  constexpr std::string_view kMaker = "Zebra Technologies ";
  if (StartsWith(title, kMaker)) title.remove_prefix(kMaker.size());
  size_t open = title.rfind('(');
  size_t close = title.rfind(')');
  // rfind takes the last pair, so "ZT (a) (b)" becomes "ZT (a)"; open > 0 keeps "(ZD621)" whole,
  // and "ZT )(" stays because open lies after close.
  if (open != std::string_view::npos && open > 0 && close != std::string_view::npos &&
      open < close) {
    return std::string(TrimSpace(title.substr(0, open)));
  }
  return std::string(title);
}

bool looksLikeZebraName(std::string_view name) {
  if (name.empty()) return false;
  return ContainsAny(AsciiUpper(name), {"ZEBRA", "ZTC", "ZD", "ZT", "ZQ", "IMZ", "QLN"});
}

}  // namespace orvn::discovery
