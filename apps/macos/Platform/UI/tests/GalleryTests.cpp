// Composed views the way the notch and the chat build them, rendered to PNG files in the build
// folder for a person to look at, with their laid-out frames checked.

#include <QImage>
#include <fstream>

#include "TestSupport.h"

namespace kestro::ui::testing {
namespace {

const Color kPeriwinkle = Color::rgb8(145, 159, 255);
const Color kPeriwinkleDeep = Color::rgb8(91, 108, 255);

// The notch outline: flares into the top edge, rounded bottom corners.
Shape notchOutline(double top, double bottom) {
  return Shape::custom("Notch", {top, bottom}, [](Rect r, const std::vector<double>& d) {
    double t = d[0];
    double rb = std::min((r.width() - 2 * t) / 2, std::min((r.height() - t) / 2, d[1]));
    Path p;
    p.moveTo({r.minX(), r.minY()});
    p.quadTo({r.minX() + t, r.minY()}, {r.minX() + t, r.minY() + t});
    p.lineTo({r.minX() + t, r.maxY() - rb});
    p.quadTo({r.minX() + t, r.maxY()}, {r.minX() + t + rb, r.maxY()});
    p.lineTo({r.maxX() - t - rb, r.maxY()});
    p.quadTo({r.maxX() - t, r.maxY()}, {r.maxX() - t, r.maxY() - rb});
    p.lineTo({r.maxX() - t, r.minY() + t});
    p.quadTo({r.maxX() - t, r.minY()}, {r.maxX(), r.minY()});
    p.close();
    return p;
  });
}

// A speech bubble with a curled tail at the bottom left, or mirrored to the right.
Shape bubbleOutline(bool tailOnRight = false) {
  return Shape::custom("Bubble", {}, [tailOnRight](Rect rect, const std::vector<double>&) {
    double w = rect.width(), h = rect.height(), r = std::min({17.0, (w - 5) / 2, h / 2});
    Path p;
    p.moveTo({r + 5, h});
    p.lineTo({w - r, h});
    p.cubicTo({w - 0.45 * r, h}, {w, h - 0.45 * r}, {w, h - r});
    p.lineTo({w, r});
    p.cubicTo({w, 0.45 * r}, {w - 0.45 * r, 0}, {w - r, 0});
    p.lineTo({r + 5, 0});
    p.cubicTo({0.45 * r + 5, 0}, {5, 0.45 * r}, {5, r});
    p.lineTo({5, h - 0.7 * r});
    p.cubicTo({5, h - 2}, {0.5, h}, {0, h});
    p.cubicTo({3.5, h + 0.4}, {8, h - 1.2}, {11, h - 3.5});
    p.cubicTo({14.5, h - 0.6}, {r, h}, {r + 5, h});
    p.close();
    if (tailOnRight) p = p.transformed(-1, 1, w, 0);
    return p.transformed(1, 1, rect.minX(), rect.minY());
  });
}

View dots(Color c, double t) {
  std::vector<View> ds;
  for (int i = 0; i < 3; ++i) {
    double phase = t / 1.1 - i / 3.0;
    double a = std::max(0.0, std::sin(2 * M_PI * (phase - std::trunc(phase))));
    ds.push_back(fill(Shape::circle(), c)
                     .frame(5, 5)
                     .scaleEffect(0.75 + 0.35 * a)
                     .opacity(0.35 + 0.65 * a)
                     .shadow(c.opacity(0.8 * a), 3));
  }
  return hstack(ds, VAlign::Center, 4);
}

class Gallery : public UITest {
 protected:
  void save(ViewHost& host, const std::string& name) {
    std::string path = outputPath("gallery-" + name + ".png");
    ASSERT_TRUE(host.renderPNG(path, 2, Color::rgb8(232, 232, 238))) << path;
    QImage img(QString::fromStdString(path));
    EXPECT_FALSE(img.isNull());
  }
};

TEST_F(Gallery, NotchWithActivityShadowAndText) {
  Size housing{200, 32};
  Color green = Color::rgb8(74, 222, 128);
  ViewHost host(
      [&] {
        View row = hstack({text("Listening")
                               .font(Font::system(13, FontWeight::Semibold))
                               .foregroundStyle(Color::white())
                               .lineLimit(1)
                               .fixedSize()
                               .id("label")
                               .frame(86, std::nullopt, Alignment::leading())
                               .paddingLeading(12),
                           spacer(housing.width),
                           dots(green, 0.2)
                               .id("dots")
                               .frame(86, std::nullopt, Alignment::trailing())
                               .paddingTrailing(14)},
                          VAlign::Center, 0)
                       .frame(std::nullopt, housing.height)
                       .background(fill(Shape::ellipse(), Paint::radial({{green.opacity(0.9), 0},
                                                                         {green.opacity(0.35), 0.5},
                                                                         {Color::clear(), 1}},
                                                                        UnitPoint::center(), 0, 34))
                                       .frame(80, 46)
                                       .offset(18, 8)
                                       .blur(12)
                                       .frame(126, std::nullopt, Alignment::trailing()),
                                   Alignment::trailing())
                       .paddingHorizontal(6);
        Shape shape = notchOutline(6, 10);
        View notch = zstack({row}, Alignment::top())
                         .frame(housing.width + 198 + 12, housing.height, Alignment::top())
                         .background(fill(shape, Color::black()))
                         .clipShape(shape)
                         .contentShape(shape)
                         .shadow(Color::black(0.45), 14, 0, 4)
                         .id("notch");
        return vstack({notch, spacer(0)}, HAlign::Center, 0).maxFrame(Alignment::top());
      },
      options());
  host.setSize({600, 140});
  host.update();
  EXPECT_RECT(host.findByIdentifier("notch")->frame, 95, 0, 410, 32);
  Rect label = host.findByIdentifier("label")->frame;
  EXPECT_GE(label.minX(), 95 + 6 + 12 - 0.01);
  EXPECT_LE(label.maxX(), 300 - 100) << "the label stays left of the camera housing";
  Rect d = host.findByIdentifier("dots")->frame;
  EXPECT_GE(d.minX(), 300 + 100) << "the dots stay right of the housing";
  EXPECT_NEAR(d.maxX(), 505 - 6 - 14, 0.01);
  save(host, "notch");
}

TEST_F(Gallery, ScrollingTranscriptAnchoredAtTheBottom) {
  struct Message {
    std::string id, text;
    bool user;
  };
  std::vector<Message> messages = {
      {"m1", "What is the derivative of x squared?", true},
      {"m2", "The derivative of x\u00b2 is 2x: bring the exponent down and lower it by one.",
       false},
      {"m3", "And of sin x?", true},
      {"m4", "cos x. Shall we try a harder one together, step by step?", false},
      {"m5",
       "\u0645\u0631\u062d\u0628\u0627 \u2014 \u4f60\u597d \u2014 \u3053\u3093\u306b\u3061\u306f",
       true},
  };
  ViewHost host(
      [&] {
        std::vector<View> rows;
        for (const auto& m : messages) {
          View body = text(m.text)
                          .font(Font::system(12.5))
                          .lineSpacing(2)
                          .foregroundStyle(Color::white(1, 0.92));
          View row =
              m.user ? hstack({spacer(80),
                               body.padding(EdgeInsets{8, 12, 8, 17})
                                   .background(fill(bubbleOutline(true), kPeriwinkleDeep))})
                     : body.padding(EdgeInsets{8, 17, 8, 12})
                           .background(fill(bubbleOutline(), Color::white(1, 0.1)))
                           .paddingTrailing(40)
                           .frame(View::Flex{{}, {}, kInfinity, {}, {}, {}, Alignment::leading()});
          rows.push_back(row.id(m.id));
        }
        rows.push_back(color(Color::clear()).frame(std::nullopt, 66).id("bottom"));
        ScrollOptions o;
        o.defaultAnchor = UnitPoint::bottom();
        return scrollView(lazyVStack(rows, HAlign::Leading, 10).padding(EdgeInsets{22, 16, 0, 16}),
                          o)
            .maxFrame()
            .background(color(Color::white(0.11)));
      },
      options());
  host.setSize({360, 260});
  host.update();
  Rect bottom = host.findByIdentifier("bottom")->frame;
  EXPECT_NEAR(bottom.maxY(), 260, 0.01) << "scrolled to its end";
  Rect last = host.findByIdentifier("m5")->frame;
  EXPECT_NEAR(last.maxY(), 260 - 66 - 10, 0.01);
  EXPECT_NEAR(last.maxX(), 360 - 16, 0.01) << "the student's bubble hugs the trailing edge";
  Rect first = host.findByIdentifier("m1")->frame;
  EXPECT_LT(first.minY(), 0) << "older messages are above the visible part";
  save(host, "transcript");
}

TEST_F(Gallery, ComposerFieldWithPlaceholder) {
  std::string draft;
  ViewHost host(
      [&] {
        View mic = symbol("mic.fill")
                       .font(Font::system(14, FontWeight::Semibold))
                       .foregroundStyle(Color::rgb8(29, 33, 37))
                       .frame(44, 44)
                       .background(fill(Shape::circle(), kPeriwinkle))
                       .id("mic");
        View field =
            hstack({textField({[&] { return draft; }, [&](const std::string& s) { draft = s; }},
                              "Ask Kestro, or hold the mic to talk\u2026", {Font::system(13)})
                        .foregroundStyle(Color::white())
                        .id("field"),
                    symbol("speaker.wave.2.fill")
                        .font(Font::system(11.5, FontWeight::Semibold))
                        .foregroundStyle(Color::white(1, 0.95))
                        .frame(28, 28)
                        .background(fill(Shape::circle(), Color::white(1, 0.16))),
                    symbol("arrow.up")
                        .font(Font::system(12, FontWeight::Bold))
                        .foregroundStyle(Color::white())
                        .frame(28, 28)
                        .background(fill(Shape::circle(), Color::white(1, 0.15)))},
                   VAlign::Center, 8)
                .padding(EdgeInsets{0, 14, 0, 7})
                .frame(View::Flex{{}, {}, kInfinity, 44, {}, 44})
                .background(fill(Shape::capsule(), Color::white(0.16)))
                .overlay(strokeBorder(Shape::capsule(), Color::white(1, 0.1), 1))
                .id("capsule");
        View expand = symbol("arrow.up.left.and.arrow.down.right")
                          .font(Font::system(13, FontWeight::Semibold))
                          .foregroundStyle(Color::white(1, 0.7))
                          .frame(44, 44)
                          .background(fill(Shape::circle(), Color::white(0.16)));
        return hstack({mic, field, expand}, VAlign::Center, 8)
            .padding(14)
            .background(color(Color::white(0.11)));
      },
      options());
  host.setSize({480, 72});
  host.update();
  EXPECT_RECT(host.findByIdentifier("mic")->frame, 14, 14, 44, 44);
  EXPECT_RECT(host.findByIdentifier("capsule")->frame, 66, 14, 480 - 14 - 44 - 8 - 66, 44);
  Rect f = host.findByIdentifier("field")->frame;
  EXPECT_NEAR(f.minX(), 66 + 14, 0.01);
  EXPECT_NEAR(f.maxX(), 480 - 14 - 44 - 8 - 7 - 28 - 8 - 28 - 8, 0.01)
      << "the field takes what the buttons leave";
  EXPECT_EQ(host.findByIdentifier("field")->text, "");
  save(host, "composer");
}

TEST_F(Gallery, ChipButtonPressedAndDisabled) {
  auto chip = [](View label, bool pressed) {
    return label.font(Font::system(12, FontWeight::Semibold))
        .foregroundStyle(Color::white(1, 0.9))
        .padding(EdgeInsets{6, 10, 6, 10})
        .background(fill(Shape::capsule(), Color::white(1, pressed ? 0.15 : 0.09)))
        .scaleEffect(pressed ? 0.96 : 1);
  };
  auto make = [&](bool disabled) {
    return [=] {
      return button(hstack({text("Invite friends"), symbol("gift.fill")}, VAlign::Center, 6), [] {})
          .buttonStyle(chip)
          .disabled(disabled)
          .opacity(disabled ? 0.4 : 1)
          .id("chip")
          .padding(12)
          .background(color(Color::black()));
    };
  };
  ViewHost pressed(make(false), options());
  pressed.setSize({200, 60});
  pressed.update();
  Rect rest = pressed.findByIdentifier("chip")->frame;
  pressed.press(*pressed.findByText("Invite friends"));
  save(pressed, "chip-pressed");
  // Pressing scales the drawing, not the layout.
  EXPECT_RECT(pressed.findByIdentifier("chip")->frame, rest.x(), rest.y(), rest.width(),
              rest.height());

  ViewHost disabled(make(true), options());
  disabled.setSize({200, 60});
  disabled.update();
  auto el = *disabled.findByIdentifier("chip");
  EXPECT_FALSE(el.enabled);
  EXPECT_NEAR(el.opacity, 0.4, 1e-9);
  save(disabled, "chip-disabled");
}

class Symbols : public Gallery {};

TEST_F(Symbols, SheetOfEveryNamedSymbol) {
  const std::vector<std::string> names = {"mic.fill",
                                          "xmark",
                                          "gearshape",
                                          "arrow.up.circle.fill",
                                          "arrow.clockwise",
                                          "arrow.up.right",
                                          "bubble.left.and.bubble.right.fill",
                                          "gift.fill",
                                          "arrow.up",
                                          "stop.fill",
                                          "speaker.wave.2.fill",
                                          "speaker.slash.fill",
                                          "arrow.up.left.and.arrow.down.right",
                                          "arrow.down.right.and.arrow.up.left",
                                          "arrow.down",
                                          "exclamationmark.triangle.fill",
                                          "viewfinder",
                                          "checkmark",
                                          "sidebar.left",
                                          "arrow.left",
                                          "graduationcap.fill"};
  ViewHost host(
      [&] {
        std::vector<View> cells;
        for (const auto& n : names)
          cells.push_back(symbol(n).font(Font::system(22)).frame(36, 36).accessibilityLabel(n));
        std::vector<View> rows;
        for (size_t i = 0; i < cells.size(); i += 7)
          rows.push_back(hstack(std::vector<View>(
              cells.begin() + long(i), cells.begin() + long(std::min(i + 7, cells.size())))));
        return vstack(rows)
            .foregroundStyle(Color::white())
            .padding(10)
            .background(color(Color::white(0.11)));
      },
      options());
  host.setSize({340, 150});
  host.update();
  for (const auto& n : names) EXPECT_TRUE(host.findByAccessibilityLabel(n)) << n;
  save(host, "symbols");
}

TEST_F(Symbols, BundledSvgIconsAreTintedAsTemplates) {
  std::string path = outputPath("settings.svg");
  std::ofstream(path)
      << R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 16 16"><circle cx="8" cy="8" r="7" fill="#ff0000"/></svg>)";
  auto pixelAtCentre = [&](bool templ) {
    ViewHost host(
        [&] { return image(path, templ).foregroundStyle(Color::rgb8(0, 0, 255)).frame(20, 20); },
        options());
    host.setSize({20, 20});
    std::string png = outputPath(templ ? "icon-template.png" : "icon-original.png");
    EXPECT_TRUE(host.renderPNG(png));
    return QImage(QString::fromStdString(png)).pixelColor(10, 10);
  };
  EXPECT_EQ(pixelAtCentre(false), QColor(255, 0, 0)) << "its own colours";
  EXPECT_EQ(pixelAtCentre(true), QColor(0, 0, 255)) << "tinted by the foreground";
  ViewHost missing([&] { return image(outputPath("nothing.svg")).frame(20, 20); }, options());
  missing.setSize({20, 20});
  ASSERT_TRUE(missing.renderPNG(outputPath("icon-missing.png")));
  EXPECT_EQ(qAlpha(QImage(QString::fromStdString(outputPath("icon-missing.png"))).pixel(10, 10)),
            0);
}

}  // namespace
}  // namespace kestro::ui::testing
