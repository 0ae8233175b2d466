#pragma once

// The signed-in user's avatar in a square: the profile picture in a circle when the user has one
// that loads, otherwise a generated Morphlet seeded by the user's identifier, and a person symbol
// without a user.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Kestro/Account/AuthStore.h"
#include "Platform/Foundation/Http.h"
#include "Platform/UI/PixelImage.h"
#include "Platform/UI/View.h"

namespace kestro {

ui::View UserAvatar(const std::optional<AuthStore::User>& user, double size);

// Whether the avatar may load the picture at `address`: only http and https addresses.
bool isLoadablePictureAddress(const std::string& address);

// Fetches and decodes the picture at `address` (no cache): at most 10 MiB of body and 4096 x 4096
// pixels, with the request time-out; anything else (another status, a body past the limit, bytes
// that are not a picture, a transport failure) gives null. `completion` runs once, on `executor`.
std::shared_ptr<HttpTask> loadPicture(const std::string& address, Executor& executor,
                                      std::function<void(std::shared_ptr<const ui::PixelImage>)> completion,
                                      HttpClient& client = HttpClient::shared());

}  // namespace kestro
