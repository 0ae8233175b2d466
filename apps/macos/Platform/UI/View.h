#pragma once

// The view description: plain data built by functions from state. A View is an immutable tree
// of nodes; modifiers wrap a view in a new node. The live layer (ViewHost) evaluates components,
// keeps their state by identity, lays the tree out and paints it.

#include <any>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <typeindex>
#include <vector>

#include "Platform/UI/Animation.h"
#include "Platform/UI/Graphics.h"

namespace kestro::ui {

class Scope;
class LiveNode;
struct Node;
struct PixelImage;

// A type-erased value compared by equality: the key of on-change handlers, keyed animations and
// tasks.
class AnyValue {
 public:
  AnyValue() = default;
  template <typename T>
  static AnyValue of(T value) {
    AnyValue v;
    v.value_ = std::make_shared<T>(std::move(value));
    v.type_ = std::type_index(typeid(T));
    v.equal_ = [](const void* a, const void* b) {
      return *static_cast<const T*>(a) == *static_cast<const T*>(b);
    };
    return v;
  }
  bool operator==(const AnyValue& o) const {
    if (!value_ || !o.value_) return !value_ && !o.value_;
    return type_ == o.type_ && equal_(value_.get(), o.value_.get());
  }
  template <typename T>
  const T& as() const {
    return *static_cast<const T*>(value_.get());
  }
  bool hasValue() const { return value_ != nullptr; }

 private:
  std::shared_ptr<void> value_;
  std::type_index type_ = std::type_index(typeid(void));
  bool (*equal_)(const void*, const void*) = nullptr;
};

enum class TruncationMode { Head, Middle, Tail };

enum class AccessibilityTraits : unsigned {
  None = 0,
  Image = 1,
  Button = 2,
  Header = 4,
  Selected = 8
};
inline AccessibilityTraits operator|(AccessibilityTraits a, AccessibilityTraits b) {
  return AccessibilityTraits(unsigned(a) | unsigned(b));
}
inline bool has(AccessibilityTraits set, AccessibilityTraits t) {
  return (unsigned(set) & unsigned(t)) != 0;
}

// The environment key of the desktop's reduce-motion setting (a bool).
inline const std::string reduceMotionKey = "ui.reduceMotion";
// Whether the desktop asks for reduced motion: its XSETTINGS Gtk/EnableAnimations off. False
// without a settings manager. Read once.
bool systemReduceMotion();
enum class TextAlignment { Leading, Center, Trailing };

// A two-way connection to a value that lives elsewhere (view state, a store).
template <typename T>
struct Binding {
  std::function<T()> get = {};
  std::function<void(const T&)> set = {};
  T operator()() const { return get ? get() : T{}; }
  static Binding constant(T v) {
    return {[v] { return v; }, [](const T&) {}};
  }
};

enum class Modifiers : unsigned {
  None = 0,
  Shift = 1,
  Control = 2,
  Option = 4,
  Command = 8,
  Function = 16,
};
inline Modifiers operator|(Modifiers a, Modifiers b) {
  return Modifiers(unsigned(a) | unsigned(b));
}
inline bool has(Modifiers set, Modifiers m) {
  return (unsigned(set) & unsigned(m)) != 0;
}

// Keys by name: a single character ("s", "[", ","), or "return", "escape", "tab", "delete",
// "forwardDelete", "left", "right", "up", "down", "home", "end".
struct KeyEquivalent {
  std::string key;
  Modifiers modifiers = Modifiers::None;
  bool operator==(const KeyEquivalent&) const = default;
};

struct ScrollPlace {
  double offset = 0, content = 0, visible = 0;
  bool operator==(const ScrollPlace&) const = default;
};

// Handed to a scroll reader's body; scrolls the scroll view below it to a child identity.
class ScrollProxy {
 public:
  struct Target;
  ScrollProxy() = default;
  explicit ScrollProxy(std::shared_ptr<Target> t) : target_(std::move(t)) {}
  // Brings the row with this identity into view, its `anchor` edge aligned with the same edge of
  // the visible area.
  void scrollTo(const std::string& id, UnitPoint anchor = UnitPoint::bottom(),
                std::optional<Animation> animation = std::nullopt) const;

 private:
  std::shared_ptr<Target> target_;
};

struct DragValue {
  Point startLocation, location;
  Size translation;
  Rect bounds;  // the dragged view's frame, in the same coordinates as the locations
};

// A transition describes how a view looks just before it is inserted or just after it is removed.
struct TransitionEffect {
  double opacity = 1;
  double scale = 1;
  UnitPoint anchor = UnitPoint::center();
  Size offset;
  // A further offset in units of the view's own size ({1, 0}: one width toward the trailing side).
  Size sizeFraction;
};
enum class Edge { top, leading, bottom, trailing };
// The pointer's look over a view: the desktop theme's cursor of that role.
enum class CursorShape { arrow, openHand, closedHand, pointingHand };
struct Transition {
  TransitionEffect insertion, removal;
  static Transition opacity() {
    TransitionEffect e;
    e.opacity = 0;
    return {e, e};
  }
  static Transition scale(double from, UnitPoint anchor = UnitPoint::center()) {
    TransitionEffect e{1, from, anchor, Size{}, Size{}};
    return {e, e};
  }
  static Transition offset(double x, double y) {
    TransitionEffect e{1, 1, UnitPoint::center(), Size{x, y}, Size{}};
    return {e, e};
  }
  // Inserted from beyond `edge`, removed toward it: moved by the view's own width or height.
  static Transition move(Edge edge) {
    TransitionEffect e;
    e.sizeFraction = edge == Edge::leading    ? Size{-1, 0}
                     : edge == Edge::trailing ? Size{1, 0}
                     : edge == Edge::top      ? Size{0, -1}
                                              : Size{0, 1};
    return {e, e};
  }
  static Transition asymmetric(Transition insertion, Transition removal) {
    return {insertion.insertion, removal.removal};
  }
  // Both effects at once.
  Transition combined(const Transition& o) const;
};

using ButtonStyle = std::function<class View(class View label, bool pressed)>;

struct TextFieldOptions {
  Font font = Font::system(13);
  std::function<void()> onSubmit = {};
  Binding<bool> focused = {};  // optional: empty get means unmanaged
  bool multiline = false;
};

// An immutable view description.
class View {
 public:
  View();
  explicit View(std::shared_ptr<const Node> n) : node_(std::move(n)) {}
  const std::shared_ptr<const Node>& node() const { return node_; }

  // Layout.
  View padding(double all) const { return padding(EdgeInsets{all, all, all, all}); }
  View padding(EdgeInsets insets) const;
  View paddingHorizontal(double v) const { return padding(EdgeInsets{0, v, 0, v}); }
  View paddingVertical(double v) const { return padding(EdgeInsets{v, 0, v, 0}); }
  View paddingTop(double v) const { return padding(EdgeInsets{v, 0, 0, 0}); }
  View paddingBottom(double v) const { return padding(EdgeInsets{0, 0, v, 0}); }
  View paddingLeading(double v) const { return padding(EdgeInsets{0, v, 0, 0}); }
  View paddingTrailing(double v) const { return padding(EdgeInsets{0, 0, 0, v}); }
  View frame(std::optional<double> width, std::optional<double> height, Alignment a = {}) const;
  struct Flex {
    std::optional<double> minWidth = {}, idealWidth = {}, maxWidth = {}, minHeight = {},
                          idealHeight = {}, maxHeight = {};
    Alignment alignment = {};
  };
  View frame(Flex f) const;
  View maxFrame(Alignment a = {}) const {
    return frame(Flex{0, {}, kInfinity, 0, {}, kInfinity, a});
  }
  View fixedSize(bool horizontal = true, bool vertical = true) const;
  View offset(double x, double y) const;
  View background(View v, Alignment a = {}) const;
  View overlay(View v, Alignment a = {}) const;
  View layoutPriority(double p) const;

  // Painting.
  View opacity(double o) const;
  View scaleEffect(double s, UnitPoint anchor = UnitPoint::center()) const {
    return scaleEffect(s, s, anchor);
  }
  View scaleEffect(double sx, double sy, UnitPoint anchor) const;
  View rotationEffect(double degrees, UnitPoint anchor = UnitPoint::center()) const;
  View shadow(Color c, double radius, double x = 0, double y = 0) const;
  View blur(double radius) const;
  View clipShape(Shape s) const;
  View clipped() const { return clipShape(Shape::rectangle()); }
  View contentShape(Shape s) const;
  View allowsHitTesting(bool enabled) const;
  View foregroundStyle(Paint p) const;
  View font(Font f) const;
  View lineLimit(std::optional<int> n) const;
  View truncationMode(TruncationMode m) const;
  View lineSpacing(double s) const;
  View multilineTextAlignment(TextAlignment a) const;
  View textSelection(bool enabled) const;

  // Interaction.
  View onHover(std::function<void(bool)> f) const;
  // The pointer's place in this view's own coordinates on every move over it, then nothing once
  // it leaves.
  View onContinuousHover(std::function<void(std::optional<Point>)> f) const;
  View onTap(std::function<void()> f) const;
  View onDrag(std::function<void(const DragValue&)> changed,
              std::function<void(const DragValue&)> ended, double minimumDistance = 0) const;
  View disabled(bool d) const;
  View help(std::string tooltip) const;
  // The pointer takes this shape while it is over the view (the innermost such view wins).
  View cursor(CursorShape shape) const;
  // Text inside is underlined with a solid line in its own colour.
  View underline(bool active = true) const;
  View keyboardShortcut(KeyEquivalent k) const;
  View buttonStyle(ButtonStyle s) const;  // passed down to buttons below
  // While `isPresented` is true, `content` floats below this view (centred, on top of every
  // other view) on a rounded card; a click outside it sets `isPresented` to false.
  View popover(Binding<bool> isPresented, View content) const;

  // Identity and accessibility.
  View id(std::string identity) const;
  View accessibilityLabel(std::string l) const;
  View accessibilityValue(std::string v) const;
  // One element for assistive technologies: this label, these traits, the children ignored.
  View accessibilityElement(std::string label, AccessibilityTraits traits) const;
  // Adds traits to the element this view describes, keeping its label and children.
  View accessibilityAddTraits(AccessibilityTraits traits) const;

  // Environment.
  View environment(const std::string& key, std::any value) const;
  template <typename T>
  View environmentObject(std::shared_ptr<T> object) const {
    return environmentObjectErased(std::type_index(typeid(T)),
                                   std::static_pointer_cast<void>(std::move(object)));
  }

  // Lifecycle.
  View onAppear(std::function<void()> f) const;
  View onDisappear(std::function<void()> f) const;
  template <typename T>
  View onChange(T value, std::function<void(const T&, const T&)> f) const {
    return onChangeErased(AnyValue::of(std::move(value)),
                          [f](const AnyValue& a, const AnyValue& b) { f(a.as<T>(), b.as<T>()); });
  }
  // Runs `body` when the view appears and again whenever `key` changes; the previous run's
  // token is cancelled first. The body gets a cancellation flag to check.
  template <typename T>
  View task(T key, std::function<void(std::shared_ptr<bool> cancelled)> body) const {
    return taskErased(AnyValue::of(std::move(key)), std::move(body));
  }

  // Animation.
  template <typename T>
  View animation(std::optional<Animation> a, T value) const {
    return animationErased(std::move(a), AnyValue::of(std::move(value)));
  }
  View transition(Transition t) const;
  // A new `content` (the text shown, say) replaces the old one by `t` inside an animated
  // transaction, the two overlapping meanwhile; outside one it is swapped at once.
  View contentTransition(const std::string& content, Transition t = Transition::opacity()) const;

  // Escape hatches for the templates above.
  View environmentObjectErased(std::type_index type, std::shared_ptr<void> object) const;
  View onChangeErased(AnyValue value,
                      std::function<void(const AnyValue&, const AnyValue&)> f) const;
  View taskErased(AnyValue key, std::function<void(std::shared_ptr<bool>)> body) const;
  View animationErased(std::optional<Animation> a, AnyValue value) const;

 private:
  std::shared_ptr<const Node> node_;
};

// Leaf views.
View empty();
View text(std::string s);
// A system symbol by its name ("mic.fill", "xmark"); sized by the font, tinted by the foreground.
View symbol(std::string name);
// An image file (SVG, PNG) drawn resizable and scaled to fit, as a template when asked.
View image(std::string path, bool templateImage = false);
// A picture in memory, resizable and scaled to fit with its aspect ratio; nothing when null.
View image(std::shared_ptr<const PixelImage> pixels);
// The application's icon, resizable.
View appIcon();
View spacer(std::optional<double> minLength = std::nullopt);
View color(Color c);
View fill(Shape s, Paint p);
View shape(Shape s);  // filled with the foreground style
View stroke(Shape s, Paint p, StrokeStyle style = {});
// A stroke drawn inside the shape's bounds.
View strokeBorder(Shape s, Paint p, double lineWidth = 1);
View linearGradient(Gradient g, UnitPoint from, UnitPoint to);
View ellipticalGradient(Gradient g, UnitPoint center, double startFraction, double endFraction);

class GraphicsContext;
View canvas(std::function<void(GraphicsContext&, Size)> draw);
// A canvas whose numbers animate like a shape's: inside an animation a change of `data` is
// interpolated, and `draw` reads the presented values from GraphicsContext::animatableData().
View canvas(std::vector<double> data, std::function<void(GraphicsContext&, Size)> draw);

// Containers. Default spacing between stack items is 8 points.
View hstack(std::vector<View> children, VAlign align = VAlign::Center,
            std::optional<double> spacing = std::nullopt);
View vstack(std::vector<View> children, HAlign align = HAlign::Center,
            std::optional<double> spacing = std::nullopt);
View zstack(std::vector<View> children, Alignment align = {});
View lazyVStack(std::vector<View> children, HAlign align = HAlign::Center,
                std::optional<double> spacing = std::nullopt);
// A vertical list of `count` rows built on demand: only the rows near the visible part of the
// enclosing scroll view (or the host) are built and laid out; the others take the average height
// of the rows measured so far. `identity` names row i (for scroll-to and for keeping state).
View lazyVStack(size_t count, std::function<std::string(size_t)> identity,
                std::function<View(size_t)> row, HAlign align = HAlign::Center,
                std::optional<double> spacing = std::nullopt);
View group(std::vector<View> children);  // children join the enclosing container

struct ScrollOptions {
  UnitPoint defaultAnchor = UnitPoint::top();
  std::function<void(const ScrollPlace& old, const ScrollPlace& now)> onGeometryChange = {};
  // Scrolls sideways: the content keeps its own width and the offsets run along x.
  bool horizontal = false;
  // Draws a thin thumb along the trailing edge while the content is longer than the view.
  bool showsIndicators = false;
};
View scrollView(View content, ScrollOptions options = {});
View scrollReader(std::function<View(ScrollProxy)> body);

View button(View label, std::function<void()> action);
View textField(Binding<std::string> text, std::string placeholder, TextFieldOptions options = {});
View progressSpinner(double diameter = 16);

// Components: the body is evaluated by the live layer with a scope that holds state.
View component(std::string typeName, std::function<View(Scope&)> body);
// Evaluated again on every frame with the host clock's time (seconds since 2001-01-01 UTC). An
// update less than `minimumInterval` seconds after the last evaluation keeps its content; a
// paused timeline schedules nothing.
View timeline(std::function<View(double t)> body, bool paused = false,
              double minimumInterval = 0);

// Built-in styles.
View plainButtonStyleLabel(View label, bool pressed);

}  // namespace kestro::ui
