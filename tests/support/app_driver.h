// Drives the real pellamor process from a test, as a user would: it finds the
// running program's window through Tk's send (reading widget texts only) and
// acts through the X server with xdotool and the window manager (clicks, typed
// text, close requests). Screenshots come from ImageMagick's import.
// Use from the test's main thread only.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace pellamor::tk {
class Interp;
}

namespace pellamor::test {

class AppDriver {
 public:
  AppDriver();
  ~AppDriver();

  // Waits until a Tk application named `name` appears on the display.
  bool wait_for_app(const std::string& name, std::chrono::milliseconds within);
  // Evaluates a script in the program (read-only helpers; see the .cc).
  std::string send(const std::string& script);
  bool wait_for(const std::function<bool()>& pred, std::chrono::milliseconds within);

  std::string status();
  std::string status_colour();
  std::string transcript();
  std::string answer();
  std::string resume_label();

  // Real clicks and typing through the X server.
  void click_switch(const std::string& text);
  void click_button(const std::string& text_part);
  // Clicks into a text box (0 transcript, 1 answer, 2 context) and returns
  // once it holds the focus; throws when it never does.
  void click_text_box(int index);
  void type(const std::string& text);
  void key(const std::string& keys);
  // The window manager's close request for the window titled "Pellamor".
  void request_close();
  // Saves a PNG of the program's window.
  void screenshot(const std::string& path);
  // Saves a PNG of the whole screen (the window with its dialogs).
  void screenshot_screen(const std::string& path);
  std::string window_id();

 private:
  void click_at_widget(const std::string& widget);
  std::unique_ptr<tk::Interp> interp_;
  std::string app_;
};

// Runs a command with a bound; its standard output.
std::string run_tool(const std::vector<std::string>& argv);

}  // namespace pellamor::test
