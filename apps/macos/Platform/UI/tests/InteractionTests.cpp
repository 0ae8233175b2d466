// Synthetic pointer, keyboard and text input through the laid-out tree; scrolling.

#include <QClipboard>
#include <QGuiApplication>

#include "TestSupport.h"

namespace kestro::ui::testing {
namespace {

class Interaction : public UITest {};

ButtonStyle dimWhenPressed() {
  return [](View label, bool pressed) { return label.opacity(pressed ? 0.5 : 1).padding(4); };
}

TEST_F(Interaction, ButtonStyleSeesThePressedStateAndActionRunsOnRelease) {
  int taps = 0;
  ViewHost host([&] { return button(text("Send"), [&] { ++taps; }).buttonStyle(dimWhenPressed()); },
                options());
  host.setSize({100, 40});
  host.update();
  auto label = *host.findByText("Send");
  EXPECT_NEAR(label.opacity, 1, 1e-9);
  host.press(label);
  EXPECT_NEAR(host.findByText("Send")->opacity, 0.5, 1e-9);
  EXPECT_EQ(taps, 0);
  host.release(label);
  EXPECT_EQ(taps, 1);
  EXPECT_NEAR(host.findByText("Send")->opacity, 1, 1e-9);

  // Released outside the button: no action.
  host.press(label);
  host.mouseUp({99, 39});
  host.update();
  EXPECT_EQ(taps, 1);
}

TEST_F(Interaction, DisabledButtonsIgnoreClicksAndShortcuts) {
  int taps = 0;
  bool disabled = true;
  ViewHost host(
      [&] {
        return button(text("Go"), [&] { ++taps; })
            .keyboardShortcut({"s", Modifiers::Control | Modifiers::Command})
            .disabled(disabled)
            .id("go");
      },
      options());
  host.setSize({100, 40});
  host.update();
  EXPECT_FALSE(host.findByIdentifier("go")->enabled);
  host.click(*host.findByText("Go"));
  EXPECT_FALSE(host.keyDown({"s", Modifiers::Control | Modifiers::Command}));
  EXPECT_EQ(taps, 0);
  disabled = false;
  host.invalidate();
  host.update();
  EXPECT_TRUE(host.findByIdentifier("go")->enabled);
  EXPECT_FALSE(host.keyDown({"s", Modifiers::Command})) << "modifiers must match";
  EXPECT_TRUE(host.keyDown({"s", Modifiers::Control | Modifiers::Command}));
  host.click(*host.findByText("Go"));
  EXPECT_EQ(taps, 2);
}

TEST_F(Interaction, HoverEntersAndLeavesAndRespectsHitTestingOff) {
  std::vector<std::string> log;
  ViewHost host(
      [&] {
        return hstack({box(40, 40, "a").onHover([&](bool h) { log.push_back(h ? "a+" : "a-"); }),
                       box(40, 40, "b")
                           .onHover([&](bool h) { log.push_back(h ? "b+" : "b-"); })
                           .allowsHitTesting(false)},
                      VAlign::Center, 0);
      },
      options());
  host.setSize({80, 40});
  host.update();
  host.pointerMoved({10, 10});
  host.pointerMoved({20, 20});  // still inside: nothing new
  host.pointerMoved({60, 10});
  host.pointerExited();
  EXPECT_EQ(log, (std::vector<std::string>{"a+", "a-"}));
}

TEST_F(Interaction, ContentShapeDecidesTheHitArea) {
  int taps = 0;
  ViewHost host(
      [&] {
        return button(color(Color::white()).frame(40, 40).contentShape(Shape::circle()),
                      [&] { ++taps; });
      },
      options());
  host.setSize({40, 40});
  host.update();
  host.mouseDown({2, 2});
  host.mouseUp({2, 2});
  EXPECT_EQ(taps, 0) << "the corner lies outside the circle";
  host.mouseDown({20, 20});
  host.mouseUp({20, 20});
  EXPECT_EQ(taps, 1);
}

TEST_F(Interaction, DragWithZeroDistanceStartsOnPressAndEndsOnRelease) {
  std::vector<std::string> log;
  ViewHost host(
      [&] {
        return color(Color::white())
            .frame(44, 44)
            .onDrag(
                [&](const DragValue& v) {
                  log.push_back("changed " + std::to_string(int(v.translation.width)));
                },
                [&](const DragValue& v) {
                  log.push_back("ended " + std::to_string(int(v.translation.width)));
                });
      },
      options());
  host.setSize({44, 44});
  host.update();
  host.mouseDown({10, 10});
  host.pointerMoved({15, 10});
  host.mouseUp({25, 10});
  EXPECT_EQ(log, (std::vector<std::string>{"changed 0", "changed 5", "ended 15"}));
}

TEST_F(Interaction, TooltipsComeFromTheNearestHelp) {
  ViewHost host(
      [&] {
        return hstack({box(20, 20, "a").help("Send"), box(20, 20, "b")}, VAlign::Center, 0);
      },
      options());
  host.setSize({40, 20});
  host.update();
  EXPECT_EQ(host.tooltipAt({10, 10}), "Send");
  EXPECT_EQ(host.tooltipAt({30, 10}), "");
  EXPECT_EQ(host.findByIdentifier("a")->tooltip, "Send");
}

TEST_F(Interaction, TextFieldEditsSubmitsAndTracksFocus) {
  std::string draft;
  bool focused = false;
  std::vector<std::string> sent;
  ViewHost host(
      [&] {
        TextFieldOptions o;
        o.onSubmit = [&] {
          sent.push_back(draft);
          draft.clear();
        };
        o.focused = {[&] { return focused; }, [&](const bool& f) { focused = f; }};
        return textField({[&] { return draft; }, [&](const std::string& s) { draft = s; }},
                         "Ask Kestro", o)
            .accessibilityLabel("question")
            .frame(200, 20);
      },
      options());
  host.setSize({200, 20});
  host.update();
  auto field = *host.findByAccessibilityLabel("question");
  EXPECT_EQ(field.text, "");
  host.type(field, "helo");
  EXPECT_TRUE(focused);
  EXPECT_TRUE(host.hasFocusedField());
  host.keyDown({"left"});
  host.insertText("l");
  EXPECT_EQ(draft, "hello");
  host.keyDown({"a", Modifiers::Command});
  host.keyDown({"c", Modifiers::Command});
  EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), "hello");
  host.keyDown({"end"});
  host.insertText(" ");
  host.keyDown({"v", Modifiers::Command});
  EXPECT_EQ(draft, "hello hello");
  host.keyDown({"delete"});
  EXPECT_EQ(draft, "hello hell");
  host.keyDown({"return"});
  host.update();
  EXPECT_EQ(sent, (std::vector<std::string>{"hello hell"}));
  EXPECT_EQ(draft, "");
  host.mouseDown({-50, -50});  // a click elsewhere takes the focus away
  EXPECT_FALSE(focused);
  EXPECT_FALSE(host.insertText("x"));
}

TEST_F(Interaction, FocusBindingFocusesTheField) {
  std::string draft = "abc";
  bool focused = false;
  ViewHost host(
      [&] {
        TextFieldOptions o;
        o.focused = {[&] { return focused; }, [&](const bool& f) { focused = f; }};
        return textField({[&] { return draft; }, [&](const std::string& s) { draft = s; }}, "", o);
      },
      options());
  host.setSize({200, 20});
  host.update();
  EXPECT_FALSE(host.hasFocusedField());
  focused = true;
  host.invalidate();
  host.update();
  EXPECT_TRUE(host.hasFocusedField());
  host.insertText("d");
  EXPECT_EQ(draft, "dabc") << "the caret starts at the beginning";
}

class Scrolling : public UITest {};

View rows(int n) {
  std::vector<View> children;
  for (int i = 0; i < n; ++i)
    children.push_back(box(100, 50, "r" + std::to_string(i)).id("r" + std::to_string(i)));
  return lazyVStack(children, HAlign::Leading, 0);
}

TEST_F(Scrolling, BottomAnchorGeometryCallbackAndScrollTo) {
  std::vector<ScrollPlace> places;
  ScrollProxy proxy;
  ViewHost host(
      [&] {
        return scrollReader([&](ScrollProxy p) {
          proxy = p;
          ScrollOptions o;
          o.defaultAnchor = UnitPoint::bottom();
          o.onGeometryChange = [&](const ScrollPlace&, const ScrollPlace& now) {
            places.push_back(now);
          };
          return scrollView(rows(10), o);
        });
      },
      options());
  host.setSize({100, 200});
  host.update();
  EXPECT_RECT(host.findByIdentifier("r9")->frame, 0, 150, 100, 50);
  EXPECT_RECT(host.findByIdentifier("r0")->frame, 0, -300, 100, 50);

  host.scrollWheel({50, 100}, 0, 120);  // toward the top
  host.update();
  ASSERT_FALSE(places.empty());
  EXPECT_EQ(places.back(), (ScrollPlace{180, 500, 200}));
  EXPECT_RECT(host.findByIdentifier("r9")->frame, 0, 270, 100, 50);

  proxy.scrollTo("r2", UnitPoint::top());
  host.update();
  EXPECT_RECT(host.findByIdentifier("r2")->frame, 0, 0, 100, 50);

  proxy.scrollTo("r9", UnitPoint::bottom(), Animation::linear(1));
  host.update();
  clock.t += 0.5;
  host.update();
  // From offset 100 to 300, half way.
  EXPECT_NEAR(host.findByIdentifier("r2")->frame.y(), -100, 0.5);
  clock.t += 0.6;
  host.update();
  EXPECT_RECT(host.findByIdentifier("r9")->frame, 0, 150, 100, 50);
  EXPECT_EQ(places.back(), (ScrollPlace{300, 500, 200}));
}

TEST_F(Scrolling, ShortContentDoesNotScroll) {
  ViewHost host(
      [&] {
        ScrollOptions o;
        o.defaultAnchor = UnitPoint::bottom();
        return scrollView(rows(2), o);
      },
      options());
  host.setSize({100, 200});
  host.update();
  EXPECT_FALSE(host.scrollWheel({50, 50}, 0, -40));
  EXPECT_RECT(host.findByIdentifier("r0")->frame, 0, 0, 100, 50);
}

}  // namespace
}  // namespace kestro::ui::testing

namespace kestro::ui::testing {
namespace {

TEST_F(Interaction, PopoverFloatsBelowItsAnchorAndClosesOnAnOutsideClick) {
  bool shown = true;
  int inside = 0;
  ViewHost host(
      [&] {
        return vstack({box(40, 20, "anchor")
                           .popover({[&] { return shown; }, [&](const bool& v) { shown = v; }},
                                    button(box(60, 30, "card"), [&] { ++inside; })),
                       box(200, 100, "below")},
                      HAlign::Center, 0)
            .frame(200, 200, Alignment::top());
      },
      options());
  host.setSize({200, 200});
  host.update();
  Rect a = host.findByIdentifier("anchor")->frame;
  EXPECT_RECT(host.findByIdentifier("card")->frame, a.midX() - 30, a.maxY() + 8, 60, 30);
  EXPECT_RECT(host.findByIdentifier("below")->frame, 0, 20, 200,
              100);  // the popover takes no layout space
  host.click(*host.findByIdentifier("card"));
  EXPECT_EQ(inside, 1) << "the card is on top of the view below it";
  EXPECT_TRUE(shown);
  host.mouseDown({5, 190});
  host.mouseUp({5, 190});
  host.invalidate();
  host.update();
  EXPECT_FALSE(shown);
  EXPECT_FALSE(host.findByIdentifier("card"));
  ASSERT_TRUE(host.renderPNG(outputPath("popover.png"), 1, Color::white(0.3)));
}

}  // namespace
}  // namespace kestro::ui::testing
