// The main window's widget tree, built by the real constructor on the test
// run's private display, checked against the layout's tables.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/gui_test.h"
#include "support/window_fixture.h"
#include "window/modern_pellamor.h"

namespace pellamor {
namespace {

using test::GuiWatchdog;
using test::pump_until;

// The layout right after construction (audio start-up finished without a
// sound server, timers stopped), as WindowTest leaves it.
class WindowLayout : public test::WindowTest {
 protected:
  // The appearance mode and colour theme are set before the base SetUp, because the window takes
  // its colours from them while it is built and the tables below hold the dark values. The window
  // exists only after WindowTest::SetUp, so w is read last. It is a borrowed pointer, and window
  // stays the owner.
  void SetUp() override {
    ui::set_appearance_mode("dark");
    ui::set_default_color_theme("blue");
    WindowTest::SetUp();
    w = window.get();
  }
  // Brings the window to a state in which real sizes and hover colours can be tested. It returns
  // void because ASSERT_TRUE needs that. A failed wait leaves only this helper, so the calling
  // test goes on and reports its own failures too. The pointer is moved away so that it cannot sit
  // over a button and change its colour, and the last update handles the events still queued.
  void show() {
    ASSERT_TRUE(pump_until([&] { return tcl({"winfo", "viewable", "."}) == "1"; }));
    test::park_pointer_outside(w->interp().raw());
    w->update();
  }
  // The words are views, often into strings made by a nested tcl() call. Those temporaries live
  // until the end of the full expression, so the views stay valid for the whole call.
  std::string tcl(std::initializer_list<std::string_view> words) { return w->interp().call(words); }
  // A layout widget by its name: a window field, or one the layout keeps.
  ui::Widget& named(const std::string& name) {
    // The window's own fields are searched before the layout's widgets, by the text of the name. A
    // match is dereferenced at once, so the field must already hold its widget. The table is
    // rebuilt on each call and therefore sees the current pointers.
    const std::pair<const char*, ui::Widget*> fields[] = {
        {"status_indicator", w->status_indicator.get()}, {"status_label", w->status_label.get()},
        {"main_vertical_paned", w->main_vertical_paned.get()}, {"horizontal_paned", w->horizontal_paned.get()},
        {"transcription_text", w->transcription_text.get()}, {"response_text", w->response_text.get()},
        {"generate_btn", w->generate_btn.get()}, {"clear_btn", w->clear_btn.get()},
        {"upload_btn", w->upload_btn.get()}, {"auto_switch", w->auto_switch.get()},
        {"mic_dropdown", w->mic_dropdown.get()}, {"speaker_dropdown", w->speaker_dropdown.get()},
        {"context_text", w->context_text.get()}, {"font_size_label", w->font_size_label.get()},
        {"resume_label", w->resume_label.get()}};
    for (const auto& [field, widget] : fields) {
      if (name == field) return *widget;
    }
    // An unknown name throws instead of returning null. GoogleTest reports the exception as a
    // failure of the running test, with the misspelt name in its message.
    ui::Widget* widget = w->layout_widget(name);
    if (widget == nullptr) throw std::runtime_error("no layout widget " + name);
    return *widget;
  }
  // Gives access to the options of a concrete widget class. The dynamic_cast checks the real type,
  // so a table row that names a widget of another kind ends in a clear exception and not in a bad
  // reference.
  template <typename W>
  W& named_as(const std::string& name) {
    auto* widget = dynamic_cast<W*>(&named(name));
    if (widget == nullptr) throw std::runtime_error(name + " is not of the expected kind");
    return *widget;
  }
  // A Tk font description's words: family, size, weight.
  std::vector<std::string> font_words(const std::string& path, const char* option = "-font") {
    // The font is a Tcl list, so lindex and not a split at blanks takes it apart: from "{Segoe UI}
    // -11 bold" it gives "Segoe UI", "-11" and "bold". An index past the end gives an empty
    // string.
    const std::string font = tcl({path, "cget", option});
    return {tcl({"lindex", font, "0"}), tcl({"lindex", font, "1"}), tcl({"lindex", font, "2"})};
  }
  // Tk reads a negative font size as pixels and a positive one as points, hence the minus sign. At
  // a scale of 1, size 11 becomes "-11".
  std::string px(int size) { return std::to_string(-w->scaled(size)); }
  // Tk lists the slaves in packing order, so the result can be compared with an ordered list of
  // paths. The query goes to the inner path, the widget in which the container's children are
  // packed.
  std::vector<std::string> pack_slaves(const std::string& name) {
    return split(tcl({"pack", "slaves", named(name).inner_path()}));
  }
  // Lets Tcl parse its own list, so elements with blanks or braces come out whole. An empty list
  // has length 0 and gives an empty vector.
  std::vector<std::string> split(const std::string& list) {
    std::vector<std::string> out;
    const int n = std::stoi(tcl({"llength", list}));
    for (int i = 0; i < n; ++i) out.push_back(tcl({"lindex", list, std::to_string(i)}));
    return out;
  }
  // Tk's "pack info" answers with option and value pairs, which Tcl can read as a dict. The widget
  // must be packed and the option must keep its leading dash, or Tcl raises an error.
  std::string pack_option(const std::string& path, const std::string& option) {
    return tcl({"dict", "get", tcl({"pack", "info", path}), option});
  }

  // As a member of the fixture it is built anew for each test, before SetUp runs, and destroyed
  // after TearDown, so it covers both.
  GuiWatchdog watchdog;
  // Null until SetUp has run, and not owned here.
  ModernPellamor* w = nullptr;
};

// One row of the label table. The family is the one the layout asks for, not necessarily the one
// the display has, and the size is before scaling.
struct LabelCase {
  const char* name;
  const char* text;  // empty: another part of the window changes it at start
  const char* family;
  int size;
  bool bold;
  const char* color;  // shown; empty: not fixed by the layout
};

TEST_F(WindowLayout, LabelsHaveTheirTextsFontsAndColours) {
  const LabelCase cases[] = {
      {"title_label", "✨ Pellamor", "Segoe UI", 23, true, "#FFFFFF"},
      {"status_indicator", "●", "Arial", 20, false, ""},
      {"status_label", "", "Segoe UI", 12, false, "#ECF0F1"},
      {"trans_title_label", "📝  Live Transcription", "Segoe UI", 15, true, "#5DADE2"},
      {"response_title_label", "🤖  AI Response", "Segoe UI", 15, true, "#BB8FCE"},
      {"audio_title_label", "🎧  Audio Configuration", "Segoe UI", 13, true, "#dce4ee"},
      {"mic_label", "Microphone:", "Segoe UI", 11, true, "#dce4ee"},
      {"speaker_label", "Speaker:", "Segoe UI", 11, true, "#dce4ee"},
      {"context_title_label", "💼  Company & Role Context:", "Segoe UI", 13, true, "#dce4ee"},
      {"opacity_label", "Opacity:", "Segoe UI", 11, true, "#dce4ee"},
      {"font_label", "Font:", "Segoe UI", 11, true, "#dce4ee"},
      {"font_size_label", "11", "Segoe UI", 11, true, "#dce4ee"},
      {"resume_label", "📄 No resume uploaded v2", "Segoe UI", 10, false, "#7F8C8D"},
  };
  // Each label is checked from two sides: the font the widget object remembers, and the font Tk
  // was really given. A change that updates only one of them fails here.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto& label = named_as<ui::Label>(c.name);
    if (*c.text != '\0') {
      EXPECT_EQ(label.text(), c.text);
    }
    EXPECT_EQ(label.font().family, c.family);
    EXPECT_EQ(label.font().size, c.size);
    EXPECT_EQ(label.font().bold, c.bold);
    const auto words = font_words(label.path());
    // The machine running the test may lack the requested family, so Tk's answer is compared with
    // the family the window resolves it to and not with the name in the table.
    EXPECT_EQ(words[0], ui::resolve_family(*w, c.family));
    EXPECT_EQ(words[1], px(c.size));
    EXPECT_EQ(words[2], c.bold ? "bold" : "normal");
    if (*c.color != '\0') {
      EXPECT_EQ(label.text_color(), c.color);
    }
  }
  // The requested width is known before the window is mapped, so this test needs no show().
  EXPECT_EQ(tcl({"winfo", "reqwidth", w->font_size_label->path()}), std::to_string(w->scaled(32)));
}

// One row of the button table, in unscaled units. In each row the radius is half the height, 22 of
// 44 and 19 of 38, which makes the ends fully round.
struct ButtonCase {
  const char* name;
  const char* text;
  int height, radius, font_size;
  const char* color;
  const char* hover;
};

TEST_F(WindowLayout, ButtonsHaveTheirTextsSizesAndColours) {
  const ButtonCase cases[] = {
      {"generate_btn", "✨ Generate Answer", 44, 22, 13, "#2874A6", "#1F5F8B"},
      {"clear_btn", "🗑️ Clear", 44, 22, 13, "#C0392B", "#A93226"},
      {"upload_btn", "📄 Resume", 44, 22, 13, "#7D3C98", "#6C3483"},
      {"apply_audio_btn", "Apply Audio Settings", 38, 19, 12, "#138D75", "#0E6655"},
  };
  // The buttons' real heights are read below, and Tk has those only after the window is mapped and
  // laid out.
  show();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto& button = named_as<ui::Button>(c.name);
    EXPECT_EQ(button.text(), c.text);
    EXPECT_EQ(button.options().height, c.height);
    EXPECT_EQ(button.options().corner_radius, c.radius);
    EXPECT_EQ(button.options().font.family, "Segoe UI");
    EXPECT_EQ(button.options().font.size, c.font_size);
    EXPECT_TRUE(button.options().font.bold);
    EXPECT_EQ(button.current_color(), c.color);
    EXPECT_EQ(tcl({"winfo", "height", button.path()}), std::to_string(w->scaled(c.height)));
    // The real pointer is parked outside, so hovering is imitated with generated events sent to
    // the part of the button that takes the clicks. The Leave event that follows must bring the
    // normal colour back, which shows that hovering leaves no trace.
    tcl({"event", "generate", button.click_path(), "<Enter>"});
    w->update();
    EXPECT_EQ(button.current_color(), c.hover);
    tcl({"event", "generate", button.click_path(), "<Leave>"});
    w->update();
    EXPECT_EQ(button.current_color(), c.color);
  }
  // "🗑️ Clear" is the wastebasket, the variation selector, a blank.
  EXPECT_EQ(w->clear_btn->text(), "\xF0\x9F\x97\x91\xEF\xB8\x8F Clear");
}

struct FrameCase {
  const char* name;
  int radius;           // -1: transparent
  const char* color;    // shown; empty: the parent's
};

TEST_F(WindowLayout, FramesHaveTheirCornersAndColours) {
  const FrameCase cases[] = {
      {"header_frame", 0, "#0d1b5e"},     {"title_container", -1, ""}, {"status_container", -1, ""},
      {"main_container", -1, ""},         {"content_frame", -1, ""},   {"left_panel", 14, "#1a1a1a"},
      {"trans_header", -1, ""},           {"right_panel", 14, "#1a1a1a"}, {"response_header", -1, ""},
      {"control_panel", 14, "#1a1a1a"},   {"btn_row", -1, ""},         {"auto_frame", -1, ""},
      {"audio_frame", 12, "#0f0f0f"},     {"device_row", -1, ""},      {"context_frame", 12, "#0f0f0f"},
      {"slider_frame", -1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto& frame = named_as<ui::Frame>(c.name);
    const std::string parent = tcl({"winfo", "parent", frame.path()});
    // A negative radius selects the transparent case: no colour of its own may be stored, and the
    // frame must show exactly its parent's background. The other rows name a fixed colour and have
    // no border.
    if (c.radius < 0) {
      EXPECT_FALSE(frame.options().fg_color.has_value());
      EXPECT_EQ(frame.background(), tcl({parent, "cget", "-background"}));
    } else {
      EXPECT_EQ(frame.options().corner_radius, c.radius);
      EXPECT_EQ(frame.background(), c.color);
      EXPECT_EQ(frame.options().border_width, 0);
    }
  }
  EXPECT_EQ(named_as<ui::Frame>("header_frame").options().height, 68);
  // The loop only proves that this transparent frame matches its parent. Comparing it with the
  // theme's window colour also catches the case in which both are wrong in the same way.
  EXPECT_EQ(named_as<ui::Frame>("main_container").background(), ui::shown(ui::theme().window_bg));
}

struct TextBoxCase {
  const char* name;
  const char* family;
  int size;
  const char* wrap;
};

TEST_F(WindowLayout, TextBoxesHaveTheirFontsWrapAndColour) {
  const TextBoxCase cases[] = {
      {"transcription_text", "Consolas", 11, "word"},
      {"response_text", "Segoe UI", 11, "word"},
      {"context_text", "Segoe UI", 10, "char"},
  };
  // The colour is read both from the box and from the Tk text widget inside it, since these are
  // separate settings and a difference would show as a visible edge.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto& box = named_as<ui::TextBox>(c.name);
    EXPECT_EQ(box.font().family, c.family);
    EXPECT_EQ(box.font().size, c.size);
    EXPECT_FALSE(box.font().bold);
    EXPECT_EQ(tcl({box.text_path(), "cget", "-wrap"}), c.wrap);
    EXPECT_EQ(box.background(), "#0d0d0d");
    EXPECT_EQ(tcl({box.text_path(), "cget", "-background"}), "#0d0d0d");
    const auto words = font_words(box.text_path());
    EXPECT_EQ(words[0], ui::resolve_family(*w, c.family));
    EXPECT_EQ(words[1], px(c.size));
  }
  EXPECT_EQ(tcl({"winfo", "reqheight", w->context_text->path()}), std::to_string(w->scaled(68)));
}

TEST_F(WindowLayout, PanesInOrderWithUnscaledMinimumSizes) {
  auto& left = named("left_panel");
  auto& right = named("right_panel");
  auto& content = named("content_frame");
  auto& control = named("control_panel");
  // The order of the panes is their order on screen: left before right, and content above control.
  EXPECT_EQ(w->horizontal_paned->panes(), (std::vector<std::string>{left.path(), right.path()}));
  EXPECT_EQ(w->main_vertical_paned->panes(), (std::vector<std::string>{content.path(), control.path()}));
  EXPECT_EQ(w->horizontal_paned->pane_minsize(left), 230);
  EXPECT_EQ(w->horizontal_paned->pane_minsize(right), 230);
  EXPECT_EQ(w->main_vertical_paned->pane_minsize(content), 340);
  EXPECT_EQ(w->main_vertical_paned->pane_minsize(control), 240);
  for (auto* paned : {w->horizontal_paned.get(), w->main_vertical_paned.get()}) {
    EXPECT_EQ(tcl({paned->path(), "cget", "-sashwidth"}), "5");
    EXPECT_EQ(tcl({paned->path(), "cget", "-sashrelief"}), "flat");
    EXPECT_EQ(tcl({paned->path(), "cget", "-background"}), "#1a1a1a");
    EXPECT_EQ(tcl({paned->path(), "cget", "-borderwidth"}), "0");
  }
  EXPECT_EQ(tcl({w->horizontal_paned->path(), "cget", "-orient"}), "horizontal");
  EXPECT_EQ(tcl({w->main_vertical_paned->path(), "cget", "-orient"}), "vertical");

  // A sash stops at the panes' minimum sizes.
  show();
  // Tries to shrink the left pane to about 10 pixels. In a horizontal paned window only the x
  // coordinate moves the sash, and Tk must stop it at the minimum of 230. The update lays the
  // panes out again before the width is read.
  tcl({w->horizontal_paned->path(), "sash", "place", "0", "10", "10"});
  w->update();
  EXPECT_GE(std::stoi(tcl({"winfo", "width", left.path()})), 230);
  // The same from the other side: a y far below the window pushes the sash down against the lower
  // pane, which must keep its 240.
  tcl({w->main_vertical_paned->path(), "sash", "place", "0", "10", "100000"});
  w->update();
  EXPECT_GE(std::stoi(tcl({"winfo", "height", control.path()})), 240);
}

TEST_F(WindowLayout, PackingOrderOfTheRows) {
  // Turns layout names into Tk paths in the given order. The comparisons below are therefore
  // sensitive to order, which matters because pack hands out space to the slaves one after the
  // other.
  auto paths = [&](std::initializer_list<const char*> names) {
    std::vector<std::string> out;
    for (const char* n : names) out.push_back(named(n).path());
    return out;
  };
  EXPECT_EQ(pack_slaves("btn_row"), paths({"generate_btn", "clear_btn", "upload_btn"}));
  EXPECT_EQ(pack_slaves("device_row"), paths({"mic_label", "mic_dropdown", "speaker_label", "speaker_dropdown"}));
  EXPECT_EQ(pack_slaves("slider_frame"),
            paths({"opacity_label", "opacity_slider", "font_label", "font_slider", "font_size_label"}));
  EXPECT_EQ(pack_slaves("header_frame"), paths({"title_container", "status_container"}));
  EXPECT_EQ(pack_slaves("status_container"), paths({"status_indicator", "status_label"}));
  EXPECT_EQ(pack_slaves("control_panel"),
            paths({"btn_row", "auto_frame", "audio_frame", "context_frame", "slider_frame", "resume_label"}));
  EXPECT_EQ(pack_slaves("audio_frame"), paths({"audio_title_label", "device_row", "apply_audio_btn"}));
  EXPECT_EQ(pack_slaves("context_frame"), paths({"context_title_label", "context_text"}));
  EXPECT_EQ(pack_slaves("left_panel"), paths({"trans_header", "transcription_text"}));
  EXPECT_EQ(pack_slaves("right_panel"), paths({"response_header", "response_text"}));

  const std::string s5 = std::to_string(w->scaled(5));
  // Side left with fill and expand lets the buttons share the spare width of the row, so a button
  // without one of these options would leave a gap when the window grows.
  for (const char* b : {"generate_btn", "clear_btn", "upload_btn"}) {
    SCOPED_TRACE(b);
    EXPECT_EQ(pack_option(named(b).path(), "-side"), "left");
    EXPECT_EQ(pack_option(named(b).path(), "-fill"), "x");
    EXPECT_EQ(pack_option(named(b).path(), "-expand"), "1");
    EXPECT_EQ(pack_option(named(b).path(), "-padx"), s5);
  }
  // With both packed to the right, the one packed first takes the outer edge. The indicator
  // therefore stands to the right of the text, and swapping the pack calls would swap them on
  // screen.
  EXPECT_EQ(pack_option(w->status_indicator->path(), "-side"), "right");
  EXPECT_EQ(pack_option(w->status_label->path(), "-side"), "right");
  // Tk reports equal padding on both sides as one number and unequal padding as two. At a scale of
  // 1 this is "24 6", while the buttons above give just "5".
  EXPECT_EQ(pack_option(named("font_label").path(), "-padx"),
            std::to_string(w->scaled(24)) + " " + std::to_string(w->scaled(6)));
  EXPECT_EQ(pack_option(w->transcription_text->path(), "-pady"), "0 " + std::to_string(w->scaled(14)));
  EXPECT_EQ(pack_option(w->transcription_text->path(), "-fill"), "both");

  // The window's grid: the header keeps its height, the body takes the rest.
  EXPECT_EQ(tcl({"grid", "columnconfigure", ".", "0", "-weight"}), "1");
  EXPECT_EQ(tcl({"grid", "rowconfigure", ".", "0", "-weight"}), "0");
  EXPECT_EQ(tcl({"grid", "rowconfigure", ".", "1", "-weight"}), "1");
  // Tk writes the sticky sides in the fixed order n, e, s, w, whatever order they were set in, so
  // plain string comparison works.
  EXPECT_EQ(tcl({"dict", "get", tcl({"grid", "info", named("header_frame").path()}), "-sticky"}), "ew");
  EXPECT_EQ(tcl({"dict", "get", tcl({"grid", "info", named("main_container").path()}), "-sticky"}), "nesw");
}

TEST_F(WindowLayout, EnlargingGivesExtraRoomToBodyControlCardAndAnswerCard) {
  show();
  // The sizes are taken before the resize, as the baseline for the comparisons at the end.
  const std::string header_h = tcl({"winfo", "height", named("header_frame").path()});
  EXPECT_EQ(header_h, std::to_string(w->scaled(68)));
  const int left_w = std::stoi(tcl({"winfo", "width", named("left_panel").path()}));
  const int right_w = std::stoi(tcl({"winfo", "width", named("right_panel").path()}));
  const int control_h = std::stoi(tcl({"winfo", "height", named("control_panel").path()}));
  w->geometry("680x1000");
  // The window manager carries out a resize in its own time, so the test waits for the new width
  // before it measures. The size was asked for in unscaled units but Tk reports scaled pixels, and
  // one pixel is allowed for rounding.
  ASSERT_TRUE(pump_until([&] { return std::stoi(tcl({"winfo", "width", "."})) >= w->scaled(680) - 1; }));
  w->update();
  EXPECT_EQ(tcl({"winfo", "height", named("header_frame").path()}), header_h);
  // The left card must keep its exact width, so the whole gain in width goes to the pane after it.
  // In the vertical direction the control card is the later pane and grows.
  EXPECT_EQ(std::stoi(tcl({"winfo", "width", named("left_panel").path()})), left_w);
  EXPECT_GT(std::stoi(tcl({"winfo", "width", named("right_panel").path()})), right_w);
  EXPECT_GT(std::stoi(tcl({"winfo", "height", named("control_panel").path()})), control_h);
}

TEST_F(WindowLayout, ControlsBoundToTheirVariables) {
  EXPECT_EQ(w->auto_switch->text(), "Auto-Generate Responses");
  EXPECT_FALSE(w->auto_switch->is_on());
  // The variable is set, not the switch, to show that the switch follows it. It is then set back,
  // because the knob colour below is the one for the off state.
  w->auto_answer_enabled->set(true);
  EXPECT_TRUE(w->auto_switch->is_on());
  w->auto_answer_enabled->set(false);
  EXPECT_EQ(w->auto_switch->knob_color(), "#34495E");

  auto& opacity = named_as<ui::Slider>("opacity_slider");
  auto& font = named_as<ui::Slider>("font_slider");
  EXPECT_DOUBLE_EQ(opacity.get(), 1.0);  // the knob at the right end
  EXPECT_DOUBLE_EQ(font.get(), 11.0);
  EXPECT_EQ(opacity.options().width, 140);
  // Eight steps from 9 to 17 make one step per font size.
  EXPECT_EQ(font.options().number_of_steps, 8);
  // These compare addresses: the slider must work on the very variable the window owns. A copy
  // with an equal value would pass the value checks above but drift apart at the first change.
  EXPECT_EQ(opacity.options().double_variable, w->opacity_var.get());
  EXPECT_EQ(font.options().int_variable, w->font_size_var.get());
  EXPECT_EQ(opacity.knob_color(), "#2874A6");
  EXPECT_EQ(font.knob_color(), "#7D3C98");

  for (auto* combo : {w->mic_dropdown.get(), w->speaker_dropdown.get()}) {
    // No device list has been filled in at this point, so the placeholder is both the single
    // choice and the selected value.
    EXPECT_EQ(combo->values(), std::vector<std::string>{"Initializing..."});
    EXPECT_EQ(combo->get(), "Initializing...");
    EXPECT_EQ(combo->font().family, "Segoe UI");
    EXPECT_EQ(combo->font().size, 10);
    EXPECT_EQ(tcl({"winfo", "reqwidth", combo->path()}), std::to_string(w->scaled(200)));
  }
}

TEST_F(WindowLayout, ButtonsRunTheirWindowMethods) {
  // "📄 Resume" opens the file dialog (replaced here by a stand-in that is cancelled).
  w->interp().eval("set ::asked 0; proc ::tk_getOpenFile {args} { incr ::asked; return {} }");
  // The replacement procedure must be in place before this click. It counts its calls in a global
  // variable and returns an empty string, which is what Tk's file dialog gives when the user
  // cancels.
  w->upload_btn->invoke();
  EXPECT_EQ(w->interp().eval("set ::asked"), "1");

  // "🗑️ Clear" empties the transcript and the answer box.
  w->transcription_text->insert_end("[Candidate]: hello.");
  w->response_text->insert_end("an answer");
  // Both boxes were filled first, so finding them empty afterwards is the work of the button.
  w->clear_btn->invoke();
  EXPECT_EQ(w->transcription_text->get_all(), "");
  EXPECT_EQ(w->response_text->get_all(), "");

  // "✨ Generate Answer" puts its placeholder into the answer box.
  w->transcription_text->insert_end("[Interviewer]: Why this role?");
  w->generate_btn->invoke();
  // Only the first line is compared, so further text below the placeholder does not matter.
  EXPECT_EQ(w->response_text->first_line(), "✨ Generating response...");
}

TEST_F(WindowLayout, FontSliderSetsTheTwoBoxesAndTheLabel) {
  struct Case {
    double value;
    int size;
    const char* label;
  };
  auto& slider = named_as<ui::Slider>("font_slider");
  // The value 12.7 must give 12 and not 13: the fraction is cut off, not rounded, and the label
  // shows the same whole number as the fonts. The last row returns to the starting size from a
  // different one, so it is a real change too.
  for (const Case& c : {Case{9, 9, "9"}, Case{17, 17, "17"}, Case{12.7, 12, "12"}, Case{11.0, 11, "11"}}) {
    SCOPED_TRACE(c.value);
    w->update_font_size(c.value);
    EXPECT_EQ(w->font_size_label->text(), c.label);
    EXPECT_EQ(w->transcription_text->font().family, "Consolas");
    EXPECT_EQ(w->transcription_text->font().size, c.size);
    EXPECT_EQ(w->response_text->font().family, "Segoe UI");
    EXPECT_EQ(w->response_text->font().size, c.size);
    EXPECT_EQ(font_words(w->transcription_text->text_path())[1], px(c.size));
    EXPECT_EQ(font_words(w->response_text->text_path())[2], "normal");
    // The context box is outside the slider's reach and keeps size 10 for every value.
    EXPECT_EQ(w->context_text->font().size, 10);
    EXPECT_EQ(font_words(w->context_text->text_path())[1], px(10));
  }
  // Through the knob: the left end is 9, the right end 17.
  slider.click_at(0.0);
  EXPECT_EQ(w->font_size_label->text(), "9");
  // A click on the slider must also reach the bound variable, which the direct calls above did not
  // check.
  EXPECT_EQ(w->font_size_var->get(), 9);
  slider.click_at(1.0);
  EXPECT_EQ(w->font_size_label->text(), "17");
  EXPECT_EQ(w->transcription_text->font().size, 17);
}

TEST_F(WindowLayout, OpacityAppliesAfterMappingAndScreenshot) {
  // Asked for before the window is shown: applied once it is mapped.
  w->update_opacity(0.4);
  show();
  // The opacity is applied in the course of mapping, possibly after show() returns, so it is
  // polled. The small tolerance allows for a value that travels through Tk as text.
  ASSERT_TRUE(pump_until([&] { return std::abs(std::stod(w->attribute("-alpha")) - 0.4) < 1e-6; }));
  named_as<ui::Slider>("opacity_slider").click_at(1.0);
  // With the window mapped, a change takes effect within the click itself, so no waiting is needed
  // here.
  EXPECT_DOUBLE_EQ(std::stod(w->attribute("-alpha")), 1.0);
  EXPECT_DOUBLE_EQ(w->opacity_var->get(), 1.0);
  named_as<ui::Slider>("opacity_slider").click_at(0.0);
  EXPECT_DOUBLE_EQ(std::stod(w->attribute("-alpha")), 0.4);  // never invisible
  // Back to full opacity, so that the picture below does not show a see-through window.
  named_as<ui::Slider>("opacity_slider").click_at(1.0);

  // A picture of the window with some content, to look at.
  w->transcription_text->insert_end(
      "[Interviewer]: Can you walk me through a project you are proud of?\n\n"
      "[Candidate]: Sure. Last year I led the rewrite of our payment service. 📝");
  w->response_text->insert_end(
      "Lead with the outcome: the rewrite cut latency by 40% and removed a class of outages. "
      "Then explain your role 🤖, the trade-offs, and what you would do differently.");
  w->context_text->insert_end("Senior backend engineer — payments platform 💼");
  w->update();
  // The condition is never true, so this handles events for the full 300 ms, and its false result
  // is expected and ignored.
  pump_until([] { return false; }, std::chrono::milliseconds(300));  // let the window manager settle
  // The test only requires that a screenshot was saved. What it shows is not compared with
  // anything.
  const std::string shot = test::save_screenshot("window.png");
  EXPECT_FALSE(shot.empty());
}

}  // namespace
}  // namespace pellamor
