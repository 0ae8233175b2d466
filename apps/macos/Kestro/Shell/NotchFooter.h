#pragma once

// The row under the open notch's home screen (invite button, streak button), and the button that
// shares an invitation to the product website.

#include <string>
#include <vector>

#include "Platform/UI/View.h"

namespace kestro {

// A button that offers the invitation text and the site link to the sharing services: a small
// picker anchored to the button lists them (copy, email).
struct ShareInviteButton {
  ui::View label;

  // "I'm studying with Kestro, join me: " followed by the site link, localized as one string.
  static std::string invitationText();
  // What is shared, in order: the invitation text, then the link.
  struct Item {
    enum class Kind { text, url };
    Kind kind;
    std::string value;
    bool operator==(const Item&) const = default;
  };
  static std::vector<Item> items();
  // What this button shares instead of the invitation (the mobile-app link alone); empty: items().
  std::vector<Item> sharedItems = {};
  // The services the picker offers for these items, by title, with what each does.
  struct Service {
    std::string title;  // localized
    std::function<void()> perform;
  };
  static std::vector<Service> services(const std::vector<Item>& items);

  ui::View body() const;
  operator ui::View() const { return body(); }  // NOLINT: a view value
};

// "Invite friends" with a gift, as a chip.
struct InviteButton {
  ui::View body() const;
  operator ui::View() const { return body(); }  // NOLINT: a view value
};

// The row under the home screen: the invite button, then the streak button at the trailing end.
struct FooterView {
  ui::View body() const;
  operator ui::View() const { return body(); }  // NOLINT: a view value
};

}  // namespace kestro
