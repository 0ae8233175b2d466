#include "Kestro/Chat/ChatView.h"

#include <chrono>

#include "Kestro/Chat/ChatComposer.h"
#include "Kestro/Chat/ChatStore.h"
#include "Kestro/Chat/MessageView.h"
#include "Kestro/Shell/AppSettings.h"
#include "Kestro/Shell/ModifierKey.h"
#include "Kestro/Shell/Palette.h"
#include "Kestro/Shell/Styles.h"
#include "Kestro/Voice/Narrator.h"
#include "Platform/Foundation/Dispatch.h"
#include "Platform/UI/Localization.h"
#include "Platform/UI/Scope.h"

namespace kestro {
namespace {

using ui::Color;
using ui::Font;
using ui::FontWeight;
using ui::View;

constexpr double kReferenceEpoch = 978307200;  // 2001-01-01 in Unix seconds
constexpr double kDayGap = 1800;
constexpr double kAutoScrollWindow = 0.4;
constexpr double kBottomSlack = 24;

double referenceSeconds(ChatMessage::Clock::time_point t) {
  return std::chrono::duration<double>(t.time_since_epoch()).count() - kReferenceEpoch;
}

double mainNow() {
  return std::chrono::duration<double>(mainQueue().now().time_since_epoch()).count();
}

// The view's scrolling state and the operations of its policy; copies share the state.
struct Scrolling {
  ui::State<bool> isAtBottom;
  ui::State<double> autoScrollUntil;  // main-queue clock, seconds

  void scrollToBottom(const ui::ScrollProxy& proxy) const {
    isAtBottom.set(true);
    autoScrollUntil.set(mainNow() + kAutoScrollWindow);
    mainQueue().async([proxy] {
      proxy.scrollTo("bottom", ui::UnitPoint::bottom(), ui::Animation::easeOut(0.25));
    });
    auto atBottom = isAtBottom;
    mainQueue().asyncAfter(seconds(0.3), [atBottom, proxy] {
      if (*atBottom) proxy.scrollTo("bottom", ui::UnitPoint::bottom());
    });
  }

  void messageCountChanged(std::size_t from, std::size_t to, bool lastIsUser,
                           const ui::ScrollProxy& proxy) const {
    if (to <= from) return;
    if (lastIsUser || *isAtBottom) scrollToBottom(proxy);
  }

  void scrollPlaceChanged(const ui::ScrollPlace& from, const ui::ScrollPlace& to,
                          const ui::ScrollProxy& proxy) const {
    if (from.offset == to.offset) {
      // A message grew: follow it only from the end, and leave the auto-scroll window alone.
      if (from.content != to.content && *isAtBottom) proxy.scrollTo("bottom", ui::UnitPoint::bottom());
      return;
    }
    // The reader scrolled. Rows built on the way may change the content's height too; that is
    // not growth of the conversation.
    if (mainNow() > *autoScrollUntil)
      isAtBottom.set(to.content - kBottomSlack <= to.offset + to.visible);
  }
};

View dayHeader(const ChatMessage& m, int index) {
  return ui::text(ChatView::dayLabel(m.date))
      .font(Font::system(10.5, FontWeight::Medium))
      .foregroundStyle(Color::white(1, 0.4))
      .multilineTextAlignment(ui::TextAlignment::Center)
      .frame(View::Flex{.maxWidth = ui::kInfinity, .alignment = ui::Alignment::center()})
      .paddingTop(index == 0 ? 0 : 8)
      .id("dayHeader");
}

// Rows are built only near the visible part, so a long conversation costs no more per snapshot
// than a short one; the last row is the spacer that scrolling to the end aims at.
View transcript(std::shared_ptr<const std::vector<ChatMessage>> messages, const Scrolling& scrolling,
                const ui::ScrollProxy& proxy) {
  const std::size_t n = messages->size();
  auto identity = [messages, n](std::size_t i) {
    return i < n ? "message:" + (*messages)[i].id : std::string("bottom");
  };
  auto row = [messages, n](std::size_t i) -> View {
    if (i >= n) return ui::color(Color::clear()).frame(std::nullopt, 66).id("bottom");
    const ChatMessage& m = (*messages)[i];
    int index = int(i);
    View header = ChatView::showsDayHeader(*messages, index) ? dayHeader(m, index) : ui::empty();
    return ui::vstack({header, MessageView{m}.body()}, ui::HAlign::Leading, 10).id("message:" + m.id);
  };
  ui::ScrollOptions options;
  options.defaultAnchor = ui::UnitPoint::bottom();
  options.onGeometryChange = [scrolling, proxy](const ui::ScrollPlace& from,
                                                const ui::ScrollPlace& to) {
    scrolling.scrollPlaceChanged(from, to, proxy);
  };
  return ui::scrollView(
             ui::lazyVStack(n + 1, identity, row, ui::HAlign::Leading, 10)
                 .padding(ui::EdgeInsets{22, 16, 0, 16}),
             options)
      .id("transcript");
}

View jumpButton(const Scrolling& scrolling, const ui::ScrollProxy& proxy) {
  ui::Shape circle = ui::Shape::circle();
  return ui::button(
             ui::symbol("arrow.down")
                 .font(Font::system(12, FontWeight::Bold))
                 .frame(30, 30)
                 .background(ui::fill(circle, Color::white(0.2)))
                 .overlay(
                     ui::strokeBorder(circle, Color::white(1, 0.12), 1).allowsHitTesting(false)),
             [scrolling, proxy] { scrolling.scrollToBottom(proxy); })
      .buttonStyle(ui::plainButtonStyleLabel)
      .transition(ui::Transition::scale(0.8).combined(ui::Transition::opacity()))
      .id("jump");
}

View problemLine(const std::string& problem) {
  return ui::hstack({ui::symbol("exclamationmark.triangle.fill"), ui::text(problem)},
                    ui::VAlign::Center, 6)
      .font(Font::system(11, FontWeight::Medium))
      .foregroundStyle(kChatErrorColor)
      .frame(View::Flex{.maxWidth = ui::kInfinity, .alignment = ui::Alignment::leading()})
      .id("problem");
}

}  // namespace

bool ChatView::showsDayHeader(const std::vector<ChatMessage>& messages, int index) {
  if (index < 1) return true;
  if (index >= int(messages.size())) return false;
  auto gap = messages[std::size_t(index)].date - messages[std::size_t(index - 1)].date;
  return std::chrono::duration<double>(gap).count() > kDayGap;
}

std::string ChatView::dayLabel(ChatMessage::Clock::time_point date,
                               ChatMessage::Clock::time_point now, const std::string& locale) {
  double t = referenceSeconds(date);
  std::string time = ui::formatShortTime(t, locale);
  int days = ui::calendarDaysBetween(t, referenceSeconds(now));
  if (days == 0) return ui::localized("Today %@", {time});
  if (days == 1) return ui::localized("Yesterday %@", {time});
  return ui::localized("%@ %@", {ui::formatWeekdayDayMonth(t, locale), time});
}

View EmptyChat::body() const {
  return ui::component("EmptyChat", [](ui::Scope& scope) {
    auto settings = scope.observedObject<AppSettings>();
    std::string chord = settings ? settings->pushToTalkChord->sentenceName() : std::string();
    return ui::vstack({ui::symbol("bubble.left.and.bubble.right.fill")
                           .font(Font::system(22))
                           .foregroundStyle(Palette::periwinkle),
                       ui::text(ui::localized("Ask Kestro anything"))
                           .font(Font::system(14, FontWeight::Semibold)),
                       ui::text(ui::localized("Type a question, or hold %@ and say it.", {chord}))
                           .font(Font::system(11.5))
                           .foregroundStyle(Palette::mutedWhite)},
                      ui::HAlign::Center, 6)
        .id("empty");
  });
}

View ChatView::body() const {
  return ui::component("ChatView", [](ui::Scope& scope) {
    auto chat = scope.observedObject<ChatStore>();
    auto narrator = scope.observedObject<Narrator>();
    bool inWindow = scope.environment<bool>(kChatInWindow, false);
    Scrolling scrolling{scope.state(true), scope.state(-1e300)};
    auto messages = std::make_shared<const std::vector<ChatMessage>>(chat->messages.get());
    std::optional<std::string> problem = chat->problem.get();
    if (!problem && narrator) problem = narrator->problem.get();
    bool atBottom = *scrolling.isAtBottom;
    // Read from this snapshot: the student's own question always brings the end into view.
    bool lastIsUser = !messages->empty() && messages->back().role == ChatMessage::Role::user;

    View reader = ui::scrollReader([messages, scrolling, problem, atBottom,
                                    lastIsUser](ui::ScrollProxy proxy) {
      View content =
          messages->empty()
              ? EmptyChat{}.body().maxFrame().paddingBottom(70)
              : transcript(messages, scrolling, proxy)
                    .onChange<std::size_t>(
                        messages->size(), [scrolling, proxy, lastIsUser](const std::size_t& from,
                                                                         const std::size_t& to) {
                          scrolling.messageCountChanged(from, to, lastIsUser, proxy);
                        });
      View controls =
          ui::vstack({!atBottom && !messages->empty() ? jumpButton(scrolling, proxy) : ui::empty(),
                      problem ? problemLine(*problem) : ui::empty(), ChatComposer{}.body()},
                     ui::HAlign::Trailing, 8)
              .padding(ui::EdgeInsets{0, 14, 14, 14})
              .animation(ui::Animation::easeOut(0.18), atBottom);
      return ui::zstack({content, controls}, ui::Alignment::bottom());
    });

    std::vector<View> background{ui::color(Color::white(0.11)),
                                 DotGrid{Color::white(1, 0.07)}.body()};
    if (!inWindow)
      background.push_back(ui::linearGradient({{Color::black(), 0}, {Color::black(0), 1}},
                                              ui::UnitPoint::top(), ui::UnitPoint::bottom())
                               .frame(std::nullopt, 28)
                               .allowsHitTesting(false)
                               .id("topFade"));
    return reader.maxFrame().background(ui::zstack(background, ui::Alignment::top()));
  });
}

}  // namespace kestro
