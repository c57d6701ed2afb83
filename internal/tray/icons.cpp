#include "internal/tray/icons.h"

#include <algorithm>
#include <cmath>

namespace orvn::tray {

namespace {

struct Color {
  double r, g, b, a;  // 0..1, not premultiplied
};

constexpr Color Rgb(uint32_t rgb, double alpha = 1.0) {
  return {((rgb >> 16) & 0xff) / 255.0, ((rgb >> 8) & 0xff) / 255.0, (rgb & 0xff) / 255.0, alpha};
}

constexpr Color kWhite = Rgb(0xFFFFFF);
constexpr Color kBlue = Rgb(0x2894FF);
constexpr Color kGuide = Rgb(0xA8D4FF, 0.55);
constexpr Color kGreen = Rgb(0x22C55E);

// Shapes are tests on a point of the 64 × 64 design grid.
bool InDisc(double x, double y, double cx, double cy, double r) {
  double dx = x - cx, dy = y - cy;
  return dx * dx + dy * dy <= r * r;
}
bool InRect(double x, double y, double x0, double y0, double x1, double y1) {
  return x >= x0 && x < x1 && y >= y0 && y < y1;
}

// The background disc.
bool InBase(double x, double y) { return InDisc(x, y, 32, 32, 30); }

// The P: a stem and a bowl made of a bar and a half disc, with the counter
// cut out of the bowl.
bool InLetter(double x, double y) {
  bool stem = InRect(x, y, 19, 13, 27, 51);
  bool bowl = InRect(x, y, 19, 13, 33, 39) || (x >= 33 && InDisc(x, y, 33, 26, 13));
  bool counter = InRect(x, y, 27, 20, 33, 32) || (x >= 33 && InDisc(x, y, 33, 26, 6));
  return stem || (bowl && !counter);
}

// The faint construction lines: cap height, baseline and the stem's edge.
bool InGuides(double x, double y) {
  if (!InBase(x, y)) return false;
  return InRect(x, y, 6, 12.5, 58, 13.5) || InRect(x, y, 6, 50.5, 58, 51.5) ||
         InRect(x, y, 18.5, 6, 19.5, 58);
}

// Small squares: a dotted column left of the stem, a dotted row from it into
// the bowl's counter, and one square at the top left corner.
bool InDots(double x, double y) {
  for (int dy = 15; dy <= 47; dy += 4) {
    if (InRect(x, y, 14, dy, 16, dy + 2)) return true;
  }
  for (int dx = 14; dx <= 34; dx += 4) {
    if (InRect(x, y, dx, 25, dx + 2, 27)) return true;
  }
  return InRect(x, y, 12, 9, 15, 12);
}

// The busy mark: a green disc with a white rim over the lower right quarter.
bool InBadgeRim(double x, double y) { return InDisc(x, y, 48, 48, 16.5); }
bool InBadge(double x, double y) { return InDisc(x, y, 48, 48, 14.5); }

class Canvas {
 public:
  Canvas() : px_(static_cast<size_t>(kIconSize * kIconSize), Color{0, 0, 0, 0}) {}

  // Paints `color` over every pixel by the share of it that `inside` covers
  // (4 × 4 samples a pixel, which smooths the edges).
  template <typename Shape>
  void Fill(Color color, Shape inside) {
    constexpr int kSub = 4;
    for (int py = 0; py < kIconSize; ++py) {
      for (int px = 0; px < kIconSize; ++px) {
        int hits = 0;
        for (int sy = 0; sy < kSub; ++sy) {
          for (int sx = 0; sx < kSub; ++sx) {
            if (inside(px + (sx + 0.5) / kSub, py + (sy + 0.5) / kSub)) ++hits;
          }
        }
        if (hits > 0) Over(At(px, py), color, color.a * hits / (kSub * kSub));
      }
    }
  }

  Pixmap Take() const {
    Pixmap out{kIconSize, kIconSize, {}};
    out.argb.reserve(px_.size() * 4);
    auto byte = [](double v) {
      return static_cast<uint8_t>(std::lround(std::clamp(v, 0.0, 1.0) * 255));
    };
    for (const Color& c : px_) {
      out.argb.push_back(byte(c.a));
      out.argb.push_back(byte(c.r));
      out.argb.push_back(byte(c.g));
      out.argb.push_back(byte(c.b));
    }
    return out;
  }

 private:
  Color& At(int x, int y) { return px_[static_cast<size_t>(y * kIconSize + x)]; }

  // Source-over compositing in straight alpha.
  static void Over(Color& dst, Color src, double alpha) {
    double a = alpha + dst.a * (1 - alpha);
    if (a <= 0) return;
    auto mix = [&](double s, double d) { return (s * alpha + d * dst.a * (1 - alpha)) / a; };
    dst = Color{mix(src.r, dst.r), mix(src.g, dst.g), mix(src.b, dst.b), a};
  }

  std::vector<Color> px_;
};

Canvas DrawBase() {
  Canvas c;
  c.Fill(kWhite, InBase);
  c.Fill(kGuide, InGuides);
  c.Fill(kBlue, InLetter);
  c.Fill(kBlue, InDots);
  return c;
}

}  // namespace

const Pixmap& IdleIcon() {
  static const Pixmap icon = DrawBase().Take();
  return icon;
}

const Pixmap& BusyIcon() {
  static const Pixmap icon = [] {
    Canvas c = DrawBase();
    c.Fill(kWhite, InBadgeRim);
    c.Fill(kGreen, InBadge);
    return c.Take();
  }();
  return icon;
}

}  // namespace orvn::tray
