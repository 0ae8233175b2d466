#include "Kestro/Settings/SettingsView.h"

#include <QCoreApplication>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>

#include "Kestro/Settings/SettingsPaneSupport.h"
#include "Kestro/Shell/AppSettings.h"
#include "Kestro/Shell/Palette.h"
#include "Kestro/Voice/AudioInputs.h"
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

std::string microphoneTestCaption(MicrophoneTest::State state) {
  switch (state) {
    case MicrophoneTest::State::idle:
      return localized("Click to test the selected microphone.");
    case MicrophoneTest::State::listening:
      return localized("Listening…");
    case MicrophoneTest::State::denied:
      return localized("Kestro can't use the microphone yet. Allow it below.");
    case MicrophoneTest::State::failed:
      return localized("Couldn't open this microphone.");
  }
  return {};
}

int litLevelBars(double level) {
  if (!std::isfinite(level) || level <= 0) return 0;
  int lit = 0;
  for (int i = 0; i < 18; ++i) lit += level * 18 > i;
  return lit;
}

std::string selectedDeviceID(const std::string& stored, const std::vector<AudioInputRecord>& all) {
  for (const auto& d : all)
    if (d.id == stored) return stored;
  return {};
}

namespace {

View InputDeviceRow(const std::string& name, const std::optional<std::string>& detail,
                    bool isSelected, std::function<void()> action, const std::string& id) {
  return ui::component("InputDeviceRow", [=](Scope& s) {
    auto hovering = s.state(false);
    View mark = isSelected ? ui::paletteSymbol("checkmark.circle.fill", Palette::charcoal, Palette::periwinkle)
                           : ui::paletteSymbol("circle", Color::white(1, 0.35), Color::clear());
    std::vector<View> items = {mark.font(Font::system(15)),
                               ui::text(name).font(Font::system(12.5, FontWeight::Medium))};
    if (detail)
      items.push_back(ui::text(*detail)
                          .font(Font::system(11))
                          .foregroundStyle(Color::white(1, 0.4))
                          .lineLimit(1));
    items.push_back(ui::spacer(0));
    View label = ui::hstack(std::move(items), VAlign::Center, 10)
                     .padding(EdgeInsets{10, 14, 10, 14})
                     .background(ui::color(*hovering ? Color::white(1, 0.03) : Color::clear()))
                     .contentShape(Shape::rectangle());
    View row = plainButton(label, action)
                   .onHover([hovering](bool inside) { hovering.set(inside); })
                   .id(id);
    return isSelected ? row.accessibilityAddTraits(ui::AccessibilityTraits::Selected) : row;
  });
}

View LevelBars(double level) {
  int lit = litLevelBars(level);
  std::vector<View> bars;
  for (int i = 0; i < 18; ++i)
    bars.push_back(ui::fill(Shape::capsule(), i < lit ? Palette::periwinkle : Color::white(1, 0.14))
                       .frame(4, 16));
  return ui::hstack(std::move(bars), VAlign::Center, 3)
      .animation<int>(ui::Animation::easeOut(0.08), lit)
      .accessibilityValue(std::to_string(lit))
      .id("levelBars");
}

View PermissionRow(const std::string& title, const std::string& detail, bool granted,
                   const std::string& anchor) {
  View trailing =
      granted ? ui::hstack({ui::symbol("checkmark.circle.fill"), ui::text(localized("Allowed"))},
                           VAlign::Center, 4)
                    .font(Font::system(11.5, FontWeight::Medium))
                    .foregroundStyle(Color::rgb8(52, 199, 89))
              : chipButton(localized("Open System Settings"),
                           [anchor] { ui::openPrivacySettings(anchor); }, {4, 10, 4, 10},
                           "openPrivacySettings");
  return SettingsRow(title, detail, trailing);
}

struct MicrophoneParts {
  std::shared_ptr<MicrophoneSources> sources;
  std::shared_ptr<AudioInputs> inputs;
  std::shared_ptr<MicrophoneTest> test;
};

}  // namespace

std::shared_ptr<MicrophoneSources> MicrophoneSources::desktop() {
  auto s = std::make_shared<MicrophoneSources>();
  s->devices = makeQtAudioDeviceList();
  s->permission = makeSystemCapturePermission();
  s->input = makeQtAudioInput();
  return s;
}

View MicrophonePane() {
  return ui::component("MicrophonePane", [](Scope& s) {
    auto settings = s.observedObject<AppSettings>();
    if (!settings) return ui::empty();
    auto given = s.environmentObject<MicrophoneSources>();
    // The pane owns its device list and test; both go with it.
    auto parts = s.state<std::shared_ptr<MicrophoneParts>>(std::function<std::shared_ptr<MicrophoneParts>()>([given] {
      auto p = std::make_shared<MicrophoneParts>();
      p->sources = given ? given : MicrophoneSources::desktop();
      p->inputs = std::make_shared<AudioInputs>(p->sources->devices.get(), p->sources->main);
      p->test = std::make_shared<MicrophoneTest>(MicrophoneTest::Services{
          p->sources->input.get(), p->sources->permission.get(), p->sources->main});
      return p;
    }));
    auto inputs = (*parts)->inputs;
    auto test = (*parts)->test;
    auto sources = (*parts)->sources;
    s.observe(inputs);
    s.observe(test);
    auto permission = s.state<int>(std::function<int()>([sources] { return int(sources->permission->status()); }));
    auto refreshPermission = [permission, sources] { permission.set(int(sources->permission->status())); };
    // Catches a change made in the desktop's settings while the pane stays open.
    s.state<std::shared_ptr<AnyCancellable>>(std::function<std::shared_ptr<AnyCancellable>()>(
        [refreshPermission] {
          return std::make_shared<AnyCancellable>(
              ui::monitors::observeApplicationBecameActive(refreshPermission));
        }));

    std::string selected = selectedDeviceID(settings->microphone.get(), inputs->all.get());
    auto select = [settings, test](const std::string& id) {
      settings->microphone = id;
      if (test->state.get() == MicrophoneTest::State::listening) test->start(id);
    };
    std::vector<View> devices = {InputDeviceRow(
        localized("System Default"),
        inputs->systemDefault.get() ? std::optional(inputs->systemDefault.get()->name) : std::nullopt,
        selected.empty(), [select] { select(""); }, "device:")};
    for (const auto& d : inputs->all.get()) {
      std::string id = d.id;
      devices.push_back(CardDivider());
      devices.push_back(InputDeviceRow(d.name, std::nullopt, selected == id, [select, id] { select(id); },
                                       "device:" + id));
    }
    bool listening = test->state.get() == MicrophoneTest::State::listening;
    View testButton = chipButton(listening ? localized("Stop") : localized("Test microphone"),
                                 [test, listening, selected] {
                                   if (listening)
                                     test->stop();
                                   else
                                     test->start(selected);
                                 },
                                 {6, 14, 6, 14}, "testMicrophone");
    View testBlock =
        fillWidth(ui::vstack({ui::hstack({testButton, LevelBars(test->level.get())}, VAlign::Center, 14),
                              ui::text(microphoneTestCaption(test->state.get()))
                                  .font(Font::system(11))
                                  .foregroundStyle(Color::white(1, 0.4))
                                  .id("testCaption")},
                             HAlign::Leading, 8)
                      .padding(EdgeInsets{12, 14, 12, 14}));
    bool granted = CaptureAuthorization(*permission) == CaptureAuthorization::granted;
    return paneBody(
        {SectionLabel(localized("INPUT DEVICE")), SettingsCard(std::move(devices)),
         SectionLabel(localized("TEST")), SettingsCard({testBlock}),
         ui::text(localized("Speak normally. The bars should move as Kestro hears you."))
             .font(Font::system(11))
             .foregroundStyle(Color::white(1, 0.4))
             .paddingLeading(4)
             .paddingTop(8),
         SectionLabel(localized("PERMISSION")),
         SettingsCard({PermissionRow(localized("Microphone"), localized("To hear your question."), granted,
                                     "Privacy_Microphone")})
             .onChange<int>(int(test->state.get()),
                            [refreshPermission](const int&, const int&) { refreshPermission(); })
             .onDisappear([test] { test->stop(); })});
  });
}

}  // namespace kestro
