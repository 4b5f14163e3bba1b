// The DPI-awareness layer. Window scaling here comes from the display's DPI
// (see ui::MainWindow::scaling); the process-wide awareness call exists only
// where the platform offers it, looked up at run time and skipped when absent.
#pragma once

#include <functional>

namespace pellamor::dpi {

// Looks up the platform's SetProcessDpiAwareness at run time and calls it with
// `awareness`; does nothing when it cannot be found. Never fails.
void set_process_dpi_awareness(int awareness);

// Test seam: the run-time lookup. Returns the function or an empty one.
using AwarenessFn = std::function<long(int)>;
void set_lookup_for_tests(std::function<AwarenessFn()> lookup);

}  // namespace pellamor::dpi
