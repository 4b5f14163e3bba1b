// Appearance and colour theme of the themed widget layer, set once by the
// process entry before any window exists. GUI thread only.
#pragma once

#include <string>

namespace pellamor::ui {

// A colour for the light and for the dark appearance ("#rrggbb" each).
struct ColorPair {
  std::string light;
  std::string dark;
  ColorPair() = default;
  ColorPair(std::string both) : light(both), dark(std::move(both)) {}            // NOLINT: a single colour
  ColorPair(const char* both) : ColorPair(std::string(both)) {}                  // NOLINT
  ColorPair(std::string l, std::string d) : light(std::move(l)), dark(std::move(d)) {}
  bool operator==(const ColorPair&) const = default;
};

// The colours a theme gives to whatever a layout leaves uncoloured.
struct Theme {
  std::string name;
  ColorPair window_bg, frame_bg, frame_top_bg, text, button, button_hover, button_text;
  ColorPair entry_bg, border, switch_track, switch_progress, switch_knob, switch_knob_hover;
  ColorPair slider_track, slider_progress, slider_knob, slider_knob_hover;
  ColorPair combo_bg, combo_button, combo_button_hover, dropdown_bg, dropdown_hover, dropdown_text;
  ColorPair scrollbar, scrollbar_hover, text_disabled, selection;
};

// "light" or "dark" (also "system", read as dark). Throws std::invalid_argument otherwise.
void set_appearance_mode(const std::string& mode);
std::string appearance_mode();
// One of the built-in themes "blue", "dark-blue", "green". Throws
// std::invalid_argument when the theme cannot be read.
void set_default_color_theme(const std::string& name);
const Theme& theme();
// The member of a pair that the current appearance shows.
const std::string& shown(const ColorPair& color);

}  // namespace pellamor::ui
