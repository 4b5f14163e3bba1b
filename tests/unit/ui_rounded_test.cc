// Rounded shapes shown from shared corner images and canvas rectangles, on a
// real Tk interpreter, compared pixel for pixel with the full-size drawing.
#include "platform/ui_rounded.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>

#include "platform/ui_window.h"
#include "support/canvas_pixels.h"
#include "support/gui_test.h"

namespace pellamor::ui::draw {
namespace {

class RoundedShapes : public ::testing::Test {
 protected:
  void SetUp() override { window = std::make_unique<MainWindow>(); }
  tk::Interp& in() { return window->interp(); }
  // A fresh canvas of the size, in the colour behind the shape.
  std::string canvas(int width, int height, Rgb background) {
    const std::string path = ".c" + std::to_string(++made);
    in().call({"canvas", path, "-background", to_hex(background), "-borderwidth", "0", "-highlightthickness", "0",
               "-width", std::to_string(width), "-height", std::to_string(height)});
    return path;
  }
  // The photo images of the interpreter and their pixel count.
  std::set<std::string> photos(long* pixels = nullptr) {
    std::set<std::string> out;
    if (pixels != nullptr) *pixels = 0;
    const std::string names = in().call({"image", "names"});
    const int n = std::stoi(in().call({"llength", names}));
    for (int i = 0; i < n; ++i) {
      const std::string image = in().call({"lindex", names, std::to_string(i)});
      if (in().call({"image", "type", image}) != "photo") continue;
      out.insert(image);
      if (pixels != nullptr) {
        *pixels += std::stol(in().call({"image", "width", image})) * std::stol(in().call({"image", "height", image}));
      }
    }
    return out;
  }

  // The images a canvas shows.
  std::set<std::string> images_on(const std::string& path) {
    std::set<std::string> out;
    const std::string items = in().call({path, "find", "all"});
    const int n = std::stoi(in().call({"llength", items}));
    for (int i = 0; i < n; ++i) {
      const std::string item = in().call({"lindex", items, std::to_string(i)});
      if (in().call({path, "type", item}) == "image") out.insert(in().call({path, "itemcget", item, "-image"}));
    }
    return out;
  }

  test::GuiWatchdog watchdog;
  std::unique_ptr<MainWindow> window;
  int made = 0;
};

struct ShapeCase {
  const char* what;
  int width, height;
  double radius;
  int border;
};

// Odd and even sides, a radius clamped to half of an odd side (the corner
// pieces then overlap by a pixel), no radius, a border thinner and thicker
// than the radius, and shapes smaller than two corners.
const ShapeCase kShapes[] = {
    {"card", 240, 160, 14, 0},          {"odd card", 241, 163, 14, 0},
    {"pill", 200, 44, 22, 0},           {"odd pill", 201, 45, 22.5, 0},
    {"radius over half", 120, 31, 40, 0}, {"square", 50, 30, 0, 0},
    {"field with border", 200, 28, 10, 1}, {"thick border", 90, 60, 6, 9},
    {"square with border", 40, 20, 0, 2}, {"tiny", 3, 2, 5, 0},
    {"single pixel", 1, 1, 1, 0},       {"circle", 17, 17, 8.5, 0},
};

TEST_F(RoundedShapes, ShowsExactlyTheFullSizeDrawing) {
  const Rgb background = parse_color("#242424"), border = parse_color("#565b5e"), fill = parse_color("#1f538d");
  for (const auto& c : kShapes) {
    SCOPED_TRACE(c.what);
    const std::string path = canvas(c.width, c.height, background);
    show_rounded(in(), path, "shape", c.width, c.height, ShapeLook{c.radius, c.border, border, fill, background});
    Canvas expected(c.width, c.height, background);
    expected.card(c.radius, c.border, border, fill);
    const Canvas shown = test::canvas_pixels(in(), path);
    int wrong = 0;
    std::string first;
    for (int y = 0; y < c.height; ++y) {
      for (int x = 0; x < c.width; ++x) {
        if (shown.at(x, y) == expected.at(x, y)) continue;
        if (wrong++ == 0) {
          first = "(" + std::to_string(x) + ", " + std::to_string(y) + "): " + to_hex(shown.at(x, y)) +
                  " instead of " + to_hex(expected.at(x, y));
        }
      }
    }
    EXPECT_EQ(wrong, 0) << "first wrong pixel " << first;
  }
}

TEST_F(RoundedShapes, EqualLooksShareSmallCornerImagesWhateverTheirSize) {
  const ShapeLook look{14, 0, {}, parse_color("#1a1a1a"), parse_color("#242424")};
  const std::set<std::string> before = photos();
  const std::string small = canvas(100, 60, look.background), large = canvas(1600, 1000, look.background);
  show_rounded(in(), small, "shape", 100, 60, look);
  long pixels = 0;
  const std::set<std::string> after_one = photos(&pixels);
  EXPECT_EQ(after_one.size(), before.size() + 4);  // the four corners
  show_rounded(in(), large, "shape", 1600, 1000, look);
  show_rounded(in(), large, "shape", 1200, 900, look);  // a resize redraws from the same pieces
  long pixels_after = 0;
  EXPECT_EQ(photos(&pixels_after), after_one);
  EXPECT_EQ(pixels_after, pixels);
  EXPECT_EQ(images_on(large), images_on(small));
  EXPECT_EQ(images_on(large).size(), 4u);
  for (const std::string& image : after_one) {
    if (before.count(image) != 0) continue;
    EXPECT_EQ(in().call({"image", "width", image}), "14");
    EXPECT_EQ(in().call({"image", "height", image}), "14");
  }
  // Another colour (a hover look) has its own corners; the first ones stay.
  ShapeLook hover = look;
  hover.fill = parse_color("#14375e");
  show_rounded(in(), small, "shape", 100, 60, hover);
  EXPECT_EQ(photos().size(), after_one.size() + 4);
  EXPECT_EQ(to_hex(test::canvas_pixels(in(), small).at(50, 30)), "#14375e");
}

TEST_F(RoundedShapes, StaysBelowTheCanvasOtherItemsAndReplacesOnlyItsOwn) {
  const std::string path = canvas(120, 60, parse_color("#242424"));
  in().call({path, "create", "text", "60", "30", "-text", "label", "-tags", "label"});
  const ShapeLook look{20, 0, {}, parse_color("#2874a6"), parse_color("#242424")};
  show_rounded(in(), path, "shape", 120, 60, look);
  show_rounded(in(), path, "shape", 120, 60, look);
  const std::string all = in().call({path, "find", "all"});
  EXPECT_EQ(in().call({"lindex", all, "end"}), in().call({path, "find", "withtag", "label"}));
  EXPECT_EQ(in().call({"llength", in().call({path, "find", "withtag", "label"})}), "1");
  EXPECT_EQ(in().call({"llength", all}), std::to_string(1 + 2 + 4));  // label, the cross, four corners
  show_rounded(in(), path, "shape", 0, 60, look);
  EXPECT_EQ(in().call({path, "find", "all"}), in().call({path, "find", "withtag", "label"}));
}

}  // namespace
}  // namespace pellamor::ui::draw
