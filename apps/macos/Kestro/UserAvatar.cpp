#include "Kestro/UserAvatar.h"

#include <cstdint>

#include "Platform/UI/Scope.h"

namespace kestro {

using ui::View;

namespace {

// FNV-1a, so the same user always gets the same colour.
std::uint32_t stableHash(const std::string& s) {
  std::uint32_t h = 2166136261u;
  for (unsigned char c : s) h = (h ^ c) * 16777619u;
  return h;
}

ui::Color hueColor(double hue) {
  // HSV with saturation 0.45 and value 0.85.
  double h = hue / 60, c = 0.85 * 0.45, x = c * (1 - std::abs(std::fmod(h, 2) - 1)), m = 0.85 - c;
  double r = 0, g = 0, b = 0;
  switch (int(h) % 6) {
    case 0:
      r = c, g = x;
      break;
    case 1:
      r = x, g = c;
      break;
    case 2:
      g = c, b = x;
      break;
    case 3:
      g = x, b = c;
      break;
    case 4:
      r = x, b = c;
      break;
    default:
      r = c, b = x;
      break;
  }
  return {r + m, g + m, b + m, 1};
}

std::string initial(const std::string& name) {
  if (name.empty()) return "?";
  std::size_t n = 1;
  unsigned char c = static_cast<unsigned char>(name[0]);
  if (c >= 0xF0)
    n = 4;
  else if (c >= 0xE0)
    n = 3;
  else if (c >= 0xC0)
    n = 2;
  return name.substr(0, n);
}

View silhouette(double size) {
  ui::Color tint = ui::Color::white(1, 0.6);
  ui::Shape person = ui::Shape::custom("Person", {}, [](ui::Rect r, const std::vector<double>&) {
    double w = r.width(), h = r.height();
    ui::Path p;
    p.addEllipse({r.minX() + 0.34 * w, r.minY() + 0.18 * h, 0.32 * w, 0.32 * h});
    p.addEllipse({r.minX() + 0.18 * w, r.minY() + 0.58 * h, 0.64 * w, 0.5 * h});
    return p;
  });
  return ui::zstack({ui::fill(ui::Shape::circle(), tint),
                     ui::fill(person, ui::Color::black(0.45)).clipShape(ui::Shape::circle())})
      .frame(size, size);
}

}  // namespace

View UserAvatar(const std::optional<AuthStore::User>& user, double size) {
  if (!user) return silhouette(size).id("avatarSilhouette");
  ui::Color background = hueColor(double(stableHash(user->id) % 360));
  return ui::zstack({ui::fill(ui::Shape::circle(), background),
                     ui::text(initial(user->name))
                         .font(ui::Font::system(size * 0.45, ui::FontWeight::Semibold))
                         .foregroundStyle(ui::Color::white())})
      .frame(size, size)
      .accessibilityLabel(user->name)
      .id("avatarInitial");
}

}  // namespace kestro
