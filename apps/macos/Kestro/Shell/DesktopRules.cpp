#include "Kestro/Shell/DesktopRules.h"

#include <algorithm>
#include <cmath>

#include "Platform/Foundation/Paths.h"
#include "Platform/Foundation/UserDefaults.h"
#include "Platform/UI/Input.h"
#include "Platform/UI/Screens.h"

namespace kestro {

std::optional<DockPreferences> readDockPreferences() {
  auto file = Paths::userConfig() / "com.apple.dock" / "defaults.json";
  std::error_code ec;
  if (!std::filesystem::is_regular_file(file, ec)) return std::nullopt;
  auto domain = UserDefaults::atPath(file);
  DockPreferences p;
  p.tileSize = domain->doubleValue("tilesize");
  p.largeSize = domain->doubleValue("largesize");
  if (domain->json("magnification") == "true" || domain->json("magnification") == "false")
    p.magnification = domain->boolValue("magnification");
  p.orientation = domain->string("orientation");
  return p;
}

DockBand dockBand(const std::optional<DockPreferences>& preferences) {
  if (!preferences) return {};
  double tile = preferences->tileSize.value_or(48);
  double large = preferences->magnification.value_or(false) ? preferences->largeSize.value_or(0) : 0;
  return DockBand{std::max(tile, large) + 24, preferences->orientation.value_or("bottom")};
}

bool isPointOverDock(ui::Point p, const std::vector<ui::Screen>& screens,
                     const std::optional<DockPreferences>& preferences) {
  // The kit's mouse-in-rectangle test, unflipped: left and top edges in, right and bottom out.
  auto holds = [&](const ui::Rect& f) { return p.x >= f.minX() && p.x < f.maxX() && p.y > f.minY() && p.y <= f.maxY(); };
  auto screen = std::find_if(screens.begin(), screens.end(), [&](const ui::Screen& s) { return holds(s.frame); });
  if (screen == screens.end()) return false;
  DockBand band = dockBand(preferences);
  const ui::Rect& f = screen->frame;
  if (band.orientation == "left") return p.x <= f.minX() + band.thickness;
  if (band.orientation == "right") return p.x >= f.maxX() - band.thickness;
  return p.y <= f.minY() + band.thickness;
}

SwipeOutcome trackSwipe(SwipeState& state, const ui::ScrollEvent& event) {
  using ui::EventPhase;
  if (ui::has(event.phase, EventPhase::Began)) state = SwipeState{};
  if (std::abs(event.deltaY) >= std::abs(event.deltaX) && state.travel == 0) return SwipeOutcome{false, 0};
  state.travel += event.deltaX;
  SwipeOutcome outcome{true, 0};
  if (!state.handled && std::abs(state.travel) > 40) {
    outcome.courseStep = state.travel < 0 ? 1 : -1;
    state.handled = true;
  }
  if (ui::has(event.phase, EventPhase::Ended) || ui::has(event.phase, EventPhase::Cancelled)) state = SwipeState{};
  return outcome;
}

}  // namespace kestro
