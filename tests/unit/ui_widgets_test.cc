// The themed widget layer on a real Tk window (the test run's private display).
#include "platform/ui_widgets.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "platform/ui_draw.h"
#include "platform/ui_support.h"
#include "support/canvas_pixels.h"
#include "support/gui_test.h"

namespace pellamor::ui {
namespace {

using test::GuiWatchdog;
using test::pump_until;

class UiWidgets : public ::testing::Test {
 protected:
  void SetUp() override {
    set_appearance_mode("dark");
    set_default_color_theme("blue");
    window = std::make_unique<MainWindow>();
    window->geometry("500x400");
    root = std::make_unique<Frame>(*window, nullptr, FrameOptions{.corner_radius = 12, .fg_color = ColorPair{"#dddddd", "#1a1a1a"}});
    root->pack(PackOptions{.side = "top", .fill = "both", .expand = true, .padx = 10, .pady = 10});
  }
  void TearDown() override {
    widgets.clear();
    root.reset();
    window.reset();
  }
  // Shows the window and waits until Tk has laid it out, the pointer off it.
  void show() {
    ASSERT_TRUE(pump_until([&] { return tcl({"winfo", "viewable", root->path()}) == "1"; }));
    test::park_pointer_outside(window->interp().raw());
    window->update();
  }
  std::string tcl(std::initializer_list<std::string_view> words) { return window->interp().call(words); }
  template <typename W, typename O>
  W& make(O options) {
    auto w = std::make_unique<W>(*window, root.get(), std::move(options));
    W& ref = *w;
    widgets.push_back(std::move(w));
    return ref;
  }
  // The colour a canvas widget shows at a pixel (its shapes, not its text).
  std::string pixel(const std::string& canvas, int x, int y) {
    return draw::to_hex(test::canvas_pixels(window->interp(), canvas).at(x, y));
  }

  GuiWatchdog watchdog;
  std::unique_ptr<MainWindow> window;
  std::unique_ptr<Frame> root;
  std::vector<std::unique_ptr<Widget>> widgets;
};

// Characters beyond U+FFFF and the variation selector must survive every trip.
const std::string kEmojiText = "📝  Live 🤖 🎧 💼 🗑️ Clear ✨ café";

TEST_F(UiWidgets, EmojiTextRoundTripsThroughLabelAndTextBox) {
  auto& label = make<Label>(LabelOptions{.text = kEmojiText, .font = Font{"Segoe UI", 13, true}});
  auto& box = make<TextBox>(TextBoxOptions{.font = Font{"Consolas", 11}, .wrap = "word"});
  label.pack();
  box.pack();
  EXPECT_EQ(label.text(), kEmojiText);
  box.insert_end(kEmojiText);
  box.insert_end("\nsecond line");
  EXPECT_EQ(box.get_all(), kEmojiText + "\nsecond line");
  EXPECT_EQ(box.first_line(), kEmojiText);
  label.set_text("🤖  AI Response");
  EXPECT_EQ(label.text(), "🤖  AI Response");

  // Tcl's case commands and the text widget's case-blind search crash on raw
  // 4-byte UTF-8; converted text works with both.
  EXPECT_EQ(window->interp().eval("string toupper [" + label.path() + " cget -text]"), "🤖  AI RESPONSE");
  EXPECT_EQ(window->interp().eval("string tolower [" + box.text_path() + " get 1.0 end-1c]"),
            "📝  live 🤖 🎧 💼 🗑️ clear ✨ café\nsecond line");
  // Inside Tcl the emoji counts as two characters: "L" stands at index 4.
  EXPECT_EQ(window->interp().eval(box.text_path() + " search -nocase LIVE 1.0"), "1.4");
  show();
}

TEST_F(UiWidgets, SwitchSetsItsVariableBeforeCallingItsCommand) {
  BoolVar var(*window, false);
  std::vector<bool> seen;
  Switch* sw = nullptr;
  sw = &make<Switch>(SwitchOptions{.text = "Auto-Generate Responses",
                                   .variable = &var,
                                   .command = [&] { seen.push_back(var.get()); },
                                   .font = Font{"Segoe UI", 12, true},
                                   .progress_color = ColorPair{"#2ECC71"},
                                   .button_color = ColorPair{"#34495E"},
                                   .button_hover_color = ColorPair{"#2C3E50"}});
  sw->pack();
  show();
  EXPECT_FALSE(sw->is_on());

  // A click.
  tcl({"event", "generate", sw->click_path(), "<ButtonRelease-1>", "-x", "5", "-y", "5"});
  ASSERT_TRUE(pump_until([&] { return seen.size() == 1; }));
  EXPECT_TRUE(seen[0]);
  EXPECT_TRUE(sw->is_on());
  EXPECT_TRUE(var.get());

  // The space key on the focused switch (tried again while another test
  // window on the shared display holds the keyboard focus).
  for (int attempt = 0; attempt < 50 && seen.size() < 2; ++attempt) {
    tcl({"focus", "-force", sw->click_path()});
    window->update();
    tcl({"event", "generate", sw->click_path(), "<KeyPress>", "-keysym", "space"});
    pump_until([&] { return seen.size() == 2; }, std::chrono::milliseconds(100));
  }
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_FALSE(seen[1]);
  EXPECT_FALSE(var.get());

  // Written from outside, the switch follows; disabled, it ignores clicks.
  var.set(true);
  EXPECT_TRUE(sw->is_on());
  sw->set_state("disabled");
  sw->toggle();
  EXPECT_TRUE(var.get());
  EXPECT_EQ(seen.size(), 2u);

  // Track colour shows the state: the "on" colour at the pill's left end.
  const int middle = std::stoi(tcl({"winfo", "height", sw->click_path()})) / 2;
  EXPECT_EQ(pixel(sw->click_path(), window->scaled(4), middle), "#2ecc71");
}

struct SliderCase {
  const char* name;
  double from, to;
  int steps;
  bool int_var;
  double fraction;
  double position;  // what the command gets and the knob shows
  double variable;  // what the bound variable holds
};

class SliderClicks : public UiWidgets, public ::testing::WithParamInterface<SliderCase> {};

TEST_P(SliderClicks, SnapsSetsVariableThenCallsCommandWithPosition) {
  const SliderCase& c = GetParam();
  DoubleVar dvar(*window, c.from);
  IntVar ivar(*window, static_cast<int>(c.from));
  std::vector<double> calls;
  std::vector<double> var_at_call;
  auto& slider = make<Slider>(SliderOptions{.from = c.from,
                                            .to = c.to,
                                            .number_of_steps = c.steps,
                                            .double_variable = c.int_var ? nullptr : &dvar,
                                            .int_variable = c.int_var ? &ivar : nullptr,
                                            .command =
                                                [&](double v) {
                                                  calls.push_back(v);
                                                  var_at_call.push_back(c.int_var ? ivar.get() : dvar.get());
                                                },
                                            .width = 140});
  slider.click_at(c.fraction);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_NEAR(calls[0], c.position, 1e-9);
  EXPECT_NEAR(slider.get(), c.position, 1e-9);
  EXPECT_NEAR(var_at_call[0], c.variable, 1e-9);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SliderClicks,
    ::testing::Values(SliderCase{"font_left_end", 9, 17, 8, true, 0.0, 9, 9},
                      SliderCase{"font_right_end", 9, 17, 8, true, 1.0, 17, 17},
                      SliderCase{"font_snaps_down", 9, 17, 8, true, 0.55, 13, 13},
                      SliderCase{"font_snaps_up", 9, 17, 8, true, 0.57, 14, 14},
                      SliderCase{"font_beyond_end", 9, 17, 8, true, 1.7, 17, 17},
                      SliderCase{"int_var_rounds_continuous", 0, 10, 0, true, 0.27, 2.7, 3},
                      SliderCase{"opacity_left_end", 0.4, 1.0, 0, false, 0.0, 0.4, 0.4},
                      SliderCase{"opacity_middle", 0.4, 1.0, 0, false, 0.5, 0.7, 0.7},
                      SliderCase{"opacity_before_start", 0.4, 1.0, 0, false, -0.3, 0.4, 0.4}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(UiWidgets, SliderDragCallsCommandAtEveryStepAndFollowsItsVariable) {
  IntVar var(*window, 11);
  std::vector<double> calls;
  auto& slider = make<Slider>(SliderOptions{.from = 9,
                                            .to = 17,
                                            .number_of_steps = 8,
                                            .int_variable = &var,
                                            .command = [&](double v) { calls.push_back(v); },
                                            .width = 140});
  slider.pack();
  show();
  EXPECT_DOUBLE_EQ(slider.get(), 11);  // starts at its variable's value
  const int w = std::stoi(tcl({"winfo", "width", slider.click_path()}));
  const int r = window->scaled(16) / 2;
  auto x_at = [&](double f) { return std::to_string(static_cast<int>(std::lround(r + f * (w - 2 * r)))); };
  tcl({"event", "generate", slider.click_path(), "<ButtonPress-1>", "-x", x_at(0.0), "-y", "5"});
  tcl({"event", "generate", slider.click_path(), "<B1-Motion>", "-x", x_at(0.5), "-y", "5", "-state", "256"});
  tcl({"event", "generate", slider.click_path(), "<B1-Motion>", "-x", x_at(1.0), "-y", "5", "-state", "256"});
  ASSERT_TRUE(pump_until([&] { return calls.size() == 3; }));
  EXPECT_EQ(calls, (std::vector<double>{9, 13, 17}));
  EXPECT_EQ(var.get(), 17);

  // set() and the variable move the knob without calling the command.
  slider.set(12);
  EXPECT_EQ(var.get(), 12);
  var.set(15);
  EXPECT_DOUBLE_EQ(slider.get(), 15);
  EXPECT_EQ(calls.size(), 3u);
}

TEST_F(UiWidgets, ReadonlyComboBoxRefusesTypingButSetWorks) {
  auto& combo = make<ComboBox>(ComboBoxOptions{.width = 200, .values = {"Initializing..."}, .corner_radius = 10,
                                               .font = Font{"Segoe UI", 10}});
  combo.pack();
  show();
  EXPECT_EQ(combo.get(), "Initializing...");  // shows its first entry

  auto type = [&](const char* keysym) {
    tcl({"focus", "-force", combo.combo_path()});
    window->update();
    tcl({"event", "generate", combo.combo_path(), "<KeyPress>", "-keysym", keysym});
    window->update();
  };
  combo.set("");
  for (int attempt = 0; attempt < 50 && combo.get().empty(); ++attempt) {
    type("x");
    pump_until([&] { return !combo.get().empty(); }, std::chrono::milliseconds(100));
  }
  ASSERT_EQ(combo.get(), "x") << "typing reaches an editable combo box";

  combo.set_state("readonly");
  EXPECT_EQ(combo.state(), "readonly");
  combo.set("");
  type("y");
  EXPECT_EQ(combo.get(), "");
  window->interp().call({combo.combo_path(), "insert", "end", "typed"});
  EXPECT_EQ(combo.get(), "");

  const std::vector<std::string> devices{"Built-in Microphone 🎤", "USB Headset"};
  combo.set_values(devices);
  EXPECT_EQ(combo.values(), devices);
  combo.set("USB Headset");
  EXPECT_EQ(combo.get(), "USB Headset");
  combo.set("Not in the list 🎧");
  EXPECT_EQ(combo.get(), "Not in the list 🎧");
}

TEST_F(UiWidgets, TextBoxLinesAsTheViewNumbersThem) {
  auto& box = make<TextBox>(TextBoxOptions{.corner_radius = 10, .font = Font{"Segoe UI", 10}, .height = 68});
  box.pack();
  EXPECT_EQ(box.line_count(), 1);
  EXPECT_EQ(box.get_all(), "");
  EXPECT_EQ(tcl({box.text_path(), "cget", "-wrap"}), "char");  // Tk's default unless asked

  box.insert_end("[Candidate]: one\n\n[Interviewer]: two 🤖\n[Candidate]: three");
  EXPECT_EQ(box.line_count(), 4);
  EXPECT_EQ(box.first_line(), "[Candidate]: one");
  box.delete_lines(1, 3);
  EXPECT_EQ(box.get_all(), "[Interviewer]: two 🤖\n[Candidate]: three");
  EXPECT_EQ(box.line_count(), 2);
  box.insert_end("\n");
  EXPECT_EQ(box.line_count(), 3);  // a final line break starts an empty line

  box.set_state("disabled");
  EXPECT_EQ(tcl({box.text_path(), "cget", "-state"}), "disabled");
  box.set_state("normal");
  box.delete_all();
  EXPECT_EQ(box.get_all(), "");
  box.set_font(Font{"Consolas", 15});
  EXPECT_EQ(box.font().family, "Consolas");
  EXPECT_EQ(box.font().size, 15);
  show();
  // The scroll bar shows only while the text does not fit.
  EXPECT_EQ(tcl({"winfo", "manager", box.scrollbar_path()}), "");
  for (int i = 0; i < 40; ++i) box.insert_end("line " + std::to_string(i) + "\n");
  box.see_end();
  EXPECT_TRUE(pump_until([&] { return tcl({"winfo", "manager", box.scrollbar_path()}) == "pack"; }));
  box.delete_all();
  EXPECT_TRUE(pump_until([&] { return tcl({"winfo", "manager", box.scrollbar_path()}).empty(); }));
}

// A long line is stored in short runs, yet reads back, numbers its lines and
// wraps exactly as the same text inserted whole into a plain Tk text widget.
TEST_F(UiWidgets, TextBoxKeepsLongLinesInShortRunsWithTextAndWrapUnchanged) {
  std::string line = "[Interviewer]: ";
  while (line.size() < 8000) line += "word wrapped over many rows, ";
  line += std::string(3000, 'x') + " ";                          // a word longer than a row
  for (int i = 0; i < 400; ++i) line += "面接官";                 // no spaces at all
  for (int i = 0; i < 500; ++i) line += "🤖🗑️ ";                  // beyond U+FFFF
  while (line.size() < 24000) line += "tail words ";
  const std::string answer_pieces(50 * 60, 'a');  // streamed in 50-byte pieces below

  const TextBoxOptions options{.font = Font{"Consolas", 11}, .wrap = "word"};
  auto& box = make<TextBox>(options);
  auto& plain = make<TextBox>(options);
  box.pack(PackOptions{.side = "left", .fill = "both", .expand = true});
  plain.pack(PackOptions{.side = "left", .fill = "both", .expand = true});
  box.insert_end("[Candidate]: short\n" + line + "\n");
  for (std::size_t i = 0; i < answer_pieces.size(); i += 50) box.insert_end(answer_pieces.substr(i, 50));
  const std::string expected = "[Candidate]: short\n" + line + "\n" + answer_pieces;
  tcl({plain.text_path(), "insert", "end", expected});

  EXPECT_EQ(box.get_all(), expected);
  EXPECT_EQ(box.line_count(), 3);
  // Tk reports text segment by segment: no stored run is longer than the bound.
  const auto dump = detail::split_list(window->interp(), tcl({box.text_path(), "dump", "-text", "1.0", "end"}));
  std::size_t runs = 0, longest = 0;
  for (std::size_t i = 1; i < dump.size(); i += 3, ++runs) longest = std::max(longest, dump[i].size());
  EXPECT_LE(longest, TextBox::kRunBytes);
  EXPECT_GT(runs, 24u);

  show();
  ASSERT_EQ(tcl({"winfo", "width", box.text_path()}), tcl({"winfo", "width", plain.text_path()}));
  for (const char* range : {"1.0 end", "2.0 3.0", "3.0 end"}) {
    const std::string r(range);
    const std::string from = r.substr(0, r.find(' ')), to = r.substr(r.find(' ') + 1);
    EXPECT_EQ(tcl({box.text_path(), "count", "-update", "-displaylines", from, to}),
              tcl({plain.text_path(), "count", "-update", "-displaylines", from, to}))
        << range;
  }
  EXPECT_EQ(tcl({box.text_path(), "index", "2.end display linestart"}),
            tcl({plain.text_path(), "index", "2.end display linestart"}));
}

// The views the program fills keep no undo history; a box the user types in
// keeps at most its number of steps.
TEST_F(UiWidgets, TextBoxUndoHistoryIsOffOrBounded) {
  struct Case {
    int undo_steps;
    std::string after_five_undos;
  } cases[] = {{0, "one two three four five "}, {3, "one two "}};
  for (const auto& c : cases) {
    auto& box = make<TextBox>(TextBoxOptions{.undo_steps = c.undo_steps});
    box.pack();
    for (const char* word : {"one ", "two ", "three ", "four ", "five "}) {
      box.insert_end(word);
      tcl({box.text_path(), "edit", "separator"});
    }
    show();
    for (int i = 0; i < 5; ++i) tcl({"event", "generate", box.text_path(), "<<Undo>>"});
    EXPECT_EQ(box.get_all(), c.after_five_undos) << c.undo_steps;
  }
}

TEST_F(UiWidgets, ButtonHoverPressAndDisabled) {
  int clicks = 0;
  auto& button = make<Button>(ButtonOptions{.text = "🗑️ Clear",
                                            .command = [&] { ++clicks; },
                                            .height = 44,
                                            .corner_radius = 22,
                                            .font = Font{"Segoe UI", 13, true},
                                            .fg_color = ColorPair{"#E74C3C", "#C0392B"},
                                            .hover_color = ColorPair{"#C0392B", "#A93226"}});
  button.pack();
  show();
  const std::string p = button.click_path();
  const int w = std::stoi(tcl({"winfo", "width", p})), h = std::stoi(tcl({"winfo", "height", p}));
  EXPECT_EQ(button.current_color(), "#C0392B");
  EXPECT_EQ(pixel(p, w / 2, h / 2 - 14), "#c0392b");
  EXPECT_EQ(pixel(p, 0, 0), tcl({root->inner_path(), "cget", "-background"}));  // the corner is rounded off

  tcl({"event", "generate", p, "<Enter>"});
  ASSERT_TRUE(pump_until([&] { return button.current_color() == "#A93226"; }));
  EXPECT_EQ(pixel(p, w / 2, h / 2 - 14), "#a93226");
  tcl({"event", "generate", p, "<ButtonPress-1>", "-x", "20", "-y", "20"});
  window->update();
  EXPECT_NE(button.current_color(), "#A93226");  // pressed: darker than the hover colour
  tcl({"event", "generate", p, "<ButtonRelease-1>", "-x", "20", "-y", "20"});
  ASSERT_TRUE(pump_until([&] { return clicks == 1; }));
  tcl({"event", "generate", p, "<Leave>"});
  ASSERT_TRUE(pump_until([&] { return button.current_color() == "#C0392B"; }));

  // Released outside: no click.
  tcl({"event", "generate", p, "<ButtonPress-1>", "-x", "20", "-y", "20"});
  tcl({"event", "generate", p, "<ButtonRelease-1>", "-x", std::to_string(w + 30), "-y", "20"});
  window->update();
  EXPECT_EQ(clicks, 1);

  button.set_state("disabled");
  button.invoke();
  tcl({"event", "generate", p, "<Enter>"});
  window->update();
  EXPECT_EQ(button.current_color(), "#C0392B");
  EXPECT_EQ(clicks, 1);
  button.set_state("normal");
  button.invoke();
  EXPECT_EQ(clicks, 2);
}

TEST_F(UiWidgets, SizesAndFontsFollowTheDisplayScaling) {
  const double dpi = std::stod(tcl({"winfo", "fpixels", ".", "1i"}));
  EXPECT_NEAR(window->scaling(), dpi / 96.0, 1e-9);
  auto& label = make<Label>(LabelOptions{.text = "11", .font = Font{"Segoe UI", 11, true}, .width = 32});
  auto& frame = make<Frame>(FrameOptions{.height = 68, .corner_radius = 0, .fg_color = ColorPair{"#1a237e", "#0d1b5e"}});
  auto& button = make<Button>(ButtonOptions{.text = "Apply Audio Settings", .height = 38, .corner_radius = 19});
  label.pack();
  frame.pack(PackOptions{.fill = "x"});
  frame.pack_propagate(false);
  button.pack();
  show();
  // Font sizes are pixels (negative in Tk), scaled.
  const std::string font = tcl({label.path(), "cget", "-font"});
  EXPECT_EQ(window->interp().eval("lindex {" + font + "} 1"), std::to_string(-window->scaled(11)));
  EXPECT_EQ(window->interp().eval("lindex {" + font + "} 2"), "bold");
  EXPECT_EQ(tcl({"winfo", "width", label.path()}), std::to_string(window->scaled(32)));
  EXPECT_EQ(tcl({"winfo", "height", frame.path()}), std::to_string(window->scaled(68)));
  EXPECT_EQ(tcl({"winfo", "height", button.path()}), std::to_string(window->scaled(38)));
  EXPECT_EQ(label.font().family, "Segoe UI");  // the family asked for is kept
  EXPECT_EQ(frame.background(), "#0d1b5e");    // the dark member is shown
}

TEST_F(UiWidgets, FamiliesResolveToInstalledStandIns) {
  const std::string installed = tcl({"font", "families"});
  for (const char* asked : {"Segoe UI", "Consolas", "Arial", "No Such Family"}) {
    const std::string got = resolve_family(*window, asked);
    EXPECT_NE(window->interp().call({"lsearch", "-exact", installed, got}), "-1") << asked << " → " << got;
  }
  const std::string mono = resolve_family(*window, "Consolas");
  EXPECT_EQ(window->interp().call({"font", "metrics", window->interp().call({"list", mono, "-12"}), "-fixed"}), "1");
  EXPECT_NE(resolve_family(*window, "Segoe UI"), mono);
}

TEST_F(UiWidgets, RoundedFrameShowsParentColourInItsCornersOnly) {
  auto& card = make<Frame>(FrameOptions{.height = 80, .width = 120, .corner_radius = 14,
                                        .fg_color = ColorPair{"#2b2b2b", "#0f0f0f"}});
  card.pack();
  card.pack_propagate(false);
  auto child = std::make_unique<Label>(*window, &card, LabelOptions{.text = "inside"});
  child->pack();
  show();
  const std::string parent_bg = tcl({root->inner_path(), "cget", "-background"});
  EXPECT_EQ(pixel(card.path(), 0, 0), parent_bg);
  EXPECT_EQ(pixel(card.path(), window->scaled(60), window->scaled(2)), "#0f0f0f");
  EXPECT_EQ(child->background(), "#0f0f0f");
  // The edge of the curve is blended (anti-aliased), neither colour: looked
  // for in the whole corner, since at some scalings the diagonal meets the
  // curve only at pixels that round to one of the two.
  const draw::Canvas shown = test::canvas_pixels(window->interp(), card.path());
  bool blended = false;
  for (int y = 0; y < window->scaled(14) && !blended; ++y) {
    for (int x = 0; x < window->scaled(14) && !blended; ++x) {
      const std::string c = draw::to_hex(shown.at(x, y));
      blended = c != parent_bg && c != "#0f0f0f";
    }
  }
  EXPECT_TRUE(blended);
}

// The rounded widgets draw only their corners into images: a card, a button
// and a combo box of any size hold a few small pictures, and after a resize
// the card still shows exactly its full rounded drawing at the new size.
TEST_F(UiWidgets, RoundedWidgetsKeepTheirShapeAndSmallImagesWhenResized) {
  // The photo images made since the test began (not Tk's own icons).
  const std::string earlier = tcl({"image", "names"});
  auto photo_pixels = [&](long* largest) {
    long total = 0;
    *largest = 0;
    const std::string names = tcl({"image", "names"});
    for (int i = 0, n = std::stoi(tcl({"llength", names})); i < n; ++i) {
      const std::string image = tcl({"lindex", names, std::to_string(i)});
      if (tcl({"lsearch", "-exact", earlier, image}) != "-1") continue;
      if (tcl({"image", "type", image}) != "photo") continue;
      const long p = std::stol(tcl({"image", "width", image})) * std::stol(tcl({"image", "height", image}));
      total += p;
      *largest = std::max(*largest, p);
    }
    return total;
  };
  auto& card = make<Frame>(FrameOptions{.height = 200, .width = 300, .corner_radius = 14,
                                        .fg_color = ColorPair{"#2b2b2b", "#0f0f0f"}});
  card.pack(PackOptions{.fill = "both", .expand = true});
  card.pack_propagate(false);
  auto& button = make<Button>(ButtonOptions{.text = "Generate", .height = 44, .corner_radius = 22,
                                            .fg_color = ColorPair{"#3498DB", "#2874A6"}});
  button.pack(PackOptions{.fill = "x"});
  auto& combo = make<ComboBox>(ComboBoxOptions{.width = 200, .values = {"one"}, .corner_radius = 10});
  combo.pack(PackOptions{.fill = "x"});
  show();
  long largest = 0;
  const long pixels = photo_pixels(&largest);
  const long corner = window->scaled(22) + 1;
  EXPECT_LE(largest, corner * corner);

  window->geometry("900x700");
  const auto shown_size = [&] { return std::stoi(tcl({"winfo", "width", card.path()})); };
  const int before = shown_size();
  ASSERT_TRUE(pump_until([&] { return shown_size() > before + 200; }));
  window->update();
  long largest_after = 0;
  EXPECT_EQ(photo_pixels(&largest_after), pixels);
  const int w = std::stoi(tcl({"winfo", "width", card.path()})), h = std::stoi(tcl({"winfo", "height", card.path()}));
  const draw::Rgb parent_bg = draw::parse_color(tcl({root->inner_path(), "cget", "-background"}));
  draw::Canvas expected(w, h, parent_bg);
  expected.card(window->scaled(14), 0, {}, draw::parse_color("#0f0f0f"));
  const draw::Canvas shown = test::canvas_pixels(window->interp(), card.path());
  ASSERT_EQ(shown.width(), w);
  int wrong = 0;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) wrong += shown.at(x, y) == expected.at(x, y) ? 0 : 1;
  }
  EXPECT_EQ(wrong, 0);
  // The button spans the wider row and is still rounded at its new right end.
  const int bw = std::stoi(tcl({"winfo", "width", button.click_path()}));
  EXPECT_GT(bw, window->scaled(600));
  EXPECT_EQ(pixel(button.click_path(), bw - 1, 0), tcl({root->inner_path(), "cget", "-background"}));
  EXPECT_EQ(pixel(button.click_path(), bw - window->scaled(22), window->scaled(22)), "#2874a6");
}

TEST_F(UiWidgets, PanedWindowKeepsPaneOrderAndUnscaledMinimumSizes) {
  auto& paned = make<PanedWindow>(PanedOptions{.orient = "horizontal"});
  auto left = std::make_unique<Frame>(*window, &paned, FrameOptions{.corner_radius = 14, .fg_color = ColorPair{"#1a1a1a"}});
  auto right = std::make_unique<Frame>(*window, &paned, FrameOptions{.corner_radius = 14, .fg_color = ColorPair{"#1a1a1a"}});
  paned.add(*left, 230);
  paned.add(*right, 231);
  EXPECT_EQ(paned.panes(), (std::vector<std::string>{left->path(), right->path()}));
  EXPECT_EQ(paned.pane_minsize(*left), 230);
  EXPECT_EQ(paned.pane_minsize(*right), 231);
  EXPECT_EQ(tcl({paned.path(), "cget", "-sashwidth"}), "5");
  EXPECT_EQ(tcl({paned.path(), "cget", "-background"}), "#1a1a1a");
}

// Either control's knob: its own colours or the theme's own pair for that
// control, the hover colour while the pointer is over it, never while disabled.
TEST_F(UiWidgets, KnobsShowTheirHoverColourOnlyWhileEnabled) {
  struct Case {
    const char* name;
    KnobControl* control;
    std::string normal, hover;
  };
  const Case cases[] = {
      {"switch, own colours",
       &make<Switch>(SwitchOptions{.text = "Own",
                                   .button_color = ColorPair{"#111111", "#121212"},
                                   .button_hover_color = ColorPair{"#212121", "#222222"}}),
       "#121212", "#222222"},
      {"switch, theme colours", &make<Switch>(SwitchOptions{.text = "Theme"}), shown(theme().switch_knob),
       shown(theme().switch_knob_hover)},
      {"slider, own colours",
       &make<Slider>(SliderOptions{.button_color = ColorPair{"#313131", "#333333"},
                                   .button_hover_color = ColorPair{"#434343", "#444444"}}),
       "#333333", "#444444"},
      {"slider, theme colours", &make<Slider>(SliderOptions{}), shown(theme().slider_knob),
       shown(theme().slider_knob_hover)},
  };
  for (const auto& c : cases) c.control->pack();
  show();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    KnobControl& k = *c.control;
    const std::string p = k.click_path();
    EXPECT_EQ(k.knob_color(), c.normal);
    tcl({"event", "generate", p, "<Enter>"});
    EXPECT_TRUE(pump_until([&] { return k.knob_color() == c.hover; }));
    tcl({"event", "generate", p, "<Leave>"});
    EXPECT_TRUE(pump_until([&] { return k.knob_color() == c.normal; }));

    k.set_state("disabled");
    EXPECT_EQ(tcl({p, "cget", "-cursor"}), "");
    tcl({"event", "generate", p, "<Enter>"});
    window->update();
    EXPECT_EQ(k.knob_color(), c.normal);
    k.set_state("normal");  // the pointer is still over it
    EXPECT_EQ(tcl({p, "cget", "-cursor"}), "hand2");
    EXPECT_EQ(k.knob_color(), c.hover);
    tcl({"event", "generate", p, "<Leave>"});
    window->update();
  }
}

TEST_F(UiWidgets, VariablesOutliveTheWindowOfTheirControls) {
  BoolVar on(*window, false);
  IntVar size(*window, 11);
  make<Switch>(SwitchOptions{.text = "Auto", .variable = &on});
  make<Slider>(SliderOptions{.from = 9, .to = 17, .number_of_steps = 8, .int_variable = &size});
  window->destroy();
  EXPECT_NO_THROW(on.set(true));
  EXPECT_NO_THROW(size.set(13));
  EXPECT_TRUE(on.get());
  EXPECT_EQ(size.get(), 13);
}

TEST_F(UiWidgets, VariablesHoldTheirValues) {
  BoolVar b(*window, false);
  DoubleVar d(*window, 1.0);
  IntVar i(*window, 11);
  EXPECT_FALSE(b.get());
  EXPECT_DOUBLE_EQ(d.get(), 1.0);
  EXPECT_EQ(i.get(), 11);
  b.set(true);
  d.set(0.4);
  i.set(17);
  EXPECT_TRUE(b.get());
  EXPECT_DOUBLE_EQ(d.get(), 0.4);
  EXPECT_EQ(i.get(), 17);
  window->interp().call({"set", i.name(), "12.0"});
  EXPECT_EQ(i.get(), 12);
  window->interp().call({"set", i.name(), "not a number"});
  EXPECT_THROW(i.get(), tk::TclError);
}


// Timers: each runs once, a cancelled one never runs, one may re-arm or cancel
// from its own callback, and a thousand of them leave no Tcl command behind.
TEST_F(UiWidgets, TimersRunOnceCancelRearmAndLeaveNothingBehind) {
  GuiWatchdog watchdog;
  const auto commands = [&] { return window->interp().call({"llength", window->interp().call({"info", "commands", "::pel::*"})}); };
  const std::string commands_before = commands();

  int ran = 0, cancelled_ran = 0, rearmed = 0;
  window->after(1, [&] { ++ran; });
  const std::string cancelled = window->after(1, [&] { ++cancelled_ran; });
  window->after_cancel(cancelled);
  window->after_cancel(cancelled);   // spent: nothing
  window->after_cancel("after#no");  // unknown: nothing
  std::function<void()> again = [&] {
    if (++rearmed < 5) window->after(0, again);
  };
  window->after(0, again);
  std::string self;
  int self_ran = 0;
  self = window->after(0, [&] {
    ++self_ran;
    window->after_cancel(self);  // its own, already running: nothing
  });
  ASSERT_TRUE(pump_until([&] { return ran == 1 && rearmed == 5 && self_ran == 1; }));

  int many = 0;
  std::vector<std::string> pending;
  for (int i = 0; i < 1000; ++i) {
    window->after(0, [&] { ++many; });
    pending.push_back(window->after(60000, [&] { ++cancelled_ran; }));
  }
  for (const auto& id : pending) window->after_cancel(id);
  ASSERT_TRUE(pump_until([&] { return many == 1000; }));
  window->update();
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(self_ran, 1);
  EXPECT_EQ(rearmed, 5);
  EXPECT_EQ(cancelled_ran, 0);
  EXPECT_EQ(commands(), commands_before);
}

// The file-open dialog, acted on from a timer once it is shown: a cancel, a
// choice in a later opening, then a still later opening when the window is
// destroyed under it. Tk keeps the dialog's window between openings; each
// opening must end, whichever way it is ended.
TEST_F(UiWidgets, FileDialogEndsOnCancelOnAChoiceAndWhenTheWindowIsDestroyed) {
  // A dialog that never ended would hang here until the fixture's watchdog.
  show();
  window->interp().eval(R"TCL(
    proc ::on_dialog {script} {
      if {[winfo exists .__tk_filedialog] && [winfo ismapped .__tk_filedialog]} {
        uplevel #0 $script
      } else {
        after 20 [list ::on_dialog $script]
      }
    }
  )TCL");
  const auto open_and = [&](const std::string& script) {
    window->interp().call({"after", "0", window->interp().call({"list", "::on_dialog", script})});
    return window->ask_open_filename("{{Text Files} {*.txt}}");
  };
  const std::string file = ::testing::TempDir() + "pellamor-dialog-" + std::to_string(getpid()) + ".txt";
  std::fclose(std::fopen(file.c_str(), "w"));
  const std::string f2 = ".__tk_filedialog.contents.f2";

  EXPECT_EQ(open_and(f2 + ".cancel invoke"), "");
  EXPECT_EQ(open_and(f2 + ".ent delete 0 end; " + f2 + ".ent insert 0 {" + file + "}; " + f2 + ".ok invoke"), file);
  EXPECT_EQ(open_and("destroy ."), "");
  EXPECT_FALSE(window->winfo_exists());
  std::remove(file.c_str());
}

// An interrupt (SIGINT, in this process, through the handler the program
// installs) while the file-open dialog waits: the dialog ends as a cancel
// would, also when it shows its own message box over itself at that moment,
// and the event loop then acts on the interrupt. A later opening works as
// before.
TEST_F(UiWidgets, FileDialogEndsOnAnInterruptAndTheLoopThenActsOnIt) {
  // Only windows made after the handler is installed watch its pipe.
  root.reset();
  window.reset();
  MainWindow::install_interrupt_handler();
  window = std::make_unique<MainWindow>();
  window->geometry("500x400");
  ASSERT_TRUE(pump_until([&] { return tcl({"winfo", "viewable", "."}) == "1"; }));

  window->interp().create_command("::raise_sigint", [](const std::vector<std::string>&) {
    kill(getpid(), SIGINT);
    return std::string();
  });
  // A dialog the interrupt did not end is cancelled after a bound, so that the
  // test reports it instead of hanging.
  window->interp().eval(R"TCL(
    set ::background_errors {}
    proc ::pel::bgerror {msg opts} { lappend ::background_errors $msg }
    proc ::when_shown {w script} {
      if {[winfo exists $w] && [winfo ismapped $w]} {
        uplevel #0 $script
      } else {
        after 20 [list ::when_shown $w $script]
      }
    }
    proc ::interrupt {} {
      set ::still_open 0
      ::raise_sigint
      set ::fallback [after 10000 ::cancel_dialog]
    }
    proc ::cancel_dialog {} {
      set ::still_open 1
      if {[winfo exists .__tk_filedialog.__tk__messagebox]} { .__tk_filedialog.__tk__messagebox.ok invoke }
      after 0 {.__tk_filedialog.contents.f2.cancel invoke}
    }
  )TCL");
  const auto open_and = [&](const std::string& script) {
    window->interp().call({"after", "0", window->interp().call({"list", "::when_shown", ".__tk_filedialog", script})});
    return window->ask_open_filename("{{Text Files} {*.txt}}");
  };
  const std::string f2 = ".__tk_filedialog.contents.f2";
  const std::string missing = ::testing::TempDir() + "pellamor-no-such-file-" + std::to_string(getpid()) + ".txt";
  struct Case {
    std::string name;
    std::string script;  // run once the dialog is shown
  } cases[] = {
      {"the dialog waiting", "::interrupt"},
      {"its message box shown over it",
       // "File … does not exist.", from OK on a name that is no file.
       f2 + ".ent delete 0 end; " + f2 + ".ent insert 0 {" + missing + "}; " +
           "::when_shown .__tk_filedialog.__tk__messagebox ::interrupt; " + f2 + ".ok invoke"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(open_and(c.script), "");
    window->interp().eval("after cancel $::fallback");
    EXPECT_EQ(tcl({"set", "::still_open"}), "0");
    window->update();  // Tk reports background errors when idle
    EXPECT_EQ(tcl({"set", "::background_errors"}), "");
    EXPECT_TRUE(window->winfo_exists());
    // The loop acts on the interrupt after the event it runs.
    window->after(0, [] {});
    EXPECT_THROW(window->mainloop(), Interrupt);
  }

  const std::string file = ::testing::TempDir() + "pellamor-dialog-" + std::to_string(getpid()) + ".txt";
  std::fclose(std::fopen(file.c_str(), "w"));
  EXPECT_EQ(open_and(f2 + ".ent delete 0 end; " + f2 + ".ent insert 0 {" + file + "}; " + f2 + ".ok invoke"), file);
  std::remove(file.c_str());
}

}  // namespace
}  // namespace pellamor::ui
