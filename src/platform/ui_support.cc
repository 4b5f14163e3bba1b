/*
 * Turns the layout's fonts, word lists and colours into the forms Tk expects, and sets up the
 * shared ttk styles. A font goes through font_spec, which scales the size, gets an installed
 * family from resolve_family and joins the parts as a Tcl list, so a family name with spaces stays
 * one word. resolve_family keeps its answers in function-local statics without a lock, so its
 * callers must share one thread. ensure_styles copies the theme's colours into Tk at its first
 * completed call for an interpreter; theme and appearance must be chosen before that.
 */
#include "platform/ui_support.h"

#include <tcl.h>

#include <algorithm>
#include <cctype>
#include <map>

namespace pellamor::ui {
namespace {

// Installed stand-ins, best first, for the families the layout asks for.
const std::map<std::string, std::vector<std::string>>& stand_ins() {
  // The "Segoe UI" row must stay: resolve_family reads it with at(), which throws on a missing
  // key, for every family that has no row here.
  static const std::map<std::string, std::vector<std::string>> table = {
      {"Segoe UI", {"Segoe UI", "Inter", "Noto Sans", "Cantarell", "DejaVu Sans", "Liberation Sans"}},
      {"Consolas", {"Consolas", "JetBrains Mono", "DejaVu Sans Mono", "Noto Sans Mono", "Liberation Mono"}},
      {"Arial", {"Arial", "Liberation Sans", "Arimo", "Nimbus Sans", "DejaVu Sans"}},
  };
  return table;
}

}  // namespace

std::string resolve_family(MainWindow& window, const std::string& family) {
  // Installed families do not change while the program runs: read them once.
  static std::vector<std::string> installed;
  // Keyed by the name asked for, not the one found, so a family that is not installed is also
  // searched for only once.
  static std::map<std::string, std::string> resolved;
  if (auto it = resolved.find(family); it != resolved.end()) return it->second;
  if (installed.empty()) installed = detail::split_list(window.interp(), window.interp().call({"font", "families"}));
  auto lower = [](std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
  };
  // Case is ignored in the comparison, but the caller gets the candidate's spelling, not the
  // installed one.
  auto has = [&](const std::string& f) {
    return std::any_of(installed.begin(), installed.end(),
                       [&](const std::string& i) { return lower(i) == lower(f); });
  };
  std::vector<std::string> candidates;
  if (auto it = stand_ins().find(family); it != stand_ins().end()) {
    candidates = it->second;
  } else {
    // A family without a row is tried under its own name first, then the Segoe UI row: "Roboto"
    // gives Roboto, Segoe UI, Inter and so on.
    if (!family.empty()) candidates.push_back(family);
    const auto& ui = stand_ins().at("Segoe UI");
    candidates.insert(candidates.end(), ui.begin(), ui.end());
  }
  std::string choice = family.empty() ? "TkDefaultFont" : family;  // fontconfig's own substitute
  for (const auto& c : candidates) {
    if (has(c)) {
      choice = c;
      break;
    }
  }
  resolved[family] = choice;
  return choice;
}

namespace detail {

std::string font_spec(MainWindow& window, const Font& font) {
  // At least one pixel, because Tk takes a size of 0 as a request for its default size.
  const int px = std::max(1, window.scaled(font.size));
  return make_list(window.interp(),
                   {resolve_family(window, font.family), std::to_string(-px), font.bold ? "bold" : "normal"});
}

std::string make_list(tk::Interp& interp, const std::vector<std::string>& words) {
  // Tcl's own list command does the quoting: the words "a b" and "c" come back as "{a b} c".
  std::vector<std::string> call{"list"};
  call.insert(call.end(), words.begin(), words.end());
  return interp.call(call);
}

std::vector<std::string> split_list(tk::Interp& interp, const std::string& list) {
  Tcl_Obj* obj = tk::new_string(list);
  // The array that Tcl fills in below points into this object, so a reference is held until the
  // elements are copied; both ways out release it.
  Tcl_IncrRefCount(obj);
  int count = 0;
  Tcl_Obj** items = nullptr;
  std::vector<std::string> out;
  if (Tcl_ListObjGetElements(interp.raw(), obj, &count, &items) != TCL_OK) {
    Tcl_DecrRefCount(obj);
    throw tk::TclError(Tcl_GetStringResult(interp.raw()));
  }
  out.reserve(count);
  for (int i = 0; i < count; ++i) out.push_back(tk::get_string(items[i]));
  Tcl_DecrRefCount(obj);
  return out;
}

std::string background_of(tk::Interp& interp, const std::string& path) {
  return interp.call({path, "cget", "-background"});
}

void ensure_styles(MainWindow& window) {
  tk::Interp& in = window.interp();
  // The flag lives in the interpreter, not in a C++ static, so a new interpreter gets its styles
  // too.
  if (in.eval("info exists ::pel::styled") == "1") return;
  const Theme& t = theme();
  const std::string field = shown(t.combo_bg), text = shown(t.text), border = shown(t.border);
  const std::string drop = shown(t.dropdown_bg), drop_hover = shown(t.dropdown_hover);
  const std::string disabled = shown(t.text_disabled);
  const std::string bar = shown(t.scrollbar), bar_hover = shown(t.scrollbar_hover);
  const std::string arrow_size = std::to_string(std::max(10, window.scaled(12)));
  // Style settings belong to the theme in use, so clam has to be chosen before anything below is
  // configured.
  in.call({"ttk::style", "theme", "use", "clam"});
  // The combo box field: flat, the border drawn by the rounded frame around it.
  in.call({"ttk::style", "configure", "Pellamor.TCombobox", "-fieldbackground", field, "-background", field,
           "-foreground", text, "-arrowcolor", text, "-bordercolor", field, "-lightcolor", field,
           "-darkcolor", field, "-insertcolor", text, "-selectbackground", field, "-selectforeground", text,
           "-padding", "2 0 0 0", "-arrowsize", arrow_size, "-relief", "flat", "-borderwidth", "0"});
  // The first matching state wins: with disabled listed before active, a disabled box keeps its
  // grey arrow under the pointer. An option left out here would take clam's own map for TCombobox.
  in.call({"ttk::style", "map", "Pellamor.TCombobox",
           "-fieldbackground", make_list(in, {"readonly", field, "disabled", field}),
           "-background", make_list(in, {"active", field, "pressed", field, "readonly", field}),
           "-foreground", make_list(in, {"disabled", disabled}),
           "-arrowcolor", make_list(in, {"disabled", disabled, "active", "#ffffff"}),
           "-selectbackground", make_list(in, {"focus", field}),
           "-selectforeground", make_list(in, {"focus", text}),
           "-bordercolor", make_list(in, {"focus", field}),
           "-lightcolor", make_list(in, {"focus", field})});
  // The text boxes' scroll bar: a slim thumb on the box's own colour, no arrows.
  in.eval("ttk::style layout Pellamor.Vertical.TScrollbar {"
          " Vertical.Scrollbar.trough -sticky ns -children {"
          "  Vertical.Scrollbar.thumb -expand 1 -sticky nswe } }");
  in.call({"ttk::style", "configure", "Pellamor.Vertical.TScrollbar", "-background", bar, "-troughcolor", field,
           "-bordercolor", field, "-lightcolor", bar, "-darkcolor", bar, "-gripcount", "0",
           "-arrowsize", std::to_string(std::max(6, window.scaled(8))), "-relief", "flat", "-borderwidth", "0"});
  // The thumb's face and both bevel colours change together, or its edges would keep the old
  // colour under the pointer.
  in.call({"ttk::style", "map", "Pellamor.Vertical.TScrollbar", "-background",
           make_list(in, {"active", bar_hover, "pressed", bar_hover}), "-lightcolor",
           make_list(in, {"active", bar_hover, "pressed", bar_hover}), "-darkcolor",
           make_list(in, {"active", bar_hover, "pressed", bar_hover})});
  // The drop-down lists of the combo boxes.
  in.call({"option", "add", "*TCombobox*Listbox.background", drop});
  // The list is a classic Tk listbox, which ttk styles do not reach. Tk reads these options only
  // when a widget is created, so they must be in place before the first drop-down.
  in.call({"option", "add", "*TCombobox*Listbox.foreground", shown(t.dropdown_text)});
  in.call({"option", "add", "*TCombobox*Listbox.selectBackground", drop_hover});
  in.call({"option", "add", "*TCombobox*Listbox.selectForeground", shown(t.dropdown_text)});
  in.call({"option", "add", "*TCombobox*Listbox.borderWidth", "0"});
  in.call({"option", "add", "*TCombobox*Listbox.highlightThickness", "0"});
  in.call({"option", "add", "*TCombobox*Listbox.activeStyle", "none"});
  in.call({"option", "add", "*TCombobox*Listbox.font",
           font_spec(window, Font{"Segoe UI", 12, false})});
  in.call({"ttk::style", "configure", "ComboboxPopdownFrame", "-background", drop, "-bordercolor", border,
           "-relief", "solid", "-borderwidth", "1"});
  // Set last, so that a call that threw part-way is repeated from the start by the next widget.
  in.eval("set ::pel::styled 1");
}

}  // namespace detail
}  // namespace pellamor::ui
