// The home tab: its derived values by table, its cards in the open notch (tree and PNG), the
// entrance and slides on the virtual clock, and every card action with fakes.

#include <gtest/gtest.h>

#include <QImage>

#include "Kestro/Account/StudyDomain.h"
#include "Kestro/Shell/NotchRootView.h"
#include "Kestro/Shell/Palette.h"
#include "Kestro/tests/HomeTestSupport.h"
#include "Platform/UI/PixelImage.h"

namespace kestro {
namespace {

using testing::courseWith;
using testing::skill;
using State = VoiceCapture::State;

AuthStore::State signedIn(const std::string& name) {
  return AuthStore::State::signedIn(AuthStore::User{"u1", name, "s@example.com", std::nullopt, "student"});
}

// A marked area whose capture is a flat colour of the given pixel size.
class FlatMark : public MarkImage {
 public:
  FlatMark(int w, int h) {
    auto p = std::make_shared<ui::PixelImage>();
    p->width = w;
    p->height = h;
    p->rgba.assign(std::size_t(w) * std::size_t(h) * 4, 0);
    for (std::size_t i = 0; i < p->rgba.size(); i += 4) {
      p->rgba[i] = 40;
      p->rgba[i + 1] = 120;
      p->rgba[i + 2] = 200;
      p->rgba[i + 3] = 255;
    }
    pixels_ = p;
  }
  std::optional<std::vector<std::uint8_t>> jpegData(double) const override { return std::nullopt; }
  std::shared_ptr<const ui::PixelImage> pixels() const override { return pixels_; }

 private:
  std::shared_ptr<const ui::PixelImage> pixels_;
};

InkGesture circled(bool withImage) {
  InkGesture g;
  g.shape = InkGesture::Shape::circle;
  if (withImage) g.image = std::make_shared<FlatMark>(320, 180);
  return g;
}

TEST(HomeDerived, GreetingByHourAndName) {
  const AuthStore::State users[] = {signedIn("Ada Lovelace"), signedIn("   "), AuthStore::State::signedOut(),
                                    AuthStore::State::loading()};
  struct Case {
    int hour;
    const char* named;
    const char* neutral;
  } cases[] = {
      {11, "Morning, Ada.", "Good morning."},       // 11:59
      {12, "Afternoon, Ada.", "Good afternoon."},   // 12:00
      {17, "Afternoon, Ada.", "Good afternoon."},   // 17:59
      {18, "Evening, Ada.", "Good evening."},       // 18:00
      {0, "Morning, Ada.", "Good morning."},        // 00:30
  };
  for (const auto& c : cases)
    for (std::size_t u = 0; u < std::size(users); ++u)
      EXPECT_EQ(home::greeting(users[u], c.hour), u == 0 ? c.named : c.neutral) << c.hour << " user " << u;
}

TEST(HomeDerived, SubtitleByCaptureStateAndPushToTalk) {
  const ModifierChord chord{ModifierKey::control, ModifierKey::option};
  const std::string hold = "Hold Control + Option and ask me anything you're studying.";
  const std::string got = "Got it. Solve it now, or hold the keys to ask again.";
  struct Case {
    State state;
    bool pushToTalk;
    std::string expected;
  } cases[] = {
      {State::idle(), true, hold},
      {State::listening(), true, hold},
      {State::transcribing(), false, "Ask me anything you're studying."},
      {State::captured("x"), true, got},
      {State::captured(""), false, got},
      {State::failed("nope"), true, hold},
      {State::denied(), false, "Ask me anything you're studying."},
  };
  for (const auto& c : cases) EXPECT_EQ(home::subtitle(c.state, c.pushToTalk, chord), c.expected) << c.expected;
  const ModifierChord other{ModifierKey::command, ModifierKey::shift};
  EXPECT_EQ(home::subtitle(State::idle(), true, other),
            "Hold Shift + Command and ask me anything you're studying.");
}

TEST(HomeDerived, CardFillIdentityAndSlideByCaptureState) {
  Course bio = courseWith("c2", "biology", {{skill("a")}});
  auto loaded = CourseStore::State::loaded({bio});
  const ui::Color tint = StudyDomain::forCategory("biology").paleTint();
  struct Case {
    State state;
    CourseStore::State courses;
    std::optional<Course> selected;
    home::Card card;
    ui::Color fill;
    std::string id;
  } cases[] = {
      {State::idle(), CourseStore::State::idle(), std::nullopt, home::Card::intro, Palette::paper, "card"},
      {State::idle(), CourseStore::State::loaded({}), std::nullopt, home::Card::intro, Palette::paper, "card"},
      {State::idle(), loaded, bio, home::Card::course, tint, "course-c2"},
      {State::listening(), loaded, bio, home::Card::course, tint, "course-c2"},
      {State::transcribing(), loaded, bio, home::Card::course, tint, "course-c2"},
      {State::captured(""), loaded, bio, home::Card::question, Palette::paper, "card"},
      {State::denied(), loaded, bio, home::Card::denied, Palette::paper, "card"},
      {State::failed("x"), CourseStore::State::idle(), std::nullopt, home::Card::failed, Palette::paper, "card"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(home::card(c.state, c.courses), c.card) << c.id;
    EXPECT_EQ(home::cardFill(c.state, c.selected), c.fill) << c.id;
    EXPECT_EQ(home::cardID(c.state, c.selected), c.id) << c.id;
  }
  const std::pair<int, double> steps[] = {{1, 1}, {2, 1}, {0, -1}, {-1, -1}};
  for (auto [lastStep, side] : steps) {
    ui::Transition t = home::cardTransition(lastStep);
    EXPECT_EQ(t.insertion.sizeFraction, (ui::Size{side, 0})) << lastStep << " comes in from this side";
    EXPECT_EQ(t.removal.sizeFraction, (ui::Size{-side, 0})) << lastStep << " leaves toward the other";
    EXPECT_EQ(t.insertion.opacity, 0);
    EXPECT_EQ(t.removal.opacity, 0);
  }
}

class HomeViews : public testing::HomeFixture {
 protected:
  std::vector<Course> three() {
    return {courseWith("c1", "mathematics", {{skill("a", 5), skill("b", 2)}}),
            courseWith("c2", "biology", {{skill("x", 5)}, {skill("y", 1), skill("z")}}),
            courseWith("c3", "law", {{skill("l")}})};
  }
  // The pixel bounds of paper in the shade of `tint`: bright pixels whose channels are ordered as
  // the tint's are (a fading card keeps the order while its colour mixes with the frame).
  static QRect tintBounds(ui::ViewHost& h, ui::Color tint) {
    QImage img = testing::paintHost(h);
    auto sign = [](int d) { return d > 1 ? 1 : d < -1 ? -1 : 0; };
    const int tr = int(tint.red * 255), tg = int(tint.green * 255), tb = int(tint.blue * 255);
    const int want[3] = {sign(tr - tg), sign(tg - tb), sign(tr - tb)};
    auto near = [&](QRgb p) {
      int r = qRed(p), g = qGreen(p), b = qBlue(p);
      if (qAlpha(p) < 20 || std::max({r, g, b}) < 100) return false;
      return sign(r - g) == want[0] && sign(g - b) == want[1] && sign(r - b) == want[2];
    };
    // Only wide runs count: a tinted panel spans most of a card, while a colour emoji in a title
    // can share the tint's hue over a few dozen pixels.
    constexpr int kMinRun = 48;
    QRect bounds;
    for (int y = 0; y < img.height(); ++y) {
      const auto* row = reinterpret_cast<const QRgb*>(img.constScanLine(y));
      for (int x = 0; x < img.width();) {
        if (!near(row[x])) {
          ++x;
          continue;
        }
        int end = x;
        while (end < img.width() && near(row[end])) ++end;
        if (end - x >= kMinRun) bounds |= QRect(x, y, end - x, 1);
        x = end;
      }
    }
    return bounds;
  }
};

// The open notch in its panel, signed in, with each main state of the home card.
TEST_F(HomeViews, MainStatesInTheOpenNotch) {
  env.auth->state = signedIn("Ada Lovelace");
  vm->update(ui::Screen::withCameraHousing("Built-in", {0, 0, 1512, 982}, {200, 32}));
  vm->open();
  auto& h = hostFor([] { return NotchRootView(); }, {880, 620});
  settle(h);
  auto check = [&](const std::string& name, std::vector<std::string> texts) {
    settle(h);
    for (const auto& t : texts) EXPECT_TRUE(h.findByText(t)) << name << ": " << t << "\n" << h.dump();
    testing::savePNG(h, "home-" + name, ui::Color::rgb8(214, 220, 232));
  };
  check("intro", {"Solve by voice", "New", "Open solver", "My courses", "STEP 1 OF 3"});
  EXPECT_EQ(textOf(h, "subtitle"), "Hold Control + Option and ask me anything you're studying.");

  load(three());
  env.courses->selectedID = std::string("c2");
  check("course", {"Continue learning · 2 of 3", "Cheat sheet", "40%"});
  ASSERT_TRUE(h.findByIdentifier("course-c2"));

  env.voice->state = State::captured("What is the derivative of x squared?");
  check("question", {"Your question", "What is the derivative of x squared?", "Ask Kestro", "Copy", "Discard"});
  EXPECT_TRUE(named(h, "askButton", "button")->enabled);
  EXPECT_EQ(textOf(h, "subtitle"), "Got it. Solve it now, or hold the keys to ask again.");

  env.voice->state = State::captured("");
  env.ink->gesture = circled(true);
  check("question-marked", {"No words, just what you marked.", "You circled this"});
  EXPECT_TRUE(h.findByIdentifier("markedImage"));
  EXPECT_TRUE(named(h, "askButton", "button")->enabled) << "a mark alone can be asked";
  EXPECT_FALSE(h.findByText("Copy")) << "nothing to copy";

  HomeActions::shared().screenCaptureAllowed = [] { return true; };
  env.ink->gesture = circled(false);
  check("question-capturing", {"You circled this"});
  EXPECT_TRUE(h.findByIdentifier("markedSpinner"));
  auto ask = named(h, "askButton", "button");
  EXPECT_FALSE(ask->enabled) << "nothing to ask until the image arrives";
  EXPECT_NEAR(ask->opacity, 0.5, 0.01);

  HomeActions::shared().screenCaptureAllowed = [] { return false; };
  env.ink->gesture = std::nullopt;  // the card reads the answer when it renders again
  env.ink->gesture = circled(false);
  check("screen-recording", {"Allow Screen Recording so Kestro can see what you circled.", "Show me how"});

  env.ink->gesture = std::nullopt;
  env.voice->state = State::denied();
  check("microphone", {"Heads up", "Kestro can't hear you",
                       "Allow Microphone for Kestro in System Settings, then try again."});
  auto settings = h.findByText("Open Settings"), dismiss = h.findByText("Dismiss");
  ASSERT_TRUE(settings && dismiss);
  EXPECT_LT(settings->frame.maxX(), dismiss->frame.minX()) << "Open Settings comes first";

  env.voice->state = State::failed("The recogniser couldn't start.");
  check("failure", {"Something went wrong", "The recogniser couldn't start.", "Dismiss"});
  EXPECT_FALSE(h.findByText("Open Settings"));
}

TEST_F(HomeViews, CardDropsOutOfTheNotchOnceAndOnlyFadesWithReducedMotion) {
  load(three());
  for (bool reduce : {false, true}) {
    // Where it rests, from a host that has long settled.
    auto& rested = hostFor([] { return HomeView().environment(ui::reduceMotionKey, true); }, {500, 384});
    settle(rested);
    const ui::Rect rest = rested.findByIdentifier("course-c1")->frame;
    auto& h = hostFor([reduce] { return HomeView().environment(ui::reduceMotionKey, reduce); }, {500, 384});
    auto card = [&] { return *h.findByIdentifier("course-c1"); };

    EXPECT_NEAR(card().frame.minY(), rest.minY() - (reduce ? 0 : 170), 0.01) << reduce;
    EXPECT_EQ(card().opacity, 0) << reduce;
    settle(h, 2.0 / 30);
    if (reduce) {
      EXPECT_GT(card().opacity, 0.05) << "the fade starts at once";
      EXPECT_LT(card().opacity, 0.95);
    } else {
      EXPECT_NEAR(card().frame.minY(), rest.minY() - 170, 0.01) << "still waiting out the delay";
      EXPECT_EQ(card().opacity, 0);
    }
    settle(h, reduce ? 0.2 : 1.5);
    EXPECT_NEAR(card().frame.minY(), rest.minY(), 0.01) << reduce;
    EXPECT_NEAR(card().opacity, 1, 0.01) << reduce;

    // Another card replaces this one in place: the entrance does not run again.
    env.voice->state = State::failed("no");
    h.update();
    auto notice = h.findByIdentifier("card");
    ASSERT_TRUE(notice);
    EXPECT_NEAR(notice->frame.minY(), rest.minY(), 0.01);
    env.voice->state = State::idle();
    settle(h);
  }
}

TEST_F(HomeViews, SubtitleCrossFadesInsideAnAnimatedTransactionOnly) {
  auto& h = hostFor([] { return HomeView(); }, {500, 384});
  settle(h);
  auto subtitle = [&] { return named(h, "subtitle"); };
  ui::withAnimation(ui::Animation::linear(0.3), [&] { env.voice->state = State::captured("Why?"); });
  settle(h, 3.0 / 30);
  ASSERT_TRUE(subtitle());
  EXPECT_EQ(subtitle()->text, "Got it. Solve it now, or hold the keys to ask again.");
  EXPECT_GT(subtitle()->opacity, 0.2) << "fading in";
  EXPECT_LT(subtitle()->opacity, 0.5);
  EXPECT_TRUE(h.isAnimating());
  settle(h, 0.3);
  EXPECT_NEAR(subtitle()->opacity, 1, 1e-9);

  // Switching push-to-talk off outside any transaction swaps the wording at once.
  env.voice->state = State::idle();
  env.settings->pushToTalkEnabled = false;
  h.update();
  EXPECT_EQ(subtitle()->text, "Ask me anything you're studying.");
  EXPECT_NEAR(subtitle()->opacity, 1, 1e-9);
}

TEST_F(HomeViews, CourseStepsSlideBothCardsTheStepsWay) {
  // Warm and green papers, told apart from each other and from the blue ink on them.
  load({courseWith("c1", "chemistry", {{skill("a")}}), courseWith("c2", "biology", {{skill("b")}}),
        courseWith("c3", "law", {})});
  auto& h = hostFor([] { return HomeView(); }, {500, 384});
  settle(h);
  const ui::Rect rest = h.findByIdentifier("course-c1")->frame;
  const char* categories[] = {"chemistry", "biology"};
  // Every step turns the direction round, so an outgoing card that kept the transition of the
  // step before would leave toward the wrong edge.
  struct Step {
    int index;
    bool forward;
  } steps[] = {{1, true}, {0, false}, {1, true}};
  int shown = 0;
  for (const auto& s : steps) {
    const std::string in = categories[s.index], out = categories[shown];
    env.courses->select(s.index);
    EXPECT_EQ(env.courses->lastStep.get(), s.forward ? 1 : -1);
    settle(h, 3.0 / 30);
    testing::savePNG(h, "home-slide-" + out + "-to-" + in, ui::Color::black());
    QRect incoming = tintBounds(h, StudyDomain::forCategory(in).paleTint());
    QRect outgoing = tintBounds(h, StudyDomain::forCategory(out).paleTint());
    ASSERT_FALSE(incoming.isEmpty() || outgoing.isEmpty()) << out << " to " << in;
    if (s.forward) {
      EXPECT_GT(incoming.left(), rest.minX() + 20) << in << " comes in from the right";
      EXPECT_LT(outgoing.center().x(), rest.midX() - 20) << out << " leaves to the left";
    } else {
      EXPECT_LT(incoming.right(), rest.maxX() - 20) << in << " comes in from the left";
      EXPECT_GT(outgoing.center().x(), rest.midX() + 20) << out << " leaves to the right";
    }
    settle(h);
    QRect done = tintBounds(h, StudyDomain::forCategory(in).paleTint());
    EXPECT_NEAR(done.left(), rest.minX() + 4, 2) << in << " at rest inside its frame";
    EXPECT_TRUE(tintBounds(h, StudyDomain::forCategory(out).paleTint()).isEmpty()) << out << " gone";
    shown = s.index;
  }
}

TEST_F(HomeViews, QuestionCardActions) {
  std::vector<std::string> asked;
  HomeActions::shared().askInNotch = [&](const std::string& q) { asked.push_back(q); };
  auto& h = hostFor([] { return HomeView(); }, {500, 384});
  env.voice->state = State::captured("Why is the sky blue?");
  env.voice->transcript = std::string("Why is the sky blue?");
  env.voice->take = 3;
  settle(h);
  h.click(*named(h, "askButton", "button"));
  EXPECT_TRUE(h.keyDown({"return"}));
  EXPECT_EQ(asked, (std::vector<std::string>{"Why is the sky blue?", "Why is the sky blue?"}));

  h.click(*named(h, "copyButton", "button"));
  EXPECT_EQ(ui::pasteboardString(), "Why is the sky blue?");
  h.update();
  EXPECT_EQ(env.voice->state.get(), State::captured("Why is the sky blue?")) << "copying keeps the card";

  h.click(*named(h, "discardButton", "button"));
  EXPECT_EQ(env.voice->take, 4) << "a late result of the take is dropped";
  EXPECT_EQ(env.voice->transcript.get(), "");
  EXPECT_EQ(env.voice->state.get(), State::idle());

  // Nothing to ask: the button is dimmed and Return does nothing.
  asked.clear();
  env.voice->state = State::captured("");
  settle(h);
  EXPECT_FALSE(named(h, "askButton", "button")->enabled);
  h.keyDown({"return"});
  h.click(*named(h, "askButton", "button"));
  EXPECT_TRUE(asked.empty());

  // The screen-recording hint leads to the guide.
  int guided = 0;
  HomeActions::shared().startPermissionGuide = [&] { ++guided; };
  HomeActions::shared().screenCaptureAllowed = [] { return false; };
  env.ink->gesture = circled(false);
  settle(h);
  h.click(*named(h, "showMeHow", "button"));
  EXPECT_EQ(guided, 1);
  HomeActions::shared() = {};
  h.click(*named(h, "askButton", "button"));  // no delegate: nothing happens, nothing breaks
}

TEST_F(HomeViews, NoticeAndIntroActions) {
  std::vector<std::string> anchors;
  ui::setPrivacySettingsOpener([&](const std::string& a) {
    anchors.push_back(a);
    return true;
  });
  auto& h = hostFor([] { return HomeView(); }, {500, 384});
  for (State s : {State::denied(), State::failed("Couldn't hear")}) {
    env.voice->state = s;
    env.voice->transcript = std::string("half");
    env.voice->take = 7;
    settle(h);
    if (s.is(State::Kind::denied)) {
      h.click(*named(h, "noticeAction", "button"));
      EXPECT_EQ(anchors, (std::vector<std::string>{"Privacy_Microphone"}));
      EXPECT_EQ(env.voice->state.get(), s) << "opening the settings leaves the notice";
    }
    h.click(*named(h, "dismissButton", "button"));
    EXPECT_EQ(env.voice->take, 8);
    EXPECT_EQ(env.voice->transcript.get(), "");
    EXPECT_EQ(env.voice->state.get(), State::idle());
  }
  ui::setPrivacySettingsOpener({});
  settle(h);
  h.click(*named(h, "openSolver", "button"));
  h.click(*named(h, "myCourses", "button"));
  EXPECT_EQ(opened, (std::vector<std::string>{"https://app.kestro.app/solve", "https://app.kestro.app"}));
  EXPECT_EQ(env.voice->state.get(), State::idle());
  EXPECT_EQ(vm->tab.get(), NotchTab::home);
}

}  // namespace
}  // namespace kestro
