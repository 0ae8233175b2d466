// A sideways scroll view: the content keeps its width, horizontal wheel motion moves it, and
// vertical motion passes to the scroll view around it.

#include "TestSupport.h"

namespace kestro::ui::testing {
namespace {

class HorizontalScrollTest : public UITest {};

TEST_F(HorizontalScrollTest, ScrollsWideContentSideways) {
  ScrollOptions sideways;
  sideways.horizontal = true;
  ViewHost host([&] {
    return scrollView(
        vstack({scrollView(box(500, 30, "wide"), sideways).id("row"), box(100, 900, "tall")},
               HAlign::Center, 0));
  });
  host.setSize({200, 300});
  host.update();
  EXPECT_RECT(host.findByIdentifier("row")->frame, 0, 0, 200, 30);
  EXPECT_RECT(host.findByIdentifier("wide")->frame, 0, 0, 500, 30);

  EXPECT_TRUE(host.scrollWheel({100, 15}, -120, 0));
  host.update();
  EXPECT_RECT(host.findByIdentifier("wide")->frame, -120, 0, 500, 30);
  EXPECT_TRUE(host.scrollWheel({100, 15}, -1000, 0));
  host.update();
  EXPECT_NEAR(host.findByIdentifier("wide")->frame.minX(), -300, 0.01);  // stops at the end

  // Vertical motion over the row scrolls the column instead.
  EXPECT_TRUE(host.scrollWheel({100, 15}, 0, -50));
  host.update();
  EXPECT_NEAR(host.findByIdentifier("wide")->frame.minY(), -50, 0.01);
  EXPECT_NEAR(host.findByIdentifier("wide")->frame.minX(), -300, 0.01);

  // Narrow content is centred and does not move.
  ViewHost narrow([&] { return scrollView(box(50, 20, "small"), sideways); });
  narrow.setSize({200, 100});
  narrow.update();
  EXPECT_NEAR(narrow.findByIdentifier("small")->frame.minX(), 75, 0.01);
  EXPECT_FALSE(narrow.scrollWheel({100, 50}, -40, 0));
}

}  // namespace
}  // namespace kestro::ui::testing
