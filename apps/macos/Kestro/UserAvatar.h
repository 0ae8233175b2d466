#pragma once

// The signed-in user's avatar in a square: a generated Morphlet seeded by the user's identifier
// (clipped to a circle where a picture address is given), and a person symbol without a user.

#include <optional>

#include "Kestro/AuthStore.h"
#include "Platform/UI/View.h"

namespace kestro {

ui::View UserAvatar(const std::optional<AuthStore::User>& user, double size);

// Whether the avatar may load the picture at `address`: only http and https addresses.
bool isLoadablePictureAddress(const std::string& address);

}  // namespace kestro
