#include "Kestro/Chat/ChatComposer.h"

#include <algorithm>
#include <cmath>

#include "Kestro/Chat/ChatStore.h"
#include "Kestro/Chat/ChatView.h"
#include "Kestro/Chat/ChatWindowController.h"
#include "Kestro/Chat/MarkdownBlocks.h"
#include "Kestro/Shell/AppDelegate.h"
#include "Kestro/Shell/AppSettings.h"
#include "Kestro/Shell/ModifierKey.h"
#include "Kestro/Shell/NotchViewModel.h"
#include "Kestro/Shell/Palette.h"
#include "Kestro/Voice/Narrator.h"
#include "Kestro/Voice/VoiceCapture.h"
#include "Platform/Foundation/Dispatch.h"
#include "Platform/UI/Localization.h"
#include "Platform/UI/Scope.h"

namespace kestro {
namespace {

using ui::Color;
using ui::Font;
using ui::FontWeight;
using ui::View;

const ui::Animation kRowSpring = ui::Animation::spring(0.32, 0.85, 0);

bool isSpaceOrTab(char c) {
  return c == ' ' || c == '\t';
}

// White space and newlines at both ends, the way a question is sent.
std::string trimmedForSending(const std::string& s) {
  std::size_t b = 0, e = s.size();
  auto ws = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (b < e && ws(s[b])) ++b;
  while (e > b && ws(s[e - 1])) --e;
  return trimSpaces(s.substr(b, e - b));
}

View miniWaveform(const std::vector<double>& levels) {
  return MiniWaveform{levels}.body();
}

View sendButton(ChatComposer::SendMode mode, bool lit, std::function<void()> submit,
                std::function<void()> stop) {
  bool sending = mode == ChatComposer::SendMode::send;
  View glyph = ui::symbol(sending ? "arrow.up" : "stop.fill")
                   .font(Font::system(sending ? 12 : 10, FontWeight::Bold))
                   .foregroundStyle(Color::white())
                   .frame(28, 28)
                   .background(ui::fill(ui::Shape::circle(),
                                        lit ? Palette::periwinkleDeep : Color::white(1, 0.15)));
  return ui::button(glyph, sending ? submit : stop)
      .buttonStyle(ui::plainButtonStyleLabel)
      .help(ui::localized(sending ? "Send" : "Stop"))
      .id("send");
}

}  // namespace

bool ChatComposer::canSend(const std::string& draft) {
  std::size_t b = 0, e = draft.size();
  while (b < e && isSpaceOrTab(draft[b])) ++b;
  while (e > b && isSpaceOrTab(draft[e - 1])) --e;
  return e > b;
}

bool ChatComposer::isActive(const Inputs& in) {
  return in.focused || !in.draft.empty() || in.voiceActive;
}

ChatComposer::SendMode ChatComposer::sendMode(const Inputs& in) {
  if (in.voiceActive || !(isActive(in) || in.busy)) return SendMode::hidden;
  return !in.busy || canSend(in.draft) ? SendMode::send : SendMode::stop;
}

std::vector<double> MiniWaveform::barHeights(const std::vector<double>& levels) {
  std::size_t first = levels.size() > 12 ? levels.size() - 12 : 0;
  std::vector<double> out;
  for (std::size_t i = first; i < levels.size(); ++i) out.push_back(std::max(levels[i] * 22, 3.0));
  return out;
}

View MiniWaveform::body() const {
  std::vector<View> bars;
  for (double h : barHeights(levels))
    bars.push_back(ui::fill(ui::Shape::capsule(), Palette::periwinkle).frame(3, h));
  return ui::hstack(bars, ui::VAlign::Center, 2)
      .frame(std::nullopt, 22)
      .animation(ui::Animation::easeOut(0.08), levels)
      .id("waveform");
}

View TalkButton::body() const {
  return ui::component("TalkButton", [](ui::Scope& scope) {
    auto voice = scope.observedObject<VoiceCapture>();
    auto settings = scope.observedObject<AppSettings>();
    auto pressing = scope.state(false);
    std::weak_ptr<VoiceCapture> weak = voice;
    Color fill =
        *pressing ? Palette::periwinkle.blended(Color::black(), 0.15) : Palette::periwinkle;
    std::string chord = settings ? settings->pushToTalkChord->sentenceName() : std::string();
    return ui::symbol("mic.fill")
        .font(Font::system(14, FontWeight::Semibold))
        .foregroundStyle(Palette::charcoal)
        .frame(44, 44)
        .background(ui::fill(ui::Shape::circle(), fill))
        .scaleEffect(*pressing ? 0.97 : 1)
        .contentShape(ui::Shape::circle())
        .animation(ui::Animation::easeOut(0.15), *pressing)
        .onDrag(
            [pressing, weak](const ui::DragValue&) {
              if (*pressing) return;
              pressing.set(true);
              if (auto v = weak.lock()) v->start();
            },
            [pressing, weak](const ui::DragValue&) {
              pressing.set(false);
              if (auto v = weak.lock()) v->stop(false);
            },
            0)
        .help(ui::localized("Hold to talk, or hold %@ anywhere", {chord}))
        .id("talk");
  });
}

View ReadAloudCard::body() const {
  Color pillFg = isOn ? Palette::charcoal : Color::white(1, 0.75);
  View pill =
      ui::text(ui::localized(isOn ? "On" : "Off"))
          .font(Font::system(11, FontWeight::Semibold))
          .foregroundStyle(pillFg)
          .padding(ui::EdgeInsets{2, 8, 2, 8})
          .background(
              ui::fill(ui::Shape::capsule(), isOn ? Palette::periwinkle : Color::white(1, 0.1)))
          .overlay(ui::strokeBorder(ui::Shape::capsule(), Color::white(1, isOn ? 0 : 0.18), 1));
  std::vector<View> column{
      ui::hstack({ui::text(ui::localized("Read aloud"))
                      .font(Font::system(13, FontWeight::Semibold))
                      .foregroundStyle(Color::white()),
                  pill},
                 ui::VAlign::Center, 8),
      ui::text(
          ui::localized(
              isOn ? "Kestro speaks its answers out loud as it writes them. Click to turn it off."
                   : "Click to have Kestro speak its answers out loud as it writes them."))
          .font(Font::system(11.5))
          .foregroundStyle(Color::white(1, 0.6))
          .fixedSize(false, true)
          .frame(240, std::nullopt, ui::Alignment::leading()),
      isOn && isDownloading
          ? ui::text(
                ui::localized(
                    "Getting the voice ready on this Mac. Kestro's cloud voice reads until then."))
                .font(Font::system(10.5))
                .foregroundStyle(Color::white(1, 0.45))
                .fixedSize(false, true)
                .frame(240, std::nullopt, ui::Alignment::leading())
                .id("downloading")
          : ui::empty(),
  };
  ui::Shape card = ui::Shape::roundedRectangle(12);
  return ui::vstack(column, ui::HAlign::Leading, 5)
      .padding(ui::EdgeInsets{10, 12, 10, 12})
      .background(ui::fill(card, Color::white(0.14)))
      .overlay(ui::strokeBorder(card, Color::white(1, 0.12), 1))
      .shadow(Color::black(0.4), 12, 0, 4)
      .allowsHitTesting(false);
}

View ReadAloudToggle::body() const {
  return ui::component("ReadAloudToggle", [](ui::Scope& scope) {
    auto narrator = scope.observedObject<Narrator>();
    auto hovering = scope.state(false);
    std::weak_ptr<Narrator> weak = narrator;
    bool enabled = narrator->isEnabled.get();
    bool speaking = narrator->speakingID.get().has_value();
    std::string glyph = enabled ? "speaker.wave.2.fill" : "speaker.slash.fill";
    auto speaker = [glyph](double opacity) {
      return ui::symbol(glyph).font(Font::system(11.5, FontWeight::Semibold)).opacity(opacity);
    };
    View content;
    if (speaking && narrator->isPreparing.get())
      content = ui::progressSpinner(12);
    else if (speaking)  // the waves pulse while a message is read
      content =
          ui::timeline([speaker](double t) { return speaker(0.7 + 0.3 * std::cos(t * 2 * M_PI)); });
    else
      content = speaker(1);
    double fg = enabled ? 0.95 : *hovering ? 0.8 : 0.55;
    double fillOpacity = enabled ? 0.16 : *hovering ? 0.1 : 0.06;
    View label = content.foregroundStyle(Color::white(1, fg))
                     .frame(28, 28)
                     .background(ui::fill(ui::Shape::circle(), Color::white(1, fillOpacity)))
                     .overlay(ui::strokeBorder(ui::Shape::circle(),
                                               Color::white(1, enabled ? 0.18 : 0.08), 1)
                                  .allowsHitTesting(false))
                     .contentShape(ui::Shape::circle());
    View toggle = ui::button(label,
                             [weak] {
                               if (auto n = weak.lock()) n->isEnabled.set(!n->isEnabled.get());
                             })
                      .buttonStyle(ui::plainButtonStyleLabel)
                      .onHover([hovering](bool h) { hovering.set(h); })
                      .animation(ui::Animation::easeOut(0.15), *hovering)
                      .accessibilityLabel(ui::localized("Read aloud"))
                      .accessibilityValue(ui::localized(enabled ? "On" : "Off"))
                      .id("readAloud");
    View card =
        *hovering
            ? ReadAloudCard{enabled,
                            narrator->localVoice.get() == Narrator::LocalVoiceState::downloading}
                  .body()
                  .fixedSize()
                  .offset(46, -40)
                  .transition(ui::Transition::opacity().combined(ui::Transition::offset(0, 4)))
                  .id("readAloudCard")
            : ui::empty();
    return toggle.overlay(card, ui::Alignment::bottomTrailing());
  });
}

View ExpandChatButton::body() const {
  return ui::component("ExpandChatButton", [](ui::Scope& scope) {
    auto hovering = scope.state(false);
    View label =
        ui::symbol("arrow.up.left.and.arrow.down.right")
            .font(Font::system(13, FontWeight::Semibold))
            .foregroundStyle(Color::white(1, *hovering ? 0.95 : 0.7))
            .frame(44, 44)
            .background(ui::fill(ui::Shape::circle(), Color::white(*hovering ? 0.2 : 0.16)))
            .overlay(ui::strokeBorder(ui::Shape::circle(), Color::white(1, 0.1), 1)
                         .allowsHitTesting(false))
            .contentShape(ui::Shape::circle());
    return ui::button(label,
                      [] {
                        auto* app = AppDelegate::shared();
                        if (!app) return;
                        if (auto* vm = app->notchViewModel()) vm->close();
                        app->chatWindow().show();
                      })
        .buttonStyle(ui::plainButtonStyleLabel)
        .onHover([hovering](bool h) { hovering.set(h); })
        .help(ui::localized("Open in a window"))
        .id("expand");
  });
}

View ChatComposer::body() const {
  return ui::component("ChatComposer", [](ui::Scope& scope) {
    auto chat = scope.observedObject<ChatStore>();
    auto voice = scope.observedObject<VoiceCapture>();
    bool inWindow = scope.environment<bool>(kChatInWindow, false);
    auto draft = scope.state(std::string());
    auto focused = scope.state(false);
    std::weak_ptr<ChatStore> weakChat = chat;
    std::weak_ptr<VoiceCapture> weakVoice = voice;

    const auto& state = voice->state.get();
    bool voiceActive = state.is(VoiceCapture::State::Kind::listening) ||
                       state.is(VoiceCapture::State::Kind::transcribing);
    Inputs in{*draft, *focused, voiceActive, chat->isBusy.get()};
    bool active = isActive(in);

    auto submit = [draft, weakChat] {
      std::string text = trimmedForSending(*draft);
      if (text.empty()) return;
      draft.set(std::string());
      if (auto c = weakChat.lock()) c->send(text);
    };
    auto stop = [weakChat] {
      if (auto c = weakChat.lock()) c->cancel();
    };

    ui::TextFieldOptions options;
    options.font = Font::system(13);
    options.onSubmit = submit;
    options.focused = focused.binding();
    View field = ui::textField(draft.binding(),
                               ui::localized("Ask Kestro, or hold the mic to talk\u2026"), options)
                     .opacity(voiceActive ? 0 : 1)
                     .id("question");
    View live = ui::empty();
    if (voiceActive) {
      const std::string& transcript = voice->transcript.get();
      live = ui::hstack(
                 {miniWaveform(voice->levels.get()),
                  ui::text(transcript.empty() ? ui::localized("Listening\u2026") : transcript)
                      .font(Font::system(13))
                      .foregroundStyle(transcript.empty() ? Color::white(1, 0.5) : Color::white())
                      .lineLimit(1)
                      .truncationMode(ui::TruncationMode::Head)},
                 ui::VAlign::Center, 8)
                 .id("live");
    }
    View textArea = field.overlay(live, ui::Alignment::leading());

    SendMode mode = sendMode(in);
    View send =
        mode == SendMode::hidden
            ? ui::empty()
            : sendButton(mode, canSend(*draft) || in.busy, submit, stop)
                  .disabled(!canSend(*draft) && !in.busy)
                  .transition(ui::Transition::scale(0.00001).combined(ui::Transition::opacity()));
    View capsuleField =
        ui::hstack({textArea, voiceActive ? ui::empty() : ReadAloudToggle{}.body(), send},
                   ui::VAlign::Center, 8)
            .padding(ui::EdgeInsets{0, 14, 0, voiceActive ? 14.0 : 7.0})
            .frame(View::Flex{.maxWidth = ui::kInfinity, .minHeight = 44, .maxHeight = 44})
            .background(ui::fill(ui::Shape::capsule(), Color::white(0.16)))
            .overlay(ui::strokeBorder(ui::Shape::capsule(), Color::white(1, 0.1), 1)
                         .allowsHitTesting(false));

    // Speech recorded with the talk button lands in the field for review.
    auto voiceChanged = [draft, focused, weakVoice](const VoiceCapture::State&,
                                                    const VoiceCapture::State& now) {
      if (!now.is(VoiceCapture::State::Kind::captured)) return;
      auto v = weakVoice.lock();
      if (!v) return;
      draft.set(now.text);
      v->take += 1;
      v->stopRecording();
      v->transcript.set(std::string());
      v->state.set(VoiceCapture::State::idle());
      focused.set(true);
    };

    View row = ui::hstack({TalkButton{}.body(), capsuleField,
                           inWindow ? ui::empty() : ExpandChatButton{}.body()},
                          ui::VAlign::Center, 8)
                   .animation(kRowSpring, active)
                   .onChange<VoiceCapture::State>(state, voiceChanged);
    // On appearing and whenever the notch asks for it, the field takes the focus on the next turn.
    if (auto vm = scope.observedObject<NotchViewModel>()) {
      std::weak_ptr<NotchViewModel> weakVM = vm;
      auto takeFocusIfWanted = [weakVM, focused] {
        auto m = weakVM.lock();
        if (!m || !m->wantsComposerFocus.get()) return;
        m->wantsComposerFocus.set(false);
        mainQueue().async([focused] { focused.set(true); });
      };
      row = row.onAppear(takeFocusIfWanted)
                .onChange<bool>(
                    vm->wantsComposerFocus.get(),
                    [takeFocusIfWanted](const bool&, const bool&) { takeFocusIfWanted(); });
    }
    return row;
  });
}

}  // namespace kestro
