// The widget base, frames, labels, buttons and the Tcl variables.
#include "platform/ui_widgets.h"

#include <tcl.h>

#include <algorithm>
#include <cmath>

#include "platform/ui_draw.h"
#include "platform/ui_rounded.h"
#include "platform/ui_support.h"

namespace pellamor::ui {
namespace {

// One counter for all kinds of widget and all windows, so a path is not reused even after its
// widget is gone.
unsigned long g_next_widget = 0;

// A two-element Tcl list, which Tk reads as separate padding before and after the widget; numbers
// need no quoting.
std::string pad_list(const MainWindow& w, const Pad& p) {
  return std::to_string(w.scaled(p.before)) + " " + std::to_string(w.scaled(p.after));
}

// How far children stay inside a rounded shape so its corners show.
int corner_inset(int radius_px, int border_px) {
  // A square corner set in by d on both sides meets an arc of radius r at d = r(1 - 1/√2), about
  // 0.29 r, so 0.3 r rounded up just clears it. Radius 10 and border 2 give max(2, 3) = 3.
  return std::max(border_px, static_cast<int>(std::ceil(radius_px * 0.3)));
}

}  // namespace

// ---------------------------------------------------------------- Widget

Widget::Widget(MainWindow& window, Widget* parent, const std::string& stem)
    : parent_inner_path_(parent != nullptr ? parent->inner_path() : std::string(".")), window_(&window) {
  // The root's path is itself a dot, so it is dropped here; otherwise a top-level child would be
  // named "..frame1" instead of ".frame1".
  path_ = (parent_inner_path_ == "." ? std::string() : parent_inner_path_) + "." + stem + std::to_string(++g_next_widget);
  // Done in the base so that the styles exist before a derived constructor creates its Tk widget.
  detail::ensure_styles(window);
}

Widget::~Widget() {
  // The callbacks capture this, so their Tcl commands must go before the object does. The Tk
  // window itself is not destroyed here.
  for (const auto& name : commands_) interp().delete_command(name);
}

// Registers fn under a fresh Tcl name and remembers it for the destructor. Bindings append their %
// fields to the returned name, and these arrive as the callback's arguments.
std::string Widget::command(tk::CommandFn fn) {
  std::string name = interp().unique_command_name("w");
  interp().create_command(name, std::move(fn));
  commands_.push_back(name);
  return name;
}

// Placement concerns the outer window, path_; children and their grid weights belong to
// inner_path(), which may be a frame inside it.
void Widget::pack(const PackOptions& o) {
  interp().call({"pack", path_, "-side", o.side, "-fill", o.fill, "-expand", o.expand ? "1" : "0", "-padx",
                 pad_list(*window_, o.padx), "-pady", pad_list(*window_, o.pady)});
}

void Widget::grid(const GridOptions& o) {
  interp().call({"grid", path_, "-row", std::to_string(o.row), "-column", std::to_string(o.column), "-sticky",
                 o.sticky, "-padx", pad_list(*window_, o.padx), "-pady", pad_list(*window_, o.pady)});
}

void Widget::grid_columnconfigure(int column, int weight) {
  interp().call({"grid", "columnconfigure", inner_path(), std::to_string(column), "-weight", std::to_string(weight)});
}

void Widget::grid_rowconfigure(int row, int weight) {
  interp().call({"grid", "rowconfigure", inner_path(), std::to_string(row), "-weight", std::to_string(weight)});
}

void Widget::pack_propagate(bool on) {
  // A rounded widget's inner frame is packed into its outer window: the outer
  // one is what keeps its size.
  interp().call({"pack", "propagate", path_, on ? "1" : "0"});
}

void Widget::grid_propagate(bool on) {
  // A rounded widget's outer window holds its inner frame by pack, so grid propagation would have
  // no effect there. Only when both paths are the same are the children gridded directly in this
  // window.
  if (inner_path() != path_) {
    interp().call({"pack", "propagate", path_, on ? "1" : "0"});
  } else {
    interp().call({"grid", "propagate", path_, on ? "1" : "0"});
  }
}

// Only records the word and tells Tk nothing; Button's version also changes the cursor and
// redraws.
void Widget::set_state(const std::string& state) { state_ = state; }

std::string Widget::state() const { return state_; }

bool Widget::exists() const {
  try {
    return interp().call({"winfo", "exists", path_}) == "1";
  } catch (const tk::TclError&) {
    return false;  // Tk is gone with the window: nothing of it exists
  }
}

// ---------------------------------------------------------------- Frame

Frame::Frame(MainWindow& window, Widget* parent, FrameOptions options)
    : Widget(window, parent, "frame"), options_(std::move(options)) {
  tk::Interp& in = interp();
  const std::string parent_bg = detail::background_of(in, parent_inner_path_);
  // A negative radius means the default of 6, scaled like any other. redraw() repeats this rule,
  // and the two must agree or the inset will not match the drawn corners.
  const int radius = window.scaled(options_.corner_radius < 0 ? 6 : options_.corner_radius);
  const int border = window.scaled(options_.border_width);
  const std::string w = std::to_string(window.scaled(options_.width));
  const std::string h = std::to_string(window.scaled(options_.height));
  if (!options_.fg_color) {
    // Transparency is imitated by copying the parent's colour once; a later change of the parent's
    // background is not followed.
    background_ = parent_bg;
  } else {
    background_ = shown(*options_.fg_color);
  }
  // Without a fill colour the radius and border options have no effect.
  if (!options_.fg_color || (radius == 0 && border == 0)) {
    // Transparent or square: one plain frame in its colour.
    in.call({"frame", path_, "-background", background_, "-borderwidth", "0", "-highlightthickness", "0", "-width", w,
             "-height", h});
    inner_ = path_;
    return;
  }
  // Rounded: a canvas shows the anti-aliased shape; the inner frame in the
  // same colour holds the children, inset so the corners stay visible.
  in.call({"canvas", path_, "-background", parent_bg, "-borderwidth", "0", "-highlightthickness", "0", "-width", w,
           "-height", h});
  inner_ = path_ + ".inner";
  const std::string inset = std::to_string(corner_inset(radius, border));
  in.call({"frame", inner_, "-background", background_, "-borderwidth", "0", "-highlightthickness", "0"});
  in.call({"pack", inner_, "-fill", "both", "-expand", "1", "-padx", inset, "-pady", inset});
  // Nothing is drawn in the constructor: the first <Configure> brings the real size, and each
  // later resize draws the shape again.
  const std::string redraw_cmd = command([this](const std::vector<std::string>& a) {
    redraw(std::stoi(a.at(0)), std::stoi(a.at(1)));
    return std::string();
  });
  in.call({"bind", path_, "<Configure>", redraw_cmd + " %w %h"});
}

void Frame::redraw(int width, int height) {
  tk::Interp& in = interp();
  draw::ShapeLook look;
  look.radius = window().scaled(options_.corner_radius < 0 ? 6 : options_.corner_radius);
  look.border = window().scaled(options_.border_width);
  look.border_color = draw::parse_color(shown(theme().border));
  look.fill = draw::parse_color(background_);
  // The canvas was given the parent's colour, so its own background is what belongs outside the
  // rounded corners.
  look.background = draw::parse_color(detail::background_of(in, path_));
  draw::show_rounded(in, path_, "shape", width, height, look);
}

// ---------------------------------------------------------------- Label

Label::Label(MainWindow& window, Widget* parent, LabelOptions options)
    : Widget(window, parent, "label"), options_(std::move(options)) {
  tk::Interp& in = interp();
  std::vector<std::string> words{"label", path_, "-text", options_.text, "-font",
                                 detail::font_spec(window, options_.font), "-foreground",
                                 detail::pick(options_.text_color, theme().text), "-background",
                                 detail::background_of(in, parent_inner_path_), "-borderwidth", "0",
                                 "-highlightthickness", "0", "-padx", "0", "-pady", "0"};
  // With a width of 0 or less the option is left out and the label fits its text.
  if (options_.width > 0) {
    // A blank image makes Tk read -width as pixels instead of characters.
    in.eval("if {[lsearch -exact [image names] ::pel::blank] < 0} {"
            " image create photo ::pel::blank -width 1 -height 1 }");
    // Without -compound the image would replace the text; center draws the text over it.
    words.insert(words.end(), {"-image", "::pel::blank", "-compound", "center", "-width",
                               std::to_string(window.scaled(options_.width))});
  }
  in.call(words);
}

void Label::set_text(const std::string& text) { interp().call({path_, "configure", "-text", text}); }

std::string Label::text() const { return interp().call({path_, "cget", "-text"}); }

// The pair is resolved for the current appearance now, and text_color() returns that single
// colour.
void Label::set_text_color(const ColorPair& color) {
  interp().call({path_, "configure", "-foreground", shown(color)});
}

std::string Label::text_color() const { return interp().call({path_, "cget", "-foreground"}); }

std::string Label::background() const { return interp().call({path_, "cget", "-background"}); }

// ---------------------------------------------------------------- Button

Button::Button(MainWindow& window, Widget* parent, ButtonOptions options)
    : Widget(window, parent, "button"), options_(std::move(options)) {
  tk::Interp& in = interp();
  const std::string font = detail::font_spec(window, options_.font);
  const int text_width = std::stoi(in.call({"font", "measure", font, options_.text}));
  // The button grows to hold its text: with scaled(12) at 12, a text of 100 pixels and a width
  // option of 80 give max(80, 124) = 124.
  const int width = std::max(window.scaled(options_.width), text_width + 2 * window.scaled(12));
  const int height = std::max(window.scaled(options_.height), std::stoi(in.call({"font", "metrics", font, "-linespace"})));
  in.call({"canvas", path_, "-background", detail::background_of(in, parent_inner_path_), "-borderwidth", "0",
           "-highlightthickness", "0", "-width", std::to_string(width), "-height", std::to_string(height),
           "-cursor", "hand2"});
  // Its own tag keeps the text out of "shape", which each redraw replaces beneath it. It must
  // exist before the first redraw(), which positions and colours it.
  in.call({path_, "create", "text", std::to_string(width / 2), std::to_string(height / 2), "-text", options_.text,
           "-font", font, "-fill", detail::pick(std::nullopt, theme().button_text), "-tags", "label"});

  // Makes a separate command for each look. A disabled button keeps its look but is still redrawn.
  auto on = [this](Look look) {
    return command([this, look](const std::vector<std::string>&) {
      if (state_ != "disabled") look_ = look;
      redraw();
      return std::string();
    });
  };
  // <Configure> keeps whatever look the pointer gave; redraw() reads the size.
  in.call({"bind", path_, "<Configure>", command([this](const std::vector<std::string>&) {
             redraw();
             return std::string();
           })});
  in.call({"bind", path_, "<Enter>", on(Look::hover)});
  in.call({"bind", path_, "<Leave>", on(Look::normal)});
  in.call({"bind", path_, "<ButtonPress-1>", on(Look::pressed)});
  in.call({"bind", path_, "<ButtonRelease-1>",
           command([this](const std::vector<std::string>& a) {
             // Read before look_ is overwritten below. An <Enter> or <Leave> since the press has
             // already replaced the pressed look, and then the release does not count as a click.
             const bool was_pressed = look_ == Look::pressed;
             const int x = std::stoi(a.at(0)), y = std::stoi(a.at(1));
             const int w = std::stoi(interp().call({"winfo", "width", path_}));
             const int h = std::stoi(interp().call({"winfo", "height", path_}));
             // Tk reports the release to the window that was pressed, with coordinates relative to
             // it, so they can be negative or past the edge. A width of 40 accepts x from 0 to 39.
             const bool inside = x >= 0 && y >= 0 && x < w && y < h;
             if (state_ != "disabled") look_ = inside ? Look::hover : Look::normal;
             redraw();
             // Comes last, so the button already shows its released look while the callback runs.
             if (was_pressed && inside) invoke();
             return std::string();
           }) + " %x %y"});
  redraw();
}

// Does not look at state_: set_state puts a disabled button back to the normal look, so only its
// text colour and cursor differ.
std::string Button::current_color() const {
  const std::string& fg = detail::pick(options_.fg_color, theme().button);
  const std::string& hover = options_.hover_color ? shown(*options_.hover_color) : shown(theme().button_hover);
  switch (look_) {
    case Look::hover:
      return hover;
    case Look::pressed:
      // The pressed colour is derived from the hover colour, so a custom hover colour carries over
      // to it.
      return draw::to_hex(draw::darker(draw::parse_color(hover), 0.15));
    case Look::normal:
      break;
  }
  return fg;
}

void Button::redraw() {
  tk::Interp& in = interp();
  int w = std::stoi(in.call({"winfo", "width", path_}));
  int h = std::stoi(in.call({"winfo", "height", path_}));
  if (w <= 1 || h <= 1) {  // not laid out yet: the size it asks for
    w = std::stoi(in.call({"winfo", "reqwidth", path_}));
    h = std::stoi(in.call({"winfo", "reqheight", path_}));
  }
  draw::ShapeLook look;
  look.radius = window().scaled(options_.corner_radius);
  look.fill = draw::parse_color(current_color());
  look.background = draw::parse_color(in.call({path_, "cget", "-background"}));
  draw::show_rounded(in, path_, "shape", w, h, look);
  // Canvas text is centred on its point by default; dividing by 2.0 keeps the half pixel, so a
  // width of 85 gives 42.5.
  in.call({path_, "coords", "label", std::to_string(w / 2.0), std::to_string(h / 2.0)});
  in.call({path_, "itemconfigure", "label", "-fill",
           state_ == "disabled" ? shown(theme().text_disabled) : shown(theme().button_text)});
}

void Button::invoke() {
  // Checked here as well as in the bindings, since code can call this directly; calling an empty
  // std::function would throw.
  if (state_ == "disabled" || !options_.command) return;
  options_.command();
}

void Button::set_state(const std::string& state) {
  state_ = state;
  // Also forgets a press in progress, so releasing the mouse after the button was disabled runs
  // nothing.
  if (state_ == "disabled") look_ = Look::normal;
  // An empty cursor makes Tk show the parent's.
  interp().call({path_, "configure", "-cursor", state_ == "disabled" ? "" : "hand2"});
  redraw();
}

// ---------------------------------------------------------------- variables

namespace {

// Must follow the failed call directly, because the next Tcl call may overwrite the interpreter's
// result.
[[noreturn]] void throw_result(Tcl_Interp* interp) { throw tk::TclError(Tcl_GetStringResult(interp)); }

// Takes a fresh object with no references. Holding one across the call means the object is freed
// here if Tcl refuses it and otherwise lives on in the variable.
void write_variable(MainWindow& window, const std::string& name, Tcl_Obj* value) {
  Tcl_IncrRefCount(value);
  Tcl_Obj* done = Tcl_SetVar2Ex(window.interp().raw(), name.c_str(), nullptr, value, TCL_GLOBAL_ONLY | TCL_LEAVE_ERR_MSG);
  Tcl_DecrRefCount(value);
  if (done == nullptr) throw_result(window.interp().raw());
}

// The object returned still belongs to the variable: convert it at once, and neither keep nor
// release it.
Tcl_Obj* read_variable(MainWindow& window, const std::string& name) {
  Tcl_Obj* v = Tcl_GetVar2Ex(window.interp().raw(), name.c_str(), nullptr, TCL_GLOBAL_ONLY | TCL_LEAVE_ERR_MSG);
  if (v == nullptr) throw_result(window.interp().raw());
  return v;
}

Tcl_Obj* new_obj(bool value) { return Tcl_NewBooleanObj(value); }
Tcl_Obj* new_obj(double value) { return Tcl_NewDoubleObj(value); }
Tcl_Obj* new_obj(int value) { return Tcl_NewIntObj(value); }

// Has no general body, so a new value type needs its own specialisation.
template <class T>
T from_obj(Tcl_Interp* interp, Tcl_Obj* v);

template <>
bool from_obj<bool>(Tcl_Interp* interp, Tcl_Obj* v) {
  // Tcl also accepts words such as "yes", "off" and "true" here, and treats numbers other than 0
  // as true.
  int b = 0;
  if (Tcl_GetBooleanFromObj(interp, v, &b) != TCL_OK) throw_result(interp);
  return b != 0;
}

template <>
double from_obj<double>(Tcl_Interp* interp, Tcl_Obj* v) {
  double d = 0;
  if (Tcl_GetDoubleFromObj(interp, v, &d) != TCL_OK) throw_result(interp);
  return d;
}

template <>
int from_obj<int>(Tcl_Interp* interp, Tcl_Obj* v) {
  // Passing no interpreter keeps this first try from leaving an error message; if the text is no
  // number at all, the double conversion reports it. The cast cuts towards zero: "12.7" gives 12
  // and "-3.9" gives -3.
  int i = 0;
  if (Tcl_GetIntFromObj(nullptr, v, &i) == TCL_OK) return i;
  // A number written with a fraction ("12.0") reads as its whole part.
  return static_cast<int>(from_obj<double>(interp, v));
}

}  // namespace

// The variable is written at once, so get() finds it even before a widget uses it. Only a pointer
// to the window is kept, so the window must outlive the Var.
template <class T>
Var<T>::Var(MainWindow& window, T value) : window_(&window), name_(window.interp().unique_command_name("var")) {
  set(value);
}

template <class T>
T Var<T>::get() const {
  // Read from Tcl each time, as a linked widget may have changed the variable.
  return from_obj<T>(window_->interp().raw(), read_variable(*window_, name_));
}

template <class T>
void Var<T>::set(T value) {
  write_variable(*window_, name_, new_obj(value));
}

// The member bodies are visible only in this file, so each type in use must be instantiated here.
// Another type also needs a new_obj overload and a from_obj specialisation.
template class Var<bool>;
template class Var<double>;
template class Var<int>;

}  // namespace pellamor::ui
