// Texts of the Domains page that need no widget: reading an origin that the
// user typed and writing the approval time of a listed origin.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvn::ui {

// The example origin of the page's description and its invalid-input toast.
inline constexpr std::string_view kExampleOrigin = "https://shop.example.com";

// "scheme://host" from a typed origin: blanks around it are dropped, the
// scheme must be http or https (any case), the host must not be empty and
// everything from the first "/" after the host on is dropped. Scheme and
// host are lower-cased (ASCII letters only); the rest of the host (a port, a
// query written before any "/") stays as typed. None when the text does not
// read as such an origin.
std::optional<std::string> ParseTypedOrigin(std::string_view typed);

// The approval time in the local zone as "%Y-%m-%d %H:%M", or "@" and the
// seconds when no local date can represent it.
std::string FormatApprovedAt(uint64_t unix_seconds);

}  // namespace orvn::ui
