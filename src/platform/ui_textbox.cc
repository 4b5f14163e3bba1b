// The text box and Tk's paned window.
#include <tcl.h>

#include <algorithm>
#include <cmath>

#include "platform/ui_draw.h"
#include "platform/ui_rounded.h"
#include "platform/ui_support.h"
#include "platform/ui_widgets.h"

namespace pellamor::ui {
namespace {

constexpr int kTextBoxWidth = 200;  // at 96 DPI; boxes packed to fill take what they get
constexpr int kTextPadX = 8, kTextPadY = 6;

// The scroll bar shows only while the text does not fit.
constexpr const char* kAutoScrollProc = R"(
proc ::pel::autoscroll {sb text first last} {
  if {$first <= 0.0 && $last >= 1.0} {
    if {[winfo manager $sb] ne ""} { pack forget $sb }
  } elseif {[winfo manager $sb] eq ""} {
    pack $sb -side right -fill y -before $text
  }
  $sb set $first $last
})";

// Where to end a run that starts at `begin` and may reach `limit` (< text.size()):
// just after the last space in the second half of that stretch, so that words
// stay whole, else before the last character that starts there, never inside a
// UTF-8 sequence. Returns begin when no character fits.
std::size_t run_cut(const std::string& text, std::size_t begin, std::size_t limit) {
  if (limit == begin) return begin;
  const std::size_t space = text.rfind(' ', limit - 1);
  if (space != std::string::npos && space >= begin + (limit - begin) / 2) return space + 1;
  std::size_t cut = limit;
  while (cut > begin && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return cut;
}

}  // namespace

// ---------------------------------------------------------------- TextBox

TextBox::TextBox(MainWindow& window, Widget* parent, TextBoxOptions options)
    : Widget(window, parent, "textbox"), options_(std::move(options)) {
  tk::Interp& in = interp();
  if (in.eval("info procs ::pel::autoscroll").empty()) in.eval(kAutoScrollProc);
  background_ = detail::pick(options_.fg_color, theme().entry_bg);
  canvas_ = path_;
  in.call({"canvas", canvas_, "-background", detail::background_of(in, parent_inner_path_), "-borderwidth", "0",
           "-highlightthickness", "0", "-width", std::to_string(window.scaled(kTextBoxWidth)), "-height",
           std::to_string(window.scaled(options_.height))});
  in.call({"pack", "propagate", canvas_, "0"});
  const int radius = window.scaled(options_.corner_radius);
  const int border = window.scaled(options_.border_width);
  const int inset = std::max(border, static_cast<int>(std::ceil(radius * 0.3)));
  const std::string inner = canvas_ + ".inner";
  in.call({"frame", inner, "-background", background_, "-borderwidth", "0", "-highlightthickness", "0"});
  in.call({"pack", inner, "-fill", "both", "-expand", "1", "-padx", std::to_string(inset), "-pady",
           std::to_string(inset)});

  text_ = inner + ".text";
  scrollbar_ = inner + ".sb";
  const std::string fg = shown(theme().text);
  in.call({"text", text_, "-background", background_, "-foreground", fg, "-insertbackground", fg,
           "-insertwidth", std::to_string(std::max(1, window.scaled(2))), "-selectbackground",
           shown(theme().selection), "-selectforeground", "#ffffff", "-inactiveselectbackground",
           shown(theme().selection), "-borderwidth", "0", "-highlightthickness", "0", "-relief", "flat",
           "-wrap", options_.wrap, "-font", detail::font_spec(window, options_.font), "-padx",
           std::to_string(window.scaled(kTextPadX)), "-pady", std::to_string(window.scaled(kTextPadY)),
           "-width", "1", "-height", "1", "-spacing1", "1",
           // Without undo Tk records nothing: a view the program fills keeps no
           // copy of what it was given, and <<Undo>> cannot bring back deleted text.
           "-undo", options_.undo_steps > 0 ? "1" : "0", "-maxundo", std::to_string(options_.undo_steps)});
  // A scroll bar style whose trough is this box's colour.
  const std::string style = "Pel" + background_.substr(1) + ".Pellamor.Vertical.TScrollbar";
  in.call({"ttk::style", "configure", style, "-troughcolor", background_, "-bordercolor", background_});
  in.call({"ttk::scrollbar", scrollbar_, "-orient", "vertical", "-style", style, "-command",
           detail::make_list(in, {text_, "yview"})});
  in.call({text_, "configure", "-yscrollcommand", detail::make_list(in, {"::pel::autoscroll", scrollbar_, text_})});
  in.call({"pack", text_, "-side", "left", "-fill", "both", "-expand", "1"});
  in.call({"bind", canvas_, "<Configure>", command([this](const std::vector<std::string>& a) {
             redraw(std::stoi(a.at(0)), std::stoi(a.at(1)));
             return std::string();
           }) + " %w %h"});
  redraw(window.scaled(kTextBoxWidth), window.scaled(options_.height));
}

void TextBox::redraw(int width, int height) {
  tk::Interp& in = interp();
  draw::ShapeLook look;
  look.radius = window().scaled(options_.corner_radius);
  look.border = window().scaled(options_.border_width);
  look.border_color = draw::parse_color(shown(theme().border));
  look.fill = draw::parse_color(background_);
  look.background = draw::parse_color(in.call({canvas_, "cget", "-background"}));
  draw::show_rounded(in, canvas_, "shape", width, height, look);
}

std::string TextBox::get_all() const { return interp().call({text_, "get", "1.0", "end-1c"}); }

void TextBox::insert_end(const std::string& text) {
  // Pieces of the text, each with its tag list: runs alternate between
  // untagged and kRunTag so that Tk never merges two of them.
  std::vector<std::string> words{text_, "insert", "end"};
  auto add = [&](std::size_t begin, std::size_t end) {
    const std::string tags = tail_run_tagged_ ? kRunTag : "";
    if (words.size() > 3 && words.back() == tags) {
      words[words.size() - 2].append(text, begin, end - begin);
    } else {
      words.push_back(text.substr(begin, end - begin));
      words.push_back(tags);
    }
  };
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t room = kRunBytes - tail_run_bytes_;
    const std::size_t newline = text.find('\n', pos);
    const std::size_t line_end = newline == std::string::npos ? text.size() : newline + 1;
    if (line_end - pos <= room) {
      // The rest of this line fits the run; a line break ends the run with the line.
      add(pos, line_end);
      tail_run_bytes_ = newline == std::string::npos ? tail_run_bytes_ + (line_end - pos) : 0;
      pos = line_end;
      continue;
    }
    const std::size_t cut = run_cut(text, pos, pos + room);
    if (cut > pos) add(pos, cut);
    tail_run_tagged_ = !tail_run_tagged_;
    tail_run_bytes_ = 0;
    pos = cut;
  }
  if (words.size() > 3) interp().call(words);
}

void TextBox::delete_all() {
  interp().call({text_, "delete", "1.0", "end"});
  tail_run_bytes_ = 0;
}

void TextBox::delete_lines(int from, int to) {
  interp().call({text_, "delete", std::to_string(from) + ".0", std::to_string(to) + ".0"});
}

int TextBox::line_count() const {
  const std::string index = interp().call({text_, "index", "end-1c"});
  return std::stoi(index.substr(0, index.find('.')));
}

std::string TextBox::first_line() const { return interp().call({text_, "get", "1.0", "1.0 lineend"}); }

void TextBox::see_end() { interp().call({text_, "yview", "moveto", "1.0"}); }

void TextBox::set_font(const Font& font) {
  interp().call({text_, "configure", "-font", detail::font_spec(window(), font)});
  options_.font = font;
}

void TextBox::set_state(const std::string& state) {
  interp().call({text_, "configure", "-state", state});
  state_ = state;
}

std::string TextBox::background() const { return background_; }

// ---------------------------------------------------------------- PanedWindow

PanedWindow::PanedWindow(MainWindow& window, Widget* parent, PanedOptions options)
    : Widget(window, parent, "paned"), options_(std::move(options)) {
  // Tk's own widget, in device pixels: sash width and pane sizes are not scaled.
  interp().call({"panedwindow", path_, "-orient", options_.orient, "-sashwidth", std::to_string(options_.sashwidth),
                 "-sashrelief", options_.sashrelief, "-background", options_.background, "-borderwidth",
                 std::to_string(options_.borderwidth), "-showhandle", "0", "-opaqueresize", "1", "-sashpad", "0"});
}

void PanedWindow::add(Widget& pane, int minsize) {
  interp().call({path_, "add", pane.path(), "-minsize", std::to_string(minsize)});
}

std::vector<std::string> PanedWindow::panes() const {
  return detail::split_list(interp(), interp().call({path_, "panes"}));
}

int PanedWindow::pane_minsize(const Widget& pane) const {
  return std::stoi(interp().call({path_, "panecget", pane.path(), "-minsize"}));
}

}  // namespace pellamor::ui
