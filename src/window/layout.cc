// The window's widget tree, and the two view settings (opacity, font size).
#include <sstream>

#include "window/modern_pellamor.h"

namespace pellamor {
namespace {

using ui::ColorPair;
using ui::Font;
using ui::Pad;
using std::make_unique;

// Colours the layout uses more than once.
const ColorPair kCardColor{"#2b2b2b", "#1a1a1a"};
const ColorPair kSectionColor{"#232323", "#0f0f0f"};
const ColorPair kBoxColor{"#1e1e1e", "#0d0d0d"};
// A single colour string where the cards, sections and boxes use a ColorPair. It equals the second
// colour of kCardColor, so a change to one may call for the same change to the other.
constexpr const char* kPanedColor = "#1a1a1a";
// Undo steps the company and role context keeps for the user's typing.
constexpr int kContextUndoSteps = 100;

Font segoe(int size, bool bold = false) { return Font{"Segoe UI", size, bold}; }

// Shared by the frames that only group or position other widgets, from the header's containers to
// the slider row. Setting an option here changes all of them at once.
ui::FrameOptions transparent() { return ui::FrameOptions{}; }

// With no colour given, the option stays unset instead of naming one, so the label keeps whatever
// its own default is. The font size read-out is the caller that passes a width.
ui::LabelOptions text(std::string words, Font font, std::optional<ColorPair> color = std::nullopt, int width = 0) {
  return ui::LabelOptions{std::move(words), std::move(font), std::move(color), width};
}

// A padding given as one number applies to both sides of its axis. A two-value Pad sets them
// apart, so Pad(12, 6) as pady leaves 12 above the widget and 6 below it.
ui::PackOptions packed(std::string side, std::string fill = "none", bool expand = false, Pad padx = 0,
                       Pad pady = 0) {
  return ui::PackOptions{std::move(side), std::move(fill), expand, padx, pady};
}

// Callers pass a radius of half the height (44 with 22, 38 with 19), which rounds the ends into
// half circles. A changed height needs its radius changed with it to keep that shape.
ui::ButtonOptions action_button(std::string text, std::function<void()> command, ColorPair color,
                                ColorPair hover, int height, int radius, Font font) {
  ui::ButtonOptions o;
  o.text = std::move(text);
  o.command = std::move(command);
  o.height = height;
  o.corner_radius = radius;
  o.font = std::move(font);
  o.fg_color = std::move(color);
  o.hover_color = std::move(hover);
  return o;
}

}  // namespace

// Builds the tree from the outside in, because each widget's constructor takes its parent. Widgets
// that other methods use later, such as the text boxes, the dropdowns and the status labels, go
// into members; the rest are handed to keep under a name, and the reference it returns serves as
// parent for the next level. opacity_var, font_size_var and auto_answer_enabled must exist
// beforehand, since they are read or bound here. It must also finish before the GUI update pump
// first runs, because the updates use these widgets without a null check.
void ModernPellamor::_setup_sleek_gui() {
  using namespace ui;
  // The single column takes all the width. Row 0, the header, has weight 0 and keeps its height,
  // while row 1, the body, has weight 1 and receives whatever height a resize adds.
  grid_columnconfigure(0, 1);
  grid_rowconfigure(0, 0);
  grid_rowconfigure(1, 1);

  // ---- header bar: title on the left, status text and dot on the right
  auto& header_frame = keep("header_frame", make_unique<Frame>(*this, nullptr,
                                                               FrameOptions{.height = 68,
                                                                            .corner_radius = 0,
                                                                            .fg_color = ColorPair{"#1a237e", "#0d1b5e"}}));
  header_frame.grid(GridOptions{.row = 0, .column = 0, .sticky = "ew", .padx = 0, .pady = 0});
  // Without this the packer would shrink the header to fit the title and status inside it, and the
  // requested height of 68 would be lost.
  header_frame.pack_propagate(false);
  auto& title_container = keep("title_container", make_unique<Frame>(*this, &header_frame, transparent()));
  title_container.pack(packed("left", "none", false, 22, 14));
  keep("title_label", make_unique<Label>(*this, &title_container,
                                         LabelOptions{"✨ Pellamor", segoe(23, true), ColorPair{"#FFFFFF"}}))
      .pack();
  auto& status_container = keep("status_container", make_unique<Frame>(*this, &header_frame, transparent()));
  status_container.pack(packed("right", "none", false, 22));
  // Packed to the right before the status text, so the dot takes the outer edge and the text lands
  // on its left. Swapping the two pack calls swaps them on screen. After this, _update_status
  // changes both together: the text on the label, the colour on the dot.
  status_indicator = make_unique<Label>(*this, &status_container,
                                        LabelOptions{"●", Font{"Arial", 20, false}, ColorPair{status::kGreen}});
  status_indicator->pack(packed("right", "none", false, 6));
  status_label = make_unique<Label>(*this, &status_container, LabelOptions{"Ready", segoe(12), ColorPair{"#ECF0F1"}});
  status_label->pack(packed("right", "none", false, 10));

  // ---- body: the two cards above, the control card below, in paned windows
  auto& main_container = keep("main_container", make_unique<Frame>(*this, nullptr, transparent()));
  main_container.grid_columnconfigure(0, 1);
  main_container.grid_rowconfigure(0, 1);
  main_container.grid(GridOptions{.row = 1, .column = 0, .sticky = "nsew", .padx = 14, .pady = 14});
  main_vertical_paned = make_unique<PanedWindow>(
      *this, &main_container, PanedOptions{"vertical", 5, "flat", kPanedColor, 0});
  main_vertical_paned->grid(GridOptions{.row = 0, .column = 0, .sticky = "nsew", .padx = 0, .pady = 0});
  // Being a child of the paned window does not make this frame a pane. It is shown only once it is
  // added below, after both cards have been placed inside it.
  auto& content_frame = keep("content_frame", make_unique<Frame>(*this, main_vertical_paned.get(), transparent()));
  content_frame.grid_columnconfigure(0, 1);
  content_frame.grid_rowconfigure(0, 1);
  horizontal_paned = make_unique<PanedWindow>(
      *this, &content_frame, PanedOptions{"horizontal", 5, "flat", kPanedColor, 0});
  horizontal_paned->grid(GridOptions{.row = 0, .column = 0, .sticky = "nsew", .padx = 0, .pady = 0});

  // Read once so that both text boxes start at the same size; text_card uses it for each. Later
  // changes reach the boxes through update_font_size.
  const int first_font_size = font_size_var->get();
  // Returns the frame without placing it. The caller must add it to the paned window it named as
  // parent, unlike section below, which packs its frame itself.
  auto card = [this](const std::string& name, Widget* parent) -> Frame& {
    return keep(name, make_unique<Frame>(*this, parent,
                                         FrameOptions{.corner_radius = 14, .fg_color = kCardColor, .border_width = 0}));
  };
  // Builds a titled card and stores its text box in the member passed as box, so the caller gets
  // the box through that reference and the panel through the return value. The panel still has to
  // be added to horizontal_paned.
  auto text_card = [&](const std::string& panel_name, const std::string& header_name,
                       const std::string& title_name, const std::string& title, const ColorPair& title_color,
                       const std::string& family, std::unique_ptr<TextBox>& box) -> Frame& {
    Frame& panel = card(panel_name, horizontal_paned.get());
    auto& header = keep(header_name, make_unique<Frame>(*this, &panel, transparent()));
    header.pack(packed("top", "x", false, 0, Pad(12, 6)));
    keep(title_name, make_unique<Label>(*this, &header, text(title, segoe(15, true), title_color)))
        .pack(packed("left", "none", false, 16));
    box = make_unique<TextBox>(*this, &panel,
                               TextBoxOptions{.corner_radius = 10,
                                              .font = Font{family, first_font_size, false},
                                              .wrap = "word",
                                              .fg_color = kBoxColor,
                                              .border_width = 0});
    // The title row was packed first and only fills sideways, so this box, which fills and expands
    // both ways, takes the rest of the card and grows with the pane.
    box->pack(packed("top", "both", true, 14, Pad(0, 14)));
    return panel;
  };
  Frame& left_panel = text_card("left_panel", "trans_header", "trans_title_label", "📝  Live Transcription",
                                ColorPair{"#3498DB", "#5DADE2"}, "Consolas", transcription_text);
  Frame& right_panel = text_card("right_panel", "response_header", "response_title_label", "🤖  AI Response",
                                 ColorPair{"#9B59B6", "#BB8FCE"}, "Segoe UI", response_text);
  // Panes appear in the order they are added, so the transcription is on the left and the response
  // on the right.
  horizontal_paned->add(left_panel, 230);
  horizontal_paned->add(right_panel, 230);
  main_vertical_paned->add(content_frame, 340);

  // ---- control card
  Frame& control_panel = card("control_panel", main_vertical_paned.get());
  auto& btn_row = keep("btn_row", make_unique<Frame>(*this, &control_panel, transparent()));
  btn_row.pack(packed("top", "x", false, 14, Pad(14, 10)));
  // Shared by the three buttons of the row. Since each one expands and fills sideways, the spare
  // width is split equally among them however long their captions are.
  const auto row_button = packed("left", "x", true, 5);
  // Repeated clicks need no guard here: generate_answer returns at once while an earlier request
  // is still marked as in progress.
  generate_btn = make_unique<Button>(
      *this, &btn_row,
      action_button("✨ Generate Answer", [this] { generate_answer(); }, ColorPair{"#3498DB", "#2874A6"},
                    ColorPair{"#2980B9", "#1F5F8B"}, 44, 22, segoe(13, true)));
  generate_btn->pack(row_button);
  clear_btn = make_unique<Button>(
      *this, &btn_row,
      action_button("🗑️ Clear", [this] { clear_all(); }, ColorPair{"#E74C3C", "#C0392B"},
                    ColorPair{"#C0392B", "#A93226"}, 44, 22, segoe(13, true)));
  clear_btn->pack(row_button);
  upload_btn = make_unique<Button>(
      *this, &btn_row,
      action_button("📄 Resume", [this] { upload_resume(); }, ColorPair{"#9B59B6", "#7D3C98"},
                    ColorPair{"#8E44AD", "#6C3483"}, 44, 22, segoe(13, true)));
  upload_btn->pack(row_button);

  auto& auto_frame = keep("auto_frame", make_unique<Frame>(*this, &control_panel, transparent()));
  auto_frame.pack(packed("top", "x", false, 14, 10));
  // The switch and toggle_auto_answer meet in auto_answer_enabled: the command gets no argument
  // and reads the variable, which must already hold the new state when it runs. The switch has
  // only a raw pointer to the variable, so the variable has to outlive it.
  auto_switch = make_unique<Switch>(*this, &auto_frame,
                                    SwitchOptions{.text = "Auto-Generate Responses",
                                                  .variable = auto_answer_enabled.get(),
                                                  .command = [this] { toggle_auto_answer(); },
                                                  .font = segoe(12, true),
                                                  .progress_color = ColorPair{"#2ECC71"},
                                                  .button_color = ColorPair{"#34495E"},
                                                  .button_hover_color = ColorPair{"#2C3E50"}});
  auto_switch->pack(packed("left", "none", false, 6));

  // Packs each section as it is made, so the order of the calls is the order from top to bottom:
  // audio first, then context.
  auto section = [&](const std::string& name) -> Frame& {
    auto& f = keep(name, make_unique<Frame>(*this, &control_panel,
                                            FrameOptions{.corner_radius = 12, .fg_color = kSectionColor}));
    f.pack(packed("top", "x", false, 14, 10));
    return f;
  };
  auto& audio_frame = section("audio_frame");
  keep("audio_title_label",
       make_unique<Label>(*this, &audio_frame, text("🎧  Audio Configuration", segoe(13, true))))
      .pack(packed("top", "none", false, 0, Pad(10, 6)));
  auto& device_row = keep("device_row", make_unique<Frame>(*this, &audio_frame, transparent()));
  device_row.pack(packed("top", "x", false, 14, 6));
  // Both dropdowns start with this entry until the start-up thread queues update_device_dropdowns.
  // If no device of a kind was found, that update leaves the dropdown as it is. The entry is not a
  // device name, so applying the settings with it still selected finds no microphone, and
  // _start_processing then reports text-only mode.
  const ComboBoxOptions device_list{.width = 200, .values = {"Initializing..."}, .corner_radius = 10, .font = segoe(10)};
  keep("mic_label", make_unique<Label>(*this, &device_row, text("Microphone:", segoe(11, true))))
      .pack(packed("left", "none", false, 6));
  mic_dropdown = make_unique<ComboBox>(*this, &device_row, device_list);
  mic_dropdown->pack(packed("left", "none", false, 6));
  keep("speaker_label", make_unique<Label>(*this, &device_row, text("Speaker:", segoe(11, true))))
      .pack(packed("left", "none", false, 12));
  speaker_dropdown = make_unique<ComboBox>(*this, &device_row, device_list);
  speaker_dropdown->pack(packed("left", "none", false, 6));
  // The dropdowns do nothing by themselves when a choice changes; their selection is read only
  // when this button is pressed. The command first waits for the running capture to end, then
  // looks up the chosen names and starts capture again.
  keep("apply_audio_btn",
       make_unique<Button>(*this, &audio_frame,
                           action_button("Apply Audio Settings", [this] { apply_audio_settings(); },
                                         ColorPair{"#16A085", "#138D75"}, ColorPair{"#138D75", "#0E6655"}, 38, 19,
                                         segoe(12, true))))
      .pack(packed("top", "none", false, 0, Pad(6, 10)));

  auto& context_frame = section("context_frame");
  keep("context_title_label",
       make_unique<Label>(*this, &context_frame, text("💼  Company & Role Context:", segoe(13, true))))
      .pack(packed("top", "none", false, 0, Pad(10, 6)));
  // No wrap mode is given: lines break at any character, Tk's default. The
  // user types here, so edits can be undone, up to a bound.
  context_text = make_unique<TextBox>(*this, &context_frame,
                                      TextBoxOptions{.corner_radius = 10,
                                                     .font = segoe(10),
                                                     .fg_color = kBoxColor,
                                                     .height = 68,
                                                     .undo_steps = kContextUndoSteps});
  // Fills sideways but does not expand, so the box keeps its own height when the control card
  // grows. Its text needs no save step, because generate_answer reads it afresh for each request.
  context_text->pack(packed("top", "x", false, 14, Pad(0, 12)));

  auto& slider_frame = keep("slider_frame", make_unique<Frame>(*this, &control_panel, transparent()));
  slider_frame.pack(packed("top", "x", false, 14, 8));
  keep("opacity_label", make_unique<Label>(*this, &slider_frame, text("Opacity:", segoe(11, true))))
      .pack(packed("left", "none", false, 6));
  // The lower end of 0.4 keeps the window visible at any slider position; at 0 it could no longer
  // be seen to be set back.
  keep("opacity_slider",
       make_unique<Slider>(*this, &slider_frame,
                           SliderOptions{.from = 0.4,
                                         .to = 1.0,
                                         .number_of_steps = 0,
                                         .double_variable = opacity_var.get(),
                                         .command = [this](double v) { update_opacity(v); },
                                         .width = 140,
                                         .button_color = ColorPair{"#3498DB", "#2874A6"},
                                         .button_hover_color = ColorPair{"#2980B9", "#1F5F8B"}}))
      .pack(packed("left", "none", false, 6));
  keep("font_label", make_unique<Label>(*this, &slider_frame, text("Font:", segoe(11, true))))
      .pack(packed("left", "none", false, Pad(24, 6)));
  // Eight steps across 9 to 17 are one point each, (17 - 9) / 8 = 1, so the slider stops on whole
  // sizes. Change the step count along with either end to keep it that way.
  keep("font_slider",
       make_unique<Slider>(*this, &slider_frame,
                           SliderOptions{.from = 9,
                                         .to = 17,
                                         .number_of_steps = 8,
                                         .int_variable = font_size_var.get(),
                                         .command = [this](double v) { update_font_size(v); },
                                         .width = 140,
                                         .button_color = ColorPair{"#9B59B6", "#7D3C98"},
                                         .button_hover_color = ColorPair{"#8E44AD", "#6C3483"}}))
      .pack(packed("left", "none", false, 6));
  font_size_label = make_unique<Label>(*this, &slider_frame, text("11", segoe(11, true), std::nullopt, 32));
  font_size_label->pack(packed("left", "none", false, 4));

  resume_label = make_unique<Label>(*this, &control_panel,
                                    LabelOptions{"📄 No resume uploaded v2", segoe(10), ColorPair{"#7F8C8D"}});
  resume_label->pack(packed("top", "none", false, 0, Pad(6, 12)));

  // Added after content_frame, which puts the control card in the lower pane.
  main_vertical_paned->add(control_panel, 240);

  // The window manager forgets an opacity set before the window is shown:
  // the last one asked for is applied again whenever the window is mapped.
  interp().eval("bind . <Map> {+if {\"%W\" eq \".\" && [info exists ::pel::alpha]} {"
                " catch {wm attributes . -alpha $::pel::alpha} }}");
}

// Stores the value before applying it, so the <Map> binding set up with the layout can restore it
// even if it has no effect now. Tcl's set does not create a namespace, so ::pel must already
// exist. Until the first call the variable may be unset, which the binding checks for.
void ModernPellamor::update_opacity(double value) {
  std::ostringstream alpha;
  // Default stream formatting keeps at most six significant digits and drops trailing zeros: 0.7
  // becomes "0.7" and two thirds becomes "0.666667".
  alpha << value;
  interp().call({"set", "::pel::alpha", alpha.str()});
  attributes("-alpha", alpha.str());
}

// The families must match those given to text_card for the same boxes, or the first move of the
// slider would change the typeface as well as the size. The context box is not touched and keeps
// its size of 10.
void ModernPellamor::update_font_size(double value) {
  const int size = static_cast<int>(value);  // truncation toward zero: 12.7 → 12
  font_size_label->set_text(std::to_string(size));
  try {
    transcription_text->set_font(ui::Font{"Consolas", size, false});
    response_text->set_font(ui::Font{"Segoe UI", size, false});
  } catch (...) {
    // Ignored whole on purpose: the label may then show a size the boxes do
    // not have, which is harmless; the next slider step tries again.
  }
}

}  // namespace pellamor
