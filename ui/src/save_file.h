// Writing a file the user chose in a save dialog: the whole content goes
// into a temporary file beside the destination (mode 0600), which is then
// renamed over it, so a failed save leaves the old file as it was. The
// agent's ZPL history file is never a destination: it would be replaced
// under the agent, which appends to it.
#pragma once

#include <string>
#include <string_view>

#include "ui/src/error_chain.h"

namespace orvn::ui {

inline constexpr std::string_view kRefuseHistoryText =
    "refusing to overwrite the ZPL history file itself";

// Whether `dest` is the file `guarded` (the same file through a link, or
// the same path once the folders' links are resolved). An empty `guarded`
// guards nothing.
bool IsSameFile(const std::string& dest, const std::string& guarded);

// Saves `content` at `dest`. Errors: kRefuseHistoryText when `dest` is
// `guarded`, else the system's text "{description} (os error {n})".
Status SaveUserFile(const std::string& dest, std::string_view content,
                    const std::string& guarded);

}  // namespace orvn::ui
