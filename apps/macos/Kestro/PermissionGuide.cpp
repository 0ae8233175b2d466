#include "Kestro/PermissionGuide.h"

#include "Kestro/CursorCompanion.h"

namespace kestro {

void PermissionGuide::start() {
  running_ = true;
  if (companion) companion->guideTarget = true;
}

void PermissionGuide::finish() {
  running_ = false;
  if (companion) companion->guideTarget = false;
}

}  // namespace kestro
