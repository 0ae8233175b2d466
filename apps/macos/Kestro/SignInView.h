#pragma once

// The sign-in gate the open notch shows while the student is signed out: the application's
// icon, a title, a subtitle that doubles as the place for sign-in errors, and one button per
// provider.

#include <string>

#include "Kestro/AuthStore.h"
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
// Starts the provider's web sign-in; shows its progress while it is the pending one and is
// dimmed while another is.
ui::View ProviderButton(AuthStore::Provider provider, ProviderIcon icon, const std::string& displayName);

}  // namespace kestro
