// The Tcl interpreter with Tk loaded, and the text conversion at the C++/Tcl
// boundary. Only the GUI thread (the thread that made the interpreter) may use
// it: a Tcl interpreter must never be touched from another thread.
//
// Text: C++ strings are UTF-8. Tcl 8.6 keeps characters beyond U+FFFF as two
// UTF-16 halves, so every string crossing the boundary is converted here;
// raw 4-byte UTF-8 handed to Tcl crashes some of its commands.
#pragma once

#include <functional>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

struct Tcl_Interp;
struct Tcl_Obj;

namespace pellamor::tk {

// A Tcl command failed; what() is Tcl's own message.
struct TclError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// C++ UTF-8 → a new Tcl object (reference count 0) / Tcl object → UTF-8.
Tcl_Obj* new_string(std::string_view utf8);
std::string get_string(Tcl_Obj* obj);

// A command implemented in C++: gets its words after the command name,
// returns its result. An exception becomes a Tcl error with its message.
using CommandFn = std::function<std::string(const std::vector<std::string>& args)>;

class Interp {
 public:
  // Creates the interpreter and loads Tk (which needs a display) under the
  // application name `app_name` (Tk's name for it on the display, and its
  // window class with the first letter in upper case). Loads the fontconfig
  // rule that makes colour emoji win over monochrome fallbacks first. Throws
  // TclError.
  explicit Interp(const std::string& app_name = "pellamor");
  ~Interp();
  Interp(const Interp&) = delete;
  Interp& operator=(const Interp&) = delete;

  Tcl_Interp* raw() const { return interp_; }

  // Evaluates a script at global level; returns its result. Throws TclError.
  std::string eval(std::string_view script);
  // Calls one command with the given words, each passed as one word exactly
  // (no quoting or substitution). Returns its result. Throws TclError.
  std::string call(const std::vector<std::string>& words);
  std::string call(std::initializer_list<std::string_view> words);

  // Registers a C++ command under name (replacing one of the same name).
  void create_command(const std::string& name, CommandFn fn);
  void delete_command(const std::string& name);
  // A fresh command name in the ::pel namespace, for callbacks.
  std::string unique_command_name(std::string_view stem);

 private:
  Tcl_Interp* interp_ = nullptr;
  unsigned long next_name_ = 0;
};

}  // namespace pellamor::tk
