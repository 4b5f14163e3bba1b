#include "platform/ui_rounded.h"

#include <tk.h>

#include <algorithm>
#include <cmath>
#include <utility>

namespace pellamor::ui::draw {
namespace {

// Image names carry the whole look, so equal looks find the same images.
std::string corner_stem(const ShapeLook& look) {
  const long radius_thousandths = std::lround(look.radius * 1000);
  return "pel_corner_" + std::to_string(radius_thousandths) + "_" + std::to_string(look.border) + "_" +
         to_hex(look.border_color).substr(1) + "_" + to_hex(look.fill).substr(1) + "_" +
         to_hex(look.background).substr(1);
}

}  // namespace

CornerImages corner_images(tk::Interp& interp, const ShapeLook& look) {
  CornerImages out;
  out.size = static_cast<int>(std::ceil(look.radius - 1e-9));
  if (out.size <= 0) return out;
  const std::string stem = corner_stem(look);
  out.top_left = stem + "_tl";
  out.top_right = stem + "_tr";
  out.bottom_left = stem + "_bl";
  out.bottom_right = stem + "_br";
  if (Tk_FindPhoto(interp.raw(), out.bottom_right.c_str()) != nullptr) return out;  // drawn before
  // The top-left corner of a shape twice the corner's size: inside the left
  // and upper halves a rounded rectangle's pixels depend only on its radius
  // and border, not on its size, so this piece fits every shape of the look.
  const int c = out.size;
  const double full = 2.0 * c;
  Canvas corner(c, c, look.background);
  if (look.border > 0) {
    const double b = look.border;
    corner.round_rect(0, 0, full, full, look.radius, look.border_color);
    corner.round_rect(b, b, full - b, full - b, std::max(0.0, look.radius - b), look.fill);
  } else {
    corner.round_rect(0, 0, full, full, look.radius, look.fill);
  }
  corner.put(interp, out.top_left);
  corner.flipped(true, false).put(interp, out.top_right);
  corner.flipped(false, true).put(interp, out.bottom_left);
  corner.flipped(true, true).put(interp, out.bottom_right);
  return out;
}

void show_rounded(tk::Interp& in, const std::string& canvas, const std::string& tag, int width, int height,
                  const ShapeLook& look) {
  in.call({canvas, "delete", tag});
  if (width < 1 || height < 1) return;
  ShapeLook clamped = look;
  clamped.radius = std::clamp(look.radius, 0.0, std::min(width, height) / 2.0);
  const CornerImages corners = corner_images(in, clamped);
  const int c = corners.size, b = std::max(0, look.border), w = width, h = height;

  // A filled rectangle covering [x0, x1) × [y0, y1); nothing when empty.
  auto rect = [&](int x0, int y0, int x1, int y1, Rgb color) {
    if (x1 <= x0 || y1 <= y0) return;
    in.call({canvas, "create", "rectangle", std::to_string(x0), std::to_string(y0), std::to_string(x1),
             std::to_string(y1), "-fill", to_hex(color), "-outline", "", "-width", "0", "-tags", tag});
  };
  // The straight middle: a cross between the corners, in the border colour
  // when there is a border, then the fill inside the border.
  const Rgb outer = b > 0 ? look.border_color : look.fill;
  rect(c, 0, w - c, h, outer);
  rect(0, c, w, h - c, outer);
  if (b > 0) {
    const int m = std::max(c, b);
    rect(m, b, w - m, h - b, look.fill);
    rect(b, m, w - b, h - m, look.fill);
  }
  if (c > 0) {
    // On a side shorter than two corners the pieces overlap by a pixel; they
    // show the same pixels there.
    const std::pair<const std::string*, std::pair<int, int>> pieces[] = {
        {&corners.top_left, {0, 0}}, {&corners.top_right, {w - c, 0}},
        {&corners.bottom_left, {0, h - c}}, {&corners.bottom_right, {w - c, h - c}}};
    for (const auto& [image, at] : pieces) {
      in.call({canvas, "create", "image", std::to_string(at.first), std::to_string(at.second), "-anchor", "nw",
               "-image", *image, "-tags", tag});
    }
  }
  in.call({canvas, "lower", tag});
}

}  // namespace pellamor::ui::draw
