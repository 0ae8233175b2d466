// The avatar view on the virtual clock: when it animates, what hovering and expression changes
// start and what the clean-up tasks clear, and what assistive technologies see.

#include "MorphletUI/MorphletView.h"

#include <gtest/gtest.h>

#include <QImage>
#include <QPainter>
#include <cmath>

#include "MorphletCore/MorphletGenerator.h"
#include "MorphletUI/MorphletDrawing.h"
#include "MorphletUI/MorphletViewState.h"
#include "Platform/Foundation/Dispatch.h"
#include "Platform/Foundation/VirtualScheduler.h"
#include "Platform/UI/Canvas.h"
#include "Platform/UI/Host.h"

namespace morphlet {
namespace {

using namespace kestro::ui;

MorphletView mascot() {
  MorphletView v;
  v.seed = "tutor";
  v.hue = 232;
  v.size = 20;
  v.background = false;
  v.animation = MorphletAnimation::always;
  v.pointerGaze = true;
  v.accessibilityLabel = "Home";
  return v;
}

MorphletView userAvatar() {
  return MorphletView("user-42", std::nullopt, 40, false, MorphletAnimation::hover, std::nullopt,
                      false, "Ada Lovelace");
}

class MorphletViewTest : public ::testing::Test {
 protected:
  void SetUp() override { ensureApplication(); }
  void show(std::function<View()> root, double side) {
    host = std::make_unique<ViewHost>(std::move(root), hostOptions(main));
    host->setSize({side, side});
    host->update();
  }
  void advance(double s) {
    main.advance(kestro::seconds(s));
    host->update();
  }
  QImage image() const {
    QImage img(int(host->size().width) * 4, int(host->size().height) * 4, QImage::Format_ARGB32_Premultiplied);
    img.fill(Qt::transparent);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    p.scale(4, 4);
    host->paint(p);
    return img;
  }
  kestro::VirtualScheduler main;
  kestro::ScopedMainQueue scoped{main};
  std::unique_ptr<ViewHost> host;
};

TEST_F(MorphletViewTest, TodaysConstructionAndTheInitialisersAgree) {
  const MorphletConfiguration c = mascot().configuration();
  EXPECT_EQ(c, MorphletConfiguration("tutor", 232, std::nullopt, 20, false, MorphletAnimation::always,
                                     std::nullopt, {}, true, true, std::nullopt, std::nullopt));
  EXPECT_EQ(MorphletView("tutor", 232, 20, std::optional(MorphletBackdropShape::circle),
                         MorphletAnimation::always, std::nullopt, true, std::nullopt)
                .configuration()
                .backdropShape,
            MorphletBackdropShape::circle);
  EXPECT_EQ(MorphletView("tutor", 232, 20, true).configuration().backdropShape, MorphletBackdropShape::squircle);
  MorphletConfiguration titled = c;
  titled.title = "Tutor";
  titled.tone = 0.9;
  titled.backdropShape = MorphletBackdropShape::square;
  const MorphletView fromConfiguration(titled, true, std::nullopt);
  EXPECT_EQ(fromConfiguration.configuration(), titled);
  struct Case {
    MorphletView view;
    const char* label;
  };
  const Case cases[] = {{MorphletView("tutor", 232, 20), "Morphlet for tutor"},
                        {MorphletView("  Tutor ", 232, 20), "Morphlet for   Tutor "},
                        {fromConfiguration, "Tutor"},
                        {MorphletView(titled, true, "Home"), "Home"}};
  for (const Case& k : cases) EXPECT_EQ(k.view.resolvedAccessibilityLabel(), k.label);
}

TEST_F(MorphletViewTest, OneImageElementOfTheConfiguredSize) {
  for (const char* label : {"Morphlet for tutor", "Home"}) {
    MorphletView v = mascot();
    if (std::string(label) != "Home") v.accessibilityLabel.reset();
    show([v] { return View(v); }, 20);
    auto e = host->findByAccessibilityLabel(label);
    ASSERT_TRUE(e) << label;
    EXPECT_TRUE(has(e->accessibilityTraits, AccessibilityTraits::Image));
    EXPECT_EQ(e->frame.size, (Size{20, 20}));
  }
}

TEST_F(MorphletViewTest, TheMascotRunsAtUpToSixtyFrames) {
  show([] { return View(mascot()); }, 20);
  EXPECT_TRUE(host->isAnimating());
  const QImage a = image();
  advance(0.005);
  EXPECT_EQ(image(), a) << "sooner than 1/60 s: the last frame stands";
  bool moved = false;
  for (int i = 0; i < 40 && !moved; ++i) {
    advance(0.05);
    moved = image() != a;
  }
  EXPECT_TRUE(moved);
}

TEST_F(MorphletViewTest, TheUserAvatarMovesOnlyAroundHovering) {
  show([] { return View(userAvatar()); }, 40);
  EXPECT_FALSE(host->isAnimating()) << "no frame until hovered";
  EXPECT_EQ(main.pendingCount(), 0u);
  host->pointerMoved({20, 20});
  host->update();
  EXPECT_TRUE(host->isAnimating());
  advance(1);
  EXPECT_TRUE(host->isAnimating()) << "hovered";
  host->pointerExited();
  host->update();
  EXPECT_TRUE(host->isAnimating()) << "the hover-out reaction runs";
  advance(0.3);
  EXPECT_TRUE(host->isAnimating());
  advance(0.2);
  EXPECT_FALSE(host->isAnimating()) << "paused once the clean-up task removed the reaction";
}

TEST_F(MorphletViewTest, ReducedMotionDrawsTheStaticDisplayLayout) {
  MorphletView v = mascot();
  v.expression = MorphletExpression::happy;
  show([v] { return View(v).environment(reduceMotionKey, true); }, 20);
  EXPECT_FALSE(host->isAnimating());
  const QImage shown = image();
  const MorphletModel m = v.model();
  QImage expected(80, 80, QImage::Format_ARGB32_Premultiplied);
  expected.fill(Qt::transparent);
  QPainter p(&expected);
  p.setRenderHint(QPainter::Antialiasing);
  p.scale(4, 4);
  GraphicsContext g(p);
  drawAvatar(g, {20, 20}, m.displayLayout,
             MorphletAffineTransform::translation(0, m.displayLayout.expressionBodyOffsetY), {},
             m.palette, m.backdrop);
  p.end();
  EXPECT_EQ(shown, expected);
}

TEST_F(MorphletViewTest, ExpressionChangesStartTransitionsThroughTheView) {
  MorphletExpression expression = MorphletExpression::idle;
  show(
      [&] {
        MorphletView v = userAvatar();
        v.expression = expression;
        return View(v);
      },
      40);
  EXPECT_FALSE(host->isAnimating());
  expression = MorphletExpression::happy;
  host->invalidate();
  host->update();
  EXPECT_TRUE(host->isAnimating()) << "a pose transition runs";
  advance(0.5);
  EXPECT_FALSE(host->isAnimating()) << "removed by its clean-up task";
  expression = MorphletExpression::thinking;
  host->invalidate();
  advance(2);
  EXPECT_TRUE(host->isAnimating()) << "a rocking expression keeps moving";
}

TEST_F(MorphletViewTest, BadSizesDrawNothing) {
  for (double side : {0.0, -3.0, std::nan(""), double(INFINITY)}) {
    MorphletView v = mascot();
    v.size = side;
    show([v] { return View(v); }, 20);
    EXPECT_FALSE(host->findByAccessibilityLabel("Home"));
    EXPECT_FALSE(host->isAnimating());
  }
}

// The view state's handlers on the virtual clock.
class MorphletViewStateTest : public ::testing::Test {
 protected:
  MorphletModel generate(MorphletAnimation a, std::optional<MorphletExpression> e = std::nullopt) {
    return MorphletGenerator::generate(MorphletConfiguration("tutor", 232, std::nullopt, 20, false, a, e, {},
                                                             true, true, std::nullopt, std::nullopt));
  }
  kestro::VirtualScheduler main;
  kestro::ScopedMainQueue scoped{main};
  std::shared_ptr<MorphletViewState> state = std::make_shared<MorphletViewState>();
};

TEST_F(MorphletViewStateTest, PointerCornersAndTheGazeAfterLeaving) {
  const MorphletModel m = generate(MorphletAnimation::always);
  const MorphletViewState::Context c{&m, false, true};
  struct Case {
    MorphletPoint at;
    MorphletPoint target;
  };
  for (const Case& k : {Case{{0, 0}, {-1.2, -1.2}}, Case{{10, 10}, {0, 0}}, Case{{20, 20}, {1.2, 1.2}}}) {
    state->handleHover(c, k.at, 5);
    ASSERT_TRUE(state->pointerInteraction.gaze);
    EXPECT_NEAR(state->pointerInteraction.gaze->target.x, k.target.x, 1e-12);
    EXPECT_NEAR(state->pointerInteraction.gaze->target.y, k.target.y, 1e-12);
  }
  ASSERT_TRUE(state->hoverTransition);
  state->handleHover(c, MorphletPoint{20, 20}, 10);
  const MorphletPoint eyesAt = state->motionState(c, 10.1).gazeOffset;
  state->handleHover(c, std::nullopt, 10.1);
  EXPECT_FALSE(state->pointerInteraction.isHovered);
  EXPECT_EQ(state->pointerInteraction.gaze->target, MorphletPoint::zero);
  EXPECT_EQ(state->pointerInteraction.gaze->initial, eyesAt) << "the spring starts where the eyes are";
  EXPECT_NE(eyesAt, MorphletPoint::zero);
  // Back within a second: task B finds the view hovered and keeps the gaze.
  main.advance(kestro::seconds(0.5));
  state->handleHover(c, MorphletPoint{5, 5}, 10.6);
  main.advance(kestro::seconds(1));
  EXPECT_TRUE(state->pointerInteraction.gaze);
  state->handleHover(c, std::nullopt, 11.6);
  main.advance(kestro::seconds(1.01));
  EXPECT_FALSE(state->pointerInteraction.gaze);
  EXPECT_FALSE(state->hoverTransition);
}

TEST_F(MorphletViewStateTest, NoTrackingAndNoAnimation) {
  const MorphletModel hover = generate(MorphletAnimation::hover), none = generate(MorphletAnimation::none);
  state->handleHover({&hover, false, false}, MorphletPoint{1, 1}, 3);
  EXPECT_TRUE(state->hoverTransition) << "the user avatar still reacts";
  EXPECT_FALSE(state->pointerInteraction.gaze);
  auto still = std::make_shared<MorphletViewState>();
  const MorphletViewState::Context c{&none, false, true};
  still->handleHover(c, MorphletPoint{1, 1}, 3);
  EXPECT_TRUE(still->pointerInteraction.isHovered);
  EXPECT_FALSE(still->hoverTransition);
  EXPECT_FALSE(still->pointerInteraction.gaze);
  still->expressionChanged(c, MorphletExpression::idle, MorphletExpression::sad, 4);
  EXPECT_FALSE(still->poseTransition);
  EXPECT_TRUE(still->isPaused(c));
}

TEST_F(MorphletViewStateTest, TwoQuickExpressionChanges) {
  const MorphletModel m = generate(MorphletAnimation::always);
  const MorphletViewState::Context c{&m, false, false};
  state->expressionChanged(c, MorphletExpression::idle, MorphletExpression::love, 100);
  state->expressionChanged(c, MorphletExpression::love, MorphletExpression::love, 100.05);
  EXPECT_EQ(state->poseTransition->startedAt, 100) << "the same expression again: no transition";
  main.advance(kestro::seconds(0.1));
  const MorphletPose shownPose = state->motionState(c, 100.1).pose;
  const MorphletPalette shownColours = state->displayedPalette(c, 100.1);
  state->expressionChanged(c, MorphletExpression::love, MorphletExpression::mad, 100.1);
  EXPECT_EQ(state->poseTransition->from, shownPose);
  EXPECT_EQ(state->poseTransition->to, pose(MorphletExpression::mad));
  EXPECT_EQ(state->paletteTransition->from, shownColours);
  EXPECT_EQ(state->paletteTransition->to, applyingTint(MorphletExpression::mad, m.basePalette));
  EXPECT_EQ(state->paletteTransition->duration, 0.3);
  EXPECT_NE(shownPose, pose(MorphletExpression::love));
  EXPECT_NE(shownColours, m.basePalette);
  EXPECT_NE(shownColours, applyingTint(MorphletExpression::love, m.basePalette));
  main.advance(kestro::seconds(0.33));
  EXPECT_TRUE(state->poseTransition) << "the first task leaves the second transition alone";
  main.advance(kestro::seconds(0.1));
  EXPECT_FALSE(state->poseTransition);
  EXPECT_FALSE(state->paletteTransition);
  state->expressionChanged(c, MorphletExpression::mad, MorphletExpression::idle, 200);
  EXPECT_EQ(state->paletteTransition->duration, 0.4);
  EXPECT_EQ(state->paletteTransition->from, applyingTint(MorphletExpression::mad, m.basePalette));
}

TEST_F(MorphletViewStateTest, CleanUpAfterTheViewIsGone) {
  const MorphletModel m = generate(MorphletAnimation::always);
  int changes = 0;
  state->changed = [&] { ++changes; };
  state->handleHover({&m, false, true}, MorphletPoint{1, 1}, 3);
  state->handleHover({&m, false, true}, std::nullopt, 3.1);
  EXPECT_EQ(changes, 2);
  state.reset();
  main.advance(kestro::seconds(2));
  EXPECT_EQ(changes, 2) << "the tasks found nothing to clear";
}

TEST_F(MorphletViewStateTest, WhenTheTimelineRuns) {
  struct Case {
    MorphletAnimation animation;
    std::optional<MorphletExpression> expression;
    bool reduceMotion, supportsHover, paused;
  };
  const Case cases[] = {
      {MorphletAnimation::always, std::nullopt, false, true, false},
      {MorphletAnimation::always, std::nullopt, true, true, true},
      {MorphletAnimation::none, MorphletExpression::thinking, false, true, true},
      {MorphletAnimation::hover, std::nullopt, false, true, true},
      {MorphletAnimation::hover, MorphletExpression::thinking, false, true, false},
      {MorphletAnimation::hover, MorphletExpression::mad, false, true, false},
      {MorphletAnimation::hover, MorphletExpression::mad, false, false, true},
      {MorphletAnimation::hover, MorphletExpression::thinking, false, false, false},
  };
  for (const Case& k : cases) {
    const MorphletModel m = generate(k.animation, k.expression);
    MorphletViewState s;
    s.pointerInteraction.supportsHover = k.supportsHover;
    EXPECT_EQ(s.isPaused({&m, k.reduceMotion, false}), k.paused)
        << rawValue(k.animation) << " " << (k.expression ? rawValue(*k.expression) : "none");
  }
}

}  // namespace
}  // namespace morphlet
