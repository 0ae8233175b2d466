#include "Kestro/Chat/MessageView.h"

#include <algorithm>
#include <cmath>

#include "Kestro/Chat/MarkdownView.h"
#include "Kestro/Chat/SolveStepsCard.h"
#include "Kestro/Chat/StepMessageBubble.h"
#include "Kestro/Shell/Palette.h"
#include "Platform/Foundation/Text.h"
#include "Platform/UI/Localization.h"
#include "Platform/UI/Scope.h"

namespace kestro {
namespace {

using ui::Color;
using ui::Font;
using ui::FontWeight;
using ui::View;

constexpr Color kPeriwinkleDeep = Palette::periwinkleDeep;

bool isSolveTool(const std::string& name) {
  return name == "show_steps" || name == "check_step";
}

View errorLine(const std::string& error) {
  return ui::hstack({ui::symbol("exclamationmark.triangle.fill"), ui::text(tutorErrorText(error))},
                    ui::VAlign::Center, 6)
      .font(Font::system(11.5, FontWeight::Medium))
      .foregroundStyle(kChatErrorColor)
      .id("error");
}

View toolRow(const ChatMessage::ToolUse& tool) {
  View glyph = tool.isRunning ? ui::progressSpinner(10)
                              : ui::symbol("checkmark").font(Font::system(8, FontWeight::Bold));
  return ui::hstack({glyph, ui::text(tool.label()).font(Font::system(10.5, FontWeight::Medium))},
                    ui::VAlign::Center, 6)
      .foregroundStyle(Color::white(1, 0.5));
}

View userBubble(const ChatMessage& message) {
  View content;
  if (auto step = SolveCardMessage::parse(message.text)) {
    content = StepMessageBubble{*step}.body();
  } else {
    View circled =
        message.hasImage
            ? ui::hstack({ui::symbol("viewfinder"), ui::text(ui::localized("What you circled"))},
                         ui::VAlign::Center, 4)
                  .font(Font::system(10.5, FontWeight::Semibold))
                  .foregroundStyle(Color::white(1, 0.75))
            : ui::empty();
    content = ui::vstack({circled, ExpandableText{message.text, Color::white()}.body()},
                         ui::HAlign::Trailing, 5);
  }
  return content.padding(ui::EdgeInsets{8, 12, 8, 17})
      .background(ui::fill(MessageBubbleShape{true}.shape(), kPeriwinkleDeep));
}

}  // namespace

std::string tutorErrorText(const std::string& error) {
  static const auto rateLimited = Regex::create("rate-limited", Regex::kCaseInsensitive);
  bool busy = error.rfind("429", 0) == 0 ||
              (rateLimited.ok() && rateLimited.value().firstMatch(error).has_value());
  return ui::localized(busy ? "The tutor is busy right now. Try again in a few seconds."
                            : "The tutor couldn't answer. Try again in a moment.");
}

View MessageView::body() const {
  if (message.role == ChatMessage::Role::assistant) return AssistantMessage{message}.body();
  return ui::hstack({ui::spacer(80), userBubble(message)}, ui::VAlign::Center);
}

bool AssistantMessage::showsBubble() const {
  if (!message.solveCard()) return true;
  if (!message.text.empty()) return true;
  if (message.error) return true;
  for (const auto& t : message.tools)
    if (!isSolveTool(t.name) || t.isRunning) return true;
  return message.isStreaming;
}

View AssistantMessage::body() const {
  auto card = message.solveCard();
  View cardView = card ? SolveStepsCard{*card}.body().paddingTrailing(24).id("card") : ui::empty();
  View bubble =
      showsBubble()
          ? AnswerBody{message}
                .body()
                .padding(ui::EdgeInsets{8, 17, 8, 12})
                .background(ui::fill(MessageBubbleShape{false}.shape(), Color::white(1, 0.1)))
                .paddingTrailing(40)
                .id("bubble")
          : ui::empty();
  return ui::vstack({cardView, bubble}, ui::HAlign::Leading, 8)
      .frame(View::Flex{.maxWidth = ui::kInfinity, .alignment = ui::Alignment::leading()});
}

std::vector<ChatMessage::ToolUse> AnswerBody::visibleTools(const ChatMessage& message) {
  std::vector<ChatMessage::ToolUse> out;
  for (const auto& t : message.tools)
    if (!isSolveTool(t.name) || t.isRunning) out.push_back(t);
  return out;
}

View AnswerBody::body() const {
  std::vector<View> column;
  for (const auto& tool : visibleTools(message)) column.push_back(toolRow(tool));
  if (!message.text.empty()) {
    column.push_back(MarkdownView{MarkdownBlock::parse(message.text)}
                         .body()
                         .font(Font::system(12.5))
                         .foregroundStyle(Color::white(1, 0.92))
                         .textSelection(true)
                         .id("answer"));
  } else if (message.isStreaming && !message.error) {
    column.push_back(TypingDots{}.body().id("typing"));
  }
  if (message.error) column.push_back(errorLine(*message.error));
  return ui::vstack(column, ui::HAlign::Leading, 7);
}

ui::Path MessageBubbleShape::path(ui::Rect rect, bool tailOnRight) {
  double w = rect.width(), h = rect.height();
  double r = std::min({17.0, (w - 5) / 2, h / 2});
  ui::Path p;
  p.moveTo({r + 5, h});
  p.lineTo({w - r, h});
  p.cubicTo({w - 0.45 * r, h}, {w, h - 0.45 * r}, {w, h - r});
  p.lineTo({w, r});
  p.cubicTo({w, 0.45 * r}, {w - 0.45 * r, 0}, {w - r, 0});
  p.lineTo({r + 5, 0});
  p.cubicTo({0.45 * r + 5, 0}, {5, 0.45 * r}, {5, r});
  p.lineTo({5, h - 0.7 * r});
  // The tail sweeps down to the bottom corner and curls back into the bottom edge.
  p.cubicTo({5, h - 2}, {0.5, h}, {0, h});
  p.cubicTo({3.5, h + 0.4}, {8, h - 1.2}, {11, h - 3.5});
  p.cubicTo({14.5, h - 0.6}, {r, h}, {r + 5, h});
  p.close();
  if (tailOnRight) p = p.transformed(-1, 1, w, 0);
  return p.transformed(1, 1, rect.minX(), rect.minY());
}

ui::Shape MessageBubbleShape::shape() const {
  bool right = tailOnRight;
  return ui::Shape::custom(
      right ? "MessageBubbleRight" : "MessageBubbleLeft", {},
      [right](ui::Rect r, const std::vector<double>&) { return path(r, right); });
}

double TypingDots::opacity(int i, double t) {
  return 0.3 + 0.7 * std::max(0.0, std::sin(M_PI * (2 * t - 0.33 * i)));
}

View TypingDots::body() const {
  return ui::timeline([](double t) {
    std::vector<View> dots;
    for (int i = 0; i < 3; ++i)
      dots.push_back(
          ui::fill(ui::Shape::circle(), Color::white(1, 0.7)).frame(5, 5).opacity(opacity(i, t)));
    return ui::hstack(dots, ui::VAlign::Center, 4).frame(std::nullopt, 16);
  });
}

bool ExpandableText::isLong(const std::string& text) {
  auto clusters = graphemeClusterRanges(text);
  if (clusters.size() > 180) return true;
  int breaks = 0;
  for (const auto& c : clusters) {
    // The cluster's first scalar decides; a carriage return and line feed form one cluster.
    unsigned char b0 = static_cast<unsigned char>(text[c.begin]);
    if (b0 == 0x0A || b0 == 0x0B || b0 == 0x0C || b0 == 0x0D) {
      ++breaks;
    } else if (c.size() >= 2 && b0 == 0xC2 &&
               static_cast<unsigned char>(text[c.begin + 1]) == 0x85) {
      ++breaks;  // U+0085
    } else if (c.size() >= 3 && b0 == 0xE2 &&
               static_cast<unsigned char>(text[c.begin + 1]) == 0x80) {
      unsigned char b2 = static_cast<unsigned char>(text[c.begin + 2]);
      if (b2 == 0xA8 || b2 == 0xA9) ++breaks;  // U+2028, U+2029
    }
  }
  return breaks > 3;
}

View ExpandableText::body() const {
  std::string text = this->text;
  Color foreground = this->foreground;
  return ui::component("ExpandableText", [text, foreground](ui::Scope& scope) {
    auto expanded = scope.state(false);
    bool folds = isLong(text);
    View body = ui::text(text)
                    .font(Font::system(12.5))
                    .foregroundStyle(foreground)
                    .lineSpacing(2)
                    .lineLimit(folds && !*expanded ? std::optional<int>(3) : std::nullopt)
                    .textSelection(true)
                    .fixedSize(false, true);
    View toggle = ui::empty();
    if (folds) {
      View label = ui::hstack({ui::text(ui::localized(*expanded ? "Show less" : "Show more"))
                                   .font(Font::system(11, FontWeight::Semibold)),
                               ui::symbol(*expanded ? "arrow.down.right.and.arrow.up.left"
                                                    : "arrow.up.left.and.arrow.down.right")
                                   .font(Font::system(8, FontWeight::Bold))},
                              ui::VAlign::Center, 4)
                       .foregroundStyle(foreground.opacity(0.6));
      toggle = ui::button(label, [expanded] {
                 ui::withAnimation(ui::Animation::easeOut(0.2), [&] { expanded.set(!*expanded); });
               }).buttonStyle(ui::plainButtonStyleLabel);
    }
    return ui::vstack({body, toggle}, ui::HAlign::Leading, 4);
  });
}

}  // namespace kestro
