#pragma once

// The sign-in gate the open notch shows while the student is signed out: the application's
// icon, a title, a subtitle that doubles as the place for sign-in errors, and one button per
// provider.

#include <memory>
#include <string>

#include "Kestro/Account/AuthStore.h"
#include "Platform/UI/View.h"

namespace kestro {

// A provider's icon: a file of the bundle's "icons" folder, or a symbol.
struct ProviderIcon {
  bool bundled = false;
  std::string name;
};

// Reads the notch view model, the sign-in store and the updater; lays its content out with the
// horizontal `inset`.
ui::View SignInView(double inset);

class Updater;
// The notch gates' "ellipsis" menu: "Check for Updates…" (greyed out while the updater cannot
// check) and "Quit Kestro", shown in a popover under the button identified by `identifier`.
ui::View NotchOverflowMenu(const std::shared_ptr<Updater>& updater, const std::string& identifier);
// Starts the provider's web sign-in; shows its progress while it is the pending one and is
// dimmed while another is.
ui::View ProviderButton(AuthStore::Provider provider, ProviderIcon icon, const std::string& displayName);

}  // namespace kestro
