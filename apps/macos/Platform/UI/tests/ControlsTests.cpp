// The form controls: switch, menu picker, slider, adaptive grid, baseline rows, traits, and the
// flags-changed monitor and locale formats they lean on.

#include "Platform/Foundation/Regex.h"
#include "Platform/UI/Controls.h"
#include "Platform/UI/Input.h"
#include "Platform/UI/LiveTree.h"
#include "Platform/UI/Localization.h"
#include "TestSupport.h"

namespace kestro::ui::testing {
namespace {

class Controls : public UITest {};

TEST_F(Controls, ToggleFlipsItsBindingAndShowsTheStateInItsValue) {
  bool on = false;
  Binding<bool> b{[&] { return on; }, [&](const bool& v) { on = v; }};
  ViewHost host([&] { return toggle(b, {Color::rgb8(145, 159, 255), true}).id("switch"); },
                options());
  host.setSize({100, 40});
  host.update();
  auto e = *host.findByIdentifier("switch");
  EXPECT_RECT(e.frame, 34, 11, 32, 18);
  EXPECT_EQ(e.accessibilityValue, "0");
  host.click(e);
  EXPECT_TRUE(on);
  host.invalidate();
  host.update();
  EXPECT_EQ(host.findByIdentifier("switch")->accessibilityValue, "1");
  host.click(*host.findByIdentifier("switch"));
  EXPECT_FALSE(on);
}

TEST_F(Controls, MenuPickerShowsTheTaggedTitleAndWritesTheChosenTag) {
  double chosen = 10;
  bool withUnset = false;
  Binding<double> b{[&] { return chosen; }, [&](const double& v) { chosen = v; }};
  ViewHost host(
      [&] {
        std::vector<MenuEntry> entries;
        if (withUnset) entries.push_back(MenuEntry::item("Not set", -1.0));
        entries.push_back(MenuEntry::item("5 s", 5.0));
        entries.push_back(MenuEntry::item("10 s", 10.0));
        entries.push_back(MenuEntry::divider());
        entries.push_back(MenuEntry::item("Never", 0.0));
        return menuPicker(b, entries).id("picker");
      },
      options());
  host.setSize({300, 300});
  host.update();
  EXPECT_TRUE(host.findByText("10 s"));
  EXPECT_FALSE(host.findByIdentifier("menuItem:Never")) << "closed until clicked";

  host.click(*host.findByIdentifier("picker"));
  host.update();
  ASSERT_TRUE(host.findByIdentifier("menuItem:Never"));
  // The divider sits between "10 s" and "Never".
  EXPECT_LT(host.findByIdentifier("menuItem:10 s")->frame.maxY() + 5,
            host.findByIdentifier("menuItem:Never")->frame.minY());
  host.click(*host.findByIdentifier("menuItem:Never"));
  host.update();
  EXPECT_EQ(chosen, 0);
  EXPECT_FALSE(host.findByIdentifier("menuItem:Never")) << "closes after a choice";

  // A selection no item carries shows no title; the unset item appears only when offered.
  chosen = 42;
  withUnset = true;
  host.invalidate();
  host.update();
  EXPECT_FALSE(host.findByText("5 s"));
  EXPECT_FALSE(host.findByText("Never"));
  host.click(*host.findByIdentifier("picker"));
  host.update();
  EXPECT_TRUE(host.findByIdentifier("menuItem:Not set"));
}

TEST_F(Controls, SliderRoundsToItsStepsAndStaysOnItsTrack) {
  struct Case {
    double fraction, expected;
  } cases[] = {{0, 0}, {1, 1}, {0.5, 0.5}, {0.16, 0.15}, {0.174, 0.15}, {0.176, 0.2},
               {-3, 0}, {7, 1}, {std::nan(""), 0}};
  for (const Case& c : cases)
    EXPECT_NEAR(sliderValue(c.fraction, 0, 1, 0.05), c.expected, 1e-9) << c.fraction;
  EXPECT_NEAR(sliderValue(0.33, 0, 1, std::nullopt), 0.33, 1e-9);

  double value = 0.15;
  Binding<double> b{[&] { return value; }, [&](const double& v) { value = v; }};
  ViewHost host([&] { return slider(b, 0, 1, 0.05).frame(120, std::nullopt).id("slider"); },
                options());
  host.setSize({120, 20});
  host.update();
  // The knob's centre runs from 8 to 112: a press at 60 is the middle.
  host.mouseDown({60, 10});
  host.mouseUp({60, 10});
  EXPECT_NEAR(value, 0.5, 1e-9);
  host.mouseDown({112, 10});
  host.pointerMoved({300, 10});
  host.mouseUp({300, 10});
  EXPECT_NEAR(value, 1, 1e-9);
  for (double stored : {-2.0, 5.0, std::nan(""), std::numeric_limits<double>::infinity()}) {
    value = stored;
    host.invalidate();
    host.update();
    EXPECT_TRUE(host.findByIdentifier("slider")) << stored;
  }
}

TEST_F(Controls, AdaptiveGridFitsAsManyColumnsAsTheWidthAllows) {
  struct Case {
    double width;
    int columns;
  } cases[] = {{531, 4}, {446, 4}, {445, 3}, {217, 1}, {218, 2}, {80, 1}};
  for (const Case& c : cases) {
    ViewHost host(
        [] {
          std::vector<View> cells;
          for (int i = 0; i < 5; ++i)
            cells.push_back(color(Color::white()).frame(std::nullopt, 30).id("cell" + std::to_string(i)));
          return adaptiveGrid(cells, {104, 10}, 12).frame(View::Flex{{}, {}, kInfinity, {}, {}, {},
                                                                    Alignment::topLeading()});
        },
        options());
    host.setSize({c.width, 400});
    host.update();
    double colWidth = (c.width - 10 * (c.columns - 1)) / c.columns;
    auto first = *host.findByIdentifier("cell0");
    double top = first.frame.minY();
    EXPECT_NEAR(first.frame.width(), colWidth, 0.01) << c.width;
    // The cell after the first row starts the second row at the leading edge.
    auto wrapped = *host.findByIdentifier("cell" + std::to_string(std::min(c.columns, 4)));
    if (c.columns < 5) {
      EXPECT_NEAR(wrapped.frame.minX(), 0, 0.01) << c.width;
      EXPECT_NEAR(wrapped.frame.minY() - top, 42, 0.01) << c.width;
    }
    if (c.columns > 1) {
      auto second = *host.findByIdentifier("cell1");
      EXPECT_NEAR(second.frame.minX(), colWidth + 10, 0.01) << c.width;
      EXPECT_NEAR(second.frame.minY(), top, 0.01) << c.width;
    }
  }
}

TEST_F(Controls, FirstBaselineRowsLineUpTextsOfDifferentSizes) {
  Font small = Font::system(10, FontWeight::Semibold).kerned(1.2), large = Font::system(20);
  ViewHost host(
      [&] {
        return hstackFirstBaseline(
            {text("VOICES").font(small).id("a"),
             vstack({text("Click one").font(large).id("b"), text("second line")}, HAlign::Leading, 0)
                 .paddingTop(5)},
            8);
      },
      options());
  host.setSize({400, 100});
  host.update();
  auto a = *host.findByText("VOICES");
  auto b = *host.findByText("Click one");
  EXPECT_NEAR(a.frame.minY() + fontAscent(small), b.frame.minY() + fontAscent(large), 0.01);
  EXPECT_GT(a.frame.minY(), b.frame.minY()) << "the smaller text moves down to the baseline";

  // Letter spacing widens a text by the spacing of each character.
  TextAttributes plain, spaced;
  plain.font = Font::system(10, FontWeight::Semibold);
  spaced.font = small;
  EXPECT_NEAR(measureText("VOICES", spaced, std::nullopt).width -
                  measureText("VOICES", plain, std::nullopt).width,
              6 * 1.2, 1.0);
}

TEST_F(Controls, AddedTraitsShowInTreeInspectionAndPaletteSymbolsLayerTwoColours) {
  ViewHost host(
      [] {
        return vstack({button(text("Chosen"), [] {})
                           .accessibilityAddTraits(AccessibilityTraits::Selected)
                           .id("chosen"),
                       button(text("Other"), [] {}).id("other"),
                       paletteSymbol("checkmark.circle.fill", Color::black(), Color::white())
                           .id("mark")});
      },
      options());
  host.setSize({200, 200});
  host.update();
  EXPECT_TRUE(has(host.findByIdentifier("chosen")->accessibilityTraits, AccessibilityTraits::Selected));
  EXPECT_FALSE(has(host.findByIdentifier("other")->accessibilityTraits, AccessibilityTraits::Selected));
  int symbols = 0;
  for (const Element& e : host.elements())
    if (e.kind == "symbol" && (e.text == "circle.fill" || e.text == "checkmark")) ++symbols;
  EXPECT_EQ(symbols, 2);
  for (const char* name : {"waveform", "command", "puzzlepiece.extension.fill", "hammer.fill",
                           "checkmark.circle.fill", "circle", "square.and.arrow.up", "heart.fill",
                           "sparkles", "leaf.fill", "wind", "crown.fill", "mountain.2.fill",
                           "bolt.fill", "face.smiling", "cup.and.saucer.fill", "book.fill"})
    EXPECT_FALSE(symbolPath(name).isEmpty()) << name;
}

TEST_F(Controls, FlagsChangedMonitorsSeeTheFlagWordAndMaySwallowIt) {
  struct Case {
    unsigned x11;
    std::uint32_t flags;
  } cases[] = {{0x04, 0x40000}, {0x08, 0x80000},  {0x01, 0x20000}, {0x40, 0x100000},
               {0x20, 0x800000}, {0x02, 0x10000}, {0x0c, 0xc0000}, {0x10, 0}};
  for (const Case& c : cases) EXPECT_EQ(monitors::modifierFlagsFromX11(c.x11), c.flags) << c.x11;

  std::vector<std::uint32_t> seen;
  bool swallow = true;
  {
    auto monitor = monitors::addLocalFlagsChanged([&](const monitors::FlagsEvent& e) {
      seen.push_back(e.modifierFlags);
      return swallow;
    });
    EXPECT_TRUE(monitors::dispatchFlagsChanged({0x40000}));
    swallow = false;
    EXPECT_FALSE(monitors::dispatchFlagsChanged({0xc0000}));
  }
  EXPECT_FALSE(monitors::dispatchFlagsChanged({0x80000})) << "gone with its cancellable";
  EXPECT_EQ(seen, (std::vector<std::uint32_t>{0x40000, 0xc0000}));

  int active = 0;
  {
    auto notice = monitors::observeApplicationBecameActive([&] { ++active; });
    monitors::postApplicationBecameActive();
  }
  monitors::postApplicationBecameActive();
  EXPECT_EQ(active, 1);
}

TEST_F(Controls, NumbersAndTimesFollowTheLocale) {
  struct Case {
    double value;
    int lo, hi;
    const char* locale;
    const char* expected;
  } cases[] = {{0.5, 0, 2, "en", "0.5"},   {1.0, 0, 2, "en", "1"},     {1.25, 0, 2, "fr", "1,25"},
               {0.75, 0, 2, "fr", "0,75"}, {0.15, 2, 2, "en", "0.15"}, {1, 2, 2, "fr", "1,00"},
               {0, 2, 2, "en", "0.00"}};
  for (const Case& c : cases)
    EXPECT_EQ(formatNumber(c.value, c.lo, c.hi, c.locale), c.expected) << c.value << c.locale;
  EXPECT_EQ(formatNumber(std::nan(""), 0, 2, "en"), "");

  // 15:07:42 UTC; minutes and seconds hold in every whole-hour time zone.
  double t = 787590462;  // 2025-12-16 15:07:42 UTC
  std::string en = formatTimeWithSeconds(t, "en_US"), fr = formatTimeWithSeconds(t, "fr_FR");
  EXPECT_TRUE(std::regex_search(en, std::regex("^[0-9]{1,2}:07:42.*[AP]M$"))) << en;
  EXPECT_TRUE(std::regex_search(fr, std::regex("^[0-9]{2}:07:42$"))) << fr;
}

}  // namespace
}  // namespace kestro::ui::testing
