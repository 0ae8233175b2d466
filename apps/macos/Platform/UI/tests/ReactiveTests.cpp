// Rebuilds from observed objects, identity-keyed state, environment, lifecycle and animation on a
// virtual clock.

#include <QImage>
#include <QPainter>

#include "Platform/Foundation/Publisher.h"
#include "Platform/Foundation/UserDefaults.h"
#include "Platform/Foundation/VirtualScheduler.h"
#include "TestSupport.h"

namespace kestro::ui::testing {
namespace {

class Counter : public ObservableObject {
 public:
  Published<int> count{this, 0};
  Published<bool> open{this, false};
};

class Reactive : public UITest {};

// What the host paints on a transparent image of w x h pixels.
QImage painted(const ViewHost& host, int w, int h) {
  QImage img(w, h, QImage::Format_ARGB32);
  img.fill(Qt::transparent);
  QPainter p(&img);
  host.paint(p);
  p.end();
  return img;
}

// A row with its own tap counter, so state can be followed through rebuilds.
View tappable(const std::string& name) {
  return component("Tappable", [name](Scope& s) {
    auto taps = s.state<int>(0);
    return button(text(name + ":" + std::to_string(*taps)), [taps] { taps.set(*taps + 1); })
        .id(name);
  });
}

TEST_F(Reactive, ObjectWillChangeReevaluatesTheObservingComponent) {
  auto counter = std::make_shared<Counter>();
  int evaluations = 0;
  ViewHost host(
      [&] {
        return component("Root",
                         [&](Scope& s) {
                           ++evaluations;
                           auto c = s.observedObject<Counter>();
                           return text("count " + std::to_string(c->count.get()));
                         })
            .environmentObject(counter);
      },
      options());
  host.setSize({200, 50});
  host.update();
  EXPECT_TRUE(host.findByText("count 0"));
  counter->count = 3;
  EXPECT_TRUE(host.needsUpdate());
  host.update();
  EXPECT_TRUE(host.findByText("count 3"));
  EXPECT_EQ(evaluations, 2);
  host.update();
  EXPECT_EQ(evaluations, 2) << "nothing changed, nothing re-evaluated";
}

TEST_F(Reactive, StateFollowsIdentityAcrossReorderingAndIsDroppedWithTheView) {
  std::vector<std::string> rows = {"a", "b", "c"};
  ViewHost host(
      [&] {
        std::vector<View> children;
        for (auto& r : rows) children.push_back(tappable(r).id(r));
        return vstack(children);
      },
      options());
  host.setSize({200, 200});
  host.update();
  host.click(*host.findByText("b:0"));
  host.click(*host.findByText("b:1"));
  EXPECT_TRUE(host.findByText("b:2"));
  rows = {"c", "b", "a"};  // reordered: b keeps its count
  host.invalidate();
  host.update();
  EXPECT_TRUE(host.findByText("b:2"));
  rows = {"a", "c"};
  host.invalidate();
  host.update();
  rows = {"a", "b", "c"};  // b comes back as a new view
  host.invalidate();
  host.update();
  EXPECT_TRUE(host.findByText("b:0"));
}

TEST_F(Reactive, EnvironmentValuesAndObjectsReachDescendants) {
  auto counter = std::make_shared<Counter>();
  ViewHost host(
      [&] {
        View leaf = component("Leaf", [](Scope& s) {
          bool inWindow = s.environment<bool>("chatInWindow", false);
          auto c = s.environmentObject<Counter>();
          return text(std::string(inWindow ? "window" : "notch") +
                      (c ? " with counter" : " alone"));
        });
        return vstack({leaf, vstack({leaf}).environment("chatInWindow", true)})
            .environmentObject(counter);
      },
      options());
  host.setSize({300, 100});
  host.update();
  EXPECT_TRUE(host.findByText("notch with counter"));
  EXPECT_TRUE(host.findByText("window with counter"));
}

TEST_F(Reactive, OnChangeGetsOldAndNewOnAppearRunsOnceTaskRestartsOnKeyChange) {
  auto counter = std::make_shared<Counter>();
  std::vector<std::pair<int, int>> changes;
  int appears = 0;
  std::vector<int> taskKeys;
  std::vector<std::shared_ptr<bool>> tokens;
  ViewHost host(
      [&] {
        return component("Root",
                         [&](Scope& s) {
                           auto c = s.observedObject<Counter>();
                           int v = c->count.get();
                           return text("x")
                               .onChange<int>(v, [&](const int& a,
                                                     const int& b) { changes.emplace_back(a, b); })
                               .onAppear([&] { ++appears; })
                               .task<int>(v / 2, [&, v](std::shared_ptr<bool> cancelled) {
                                 taskKeys.push_back(v / 2);
                                 tokens.push_back(cancelled);
                               });
                         })
            .environmentObject(counter);
      },
      options());
  host.setSize({100, 100});
  host.update();
  EXPECT_TRUE(changes.empty()) << "not on first appearance";
  counter->count = 1;
  host.update();
  counter->count = 2;
  host.update();
  EXPECT_EQ(changes, (std::vector<std::pair<int, int>>{{0, 1}, {1, 2}}));
  EXPECT_EQ(appears, 1);
  EXPECT_EQ(taskKeys, (std::vector<int>{0, 1}));
  ASSERT_EQ(tokens.size(), 2u);
  EXPECT_TRUE(*tokens[0]) << "the first run was cancelled when the key changed";
  EXPECT_FALSE(*tokens[1]);
}

TEST_F(Reactive, KeyedAnimationInterpolatesOnTheVirtualClock) {
  auto counter = std::make_shared<Counter>();
  ViewHost host(
      [&] {
        return component("Root",
                         [&](Scope& s) {
                           auto c = s.observedObject<Counter>();
                           bool open = c->open.get();
                           return box(open ? 200 : 100, 20, "notch")
                               .opacity(open ? 1 : 0.5)
                               .animation(Animation::easeInOut(1.0), open);
                         })
            .environmentObject(counter);
      },
      options());
  host.setSize({300, 100});
  host.update();
  EXPECT_NEAR(host.findByIdentifier("notch")->frame.width(), 100, 0.01);
  counter->open = true;
  host.update();
  EXPECT_NEAR(host.findByIdentifier("notch")->frame.width(), 100, 0.01) << "starts where it was";
  clock.t += 0.5;
  host.update();
  // Ease-in-out is symmetric: half way in time is half way in value.
  EXPECT_NEAR(host.findByIdentifier("notch")->frame.width(), 150, 0.5);
  EXPECT_NEAR(host.findByIdentifier("notch")->opacity, 0.75, 0.01);
  EXPECT_TRUE(host.isAnimating());
  clock.t += 0.6;
  host.update();
  EXPECT_NEAR(host.findByIdentifier("notch")->frame.width(), 200, 0.01);
  EXPECT_FALSE(host.isAnimating());
}

TEST_F(Reactive, ChangesOutsideAnAnimationSnap) {
  bool wide = false;
  ViewHost host([&] { return box(wide ? 200 : 100, 20, "b"); }, options());
  host.setSize({300, 100});
  host.update();
  wide = true;
  host.invalidate();
  host.update();
  EXPECT_NEAR(host.findByIdentifier("b")->frame.width(), 200, 0.01);
}

TEST_F(Reactive, WithAnimationSpringSettlesAndOvershootsWhenUnderdamped) {
  auto state = std::make_shared<Counter>();
  ViewHost host(
      [&] {
        return component("Root",
                         [&](Scope& s) {
                           auto c = s.observedObject<Counter>();
                           return box(10, 10, "dot").offset(c->open.get() ? 100 : 0, 0);
                         })
            .environmentObject(state);
      },
      options());
  host.setSize({300, 100});
  host.update();
  double x0 = host.findByIdentifier("dot")->frame.x();
  withAnimation(Animation::spring(0.4, 0.5), [&] { state->open = true; });
  double maxX = x0;
  for (int i = 0; i < 200 && host.needsUpdate(); ++i) {
    clock.t += 1.0 / 60;
    host.update();
    maxX = std::max(maxX, host.findByIdentifier("dot")->frame.x());
  }
  EXPECT_FALSE(host.isAnimating()) << "a spring comes to rest";
  EXPECT_NEAR(host.findByIdentifier("dot")->frame.x(), x0 + 100, 0.01);
  EXPECT_GT(maxX, x0 + 110) << "damping 0.5 overshoots by about 16%";
}

TEST_F(Reactive, InsertedViewsFadeInAndRemovedViewsFadeOutWithTheirTransition) {
  bool shown = false;
  ViewHost host(
      [&] {
        return zstack({box(50, 50, "base"),
                       shown ? text("toast").transition(Transition::opacity()) : empty()})
            .animation(Animation::linear(1), shown);
      },
      options());
  host.setSize({100, 100});
  host.update();
  shown = true;
  host.invalidate();
  host.update();
  clock.t += 0.25;
  host.update();
  EXPECT_NEAR(host.findByText("toast")->opacity, 0.25, 0.01);
  clock.t += 1;
  host.update();
  EXPECT_NEAR(host.findByText("toast")->opacity, 1, 0.01);
  shown = false;
  host.invalidate();
  host.update();
  EXPECT_FALSE(host.findByText("toast")) << "gone from the tree at once";
  EXPECT_TRUE(host.isAnimating()) << "but still fading out";
  clock.t += 1.1;
  host.update();
  EXPECT_FALSE(host.isAnimating());
}

TEST_F(Reactive, MoveTransitionsTravelTheViewsOwnWidthOrHeight) {
  // A 40 x 20 red box in a 200 x 100 host, swapped in and out with a linear second.
  struct Case {
    Edge insertFrom, removeTo;
    double inX, inY, outX, outY;  // painted offsets half way, of the incoming and outgoing box
  } cases[] = {
      {Edge::trailing, Edge::leading, 20, 0, -20, 0},
      {Edge::leading, Edge::trailing, -20, 0, 20, 0},
      {Edge::top, Edge::bottom, 0, -10, 0, 10},
  };
  for (const auto& c : cases) {
    bool shown = false;
    ViewHost host(
        [&] {
          View red = shown ? color(Color::rgb8(255, 0, 0))
                                 .frame(40, 20)
                                 .transition(Transition::asymmetric(Transition::move(c.insertFrom),
                                                                    Transition::move(c.removeTo)))
                                 .id("red")
                           : empty();
          return zstack({red}).frame(200, 100).animation(Animation::linear(1), shown);
        },
        options());
    host.setSize({200, 100});
    host.update();
    auto redBounds = [&] {
      QImage img = painted(host, 200, 100);
      QRect r;
      for (int y = 0; y < 100; ++y)
        for (int x = 0; x < 200; ++x)
          if (qRed(img.pixel(x, y)) > 200 && qAlpha(img.pixel(x, y)) > 200 && qGreen(img.pixel(x, y)) < 50)
            r = r.united(QRect(x, y, 1, 1));
      return r;
    };
    shown = true;
    host.invalidate();
    host.update();
    clock.t += 0.5;
    host.update();
    QRect in = redBounds();
    EXPECT_NEAR(in.x(), 80 + c.inX, 1) << int(c.insertFrom);
    EXPECT_NEAR(in.y(), 40 + c.inY, 1) << int(c.insertFrom);
    clock.t += 1;
    host.update();
    EXPECT_EQ(redBounds(), QRect(80, 40, 40, 20)) << "at rest in its place";
    shown = false;
    host.invalidate();
    host.update();
    clock.t += 0.5;
    host.update();
    QRect out = redBounds();
    EXPECT_NEAR(out.x(), 80 + c.outX, 1) << int(c.removeTo);
    EXPECT_NEAR(out.y(), 40 + c.outY, 1) << int(c.removeTo);
  }
}

TEST_F(Reactive, AReplacedViewLeavesByTheTransitionOfTheRenderThatRemovesIt) {
  // Pages of a pager, one colour each; the step direction and the page change in one render, as
  // a store that records its last step does. Each step flips the direction, so an outgoing page
  // that kept its previous render's transition would leave toward the wrong edge.
  const Color colours[] = {Color::rgb8(255, 0, 0), Color::rgb8(0, 255, 0), Color::rgb8(0, 0, 255)};
  int page = 1, step = 1;
  ViewHost host(
      [&] {
        Edge in = step >= 1 ? Edge::trailing : Edge::leading;
        Edge out = step >= 1 ? Edge::leading : Edge::trailing;
        View card = color(colours[page])
                        .frame(40, 20)
                        .transition(Transition::asymmetric(Transition::move(in), Transition::move(out)))
                        .id("page" + std::to_string(page));
        return zstack({card}).frame(200, 100).animation(Animation::linear(1), page);
      },
      options());
  host.setSize({200, 100});
  host.update();
  auto boundsOf = [&](const QImage& img, int channel) {
    QRect r;
    for (int y = 0; y < img.height(); ++y)
      for (int x = 0; x < img.width(); ++x) {
        QRgb p = img.pixel(x, y);
        int v[] = {qRed(p), qGreen(p), qBlue(p)};
        if (qAlpha(p) > 200 && v[channel] > 200 && v[(channel + 1) % 3] < 50 && v[(channel + 2) % 3] < 50)
          r = r.united(QRect(x, y, 1, 1));
      }
    return r;
  };
  struct Case {
    int to, step;
    double outX, inX;  // painted offsets half way, of the outgoing and incoming page
  } cases[] = {
      {0, -1, 20, -20},  // back: the old page leaves toward the trailing edge
      {1, 1, -20, 20},   // forward: toward the leading edge
      {2, 1, -20, 20},   // forward again, the direction unchanged
      {1, -1, 20, -20},
  };
  for (const auto& c : cases) {
    int from = page;
    page = c.to;
    step = c.step;
    host.invalidate();
    host.update();
    clock.t += 0.5;
    host.update();
    QImage img = painted(host, 200, 100);
    QRect out = boundsOf(img, from), in = boundsOf(img, c.to);
    ASSERT_FALSE(out.isEmpty() || in.isEmpty()) << from << " to " << c.to;
    EXPECT_NEAR(out.x(), 80 + c.outX, 1) << "outgoing page " << from << " to " << c.to;
    EXPECT_NEAR(in.x(), 80 + c.inX, 1) << "incoming page " << from << " to " << c.to;
    clock.t += 1;
    host.update();
    EXPECT_FALSE(host.isAnimating());
  }
}

TEST_F(Reactive, AContentTransitionCrossFadesOnlyInsideAnAnimatedTransaction) {
  std::string shown = "red";
  ViewHost host(
      [&] {
        Color c = shown == "red" ? Color::rgb8(255, 0, 0) : Color::rgb8(0, 255, 0);
        return color(c).frame(40, 20).id("swatch").contentTransition(shown);
      },
      options());
  host.setSize({40, 20});
  host.update();
  auto centre = [&] {
    QImage img = painted(host, 40, 20);
    return img.pixel(20, 10);
  };
  withAnimation(Animation::linear(1), [&] {
    shown = "green";
    host.invalidate();
  });
  host.update();
  clock.t += 0.5;
  host.update();
  // Each at half opacity, one over the other: both show, together three quarters opaque.
  QRgb mid = centre();
  EXPECT_NEAR(qAlpha(mid), 191, 3);
  EXPECT_NEAR(qRed(mid) + qGreen(mid), 255, 4) << "a quarter and a half of the two colours, unpremultiplied";
  EXPECT_GT(std::min(qRed(mid), qGreen(mid)), 80);
  ASSERT_TRUE(host.findByIdentifier("swatch")) << "the inner identity still names the view";
  clock.t += 0.6;
  host.update();
  EXPECT_EQ(centre(), qRgba(0, 255, 0, 255));

  // Without a transaction the content is swapped at once.
  shown = "red";
  host.invalidate();
  host.update();
  EXPECT_EQ(centre(), qRgba(255, 0, 0, 255));
  EXPECT_FALSE(host.isAnimating());
  // The same content again changes nothing.
  withAnimation(Animation::linear(1), [&] { host.invalidate(); });
  host.update();
  EXPECT_FALSE(host.isAnimating());
}

TEST_F(Reactive, TimelineFollowsTheClockAndPauses) {
  bool paused = false;
  ViewHost host(
      [&] {
        return timeline([](double t) { return text("t=" + std::to_string(int(t))); }, paused);
      },
      options());
  host.setSize({100, 30});
  clock.t = 10;
  host.update();
  EXPECT_TRUE(host.findByText("t=10"));
  clock.t = 12;
  host.update();
  EXPECT_TRUE(host.findByText("t=12"));
  paused = true;
  host.invalidate();
  clock.t = 13;
  host.update();
  clock.t = 20;
  host.update();
  EXPECT_TRUE(host.findByText("t=13")) << "a paused timeline keeps its last frame";
}

TEST_F(Reactive, HostOnAVirtualSchedulerPostsAndTimesThere) {
  VirtualScheduler scheduler;
  int ran = 0;
  ViewHost host(
      [&] {
        return component("Root", [&](Scope& s) {
          auto flag = s.state<bool>(false);
          return text(*flag ? "on" : "off").onAppear([&ran, flag, &s] {
            (void)s;
            ++ran;
            flag.set(true);
          });
        });
      },
      hostOptions(scheduler));
  host.setSize({100, 30});
  host.update();
  EXPECT_EQ(ran, 1);
  EXPECT_TRUE(host.findByText("on")) << "state set on appear is shown in the same update";
  double t0 = host.now();
  scheduler.advance(seconds(2));
  EXPECT_NEAR(host.now() - t0, 2, 1e-6);
}

}  // namespace
}  // namespace kestro::ui::testing

namespace kestro::ui::testing {
namespace {

TEST_F(Reactive, StoredStateSurvivesANewHostThroughTheUserDefaults) {
  auto defaults = UserDefaults::inMemory();
  auto make = [&] {
    return [&] {
      return component("Sidebar", [&](Scope& s) {
        auto collapsed = s.storedState<bool>("chatSidebarCollapsed", false, *defaults);
        return button(text(*collapsed ? "collapsed" : "expanded"),
                      [collapsed] { collapsed.set(!*collapsed); });
      });
    };
  };
  {
    ViewHost host(make(), options());
    host.setSize({200, 40});
    host.update();
    EXPECT_FALSE(defaults->contains("chatSidebarCollapsed"));
    host.click(*host.findByText("expanded"));
    EXPECT_TRUE(host.findByText("collapsed"));
  }
  EXPECT_EQ(defaults->boolValue("chatSidebarCollapsed"), true);
  ViewHost again(make(), options());
  again.setSize({200, 40});
  again.update();
  EXPECT_TRUE(again.findByText("collapsed"));
}

}  // namespace
}  // namespace kestro::ui::testing
