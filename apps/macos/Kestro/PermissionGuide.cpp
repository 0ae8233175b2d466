#include "Kestro/PermissionGuide.h"

#include "Kestro/CursorCompanion.h"

namespace kestro {

void PermissionGuide::start() {
  running_ = true;
  if (companion) companion->guideTarget = [] { return std::optional<ui::Point>(); };
}

void PermissionGuide::finish() {
  running_ = false;
  if (companion) companion->guideTarget = nullptr;
}

}  // namespace kestro
