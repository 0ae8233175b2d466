#include "Kestro/CursorCompanion.h"

#include <algorithm>

#include "Kestro/CompanionDrop.h"
#include "Kestro/MathText.h"
#include "Kestro/OverlayPanel.h"
#include "Platform/Foundation/Dispatch.h"
#include "Platform/Foundation/Text.h"
#include "Platform/Foundation/UserDefaults.h"
#include "Platform/UI/Input.h"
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

Duration CursorCompanion::readingTime(std::string_view text, bool intro) {
  if (intro) return seconds(5);
  double n = static_cast<double>(graphemeClusterRanges(text).size());
  return seconds(std::clamp(n / 15.0, 3.5, 16.0));
}

CursorCompanion::CursorCompanion() : CursorCompanion(nullptr, nullptr) {}

CursorCompanion::CursorCompanion(UserDefaults* defaults, Scheduler* main)
    : model(std::make_shared<CompanionModel>()),
      defaults_(defaults),
      main_(main),
      alive_(std::make_shared<CursorCompanion*>(this)) {
  position = ui::input::pointerLocation() + kPointerOffset;
}

CursorCompanion::~CursorCompanion() {
  *alive_ = nullptr;
  if (readingWork_) readingWork_->cancel();
}

Scheduler& CursorCompanion::main() const {
  return main_ ? *main_ : mainQueue();
}

void CursorCompanion::start() {
  if (!panel_) {
    // Above the notch panel.
    ui::WindowConfig config = clickThroughPanel({0, 0, kPanelSize, kPanelSize}, 1000);
    panel_ = std::make_unique<ui::Window>(config, [m = model] { return CompanionDropView(m); });
    panel_->setInputRegion(std::vector<ui::Rect>{});
  }
  position = ui::input::pointerLocation() + kPointerOffset;
  velocity = {0, 0};
  lastTick_ = main().now();
  panel_->setFrame({position.x - kPanelSize / 2, position.y - kPanelSize / 2, kPanelSize, kPanelSize});
  panel_->orderFront();
  isShown = true;
  std::weak_ptr<CursorCompanion*> weak = alive_;
  timer_ = main().scheduleTimer(seconds(1.0 / 120), [weak] {
    if (auto a = weak.lock(); a && *a) (*a)->tick();
  });
  // A click anywhere squashes the drop; the click itself goes on to whatever lies below.
  std::weak_ptr<CompanionModel> look = model;
  clicks_ = ui::monitors::addGlobalMouseDown([look](const ui::MouseDownEvent&) {
    if (auto m = look.lock()) m->squish();
  });
}

void CursorCompanion::stop() {
  timer_.reset();
  clicks_.cancel();
  if (panel_) panel_->hide();
  isShown = false;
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
  if (panel_) panel_->setFrame({position.x - kPanelSize / 2, position.y - kPanelSize / 2, kPanelSize, kPanelSize});
  model->apply(velocity.x, velocity.y);
}

void CursorCompanion::say(const std::string& text, bool intro) {
  if (!isEnabled || guideTarget) return;
  if (bubbleText->has_value()) {
    if (!intro) queued_.push_back(text);
    return;
  }
  bubbleIsIntro_ = intro;
  bubbleText = text;
  Scheduler& main = main_ ? *main_ : mainQueue();
  std::weak_ptr<CursorCompanion*> weak = alive_;
  readingWork_ = WorkItem::make([weak] {
    if (auto a = weak.lock(); a && *a) (*a)->dismissBubble(true);
  });
  main.asyncAfter(seconds(kOpenDelay) + readingTime(text, intro), readingWork_);
}

void CursorCompanion::dismissBubble(bool markIntroSeen) {
  if (!bubbleText->has_value() || folding_) return;
  if (readingWork_) readingWork_->cancel();
  if (markIntroSeen && bubbleIsIntro_) (defaults_ ? *defaults_ : UserDefaults::standard()).setBool(kIntroShownKey, true);
  folding_ = true;
  Scheduler& main = main_ ? *main_ : mainQueue();
  std::weak_ptr<CursorCompanion*> weak = alive_;
  main.asyncAfter(seconds(kFoldDuration), [weak] {
    if (auto a = weak.lock(); a && *a) (*a)->finishDismiss();
  });
}

void CursorCompanion::finishDismiss() {
  folding_ = false;
  bubbleIsIntro_ = false;
  bubbleText = std::nullopt;
  if (queued_.empty()) return;
  std::string next = std::move(queued_.front());
  queued_.pop_front();
  Scheduler& main = main_ ? *main_ : mainQueue();
  std::weak_ptr<CursorCompanion*> weak = alive_;
  main.asyncAfter(seconds(kQueuePause), [weak, next] {
    if (auto a = weak.lock(); a && *a) (*a)->say(next, false);
  });
}

void CursorCompanion::showAnswer(const std::string& text) {
  std::string t = trimmed(text);
  if (t.empty()) return;
  std::string excerpt = bubbleExcerpt(t);
  if (bubbleText->has_value()) {
    queued_.push_front(std::move(excerpt));
    dismissBubble(false);
    return;
  }
  say(excerpt, false);
}

}  // namespace kestro
