// What an update only the clock asked for costs: the layout passes it runs and the area it
// paints again. A window that sits idle with a small animation in it must not lay out and
// repaint everything on every frame.

#include <QImage>
#include <QPainter>
#include <QRegion>
#include <cmath>
#include <map>
#include <sstream>

#include "Platform/UI/Canvas.h"
#include "TestSupport.h"

namespace kestro::ui::testing {
namespace {

// A dot that circles inside a 20 pt square, redrawn on every frame like an animated mascot.
View circlingDot(bool paused = false) {
  return timeline(
             [](double t) {
               return canvas([t](GraphicsContext& g, Size s) {
                 Path dot;
                 dot.addEllipse({s.width / 2 - 4 + 5 * std::cos(t * 3),
                                 s.height / 2 - 4 + 5 * std::sin(t * 3), 8, 8});
                 g.fill(dot, Paint(Color::white()));
               });
             },
             paused, 1.0 / 60)
      .frame(20, 20);
}

// A window's worth of still views with the dot in its header.
View idleWindow(View header) {
  std::vector<View> rows;
  for (int i = 0; i < 12; ++i)
    rows.push_back(hstack({text("Row " + std::to_string(i) + " of the idle list"), spacer(),
                           fill(Shape::capsule(), Color::white(0.2)).frame(40, 14)}));
  return vstack({hstack({std::move(header), text("Header"), spacer()}, VAlign::Center, 8),
                 vstack(std::move(rows), HAlign::Leading, 6)},
                HAlign::Leading, 10)
      .padding(12)
      .background(fill(Shape::roundedRectangle(14), Color::black(0.9)));
}

QImage blank(Size s) {
  QImage img(int(s.width), int(s.height), QImage::Format_ARGB32_Premultiplied);
  img.fill(Qt::transparent);
  return img;
}

// Paints `region` of the host again over `into`, as a window paints its dirty region.
void repaint(ViewHost& host, QImage& into, const QRegion& region) {
  QPainter p(&into);
  p.setClipRegion(region);
  p.setCompositionMode(QPainter::CompositionMode_Source);
  p.fillRect(into.rect(), Qt::transparent);
  p.setCompositionMode(QPainter::CompositionMode_SourceOver);
  host.paint(p);
}

QImage fullPaint(ViewHost& host) {
  QImage img = blank(host.size());
  repaint(host, img, QRegion(img.rect()));
  return img;
}

// The region a window marks dirty for a damage: whole pixels around every rect.
QRegion dirtyRegion(const Damage& d, Size size) {
  QRect all(0, 0, int(size.width), int(size.height));
  if (d.whole) return QRegion(all);
  QRegion r;
  for (const Rect& x : d.rects)
    r += QRect(QPoint(int(std::floor(x.minX())), int(std::floor(x.minY()))),
               QPoint(int(std::ceil(x.maxX())) - 1, int(std::ceil(x.maxY())) - 1)) &
         all;
  return r;
}

double area(const QRegion& r) {
  double a = 0;
  for (const QRect& q : r) a += double(q.width()) * q.height();
  return a;
}

struct FrameCost {
  std::size_t layoutPasses = 0;
  double paintedArea = 0;  // summed over the steps
  int wholeRepaints = 0;
  int mismatchedSteps = 0;  // steps whose partial repaint differs from a full paint
};

// Steps the clock `steps` frames and repaints only the damage each time, checking it against a
// full paint of the same moment.
FrameCost stepFrames(ViewHost& host, ManualClock& clock, int steps) {
  host.update();
  (void)host.takeDamage();
  QImage shown = fullPaint(host);
  FrameCost run;
  const std::size_t passes = host.layoutPasses();
  for (int i = 0; i < steps; ++i) {
    clock.t += 1.0 / 60;
    host.update();
    Damage d = host.takeDamage();
    if (d.whole) ++run.wholeRepaints;
    QRegion region = dirtyRegion(d, host.size());
    run.paintedArea += area(region);
    repaint(host, shown, region);
    if (shown != fullPaint(host)) ++run.mismatchedSteps;
  }
  run.layoutPasses = host.layoutPasses() - passes;
  return run;
}

class Repaint : public UITest {};

TEST_F(Repaint, AnIdleViewWithASmallTimelineNeitherLaysOutNorRepaintsTheRest) {
  ViewHost host([] { return idleWindow(circlingDot()); }, options());
  host.setSize({360, 300});
  constexpr int kSteps = 30;
  FrameCost run = stepFrames(host, clock, kSteps);
  EXPECT_TRUE(host.needsUpdate()) << "the dot keeps moving";
  EXPECT_EQ(run.layoutPasses, 0u) << "nothing but the timeline changed";
  EXPECT_EQ(run.wholeRepaints, 0);
  EXPECT_EQ(run.mismatchedSteps, 0) << "the partial repaints show what a full paint shows";
  // The dot's square and the room kept for antialiasing around it: (20 + 2 * 8)^2 per frame,
  // against 360 x 300 for a repaint of the whole window.
  EXPECT_GT(run.paintedArea, 0);
  EXPECT_LE(run.paintedArea, kSteps * 37.0 * 37.0);
}

TEST_F(Repaint, WhatTheClockCannotBoundIsLaidOutOrPaintedWhole) {
  // A timeline whose text grows pushes its neighbours; one under a scale effect paints elsewhere
  // than its frames; one under a shadow changes the shadow too; a paused one does nothing at all.
  // Every partial repaint must still match a full paint.
  struct Case {
    const char* name;
    std::function<View()> header;
    bool laysOut, paintsWhole, moves;
  };
  const std::vector<Case> cases = {
      {"a growing text",
       [] {
         return timeline([](double t) { return text(std::string(size_t(t * 60) % 7 + 1, 'W')); },
                         false, 1.0 / 60);
       },
       true, true, true},
      {"a scaled dot", [] { return circlingDot().scaleEffect(1.5); }, false, true, true},
      // A shadow spreads the change by its blur and repeats it at its offset, no further.
      {"a shadowed dot", [] { return circlingDot().shadow(Color::black(0.8), 4, 6, 18); }, false,
       false, true},
      {"a paused dot", [] { return circlingDot(true); }, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ViewHost host([&] { return idleWindow(c.header()); }, options());
    host.setSize({360, 300});
    FrameCost run = stepFrames(host, clock, 12);
    EXPECT_EQ(run.layoutPasses > 0, c.laysOut);
    EXPECT_EQ(run.wholeRepaints > 0, c.paintsWhole);
    EXPECT_EQ(run.paintedArea > 0, c.moves);
    EXPECT_EQ(run.mismatchedSteps, 0);
  }
}

TEST_F(Repaint, AChangeThatOnlyMovesTheCaretIsPaintedAgain) {
  std::string draft;
  ViewHost host(
      [&] {
        return idleWindow(
            textField({[&] { return draft; }, [&](const std::string& s) { draft = s; }}, "Ask")
                .accessibilityLabel("question")
                .frame(120, 20));
      },
      options());
  host.setSize({360, 300});
  host.update();
  host.type(*host.findByAccessibilityLabel("question"), "some text");
  host.update();
  ASSERT_TRUE(host.hasFocusedField());
  (void)host.takeDamage();
  host.keyDown({"left"});
  host.update();
  EXPECT_FALSE(host.takeDamage().empty()) << "the caret moved";
}

// A conversation laid out like the chat window's: a sidebar beside a scroll view held at its end,
// whose rows are built on demand. The row of the two probes the list at width 0 first, where
// every message wraps into a tall column of words.
View conversation(const std::vector<std::string>& messages, bool wideRows,
                  std::function<void(const ScrollPlace&, const ScrollPlace&)> onScroll) {
  ScrollOptions o;
  o.defaultAnchor = UnitPoint::bottom();
  o.onGeometryChange = std::move(onScroll);
  // Wide rows take the list's width, as the chat's message rows do: the list then measures them
  // at the very width it places them at.
  auto row = [messages, wideRows](size_t i) {
    View message = text(messages[i]);
    if (wideRows)
      message = message.frame(View::Flex{.maxWidth = kInfinity, .alignment = Alignment::leading()});
    return message.id("message" + std::to_string(i));
  };
  return hstack({text("Sidebar").frame(80, std::nullopt),
                 scrollView(lazyVStack(
                                messages.size(), [](size_t i) { return "m" + std::to_string(i); },
                                row, HAlign::Leading, 10)
                                .id("list")
                                .padding(8),
                            o)},
                VAlign::Top, 0);
}

using Frames = std::map<std::string, Rect>;

Frames framesById(const ViewHost& host) {
  Frames out;
  for (const Element& e : host.elements())
    if (!e.identifier.empty()) out[e.identifier] = e.frame;
  return out;
}

std::string describe(const Frames& frames) {
  std::ostringstream out;
  for (const auto& [id, r] : frames)
    out << id << " (" << r.x() << ", " << r.y() << ", " << r.width() << " x " << r.height() << ") ";
  return out.str();
}

TEST_F(Repaint, OneUpdateLaysAConversationOutForGood) {
  // An update the clock asks for lays nothing out, so what one update leaves must be final: laying
  // the whole tree out again must not move a thing. Each case ends in one update.
  const std::string words = "one two three four five six seven eight nine ten eleven twelve";
  struct Case {
    const char* name;
    size_t messages;
    Size size, resized;  // resized: the size of the last update (none: as made)
    bool lastGrows;      // the last update brings a longer last message, as streaming does,
                         // to rows as wide as the list
  };
  const std::vector<Case> cases = {
      {"published before the host is made", 3, {360, 240}, {}, false},
      {"a window made narrower", 3, {560, 240}, {300, 240}, false},
      {"more than a screenful", 12, {360, 240}, {}, false},
      {"a last message that grows", 12, {360, 240}, {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> messages(c.messages, words);
    if (c.lastGrows) messages.back() = "one two";
    int scrolls = 0;  // offset changes reported: the reader never scrolled
    ViewHost host(
        [&] {
          return conversation(messages, c.lastGrows,
                              [&](const ScrollPlace& from, const ScrollPlace& to) {
                                if (from.offset != to.offset) ++scrolls;
                              });
        },
        options());
    host.setSize(c.size);
    host.update();
    if (c.resized.width > 0) {
      host.setSize(c.resized);
      host.update();
    }
    if (c.lastGrows) {
      messages.back() = words + " " + words + " " + words;
      host.invalidate();
      host.update();
    }
    auto frames = framesById(host);
    const std::string last = "message" + std::to_string(c.messages - 1);
    ASSERT_TRUE(frames.count(last)) << "the latest message is built";
    if (!c.lastGrows) {
      // Following a message as it grows is the chat's own policy, not the scroll view's.
      EXPECT_LE(frames[last].maxY(), host.size().height + 0.01) << "and in view at the end";
      EXPECT_GT(frames[last].minY(), 0);
      EXPECT_EQ(scrolls, 0);
    }
    host.invalidate();
    host.update();
    Frames again = framesById(host);
    EXPECT_TRUE(again == frames) << describe(frames) << "\nlaid out again: " << describe(again);
  }
}

TEST_F(Repaint, RowsNotYetBuiltTakeTheFirstScreensAverageHeight) {
  // The first row is a tall heading; the rest are one line. Rows below the screen are sized by
  // the average of the first screen, not by the first row alone, or the list claims far more
  // height than it will have.
  const size_t count = 60;
  ViewHost host(
      [&] {
        return scrollView(
            lazyVStack(
                count, [](size_t i) { return "r" + std::to_string(i); },
                [](size_t i) {
                  return text(i == 0 ? "heading\nsecond\nthird\nfourth\nfifth" : "row")
                      .id("row" + std::to_string(i));
                },
                HAlign::Leading, 0)
                .id("rows"));
      },
      options());
  host.setSize({200, 200});
  host.update();
  Frames frames = framesById(host);
  ASSERT_TRUE(frames.count("rows") && frames.count("row0") && frames.count("row1"));
  ASSERT_GT(frames["row0"].height(), 3 * frames["row1"].height());
  double built = 0, sum = 0;
  for (size_t i = 0; i < count; ++i)
    if (auto it = frames.find("row" + std::to_string(i)); it != frames.end()) {
      ++built;
      sum += it->second.height();
    }
  ASSERT_LT(built, count) << "rows below the screen are not built";
  EXPECT_NEAR(frames["rows"].height(), sum + (double(count) - built) * (sum / built), 1e-6);
}

}  // namespace
}  // namespace kestro::ui::testing
