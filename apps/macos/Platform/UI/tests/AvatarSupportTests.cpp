// What the avatar view needs of the view layer: timelines with a minimum interval, continuous
// hover, canvas transforms and copies, the reduce-motion setting and one-element accessibility.

#include <QImage>
#include <QPainter>
#include <cmath>

#include "Platform/UI/Canvas.h"
#include "Platform/UI/ReduceMotion.h"
#include "TestSupport.h"

namespace kestro::ui::testing {
namespace {

using AvatarSupport = UITest;

TEST_F(AvatarSupport, TimelineKeepsItsContentWithinTheMinimumInterval) {
  struct Case {
    bool paused;
    double interval;
    int fewest, most;  // evaluations over one second in 1 ms steps, after the first
  };
  const Case cases[] = {{false, 1.0 / 60, 55, 60}, {false, 0, 1000, 1000}, {true, 1.0 / 60, 0, 0}};
  for (const Case& c : cases) {
    int evaluations = 0;
    ViewHost host(
        [&] {
          return timeline(
              [&](double) {
                ++evaluations;
                return color(Color::white()).frame(10, 10);
              },
              c.paused, c.interval);
        },
        options());
    host.setSize({10, 10});
    host.update();
    EXPECT_EQ(host.isAnimating(), !c.paused);
    evaluations = 0;
    for (int i = 0; i < 1000; ++i) {
      clock.t += 0.001;
      if (host.needsUpdate()) host.update();
    }
    EXPECT_GE(evaluations, c.fewest) << c.paused << " " << c.interval;
    EXPECT_LE(evaluations, c.most) << c.paused << " " << c.interval;
  }
}

TEST_F(AvatarSupport, ContinuousHoverReportsLocalPlacesThenTheEnd) {
  std::vector<std::optional<Point>> seen;
  ViewHost host(
      [&] {
        return hstack({box(40, 40, "a"),
                       box(20, 20, "b").onContinuousHover([&](std::optional<Point> p) { seen.push_back(p); })},
                      VAlign::Top, 0);
      },
      options());
  host.setSize({60, 40});
  host.update();
  host.pointerMoved({10, 10});  // over a: nothing
  host.pointerMoved({45, 5});
  host.pointerMoved({50, 15});
  host.pointerMoved({50, 30});  // below b: the end
  host.pointerMoved({55, 2});
  host.pointerExited();
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_EQ(seen[0], (Point{5, 5}));
  EXPECT_EQ(seen[1], (Point{10, 15}));
  EXPECT_EQ(seen[2], std::nullopt);
  EXPECT_EQ(seen[3], (Point{15, 2}));
  EXPECT_EQ(seen[4], std::nullopt);
}

QImage draw(const std::function<void(GraphicsContext&)>& body) {
  QImage img(40, 40, QImage::Format_ARGB32_Premultiplied);
  img.fill(Qt::transparent);
  QPainter p(&img);
  GraphicsContext g(p);
  body(g);
  p.end();
  return img;
}

Path unitSquare() {
  Path s;
  s.addRect({0, 0, 1, 1});
  return s;
}

TEST_F(AvatarSupport, CanvasScaleConcatenationAndCopies) {
  // Concatenation applies the new transform first: scale by 10 then move by (20, 0) puts the
  // unit square at x 20...30; the translation set before it still applies after.
  QImage a = draw([](GraphicsContext& g) {
    g.translate(0, 5);
    g.concatenate(10, 0, 0, 10, 20, 0);
    g.fill(unitSquare(), Color::white());
  });
  EXPECT_EQ(qAlpha(a.pixel(25, 10)), 255);
  EXPECT_EQ(qAlpha(a.pixel(15, 10)), 0);
  EXPECT_EQ(qAlpha(a.pixel(25, 2)), 0);
  // A shear (c = 1) moves points right by their y.
  QImage b = draw([](GraphicsContext& g) {
    g.scale(4, 4);
    g.concatenate(1, 0, 1, 1, 0, 0);
    g.fill(unitSquare(), Color::white());
  });
  EXPECT_EQ(qAlpha(b.pixel(3, 1)), 255);
  EXPECT_EQ(qAlpha(b.pixel(6, 3)), 255);
  EXPECT_EQ(qAlpha(b.pixel(1, 3)), 0);
  // A copy's transform ends with it.
  QImage c = draw([](GraphicsContext& g) {
    g.scale(10, 10);
    g.withCopy([](GraphicsContext& copy) {
      copy.translate(2, 0);
      copy.fill(unitSquare(), Color::white());
    });
    g.fill(unitSquare(), Color::white());
  });
  EXPECT_EQ(qAlpha(c.pixel(25, 5)), 255);
  EXPECT_EQ(qAlpha(c.pixel(5, 5)), 255);
  EXPECT_EQ(qAlpha(c.pixel(15, 5)), 0);
}

TEST_F(AvatarSupport, ReduceMotionIsAnEnvironmentValue) {
  bool seen = false;
  ViewHost host(
      [&] {
        return component("Reader", [&](Scope& scope) {
                 seen = scope.environment<bool>(reduceMotionKey, false);
                 return empty();
               })
            .environment(reduceMotionKey, true);
      },
      options());
  host.update();
  EXPECT_TRUE(seen);
}

std::vector<std::uint8_t> settingsBlock(bool msb, std::int32_t animations) {
  std::vector<std::uint8_t> d;
  auto c16 = [&](std::uint32_t v) {
    if (msb) d.insert(d.end(), {std::uint8_t(v >> 8), std::uint8_t(v)});
    else d.insert(d.end(), {std::uint8_t(v), std::uint8_t(v >> 8)});
  };
  auto c32 = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) d.push_back(std::uint8_t(v >> (8 * (msb ? 3 - i : i))));
  };
  auto name = [&](const std::string& n) {
    c16(std::uint32_t(n.size()));
    d.insert(d.end(), n.begin(), n.end());
    while (d.size() % 4) d.push_back(0);
    c32(7);  // last-change serial
  };
  d.insert(d.end(), {std::uint8_t(msb ? 1 : 0), 0, 0, 0});
  c32(1);  // serial
  c32(3);  // settings
  d.insert(d.end(), {1, 0});  // a string
  name("Net/ThemeName");
  c32(5);
  d.insert(d.end(), {'A', 'd', 'w', 'a', 'i', 0, 0, 0});
  d.insert(d.end(), {2, 0});  // a colour
  name("Gtk/Colour");
  c32(0);
  c32(0);
  d.insert(d.end(), {0, 0});  // the integer
  name("Gtk/EnableAnimations");
  c32(std::uint32_t(animations));
  return d;
}

TEST_F(AvatarSupport, XSettingsBlocksAreRead) {
  for (bool msb : {false, true}) {
    for (std::int32_t animations : {0, 1}) {
      const auto block = settingsBlock(msb, animations);
      std::int32_t value = -1;
      EXPECT_EQ(xsettingsInteger(block.data(), block.size(), "Gtk/EnableAnimations", &value), true);
      EXPECT_EQ(value, animations);
      EXPECT_EQ(xsettingsInteger(block.data(), block.size(), "Gtk/Other", &value), false);
      // Cut short anywhere: never read past the end.
      for (std::size_t n = 0; n < block.size(); ++n) {
        std::vector<std::uint8_t> cut(block.begin(), block.begin() + std::ptrdiff_t(n));
        xsettingsInteger(cut.data(), cut.size(), "Gtk/EnableAnimations", &value);
      }
    }
  }
  EXPECT_EQ(xsettingsInteger(nullptr, 0, "x", nullptr), std::nullopt);
}

TEST_F(AvatarSupport, OneAccessibilityElementWithTraits) {
  ViewHost host(
      [&] {
        return zstack({text("inner"), color(Color::white())})
            .frame(20, 20)
            .accessibilityElement("Mascot", AccessibilityTraits::Image);
      },
      options());
  host.setSize({20, 20});
  host.update();
  auto e = host.findByAccessibilityLabel("Mascot");
  ASSERT_TRUE(e);
  EXPECT_TRUE(has(e->accessibilityTraits, AccessibilityTraits::Image));
  EXPECT_FALSE(has(e->accessibilityTraits, AccessibilityTraits::Button));
  EXPECT_RECT(e->frame, 0, 0, 20, 20);
}

}  // namespace
}  // namespace kestro::ui::testing
