// The switch, the combo box and the slider.
#include <tcl.h>

#include <algorithm>
#include <cmath>

#include "platform/ui_draw.h"
#include "platform/ui_rounded.h"
#include "platform/ui_support.h"
#include "platform/ui_widgets.h"

namespace pellamor::ui {
namespace {

// Sizes at 96 DPI.
constexpr int kSwitchWidth = 36, kSwitchHeight = 18, kSwitchBoxHeight = 24, kSwitchTextGap = 8;
constexpr int kComboHeight = 28;
// The knob's diameter equals the slider's full height, so its radius is half of kSliderHeight; the
// track is a thinner bar centred on the same line.
constexpr int kSliderHeight = 16, kSliderTrack = 6;

int winfo(tk::Interp& in, const char* what, const std::string& path) {
  return std::stoi(in.call({"winfo", what, path}));
}

// The size a canvas is shown at, or the size it asks for before it is laid out.
std::pair<int, int> shown_size(tk::Interp& in, const std::string& path) {
  int w = winfo(in, "width", path), h = winfo(in, "height", path);
  // Tk reports a window that has not been laid out yet as 1 by 1, so such a size is taken as "not
  // known yet" and the requested size stands in for it.
  if (w <= 1 || h <= 1) {
    w = winfo(in, "reqwidth", path);
    h = winfo(in, "reqheight", path);
  }
  return {w, h};
}

}  // namespace

// ---------------------------------------------------------------- KnobControl

KnobControl::KnobControl(MainWindow& window, Widget* parent, const std::string& stem, std::optional<ColorPair> knob,
                         std::optional<ColorPair> knob_hover, ColorPair Theme::*theme_knob,
                         ColorPair Theme::*theme_knob_hover)
    : Widget(window, parent, stem),
      knob_(std::move(knob)),
      knob_hover_(std::move(knob_hover)),
      theme_knob_(theme_knob),
      theme_knob_hover_(theme_knob_hover) {}

// The traced variable can outlive the control and the trace's callback holds this, so the trace
// has to go first. An empty trace_ means no variable was followed.
KnobControl::~KnobControl() {
  if (trace_.empty()) return;
  try {
    // Tcl finds the trace to remove by variable, operation and command text together, so these
    // must match what follow_variable() registered.
    interp().call({"trace", "remove", "variable", variable_name_, "write", trace_});
  } catch (const tk::TclError&) {
    // The variable is already gone, and its trace with it.
  }
}

// Needs the canvas at path_ to exist, and must run before the first redraw(), which paints into
// image_. The 1 by 1 picture is a placeholder that lets the canvas item name an image; later
// redraws write the real picture under the same name, and the item shows it without being touched.
void KnobControl::show_image(const std::string& x, const std::string& y, const std::string& anchor) {
  tk::Interp& in = interp();
  image_ = in.unique_command_name("img");
  draw::Canvas(1, 1, {}).put(in, image_);
  in.call({path_, "create", "image", x, y, "-anchor", anchor, "-image", image_});
  auto hover = [this](bool on) {
    return command([this, on](const std::vector<std::string>&) {
      hover_ = on;
      redraw();
      return std::string();
    });
  };
  in.call({"bind", path_, "<Enter>", hover(true)});
  in.call({"bind", path_, "<Leave>", hover(false)});
}

// on_write runs inside the write itself, also when the control is the writer, so a control that
// must not react to its own writes has to tell them apart. Call this once per control: one trace
// is remembered, and the destructor removes that one.
void KnobControl::follow_variable(const std::string& variable_name, std::function<void()> on_write) {
  trace_ = command([this, on_write = std::move(on_write)](const std::vector<std::string>&) {
    if (exists()) on_write();  // the window may already be gone
    return std::string();
  });
  variable_name_ = variable_name;
  interp().call({"trace", "add", "variable", variable_name_, "write", trace_});
}

// A disabled control ignores the pointer here, but hover_ is still tracked, so enabling it under
// the pointer shows the hover colour at once. The theme's colours are read through member pointers
// at each call, not copied when the control is built.
std::string KnobControl::knob_color() const {
  return detail::knob_color(hover_ && state_ != "disabled", knob_, theme().*theme_knob_, knob_hover_,
                            theme().*theme_knob_hover_);
}

// Just "disabled" is special; other strings count as enabled. state_ is set before redraw()
// because the drawing reads it.
void KnobControl::set_state(const std::string& state) {
  state_ = state;
  interp().call({path_, "configure", "-cursor", state == "disabled" ? "" : "hand2"});
  redraw();
}

// ---------------------------------------------------------------- Switch

Switch::Switch(MainWindow& window, Widget* parent, SwitchOptions options)
    : KnobControl(window, parent, "switch", options.button_color, options.button_hover_color, &Theme::switch_knob,
                  &Theme::switch_knob_hover),
      options_(std::move(options)) {
  tk::Interp& in = interp();
  const std::string font = detail::font_spec(window, options_.font);
  const int text_width = options_.text.empty() ? 0 : std::stoi(in.call({"font", "measure", font, options_.text}));
  const int linespace = std::stoi(in.call({"font", "metrics", font, "-linespace"}));
  const int pill_w = window.scaled(kSwitchWidth);
  // Pill, gap, text and two spare pixels: at 96 DPI a 50-pixel text gives 36 + 8 + 50 + 2 = 96,
  // and no text gives 38.
  const int width = pill_w + (text_width > 0 ? window.scaled(kSwitchTextGap) + text_width : 0) + 2;
  // A font taller than the box makes the switch taller, so its text is not cut off.
  const int height = std::max(window.scaled(kSwitchBoxHeight), linespace);
  in.call({"canvas", path_, "-background", detail::background_of(in, parent_inner_path_), "-borderwidth", "0",
           "-highlightthickness", "0", "-width", std::to_string(width), "-height", std::to_string(height),
           "-takefocus", "1", "-cursor", "hand2"});
  show_image("0", std::to_string(height / 2), "w");
  // The item is made even for an empty text; redraw() finds it by the tag "label" to recolour it.
  in.call({path_, "create", "text", std::to_string(pill_w + window.scaled(kSwitchTextGap)),
           std::to_string(height / 2), "-anchor", "w", "-text", options_.text, "-font", font, "-fill",
           shown(theme().text), "-tags", "label"});
  const std::string toggle_cmd = command([this](const std::vector<std::string>&) {
    toggle();
    return std::string();
  });
  // A click also takes the keyboard focus, so that the space key then works on this switch.
  in.call({"bind", path_, "<ButtonRelease-1>", "focus " + path_ + "; " + toggle_cmd});
  in.call({"bind", path_, "<KeyPress-space>", toggle_cmd});
  // The switch follows its variable whoever writes it.
  if (options_.variable != nullptr) follow_variable(options_.variable->name(), [this] { redraw(); });
  redraw();
}

// With a bound variable, that variable is the one source of the state and on_ is not used.
bool Switch::is_on() const { return options_.variable != nullptr ? options_.variable->get() : on_; }

// Writing a bound variable already redraws through its trace; the redraw() here serves the switch
// without one. The command runs last, so it finds the new state in is_on(). Being disabled stops
// clicks and keys, while a write to the variable by other code still moves the knob.
void Switch::toggle() {
  if (state_ == "disabled") return;
  const bool next = !is_on();
  if (options_.variable != nullptr) {
    options_.variable->set(next);
  } else {
    on_ = next;
  }
  redraw();
  if (options_.command) options_.command();
}

void Switch::redraw() {
  tk::Interp& in = interp();
  const int w = window().scaled(kSwitchWidth), h = window().scaled(kSwitchHeight);
  const bool on = is_on();
  // The picture is opaque, so the pixels outside the pill take the canvas's own background to
  // blend in with it.
  draw::Canvas c(w, h, draw::parse_color(in.call({path_, "cget", "-background"})));
  const std::string track = on ? detail::pick(options_.progress_color, theme().switch_progress)
                               : shown(theme().switch_track);
  c.round_rect(0, 0, w, h, h / 2.0, draw::parse_color(track));
  // The inset keeps a rim of track around the knob. For a 36 by 18 pill it is 2.52 and the radius
  // 6.48, so the knob's centre sits at 9 when off and at 27 when on.
  const double inset = std::max(2.0, h * 0.14);
  const double r = h / 2.0 - inset;
  const double cx = on ? w - inset - r : inset + r;
  c.circle(cx, h / 2.0, r, draw::parse_color(knob_color()));
  c.put(in, image_);
  in.call({path_, "itemconfigure", "label", "-fill",
           state_ == "disabled" ? shown(theme().text_disabled) : shown(theme().text)});
}

// ---------------------------------------------------------------- ComboBox

ComboBox::ComboBox(MainWindow& window, Widget* parent, ComboBoxOptions options)
    : Widget(window, parent, "combo"), options_(std::move(options)) {
  tk::Interp& in = interp();
  // A rounded field drawn on a canvas, with a flat ttk::combobox inside it.
  in.call({"canvas", path_, "-background", detail::background_of(in, parent_inner_path_), "-borderwidth", "0",
           "-highlightthickness", "0", "-width", std::to_string(window.scaled(options_.width)), "-height",
           std::to_string(window.scaled(kComboHeight))});
  // Without this, packing the inner combo box would resize the canvas to fit it and the requested
  // width and height would be lost.
  in.call({"pack", "propagate", path_, "0"});
  combo_ = path_ + ".cb";
  const std::string font = detail::font_spec(window, options_.font);
  in.call({"ttk::combobox", combo_, "-style", "Pellamor.TCombobox", "-font", font, "-values",
           detail::make_list(in, options_.values), "-takefocus", "1"});
  const int radius = window.scaled(options_.corner_radius);
  // The flat inner widget is kept clear of the rounded corners: at 96 DPI a radius of 12 gives a
  // side inset of 6, while a radius of 6 gives the minimum of 4.
  const int inset_x = std::max(window.scaled(4), radius / 2), inset_y = std::max(2, window.scaled(3));
  in.call({"pack", combo_, "-fill", "both", "-expand", "1", "-padx", std::to_string(inset_x), "-pady",
           std::to_string(inset_y)});
  // Asking for entry 0 of an empty list is an error in Tk, so an empty combo box starts with
  // nothing chosen.
  if (!options_.values.empty()) in.call({combo_, "current", "0"});
  // The drop-down list in the combo box's font (the colours come from the option database).
  // Swallowed on purpose: the popdown is ttk's own inner widget; if its shape
  // ever differs, the list keeps Tk's default font and still works.
  in.call({"catch", "[ttk::combobox::PopdownWindow " + combo_ + "].f.l configure -font " +
                        detail::make_list(in, {font})});
  // Tk puts the new width and height in place of %w and %h, and they arrive as the callback's two
  // arguments, so the field is redrawn at the size it was really given.
  in.call({"bind", path_, "<Configure>", command([this](const std::vector<std::string>& a) {
             redraw(std::stoi(a.at(0)), std::stoi(a.at(1)));
             return std::string();
           }) + " %w %h"});
  auto [w, h] = shown_size(in, path_);
  redraw(w, h);
}

void ComboBox::redraw(int width, int height) {
  tk::Interp& in = interp();
  draw::ShapeLook look;
  look.radius = window().scaled(options_.corner_radius);
  // The border stays at least one pixel wide, whatever the scaling.
  look.border = std::max(1, window().scaled(1));
  look.border_color = draw::parse_color(shown(theme().border));
  look.fill = draw::parse_color(shown(theme().combo_bg));
  look.background = draw::parse_color(in.call({path_, "cget", "-background"}));
  draw::show_rounded(in, path_, "shape", width, height, look);
}

// This replaces the list alone; the text now in the field stays, even if the new list lacks it.
void ComboBox::set_values(const std::vector<std::string>& values) {
  interp().call({combo_, "configure", "-values", detail::make_list(interp(), values)});
}

// Read back from the widget, since options_.values keeps the list given at construction and
// set_values() does not update it.
std::vector<std::string> ComboBox::values() const {
  return detail::split_list(interp(), interp().call({combo_, "cget", "-values"}));
}

void ComboBox::set(const std::string& text) { interp().call({combo_, "set", text}); }

std::string ComboBox::get() const { return interp().call({combo_, "get"}); }

void ComboBox::set_state(const std::string& state) {
  interp().call({combo_, "configure", "-state", state});
  // Recorded after the call, so state_ keeps its old value if Tk raises an error.
  state_ = state;
}

std::string ComboBox::state() const { return interp().call({combo_, "cget", "-state"}); }

// ---------------------------------------------------------------- Slider

Slider::Slider(MainWindow& window, Widget* parent, SliderOptions options)
    : KnobControl(window, parent, "slider", options.button_color, options.button_hover_color, &Theme::slider_knob,
                  &Theme::slider_knob_hover),
      options_(std::move(options)) {
  tk::Interp& in = interp();
  in.call({"canvas", path_, "-background", detail::background_of(in, parent_inner_path_), "-borderwidth", "0",
           "-highlightthickness", "0", "-width", std::to_string(window.scaled(options_.width)), "-height",
           std::to_string(window.scaled(kSliderHeight)), "-cursor", "hand2"});
  // The image is pinned to the top left corner because redraw() paints a picture as large as the
  // whole canvas.
  show_image("0", "0", "nw");
  // The start position: the bound variable's value, else the middle.
  if (options_.double_variable != nullptr) {
    // When both variables are bound, the double one decides the position, here and in the trace
    // below.
    value_ = options_.double_variable->get();
  } else if (options_.int_variable != nullptr) {
    value_ = options_.int_variable->get();
  } else {
    value_ = (options_.from + options_.to) / 2;
  }
  // The start value is snapped for display but not written back, so building a slider leaves its
  // variable as it was.
  value_ = snap(value_);
  const std::string click = command([this](const std::vector<std::string>& a) {
    if (state_ == "disabled") return std::string();
    const int w = shown_size(interp(), path_).first;
    // The knob's centre travels from r to w - r, as in redraw(), so it lands under the pointer. At
    // width 200 and r = 8 the span is 184, and x = 100 gives 92 / 184 = 0.5. Positions beyond the
    // ends fall outside 0..1 and click_at() clamps them; the minimum span of 1 avoids a division
    // by zero.
    const double r = this->window().scaled(kSliderHeight) / 2.0;
    const double span = std::max(1.0, w - 2 * r);
    click_at((std::stod(a.at(0)) - r) / span);
    return std::string();
  });
  in.call({"bind", path_, "<ButtonPress-1>", click + " %x"});
  // Dragging runs the same callback as the press, so the knob follows the pointer.
  in.call({"bind", path_, "<B1-Motion>", click + " %x"});
  in.call({"bind", path_, "<Configure>", command([this](const std::vector<std::string>&) {
             redraw();
             return std::string();
           })});
  const std::string* var = options_.double_variable != nullptr ? &options_.double_variable->name()
                           : options_.int_variable != nullptr  ? &options_.int_variable->name()
                                                               : nullptr;
  if (var != nullptr) {
    // The knob follows its variable whoever writes it.
    follow_variable(*var, [this] {
      // Skips the slider's own writes. An int variable would otherwise hand back a rounded number:
      // 2.4 is stored as 2, and the knob would jump there.
      if (storing_) return;
      // A value written from outside is held to the range but not snapped to a step. The min and
      // max are there because from may be larger than to.
      value_ = std::clamp(options_.double_variable != nullptr ? options_.double_variable->get()
                                                              : static_cast<double>(options_.int_variable->get()),
                          std::min(options_.from, options_.to), std::max(options_.from, options_.to));
      redraw();
    });
  }
  redraw();
}

// Clamps to the range, then rounds to the nearest of number_of_steps equal steps counted from
// from. With 0 to 10 in 4 steps, 6 becomes 0.6 * 4 = 2.4, so step 2, which is 5. A reversed range
// works too, as the fraction's two negative differences cancel. No steps, or from equal to to,
// leaves just the clamp.
double Slider::snap(double value) const {
  const double lo = std::min(options_.from, options_.to), hi = std::max(options_.from, options_.to);
  value = std::clamp(value, lo, hi);
  if (options_.number_of_steps > 0 && options_.to != options_.from) {
    const double f = (value - options_.from) / (options_.to - options_.from);
    const double step = std::round(f * options_.number_of_steps) / options_.number_of_steps;
    // Clamped again because the arithmetic may land a hair outside the range.
    value = std::clamp(options_.from + step * (options_.to - options_.from), lo, hi);
  }
  return value;
}

// Raises storing_ while the variables are written, so the slider's own trace stays quiet. The flag
// must also drop when a write throws, or later writes from outside would be ignored.
void Slider::store(double value) {
  storing_ = true;
  try {
    if (options_.double_variable != nullptr) options_.double_variable->set(value);
    if (options_.int_variable != nullptr) options_.int_variable->set(static_cast<int>(std::lround(value)));
  } catch (...) {
    storing_ = false;
    throw;
  }
  storing_ = false;
}

// value_ is updated first, so traces and the command that run from here see the new position in
// get(). The command runs on each press or drag event, even when snapping gives the same value as
// before.
void Slider::click_at(double fraction) {
  fraction = std::clamp(fraction, 0.0, 1.0);
  value_ = snap(options_.from + fraction * (options_.to - options_.from));
  redraw();
  store(value_);
  if (options_.command) options_.command(value_);
}

double Slider::get() const { return value_; }

// Moves the knob and writes the variable like a click, but does not run the command, so code can
// position the slider without triggering its own handler.
void Slider::set(double value) {
  value_ = snap(value);
  store(value_);
  redraw();
}

void Slider::redraw() {
  tk::Interp& in = interp();
  auto [w, h] = shown_size(in, path_);
  draw::Canvas c(w, h, draw::parse_color(in.call({path_, "cget", "-background"})));
  const double r = std::min(h, window().scaled(kSliderHeight)) / 2.0;
  const double track = window().scaled(kSliderTrack);
  const double cy = h / 2.0;
  const double span = options_.to != options_.from ? (value_ - options_.from) / (options_.to - options_.from) : 0.0;
  // For 25 in a range of 0 to 100, at width 200 and r = 8, the centre is 8 + 0.25 * 184 = 54. An
  // empty range puts the knob at the left end.
  const double cx = r + std::clamp(span, 0.0, 1.0) * std::max(0.0, w - 2 * r);
  c.round_rect(0, cy - track / 2, w, cy + track / 2, track / 2, draw::parse_color(shown(theme().slider_track)));
  // The progress bar is painted over the track and ends at the knob's centre, where the knob,
  // drawn last, covers its end.
  c.round_rect(0, cy - track / 2, cx, cy + track / 2, track / 2, draw::parse_color(shown(theme().slider_progress)));
  c.circle(cx, cy, r, draw::parse_color(knob_color()));
  c.put(in, image_);
}

}  // namespace pellamor::ui
