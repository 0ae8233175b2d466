#pragma once

// The live layer: evaluates a view description, keeps component state by identity, lays out,
// animates, paints and routes events. One host per window; tests drive one without a window.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/UI/View.h"

class QPainter;

namespace kestro {
class Scheduler;
}

namespace kestro::ui {

class HostCore;

// Seconds since 2001-01-01 00:00 UTC, the reference date the views count time from.
double systemReferenceTime();

// A laid-out node as a test or accessibility client sees it.
struct Element {
  Rect frame;          // in host coordinates, as presented
  double opacity = 1;  // product of the opacities above it
  bool enabled = true;
  bool focused = false;
  std::string text;  // a text's string, a field's contents
  std::string identifier;
  std::string accessibilityLabel;
  std::string accessibilityValue;
  AccessibilityTraits accessibilityTraits = AccessibilityTraits::None;
  std::string tooltip;
  std::string kind;  // "text", "button", "textField", "shape", "symbol", ...
  // The selected part of a text or field: UTF-16 offset and length, and the text itself.
  int selectionStart = 0, selectionLength = 0;
  std::string selectedText;
  std::weak_ptr<void> handle;
  Point center() const { return frame.center(); }
};

enum class MouseButton { Left, Right };

// What changed on screen since it was last taken: the whole host, or these rects (host
// coordinates); nothing when both are empty.
struct Damage {
  bool whole = false;
  std::vector<Rect> rects;
  bool empty() const { return !whole && rects.empty(); }
};

class ViewHost {
 public:
  struct Options {
    std::function<double()> clock;                    // default: the system clock
    std::function<void(std::function<void()>)> post;  // default: runs at the next update
  };
  explicit ViewHost(std::function<View()> root, Options options = {});
  ViewHost(const ViewHost&) = delete;
  ViewHost& operator=(const ViewHost&) = delete;
  ~ViewHost();

  void setSize(Size s);
  Size size() const;
  // Re-evaluates what was invalidated, lays the tree out and advances animations to now.
  void update();
  // Evaluates the root function again on the next update.
  void invalidate();
  // Something waits for an update: an invalidation, a running animation or a timeline.
  bool needsUpdate() const;
  bool isAnimating() const;
  // Called whenever the host needs an update (to schedule a repaint).
  void setNeedsUpdateHandler(std::function<void()> f);
  // The parts to paint again since the last call; a window paints only these.
  Damage takeDamage();
  // How many times the whole tree was laid out (for tests of an update's cost).
  std::size_t layoutPasses() const;

  void paint(QPainter& painter) const;
  // Updates, then renders at `scale` device pixels per point into a PNG file.
  bool renderPNG(const std::string& path, double scale = 1, Color background = Color::clear());

  // Events in host coordinates. Each returns true when a view took it.
  bool pointerMoved(Point p);
  void pointerExited();
  bool mouseDown(Point p, MouseButton b = MouseButton::Left);
  // With the modifier keys held and the press count of a multi-click (1 single, 2 double; 0:
  // counted from the timing and place of the previous press).
  bool mouseDown(Point p, MouseButton b, Modifiers modifiers, int clickCount = 0);
  bool mouseUp(Point p, MouseButton b = MouseButton::Left);
  bool scrollWheel(Point p, double dx, double dy);
  bool keyDown(const KeyEquivalent& key);
  bool insertText(const std::string& text);
  // Preedit (uncommitted input-method text) shown at the caret of the focused field.
  void setPreedit(const std::string& text);
  bool hasFocusedField() const;
  std::string tooltipAt(Point p) const;
  // The shape asked for by the views under `p`; none where no view asks for one.
  std::optional<CursorShape> cursorAt(Point p) const;

  // Inspection.
  std::optional<Element> findByText(const std::string& s) const;
  std::optional<Element> findByIdentifier(const std::string& id) const;
  std::optional<Element> findByAccessibilityLabel(const std::string& label) const;
  std::vector<Element> elements() const;
  std::string dump() const;
  // Synthetic input aimed at an element's centre.
  void hover(const Element& e);
  void click(const Element& e);
  void press(const Element& e);                          // mouse down only
  void release(const Element& e);                        // mouse up only
  void type(const Element& e, const std::string& text);  // focuses the field, then types

  // The host clock, seconds since 2001-01-01 UTC.
  double now() const;
  HostCore& core() { return *core_; }

 private:
  std::unique_ptr<HostCore> core_;
};

// Options whose clock and executor are a scheduler's: the main queue, or a virtual scheduler in
// tests (whose clock then drives every animation and timeline).
ViewHost::Options hostOptions(kestro::Scheduler& scheduler);

// Makes sure a Qt application object exists (tests, tools). Safe to call repeatedly.
void ensureApplication();

}  // namespace kestro::ui
