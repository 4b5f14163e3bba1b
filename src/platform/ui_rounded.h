// A rounded rectangle shown on a Tk canvas at the cost of its corners: four
// small anti-aliased corner images, shared by every shape of the same radius,
// border and colours, and plain canvas rectangles for the straight middle.
// What it shows is, pixel for pixel, draw::Canvas::card of the same size.
// GUI thread only (the canvas and the images belong to the interpreter).
#pragma once

#include <string>

#include "platform/tk_interp.h"
#include "platform/ui_draw.h"

namespace pellamor::ui::draw {

// How a rounded shape looks, in device pixels.
struct ShapeLook {
  double radius = 0;     // clamped to half the shorter side
  int border = 0;        // 0: no border
  Rgb border_color{};
  Rgb fill{};
  Rgb background{};      // what shows outside the rounded corners
};

// Replaces the items tagged `tag` on the Tk canvas `canvas` with a rounded
// shape of width × height at the canvas's origin, below the canvas's other
// items. Nothing is shown when either side is below 1. The corner images are
// named after their look and live as long as the interpreter; they are never
// changed once drawn, so every shape of one look shares them. Throws tk::TclError.
void show_rounded(tk::Interp& interp, const std::string& canvas, const std::string& tag, int width, int height,
                  const ShapeLook& look);

// The four corner images of one look, each `size` pixels square.
struct CornerImages {
  std::string top_left, top_right, bottom_left, bottom_right;
  int size = 0;  // ceil(radius); 0: no corners (and no names)
};

// The corner images of a look whose radius is already clamped to the shape,
// drawn the first time the look is asked for and shared afterwards. The
// images belong to the interpreter; callers must not change or delete them.
// Throws tk::TclError.
CornerImages corner_images(tk::Interp& interp, const ShapeLook& look);

}  // namespace pellamor::ui::draw
