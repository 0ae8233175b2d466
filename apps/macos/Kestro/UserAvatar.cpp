#include "Kestro/UserAvatar.h"

#include "Kestro/Endpoints.h"
#include "MorphletUI/MorphletView.h"

namespace kestro {

using ui::View;

bool isLoadablePictureAddress(const std::string& address) {
  auto url = Url::parse(address);
  if (!url || !url->host) return false;
  std::string scheme = url->scheme;
  for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return scheme == "http" || scheme == "https";
}

View UserAvatar(const std::optional<AuthStore::User>& user, double size) {
  if (!user) {
    return ui::symbol("person.crop.circle.fill")
        .font(ui::Font::system(size))
        .foregroundStyle(ui::Color::white(1, 0.6))
        .frame(size, size)
        .id("avatarSymbol");
  }
  View fallback = morphlet::MorphletView{user->id, std::nullopt, size, false, morphlet::MorphletAnimation::hover,
                                         std::nullopt, false, user->name};
  // A picture address that may be loaded shows in a circle; until a picture arrives, so does
  // the generated avatar.
  if (user->image && isLoadablePictureAddress(*user->image))
    return fallback.clipShape(ui::Shape::circle()).frame(size, size).id("avatarPicture");
  return fallback.frame(size, size).id("avatarMorphlet");
}

}  // namespace kestro
