#include "Kestro/Settings/SettingsView.h"

#include <QCoreApplication>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>

#include "Kestro/Settings/SettingsPaneSupport.h"
#include "Kestro/Shell/AppDelegate.h"
#include "Kestro/Shell/AppSettings.h"
#include "Kestro/Shell/ModifierShortcuts.h"
#include "Kestro/Shell/Palette.h"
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

std::string shortcutPrompt(ShortcutKind kind) {
  return kind == ShortcutKind::textMode ? localized("Press a key twice…")
                                        : localized("Hold the keys…");
}

std::optional<std::string> shortcutRefusal(ShortcutKind kind, const std::vector<ModifierKey>& keys) {
  if (kind == ShortcutKind::textMode) {
    if (keys.size() == 1) return std::nullopt;
    return localized("Use a single key, pressed twice.");
  }
  if (keys.size() >= 2) return std::nullopt;
  return localized("Use at least two keys, like Control + Option.");
}

std::vector<ModifierKey> mergedKeys(const std::vector<ModifierKey>& pressed,
                                    const std::vector<ModifierKey>& held) {
  std::vector<ModifierKey> all = pressed;
  all.insert(all.end(), held.begin(), held.end());
  return ModifierChord(all).keys;
}

namespace {

View Keycap(const std::string& text) {
  Shape cap = Shape::roundedRectangle(5);
  return ui::text(text)
      .font(Font::system(10.5, FontWeight::Medium))
      .foregroundStyle(Color::white(1, 0.85))
      .paddingHorizontal(7)
      .frame(std::nullopt, 20)
      .background(ui::fill(cap, Color::white(1, 0.08)))
      .overlay(ui::strokeBorder(cap, Color::white(1, 0.12), 1));
}

View FixedShortcutRow(const std::string& title, const std::vector<std::string>& keys) {
  std::vector<View> caps;
  for (const std::string& k : keys) caps.push_back(Keycap(k).id("keycap:" + k));
  return SettingsRow(title, std::nullopt, ui::hstack(std::move(caps), VAlign::Center, 6));
}

struct RecorderRowState {
  std::vector<ModifierKey> pressed;
  std::optional<std::string> hint;
  bool operator==(const RecorderRowState&) const = default;
};

// One recorder row. `recording` is the pane's: which row records. While this row records it
// holds a local monitor of modifier and key events that swallows every event it sees.
View ShortcutRecorderRow(ShortcutKind kind, const std::string& title, const std::string& detail,
                         std::vector<ModifierKey> keys, ui::State<std::optional<ShortcutKind>> recording,
                         std::function<void(std::optional<ShortcutKind>)> setRecording,
                         std::function<void(std::vector<ModifierKey>)> onRecord) {
  std::string tag = kind == ShortcutKind::pushToTalk ? "pushToTalk" : "textMode";
  return ui::component("ShortcutRecorderRow", [=](Scope& s) {
    auto state = s.state(RecorderRowState{});
    auto monitors = s.state<std::shared_ptr<std::vector<AnyCancellable>>>(
        std::make_shared<std::vector<AnyCancellable>>());
    bool isRecording = *recording == kind;

    auto stop = [state, monitors, recording] {
      (*monitors)->clear();
      RecorderRowState next = *state;
      next.pressed.clear();
      // A recording that moved to the other row keeps its hint here.
      if (!*recording) next.hint.reset();
      state.set(next);
    };
    auto flagsChanged = [state, kind, setRecording, onRecord](std::vector<ModifierKey> held) {
      RecorderRowState next = *state;
      if (!held.empty()) {
        next.pressed = mergedKeys(next.pressed, held);
        state.set(next);
        return;
      }
      std::vector<ModifierKey> recorded = next.pressed;
      next.pressed.clear();
      if (auto refusal = shortcutRefusal(kind, recorded)) {
        next.hint = refusal;
        state.set(next);
        return;
      }
      state.set(next);
      onRecord(recorded);
      setRecording(std::nullopt);
    };
    auto start = [state, monitors, setRecording, flagsChanged] {
      state.set(RecorderRowState{});
      auto& list = **monitors;
      list.clear();
      list.push_back(ui::monitors::addLocalFlagsChanged([flagsChanged](const ui::monitors::FlagsEvent& e) {
        flagsChanged(ModifierKey::keys(e.modifierFlags & ModifierKey::mask));
        return true;
      }));
      list.push_back(ui::monitors::addLocalKeyDown([setRecording](const ui::KeyEvent& e) {
        if (e.keyCode == ui::keycode::escape) setRecording(std::nullopt);
        return true;
      }));
    };

    std::vector<View> trailing;
    if (!isRecording) {
      for (size_t i = 0; i < keys.size(); ++i)
        trailing.push_back(Keycap(keys[i].keycapLabel()).id(tag + ".keycap" + std::to_string(i)));
    } else {
      std::string shown;
      for (ModifierKey k : state->pressed) shown += (shown.empty() ? "" : " ") + std::string(k.symbol());
      trailing.push_back(ui::text(state->pressed.empty() ? shortcutPrompt(kind) : shown)
                             .font(Font::system(11, FontWeight::Medium))
                             .foregroundStyle(Palette::periwinkle)
                             .id(tag + ".prompt"));
    }
    trailing.push_back(ui::button(ui::text(isRecording ? localized("Cancel") : localized("Change")),
                                  [isRecording, kind, setRecording] {
                                    setRecording(isRecording ? std::nullopt
                                                             : std::optional(kind));
                                  })
                           .buttonStyle(ChangeButtonStyle{isRecording})
                           .id(tag + ".change"));
    return SettingsRow(title, state->hint.value_or(detail),
                       ui::hstack(std::move(trailing), VAlign::Center, 6))
        // Every change of the pane's choice reaches both rows: the other row stops, and clears
        // its hint once no row records.
        .onChange<int>(recording->has_value() ? int(**recording) : -1,
                       [start, stop, kind](const int&, const int& now) {
                         if (now == int(kind))
                           start();
                         else
                           stop();
                       })
        .onDisappear([monitors] { (*monitors)->clear(); })
        .id(tag + ".row");
  });
}

}  // namespace

View ShortcutsPane() {
  return ui::component("ShortcutsPane", [](Scope& s) {
    auto settings = s.observedObject<AppSettings>();
    if (!settings) return ui::empty();
    auto recording = s.state<std::optional<ShortcutKind>>(std::nullopt);
    auto shortcutsHere = s.environmentObject<ModifierShortcuts>();
    // The pane, not each row, pauses the live shortcuts: exactly while some row records.
    auto shortcuts = [shortcutsHere]() -> ModifierShortcuts* {
      if (shortcutsHere) return shortcutsHere.get();
      AppDelegate* d = AppDelegate::shared();
      return d && d->shortcuts ? d->shortcuts.get() : nullptr;
    };
    auto setRecording = [recording, shortcuts](std::optional<ShortcutKind> next) {
      recording.set(next);
      if (ModifierShortcuts* m = shortcuts()) {
        m->isPaused = next.has_value();
        if (next) m->reset();
      }
    };
    auto resetToDefaults = [settings, setRecording] {
      setRecording(std::nullopt);
      settings->pushToTalkChord = ModifierChord::defaultChord();
      settings->textModeKey = ModifierKey::control;
    };
    ModifierKey textKey = settings->textModeKey.get();
    return paneBody(
        {SectionLabel(localized("TALK TO KESTRO")),
         SettingsCard(
             {ShortcutRecorderRow(ShortcutKind::pushToTalk, localized("Push to talk"),
                                  localized("Hold to talk to Kestro. Release to send."),
                                  settings->pushToTalkChord.get().keys, recording, setRecording,
                                  [settings](std::vector<ModifierKey> keys) {
                                    settings->pushToTalkChord = ModifierChord(keys);
                                  }),
              CardDivider(),
              ShortcutRecorderRow(ShortcutKind::textMode, localized("Text mode"),
                                  localized("Press twice to type to Kestro instead of talking."),
                                  {textKey, textKey}, recording, setRecording,
                                  [settings](std::vector<ModifierKey> keys) {
                                    if (!keys.empty()) settings->textModeKey = keys.front();
                                  })}),
         SectionLabel(localized("IN THE NOTCH")),
         SettingsCard({FixedShortcutRow(localized("Solve the question you asked"),
                                        {localized("↩ return")}),
                       CardDivider(),
                       FixedShortcutRow(localized("Open Settings"),
                                        {localized("⌘ command"), localized(", comma")}),
                       CardDivider(),
                       SettingsRow(localized("Open the notch"), std::nullopt,
                                   ui::text(localized("Hover the notch or click the Dock icon"))
                                       .font(Font::system(11.5))
                                       .foregroundStyle(Palette::mutedWhite))}),
         SettingsCard({SettingsLinkRow(localized("Reset to defaults"), std::nullopt, false, false,
                                       resetToDefaults)})
             .paddingTop(14)
             .onDisappear([setRecording, recording] {
               if (*recording) setRecording(std::nullopt);
             })});
  });
}

}  // namespace kestro
