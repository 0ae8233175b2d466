// Lists that build only the rows near the visible area.

#include "TestSupport.h"

namespace kestro::ui::testing {
namespace {

class LazyList : public UITest {
 protected:
  int built = 0;
  std::vector<int> heights;  // per row; empty: 20 each
  double rowHeight(size_t i) const { return heights.empty() ? 20 : heights[i % heights.size()]; }
  View list(size_t count, ScrollOptions o = {}) {
    return scrollView(lazyVStack(
                          count, [](size_t i) { return "row" + std::to_string(i); },
                          [this](size_t i) {
                            ++built;
                            return color(Color::white(0.5)).frame(100, rowHeight(i)).id("row" + std::to_string(i));
                          },
                          HAlign::Leading, 0),
                      o);
  }
};

TEST_F(LazyList, BuildsOnlyVisibleRowsWhileScrollingTenThousand) {
  ViewHost host([&] { return list(10000); }, options());
  host.setSize({100, 200});
  host.update();
  // 200 points of 20-point rows plus the margin below: 10 + 64 / 20 rows, give or take one.
  EXPECT_GE(built, 10);
  EXPECT_LE(built, 16);
  EXPECT_RECT(host.findByIdentifier("row0")->frame, 0, 0, 100, 20);
  EXPECT_RECT(host.findByIdentifier("row9")->frame, 0, 180, 100, 20);
  EXPECT_FALSE(host.findByIdentifier("row40"));

  // Scrolling a screenful down builds about a screenful of new rows, not the list.
  built = 0;
  for (int step = 0; step < 10; ++step) {
    host.scrollWheel({50, 100}, 0, -20);
    host.update();
  }
  EXPECT_LE(built, 12);
  EXPECT_RECT(host.findByIdentifier("row10")->frame, 0, 0, 100, 20);
  EXPECT_FALSE(host.findByIdentifier("row0")) << "rows far above are dropped";
}

TEST_F(LazyList, ScrollToAnUnbuiltRowLandsExactlyEvenWhenEstimatesAreOff) {
  heights = {20, 60};  // average 40 once both are seen; the first row alone says 20
  ScrollProxy proxy;
  ViewHost host(
      [&] {
        return scrollReader([&](ScrollProxy p) {
          proxy = p;
          return list(10000);
        });
      },
      options());
  host.setSize({100, 200});
  host.update();
  built = 0;
  struct Case {
    const char* id;
    UnitPoint anchor;
    double top;  // expected frame top in the host
    double height;
  };
  for (Case c : {Case{"row7001", UnitPoint::top(), 0, 60}, Case{"row8000", UnitPoint::bottom(), 180, 20},
                 Case{"row150", UnitPoint::top(), 0, 20}}) {
    proxy.scrollTo(c.id, c.anchor);
    host.update();
    auto row = host.findByIdentifier(c.id);
    ASSERT_TRUE(row) << c.id;
    EXPECT_RECT(row->frame, 0, c.top, 100, c.height);
  }
  EXPECT_LE(built, 80);
}

TEST_F(LazyList, BottomAnchoredListShowsTheLastRowsAndRebuildsVisibleRowsOnChange) {
  ScrollOptions o;
  o.defaultAnchor = UnitPoint::bottom();
  size_t count = 500;
  ViewHost host([&] { return list(count, o); }, options());
  host.setSize({100, 200});
  host.update();
  EXPECT_RECT(host.findByIdentifier("row499")->frame, 0, 180, 100, 20);
  EXPECT_FALSE(host.findByIdentifier("row100"));
  // A new description builds the visible rows again (they may show new state), not the rest.
  built = 0;
  host.invalidate();
  host.update();
  EXPECT_GE(built, 10);
  EXPECT_LE(built, 16);
}

}  // namespace
}  // namespace kestro::ui::testing
