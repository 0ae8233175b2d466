#include "Kestro/Home/HomeView.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "Kestro/Account/Endpoints.h"
#include "Kestro/Account/StudyDomain.h"
#include "Kestro/Home/CourseCard.h"
#include "Kestro/Home/HomeViewNames.h"
#include "Kestro/Screen/PermissionGuide.h"
#include "Kestro/Screen/ScreenInk.h"
#include "Kestro/Shell/AppDelegate.h"
#include "Kestro/Shell/AppSettings.h"
#include "Kestro/Shell/BundledIcon.h"
#include "Kestro/Shell/Palette.h"
#include "Kestro/Shell/Styles.h"
#include "Platform/Foundation/Text.h"
#include "Platform/UI/Application.h"
#include "Platform/UI/Localization.h"
#include "Platform/UI/PixelImage.h"
#include "Platform/UI/Scope.h"
#include "Platform/UI/Workspace.h"

namespace kestro {

using Kind = VoiceCapture::State::Kind;

namespace {

bool quiet(const VoiceCapture::State& s) {
  return s.kind == Kind::idle || s.kind == Kind::listening || s.kind == Kind::transcribing;
}

View paperButton(View label, std::function<void()> action, bool prominent) {
  return ui::button(std::move(label), std::move(action)).buttonStyle(PaperButtonStyle{prominent});
}

View labelled(const std::string& symbol, const std::string& title) {
  return ui::hstack({ui::symbol(symbol), ui::text(title)}, ui::VAlign::Center, 4);
}

// The hour (0...23) of a host-clock instant in the current calendar.
int localHour(double referenceSeconds) {
  using namespace std::chrono;
  auto t = system_clock::time_point(duration_cast<system_clock::duration>(
      duration<double>(referenceSeconds + 978307200.0)));
  auto sinceMidnight = duration<double>(t - Calendar::current().startOfDay(t)).count();
  return std::clamp(int(std::floor(sinceMidnight / 3600)), 0, 23);
}

std::string trimmed(const std::string& s) {
  auto first = s.find_first_not_of(" \t\n\r");
  if (first == std::string::npos) return {};
  return s.substr(first, s.find_last_not_of(" \t\n\r") - first + 1);
}

}  // namespace

HomeActions& HomeActions::shared() {
  static HomeActions actions;
  return actions;
}

void discardTake(VoiceCapture& voice) {
  voice.take += 1;
  voice.stopRecording();
  voice.transcript = std::string();
  voice.state = VoiceCapture::State::idle();
}

View DropFromNotch::operator()(View content) const {
  DropFromNotch drop = *this;
  return ui::component("DropFromNotch", [drop, content](ui::Scope& s) {
    auto landed = s.state<bool>(false);
    bool reduce = s.environment<bool>(ui::reduceMotionKey, ui::systemReduceMotion());
    bool moved = !*landed && !reduce;
    return content.offset(0, moved ? -drop.distance : 0)
        .rotationEffect(moved ? drop.tilt : 0, ui::UnitPoint::top())
        .opacity(*landed ? 1 : 0)
        .onAppear([landed, reduce, delay = drop.delay] {
          ui::Animation a = reduce ? ui::Animation::easeOut(0.2) : ui::Animation::spring(0.55, 0.62, 0);
          if (!reduce) a.delay = delay;
          ui::withAnimation(a, [&] { landed.set(true); });
        });
  });
}

View PaperCard::body() const {
  ui::Shape frame = ui::Shape::roundedRectangle(13);
  return content.foregroundStyle(Palette::charcoal)
      .padding(ui::EdgeInsets{8, 14, 12, 14})
      .maxFrame(Alignment::topLeading())
      .background(ui::zstack({ui::color(fill), DotGrid{Palette::charcoalFaint}}, Alignment::topLeading()))
      .clipShape(ui::Shape::roundedRectangle(9))
      .padding(4)
      .background(ui::fill(frame, ui::Color::white(0.16)))
      .overlay(ui::strokeBorder(frame, ui::Color::white(1, 0.08), 1).allowsHitTesting(false));
}

View CardBadge::body() const {
  return ui::text(text)
      .font(Font::system(9.5, FontWeight::Semibold))
      .foregroundStyle(Palette::periwinkleDeep)
      .frame(View::Flex{.maxWidth = ui::kInfinity, .alignment = Alignment::center()})
      .paddingBottom(6)
      .id("cardBadge");
}

View NoticeCard::body() const {
  NoticeCard card = *this;
  return ui::component("NoticeCard", [card](ui::Scope& s) {
    std::weak_ptr<VoiceCapture> weak = s.observedObject<VoiceCapture>();
    std::vector<View> buttons;
    if (card.action)
      buttons.push_back(paperButton(ui::text(card.action->first), card.action->second, true)
                            .id("noticeAction"));
    buttons.push_back(paperButton(
                          ui::text(ui::localized("Dismiss")),
                          [weak] {
                            if (auto v = weak.lock()) discardTake(*v);
                          },
                          false)
                          .id("dismissButton"));
    return ui::vstack({CardBadge{ui::localized("Heads up")},
                       ui::text(card.title).font(Font::system(14, FontWeight::Bold)).id("noticeTitle"),
                       ui::text(card.message)
                           .font(Font::system(11, FontWeight::Medium))
                           .lineSpacing(2)
                           .id("noticeMessage"),
                       ui::spacer(0), ui::hstack(buttons, ui::VAlign::Center, 6)},
                      ui::HAlign::Leading, 8);
  });
}

bool QuestionCard::canAsk(const std::string& question, const std::optional<InkGesture>& gesture) {
  return !question.empty() || (gesture && gesture->image);
}

View QuestionCard::body() const {
  std::string question = this->question;
  return ui::component("QuestionCard", [question](ui::Scope& s) {
    std::weak_ptr<VoiceCapture> weakVoice = s.observedObject<VoiceCapture>();
    auto ink = s.observedObject<ScreenInk>();
    std::optional<InkGesture> gesture = ink ? ink->gesture.get() : std::nullopt;
    bool ask = canAsk(question, gesture);
    bool placeholder = question.empty();
    View words = ui::scrollView(
        ui::text(placeholder ? ui::localized("No words, just what you marked.") : question)
            .font(Font::system(12.5, FontWeight::Semibold))
            .foregroundStyle(placeholder ? Palette::charcoal.opacity(0.5) : Palette::charcoal)
            .lineSpacing(2)
            .textSelection(true)
            .padding(8)
            .frame(View::Flex{.maxWidth = ui::kInfinity, .alignment = Alignment::leading()})
            .background(ui::fill(ui::Shape::roundedRectangle(3), Palette::paperShade))
            .id("questionText"));
    std::vector<View> row = {words};
    if (gesture) row.push_back(MarkedArea{*gesture});

    auto askAction = [question] {
      if (auto& f = HomeActions::shared().askInNotch) {
        f(question);
      } else if (AppDelegate* d = AppDelegate::shared()) {
        d->askInNotch(question);
      }
    };
    std::vector<View> buttons = {paperButton(labelled("sparkles", ui::localized("Ask Kestro")),
                                             askAction, true)
                                     .keyboardShortcut({"return"})
                                     .disabled(!ask)
                                     .opacity(ask ? 1 : 0.5)
                                     .id("askButton")};
    if (!question.empty())
      buttons.push_back(paperButton(labelled("doc.on.doc", ui::localized("Copy")),
                                    [question] { ui::copyToPasteboard(question); }, false)
                            .id("copyButton"));
    buttons.push_back(ui::spacer());
    buttons.push_back(paperButton(
                          ui::text(ui::localized("Discard")),
                          [weakVoice] {
                            if (auto v = weakVoice.lock()) discardTake(*v);
                          },
                          false)
                          .id("discardButton"));
    return ui::vstack({CardBadge{ui::localized("Your question")},
                       ui::hstack(row, ui::VAlign::Top, 10).paddingTop(4), ui::spacer(8),
                       ui::hstack(buttons, ui::VAlign::Center, 6)},
                      ui::HAlign::Leading, 0);
  });
}

View MarkedArea::body() const {
  const std::string participle = ui::localized(pastParticiple(gesture.shape));
  std::shared_ptr<const ui::PixelImage> pixels = gesture.image ? gesture.image->pixels() : nullptr;
  View area = ui::empty();
  if (pixels && pixels->valid()) {
    // Fitted, aspect kept, into 128 x 96 points.
    double fit = std::min(128.0 / pixels->width, 96.0 / pixels->height);
    ui::Shape corner = ui::Shape::roundedRectangle(4);
    area = ui::image(pixels)
               .frame(pixels->width * fit, pixels->height * fit)
               .clipShape(corner)
               .overlay(ui::strokeBorder(corner, Palette::charcoal.opacity(0.15), 0.5).allowsHitTesting(false))
               .id("markedImage");
  } else {
    auto& allowed = HomeActions::shared().screenCaptureAllowed;
    if (allowed ? allowed() : ui::application::screenCaptureAllowed()) {
      area = ui::progressSpinner(12).frame(128, 96).id("markedSpinner");
    } else {
      auto guide = [] {
        if (auto& f = HomeActions::shared().startPermissionGuide) {
          f();
        } else if (AppDelegate* d = AppDelegate::shared(); d && d->permissionGuide) {
          d->permissionGuide->start();
        }
      };
      area = ui::vstack(
                 {ui::text(ui::localized("Allow Screen Recording so Kestro can see what you %@.",
                                         {participle}))
                      .font(Font::system(10, FontWeight::Medium))
                      .fixedSize(false, true)
                      .id("screenRecordingHint"),
                  paperButton(ui::text(ui::localized("Show me how")), guide, false)
                      .id("showMeHow")},
                 ui::HAlign::Leading, 6)
                 .frame(128, std::nullopt, Alignment::leading());
    }
  }
  return ui::vstack({area, ui::text(ui::localized("You %@ this", {participle}))
                               .font(Font::system(9.5, FontWeight::Bold))
                               .foregroundStyle(Palette::periwinkleDeep)
                               .id("markedCaption")},
                    ui::HAlign::Leading, 4)
      .id("MarkedArea");
}

View StepPreview::body() const {
  std::vector<View> rows = {
      ui::text(ui::localized("STEP 1 OF 3"))
          .font(Font::system(6.5, FontWeight::Bold))
          .foregroundStyle(Palette::periwinkleDeep),
      ui::text(ui::localized("Isolate x")).font(Font::system(9, FontWeight::Bold)),
      ui::text(ui::localized("2x + 6 = 14")).font([] {
        Font f = Font::system(8, FontWeight::Medium);
        f.monospaced = true;
        return f;
      }())};
  for (const char* line : {"2x = 8", "x = 4"}) {
    Font mono = Font::system(7.5);
    mono.monospaced = true;
    rows.push_back(ui::hstack({ui::strokeBorder(ui::Shape::circle(), Palette::charcoal.opacity(0.4), 0.8)
                                   .frame(7, 7),
                               ui::text(line).font(mono)},
                              ui::VAlign::Center, 4)
                       .id(line));
  }
  rows.push_back(ui::text(ui::localized("Check answer"))
                     .font(Font::system(7, FontWeight::Semibold))
                     .padding(ui::EdgeInsets{3, 6, 3, 6})
                     .overlay(ui::strokeBorder(ui::Shape::capsule(), Palette::charcoal.opacity(0.4), 0.8)
                                  .allowsHitTesting(false))
                     .paddingTop(2));
  return ui::vstack(rows, ui::HAlign::Leading, 4)
      .padding(8)
      .frame(92, std::nullopt, Alignment::leading())
      .background(ui::fill(ui::Shape::roundedRectangle(5), ui::Color::white()))
      .shadow(ui::Color::black(0.18), 4, 0, 2)
      .id("StepPreview");
}

View IntroCard::body() const {
  auto solver = [] {
    // The start address has no path of its own; the solver page is at "/solve".
    std::string base = webAppURL().text;
    while (!base.empty() && base.back() == '/') base.pop_back();
    ui::openURL(base + "/solve");
  };
  auto courses = [] { ui::openURL(webAppURL().text); };
  View explanation =
      ui::text(ui::localized("Ask a math or science question out loud. Kestro breaks it into steps "
                             "you can check one by one."))
          .font(Font::system(10.5, FontWeight::Medium))
          .lineSpacing(2)
          .fixedSize(false, true)
          .padding(8)
          .background(ui::fill(ui::Shape::roundedRectangle(3), Palette::paperShade))
          .id("introExplanation");
  return ui::vstack(
      {CardBadge{ui::localized("New")},
       ui::hstack({ui::vstack({ui::text(ui::localized("Solve by voice"))
                                   .font(Font::system(14, FontWeight::Bold)),
                               explanation},
                              ui::HAlign::Leading, 8),
                   View(StepPreview{}).rotationEffect(4).offset(14, 6)},
                  ui::VAlign::Top, 10),
       ui::spacer(0),
       ui::hstack({paperButton(labelled("function", ui::localized("Open solver")), solver, true)
                       .id("openSolver"),
                   paperButton(labelled("books.vertical", ui::localized("My courses")), courses, false)
                       .id("myCourses")},
                  ui::VAlign::Center, 6)},
      ui::HAlign::Leading, 0);
}

namespace home {

std::string greeting(const AuthStore::State& auth, int hour) {
  std::string name =
      auth.kind == AuthStore::State::Kind::signedIn && auth.user ? trimmed(auth.user->firstName()) : "";
  bool morning = hour <= 11, evening = hour >= 18;
  if (name.empty())
    return ui::localized(morning ? "Good morning." : evening ? "Good evening." : "Good afternoon.");
  return ui::localized(morning ? "Morning, %@." : evening ? "Evening, %@." : "Afternoon, %@.", {name});
}

std::string subtitle(const VoiceCapture::State& voice, bool pushToTalkEnabled, const ModifierChord& chord) {
  if (voice.kind == Kind::captured) return ui::localized("Got it. Solve it now, or hold the keys to ask again.");
  if (pushToTalkEnabled)
    return ui::localized("Hold %@ and ask me anything you're studying.", {chord.sentenceName()});
  return ui::localized("Ask me anything you're studying.");
}

Card card(const VoiceCapture::State& voice, const CourseStore::State& courses) {
  switch (voice.kind) {
    case Kind::captured: return Card::question;
    case Kind::denied: return Card::denied;
    case Kind::failed: return Card::failed;
    default:
      return courses.kind == CourseStore::State::Kind::loaded && !courses.courses.empty() ? Card::course
                                                                                          : Card::intro;
  }
}

ui::Color cardFill(const VoiceCapture::State& voice, const std::optional<Course>& selected) {
  if (quiet(voice) && selected) return StudyDomain::forCategory(selected->category).paleTint();
  return Palette::paper;
}

std::string cardID(const VoiceCapture::State& voice, const std::optional<Course>& selected) {
  if (quiet(voice) && selected) return "course-" + selected->id;
  return "card";
}

ui::Transition cardTransition(int lastStep) {
  ui::Edge in = lastStep >= 1 ? ui::Edge::trailing : ui::Edge::leading;
  ui::Edge out = lastStep >= 1 ? ui::Edge::leading : ui::Edge::trailing;
  return ui::Transition::asymmetric(ui::Transition::move(in).combined(ui::Transition::opacity()),
                                    ui::Transition::move(out).combined(ui::Transition::opacity()));
}

}  // namespace home

View HomeView() {
  return ui::component("HomeView", [](ui::Scope& s) {
    auto settings = s.observedObject<AppSettings>();
    auto auth = s.observedObject<AuthStore>();
    auto voice = s.observedObject<VoiceCapture>();
    auto courses = s.observedObject<CourseStore>();
    const VoiceCapture::State& state = voice->state.get();
    std::optional<Course> selected = courses->selectedCourse();

    View content = ui::empty();
    switch (home::card(state, courses->state.get())) {
      case home::Card::intro: content = IntroCard{}; break;
      case home::Card::course: content = CourseCard{courses->courses()}; break;
      case home::Card::question: content = QuestionCard{state.text}; break;
      case home::Card::denied:
        content = NoticeCard{ui::localized("Kestro can't hear you"),
                             ui::localized("Allow Microphone for Kestro in System Settings, then try again."),
                             std::pair<std::string, std::function<void()>>{
                                 ui::localized("Open Settings"),
                                 [] { ui::openPrivacySettings("Privacy_Microphone"); }}};
        break;
      case home::Card::failed:
        content = NoticeCard{ui::localized("Something went wrong"), state.text, std::nullopt};
        break;
    }
    View card = PaperCard{home::cardFill(state, selected), content}
                    .body()
                    .transition(home::cardTransition(courses->lastStep))
                    .id(home::cardID(state, selected));
    const std::string subtitle =
        home::subtitle(state, settings->pushToTalkEnabled.get(), settings->pushToTalkChord.get());
    View area = DropFromNotch{0.08, 170, -7}(ui::zstack({card}).frame(340, 206))
                    .paddingTop(14)
                    .animation(ui::Animation::spring(0.35, 0.85, 0), state);
    return ui::vstack({View(BundledIcon{"home", "svg", false}).frame(44, 44).id("homeIcon"),
                       ui::text(home::greeting(auth->state.get(), localHour(s.now())))
                           .font(Font::system(17, FontWeight::Semibold))
                           .paddingTop(6)
                           .id("greeting"),
                       ui::text(subtitle)
                           .font(Font::system(12, FontWeight::Medium))
                           .foregroundStyle(Palette::mutedWhite)
                           .paddingTop(3)
                           .id("subtitle")
                           .contentTransition(subtitle),
                       area, ui::spacer(0)},
                      ui::HAlign::Center, 0)
        .id("HomeView");
  });
}

}  // namespace kestro
