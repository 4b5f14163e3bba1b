// Helpers shared by the themed widget files: fonts as Tk descriptions, Tcl
// lists, the colours behind widgets and the one-time ttk style set-up. Only
// the widget layer uses them. GUI thread only.
#pragma once

#include <string>
#include <vector>

#include "platform/ui_widgets.h"

namespace pellamor::ui::detail {

// A Tk font description for a font: the resolved family, the size scaled
// to pixels (negative, so Tk reads pixels), the weight.
std::string font_spec(MainWindow& window, const Font& font);

// A Tcl list of the words / the words of a Tcl list (texts converted at the boundary).
std::string make_list(tk::Interp& interp, const std::vector<std::string>& words);
std::vector<std::string> split_list(tk::Interp& interp, const std::string& list);

// The background colour of a Tk widget (what a transparent child shows).
std::string background_of(tk::Interp& interp, const std::string& path);

// Switches ttk to the clam theme and configures the Pellamor.* styles for the
// current appearance, once per interpreter.
void ensure_styles(MainWindow& window);

// Colour of a pair, or of the fallback when the option is absent.
inline const std::string& pick(const std::optional<ColorPair>& color, const ColorPair& fallback) {
  return shown(color ? *color : fallback);
}

// A knob's colour: its hover colour while the pointer is over the enabled control.
inline const std::string& knob_color(bool hovering, const std::optional<ColorPair>& color, const ColorPair& theme_color,
                                     const std::optional<ColorPair>& hover, const ColorPair& theme_hover) {
  return hovering ? pick(hover, theme_hover) : pick(color, theme_color);
}

}  // namespace pellamor::ui::detail
