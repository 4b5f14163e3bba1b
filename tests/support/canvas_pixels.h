// What a Tk canvas shows, composed from its items the way Tk paints them:
// its background, then its rectangle and photo-image items in stacking order
// (a rectangle without outline covers [x0, x1) × [y0, y1); images are placed
// by their anchor and blended by their alpha). Text and other items are left
// out. Read in-process, so no other window on the shared display can cover it.
// GUI thread only.
#pragma once

#include <string>

#include "platform/tk_interp.h"
#include "platform/ui_draw.h"

namespace pellamor::test {

// The canvas `path` at its shown size (its requested size before it is laid
// out). Throws tk::TclError for an unknown canvas or image.
ui::draw::Canvas canvas_pixels(tk::Interp& interp, const std::string& path);

}  // namespace pellamor::test
