#include "Kestro/Screen/CompanionBubble.h"

#include <algorithm>
#include <cmath>
#include <deque>
#include <utility>

#include "Kestro/Chat/MathText.h"
#include "Kestro/Screen/CompanionDrop.h"
#include "Platform/UI/Canvas.h"
#include "Platform/UI/Scope.h"
#include "Platform/UI/StyledText.h"

namespace kestro {
namespace {

constexpr const char* kCaret = "\u258D";
constexpr double kMaxTextWidth = 300;
constexpr double kMinPillWidth = 34;
constexpr double kMinPillHeight = 23.4;
// The drop's centre lies this far inside the panel's near edge.
constexpr double kDropInset = 26;

// Character index of a byte offset: the first character starting at or after it.
int characterAt(const std::vector<TextRange>& chars, std::size_t byte) {
  auto it = std::lower_bound(chars.begin(), chars.end(), byte,
                             [](const TextRange& r, std::size_t b) { return r.begin < b; });
  return int(it - chars.begin());
}

}  // namespace

ui::Font bubbleFont() {
  static const ui::Font font = ui::Font::system(12, ui::FontWeight::Semibold);
  return font;
}

ui::Size measureBubbleText(std::string_view text) {
  // The view measures every typed prefix again on each frame of the typing spring.
  static std::deque<std::pair<std::string, ui::Size>> recent;
  for (const auto& [t, size] : recent)
    if (t == text) return size;
  ui::Size size = ui::measureStyledText(MathText::attributedString(text, bubbleFont(), ui::Color::white()),
                                        bubbleFont(), kMaxTextWidth);
  recent.emplace_front(std::string(text), size);
  if (recent.size() > 32) recent.pop_back();
  return size;
}

std::string CompanionBubbleModel::typedText() const {
  if (!text->has_value() || typed.get() <= 0) return {};
  const std::string& t = *text.get();
  int n = std::min(typed.get(), characterCount());
  return n == 0 ? std::string() : t.substr(0, characters_[std::size_t(n) - 1].end);
}

bool CompanionBubbleModel::isTyping() const {
  return typed.get() < (text->has_value() ? characterCount() : 0);
}

void CompanionBubbleModel::show(const std::string& t) {
  characters_ = graphemeClusterRanges(t);
  formulas.clear();
  for (const auto& span : MathText::mathSpans(t))
    formulas[characterAt(characters_, span.begin)] = characterAt(characters_, span.end);
  text = t;
  typed = 0;
  isExpanded = false;
  isCollapsing = false;
}

bool CompanionBubbleModel::advance() {
  if (!text->has_value() || typed.get() >= characterCount()) return false;
  auto formula = formulas.find(typed.get());
  typed = formula != formulas.end() ? formula->second : typed.get() + 1;
  return true;
}

void CompanionBubbleModel::clear() {
  text = std::nullopt;
  typed = 0;
  isExpanded = false;
  isCollapsing = false;
  characters_.clear();
  formulas.clear();
}

ui::View CompanionBubbleView(std::shared_ptr<CompanionBubbleModel> model) {
  return ui::component("CompanionBubbleView", [model](ui::Scope& scope) {
    scope.observe(model);
    const bool expanded = model->isExpanded.get(), onLeft = model->isOnLeft.get();
    const int typed = model->typed.get();
    const bool typing = model->isTyping();
    const std::string typedText = model->typedText();
    ui::Size measured = measureBubbleText(typing ? typedText + kCaret : typedText);
    const double W = !expanded ? 0
                     : typed >= 1 ? std::max(std::ceil(measured.width) + 20, kMinPillWidth)
                                  : kMinPillWidth;
    const double H = typed >= 1 ? std::max(std::ceil(measured.height) + 12, kMinPillHeight) : kMinPillHeight;
    const double t = std::min(W / 2, 12.0);

    std::vector<double> shape{W, H, expanded ? 1.0 : 0.0};
    ui::View drop = ui::canvas(shape, [onLeft, shape](ui::GraphicsContext& gc, ui::Size size) {
                      const std::vector<double>& v = gc.animatableData() ? *gc.animatableData() : shape;
                      double dropX = onLeft ? size.width - kDropInset : kDropInset;
                      MorphingDrop::draw(gc, size, v[0], v[1], v[2], dropX, onLeft);
                    })
                        .shadow(ui::Color::black(0.28), 2, 0, 1.5)
                        .id("bubbleDrop");
    std::vector<ui::View> layers{drop};
    if (expanded && typed > 0) {
      ui::TextRunStyle caret;
      caret.color = ui::Color::white(1, 0.7);
      ui::StyledText shown = MathText::text(typedText, ui::Color::white(), false, 12) +
                             ui::StyledText(typing ? kCaret : "", caret);
      // The text column sits 10 points inside the pill, whose near end overlaps the drop by t.
      double inset = kDropInset - t + 10;
      layers.push_back(ui::styledText(shown)
                           .font(bubbleFont())
                           .foregroundStyle(ui::Color::white())
                           .fixedSize(false, true)
                           .frame(std::max(0.0, W - 20), std::nullopt, ui::Alignment::leading())
                           .frame(std::nullopt, H, ui::Alignment::center())
                           .clipped()
                           .padding(onLeft ? ui::EdgeInsets{0, 0, 0, inset} : ui::EdgeInsets{0, inset, 0, 0})
                           .transition(ui::Transition::opacity())
                           .id("bubbleText"));
    }
    return ui::zstack(layers, onLeft ? ui::Alignment::trailing() : ui::Alignment::leading())
        .maxFrame(onLeft ? ui::Alignment::trailing() : ui::Alignment::leading())
        .animation(ui::Animation::easeOut(0.15), expanded);
  });
}

}  // namespace kestro
