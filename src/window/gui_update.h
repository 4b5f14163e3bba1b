// A GUI update: one window action and its arguments, made by any thread and
// run once on the GUI thread by the GUI update pump. Plain data, so tests can
// look at what was queued.
#pragma once

#include <string>
#include <vector>

#include "common/bounded_queue.h"

namespace pellamor {

enum class GuiAction {
  update_status,              // (text, colour)
  update_display,             // (transcript line)
  update_response_streaming,  // (answer piece or message)
  update_device_dropdowns,    // ()
};

struct GuiUpdate {
  GuiAction action;
  std::vector<std::string> args;
  bool operator==(const GuiUpdate&) const = default;
};

// Unbounded; any thread puts, only the GUI thread takes.
using GuiUpdateQueue = BoundedQueue<GuiUpdate>;

}  // namespace pellamor
