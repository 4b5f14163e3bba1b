/*
 * Rebuilds a canvas's picture in memory by asking the widget about itself through Tcl commands. It
 * sizes a raster, fills it with the background colour and then paints each filled rectangle and
 * photo image over it. `find all` lists items from the bottom of the stack up, so later items
 * cover earlier ones. Answers arrive as strings, and a number that does not parse ends the call
 * with an exception.
 */
#include "support/canvas_pixels.h"

#include <tk.h>

#include <cmath>
#include <vector>

namespace pellamor::test {
namespace {

// Tcl splits the list itself, so braced or quoted elements come out whole.
std::vector<std::string> words(tk::Interp& in, const std::string& list) {
  std::vector<std::string> out;
  const int n = std::stoi(in.call({"llength", list}));
  for (int i = 0; i < n; ++i) out.push_back(in.call({"lindex", list, std::to_string(i)}));
  return out;
}

}  // namespace

ui::draw::Canvas canvas_pixels(tk::Interp& in, const std::string& path) {
  int w = std::stoi(in.call({"winfo", "width", path})), h = std::stoi(in.call({"winfo", "height", path}));
  // Tk reports 1 by 1 for a window it has not laid out yet.
  if (w <= 1 || h <= 1) {
    w = std::stoi(in.call({"winfo", "reqwidth", path}));
    h = std::stoi(in.call({"winfo", "reqheight", path}));
  }
  ui::draw::Canvas out(w, h, ui::draw::parse_color(in.call({path, "cget", "-background"})));
  for (const std::string& item : words(in, in.call({path, "find", "all"}))) {
    const std::string type = in.call({path, "type", item});
    const std::vector<std::string> xy = words(in, in.call({path, "coords", item}));
    if (type == "rectangle") {
      const std::string fill = in.call({path, "itemcget", item, "-fill"});
      // An empty -fill is Tk's transparent interior, so there is nothing to paint.
      if (fill.empty()) continue;
      const int x0 = static_cast<int>(std::lround(std::stod(xy.at(0))));
      const int y0 = static_cast<int>(std::lround(std::stod(xy.at(1))));
      const int x1 = static_cast<int>(std::lround(std::stod(xy.at(2))));
      const int y1 = static_cast<int>(std::lround(std::stod(xy.at(3))));
      out.round_rect(x0, y0, x1, y1, 0, ui::draw::parse_color(fill));
    } else if (type == "image") {
      const std::string name = in.call({path, "itemcget", item, "-image"});
      Tk_PhotoHandle photo = Tk_FindPhoto(in.raw(), name.c_str());
      if (photo == nullptr) throw tk::TclError("not a photo image: " + name);
      Tk_PhotoImageBlock block;
      Tk_PhotoGetImage(photo, &block);
      const std::string anchor = in.call({path, "itemcget", item, "-anchor"});
      int x = static_cast<int>(std::lround(std::stod(xy.at(0))));
      int y = static_cast<int>(std::lround(std::stod(xy.at(1))));
      if (anchor.find('e') != std::string::npos) x -= block.width;
      else if (anchor.find('w') == std::string::npos) x -= block.width / 2;
      if (anchor.find('s') != std::string::npos) y -= block.height;
      else if (anchor.find('n') == std::string::npos) y -= block.height / 2;
      for (int j = 0; j < block.height; ++j) {
        for (int i = 0; i < block.width; ++i) {
          // Rows are `pitch` bytes apart and may be padded: with pitch 80 and pixelSize 4, pixel
          // (3, 2) starts at byte 172.
          const unsigned char* p = block.pixelPtr + j * block.pitch + i * block.pixelSize;
          const ui::draw::Rgb c{p[block.offset[0]], p[block.offset[1]], p[block.offset[2]]};
          // An alpha offset at or past the pixel size means there is no alpha channel, so the
          // pixel is opaque.
          const double alpha = block.offset[3] < block.pixelSize ? p[block.offset[3]] / 255.0 : 1.0;
          out.blend_pixel(x + i, y + j, c, alpha);
        }
      }
    }
  }
  return out;
}

}  // namespace pellamor::test
