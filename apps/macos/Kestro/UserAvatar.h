#pragma once

// The user's picture in a square, with a drawn fallback.

#include <optional>

#include "Kestro/AuthStore.h"
#include "Platform/UI/View.h"

namespace kestro {

// A square of side `size`. Without a user, a person silhouette in white at opacity 0.6; with
// one, the user's own mark: their initial on a colour chosen by their identifier.
ui::View UserAvatar(const std::optional<AuthStore::User>& user, double size);

}  // namespace kestro
