#include "Kestro/Screen/CursorCompanion.h"

#include <algorithm>

#include "Kestro/Chat/MathText.h"
#include "Kestro/Screen/CompanionBubble.h"
#include "Kestro/Screen/CompanionDrop.h"
#include "Kestro/Shell/OverlayPanel.h"
#include "Platform/Foundation/Dispatch.h"
#include "Platform/Foundation/Text.h"
#include "Platform/Foundation/UserDefaults.h"
#include "Platform/UI/Animation.h"
#include "Platform/UI/Host.h"
#include "Platform/UI/Input.h"
#include "Platform/UI/Screens.h"
#include "Platform/UI/Window.h"

namespace kestro {
namespace {

constexpr std::size_t kMaxCharacters = 280;
constexpr std::size_t kSentenceFloor = 140;
constexpr double kOpenDelay = 0.45;  // the pill opens before typing starts
constexpr double kFoldDuration = 0.55;
constexpr double kQueuePause = 0.6;
constexpr const char* kEllipsis = "\u2026";
constexpr double kPanelSize = 40;
constexpr double kBubbleWidth = 400;
constexpr double kBubbleMinHeight = 56;
constexpr double kCursorDropInset = 26;  // the bubble view draws its drop this far inside the panel
constexpr int kLevel = 1000;       // above the notch panel
// The drop sits below and to the right of the pointer.
constexpr ui::Point kPointerOffset{38, -26};

std::string trimmed(std::string_view s) {
  auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

std::string CursorCompanion::bubbleExcerpt(std::string_view text) {
  auto chars = graphemeClusterRanges(text);
  if (chars.size() <= kMaxCharacters) return std::string(text);
  // Character offset of a byte offset: the first character starting at or after it.
  auto charAt = [&](std::size_t byte) {
    auto it = std::lower_bound(chars.begin(), chars.end(), byte,
                               [](const TextRange& r, std::size_t b) { return r.begin < b; });
    return static_cast<std::size_t>(it - chars.begin());
  };
  std::size_t cut = kMaxCharacters;
  for (const auto& span : MathText::mathSpans(text)) {
    std::size_t start = charAt(span.begin), end = charAt(span.end);
    if (start <= cut && cut < end) {
      cut = start;
      break;
    }
  }
  // head = characters [0, cut)
  for (std::size_t i = cut; i-- > 0;) {
    std::string_view c = text.substr(chars[i].begin, chars[i].size());
    if (c == "." || c == "!" || c == "?") {
      if (i > kSentenceFloor) return std::string(text.substr(0, chars[i].end)) + " " + kEllipsis;
      break;
    }
  }
  std::size_t headEnd = cut == 0 ? 0 : chars[cut - 1].end;
  std::string_view head = text.substr(0, headEnd);
  for (std::size_t i = cut; i-- > 0;) {
    if (text.substr(chars[i].begin, chars[i].size()) == " ") {
      head = text.substr(0, chars[i].begin);
      break;
    }
  }
  return std::string(head) + kEllipsis;
}

Duration CursorCompanion::typingInterval(std::string_view text) {
  return seconds(graphemeClusterRanges(text).size() <= 80 ? 0.034 : 0.022);
}

Duration CursorCompanion::readingTime(std::string_view text, bool intro) {
  if (intro) return seconds(5);
  double n = static_cast<double>(graphemeClusterRanges(text).size());
  return seconds(std::clamp(n / 15.0, 3.5, 16.0));
}

CursorCompanion::CursorCompanion() : CursorCompanion(nullptr, nullptr) {}

CursorCompanion::CursorCompanion(UserDefaults* defaults, Scheduler* main)
    : model(std::make_shared<CompanionModel>()),
      bubble(std::make_shared<CompanionBubbleModel>()),
      defaults_(defaults),
      main_(main),
      alive_(std::make_shared<CursorCompanion*>(this)) {
  position = ui::input::pointerLocation() + kPointerOffset;
  lastTick_ = this->main().now();
  ui::ViewHost::Options options = ui::hostOptions(this->main());
  panel_ = std::make_unique<ui::Window>(clickThroughPanel({0, 0, kPanelSize, kPanelSize}, kLevel),
                                        [m = model] { return CompanionDropView(m); }, options);
  bubblePanel_ = std::make_unique<ui::Window>(
      clickThroughPanel({0, 0, kBubbleWidth, kBubbleMinHeight}, kLevel),
      [b = bubble] { return CompanionBubbleView(b); }, options);
  for (ui::Window* w : {panel_.get(), bubblePanel_.get()}) {
    w->setInputRegion(std::vector<ui::Rect>{});
    // Without a compositing manager only what is drawn may show.
    w->setShapedToContent(true);
  }
}

CursorCompanion::~CursorCompanion() {
  *alive_ = nullptr;
  for (auto& item : bubbleWork_) item->cancel();
}

Scheduler& CursorCompanion::main() const {
  return main_ ? *main_ : mainQueue();
}
UserDefaults& CursorCompanion::defaults() const {
  return defaults_ ? *defaults_ : UserDefaults::standard();
}

void CursorCompanion::after(Duration delay, std::function<void(CursorCompanion&)> step) {
  std::weak_ptr<CursorCompanion*> weak = alive_;
  main().asyncAfter(delay, [weak, step] {
    if (auto a = weak.lock(); a && *a) step(**a);
  });
}

void CursorCompanion::schedule(std::function<void(CursorCompanion&)> step, Duration delay) {
  std::weak_ptr<CursorCompanion*> weak = alive_;
  auto item = WorkItem::make([weak, step] {
    if (auto a = weak.lock(); a && *a) step(**a);
  });
  bubbleWork_.push_back(item);
  main().asyncAfter(delay, item);
}

void CursorCompanion::placeDrop() {
  panel_->setFrame({position.x - kPanelSize / 2, position.y - kPanelSize / 2, kPanelSize, kPanelSize});
}

void CursorCompanion::start() {
  position = ui::input::pointerLocation() + kPointerOffset;
  velocity = {0, 0};
  lastTick_ = main().now();
  placeDrop();
  positionBubble();
  panel_->orderFront();
  std::weak_ptr<CursorCompanion*> weak = alive_;
  timer_ = main().scheduleTimer(seconds(1.0 / 120), [weak] {
    if (auto a = weak.lock(); a && *a) (*a)->tick();
  });
  // A click anywhere squashes the drop: in other applications and in our own windows. The click
  // itself goes on to whatever lies below.
  std::weak_ptr<CompanionModel> look = model;
  auto squash = [look](const ui::MouseDownEvent&) {
    if (auto m = look.lock()) m->squish();
  };
  clickMonitors_.push_back(ui::monitors::addGlobalMouseDown(squash));
  clickMonitors_.push_back(ui::monitors::addLocalMouseDown(squash));
}

void CursorCompanion::stop() {
  timer_.reset();
  for (auto& monitor : clickMonitors_) monitor.cancel();
  clickMonitors_.clear();
  panel_->hide();
  dismissBubble(false);
}

ui::Point CursorCompanion::target() const {
  if (guideTarget)
    if (std::optional<ui::Point> p = guideTarget()) return *p + ui::Point{10, -14};
  return ui::input::pointerLocation() + kPointerOffset;
}

void CursorCompanion::tick() {
  TimePoint now = main().now();
  double dt = std::chrono::duration<double>(now - lastTick_).count();
  lastTick_ = now;
  ui::Point goal = target();
  dt = std::min(dt, 1.0 / 30);
  // Unit mass, stiffness 900, damping 45, semi-implicit Euler.
  velocity.x += ((goal.x - position.x) * 900 - velocity.x * 45) * dt;
  velocity.y += ((goal.y - position.y) * 900 - velocity.y * 45) * dt;
  position.x += velocity.x * dt;
  position.y += velocity.y * dt;
  placeDrop();
  positionBubble();
  model->apply(velocity.x, velocity.y);
}

void CursorCompanion::say(const std::string& text, bool intro) {
  if (!isEnabled || guideTarget) return;
  if (bubble->text->has_value()) {
    if (!intro) queued_.push_back(text);
    return;
  }
  bubbleIsIntro_ = intro;
  bubble->show(text);
  ui::Size measured = measureBubbleText(text);
  double h = std::max(std::ceil(measured.height) + 12, 23.4);
  ui::Rect frame = bubblePanel_->frame();
  bubblePanel_->setFrame({frame.x(), frame.y(), kBubbleWidth, std::max(h + 24, kBubbleMinHeight)});
  positionBubble();
  bubblePanel_->orderFront();
  after(Duration::zero(), [](CursorCompanion& c) { c.expandBubble(); });
  Duration interval = typingInterval(text);
  schedule([interval](CursorCompanion& c) { c.typeNext(interval); }, seconds(kOpenDelay));
}

void CursorCompanion::expandBubble() {
  model->isHidden = true;  // the bubble view draws the drop in its place
  ui::withAnimation(ui::Animation::spring(0.55, 0.62), [&] { bubble->isExpanded = true; });
}

void CursorCompanion::typeNext(Duration interval) {
  bool more = false;
  ui::withAnimation(ui::Animation::spring(0.2, 0.75), [&] { more = bubble->advance(); });
  if (more) {
    schedule([interval](CursorCompanion& c) { c.typeNext(interval); }, interval);
    return;
  }
  schedule([](CursorCompanion& c) { c.dismissBubble(true); },
           readingTime(bubble->text->value_or(std::string()), bubbleIsIntro_));
}

void CursorCompanion::dismissBubble(bool markIntroSeen) {
  if (!bubble->text->has_value() || bubble->isCollapsing) return;
  if (markIntroSeen && bubbleIsIntro_) defaults().setBool(kIntroShownKey, true);
  for (auto& item : bubbleWork_) item->cancel();
  bubbleWork_.clear();
  bubble->isCollapsing = true;
  ui::withAnimation(ui::Animation::spring(0.42, 0.85), [&] { bubble->isExpanded = false; });
  // A dismissal cannot be cancelled.
  after(seconds(kFoldDuration), [](CursorCompanion& c) { c.finishDismiss(); });
}

void CursorCompanion::finishDismiss() {
  model->isHidden = false;
  bubblePanel_->hide();
  bubble->clear();
  if (queued_.empty()) return;
  std::string next = std::move(queued_.front());
  queued_.pop_front();
  after(seconds(kQueuePause), [next](CursorCompanion& c) { c.say(next, false); });
}

void CursorCompanion::showAnswer(const std::string& text) {
  std::string excerpt = bubbleExcerpt(trimmed(text));
  if (excerpt.empty()) return;
  if (bubble->text->has_value()) {
    queued_.push_front(std::move(excerpt));
    dismissBubble(false);
    return;
  }
  say(excerpt, false);
}

void CursorCompanion::positionBubble() {
  if (!bubble->text->has_value()) return;
  ui::Rect frame = bubblePanel_->frame();
  double w = frame.width(), h = frame.height();
  std::vector<ui::Screen> screens = ui::screens::all();
  double maxX = ui::kInfinity;
  if (!screens.empty()) {
    const ui::Screen* on = nullptr;
    for (const auto& s : screens)
      if (s.frame.contains(position)) {
        on = &s;
        break;
      }
    if (!on) on = &screens.front();  // the main screen
    maxX = on->visibleFrame.maxX();
  }
  bool fits = position.x - kCursorDropInset + w <= maxX;
  if (bubble->isOnLeft.get() == fits) bubble->isOnLeft = !fits;
  bubblePanel_->setFrame({fits ? position.x - kCursorDropInset : position.x + kCursorDropInset - w, position.y - h / 2, w, h});
}

}  // namespace kestro
