// Résumé upload with Tk's file dialog replaced in the window's interpreter.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "support/gui_test.h"
#include "support/window_fixture.h"
#include "window/resume_file.h"

namespace pellamor {
namespace {

namespace fs = std::filesystem;

// Each test writes a file into a temporary folder, sets the path a replaced Tk file dialog will
// return, calls upload_resume() and checks the stored text and the label. The dialog answers with
// whatever ::picked holds at that moment, so pick() has to come before the upload, and its answer
// stays in force until the next pick(). Failure cases first load a good file, so that they can
// show a bad one replaces neither text nor label. The status text is read only after the queued
// updates have run.
class ResumeUpload : public test::WindowTest {
 protected:
  void SetUp() override {
    test::WindowTest::SetUp();
    // The process id keeps test programs that run at the same time out of each other's folders.
    dir = fs::temp_directory_path() / ("pellamor-resume-" + std::to_string(getpid()));
    fs::create_directories(dir);
    // The dialog records its options and answers with ::picked.
    window->interp().eval(
        "set ::picked {}; set ::dialog_args {}\n"
        "proc ::tk_getOpenFile {args} { set ::dialog_args $args; return $::picked }");
  }
  void TearDown() override {
    fs::remove_all(dir);
    test::WindowTest::TearDown();
  }
  std::string write(const std::string& name, const std::string& bytes) {
    const fs::path p = dir / name;
    // Binary mode leaves CR and LF bytes as given. The unnamed stream is closed at the end of this
    // statement, so the bytes are written out before the path is returned; an existing file of
    // that name is truncated.
    std::ofstream(p, std::ios::binary) << bytes;
    return p.string();
  }
  // The path goes in as one word of a Tcl command, so a name with spaces needs no quoting.
  void pick(const std::string& path) { window->interp().call({"set", "::picked", path}); }
  std::string status_after_pump() {
    window->process_gui_updates();
    return window->status_label->text();
  }

  fs::path dir;
};

TEST_F(ResumeUpload, ReadsTheFileAndNamesItInGreen) {
  pick(write("My Resume 2024.txt", "Line one\r\nLine two\rLine three\n"));
  window->upload_resume();
  EXPECT_EQ(window->resume_text, "Line one\nLine two\nLine three\n");
  EXPECT_EQ(window->resume_label->text(), "✓ Resume: My Resume 2024.txt");
  EXPECT_EQ(window->resume_label->text_color(), "#2ECC71");
  // The outer braces quote the option's value, the next pair holds its single file type, and the
  // inner pairs are that type's label and pattern.
  EXPECT_EQ(window->interp().eval("set ::dialog_args"), "-filetypes {{{Text Files} {*.txt}}}");
}

TEST_F(ResumeUpload, CancellingChangesNothing) {
  // Tk's dialog returns an empty string when the user cancels.
  pick("");
  window->upload_resume();
  EXPECT_EQ(window->resume_text, "");
  EXPECT_EQ(window->resume_label->text(), "📄 No resume uploaded v2");
  EXPECT_TRUE(window->gui_update_queue.empty());
}

TEST_F(ResumeUpload, EmptyFileAndByteOrderMark) {
  pick(write("empty.txt", ""));
  window->upload_resume();
  EXPECT_EQ(window->resume_text, "");
  // An empty file counts as an upload: the text is empty, as after a cancel, but the label names
  // the file.
  EXPECT_EQ(window->resume_label->text(), "✓ Resume: empty.txt");

  pick(write("bom.txt", "\xEF\xBB\xBFSkills: C++"));
  window->upload_resume();
  EXPECT_EQ(window->resume_text, "\xEF\xBB\xBFSkills: C++");
}

TEST_F(ResumeUpload, FailuresKeepTheEarlierResume) {
  pick(write("good.txt", "Ten years of C++"));
  window->upload_resume();
  // The UTF-16 sample passes its length, 6, because the literal contains NUL bytes and would
  // otherwise end at the first one.
  struct Case {
    std::string name;
    std::string path;
  } cases[] = {
      {"invalid UTF-8 (UTF-16)", write("utf16.txt", std::string("\xFF\xFEh\0i\0", 6))},
      {"missing file", (dir / "gone.txt").string()},
      {"a folder", dir.string()},
  };
  for (const auto& c : cases) {
    pick(c.path);
    window->upload_resume();
    EXPECT_EQ(window->resume_text, "Ten years of C++") << c.name;
    EXPECT_EQ(window->resume_label->text(), "✓ Resume: good.txt") << c.name;
    EXPECT_EQ(status_after_pump(), "Resume error") << c.name;
    EXPECT_EQ(window->status_indicator->text_color(), "#E74C3C") << c.name;
  }
}

// Files that must never be read into the window: the open or the read would
// hold up the GUI thread for ever (a FIFO without a writer, /dev/zero) or the
// text would go out with every answer (a file past the bound).
TEST_F(ResumeUpload, OnlyRegularFilesWithinTheBoundAreRead) {
  // A file that blocks the window would end the test here, not hang the run.
  test::GuiWatchdog watchdog(std::chrono::seconds(60));
  pick(write("good.txt", "Ten years of C++"));
  window->upload_resume();
  const std::string fifo = (dir / "pipe.txt").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::string name;
    std::string path;
  } cases[] = {
      {"a FIFO with no writer", fifo},
      {"an endless device", "/dev/zero"},
      {"a folder", dir.string()},
      {"one byte past the bound", write("big.txt", std::string(kResumeMaxBytes + 1, 'a'))},
  };
  for (const auto& c : cases) {
    // Resets the status so that the error of the previous case can't satisfy this case's check.
    window->_update_status("Ready", status::kGreen);
    pick(c.path);
    window->upload_resume();
    EXPECT_EQ(window->resume_text, "Ten years of C++") << c.name;
    EXPECT_EQ(window->resume_label->text(), "✓ Resume: good.txt") << c.name;
    EXPECT_EQ(status_after_pump(), "Resume error") << c.name;
  }

  // Exactly at the bound is still a résumé.
  std::string at_bound(kResumeMaxBytes, 'b');
  // Eight bytes replace eight, so the file stays exactly at the bound; only the decoded text is
  // one byte shorter.
  at_bound.replace(0, 8, "Skills\r\n");
  pick(write("long.txt", at_bound));
  window->upload_resume();
  EXPECT_EQ(window->resume_text.size(), kResumeMaxBytes - 1);  // CR LF read as LF
  EXPECT_EQ(window->resume_text.substr(0, 8), "Skills\nb");
  EXPECT_EQ(window->resume_label->text(), "✓ Resume: long.txt");
}

TEST_F(ResumeUpload, PickingTheSameFileAgainReadsItsCurrentContent) {
  const std::string path = write("cv.txt", "first");
  pick(path);
  window->upload_resume();
  write("cv.txt", "second");
  // No second pick() is needed: ::picked still holds the path, and only the file's content has
  // changed.
  window->upload_resume();
  EXPECT_EQ(window->resume_text, "second");
}

TEST_F(ResumeUpload, ClearLeavesTheResumeAlone) {
  pick(write("cv.txt", "kept"));
  window->upload_resume();
  window->clear_all();
  EXPECT_EQ(window->resume_text, "kept");
  EXPECT_EQ(window->resume_label->text(), "✓ Resume: cv.txt");
}

}  // namespace
}  // namespace pellamor
