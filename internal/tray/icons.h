// The tray's two icons, drawn in code: a white disc carrying a bold blue P
// with dotted guide squares (idle), and the same with a green disc over the
// lower right quarter (a print job in flight). They travel as raw pixels in
// the StatusNotifierItem's IconPixmap, so no image files are needed.
#pragma once

#include <cstdint>
#include <vector>

namespace orvn::tray {

// A square picture in the StatusNotifierItem form: ARGB32, 4 bytes a pixel
// in network byte order (A, R, G, B), rows from the top, no premultiplying.
struct Pixmap {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> argb;
};

inline constexpr int kIconSize = 64;

// Drawn once on first use; safe from any thread.
const Pixmap& IdleIcon();
const Pixmap& BusyIcon();

}  // namespace orvn::tray
