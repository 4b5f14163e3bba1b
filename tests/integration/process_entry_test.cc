// The process entry as a whole process: exit codes, the error dialog, the
// interrupt, and the program itself without a display.
#include <signal.h>

#include <gtest/gtest.h>

#include "support/subprocess.h"

namespace pellamor {
namespace {

using namespace std::chrono_literals;

// Each check starts a separate program and judges it from outside, by its exit code and by marker
// text in its output. The table test and the interrupt test run a harness whose one argument picks
// the scenario, while the last test runs the program's own binary.
test::ProcessResult run_harness(const std::string& scenario) {
  return test::run_process({PELLAMOR_ENTRY_HARNESS, scenario}, {}, 60s);
}

TEST(ProcessEntry, ExitCodesAndDialogsOfEachWayOut) {
  struct Case {
    std::string scenario;
    int exit_code;
    std::string dialog;  // "" = no dialog
    // False only skips the search for the AFTER line; it does not demand that the line is absent.
    bool quit_app_ran;
  } cases[] = {
      {"close", 0, "", true},
      {"ctor_fails", 0, "DIALOG Error|Application error: cannot build the layout", false},
      {"loop_fails", 0, "DIALOG Error|Application error: the loop broke", true},
      {"loop_invalid_command", 0, "", true},
      {"theme_missing", 1, "", false},
  };
  for (const auto& c : cases) {
    const test::ProcessResult r = run_harness(c.scenario);
    SCOPED_TRACE(c.scenario + "\nstdout:\n" + r.out + "\nstderr:\n" + r.err);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, c.exit_code);
    // An empty dialog is a check of its own: "DIALOG" may then appear nowhere in stdout.
    if (c.dialog.empty()) {
      EXPECT_EQ(r.out.find("DIALOG"), std::string::npos);
    } else {
      EXPECT_NE(r.out.find(c.dialog), std::string::npos);
    }
    if (c.quit_app_ran) {
      EXPECT_NE(r.out.find("AFTER destroyed=1 initialized=0"), std::string::npos);
    }
    if (c.scenario == "theme_missing") {
      EXPECT_EQ(r.out.find("READY"), std::string::npos);
    }
  }
}

TEST(ProcessEntry, InterruptWhileTheLoopRunsShutsDownAndExitsZero) {
  test::Process p({PELLAMOR_ENTRY_HARNESS, "sigint"});
  // The signal has to wait for READY: sent during startup, it could arrive before any handler is
  // installed and kill the process by default.
  ASSERT_TRUE(p.wait_for_output("READY", 30s)) << p.out_so_far();
  p.signal(SIGINT);
  const test::ProcessResult r = p.wait(30s);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out.find("DIALOG"), std::string::npos);
  EXPECT_NE(r.out.find("AFTER destroyed=1 initialized=0"), std::string::npos) << r.out;
}

TEST(ProcessEntry, WithoutADisplayTheProgramExitsOneWithoutAWindow) {
  // The window cannot be made and neither can the error dialog.
  const test::ProcessResult r = test::run_process({PELLAMOR_BINARY}, {"DISPLAY"}, 60s);
  EXPECT_EQ(r.exit_code, 1) << r.err;
  // Exit code 1 alone would also fit another startup failure, so stderr must mention the display.
  EXPECT_NE(r.err.find("display"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace pellamor
