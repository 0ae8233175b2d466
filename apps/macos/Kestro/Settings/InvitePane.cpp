#include "Kestro/Settings/SettingsView.h"

#include <QCoreApplication>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>

#include "Kestro/Settings/SettingsPaneSupport.h"
#include "Kestro/Shell/NotchFooter.h"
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

View InvitePane() {
  View share =
      View(ShareInviteButton{ui::hstack({ui::symbol("gift.fill"), ui::text(localized("Invite friends"))},
                                        VAlign::Center, 6)})
          .buttonStyle(LargeButtonStyle{Palette::periwinkle})
          .paddingTop(10)
          .id("inviteShare");
  View block = fillWidth(
      ui::vstack({ui::text(localized("Studying is better together."))
                      .font(Font::system(13.5, FontWeight::Semibold)),
                  ui::text(localized("Send your friends a link to Kestro by Messages, Mail or AirDrop."))
                      .font(Font::system(11.5))
                      .foregroundStyle(Palette::mutedWhite),
                  share},
                 HAlign::Leading, 6)
          .padding(16));
  return paneBody(
      {SectionLabel(localized("INVITE")), SettingsCard({block}),
       SectionLabel(localized("GET THE APPS")),
       SettingsCard({SettingsLinkRow(localized("Kestro for iPhone & iPad"), "App Store", false, true,
                                     [] { openLink(appStoreURL()); }),
                     CardDivider(),
                     SettingsLinkRow(localized("Kestro for Android"), "Google Play", false, true,
                                     [] { openLink(playStoreURL()); })})});
}

}  // namespace kestro
