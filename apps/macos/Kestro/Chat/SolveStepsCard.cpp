#include "Kestro/Chat/SolveStepsCard.h"

#include <algorithm>

#include <unicode/unistr.h>

#include "Kestro/Chat/ChatStore.h"
#include "Kestro/Chat/MarkdownBlocks.h"
#include "Kestro/Chat/StepMessageBubble.h"
#include "Platform/UI/Localization.h"
#include "Platform/UI/Scope.h"

namespace kestro {
namespace {

using ui::Color;
using ui::Font;
using ui::FontWeight;
using ui::View;

const ui::Animation kProgressSpring = ui::Animation::spring(0.35, 0.85, 0);

// The problem and a step's instruction: white, semibold, wrapping, selectable.
View selectableTitle(const std::string& s, double size) {
  return ui::text(s)
      .font(Font::system(size, FontWeight::Semibold))
      .foregroundStyle(Color::white())
      .fixedSize(false, true)
      .textSelection(true);
}

std::string upperCased(const std::string& s) {
  std::string out;
  icu::UnicodeString::fromUTF8(s).toUpper().toUTF8String(out);
  return out;
}

std::string trimmedAll(const std::string& s) {
  // White space and newlines at both ends.
  std::string t = trimSpaces(s);
  auto isBreak = [](char c) { return c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  for (;;) {
    std::size_t before = t.size();
    while (!t.empty() && isBreak(t.front())) t.erase(t.begin());
    while (!t.empty() && isBreak(t.back())) t.pop_back();
    t = trimSpaces(t);
    if (t.size() == before) return t;
  }
}

View currentStep(const SolveCard& card, int number, const SolveStep& step,
                 const SolveProgress& progress) {
  return ui::component("CurrentStep", [card, number, step, progress](ui::Scope& scope) {
    auto chat = scope.observedObject<ChatStore>();
    auto draft = scope.state(std::string());
    auto showsHint = scope.state(false);
    auto focused = scope.state(false);
    bool busy = chat->isBusy.get();
    bool canSubmit = canSubmitStep(*draft, busy);
    bool checking = progress.checkingStep == number;
    std::weak_ptr<ChatStore> weak = chat;

    auto check = [weak, draft, number, busy] {
      if (!canSubmitStep(*draft, busy)) return;
      if (auto c = weak.lock()) c->answerStep(number, *draft);
      draft.set(std::string());
    };
    auto ask = [weak, draft, number, busy] {
      if (!canSubmitStep(*draft, busy)) return;
      if (auto c = weak.lock()) c->askAboutStep(number, *draft);
      draft.set(std::string());
    };

    std::vector<View> column;
    column.push_back(selectableTitle(step.instruction, 12.5));
    column.push_back(
        showsWrongVerdict(progress, number)
            ? ui::hstack({ui::symbol("arrow.uturn.backward"),
                          ui::text(ui::localized("Not quite yet: Kestro says why below."))},
                         ui::VAlign::Center, 6)
                  .font(Font::system(11, FontWeight::Medium))
                  .foregroundStyle(solve_colors::kSoftRed)
                  .id("verdict")
            : ui::empty());
    column.push_back(
        *showsHint
            ? ui::hstack({ui::symbol("lightbulb.fill")
                              .font(Font::system(10))
                              .foregroundStyle(solve_colors::kAmber)
                              .paddingTop(2),
                          ui::text(step.hint)
                              .font(Font::system(11.5))
                              .foregroundStyle(Color::white(1, 0.85))
                              .fixedSize(false, true)},
                         ui::VAlign::Top, 7)
                  .padding(9)
                  .frame(
                      View::Flex{.maxWidth = ui::kInfinity, .alignment = ui::Alignment::leading()})
                  .background(
                      ui::fill(ui::Shape::roundedRectangle(10), solve_colors::kAmber.opacity(0.08)))
                  .transition(ui::Transition::opacity().combined(ui::Transition::offset(0, -12)))
                  .id("hint")
            : ui::empty());

    ui::TextFieldOptions fieldOptions;
    fieldOptions.font = Font::system(12.5);
    fieldOptions.onSubmit = check;
    fieldOptions.focused = focused.binding();
    View field = ui::textField(draft.binding(), ui::localized("Your answer\u2026"), fieldOptions)
                     .disabled(checking)
                     .id("answer");
    View controls;
    if (checking) {
      controls = ui::progressSpinner(14)
                     .help(ui::localized("Kestro is checking your answer"))
                     .id("checking");
    } else {
      View askButton =
          ui::button(ui::symbol("questionmark")
                         .font(Font::system(10, FontWeight::Bold))
                         .frame(24, 24)
                         .background(ui::fill(ui::Shape::circle(),
                                              Color::white(1, canSubmit ? 0.14 : 0.06))),
                     ask)
              .buttonStyle(ui::plainButtonStyleLabel)
              .disabled(!canSubmit)
              .help(ui::localized("Ask about this step instead"))
              .id("ask");
      View checkButton =
          ui::button(ui::text(ui::localized("Check"))
                         .font(Font::system(11.5, FontWeight::Semibold))
                         .foregroundStyle(canSubmit ? solve_colors::kInk : Color::white(1, 0.4))
                         .paddingHorizontal(11)
                         .frame(std::nullopt, 24)
                         .background(ui::fill(ui::Shape::capsule(),
                                              canSubmit ? solve_colors::kAccent : Color::white(1, 0.08))),
                     check)
              .buttonStyle(ui::plainButtonStyleLabel)
              .disabled(!canSubmit)
              .id("check");
      controls = ui::hstack({askButton, checkButton}, ui::VAlign::Center, 6);
    }
    column.push_back(
        ui::hstack({field, controls}, ui::VAlign::Center, 6)
            .padding(ui::EdgeInsets{0, 11, 0, 5})
            .frame(std::nullopt, 34)
            .background(ui::fill(ui::Shape::capsule(), Color::white(0.1)))
            .overlay(ui::strokeBorder(ui::Shape::capsule(),
                                      *focused ? solve_colors::kAccent.opacity(0.6) : Color::white(1, 0.1), 1)
                         .allowsHitTesting(false)));

    auto toggleHint = [showsHint] {
      ui::withAnimation(ui::Animation::easeOut(0.2), [&] { showsHint.set(!*showsHint); });
    };
    std::string cardID = card.id;
    auto reveal = [weak, number, cardID] {
      if (auto c = weak.lock()) c->reveal(number, cardID);
    };
    column.push_back(ui::hstack(
        {StepActionButton{ui::localized(*showsHint ? "Hide hint" : "Hint"), "lightbulb", toggleHint}
             .body()
             .id("hintButton"),
         StepActionButton{ui::localized("Show answer"), "eye", reveal}.body().id("reveal")},
        ui::VAlign::Center, 6));
    return ui::vstack(column, ui::HAlign::Leading, 8);
  });
}

View stepRow(const SolveCard& card, int number, const SolveStep& step,
             const SolveProgress& progress) {
  StepState state = stepState(progress, number);
  View content;
  switch (state) {
    case StepState::done:
      content = ui::vstack({ui::text(step.instruction)
                                .font(Font::system(11.5))
                                .foregroundStyle(Color::white(1, 0.5))
                                .fixedSize(false, true),
                            WorkLine{step.work, progress.revealed.count(number) > 0}.body()},
                           ui::HAlign::Leading, 6);
      break;
    case StepState::current:
      // A new open step starts afresh: empty draft, hidden hint, no focus.
      content = ui::vstack(
          {currentStep(card, number, step, progress).id("open-" + std::to_string(number))},
          ui::HAlign::Leading, 6);
      break;
    case StepState::pending:
      content = ui::vstack({ui::text(ui::localized("Step %lld", {std::to_string(number)}))
                                .font(Font::system(12, FontWeight::Medium))
                                .foregroundStyle(Color::white(1, 0.3))
                                .paddingTop(2)},
                           ui::HAlign::Leading, 6);
      break;
  }
  View badge = StepBadge{number, state == StepState::done, state == StepState::current}.body();
  return ui::hstack({badge, content.frame(View::Flex{.maxWidth = ui::kInfinity,
                                                     .alignment = ui::Alignment::topLeading()})},
                    ui::VAlign::Top, 10)
      .padding(ui::EdgeInsets{6, 8, 6, 8})
      .background(ui::fill(ui::Shape::roundedRectangle(12),
                           state == StepState::current ? Color::white(1, 0.05) : Color::clear()));
}

}  // namespace

int firstOpenIndex(const SolveProgress& progress) {
  auto it = std::find(progress.done.begin(), progress.done.end(), false);
  return int(it - progress.done.begin());
}

StepState stepState(const SolveProgress& progress, int number) {
  if (number >= 1 && number <= int(progress.done.size()) && progress.done[std::size_t(number - 1)])
    return StepState::done;
  if (number == firstOpenIndex(progress) + 1) return StepState::current;
  return StepState::pending;
}

bool isSolved(const SolveCard& card, const SolveProgress& progress) {
  return !card.steps.empty() &&
         std::all_of(progress.done.begin(), progress.done.end(), [](bool d) { return d; });
}

bool canSubmitStep(const std::string& draft, bool busy) {
  return !busy && !trimmedAll(draft).empty();
}

bool showsWrongVerdict(const SolveProgress& progress, int number) {
  auto it = progress.lastVerdict.find(number);
  return it != progress.lastVerdict.end() && !it->second && progress.checkingStep != number;
}

View SolveStepsCard::body() const {
  SolveCard card = this->card;
  return ui::component("SolveStepsCard", [card](ui::Scope& scope) {
    auto chat = scope.observedObject<ChatStore>();
    SolveProgress progress = chat->progress(card);
    int doneCount = progress.doneCount();
    int stepCount = int(card.steps.size());

    View header = ui::hstack({ui::symbol("function")
                                  .font(Font::system(10, FontWeight::Bold))
                                  .foregroundStyle(solve_colors::kInk)
                                  .frame(20, 20)
                                  .background(ui::fill(ui::Shape::circle(), solve_colors::kAccent)),
                              ui::text(upperCased(ui::localized("Step by step")))
                                  .font(Font::system(10.5, FontWeight::Bold))
                                  .foregroundStyle(Color::white(1, 0.6)),
                              ui::spacer(),
                              ui::text(std::to_string(doneCount) + "/" + std::to_string(stepCount))
                                  .font(Font::system(11, FontWeight::Semibold).monospacedDigit())
                                  .foregroundStyle(Color::white(1, 0.5))
                                  .id("counter")},
                             ui::VAlign::Center, 7);

    std::vector<View> rows;
    for (int i = 0; i < stepCount; ++i)
      rows.push_back(stepRow(card, i + 1, card.steps[std::size_t(i)], progress));

    std::vector<View> column;
    column.push_back(header);
    column.push_back(card.problem.empty() ? ui::empty() : selectableTitle(card.problem, 13.5));
    column.push_back(
        ProgressTrack{double(doneCount) / double(std::max(stepCount, 1))}.body().id("progress"));
    column.push_back(ui::vstack(rows, ui::HAlign::Leading, 4));
    column.push_back(isSolved(card, progress) ? SolvedBanner{card.steps.back().work}
                                                    .body()
                                                    .transition(ui::Transition::opacity().combined(
                                                        ui::Transition::scale(0.95)))
                                                    .id("solved")
                                              : ui::empty());
    return ui::vstack(column, ui::HAlign::Leading, 12)
        .padding(14)
        .background(ui::fill(ui::Shape::roundedRectangle(18), Color::white(0.15)))
        .overlay(ui::strokeBorder(ui::Shape::roundedRectangle(18), Color::white(1, 0.08), 1)
                     .allowsHitTesting(false))
        .animation(kProgressSpring, progress);
  });
}

}  // namespace kestro
