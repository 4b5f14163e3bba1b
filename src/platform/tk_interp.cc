#include "platform/tk_interp.h"

#include <fontconfig/fontconfig.h>
#include <tcl.h>
#include <tk.h>
#include <X11/Xft/Xft.h>

#include <memory>
#include <mutex>

namespace pellamor::tk {
namespace {

Tcl_Encoding utf8_encoding() {
  static Tcl_Encoding enc = Tcl_GetEncoding(nullptr, "utf-8");
  return enc;
}

// Appends the colour emoji font last to every pattern, so emoji render in
// colour instead of through a monochrome symbol font that wins the fallback.
void load_emoji_rule() {
  static const char rule[] = R"(<?xml version="1.0"?>
<!DOCTYPE fontconfig SYSTEM "fonts.dtd">
<fontconfig>
  <match target="pattern">
    <edit name="family" mode="append_last"><string>Noto Color Emoji</string></edit>
  </match>
</fontconfig>)";
  FcInit();
  FcConfigParseAndLoadFromMemory(FcConfigGetCurrent(), reinterpret_cast<const FcChar8*>(rule), FcFalse);
}

// Xft keeps up to 16 fonts open after their last user let go of them, ~50 to
// 110 KB each; Tk lets go of many during start-up (the defaults a widget is
// made with before its own font is set, the fonts of `font measure` on a
// description). Four stay open: closing every one at once made start-up
// reopen the same few fonts again and again (about 45 ms more to the first
// window), and four keep those while most of the memory is still returned.
// Xft takes its settings as one defaults pattern, so the pattern holds what
// Xft would have used anyway, with that one limit changed; the glyph memory
// limit is left out so that Xft's own display-wide default stays.
constexpr int kUnusedFontsKept = 4;

void close_unused_fonts(Tcl_Interp* interp) {
  const Tk_Window main = Tk_MainWindow(interp);
  Display* const display = Tk_Display(main);
  FcPattern* const defaults = FcPatternCreate();
  if (defaults == nullptr) return;  // Xft keeps its own settings
  XftDefaultSubstitute(display, Tk_ScreenNumber(main), defaults);
  FcPatternDel(defaults, XFT_MAX_GLYPH_MEMORY);
  FcPatternDel(defaults, XFT_MAX_UNREF_FONTS);
  FcPatternAddInteger(defaults, XFT_MAX_UNREF_FONTS, kUnusedFontsKept);
  if (!XftDefaultSet(display, defaults)) FcPatternDestroy(defaults);  // Xft owns it once taken
}

struct CommandData {
  CommandFn fn;
};

int run_command(ClientData cd, Tcl_Interp* interp, int objc, Tcl_Obj* const objv[]) {
  auto* data = static_cast<CommandData*>(cd);
  try {
    std::vector<std::string> args;
    args.reserve(objc > 0 ? objc - 1 : 0);
    for (int i = 1; i < objc; ++i) args.push_back(get_string(objv[i]));
    std::string result = data->fn(args);
    Tcl_SetObjResult(interp, new_string(result));
    return TCL_OK;
  } catch (const std::exception& e) {
    Tcl_SetObjResult(interp, new_string(e.what()));
    return TCL_ERROR;
  } catch (...) {
    // Nothing may unwind through Tcl's C frames: any other failure becomes a
    // Tcl error too, which the caller (or the background-error handler) sees.
    Tcl_SetObjResult(interp, new_string("unknown failure in a command"));
    return TCL_ERROR;
  }
}

void delete_command_data(ClientData cd) { delete static_cast<CommandData*>(cd); }

}  // namespace

Tcl_Obj* new_string(std::string_view utf8) {
  Tcl_DString ds;
  Tcl_ExternalToUtfDString(utf8_encoding(), utf8.data(), static_cast<int>(utf8.size()), &ds);
  Tcl_Obj* obj = Tcl_NewStringObj(Tcl_DStringValue(&ds), Tcl_DStringLength(&ds));
  Tcl_DStringFree(&ds);
  return obj;
}

std::string get_string(Tcl_Obj* obj) {
  int len = 0;
  const char* s = Tcl_GetStringFromObj(obj, &len);
  Tcl_DString ds;
  Tcl_UtfToExternalDString(utf8_encoding(), s, len, &ds);
  std::string out(Tcl_DStringValue(&ds), Tcl_DStringLength(&ds));
  Tcl_DStringFree(&ds);
  return out;
}

Interp::Interp(const std::string& app_name) {
  static std::once_flag once;
  std::call_once(once, [] {
    Tcl_FindExecutable(nullptr);
    load_emoji_rule();
  });
  interp_ = Tcl_CreateInterp();
  Tcl_SetVar(interp_, "argv0", app_name.c_str(), TCL_GLOBAL_ONLY);
  if (Tcl_Init(interp_) != TCL_OK || Tk_Init(interp_) != TCL_OK) {
    std::string msg = Tcl_GetStringResult(interp_);
    Tcl_DeleteInterp(interp_);
    interp_ = nullptr;
    throw TclError(msg);
  }
  close_unused_fonts(interp_);
  // Failures in widget commands and timers are reported on stderr and the
  // event loop goes on (Tk's default would open a dialog).
  eval("namespace eval ::pel {}\n"
       "proc ::pel::bgerror {msg opts} { catch { puts stderr \"pellamor: $msg\" } }\n"
       "interp bgerror {} ::pel::bgerror");
}

Interp::~Interp() {
  if (interp_ != nullptr) {
    Tcl_DeleteInterp(interp_);
  }
}

std::string Interp::eval(std::string_view script) {
  Tcl_Obj* obj = new_string(script);
  Tcl_IncrRefCount(obj);
  const int rc = Tcl_EvalObjEx(interp_, obj, TCL_EVAL_GLOBAL);
  Tcl_DecrRefCount(obj);
  std::string result = get_string(Tcl_GetObjResult(interp_));
  if (rc != TCL_OK) throw TclError(result);
  return result;
}

std::string Interp::call(const std::vector<std::string>& words) {
  std::vector<Tcl_Obj*> objv;
  objv.reserve(words.size());
  for (const auto& w : words) {
    Tcl_Obj* o = new_string(w);
    Tcl_IncrRefCount(o);
    objv.push_back(o);
  }
  const int rc = Tcl_EvalObjv(interp_, static_cast<int>(objv.size()), objv.data(), TCL_EVAL_GLOBAL);
  for (Tcl_Obj* o : objv) Tcl_DecrRefCount(o);
  std::string result = get_string(Tcl_GetObjResult(interp_));
  if (rc != TCL_OK) throw TclError(result);
  return result;
}

std::string Interp::call(std::initializer_list<std::string_view> words) {
  std::vector<std::string> v;
  v.reserve(words.size());
  for (auto w : words) v.emplace_back(w);
  return call(v);
}

void Interp::create_command(const std::string& name, CommandFn fn) {
  auto* data = new CommandData{std::move(fn)};
  Tcl_CreateObjCommand(interp_, name.c_str(), run_command, data, delete_command_data);
}

void Interp::delete_command(const std::string& name) { Tcl_DeleteCommand(interp_, name.c_str()); }

std::string Interp::unique_command_name(std::string_view stem) {
  return "::pel::" + std::string(stem) + std::to_string(++next_name_);
}

}  // namespace pellamor::tk
