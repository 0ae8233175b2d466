// The desktop's animation setting, read from the XSETTINGS manager once.

#include "Platform/UI/ReduceMotion.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "Platform/UI/View.h"

// Xlib last: its macros clash with our names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace kestro::ui {

std::optional<bool> xsettingsInteger(const std::uint8_t* data, std::size_t size,
                                     std::string_view name, std::int32_t* value) {
  if (size < 12) return std::nullopt;
  const bool msb = data[0] == 1;
  auto card16 = [&](std::size_t at) -> std::uint32_t {
    return msb ? (std::uint32_t(data[at]) << 8) | data[at + 1]
               : (std::uint32_t(data[at + 1]) << 8) | data[at];
  };
  auto card32 = [&](std::size_t at) -> std::uint32_t {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= std::uint32_t(data[at + (msb ? 3 - i : i)]) << (8 * i);
    return v;
  };
  auto pad4 = [](std::size_t n) { return (n + 3) & ~std::size_t(3); };
  const std::uint32_t count = card32(8);
  std::size_t at = 12;
  for (std::uint32_t i = 0; i < count; ++i) {
    if (at + 4 > size) return false;
    const std::uint8_t type = data[at];
    const std::size_t nameLength = card16(at + 2);
    const std::size_t nameAt = at + 4;
    at = nameAt + pad4(nameLength) + 4;  // name, then the last-change serial
    if (at > size) return false;
    const std::string_view key(reinterpret_cast<const char*>(data + nameAt), nameLength);
    std::size_t valueSize;
    switch (type) {
      case 0:
        valueSize = 4;
        break;
      case 1:
        if (at + 4 > size) return false;
        valueSize = 4 + pad4(card32(at));
        break;
      case 2:
        valueSize = 8;
        break;
      default:
        return false;
    }
    if (at + valueSize > size) return false;
    if (type == 0 && key == name) {
      *value = std::int32_t(card32(at));
      return true;
    }
    at += valueSize;
  }
  return false;
}

namespace {

bool readReduceMotion() {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return false;
  bool reduce = false;
  const std::string selection = "_XSETTINGS_S" + std::to_string(DefaultScreen(display));
  Atom selectionAtom = XInternAtom(display, selection.c_str(), False);
  Atom settingsAtom = XInternAtom(display, "_XSETTINGS_SETTINGS", False);
  if (Window owner = XGetSelectionOwner(display, selectionAtom)) {
    Atom type;
    int format;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display, owner, settingsAtom, 0, 1 << 20, False, settingsAtom, &type,
                           &format, &items, &after, &data) == Success &&
        data && format == 8) {
      std::int32_t enabled = 1;
      if (xsettingsInteger(data, items, "Gtk/EnableAnimations", &enabled).value_or(false))
        reduce = enabled == 0;
    }
    if (data) XFree(data);
  }
  XCloseDisplay(display);
  return reduce;
}

}  // namespace

bool systemReduceMotion() {
  static const bool reduce = readReduceMotion();
  return reduce;
}

}  // namespace kestro::ui
