/*
 * Paints soft-edged shapes into a byte buffer, row by row with four bytes a pixel, and copies the
 * result into a named Tk photo. The constructor fills the buffer with the background, and later
 * shapes are mixed over it, so the order of drawing decides what lies on top. Circles and cards
 * are both built from round_rect(), which turns each pixel centre's distance from the outline into
 * a coverage for blend(). Nothing reaches the screen until put(), and shapes drawn after it need
 * another put().
 */
#include "platform/ui_draw.h"

#include <tcl.h>
#include <tk.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace pellamor::ui::draw {
namespace {

double clamp01(double v) { return std::clamp(v, 0.0, 1.0); }

// Signed distance from (px, py) to a rounded rectangle (negative inside).
double round_rect_distance(double px, double py, double cx, double cy, double hw, double hh, double r) {
  // qx and qy measure how far the point lies beyond the inner rectangle that joins the corner
  // circles' centres. With half sizes 10 and 5 and r = 5, a point on the right edge at mid-height
  // has qx = 5 and qy = 0, so the distance is 5 - 5 = 0; the centre gives -5.
  const double qx = std::abs(px - cx) - (hw - r);
  const double qy = std::abs(py - cy) - (hh - r);
  const double ox = std::max(qx, 0.0), oy = std::max(qy, 0.0);
  return std::hypot(ox, oy) + std::min(std::max(qx, qy), 0.0) - r;
}

}  // namespace

Rgb parse_color(const std::string& hex) {
  unsigned r = 0, g = 0, b = 0;
  if (hex.size() == 7 && hex[0] == '#' && std::sscanf(hex.c_str() + 1, "%2x%2x%2x", &r, &g, &b) == 3) {
    return {static_cast<std::uint8_t>(r), static_cast<std::uint8_t>(g), static_cast<std::uint8_t>(b)};
  }
  if (hex.size() == 4 && hex[0] == '#' && std::sscanf(hex.c_str() + 1, "%1x%1x%1x", &r, &g, &b) == 3) {
    // Multiplying by 17 doubles the hex digit: a is 10, and 170 is aa; f becomes 255.
    return {static_cast<std::uint8_t>(r * 17), static_cast<std::uint8_t>(g * 17), static_cast<std::uint8_t>(b * 17)};
  }
  return {};
}

std::string to_hex(Rgb c) {
  // Seven characters and the closing zero.
  char buf[8];
  std::snprintf(buf, sizeof buf, "#%02x%02x%02x", c.r, c.g, c.b);
  return buf;
}

Rgb darker(Rgb c, double amount) {
  // k stays within 0..1, so the products fit a byte; an amount of 0.25 turns 200 into 150.
  const double k = 1.0 - clamp01(amount);
  return {static_cast<std::uint8_t>(std::lround(c.r * k)), static_cast<std::uint8_t>(std::lround(c.g * k)),
          static_cast<std::uint8_t>(std::lround(c.b * k))};
}

// Sizes below 1 are raised to 1, so the buffer is never empty and Tk is never given an empty
// block. The product is computed as size_t so that large pictures do not overflow an int.
Canvas::Canvas(int width, int height, Rgb background)
    : width_(std::max(width, 1)), height_(std::max(height, 1)), rgba_(static_cast<size_t>(width_) * height_ * 4) {
  for (size_t i = 0; i < rgba_.size(); i += 4) {
    rgba_[i] = background.r;
    rgba_[i + 1] = background.g;
    rgba_[i + 2] = background.b;
    rgba_[i + 3] = 255;
  }
}

// Does no bounds check: callers must pass a pixel inside the picture, as round_rect() does by
// clipping and blend_pixel() by testing. The alpha byte is left at 255.
void Canvas::blend(int x, int y, Rgb c, double coverage) {
  if (coverage <= 0.0) return;
  std::uint8_t* p = &rgba_[(static_cast<size_t>(y) * width_ + x) * 4];
  if (coverage >= 1.0) {
    p[0] = c.r, p[1] = c.g, p[2] = c.b;
    return;
  }
  // The difference may be negative, which is fine in signed arithmetic: moving 200 toward 100 by
  // 0.25 gives 175.
  p[0] = static_cast<std::uint8_t>(std::lround(p[0] + (c.r - p[0]) * coverage));
  p[1] = static_cast<std::uint8_t>(std::lround(p[1] + (c.g - p[1]) * coverage));
  p[2] = static_cast<std::uint8_t>(std::lround(p[2] + (c.b - p[2]) * coverage));
}

void Canvas::blend_pixel(int x, int y, Rgb color, double coverage) {
  if (x < 0 || y < 0 || x >= width_ || y >= height_) return;
  blend(x, y, color, clamp01(coverage));
}

void Canvas::round_rect(double x0, double y0, double x1, double y1, double radius, Rgb color) {
  if (x1 <= x0 || y1 <= y0) return;
  const double hw = (x1 - x0) / 2, hh = (y1 - y0) / 2;
  const double r = std::clamp(radius, 0.0, std::min(hw, hh));
  const double cx = x0 + hw, cy = y0 + hh;
  // Rounding outward takes in pixels the shape covers in part, and clipping to the picture keeps
  // blend() within the buffer. The end bounds are exclusive.
  const int ix0 = std::max(0, static_cast<int>(std::floor(x0)));
  const int iy0 = std::max(0, static_cast<int>(std::floor(y0)));
  const int ix1 = std::min(width_, static_cast<int>(std::ceil(x1)));
  const int iy1 = std::min(height_, static_cast<int>(std::ceil(y1)));
  for (int y = iy0; y < iy1; ++y) {
    for (int x = ix0; x < ix1; ++x) {
      // Coverage from the distance at the pixel centre: a one-pixel soft edge.
      const double d = round_rect_distance(x + 0.5, y + 0.5, cx, cy, hw, hh, r);
      // Half a pixel inside the outline is full coverage, on it half, half a pixel outside none. A
      // straight edge on a whole pixel therefore stays sharp, while one at 1.5 covers pixel 1 by
      // half.
      blend(x, y, color, clamp01(0.5 - d));
    }
  }
}

void Canvas::circle(double cx, double cy, double radius, Rgb color) {
  round_rect(cx - radius, cy - radius, cx + radius, cy + radius, radius, color);
}

void Canvas::put(tk::Interp& interp, const std::string& name) const {
  Tk_PhotoHandle photo = Tk_FindPhoto(interp.raw(), name.c_str());
  if (photo == nullptr) {
    interp.call({"image", "create", "photo", name});
    photo = Tk_FindPhoto(interp.raw(), name.c_str());
    if (photo == nullptr) throw tk::TclError("cannot create the image " + name);
  }
  Tk_PhotoImageBlock block;
  // Tk's block takes a non-const pointer, but Tk just copies the pixels from it.
  block.pixelPtr = const_cast<unsigned char*>(rgba_.data());
  block.width = width_;
  block.height = height_;
  block.pitch = width_ * 4;
  block.pixelSize = 4;
  block.offset[0] = 0;
  block.offset[1] = 1;
  block.offset[2] = 2;
  block.offset[3] = 3;
  // The size is set first because putting a block can enlarge a photo but not shrink it, and a
  // smaller picture would leave old pixels at the edges. The SET rule replaces what was there
  // instead of mixing with it.
  if (Tk_PhotoSetSize(interp.raw(), photo, width_, height_) != TCL_OK ||
      Tk_PhotoPutBlock(interp.raw(), photo, &block, 0, 0, width_, height_, TK_PHOTO_COMPOSITE_SET) != TCL_OK) {
    throw tk::TclError(Tcl_GetStringResult(interp.raw()));
  }
}

Canvas Canvas::flipped(bool left_right, bool top_bottom) const {
  Canvas out(width_, height_, {});
  for (int y = 0; y < height_; ++y) {
    for (int x = 0; x < width_; ++x) {
      // Each target pixel looks up its mirrored source: in a picture 4 wide, x = 0 reads column 3.
      const int sx = left_right ? width_ - 1 - x : x, sy = top_bottom ? height_ - 1 - y : y;
      const size_t from = (static_cast<size_t>(sy) * width_ + sx) * 4, to = (static_cast<size_t>(y) * width_ + x) * 4;
      std::copy_n(&rgba_[from], 4, &out.rgba_[to]);
    }
  }
  return out;
}

Rgb Canvas::at(int x, int y) const {
  const std::uint8_t* p = &rgba_[(static_cast<size_t>(y) * width_ + x) * 4];
  return {p[0], p[1], p[2]};
}

void Canvas::card(double radius, double border, Rgb border_color, Rgb fill) {
  const double w = width_, h = height_;
  if (border > 0) {
    round_rect(0, 0, w, h, radius, border_color);
    // The fill is laid over a full shape in the border colour, leaving a ring. Taking the border
    // off the radius keeps that ring evenly wide around the corners: radius 10 and border 2 give
    // an inner radius of 8.
    round_rect(border, border, w - border, h - border, std::max(0.0, radius - border), fill);
  } else {
    round_rect(0, 0, w, h, radius, fill);
  }
}

}  // namespace pellamor::ui::draw
