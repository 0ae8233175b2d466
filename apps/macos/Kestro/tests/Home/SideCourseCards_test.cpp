// The side course cards beside the open home notch: which courses show where, their distance
// from the notch, selecting by click, hovering, and their entrance.

#include <gtest/gtest.h>

#include "Kestro/Home/SideCourseCards.h"
#include "Kestro/Shell/NotchRootView.h"
#include "Kestro/tests/HomeTestSupport.h"

namespace kestro {
namespace {

using testing::courseWith;
using testing::skill;

const ui::Screen kNotched = ui::Screen::withCameraHousing("Built-in", {0, 0, 1512, 982}, {200, 32});
const ui::Screen kPlain = ui::Screen{"Display", {0, 0, 1920, 1080}, {0, 0, 1920, 1050}, 1};

class SideCards : public testing::HomeFixture {
 protected:
  ui::ViewHost& openNotch(const ui::Screen& screen, int courses) {
    std::vector<Course> list;
    const char* categories[] = {"mathematics", "biology", "law", "physics"};
    for (int i = 0; i < courses; ++i)
      list.push_back(courseWith("c" + std::to_string(i), categories[i % 4], {{skill("s", i)}}));
    load(list);
    vm->update(screen);
    vm->open();
    auto& h = hostFor([] { return NotchRootView(); }, {880, 620});
    settle(h);
    return h;
  }
  // The identifiers of the side cards on show, left first.
  static std::vector<std::string> cards(const ui::ViewHost& h) {
    std::vector<std::string> ids;
    for (const auto& e : h.elements())
      if ((e.identifier.rfind("left-", 0) == 0 || e.identifier.rfind("right-", 0) == 0) &&
          std::find(ids.begin(), ids.end(), e.identifier) == ids.end())
        ids.push_back(e.identifier);
    std::sort(ids.begin(), ids.end());
    return ids;
  }
};

TEST_F(SideCards, NeighboursOfTheSelectionAtTheirDistanceFromTheNotch) {
  struct Case {
    int courses, selected;
    std::vector<std::string> shown;
  } cases[] = {
      {4, 0, {"right-c1"}},
      {4, 2, {"left-c1", "right-c3"}},
      {4, 3, {"left-c2"}},
      {2, 0, {"right-c1"}},
      {2, 1, {"left-c0"}},
  };
  for (const auto& [screen, distance] : {std::pair{kPlain, 334.0}, std::pair{kNotched, 348.0}})
    for (const auto& c : cases) {
      auto& h = openNotch(screen, c.courses);
      env.courses->selectedID = "c" + std::to_string(c.selected);
      settle(h);
      EXPECT_EQ(cards(h), c.shown) << c.courses << " courses, selected " << c.selected;
      double centre = h.findByIdentifier("notch")->frame.midX();
      for (const auto& id : c.shown) {
        auto card = h.findByIdentifier("mini-" + id.substr(id.find('-') + 1));
        ASSERT_TRUE(card) << id;
        double side = id.rfind("left-", 0) == 0 ? -1 : 1;
        EXPECT_NEAR(card->frame.midX() - centre, side * distance, 0.01) << id << " on " << screen.name;
        EXPECT_EQ(card->frame.size, (ui::Size{124, 82})) << id;
        EXPECT_NEAR(card->frame.minY(), 118, 0.01) << id;
      }
      hosts.clear();
      vm->close();
    }
}

TEST_F(SideCards, ClickingSelectsAndHoveringKeepsTheNotchOpen) {
  auto& h = openNotch(kNotched, 2);
  testing::savePNG(h, "side-cards", ui::Color::rgb8(214, 220, 232));
  h.click(*h.findByIdentifier("mini-c1"));
  EXPECT_EQ(env.courses->selectedIndex(), 1);
  EXPECT_EQ(env.courses->lastStep.get(), 1);
  settle(h);
  EXPECT_EQ(cards(h), (std::vector<std::string>{"left-c0"})) << "the other side shows the previous course";
  h.click(*h.findByIdentifier("mini-c0"));
  EXPECT_EQ(env.courses->selectedIndex(), 0);
  EXPECT_EQ(env.courses->lastStep.get(), -1);
  settle(h);

  auto card = h.findByIdentifier("mini-c1");
  h.pointerMoved(h.findByIdentifier("notch")->frame.center());
  h.pointerMoved(card->center());
  EXPECT_TRUE(vm->isHovering) << "the card counts as the notch";
  settle(h, 1);
  EXPECT_TRUE(vm->isOpen.get());
  EXPECT_EQ(card->tooltip, "Show Course c1");
  h.pointerMoved({870, 600});
  EXPECT_FALSE(vm->isHovering);
}

TEST_F(SideCards, DropSixtyPointsIntoPlaceAfterAShortDelay) {
  load({courseWith("a", "law", {}), courseWith("b", "biology", {})});
  auto& h = hostFor([] { return SideCourseCards(500); }, {880, 200});
  const double start = h.findByIdentifier("mini-b")->frame.minY();
  EXPECT_EQ(h.findByIdentifier("mini-b")->opacity, 0);
  settle(h, 4.0 / 30);
  EXPECT_NEAR(h.findByIdentifier("mini-b")->frame.minY(), start, 0.01) << "waits 0.16 s";
  settle(h);
  EXPECT_NEAR(h.findByIdentifier("mini-b")->frame.minY(), start + 60, 0.01);
  EXPECT_NEAR(h.findByIdentifier("mini-b")->opacity, 1, 0.01);
  EXPECT_NEAR(sideCardOffset(528), 348, 1e-12);
}

}  // namespace
}  // namespace kestro
