#pragma once

// Internal to the UI library: the live tree behind ViewHost.

#include <cmath>
#include <map>
#include <memory>
#include <set>

#include "Platform/UI/Host.h"
#include "Platform/UI/Node.h"
#include "Platform/UI/Scope.h"

namespace kestro::ui {

struct Env {
  std::shared_ptr<const Env> parent;
  std::string key;
  std::any value;
  std::type_index type = std::type_index(typeid(void));
  std::shared_ptr<void> object;
};
using EnvPtr = std::shared_ptr<const Env>;

const std::any* envLookup(const EnvPtr& env, const std::string& key);
template <typename T>
T envGet(const EnvPtr& env, const std::string& key, T fallback) {
  if (const std::any* v = envLookup(env, key))
    if (const T* t = std::any_cast<T>(v)) return *t;
  return fallback;
}
EnvPtr envWith(EnvPtr parent, std::string key, std::any value);

// Environment keys of the built-in text and control attributes.
namespace env {
inline const std::string font = "ui.font";
inline const std::string foreground = "ui.foreground";
inline const std::string lineLimit = "ui.lineLimit";
inline const std::string truncation = "ui.truncation";
inline const std::string lineSpacing = "ui.lineSpacing";
inline const std::string textAlign = "ui.textAlign";
inline const std::string disabled = "ui.disabled";
inline const std::string buttonStyle = "ui.buttonStyle";
inline const std::string selection = "ui.selection";
inline const std::string scrollTarget = "ui.scrollTarget";
inline const std::string stackAxis = "ui.stackAxis";
inline const std::string underline = "ui.underline";
}  // namespace env

// Values that animate.
struct Presented {
  Rect frame;
  double opacity = 1;
  // Transition effect on top of the view's own values.
  double fade = 1, transitionScale = 1;
  Size transitionOffset;
  double scaleX = 1, scaleY = 1;
  double rotation = 0;
  std::vector<double> shapeData;
  Paint paint;
  bool operator==(const Presented&) const = default;
};

struct Animator {
  Presented from, to;
  Animation animation;
  double start = 0;
  // The motion this one replaced, mixed out over the animation's blend duration.
  std::shared_ptr<const Animator> blendFrom;
};

struct ScrollState {
  double offset = 0;
  double contentHeight = 0;
  double visible = 0;
  bool anchoredOnce = false;
  ScrollPlace lastPlace;
  bool reported = false;
  // An animated scroll in flight.
  std::optional<Animation> animation;
  double animFrom = 0, animTo = 0, animStart = 0;
  // A scroll requested before layout knew the row.
  std::optional<std::pair<std::string, UnitPoint>> pending;
  std::optional<Animation> pendingAnimation;
};

// A list whose rows are built on demand: `children` holds the built rows in row order.
struct LazyRows {
  std::vector<size_t> index;    // the row index of each built child
  std::vector<double> heights;  // measured at `width`; NaN where not measured
  double width = -1;
  // The height taken for unmeasured rows: fixed after the first placement at a width, so that
  // rows measured later do not move every row below them by a changed average.
  double estimate = std::nan("");
  // The width proposed when the estimate was measured; until it is fixed it stands only for that
  // width (a probe of how narrow the list can be wraps its first row into a tall one).
  std::optional<double> estimateWidth;
  bool estimateFixed = false;
  bool stale = true;  // the description changed: visible rows are built again
};

struct FieldState {
  int cursor = 0;  // UTF-16 units into the text
  int anchor = 0;  // selection anchor; equals cursor when nothing is selected
  std::string preedit;
};

// A text node's layouts by width, kept across updates while its text and attributes stay the
// same: shaping is the dearest part of laying out (Text.cpp, StyledText.cpp).
struct TextLayoutCache;

class LiveNode : public std::enable_shared_from_this<LiveNode> {
 public:
  std::shared_ptr<const Node> desc;
  LiveNode* parent = nullptr;
  std::vector<std::shared_ptr<LiveNode>> children;
  std::string key;  // identity among siblings
  EnvPtr env;

  // Components.
  std::vector<std::shared_ptr<void>> stateSlots;
  std::map<const void*, std::function<void()>> subscriptions;  // key -> cancel
  bool dirty = false;

  // Lifecycle.
  bool appeared = false;
  AnyValue lastValue;  // on-change, keyed animation, task
  AnyValue previousValue;
  bool valueChangedThisUpdate = false;
  std::shared_ptr<bool> taskCancelled;

  // Layout.
  struct SizeCache {
    std::vector<std::pair<ProposedSize, Size>> entries;
    // Whether the node's size ignores the proposed height, so one answer serves every height.
    std::optional<bool> heightFree;
    std::optional<bool> emptyLayout;  // takes no room and no spacing in a stack
    void clear() {
      entries.clear();
      heightFree.reset();
      emptyLayout.reset();
    }
  };
  SizeCache cache;  // emptied before every layout
  mutable std::shared_ptr<TextLayoutCache> textLayouts;
  Rect frame;                              // target, host coordinates
  std::optional<ProposedSize> placedWith;  // the proposal of the last placement
  Presented target, presented;
  std::optional<Animator> animator;
  bool inserted = true;  // created during this update
  std::optional<Transition> transition;
  UnitPoint transitionAnchor;
  bool removing = false;

  // Interaction.
  bool pressed = false;
  bool hovering = false;
  double lastTimelineUpdate = -1e300;  // timeline: host time of the last evaluation
  std::optional<ScrollState> scroll;
  std::optional<FieldState> field;
  std::optional<LazyRows> lazy;
  std::optional<FieldState> textSelection;  // selectable static text: anchor and cursor
  std::shared_ptr<ScrollProxy::Target> proxyTarget;

  // Removed views still fading out.
  struct Ghost {
    std::shared_ptr<LiveNode> node;
    Animator animator;
    bool started = false;
    // Taken from the render that removed the node; else its own last transition.
    std::optional<Transition> transition;
  };
  std::vector<Ghost> ghosts;

  ~LiveNode();
  const Node& d() const { return *desc; }
  bool isModifier(ModifierKind k) const {
    return desc->kind == NodeKind::Modified && desc->modifier == k;
  }
};
using LivePtr = std::shared_ptr<LiveNode>;

struct ScrollProxy::Target {
  std::weak_ptr<LiveNode> scroll;
  HostCore* host = nullptr;
};

class HostCore {
 public:
  HostCore(std::function<View()> root, ViewHost::Options options);
  ~HostCore();

  // Evaluation.
  void update();
  void invalidateRoot();
  void invalidate(LiveNode* n);
  double now() const { return clock_(); }
  void post(std::function<void()> f);
  bool needsUpdate() const;
  bool animating() const;
  Damage takeDamage();
  std::size_t layoutPasses() const { return layoutPasses_; }

  // Layout (Layout.cpp).
  Size sizeThatFits(LiveNode& n, ProposedSize p);
  void place(LiveNode& n, Rect r, ProposedSize p);
  // Lays out again a subtree evaluated again in place, when every answer its parent's layout took
  // from it (`before`: its sizes, `baseline`: its first baseline) is still the same. False when
  // the whole tree must be laid out again.
  bool relayoutInPlace(LiveNode& n, const LiveNode::SizeCache& before, double baseline);
  double firstBaseline(LiveNode& n);
  std::vector<std::function<void()>> afterLayout_;
  std::vector<LiveNode*> popovers_;  // presented popovers, this layout

  // Painting (Paint.cpp).
  void paint(QPainter& painter) const;

  // Events (Events.cpp).
  bool pointerMoved(Point p);
  void pointerExited();
  bool mouseDown(Point p, Modifiers m = Modifiers::None, int clickCount = 0);
  bool mouseUp(Point p);
  bool scrollWheel(Point p, double dx, double dy);
  bool keyDown(const KeyEquivalent& k);
  bool insertText(const std::string& s);
  void setPreedit(const std::string& s);
  std::string tooltipAt(Point p) const;
  std::optional<CursorShape> cursorAt(Point p) const;
  LiveNode* hitTest(Point p) const;
  void focusField(LiveNode* field);
  LiveNode* focusedField() const { return focused_.lock().get(); }

  // Scrolling.
  void scrollTo(LiveNode& scroll, const std::string& id, UnitPoint anchor,
                std::optional<Animation> a);
  // Lazy lists (Layout.cpp).
  LiveNode* buildRow(LiveNode& list, size_t i);
  double rowEstimate(LiveNode& list, ProposedSize p);
  // The list's height for `p`: measured rows at their height, the others at the estimate.
  double lazyHeight(LiveNode& list, ProposedSize p);
  void placeLazy(LiveNode& list, Rect r);
  std::optional<Rect> viewport_;  // the visible area of the innermost scroll view being placed

  LivePtr root() const { return root_; }
  Size size_;
  std::function<void()> needsUpdateHandler;
  bool updating = false;

 private:
  friend class Scope;
  friend class ViewHost;
  LivePtr resolve(LivePtr existing, const View& v, LiveNode* parent, const EnvPtr& env,
                  const std::string& key);
  void resolveChildren(LiveNode& n, const std::vector<View>& views, const EnvPtr& env);
  void evaluate(LiveNode& n);
  void reevaluateDirty(LiveNode& n);
  void runLifecycle(LiveNode& n, bool parentAppeared);
  void animate(LiveNode& n, std::optional<Animation> inherited, double opacity);
  void computeTargets(LiveNode& n);
  bool tick(LiveNode& n, double t);
  // The whole evaluation and layout, in rounds until nothing is left dirty.
  void layOut();
  // An update only the clock asked for: evaluates the due timelines again and lays out only
  // them. False when the whole tree must be laid out instead.
  bool updateTimelinesInPlace();
  // Marks a subtree's painted area, or the whole host where it cannot be bounded.
  void damageSubtree(const LiveNode& n, std::optional<Rect> before = std::nullopt);
  void notify();
  void syncFocus();
  // `successor`: the view inserted in the removed one's place by the same render, if any.
  void removeNode(LiveNode& parent, LivePtr old, const LiveNode* successor = nullptr);

  std::function<View()> rootFn_;
  std::function<double()> clock_;
  std::function<void(std::function<void()>)> post_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  std::vector<std::function<void()>> posted_;
  LivePtr root_;
  bool rootDirty_ = true;
  bool anyDirty_ = false;
  std::optional<Animation> pendingTransaction_;
  bool firstUpdate_ = true;
  // Something other than the clock changed since the last layout (events, invalidations).
  bool layoutStale_ = true;
  std::size_t layoutPasses_ = 0;
  bool damageAll_ = true;
  std::vector<Rect> damage_;
  std::weak_ptr<LiveNode> focused_;
  std::weak_ptr<LiveNode> pressedNode_;
  std::weak_ptr<LiveNode> dragNode_;
  Point dragStart_;
  bool dragging_ = false;
  std::set<LiveNode*> hovered_;
  std::optional<Point> pointer_;
  // Static text selection: the text holding it, whether a drag extends it, and the last press
  // (to count double clicks when the caller does not).
  std::weak_ptr<LiveNode> selectedText_;
  bool selectingText_ = false;
  double lastPressTime_ = -1e9;
  Point lastPressPoint_;
  int pressCount_ = 0;

 public:
  std::function<void(LiveNode&)> onNodeRemoved;
};

// Whether a subtree's layout reaches beyond it: presented popovers (listed by the whole layout),
// scroll views and lazy stacks (placed against the visible area of the views around them).
bool holdsOuterLayoutState(const LiveNode& n);

// Text measurement and drawing (Text.cpp, Qt).
struct TextAttributes {
  Font font;
  std::optional<int> lineLimit;
  TruncationMode truncation = TruncationMode::Tail;
  double lineSpacing = 0;
  TextAlignment alignment = TextAlignment::Leading;
  bool underline = false;
  bool operator==(const TextAttributes&) const = default;
};
TextAttributes textAttributes(const EnvPtr& env);
// A text node's size for a width (none: unwrapped), laid out once per width and text.
Size measureTextNode(const LiveNode& n, const TextAttributes& a, std::optional<double> width);
// How many times text was cut into lines so far (for tests of the layout cache).
std::size_t textLayoutCount();
Size measureText(const std::string& s, const TextAttributes& a, std::optional<double> width);
double lineHeight(const Font& f);
// The distance from the top of a text's first line to its baseline.
double fontAscent(const Font& f);
Size symbolSize(const std::string& name, const Font& f);
// The symbol drawn in a unit square (0...1), or an empty path for an unknown name.
Path symbolPath(const std::string& name, bool* stroked = nullptr, double* strokeWidth = nullptr);

}  // namespace kestro::ui
