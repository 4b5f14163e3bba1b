// Anti-aliased drawing of the themed widgets' rounded shapes into Tk photo
// images: rounded rectangles, pills and circles, composed in an RGBA buffer
// over an opaque background and handed to Tk in one block. GUI thread only
// (the photo images belong to the interpreter).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/tk_interp.h"

namespace pellamor::ui::draw {

struct Rgb {
  std::uint8_t r = 0, g = 0, b = 0;
  bool operator==(const Rgb&) const = default;
};

// "#rrggbb" (or "#rgb") → colour; anything else gives black.
Rgb parse_color(const std::string& hex);
std::string to_hex(Rgb c);
// The colour moved toward black by `amount` (0..1).
Rgb darker(Rgb c, double amount);

// An opaque picture being drawn; every shape is blended over what is there.
class Canvas {
 public:
  Canvas(int width, int height, Rgb background);
  int width() const { return width_; }
  int height() const { return height_; }
  // A rectangle with rounded corners; radius is clamped to half the shorter side.
  void round_rect(double x0, double y0, double x1, double y1, double radius, Rgb color);
  void circle(double cx, double cy, double radius, Rgb color);
  // Blends one pixel toward `color` by `coverage` (0..1); outside the picture: nothing.
  void blend_pixel(int x, int y, Rgb color, double coverage);
  // The whole picture as a rounded card: `fill` inside a border of `border`
  // pixels in `border_color` (no border when 0).
  void card(double radius, double border, Rgb border_color, Rgb fill);
  // The picture mirrored left to right and/or top to bottom.
  Canvas flipped(bool left_right, bool top_bottom) const;
  // The colour of the pixel at (x, y), which must lie inside the picture.
  Rgb at(int x, int y) const;
  // Writes the picture into the photo image `name` (created when missing),
  // resizing it. Throws tk::TclError.
  void put(tk::Interp& interp, const std::string& name) const;

 private:
  void blend(int x, int y, Rgb c, double coverage);
  int width_, height_;
  std::vector<std::uint8_t> rgba_;
};

}  // namespace pellamor::ui::draw
