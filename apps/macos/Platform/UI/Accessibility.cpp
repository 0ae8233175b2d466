// The view tree as accessibility clients (AT-SPI screen readers, through Qt) see it: the hosting
// window's interface has one child per button, text, field, labelled image and labelled group.

#include <QAccessible>
#include <QAccessibleInterface>
#include <QWindow>
#include <map>

#include "Platform/UI/QtBridge.h"

namespace kestro::ui {
namespace {

std::map<QWindow*, ViewHost*>& hosts() {
  static std::map<QWindow*, ViewHost*> m;
  return m;
}

// The first view under a chain of modifiers and wrappers: what a labelled view is.
const LiveNode* underlying(const LiveNode& n) {
  const LiveNode* x = &n;
  while (!x->children.empty() &&
         (x->desc->kind == NodeKind::Modified || x->desc->kind == NodeKind::Component ||
          x->desc->kind == NodeKind::Timeline || x->desc->kind == NodeKind::ScrollReader))
    x = x->children[0].get();
  return x;
}

bool isLabel(const LiveNode& n) {
  return n.isModifier(ModifierKind::AccessibilityLabel);
}

// The nodes below `n` that are elements of their own.
void gather(LiveNode& n, std::vector<LiveNode*>& out) {
  NodeKind k = n.desc->kind;
  if (isLabel(n) || k == NodeKind::Button || k == NodeKind::Text || k == NodeKind::TextField) {
    out.push_back(&n);
    return;
  }
  if (n.isModifier(ModifierKind::Popover)) {
    gather(*n.children[0], out);
    if (n.desc->presented() && n.children.size() > 1) gather(*n.children[1], out);
    return;
  }
  for (auto& c : n.children) gather(*c, out);
}

QAccessible::Role roleOf(const LiveNode& n) {
  if (n.isModifier(ModifierKind::AccessibilityLabel) &&
      has(AccessibilityTraits(unsigned(n.desc->value)), AccessibilityTraits::Image))
    return QAccessible::Graphic;
  switch (underlying(n)->desc->kind) {
    case NodeKind::Button:
      return QAccessible::Button;
    case NodeKind::Text:
      return QAccessible::StaticText;
    case NodeKind::TextField:
      return QAccessible::EditableText;
    case NodeKind::Image:
    case NodeKind::Symbol:
    case NodeKind::AppIcon:
      return QAccessible::Graphic;
    default:
      return QAccessible::Grouping;
  }
}

std::string joinedText(const LiveNode& n) {
  if (n.desc->kind == NodeKind::Text) return n.desc->string;
  std::string out;
  for (auto& c : n.children) {
    std::string t = joinedText(*c);
    if (t.empty()) continue;
    if (!out.empty()) out += " ";
    out += t;
  }
  return out;
}

// A modifier of this kind wrapping the node (up its chain of single-content modifiers).
const Node* wrapping(const LiveNode& n, ModifierKind kind) {
  for (const LiveNode* x = &n; x; x = x->parent) {
    if (x->isModifier(kind)) return x->desc.get();
    if (!x->parent || x->parent->desc->kind != NodeKind::Modified ||
        x->parent->children[0].get() != x)
      break;
  }
  for (const LiveNode* x = &n; x && x->desc->kind == NodeKind::Modified;
       x = x->children.empty() ? nullptr : x->children[0].get())
    if (x->isModifier(kind)) return x->desc.get();
  return nullptr;
}

class WindowInterface;

class NodeInterface : public QAccessibleInterface, public QAccessibleActionInterface {
 public:
  NodeInterface(WindowInterface* window, std::shared_ptr<bool> windowAlive, LiveNode& node,
                QAccessibleInterface* parent)
      : window_(window),
        alive_(std::move(windowAlive)),
        node_(node.shared_from_this()),
        parent_(parent) {}

  LiveNode* node() const { return node_.lock().get(); }
  bool isValid() const override { return *alive_ && !node_.expired(); }
  QObject* object() const override { return nullptr; }
  QWindow* window() const override;
  QAccessibleInterface* parent() const override { return parent_; }
  QAccessibleInterface* child(int index) const override;
  int childCount() const override { return int(children().size()); }
  int indexOfChild(const QAccessibleInterface* child) const override;
  QAccessibleInterface* childAt(int x, int y) const override;
  QAccessibleInterface* focusChild() const override { return nullptr; }

  QString text(QAccessible::Text t) const override {
    LiveNode* n = node();
    if (!n) return {};
    const LiveNode* u = underlying(*n);
    switch (t) {
      case QAccessible::Name: {
        if (const Node* l = wrapping(*n, ModifierKind::AccessibilityLabel)) return qs(l->string);
        if (u->desc->kind == NodeKind::TextField) return qs(u->desc->string);  // the placeholder
        return qs(joinedText(*u));
      }
      case QAccessible::Value:
        if (const Node* v = wrapping(*n, ModifierKind::AccessibilityValue)) return qs(v->string);
        if (u->desc->kind == NodeKind::TextField) return qs(u->desc->textBinding());
        return {};
      case QAccessible::Description:
        if (const Node* h = wrapping(*n, ModifierKind::Help)) return qs(h->string);
        return {};
      default:
        return {};
    }
  }
  void setText(QAccessible::Text, const QString&) override {}
  QRect rect() const override;
  QAccessible::Role role() const override {
    LiveNode* n = node();
    return n ? roleOf(*n) : QAccessible::NoRole;
  }
  QAccessible::State state() const override;
  void* interface_cast(QAccessible::InterfaceType t) override {
    if (t == QAccessible::ActionInterface && role() == QAccessible::Button)
      return static_cast<QAccessibleActionInterface*>(this);
    return nullptr;
  }

  QStringList actionNames() const override { return {pressAction()}; }
  QString localizedActionDescription(const QString&) const override { return {}; }
  void doAction(const QString& name) override;
  QStringList keyBindingsForAction(const QString&) const override { return {}; }

 private:
  std::vector<LiveNode*> children() const {
    std::vector<LiveNode*> out;
    LiveNode* n = node();
    if (!n || roleOf(*n) != QAccessible::Grouping) return out;
    if (n->isModifier(ModifierKind::AccessibilityLabel) && n->desc->flag) return out;
    const LiveNode* u = underlying(*n);
    for (auto& c : u->children) gather(*c, out);
    return out;
  }
  WindowInterface* window_;
  std::shared_ptr<bool> alive_;
  std::weak_ptr<LiveNode> node_;
  QAccessibleInterface* parent_;
};

class WindowInterface : public QAccessibleInterface {
 public:
  explicit WindowInterface(QWindow* w) : window_(w) {}
  ~WindowInterface() override {
    *alive_ = false;
    for (auto& [node, entry] : cache_) QAccessible::deleteAccessibleInterface(entry.second);
  }

  ViewHost* host() const {
    auto it = hosts().find(window_);
    return it == hosts().end() ? nullptr : it->second;
  }
  // One lasting interface per live node (clients keep them and ask again).
  QAccessibleInterface* interfaceFor(LiveNode& n, QAccessibleInterface* parent) {
    auto it = cache_.find(&n);
    if (it != cache_.end()) {
      if (it->second.first.lock().get() == &n)
        return QAccessible::accessibleInterface(it->second.second);
      QAccessible::deleteAccessibleInterface(it->second.second);
      cache_.erase(it);
    }
    auto* iface = new NodeInterface(this, alive_, n, parent);
    QAccessible::Id id = QAccessible::registerAccessibleInterface(iface);
    cache_[&n] = {n.shared_from_this(), id};
    return iface;
  }
  std::vector<LiveNode*> elements() const {
    std::vector<LiveNode*> out;
    if (ViewHost* h = host())
      if (LivePtr root = h->core().root()) gather(*root, out);
    return out;
  }

  bool isValid() const override { return host() != nullptr; }
  QObject* object() const override { return window_; }
  QWindow* window() const override { return window_; }
  QAccessibleInterface* parent() const override {
    return QAccessible::queryAccessibleInterface(qApp);
  }
  QAccessibleInterface* child(int index) const override {
    auto all = elements();
    if (index < 0 || index >= int(all.size())) return nullptr;
    return const_cast<WindowInterface*>(this)->interfaceFor(*all[size_t(index)],
                                                            const_cast<WindowInterface*>(this));
  }
  int childCount() const override { return int(elements().size()); }
  int indexOfChild(const QAccessibleInterface* child) const override {
    auto* ni = dynamic_cast<const NodeInterface*>(child);
    if (!ni) return -1;
    auto all = elements();
    for (size_t i = 0; i < all.size(); ++i)
      if (all[i] == ni->node()) return int(i);
    return -1;
  }
  QAccessibleInterface* childAt(int x, int y) const override {
    for (int i = 0; i < childCount(); ++i)
      if (QAccessibleInterface* c = child(i); c && c->rect().contains(x, y)) return c;
    return nullptr;
  }
  QAccessibleInterface* focusChild() const override {
    for (int i = 0; i < childCount(); ++i)
      if (QAccessibleInterface* c = child(i); c && c->state().focused) return c;
    return nullptr;
  }
  QString text(QAccessible::Text t) const override {
    return t == QAccessible::Name ? window_->title() : QString();
  }
  void setText(QAccessible::Text, const QString&) override {}
  QRect rect() const override { return window_->geometry(); }
  QAccessible::Role role() const override { return QAccessible::Window; }
  QAccessible::State state() const override {
    QAccessible::State s;
    s.active = window_->isActive();
    s.invisible = !window_->isVisible();
    return s;
  }

  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);

 private:
  QWindow* window_;
  std::map<const LiveNode*, std::pair<std::weak_ptr<LiveNode>, QAccessible::Id>> cache_;
};

QWindow* NodeInterface::window() const {
  return *alive_ ? window_->window() : nullptr;
}

QAccessibleInterface* NodeInterface::child(int index) const {
  auto all = children();
  if (index < 0 || index >= int(all.size()) || !*alive_) return nullptr;
  return window_->interfaceFor(*all[size_t(index)], const_cast<NodeInterface*>(this));
}

int NodeInterface::indexOfChild(const QAccessibleInterface* child) const {
  auto* ni = dynamic_cast<const NodeInterface*>(child);
  if (!ni) return -1;
  auto all = children();
  for (size_t i = 0; i < all.size(); ++i)
    if (all[i] == ni->node()) return int(i);
  return -1;
}

QAccessibleInterface* NodeInterface::childAt(int x, int y) const {
  for (int i = 0; i < childCount(); ++i)
    if (QAccessibleInterface* c = child(i); c && c->rect().contains(x, y)) return c;
  return nullptr;
}

QRect NodeInterface::rect() const {
  LiveNode* n = node();
  if (!n || !*alive_) return {};
  Rect f = n->presented.frame;
  QPoint origin = window_->window()->mapToGlobal(QPoint(0, 0));
  return QRectF(f.minX() + origin.x(), f.minY() + origin.y(), f.width(), f.height())
      .toAlignedRect();
}

QAccessible::State NodeInterface::state() const {
  QAccessible::State s;
  LiveNode* n = node();
  if (!n || !*alive_) {
    s.invalid = true;
    return s;
  }
  const LiveNode* u = underlying(*n);
  s.disabled = envGet<bool>(u->env, env::disabled, false);
  if (u->desc->kind == NodeKind::TextField || u->desc->kind == NodeKind::Button) s.focusable = true;
  if (ViewHost* h = window_->host()) s.focused = h->core().focusedField() == u;
  if (u->desc->kind == NodeKind::Button) s.pressed = u->pressed;
  return s;
}

void NodeInterface::doAction(const QString& name) {
  LiveNode* n = node();
  if (!n || !*alive_ || name != pressAction()) return;
  const LiveNode* u = underlying(*n);
  if (u->desc->kind != NodeKind::Button || envGet<bool>(u->env, env::disabled, false)) return;
  if (auto action = u->desc->action) action();
}

QAccessibleInterface* factory(const QString&, QObject* object) {
  auto* w = qobject_cast<QWindow*>(object);
  if (!w || !hosts().count(w)) return nullptr;
  return new WindowInterface(w);
}

}  // namespace

void registerAccessibleHost(QWindow* window, ViewHost* host) {
  static bool installed = false;
  if (!installed) {
    installed = true;
    QAccessible::installFactory(factory);
  }
  hosts()[window] = host;
}

void unregisterAccessibleHost(QWindow* window) {
  hosts().erase(window);
}

}  // namespace kestro::ui
