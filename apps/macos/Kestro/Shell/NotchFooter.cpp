#include "Kestro/Shell/NotchFooter.h"

#include "Kestro/Account/Endpoints.h"
#include "Kestro/Home/StreakButton.h"
#include "Kestro/Shell/Styles.h"
#include "Platform/UI/Localization.h"
#include "Platform/UI/Scope.h"
#include "Platform/UI/Workspace.h"

namespace kestro {

using namespace ui;

namespace {

std::string percentEncoded(const std::string& s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += char(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

}  // namespace

std::string ShareInviteButton::invitationText() {
  return localized("I'm studying with Kestro, join me: %@", {siteURL().text});
}

std::vector<ShareInviteButton::Item> ShareInviteButton::items() {
  return {{Item::Kind::text, invitationText()}, {Item::Kind::url, siteURL().text}};
}

std::vector<ShareInviteButton::Service> ShareInviteButton::services(
    const std::vector<Item>& items) {
  // The text already carries the link; the link alone is the fallback.
  std::string message;
  for (const Item& item : items)
    if (item.kind == Item::Kind::text) message = item.value;
  if (message.empty())
    for (const Item& item : items)
      if (item.kind == Item::Kind::url) message = item.value;
  return {
      {localized("Copy"), [message] { copyToPasteboard(message); }},
      {localized("Email"), [message] { openURL("mailto:?body=" + percentEncoded(message)); }},
  };
}

View ShareInviteButton::body() const {
  View content = label;
  std::vector<Item> shared = sharedItems;
  return component("ShareInviteButton", [content, shared](Scope& scope) {
    auto presented = scope.state<bool>(false);
    std::vector<View> rows;
    for (auto& service : services(shared.empty() ? items() : shared)) {
      auto perform = service.perform;
      rows.push_back(
          button(text(service.title)
                     .font(Font::system(12))
                     .foregroundStyle(Color::white())
                     .padding(EdgeInsets{4, 10, 4, 10})
                     .frame(View::Flex{0, {}, kInfinity, {}, {}, {}, Alignment::leading()}),
                 [presented, perform] {
                   presented.set(false);
                   perform();
                 })
              .buttonStyle(plainButtonStyleLabel)
              .id("share." + service.title));
    }
    View picker = vstack(std::move(rows), HAlign::Leading, 2).padding(4).frame(160, std::nullopt);
    return button(content, [presented] { presented.set(true); })
        .popover(presented.binding(), picker);
  });
}

View InviteButton::body() const {
  View label = hstack({symbol("gift.fill"), text(localized("Invite friends"))}, VAlign::Center, 6);
  return View(ShareInviteButton{label}).buttonStyle(ChipButtonStyle{{6, 10, 6, 10}});
}

View FooterView::body() const {
  return hstack({InviteButton{}, spacer(), StreakButton()});
}

}  // namespace kestro
