#include "Kestro/SettingsView.h"

#include "Kestro/AuthStore.h"
#include "Kestro/Palette.h"
#include "Platform/UI/Localization.h"
#include "Platform/UI/Scope.h"

namespace kestro {

using ui::View;

namespace settings_pane {

std::string rawValue(SettingsPane pane) {
  switch (pane) {
    case SettingsPane::account:
      return "account";
    case SettingsPane::general:
      return "general";
    case SettingsPane::invite:
      return "invite";
    case SettingsPane::voice:
      return "voice";
    case SettingsPane::microphone:
      return "microphone";
    case SettingsPane::shortcuts:
      return "shortcuts";
    case SettingsPane::integrations:
      return "integrations";
    case SettingsPane::dev:
      return "dev";
  }
  return "account";
}

std::optional<SettingsPane> fromRawValue(const std::string& raw) {
  for (SettingsPane p : allCases)
    if (rawValue(p) == raw) return p;
  return std::nullopt;
}

std::string title(SettingsPane pane) {
  switch (pane) {
    case SettingsPane::account:
      return ui::localized("Account");
    case SettingsPane::general:
      return ui::localized("General");
    case SettingsPane::invite:
      return ui::localized("Invite");
    case SettingsPane::voice:
      return ui::localized("Voice");
    case SettingsPane::microphone:
      return ui::localized("Microphone");
    case SettingsPane::shortcuts:
      return ui::localized("Shortcuts");
    case SettingsPane::integrations:
      return ui::localized("Integrations");
    case SettingsPane::dev:
      return ui::localized("Developer");
  }
  return {};
}

}  // namespace settings_pane

View SettingsView() {
  return ui::component("SettingsView", [](ui::Scope& s) {
    auto auth = s.observedObject<AuthStore>();
    bool inWindow = s.environment<bool>("chatInWindow", false);
    auto stored = s.storedState<std::string>("settingsPane", "account");
    // An unknown stored pane falls back to the first one.
    SettingsPane pane = settings_pane::fromRawValue(*stored).value_or(SettingsPane::account);

    std::vector<View> list;
    for (SettingsPane p : settings_pane::allCases) {
      bool current = p == pane;
      list.push_back(
          ui::button(
              ui::text(settings_pane::title(p))
                  .font(ui::Font::system(
                      12.5, current ? ui::FontWeight::Semibold : ui::FontWeight::Regular))
                  .foregroundStyle(current ? ui::Color::white() : Palette::mutedWhite)
                  .padding(ui::EdgeInsets{5, 10, 5, 10})
                  .frame(View::Flex{{}, {}, ui::kInfinity, {}, {}, {}, ui::Alignment::leading()})
                  .background(ui::fill(ui::Shape::roundedRectangle(8),
                                       current ? Palette::chipFill : ui::Color::clear()))
                  .contentShape(ui::Shape::rectangle()),
              [stored, p] { stored.set(settings_pane::rawValue(p)); })
              .buttonStyle(ui::plainButtonStyleLabel)
              .id("pane-" + settings_pane::rawValue(p)));
    }

    std::vector<View> body = {ui::text(settings_pane::title(pane))
                                  .font(ui::Font::system(17, ui::FontWeight::Semibold))
                                  .id("paneTitle")};
    if (pane == SettingsPane::account) {
      if (const auto& user = auth->state->user) {
        body.push_back(ui::text(user->name).id("accountName"));
        body.push_back(ui::text(user->email).foregroundStyle(Palette::mutedWhite));
      } else {
        body.push_back(
            ui::text(ui::localized("Not signed in")).foregroundStyle(Palette::mutedWhite));
      }
    }
    return ui::hstack(
               {ui::vstack(list, ui::HAlign::Leading, 2)
                    .frame(170, std::nullopt, ui::Alignment::top()),
                ui::vstack(body, ui::HAlign::Leading, 8).maxFrame(ui::Alignment::topLeading())},
               ui::VAlign::Top, 18)
        .padding(ui::EdgeInsets{inWindow ? 16.0 : 8.0, 14, 16, 14})
        .maxFrame(ui::Alignment::topLeading())
        .id("SettingsView");
  });
}

}  // namespace kestro
