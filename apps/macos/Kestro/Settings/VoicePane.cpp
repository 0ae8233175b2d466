#include "Kestro/Settings/SettingsView.h"

#include <QCoreApplication>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>

#include "Kestro/Chat/ReplyLanguage.h"
#include "Kestro/Settings/SettingsPaneSupport.h"
#include "Kestro/Shell/AppSettings.h"
#include "Kestro/Shell/Palette.h"
#include "Kestro/Voice/Narrator.h"
#include "Kestro/Voice/SpeechVoice.h"
#include "Kestro/Voice/VoiceCapture.h"
#include "Platform/Foundation/Bundle.h"
#include "Platform/Foundation/Text.h"
#include "Platform/Media/QtAudio.h"
#include "Platform/UI/Controls.h"
#include "Platform/UI/Input.h"
#include "Platform/UI/Localization.h"
#include "Platform/UI/PixelImage.h"
#include "Platform/UI/Scope.h"
#include "Platform/UI/Workspace.h"

namespace kestro {

// The panes share the settings_detail helpers and its short names of the UI types.
using namespace settings_detail;

std::string replyLanguageCaption(const std::string& stored) {
  auto language = ReplyLanguage::fromRawValue(stored);
  if (language && *language != ReplyLanguage::automatic)
    return localized("Kestro answers in %@, whatever language you use", {language->inlineName()});
  return localized("Automatic: the language you write or talk in");
}

std::string speedChipLabel(double speed) {
  return localized("%@x", {ui::formatNumber(speed, 0, 2)});
}

bool speedChipSelected(double stored, double chip) {
  return std::isfinite(stored) && std::abs(stored - chip) < 0.01;
}

SpeechScript::Language catalogueLanguage(ReplyLanguage language) {
  switch (language) {
    case ReplyLanguage::french:
      return SpeechScript::Language::french;
    case ReplyLanguage::spanish:
      return SpeechScript::Language::spanish;
    case ReplyLanguage::german:
      return SpeechScript::Language::german;
    case ReplyLanguage::italian:
      return SpeechScript::Language::italian;
    case ReplyLanguage::portuguese:
      return SpeechScript::Language::portuguese;
    case ReplyLanguage::arabic:
    case ReplyLanguage::chinese:
    case ReplyLanguage::japanese:
      return SpeechScript::Language::other;
    default:
      return SpeechScript::Language::english;
  }
}

ReplyLanguage effectiveReplyLanguage(const std::string& stored) {
  return ReplyLanguage::resolve(stored, ui::StringTable::shared().language());
}

std::string voiceGridCaption(const std::string& stored) {
  ReplyLanguage l = effectiveReplyLanguage(stored);
  switch (l) {
    case ReplyLanguage::italian:
    case ReplyLanguage::arabic:
    case ReplyLanguage::chinese:
    case ReplyLanguage::japanese:
      return localized("Kestro’s cloud voice reads answers in %@, close to the voice you pick.",
                       {l.inlineName()});
    default:
      break;
  }
  if (ReplyLanguage::fromRawValue(stored) == ReplyLanguage::automatic)
    return localized(
        "Answers in another language use the voice picked for it. Choose that language above to "
        "pick one.");
  return localized("The voices that speak %@.", {l.inlineName()});
}

namespace {

View VoiceSectionHeader(const std::string& title, const std::optional<std::string>& detail) {
  std::vector<View> items = {ui::text(title)
                                 .font(Font::system(10, FontWeight::Semibold).kerned(1.2))
                                 .foregroundStyle(Color::white(1, 0.4))};
  if (detail)
    items.push_back(ui::text(*detail).font(Font::system(11)).foregroundStyle(Color::white(1, 0.55)));
  return ui::hstackFirstBaseline(std::move(items), 8).padding(EdgeInsets{18, 4, 8, 0});
}

View SpeedPicker(ui::Binding<double> speed) {
  static const double steps[] = {0.5, 0.75, 1.0, 1.25, 1.5};
  double current = speed();
  std::vector<View> chips;
  for (double step : steps) {
    bool selected = speedChipSelected(current, step);
    View label = ui::text(speedChipLabel(step))
                     .font(Font::system(11.5, selected ? FontWeight::Semibold : FontWeight::Medium))
                     .foregroundStyle(Color::white(1, selected ? 1 : 0.65))
                     .padding(EdgeInsets{5, 11, 5, 11})
                     .background(ui::fill(Shape::capsule(), selected
                                                                 ? Palette::periwinkle.opacity(0.32)
                                                                 : Color::white(1, 0.07)))
                     .overlay(ui::strokeBorder(Shape::capsule(),
                                               selected ? Palette::periwinkle : Color::clear(), 1.5))
                     .contentShape(Shape::capsule());
    View chip = plainButton(label, [speed, step] { speed.set(step); }).id("speed:" + speedChipLabel(step));
    if (selected) chip = chip.accessibilityAddTraits(ui::AccessibilityTraits::Selected);
    chips.push_back(chip);
  }
  Shape card = Shape::roundedRectangle(12);
  return fillWidth(ui::hstack(std::move(chips), VAlign::Center, 6).padding(8))
      .background(ui::fill(card, Color::white(0.15)))
      .overlay(ui::strokeBorder(card, Color::white(1, 0.06), 1).allowsHitTesting(false));
}

enum class ModelStatus { notDownloaded, downloading, ready };

// A status row of an on-device model. Nothing starts a download from here, so a model that has
// not begun says so instead of showing a spinner that would never stop.
View ModelStatusRow(const std::string& title, const std::string& readyDetail, ModelStatus status,
                    const std::string& id) {
  View trailing = status == ModelStatus::ready
                      ? ui::hstack({ui::symbol("checkmark.circle.fill"), ui::text(localized("Ready"))},
                                   VAlign::Center, 4)
                            .font(Font::system(11.5, FontWeight::Medium))
                            .foregroundStyle(Color::rgb8(52, 199, 89))
                      : status == ModelStatus::downloading ? ui::progressSpinner(16).id(id + ".spinner")
                                                           : ui::empty();
  std::string detail = status == ModelStatus::ready         ? readyDetail
                       : status == ModelStatus::downloading ? localized("Downloading…")
                                                            : localized("Not downloaded yet");
  return SettingsRow(title, detail, trailing).id(id);
}

View VoiceTile(const SpeechVoice& voice, bool isSelected, std::function<void()> action) {
  return ui::component("VoiceTile", [voice, isSelected, action](Scope& s) {
    auto hovering = s.state(false);
    Shape tile = Shape::roundedRectangle(14);
    double level = isSelected ? 0.19 : *hovering ? 0.17 : 0.15;
    View label =
        fillWidth(ui::vstack({ui::symbol(voice.symbol)
                                  .font(Font::system(20, FontWeight::Medium))
                                  .foregroundStyle(voice.color)
                                  .frame(std::nullopt, 26),
                              ui::text(voice.id)
                                  .font(Font::system(12.5, FontWeight::Semibold))
                                  .foregroundStyle(Color::white()),
                              ui::text(voice.trait)
                                  .font(Font::system(10.5))
                                  .foregroundStyle(Color::white(1, 0.45))},
                             HAlign::Center, 5),
                  Alignment::center())
            .paddingVertical(14)
            .background(ui::fill(tile, Color::white(level)))
            .overlay(isSelected ? ui::strokeBorder(tile, Palette::periwinkle, 2)
                                : ui::strokeBorder(tile, Color::white(1, 0.06), 1));
    if (isSelected)
      label = label.overlay(ui::paletteSymbol("checkmark.circle.fill", Palette::charcoal,
                                              Palette::periwinkle)
                                .font(Font::system(15))
                                .padding(7)
                                .id("voiceMark"),
                            Alignment::topTrailing());
    View b = plainButton(label.contentShape(tile), action)
                 .onHover([hovering](bool inside) { hovering.set(inside); })
                 .animation<bool>(ui::Animation::easeOut(0.12), *hovering)
                 .id("voice:" + voice.id)
                 .accessibilityLabel(voice.id + ", " + voice.trait);
    return isSelected ? b.accessibilityAddTraits(ui::AccessibilityTraits::Selected) : b;
  });
}

View VoiceGrid(ui::GridColumn column) {
  return ui::component("VoiceGrid", [column](Scope& s) {
    auto settings = s.observedObject<AppSettings>();
    auto narrator = s.observedObject<Narrator>();
    if (!settings) return ui::empty();
    std::string stored = settings->replyLanguage.get();
    SpeechScript::Language list = catalogueLanguage(effectiveReplyLanguage(stored));
    const SpeechVoice& chosen = settings->voice(list);
    std::vector<View> tiles;
    for (const SpeechVoice& v : SpeechVoice::voices(list))
      tiles.push_back(VoiceTile(v, v.id == chosen.id, [narrator, v] {
        if (narrator) narrator->preview(v);
      }));
    return ui::vstack({ui::adaptiveGrid(std::move(tiles), column, 10).id("voiceGrid"),
                       ui::text(voiceGridCaption(stored))
                           .font(Font::system(11))
                           .foregroundStyle(Color::white(1, 0.4))
                           .fixedSize(false, true)
                           .paddingLeading(4)
                           .id("voiceCaption")},
                      HAlign::Leading, 8);
  });
}

}  // namespace

View VoicePane() {
  return ui::component("VoicePane", [](Scope& s) {
    auto settings = s.observedObject<AppSettings>();
    auto narrator = s.observedObject<Narrator>();
    auto voice = s.observedObject<VoiceCapture>();
    if (!settings || !narrator) return ui::empty();
    auto recognition = voice ? voice->localModel.get() : VoiceCapture::LocalModelState::notDownloaded;
    auto local = narrator->localVoice.get();
    std::vector<ui::MenuEntry> languages;
    for (ReplyLanguage l : ReplyLanguage::allCases)
      languages.push_back(ui::MenuEntry::item(l.title(), std::string(l.rawValue())));
    ui::Binding<bool> readAloud{[narrator] { return narrator->isEnabled.get(); },
                                [narrator](const bool& v) { narrator->isEnabled = v; }};
    return paneBody(
        {SectionLabel(localized("PUSH TO TALK")),
         SettingsCard(
             {SettingsRow(localized("Hold %@ to ask", {settings->pushToTalkChord.get().sentenceName()}),
                          localized("Talk while holding the keys, let go to finish."),
                          settingsSwitch(bind(settings, &AppSettings::pushToTalkEnabled))
                              .id("pushToTalkEnabled")),
              CardDivider(),
              SettingsRow(localized("Draw while talking"),
                          localized("Move the pointer while holding the keys to circle what you're "
                                    "asking about."),
                          settingsSwitch(bind(settings, &AppSettings::drawWhileTalking))
                              .id("drawWhileTalking")),
              CardDivider(),
              ModelStatusRow(localized("On-device speech recognition"),
                             localized("Understands your questions on this Mac."),
                             ModelStatus(int(recognition)), "recognitionStatus")}),
         SectionLabel(localized("READ ALOUD")),
         SettingsCard({SettingsRow(localized("Read answers aloud"),
                                   localized("Kestro speaks its answers as it writes them. The "
                                             "speaker beside the chat field does the same."),
                                   settingsSwitch(readAloud).id("readAloudEnabled")),
                       CardDivider(),
                       ModelStatusRow(localized("On-device voice"),
                                      localized("Reads answers aloud on this Mac."),
                                      ModelStatus(int(local)), "voiceStatus")}),
         VoiceSectionHeader(localized("LANGUAGE"), std::nullopt),
         SettingsCard({SettingsRow(localized("Speak to me in"),
                                   replyLanguageCaption(settings->replyLanguage.get()),
                                   ui::menuPicker(bind(settings, &AppSettings::replyLanguage), languages)
                                       .fixedSize()
                                       .id("replyLanguagePicker"))}),
         VoiceSectionHeader(localized("SPEECH SPEED"), std::nullopt),
         SpeedPicker(bind(settings, &AppSettings::speechSpeed)),
         VoiceSectionHeader(localized("VOICES"), localized("Click one to hear it")),
         VoiceGrid({104, 10})});
  });
}

}  // namespace kestro
