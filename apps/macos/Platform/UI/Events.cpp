// Pointer, keyboard and text input routed through the live tree, and the inspection queries that
// tests and accessibility read.

#include <QClipboard>
#include <QGuiApplication>

#include "Platform/UI/QtBridge.h"

namespace kestro::ui {
namespace {

bool disabledAt(const LiveNode& n) {
  return envGet<bool>(n.env, env::disabled, false);
}

bool isAncestor(const LiveNode* a, const LiveNode* n) {
  for (; n; n = n->parent)
    if (n == a) return true;
  return false;
}

LiveNode* hitLeaf(LiveNode& n, Point p) {
  const Node& d = *n.desc;
  Rect r = n.presented.frame;
  switch (d.kind) {
    case NodeKind::Shape: {
      if (d.shapeMode == ShapeMode::Fill && d.paint.kind == Paint::Kind::Solid &&
          d.paint.color.alpha <= 0)
        return nullptr;
      if (d.shapeMode == ShapeMode::Stroke || d.shapeMode == ShapeMode::StrokeBorder)
        return r.contains(p) ? &n : nullptr;
      return d.shape.path(r).contains(p) ? &n : nullptr;
    }
    case NodeKind::Text:
    case NodeKind::Symbol:
    case NodeKind::Image:
    case NodeKind::AppIcon:
    case NodeKind::TextField:
    case NodeKind::Spinner:
    case NodeKind::Canvas:
      return r.contains(p) ? &n : nullptr;
    case NodeKind::Scroll:
      if (!r.contains(p)) return nullptr;
      break;
    case NodeKind::Modified:
      if (d.modifier == ModifierKind::HitTesting && !d.flag) return nullptr;
      if (d.modifier == ModifierKind::ContentShape)
        return d.shape.path(r).contains(p) ? &n : nullptr;
      if (d.modifier == ModifierKind::Clip && !d.shape.path(r).contains(p)) return nullptr;
      if (d.modifier == ModifierKind::Background) {
        if (LiveNode* h = hitLeaf(*n.children[0], p)) return h;
        return n.children.size() > 1 ? hitLeaf(*n.children[1], p) : nullptr;
      }
      break;
    default:
      break;
  }
  for (auto it = n.children.rbegin(); it != n.children.rend(); ++it)
    if (LiveNode* h = hitLeaf(**it, p)) return h;
  return nullptr;
}

void collect(LiveNode& n, const std::function<void(LiveNode&)>& f) {
  f(n);
  for (auto& c : n.children) collect(*c, f);
}

bool hoverBlocked(const LiveNode& n) {
  for (const LiveNode* x = &n; x; x = x->parent)
    if (x->isModifier(ModifierKind::HitTesting) && !x->desc->flag) return true;
  return false;
}

bool hoverContains(const LiveNode& n, Point p) {
  // A content shape right inside the handler decides its area.
  for (const LiveNode* x = n.children.empty() ? nullptr : n.children[0].get();
       x && x->desc->kind == NodeKind::Modified; x = x->children[0].get())
    if (x->desc->modifier == ModifierKind::ContentShape)
      return x->desc->shape.path(x->presented.frame).contains(p);
  return n.presented.frame.contains(p);
}

bool selectableText(const LiveNode& n) {
  return n.desc->kind == NodeKind::Text && envGet<bool>(n.env, env::selection, false);
}

// The length of a text node's plain text in UTF-16 units, the unit of its selection.
int textLength(const LiveNode& n) {
  return int(qs(n.desc->string).size());
}

DragValue dragValue(Point start, Point now, const LiveNode& n) {
  return {start, now, {now.x - start.x, now.y - start.y}, n.presented.frame};
}

}  // namespace

LiveNode* HostCore::hitTest(Point p) const {
  if (!root_) return nullptr;
  for (auto it = popovers_.rbegin(); it != popovers_.rend(); ++it) {
    LiveNode& card = *(*it)->children[1];
    if (card.presented.frame.insetBy(-12, -10).contains(p)) {
      LiveNode* h = hitLeaf(card, p);
      return h ? h : &card;
    }
  }
  return hitLeaf(*root_, p);
}

void HostCore::focusField(LiveNode* field) {
  LivePtr old = focused_.lock();
  if (old.get() == field) return;
  if (old && old->desc->field.focused.set) old->desc->field.focused.set(false);
  if (field) {
    focused_ = field->shared_from_this();
    if (field->desc->field.focused.set) field->desc->field.focused.set(true);
  } else {
    focused_.reset();
  }
  anyDirty_ = true;
  notify();
}

bool HostCore::pointerMoved(Point p) {
  pointer_ = p;
  bool took = false;
  if (LivePtr sel = selectedText_.lock(); sel && selectingText_ && sel->textSelection) {
    int i = textNodeIndexAt(*sel, textAttributes(sel->env), sel->presented.frame, p);
    if (i != sel->textSelection->cursor) {
      sel->textSelection->cursor = i;
      notify();
    }
    took = true;
  }
  if (auto drag = dragNode_.lock()) {
    double dist = std::hypot(p.x - dragStart_.x, p.y - dragStart_.y);
    if (dragging_ || dist >= drag->desc->value) {
      dragging_ = true;
      if (drag->desc->dragChanged) drag->desc->dragChanged(dragValue(dragStart_, p, *drag));
    }
    took = true;
  }
  if (!root_) return took;
  std::vector<LiveNode*> handlers;
  collect(*root_, [&](LiveNode& n) {
    if (n.isModifier(ModifierKind::OnHover)) handlers.push_back(&n);
  });
  for (LiveNode* h : handlers) {
    bool inside = !hoverBlocked(*h) && hoverContains(*h, p);
    if (inside != h->hovering) {
      h->hovering = inside;
      if (h->desc->onHover) h->desc->onHover(inside);
      took = true;
    }
  }
  std::vector<LiveNode*> trackers;
  collect(*root_, [&](LiveNode& n) {
    if (n.isModifier(ModifierKind::ContinuousHover)) trackers.push_back(&n);
  });
  for (LiveNode* h : trackers) {
    bool inside = !hoverBlocked(*h) && hoverContains(*h, p);
    if (!inside && !h->hovering) continue;
    h->hovering = inside;
    const Point origin = h->presented.frame.origin;
    if (h->desc->onContinuousHover)
      h->desc->onContinuousHover(inside ? std::optional(Point{p.x - origin.x, p.y - origin.y})
                                        : std::nullopt);
    took = true;
  }
  return took;
}

void HostCore::pointerExited() {
  pointer_.reset();
  if (!root_) return;
  collect(*root_, [&](LiveNode& n) {
    if (n.isModifier(ModifierKind::OnHover) && n.hovering) {
      n.hovering = false;
      if (n.desc->onHover) n.desc->onHover(false);
    }
    if (n.isModifier(ModifierKind::ContinuousHover) && n.hovering) {
      n.hovering = false;
      if (n.desc->onContinuousHover) n.desc->onContinuousHover(std::nullopt);
    }
  });
}

bool HostCore::mouseDown(Point p, Modifiers mods, int clickCount) {
  // A click outside a presented popover closes it (and still acts where it lands).
  for (LiveNode* pop : std::vector<LiveNode*>(popovers_)) {
    LiveNode& card = *pop->children[1];
    if (!card.presented.frame.insetBy(-12, -10).contains(p) && pop->desc->presented.set)
      pop->desc->presented.set(false);
  }
  LiveNode* leaf = hitTest(p);
  LiveNode* target = nullptr;
  for (LiveNode* x = leaf; x; x = x->parent) {
    const Node& d = *x->desc;
    bool handles = d.kind == NodeKind::TextField || d.kind == NodeKind::Button ||
                   (d.kind == NodeKind::Modified &&
                    (d.modifier == ModifierKind::OnDrag || d.modifier == ModifierKind::OnTap));
    if (handles) {
      target = x;
      break;
    }
  }
  if (!target || target->desc->kind != NodeKind::TextField) focusField(nullptr);
  // Presses count as one multi-click while they land close together in time and place.
  double t = now();
  if (clickCount <= 0) {
    bool near = std::hypot(p.x - lastPressPoint_.x, p.y - lastPressPoint_.y) <= 4;
    clickCount = near && t - lastPressTime_ <= 0.5 ? pressCount_ + 1 : 1;
  }
  lastPressTime_ = t;
  lastPressPoint_ = p;
  pressCount_ = clickCount;
  LivePtr oldSelection = selectedText_.lock();
  if (!target && leaf && selectableText(*leaf)) {
    auto& sel = leaf->textSelection;
    TextAttributes a = textAttributes(leaf->env);
    const std::string& s = leaf->desc->string;
    int i = textNodeIndexAt(*leaf, a, leaf->presented.frame, p);
    if (oldSelection && oldSelection.get() != leaf) oldSelection->textSelection.reset();
    if (has(mods, Modifiers::Shift) && sel) {
      sel->cursor = i;
    } else if (clickCount == 2) {
      // An inline image is a word of its own.
      int image = leaf->desc->styled ? styledImageAt(*leaf, a, leaf->presented.frame, p) : -1;
      auto [lo, hi] = image >= 0 ? std::pair{image, image + 1} : wordRange(s, i);
      sel = FieldState{hi, lo, {}};
    } else if (clickCount >= 3) {
      sel = FieldState{textLength(*leaf), 0, {}};
    } else {
      sel = FieldState{i, i, {}};
    }
    selectedText_ = leaf->shared_from_this();
    selectingText_ = true;
    notify();
    return true;
  }
  if (oldSelection) {
    oldSelection->textSelection.reset();
    selectedText_.reset();
    notify();
  }
  if (!target || disabledAt(*target)) return target != nullptr;
  const Node& d = *target->desc;
  if (d.kind == NodeKind::TextField) {
    focusField(target);
    if (target->field) {
      int i = indexAtX(d.textBinding(), d.field.font, p.x - target->presented.frame.minX());
      target->field->cursor = target->field->anchor = i;
    }
    return true;
  }
  if (d.kind == NodeKind::Modified && d.modifier == ModifierKind::OnDrag) {
    dragNode_ = target->shared_from_this();
    dragStart_ = p;
    dragging_ = d.value <= 0;
    if (dragging_ && d.dragChanged) d.dragChanged(dragValue(p, p, *target));
    return true;
  }
  pressedNode_ = target->shared_from_this();
  if (d.kind == NodeKind::Button) {
    target->pressed = true;
    invalidate(target);
  }
  return true;
}

bool HostCore::mouseUp(Point p) {
  if (selectingText_) {
    selectingText_ = false;
    return true;
  }
  if (auto drag = dragNode_.lock()) {
    dragNode_.reset();
    bool was = dragging_;
    dragging_ = false;
    if (was && drag->desc->dragEnded) drag->desc->dragEnded(dragValue(dragStart_, p, *drag));
    return true;
  }
  LivePtr pressed = pressedNode_.lock();
  pressedNode_.reset();
  if (!pressed) return false;
  bool inside = isAncestor(pressed.get(), hitTest(p));
  if (pressed->desc->kind == NodeKind::Button) {
    pressed->pressed = false;
    invalidate(pressed.get());
    if (inside && pressed->desc->action) pressed->desc->action();
  } else if (inside && pressed->desc->callback) {
    pressed->desc->callback();
  }
  return true;
}

bool HostCore::scrollWheel(Point p, double dx, double dy) {
  for (LiveNode* x = hitTest(p); x; x = x->parent) {
    if (x->desc->kind == NodeKind::Scroll && x->scroll) {
      auto& s = *x->scroll;
      // A sideways view takes only horizontal motion; vertical motion goes to the view around it.
      if (x->desc->scroll.horizontal) {
        if (dx == 0) continue;
        dy = dx;
      }
      double maxOffset = std::max(0.0, s.contentHeight - s.visible);
      double next = std::clamp(s.offset - dy, 0.0, maxOffset);
      s.animation.reset();
      if (next == s.offset) return false;
      s.offset = next;
      anyDirty_ = true;
      notify();
      return true;
    }
  }
  return false;
}

bool HostCore::insertText(const std::string& s) {
  LivePtr f = focused_.lock();
  if (!f || !f->field || disabledAt(*f)) return false;
  auto& st = *f->field;
  QString v = qs(f->desc->textBinding());
  int lo = std::clamp(std::min(st.cursor, st.anchor), 0, int(v.size()));
  int hi = std::clamp(std::max(st.cursor, st.anchor), 0, int(v.size()));
  QString ins = qs(s);
  if (!f->desc->field.multiline) ins.remove(QChar('\n'));
  v = v.left(lo) + ins + v.mid(hi);
  st.cursor = st.anchor = lo + int(ins.size());
  st.preedit.clear();
  if (f->desc->textBinding.set) f->desc->textBinding.set(v.toStdString());
  anyDirty_ = true;
  notify();
  return true;
}

void HostCore::setPreedit(const std::string& s) {
  if (LivePtr f = focused_.lock(); f && f->field) {
    f->field->preedit = s;
    notify();
  }
}

bool HostCore::keyDown(const KeyEquivalent& k) {
  if (LivePtr f = focused_.lock(); f && f->field) {
    auto& st = *f->field;
    const Node& d = *f->desc;
    QString v = qs(d.textBinding());
    st.cursor = std::clamp(st.cursor, 0, int(v.size()));
    st.anchor = std::clamp(st.anchor, 0, int(v.size()));
    bool shift = has(k.modifiers, Modifiers::Shift);
    bool command = has(k.modifiers, Modifiers::Command) || has(k.modifiers, Modifiers::Control);
    int lo = std::min(st.cursor, st.anchor), hi = std::max(st.cursor, st.anchor);
    auto setText = [&](const QString& t, int cursor) {
      st.cursor = st.anchor = cursor;
      if (d.textBinding.set) d.textBinding.set(t.toStdString());
      anyDirty_ = true;
      notify();
    };
    auto move = [&](int to) {
      st.cursor = std::clamp(to, 0, int(v.size()));
      if (!shift) st.anchor = st.cursor;
      notify();
    };
    const std::string& key = k.key;
    if (key == "return") {
      if (d.field.multiline && !command) return insertText("\n");
      if (d.field.onSubmit) d.field.onSubmit();
      return true;
    }
    if (key == "delete") {
      if (lo != hi)
        setText(v.left(lo) + v.mid(hi), lo);
      else if (lo > 0)
        setText(v.left(lo - 1) + v.mid(lo), lo - 1);
      return true;
    }
    if (key == "forwardDelete") {
      if (lo != hi)
        setText(v.left(lo) + v.mid(hi), lo);
      else if (lo < v.size())
        setText(v.left(lo) + v.mid(lo + 1), lo);
      return true;
    }
    if (key == "left") {
      move(!shift && lo != hi ? lo : st.cursor - 1);
      return true;
    }
    if (key == "right") {
      move(!shift && lo != hi ? hi : st.cursor + 1);
      return true;
    }
    if (key == "home" || key == "up") {
      move(0);
      return true;
    }
    if (key == "end" || key == "down") {
      move(int(v.size()));
      return true;
    }
    if (command && key == "a") {
      st.anchor = 0;
      st.cursor = int(v.size());
      notify();
      return true;
    }
    if (command && (key == "c" || key == "x")) {
      if (lo != hi) {
        if (auto* cb = QGuiApplication::clipboard()) cb->setText(v.mid(lo, hi - lo));
        if (key == "x") setText(v.left(lo) + v.mid(hi), lo);
      }
      return true;
    }
    if (command && key == "v") {
      if (auto* cb = QGuiApplication::clipboard()) return insertText(cb->text().toStdString());
      return true;
    }
  }
  // Copying selected static text.
  bool command = has(k.modifiers, Modifiers::Command) || has(k.modifiers, Modifiers::Control);
  if (LivePtr sel = selectedText_.lock(); sel && sel->textSelection && command && k.key == "c") {
    int length = textLength(*sel);
    int lo = std::clamp(std::min(sel->textSelection->cursor, sel->textSelection->anchor), 0, length);
    int hi = std::clamp(std::max(sel->textSelection->cursor, sel->textSelection->anchor), 0, length);
    if (hi > lo) {
      if (auto* cb = QGuiApplication::clipboard()) cb->setText(qs(textNodeCopy(*sel, lo, hi)));
      return true;
    }
  }
  // Keyboard shortcuts of enabled buttons.
  if (!root_) return false;
  LiveNode* hit = nullptr;
  collect(*root_, [&](LiveNode& n) {
    if (hit || !n.isModifier(ModifierKind::KeyboardShortcut) || !(n.desc->key == k)) return;
    for (LiveNode* x = n.children.empty() ? nullptr : n.children[0].get(); x;
         x = x->children.empty() ? nullptr : x->children[0].get()) {
      if (x->desc->kind == NodeKind::Button) {
        if (!disabledAt(*x)) hit = x;
        return;
      }
    }
  });
  if (hit && hit->desc->action) {
    hit->desc->action();
    return true;
  }
  return false;
}

std::string HostCore::tooltipAt(Point p) const {
  for (LiveNode* x = hitTest(p); x; x = x->parent)
    if (x->isModifier(ModifierKind::Help)) return x->desc->string;
  return {};
}

std::optional<CursorShape> HostCore::cursorAt(Point p) const {
  for (LiveNode* x = hitTest(p); x; x = x->parent)
    if (x->isModifier(ModifierKind::Cursor)) return CursorShape(int(x->desc->value));
  return std::nullopt;
}

// Inspection -------------------------------------------------------------------------------------

namespace {

Element describe(const HostCore& h, LiveNode& n) {
  Element e;
  e.frame = n.presented.frame;
  double o = 1;
  for (const LiveNode* x = &n; x; x = x->parent) {
    o *= x->presented.fade;
    if (x->isModifier(ModifierKind::Opacity)) o *= x->presented.opacity;
  }
  e.enabled = !disabledAt(n);
  // The modifiers this node wraps belong to the view it names.
  AccessibilityTraits wrappedTraits = AccessibilityTraits::None;
  for (const LiveNode* x = &n; x; x = x->children.empty() ? nullptr : x->children[0].get()) {
    if (x->desc->kind == NodeKind::Button && disabledAt(*x)) e.enabled = false;
    if (x != &n && x->isModifier(ModifierKind::Opacity)) o *= x->presented.opacity;
    if (x != &n) o *= x->presented.fade;
    if (x != &n && x->isModifier(ModifierKind::AccessibilityValue) && e.accessibilityValue.empty())
      e.accessibilityValue = x->desc->string;
    if (x != &n && x->isModifier(ModifierKind::AccessibilityTraits))
      wrappedTraits = wrappedTraits | AccessibilityTraits(unsigned(x->desc->value));
    if (x->desc->kind != NodeKind::Modified) break;
  }
  e.opacity = o;
  const Node& d = *n.desc;
  static const char* kinds[] = {"empty",     "text",         "symbol",  "image",     "appIcon",
                                "spacer",    "shape",        "canvas",  "stack",     "group",
                                "scroll",    "scrollReader", "button",  "textField", "spinner",
                                "component", "timeline",     "modifier"};
  e.kind = kinds[int(d.kind)];
  if (d.kind == NodeKind::Text || d.kind == NodeKind::Symbol) e.text = d.string;
  if (d.kind == NodeKind::TextField) e.text = d.textBinding();
  if (const auto& sel = d.kind == NodeKind::TextField ? n.field : n.textSelection) {
    QString v = qs(e.text);
    int lo = std::clamp(std::min(sel->cursor, sel->anchor), 0, int(v.size()));
    int hi = std::clamp(std::max(sel->cursor, sel->anchor), 0, int(v.size()));
    e.selectionStart = lo;
    e.selectionLength = hi - lo;
    // What copying gives: an inline formula as its source.
    e.selectedText = d.kind == NodeKind::Text ? textNodeCopy(n, lo, hi) : v.mid(lo, hi - lo).toStdString();
  }
  e.focused = h.focusedField() == &n;
  // Modifiers wrapping this node (up the chain of single-content modifiers) describe it too.
  AccessibilityTraits extraTraits = AccessibilityTraits::None;
  for (const LiveNode* x = &n; x; x = x->parent) {
    if (x->desc->kind == NodeKind::Modified) {
      switch (x->desc->modifier) {
        case ModifierKind::Identity:
          if (e.identifier.empty()) e.identifier = x->desc->string;
          break;
        case ModifierKind::AccessibilityLabel:
          if (e.accessibilityLabel.empty()) {
            e.accessibilityLabel = x->desc->string;
            e.accessibilityTraits = AccessibilityTraits(unsigned(x->desc->value));
          }
          break;
        case ModifierKind::AccessibilityValue:
          if (e.accessibilityValue.empty()) e.accessibilityValue = x->desc->string;
          break;
        case ModifierKind::AccessibilityTraits:
          extraTraits = extraTraits | AccessibilityTraits(unsigned(x->desc->value));
          break;
        case ModifierKind::Help:
          if (e.tooltip.empty()) e.tooltip = x->desc->string;
          break;
        default:
          break;
      }
    }
    if (!x->parent || x->parent->desc->kind != NodeKind::Modified ||
        x->parent->children[0].get() != x)
      break;
  }
  e.accessibilityTraits = e.accessibilityTraits | extraTraits | wrappedTraits;
  e.handle = std::static_pointer_cast<void>(n.shared_from_this());
  return e;
}

std::optional<Element> findFirst(const HostCore& h,
                                 const std::function<bool(const LiveNode&)>& pred) {
  LivePtr root = h.root();
  if (!root) return std::nullopt;
  LiveNode* found = nullptr;
  collect(*root, [&](LiveNode& n) {
    if (!found && pred(n)) found = &n;
  });
  if (!found) return std::nullopt;
  return describe(h, *found);
}

}  // namespace

std::optional<Element> ViewHost::findByText(const std::string& s) const {
  return findFirst(*core_, [&](const LiveNode& n) {
    return (n.desc->kind == NodeKind::Text && n.desc->string == s) ||
           (n.desc->kind == NodeKind::TextField && n.desc->textBinding() == s);
  });
}

std::optional<Element> ViewHost::findByIdentifier(const std::string& id) const {
  return findFirst(*core_, [&](const LiveNode& n) {
    return n.isModifier(ModifierKind::Identity) && n.desc->string == id;
  });
}

std::optional<Element> ViewHost::findByAccessibilityLabel(const std::string& label) const {
  return findFirst(*core_, [&](const LiveNode& n) {
    return n.isModifier(ModifierKind::AccessibilityLabel) && n.desc->string == label;
  });
}

std::vector<Element> ViewHost::elements() const {
  std::vector<Element> out;
  if (LivePtr root = core_->root())
    collect(*root, [&](LiveNode& n) { out.push_back(describe(*core_, n)); });
  return out;
}

std::string ViewHost::dump() const {
  std::string out;
  std::function<void(const LiveNode&, int)> walk = [&](const LiveNode& n, int depth) {
    Element e = describe(*core_, const_cast<LiveNode&>(n));
    out += std::string(size_t(depth) * 2, ' ') + e.kind;
    if (n.desc->kind == NodeKind::Modified) out += "." + std::to_string(int(n.desc->modifier));
    if (!e.text.empty()) out += " \"" + e.text + "\"";
    char buf[96];
    std::snprintf(buf, sizeof buf, " [%.1f %.1f %.1f %.1f]\n", e.frame.x(), e.frame.y(),
                  e.frame.width(), e.frame.height());
    out += buf;
    for (auto& c : n.children) walk(*c, depth + 1);
  };
  if (LivePtr root = core_->root()) walk(*root, 0);
  return out;
}

void ViewHost::hover(const Element& e) {
  update();
  pointerMoved(e.center());
  update();
}

void ViewHost::press(const Element& e) {
  update();
  mouseDown(e.center());
  update();
}

void ViewHost::release(const Element& e) {
  mouseUp(e.center());
  update();
}

void ViewHost::click(const Element& e) {
  press(e);
  release(e);
}

void ViewHost::type(const Element& e, const std::string& s) {
  click(e);
  insertText(s);
  update();
}

}  // namespace kestro::ui
