/*
 * Holds the current appearance and colour theme in two globals, independent of each other: theme()
 * returns pairs with both colours, and shown() picks one at the moment it is called. Nothing here
 * notifies existing widgets, so a later change reaches only colours that are looked up again.
 */
#include "platform/ui_theme.h"

#include <stdexcept>

namespace pellamor::ui {
namespace {

bool g_dark = false;

Theme blue_theme() {
  Theme t;
  t.name = "blue";
  t.window_bg = {"#ebebeb", "#242424"};
  t.frame_bg = {"#dbdbdb", "#2b2b2b"};
  t.frame_top_bg = {"#cfcfcf", "#333333"};
  t.text = {"#1a1a1a", "#dce4ee"};
  t.button = {"#3a7ebf", "#1f538d"};
  t.button_hover = {"#325882", "#14375e"};
  t.button_text = {"#dce4ee", "#dce4ee"};
  t.entry_bg = {"#f9f9fa", "#343638"};
  t.border = {"#979da2", "#565b5e"};
  t.switch_track = {"#939ba2", "#4a4d50"};
  t.switch_progress = {"#3a7ebf", "#1f538d"};
  t.switch_knob = {"#ffffff", "#d5d9de"};
  t.switch_knob_hover = {"#ffffff", "#ffffff"};
  t.slider_track = {"#939ba2", "#4a4d50"};
  t.slider_progress = {"#aab0b5", "#aab0b5"};
  t.slider_knob = {"#3a7ebf", "#1f538d"};
  t.slider_knob_hover = {"#325882", "#14375e"};
  t.combo_bg = {"#f9f9fa", "#343638"};
  t.combo_button = {"#979da2", "#565b5e"};
  t.combo_button_hover = {"#6e7174", "#7a848d"};
  t.dropdown_bg = {"#ebebeb", "#2b2b2b"};
  t.dropdown_hover = {"#c5c5c5", "#3d3d3d"};
  t.dropdown_text = {"#1a1a1a", "#dce4ee"};
  t.scrollbar = {"#aab0b5", "#4a4d50"};
  t.scrollbar_hover = {"#8c9196", "#696969"};
  t.text_disabled = {"#737373", "#737373"};
  t.selection = {"#72a7d6", "#1f538d"};
  return t;
}

// Filled during static initialisation, so static initialisers in other files must not rely on it.
Theme g_theme = blue_theme();

}  // namespace

void set_appearance_mode(const std::string& mode) {
  if (mode == "dark" || mode == "system") {
    g_dark = true;
  } else if (mode == "light") {
    g_dark = false;
  } else {
    throw std::invalid_argument("unknown appearance mode: " + mode);
  }
}

std::string appearance_mode() { return g_dark ? "dark" : "light"; }

void set_default_color_theme(const std::string& name) {
  // Starting from blue leaves no pair empty, and working on a local keeps the current theme intact
  // when the name is unknown.
  Theme t = blue_theme();
  // Empty on purpose: blue needs no changes but must not reach the throw.
  if (name == "blue") {
  } else if (name == "dark-blue") {
    t.name = name;
    t.button = {"#3b8ed0", "#1f6aa5"};
    t.button_hover = {"#36719f", "#144870"};
  } else if (name == "green") {
    t.name = name;
    t.button = {"#2cc985", "#2fa572"};
    t.button_hover = {"#0c955a", "#106a43"};
    // Copies the pair, so button has to be set first.
    t.switch_progress = t.button;
    t.slider_knob = t.button;
  } else {
    throw std::invalid_argument("cannot read the colour theme " + name);
  }
  g_theme = t;
}

const Theme& theme() { return g_theme; }

// The reference points into the pair passed in; copy the string if that pair is a temporary.
const std::string& shown(const ColorPair& color) { return g_dark ? color.dark : color.light; }

}  // namespace pellamor::ui
