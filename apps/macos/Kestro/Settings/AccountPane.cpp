#include "Kestro/Settings/SettingsView.h"

#include <QCoreApplication>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>

#include "Kestro/Account/ProfileStore.h"
#include "Kestro/Account/StudyLevel.h"
#include "Kestro/Settings/SettingsPaneSupport.h"
#include "Kestro/Shell/BundledIcon.h"
#include "Kestro/Shell/NotchFooter.h"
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

namespace {

size_t perceivedLength(const std::string& text) {
  return graphemeClusterRanges(text).size();
}

// A profile picker: "Not set" first while unset, then the options by title.
template <class E>
View profilePicker(std::optional<E> current, const std::vector<E>& options,
                   std::function<void(E)> choose, const std::string& id) {
  std::vector<ui::MenuEntry> entries;
  if (!current) entries.push_back(ui::MenuEntry::item(localized("Not set"), -1));
  for (E option : options) entries.push_back(ui::MenuEntry::item(title(option), int(option)));
  int selected = current ? int(*current) : -1;
  return ui::menuPicker(ui::AnyValue::of(selected), entries,
                        [choose](const ui::AnyValue& v) {
                          int raw = v.as<int>();
                          if (raw >= 0) choose(E(raw));
                        })
      .fixedSize()
      .id(id);
}

View MobileAppPromo(std::function<void()> onClose) {
  return ui::component("MobileAppPromo", [onClose](Scope& s) {
    auto closeHovered = s.state(false);
    View qr = View(BundledIcon{"mobile-app-qr", "svg", false})
                  .frame(88, 88)
                  .clipShape(Shape::roundedRectangle(8))
                  .accessibilityLabel(localized("QR code to get the Kestro app"));
    View shareLink =
        View(ShareInviteButton{
                 ui::hstack({ui::symbol("square.and.arrow.up"), ui::text(localized("Share link"))},
                            VAlign::Center, 5)
                     .font(Font::system(11.5, FontWeight::Medium)),
                 {{ShareInviteButton::Item::Kind::url, mobileAppLinkURL().text}}})
            .buttonStyle(ChipButtonStyle{{4, 10, 4, 10}})
            .id("promoShare");
    View close =
        plainButton(ui::symbol("xmark")
                        .font(Font::system(9, FontWeight::Bold))
                        .foregroundStyle(Color::white(1, *closeHovered ? 0.8 : 0.4))
                        .frame(18, 18)
                        .background(ui::fill(Shape::circle(),
                                             Color::white(1, *closeHovered ? 0.1 : 0.05)))
                        .contentShape(Shape::circle()),
                    onClose)
            .onHover([closeHovered](bool inside) { closeHovered.set(inside); })
            .help(localized("Hide"))
            .id("promoClose");
    View texts = ui::vstack(
        {ui::text(localized("Keep studying on your phone")).font(Font::system(12.5, FontWeight::Medium)),
         ui::text(localized("Scan with your phone's camera to get the Kestro app. Your courses sync, "
                            "so you can keep learning them anywhere."))
             .font(Font::system(11))
             .foregroundStyle(Color::white(1, 0.4))
             .fixedSize(false, true),
         ui::spacer(8), shareLink},
        HAlign::Leading, 4);
    return fillWidth(ui::hstack({qr, texts, ui::spacer(0), close}, VAlign::Top, 14).padding(14))
        .id("mobileAppPromo");
  });
}

View ProfileCard(const std::string& userId) {
  return ui::component("ProfileCard", [userId](Scope& s) {
    auto store = s.observedObject<ProfileStore>();
    auto dismissed = s.storedState<bool>("mobileAppPromoDismissed", false);
    std::optional<ProfileStore::Profile> profile =
        store ? store->profile.get() : std::optional<ProfileStore::Profile>();
    std::string storedName = profile ? profile->name : std::string();
    auto name = s.state<std::string>(storedName);
    auto focused = s.state(false);
    auto lastStored = s.state<std::optional<std::string>>(
        profile ? std::optional(profile->name) : std::nullopt);

    // The stored name follows into the field unless the student is typing.
    std::optional<std::string> nowStored = profile ? std::optional(profile->name) : std::nullopt;
    if (nowStored != *lastStored) {
      lastStored.set(nowStored);
      if (!*focused) name.set(storedName);
    }

    auto apply = [store, userId](std::function<void(ProfileStore::Profile&)> change) {
      if (store) store->update(userId, change);
    };
    auto commitName = [store, userId, name, focused] {
      std::string trimmed = trimmingWhitespaceAndNewlines(*name);
      if (perceivedLength(trimmed) >= 3) {
        std::string text = *name;
        if (store) store->update(userId, [text](ProfileStore::Profile& p) { p.setName(text); });
      } else if (!*focused) {
        auto p = store ? store->profile.get() : std::nullopt;
        name.set(p ? p->name : std::string());
      }
    };
    bool shortName = perceivedLength(trimmingWhitespaceAndNewlines(*name)) < 3;
    ui::TextFieldOptions fieldOptions;
    fieldOptions.font = Font::system(12.5);
    fieldOptions.onSubmit = commitName;
    fieldOptions.focused = {[focused] { return *focused; },
                            [focused, commitName](const bool& v) {
                              bool was = *focused;
                              focused.set(v);
                              if (was && !v) commitName();
                            }};
    View field = ui::textField(name.binding(), localized("First name"), fieldOptions)
                     .multilineTextAlignment(ui::TextAlignment::Trailing)
                     .frame(View::Flex{{}, {}, 180, {}, {}, {}, Alignment::trailing()})
                     .id("firstNameField");

    std::vector<View> rows = {
        SettingsRow(localized("First name"),
                    shortName && !*focused ? std::optional(localized("At least 3 characters"))
                                           : std::nullopt,
                    field)};
    std::optional<StudyLevel> level =
        studylevel::parse(profile ? profile->studyLevel : std::nullopt);
    rows.push_back(CardDivider());
    rows.push_back(SettingsRow(
        localized("Student level"), std::nullopt,
        profilePicker<StudyLevel>(level, allCases<StudyLevel>(),
                                  [apply](StudyLevel v) {
                                    apply([v](ProfileStore::Profile& p) { p.setStudyLevel(v); });
                                  },
                                  "levelPicker")));
    if (level) {
      std::optional<StudyClass> cls =
          profile && profile->studyClass ? fromRawValue<StudyClass>(*profile->studyClass)
                                         : std::nullopt;
      rows.push_back(CardDivider());
      rows.push_back(SettingsRow(
          localized("Class"), std::nullopt,
          profilePicker<StudyClass>(cls, studyclass::options(*level, profile ? profile->country : std::nullopt),
                                    [apply](StudyClass v) {
                                      apply([v](ProfileStore::Profile& p) { p.setStudyClass(v); });
                                    },
                                    "classPicker")));
      if (*level == StudyLevel::secondary2) {
        std::optional<StudyCursus> cursus =
            profile && profile->studyCursus ? fromRawValue<StudyCursus>(*profile->studyCursus)
                                            : std::nullopt;
        rows.push_back(CardDivider());
        rows.push_back(SettingsRow(
            localized("Track"), std::nullopt,
            profilePicker<StudyCursus>(cursus, allCases<StudyCursus>(),
                                       [apply](StudyCursus v) {
                                         apply([v](ProfileStore::Profile& p) { p.setStudyCursus(v); });
                                       },
                                       "trackPicker")));
      }
      if (*level == StudyLevel::student || *level == StudyLevel::other) {
        std::optional<StudyField> field =
            studyfield::parse(profile ? profile->studyDomain : std::nullopt);
        rows.push_back(CardDivider());
        rows.push_back(SettingsRow(
            localized("Study domain"), std::nullopt,
            profilePicker<StudyField>(field, allCases<StudyField>(),
                                      [apply](StudyField v) {
                                        apply([v](ProfileStore::Profile& p) { p.setStudyDomain(v); });
                                      },
                                      "domainPicker")));
      }
    }
    std::vector<View> body = {SettingsCard(std::move(rows))};
    if (!*dismissed)
      body.push_back(MobileAppPromo([dismissed] { dismissed.set(true); }).paddingTop(10));
    return ui::vstack(std::move(body), HAlign::Leading, 0).id("profileCard");
  });
}

}  // namespace

View AccountPane() {
  return ui::component("AccountPane", [](Scope& s) {
    auto auth = s.observedObject<AuthStore>();
    std::optional<AuthStore::User> user;
    if (auth && auth->state.get().kind == AuthStore::State::Kind::signedIn)
      user = auth->state.get().user;
    std::vector<View> body;
    std::vector<View> account;
    if (user) {
      body.push_back(SectionLabel(localized("PROFILE")));
      body.push_back(ProfileCard(user->id).id("profile-" + user->id));
      account.push_back(SettingsLinkRow(localized("Log out"), user->email, false, false,
                                        [auth] { auth->signOut(); }));
      account.push_back(CardDivider());
    }
    account.push_back(SettingsLinkRow(localized("Quit Kestro"), std::nullopt, true, true, [] {
      if (quitHandler())
        quitHandler()();
      else if (QCoreApplication::instance())
        QCoreApplication::quit();
    }));
    body.push_back(SectionLabel(localized("ACCOUNT")));
    body.push_back(SettingsCard(std::move(account)));
    return paneBody(std::move(body));
  });
}

}  // namespace kestro
