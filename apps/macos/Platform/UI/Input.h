#pragma once

// Event monitors and global input state. Local monitors see the events of our own windows before
// the views do and may swallow them; the global mouse-down monitor sees clicks that go to other
// applications. Tests post synthetic events through the same paths.
//
// Modifier keys on X11: control = Control, option = Alt (Mod1), shift = Shift, command =
// Super/Meta (Mod4). There is no function-key modifier on X11; "function" reads the Hyper
// modifier (Mod3), which is free by default, so a user can bind a key to it (e.g. with xmodmap).

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "Platform/Foundation/Publisher.h"
#include "Platform/UI/Geometry.h"
#include "Platform/UI/Host.h"
#include "Platform/UI/View.h"

namespace kestro::ui {

class Window;

// Platform virtual key codes of the keys the application looks at (the kit's numbering).
namespace keycode {
inline constexpr int escape = 53;
inline constexpr int returnKey = 36;
inline constexpr int tab = 48;
inline constexpr int space = 49;
inline constexpr int deleteKey = 51;
}  // namespace keycode

struct KeyEvent {
  int keyCode = -1;  // see keycode, -1 when the key has none here
  KeyEquivalent key;
  std::string characters;
  Window* window = nullptr;
};

enum class EventPhase : unsigned {
  None = 0,
  Began = 1,
  Changed = 2,
  Ended = 4,
  Cancelled = 8,
  MayBegin = 16
};
inline bool has(EventPhase set, EventPhase p) {
  return (unsigned(set) & unsigned(p)) != 0;
}
inline EventPhase operator|(EventPhase a, EventPhase b) {
  return EventPhase(unsigned(a) | unsigned(b));
}

struct ScrollEvent {
  double deltaX = 0, deltaY = 0;
  bool hasPreciseDeltas = false;  // trackpad-like
  EventPhase phase = EventPhase::None;
  EventPhase momentumPhase = EventPhase::None;
  Window* window = nullptr;
  Point location;  // in the window's view coordinates
};

struct MouseDownEvent {
  Point location;  // screen space, bottom-left origin
  MouseButton button = MouseButton::Left;
};

// Marks a window's event-monitor glue: every Qt window of ours is not another application.
void x11StickToAllDesktops(unsigned long windowId);
// Whether a compositing manager owns the default screen (its _NET_WM_CM_Sn selection); false
// without X11. Asked of the server at most once a second.
bool x11CompositingManagerRunning();
// Limits the pointer input of a window of ours to `rects` (host points times `scale`); null gives
// the whole window back.
void x11SetInputRegion(unsigned long windowId, const std::vector<Rect>* rects, double scale);
// Sends what Qt's connection holds and waits until the server has handled it.
void x11Sync();

namespace monitors {

// Handlers return true to swallow the event.
[[nodiscard]] AnyCancellable addLocalKeyDown(std::function<bool(const KeyEvent&)> handler);
[[nodiscard]] AnyCancellable addLocalScrollWheel(std::function<bool(const ScrollEvent&)> handler);
// Left and right mouse-downs delivered to other applications (X11 XInput2 raw events).
[[nodiscard]] AnyCancellable addGlobalMouseDown(std::function<void(const MouseDownEvent&)> handler);
// Left and right mouse-downs in our own windows, seen before the views get them (which they
// always do).
[[nodiscard]] AnyCancellable addLocalMouseDown(std::function<void(const MouseDownEvent&)> handler);

// Runs the local monitors; true when one swallowed the event. Windows call these first.
bool dispatchKeyDown(const KeyEvent& e);
bool dispatchScrollWheel(const ScrollEvent& e);
void dispatchGlobalMouseDown(const MouseDownEvent& e);
void dispatchLocalMouseDown(const MouseDownEvent& e);

// Another application became active / our application became active.
[[nodiscard]] AnyCancellable observeOtherApplicationActivated(std::function<void()> handler);
void postOtherApplicationActivated();  // tests, and the X11 watcher

// The application that owns the newly active window, as far as X11 tells: the executable's name
// (from the window's _NET_WM_PID), its WM_CLASS class and instance, and the window.
struct ActiveApplication {
  std::string executable;  // e.g. "firefox-esr"; empty when the window names no process
  std::string windowClass, windowInstance;
  long pid = 0;
  unsigned long window = 0;
};
// Another application's window became active. On X11 this watches _NET_ACTIVE_WINDOW on the root
// window; the plain observers above are told too.
[[nodiscard]] AnyCancellable observeApplicationActivated(
    std::function<void(const ActiveApplication&)> handler);
void postApplicationActivated(const ActiveApplication& app);  // tests, and the X11 watcher

// A change of the held modifier keys. The flag word uses the modifier-key layout: control
// 0x40000, option 0x80000, shift 0x20000, command 0x100000, function 0x800000, and Caps Lock
// 0x10000 (which key masks leave out).
struct FlagsEvent {
  std::uint32_t modifierFlags = 0;
  Window* window = nullptr;
};
// Sees the modifier keys going down and up in our windows; returns true to swallow the event.
[[nodiscard]] AnyCancellable addLocalFlagsChanged(std::function<bool(const FlagsEvent&)> handler);
bool dispatchFlagsChanged(const FlagsEvent& e);
// An X11 modifier state (Shift, Lock, Control, Mod1 = Alt, Mod3 = Hyper, Mod4 = Super) in that
// layout.
std::uint32_t modifierFlagsFromX11(unsigned state);

// Our own application became active: one of its windows took the focus from elsewhere.
[[nodiscard]] AnyCancellable observeApplicationBecameActive(std::function<void()> handler);
void postApplicationBecameActive();  // tests, and the Qt application state

}  // namespace monitors

namespace input {

// The modifier keys held right now (X11 pointer query), or the test override.
Modifiers currentModifiers();
// The pointer in screen space (bottom-left origin).
Point pointerLocation();
void setTestState(std::optional<Modifiers> modifiers, std::optional<Point> pointer);

}  // namespace input
}  // namespace kestro::ui
