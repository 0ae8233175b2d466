#include "Kestro/Voice/VoiceActivityBadge.h"

#include <algorithm>
#include <cmath>

#include "Kestro/Chat/ChatStore.h"
#include "Kestro/Shell/NotchActivityView.h"
#include "Kestro/Shell/NotchViewModel.h"
#include "Kestro/Shell/Palette.h"
#include "Kestro/Voice/Narrator.h"
#include "Kestro/Voice/VoiceCapture.h"
#include "Platform/UI/Localization.h"
#include "Platform/UI/Scope.h"

namespace kestro {

using namespace ui;
using Mic = VoiceActivityBadge::Inputs::Mic;

std::optional<VoiceActivityBadge::Phase> VoiceActivityBadge::phase(const Inputs& in) {
  if (in.mic == Mic::listening) return Phase::listening;
  if (in.mic == Mic::transcribing || in.mic == Mic::captured) return Phase::thinking;
  if (!in.isVoiceTurn) return std::nullopt;
  if (in.narratorSpeaking) return in.narratorPreparing ? Phase::thinking : Phase::speaking;
  if (in.chatBusy && !in.lastIsAssistantWithText) return Phase::thinking;
  return std::nullopt;
}

std::string VoiceActivityBadge::title(Phase p) {
  switch (p) {
    case Phase::listening:
      return localized("Listening");
    case Phase::thinking:
      return localized("Thinking");
    case Phase::speaking:
      return localized("Speaking");
  }
  return {};
}

Color VoiceActivityBadge::color(Phase p) {
  switch (p) {
    case Phase::listening:
      return Color::rgb8(74, 222, 128);
    case Phase::thinking:
      return Color::rgb8(250, 204, 21);
    case Phase::speaking:
      return Color::rgb8(251, 146, 60);
  }
  return Color::white();
}

std::vector<double> VoiceActivityBadge::barLevels(const std::vector<double>& levels) {
  if (levels.size() <= 3) return levels;
  return {levels.end() - 3, levels.end()};
}

double VoiceActivityBadge::levelBarHeight(double level) {
  return level <= 0 ? 3 : 3 + 9 * std::min(level, 1.0);
}

double VoiceActivityBadge::speakingBarHeight(int n, double t) {
  return 4 + 8 * (std::sin(1.7 * n + t * (1.3 * n + 5.5)) + 1) / 2;
}

namespace {

View bar(Color c, double height) {
  return fill(Shape::capsule(CornerStyle::Continuous), c).frame(3, height);
}

View levelBars(const std::vector<double>& levels, Color c) {
  std::vector<View> bars;
  for (double v : levels) bars.push_back(bar(c, VoiceActivityBadge::levelBarHeight(v)));
  return hstack(std::move(bars), VAlign::Center, 2.5)
      .animation<std::vector<double>>(Animation::easeOut(0.12), levels);
}

View speakingBars(Color c) {
  return timeline([c](double t) {
    std::vector<View> bars;
    for (int n = 0; n < 3; ++n) bars.push_back(bar(c, VoiceActivityBadge::speakingBarHeight(n, t)));
    return hstack(std::move(bars), VAlign::Center, 2.5);
  });
}

View indicator(VoiceActivityBadge::Phase p, const std::vector<double>& levels) {
  Color c = VoiceActivityBadge::color(p);
  switch (p) {
    case VoiceActivityBadge::Phase::listening:
      return levelBars(VoiceActivityBadge::barLevels(levels), c);
    case VoiceActivityBadge::Phase::thinking:
      return View(PulsingDots{c}).scaleEffect(0.75);
    case VoiceActivityBadge::Phase::speaking:
      return speakingBars(c);
  }
  return empty();
}

}  // namespace

View VoiceActivityBadge::pill(std::optional<Phase> phase, const std::vector<double>& levels) {
  View content = empty();
  if (phase) {
    std::string title = VoiceActivityBadge::title(*phase);
    // A new title cross-fades with the old one.
    View label = zstack({text(title)
                             .font(Font::system(11.5, FontWeight::Semibold))
                             .foregroundStyle(Color::white())
                             .lineLimit(1)
                             .fixedSize()
                             .transition(Transition::opacity())
                             .id(title)});
    content =
        hstack({label, indicator(*phase, levels).frame(18, 12).id("badge.indicator")},
               VAlign::Center, 6)
            .paddingHorizontal(10)
            .frame(std::nullopt, 26)
            .background(fill(Shape::capsule(CornerStyle::Continuous), Palette::chipFill))
            .id("badge")
            .transition(
                Transition::scale(0.9, UnitPoint::trailing()).combined(Transition::opacity()));
  }
  return group({content}).animation<std::optional<Phase>>(Animation::spring(0.35, 0.85, 0), phase);
}

VoiceActivityBadge::Inputs VoiceActivityBadge::inputs(const VoiceCapture* voice,
                                                      const NotchViewModel* vm,
                                                      const ChatStore* chat,
                                                      const Narrator* narrator) {
  Inputs in;
  if (voice) {
    switch (voice->state.get().kind) {
      case VoiceCapture::State::Kind::idle:
        in.mic = Mic::idle;
        break;
      case VoiceCapture::State::Kind::listening:
        in.mic = Mic::listening;
        break;
      case VoiceCapture::State::Kind::transcribing:
        in.mic = Mic::transcribing;
        break;
      case VoiceCapture::State::Kind::captured:
        in.mic = Mic::captured;
        break;
      case VoiceCapture::State::Kind::failed:
        in.mic = Mic::failed;
        break;
      case VoiceCapture::State::Kind::denied:
        in.mic = Mic::denied;
        break;
    }
  }
  in.isVoiceTurn = vm && vm->isVoiceTurn.get();
  if (narrator) {
    in.narratorSpeaking = narrator->speakingID.get().has_value();
    in.narratorPreparing = narrator->isPreparing.get();
  }
  if (chat) {
    in.chatBusy = chat->isBusy.get();
    const auto& messages = chat->messages.get();
    in.lastIsAssistantWithText = !messages.empty() &&
                                 messages.back().role == ChatMessage::Role::assistant &&
                                 !messages.back().text.empty();
  }
  return in;
}

View VoiceActivityBadge::body() const {
  return component("VoiceActivityBadge", [](Scope& scope) {
    auto vm = scope.observedObject<NotchViewModel>();
    auto voice = scope.observedObject<VoiceCapture>();
    auto chat = scope.observedObject<ChatStore>();
    auto narrator = scope.observedObject<Narrator>();
    std::vector<double> levels = voice ? voice->levels.get() : std::vector<double>{};
    return pill(phase(inputs(voice.get(), vm.get(), chat.get(), narrator.get())), levels);
  });
}

}  // namespace kestro
