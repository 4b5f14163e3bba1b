// The themed widget layer over Tk: rounded frames, labels, hover buttons, a
// switch, read-only-capable combo boxes, sliders, word-wrapping text boxes
// with scrollbars, Tk paned windows, and boolean/float/integer variables.
// Colours are (light, dark) pairs; the current appearance's member is shown.
// Sizes, paddings, corner radii and font sizes are pixels at 96 DPI, scaled by
// the display's DPI / 96 (paned-window sash widths and minimum sizes are not).
// Font families are resolved to the closest installed family; each widget
// keeps the family it was asked for, for tests and for the look.
//
// Only the GUI thread may use any of this. Widgets are owned by their C++
// object's creator; the Tk widget lives until the window is destroyed.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/ui_theme.h"
#include "platform/ui_window.h"

namespace pellamor::ui {

struct Font {
  std::string family{};  // as asked for, e.g. "Segoe UI"
  int size = 13;         // character height in pixels at 96 DPI
  bool bold = false;
};

// The installed family that stands in for `family` ("Segoe UI", "Consolas",
// "Arial" and anything else), chosen from Tk's `font families`.
std::string resolve_family(MainWindow& window, const std::string& family);

// A padding: one amount for both sides, or (before, after).
struct Pad {
  int before = 0, after = 0;
  Pad(int both = 0) : before(both), after(both) {}  // NOLINT
  Pad(int b, int a) : before(b), after(a) {}
};

struct PackOptions {
  std::string side = "top";  // top, left, right, bottom
  std::string fill = "none"; // none, x, y, both
  bool expand = false;
  Pad padx{}, pady{};
};

struct GridOptions {
  int row = 0, column = 0;
  std::string sticky{};
  Pad padx{}, pady{};
};

class Widget {
 public:
  // Deletes the widget's callback commands (the Tk widget itself stays until
  // the window is destroyed; it no longer calls into this object).
  virtual ~Widget();
  Widget(const Widget&) = delete;
  Widget& operator=(const Widget&) = delete;

  const std::string& path() const { return path_; }
  MainWindow& window() const { return *window_; }
  // The Tk widget other widgets are placed in (for a rounded frame: its inner frame).
  virtual const std::string& inner_path() const { return path_; }

  void pack(const PackOptions& options = {});
  void grid(const GridOptions& options);
  void grid_columnconfigure(int column, int weight);
  void grid_rowconfigure(int row, int weight);
  // Keeps the widget's own size whatever its content asks for.
  void pack_propagate(bool on);
  void grid_propagate(bool on);
  // "normal", "disabled" or (combo boxes) "readonly"; text boxes take normal/disabled.
  virtual void set_state(const std::string& state);
  virtual std::string state() const;
  bool exists() const;

 protected:
  // parent null = the root window.
  Widget(MainWindow& window, Widget* parent, const std::string& stem);
  // Registers fn as a fresh Tcl command owned by this widget; returns its name.
  std::string command(tk::CommandFn fn);
  tk::Interp& interp() const { return window_->interp(); }
  std::vector<std::string> commands_;
  std::string parent_inner_path_;
  MainWindow* window_;
  std::string path_;
  std::string state_ = "normal";
};

struct FrameOptions {
  int height = 0;                      // 0: as the content asks
  int width = 0;
  int corner_radius = -1;              // -1: the theme's default (6)
  std::optional<ColorPair> fg_color{};   // nullopt: transparent (shows the parent's colour)
  int border_width = 0;
};
class Frame : public Widget {
 public:
  Frame(MainWindow& window, Widget* parent, FrameOptions options);
  const std::string& inner_path() const override { return inner_; }
  // The colour shown behind children (the frame's own or, when transparent, the parent's).
  const std::string& background() const { return background_; }
  const FrameOptions& options() const { return options_; }

 private:
  void redraw(int width, int height);
  FrameOptions options_;
  std::string inner_;
  std::string background_;
};

struct LabelOptions {
  std::string text{};
  Font font{};
  std::optional<ColorPair> text_color{};  // nullopt: the theme's text colour
  int width = 0;                        // pixels at 96 DPI; 0 = natural
};
class Label : public Widget {
 public:
  Label(MainWindow& window, Widget* parent, LabelOptions options);
  void set_text(const std::string& text);
  std::string text() const;
  void set_text_color(const ColorPair& color);
  std::string text_color() const;  // the colour shown
  const Font& font() const { return options_.font; }
  // The colour behind the text (the parent's).
  std::string background() const;

 private:
  LabelOptions options_;
};

struct ButtonOptions {
  std::string text{};
  std::function<void()> command{};
  int height = 28;
  int width = 140;                     // the theme's default width
  int corner_radius = 6;
  Font font{};
  std::optional<ColorPair> fg_color{};   // nullopt: the theme's button colour
  std::optional<ColorPair> hover_color{};
};
class Button : public Widget {
 public:
  Button(MainWindow& window, Widget* parent, ButtonOptions options);
  // Runs the command as a click does (nothing when disabled).
  void invoke();
  std::string text() const { return options_.text; }
  const ButtonOptions& options() const { return options_; }
  // The colour shown now (the hover colour while the pointer is over it).
  std::string current_color() const;
  void set_state(const std::string& state) override;
  // The Tk widget that takes clicks and <Enter>/<Leave> (for synthetic events).
  const std::string& click_path() const { return path_; }

 private:
  enum class Look { normal, hover, pressed };
  void redraw();
  ButtonOptions options_;
  Look look_ = Look::normal;
};

// A global Tcl variable of one type (bool, double or int) bound to controls;
// the window owns the variable, which lives as long as the interpreter.
// get() throws tk::TclError when the variable no longer holds a value of the
// type (an IntVar reads "12.0" as 12: the whole part of a number).
template <class T>
class Var {
 public:
  Var(MainWindow& window, T value);
  T get() const;
  void set(T value);
  const std::string& name() const { return name_; }
 private:
  MainWindow* window_;
  std::string name_;
};
extern template class Var<bool>;
extern template class Var<double>;
extern template class Var<int>;
using BoolVar = Var<bool>;
using DoubleVar = Var<double>;
using IntVar = Var<int>;

struct TextBoxOptions {
  int corner_radius = 6;
  Font font{};
  std::string wrap = "char";          // "word", "char" (Tk's default) or "none"
  std::optional<ColorPair> fg_color{};  // nullopt: the theme's entry colour
  int border_width = 0;
  int height = 200;                   // pixels at 96 DPI (the box grows when packed to fill)
  // Undo steps kept for the user's edits (Tk's -maxundo): 0 keeps no undo
  // history at all, as a view that only the program fills should.
  int undo_steps = 0;
};

// Long lines stay cheap to show: Tk lays out a line chunk by chunk and scans
// each stored run of text to its end per screen row, so a line kept as one
// 64 KiB run costs seconds to draw. insert_end therefore stores text in runs of
// at most kRunBytes, each boundary marked by the option-less tag kRunTag; the
// text itself, its line numbering and its look are unchanged.
class TextBox : public Widget {
 public:
  static constexpr std::size_t kRunBytes = 1024;
  static constexpr const char* kRunTag = "pel_run";

  TextBox(MainWindow& window, Widget* parent, TextBoxOptions options);
  // The whole text, without Tk's own final line break.
  std::string get_all() const;
  // Appends text (UTF-8) after everything else, in runs of at most kRunBytes.
  void insert_end(const std::string& text);
  void delete_all();
  // Deletes from the start of line `from` to the start of line `to` (1-based, as the view numbers them).
  void delete_lines(int from, int to);
  // Line count as the view numbers them: line breaks + 1.
  int line_count() const;
  // The first line of the text.
  std::string first_line() const;
  // Scrolls so that the end of the text is visible, by moving the view to its
  // bottom ("see end" is quadratic in the length of a wrapped last line).
  void see_end();
  void set_font(const Font& font);
  const Font& font() const { return options_.font; }
  // The Tk text widget itself (for tests and scrolling).
  const std::string& text_path() const { return text_; }
  // Its scroll bar, shown (packed) only while the text does not fit.
  const std::string& scrollbar_path() const { return scrollbar_; }
  void set_state(const std::string& state) override;
  std::string background() const;

 private:
  void redraw(int width, int height);
  TextBoxOptions options_;
  std::string text_;
  std::string scrollbar_;
  std::string canvas_;
  std::string background_;
  // The run of text that the last line ends with: its length in bytes and
  // whether it carries kRunTag (the next run takes the other state).
  std::size_t tail_run_bytes_ = 0;
  bool tail_run_tagged_ = false;
};

// What the switch and the slider share: a canvas that shows one drawn image
// and takes clicks, a knob shown in its hover colour while the pointer is over
// the enabled control, a state that greys it, and a trace on the bound Tcl
// variable that keeps it in step with whoever writes it.
class KnobControl : public Widget {
 public:
  // The Tk canvas that takes clicks and pointer events (for synthetic events).
  const std::string& click_path() const { return path_; }
  // The knob colour shown now (the hover colour while the pointer is over it).
  std::string knob_color() const;
  void set_state(const std::string& state) override;
  // Removes the variable trace (the variable may already be gone).
  ~KnobControl() override;

 protected:
  // knob / knob_hover: the caller's colours, each falling back to the named
  // member of the current theme.
  KnobControl(MainWindow& window, Widget* parent, const std::string& stem, std::optional<ColorPair> knob,
              std::optional<ColorPair> knob_hover, ColorPair Theme::*theme_knob, ColorPair Theme::*theme_knob_hover);
  // Makes the image the canvas shows (call once the canvas exists) and binds
  // <Enter>/<Leave> to the hover look.
  void show_image(const std::string& x, const std::string& y, const std::string& anchor);
  // Runs on_write whenever the variable is written, while the widget exists.
  void follow_variable(const std::string& variable_name, std::function<void()> on_write);
  virtual void redraw() = 0;
  std::string image_;

 private:
  std::optional<ColorPair> knob_, knob_hover_;
  ColorPair Theme::*theme_knob_;
  ColorPair Theme::*theme_knob_hover_;
  std::string trace_;
  std::string variable_name_;  // kept so the trace can go even after the variable
  bool hover_ = false;
};

struct SwitchOptions {
  std::string text{};
  BoolVar* variable = nullptr;
  std::function<void()> command{};
  Font font{};
  std::optional<ColorPair> progress_color{};  // track colour when on
  std::optional<ColorPair> button_color{};    // knob
  std::optional<ColorPair> button_hover_color{};
};
class Switch : public KnobControl {
 public:
  Switch(MainWindow& window, Widget* parent, SwitchOptions options);
  // What a click does: flips the variable, redraws, then calls the command.
  void toggle();
  bool is_on() const;
  const std::string& text() const { return options_.text; }

 private:
  void redraw() override;
  SwitchOptions options_;
  bool on_ = false;  // the state when no variable is bound
};

struct ComboBoxOptions {
  int width = 140;
  std::vector<std::string> values{};
  int corner_radius = 6;
  Font font{};
};
class ComboBox : public Widget {
 public:
  ComboBox(MainWindow& window, Widget* parent, ComboBoxOptions options);
  void set_values(const std::vector<std::string>& values);
  std::vector<std::string> values() const;
  // Shows text (any text; "readonly" only keeps the user from typing).
  void set(const std::string& text);
  std::string get() const;
  void set_state(const std::string& state) override;
  std::string state() const override;
  // The ttk::combobox itself (for tests and synthetic events).
  const std::string& combo_path() const { return combo_; }
  const Font& font() const { return options_.font; }

 private:
  void redraw(int width, int height);
  ComboBoxOptions options_;
  std::string combo_;
};

struct SliderOptions {
  double from = 0.0, to = 1.0;
  int number_of_steps = 0;               // 0: continuous
  DoubleVar* double_variable = nullptr;  // one of the two, or none
  IntVar* int_variable = nullptr;
  std::function<void(double)> command{};   // called with the position at every click and drag step
  int width = 200;
  std::optional<ColorPair> button_color{};
  std::optional<ColorPair> button_hover_color{};
};
class Slider : public KnobControl {
 public:
  Slider(MainWindow& window, Widget* parent, SliderOptions options);
  // What a click at this fraction of the track (0..1) does: moves the knob
  // (snapped to a step), sets the variable, calls the command.
  void click_at(double fraction);
  double get() const;
  // Moves the knob (snapped) and sets the variable, without calling the command.
  void set(double value);
  const SliderOptions& options() const { return options_; }

 private:
  double snap(double value) const;
  void store(double value);  // sets the bound variable
  void redraw() override;
  SliderOptions options_;
  double value_ = 0.0;
  bool storing_ = false;  // the variable is being written by this slider
};

struct PanedOptions {
  std::string orient = "horizontal";
  int sashwidth = 5;
  std::string sashrelief = "flat";
  std::string background = "#1a1a1a";
  int borderwidth = 0;
};
class PanedWindow : public Widget {
 public:
  PanedWindow(MainWindow& window, Widget* parent, PanedOptions options);
  // Adds a pane (device pixels for minsize).
  void add(Widget& pane, int minsize);
  std::vector<std::string> panes() const;
  int pane_minsize(const Widget& pane) const;
  const PanedOptions& options() const { return options_; }

 private:
  PanedOptions options_;
};

}  // namespace pellamor::ui
