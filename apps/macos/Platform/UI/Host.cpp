#include "Platform/UI/Host.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "Platform/Foundation/Scheduler.h"
#include "Platform/UI/LiveTree.h"

namespace kestro::ui {

double systemReferenceTime() {
  using namespace std::chrono;
  double unix = duration<double>(system_clock::now().time_since_epoch()).count();
  return unix - 978307200.0;
}

const std::any* envLookup(const EnvPtr& env, const std::string& key) {
  for (const Env* e = env.get(); e; e = e->parent.get())
    if (!e->key.empty() && e->key == key) return &e->value;
  return nullptr;
}

EnvPtr envWith(EnvPtr parent, std::string key, std::any value) {
  auto e = std::make_shared<Env>();
  e->parent = std::move(parent);
  e->key = std::move(key);
  e->value = std::move(value);
  return e;
}

LiveNode::~LiveNode() {
  for (auto& [k, cancel] : subscriptions)
    if (cancel) cancel();
  if (taskCancelled) *taskCancelled = true;
}

ViewHost::Options hostOptions(kestro::Scheduler& scheduler) {
  using namespace std::chrono;
  double steady = duration<double>(scheduler.now().time_since_epoch()).count();
  double offset = systemReferenceTime() - steady;
  ViewHost::Options o;
  o.clock = [&scheduler, offset] {
    return duration<double>(scheduler.now().time_since_epoch()).count() + offset;
  };
  o.post = [&scheduler](std::function<void()> f) { scheduler.async(std::move(f)); };
  return o;
}

// Scope -------------------------------------------------------------------------------------------

std::shared_ptr<void>& Scope::nextSlot() {
  if (node_->stateSlots.size() <= nextSlot_) node_->stateSlots.resize(nextSlot_ + 1);
  return node_->stateSlots[nextSlot_++];
}

const std::any* Scope::environmentValue(const std::string& key) const {
  return envLookup(node_->env, key);
}

std::shared_ptr<void> Scope::environmentObjectErased(std::type_index t) const {
  for (const Env* e = node_->env.get(); e; e = e->parent.get())
    if (e->object && e->type == t) return e->object;
  return nullptr;
}

std::function<void()> Scope::invalidator() const {
  std::weak_ptr<LiveNode> weak = node_->shared_from_this();
  std::weak_ptr<bool> alive = host_->alive_;
  HostCore* host = host_;
  return [weak, alive, host] {
    if (alive.expired()) return;
    if (auto n = weak.lock()) host->invalidate(n.get());
  };
}

void Scope::observe(const void* key,
                    const std::function<std::function<void()>(std::function<void()>)>& subscribe) {
  if (node_->subscriptions.count(key)) return;
  node_->subscriptions[key] = subscribe(invalidator());
}

double Scope::now() const {
  return host_->now();
}
std::function<double()> Scope::clock() const {
  std::weak_ptr<bool> alive = host_->alive_;
  HostCore* host = host_;
  return [alive, host] { return alive.expired() ? systemReferenceTime() : host->now(); };
}
void Scope::async(std::function<void()> f) const {
  host_->post(std::move(f));
}

void ScrollProxy::scrollTo(const std::string& id, UnitPoint anchor,
                           std::optional<Animation> animation) const {
  if (!target_ || !target_->host) return;
  if (auto s = target_->scroll.lock()) target_->host->scrollTo(*s, id, anchor, animation);
}

// Evaluation --------------------------------------------------------------------------------------

namespace {

std::optional<std::string> explicitIdentity(const View& v) {
  for (const Node* n = v.node().get(); n && n->kind == NodeKind::Modified;
       n = n->content().node().get())
    if (n->modifier == ModifierKind::Identity) return n->string;
  return std::nullopt;
}

bool compatible(const Node& a, const Node& b) {
  if (a.kind != b.kind) return false;
  switch (a.kind) {
    case NodeKind::Component:
      return a.string == b.string;
    case NodeKind::Modified:
      return a.modifier == b.modifier;
    case NodeKind::Stack:
      return a.stack == b.stack && bool(a.lazyRow) == bool(b.lazyRow);
    default:
      return true;
  }
}

void flatten(const std::vector<View>& views, const std::string& prefix,
             std::vector<std::pair<View, std::string>>& out) {
  for (size_t i = 0; i < views.size(); ++i) {
    const View& v = views[i];
    if (v.node()->kind == NodeKind::Group) {
      flatten(v.node()->children, prefix + "g" + std::to_string(i) + "/", out);
      continue;
    }
    auto id = explicitIdentity(v);
    out.emplace_back(v, id ? "id:" + *id : prefix + "#" + std::to_string(i));
  }
}

void forEachNode(LiveNode& n, const std::function<void(LiveNode&)>& f) {
  f(n);
  for (auto& c : n.children) forEachNode(*c, f);
}

bool isIdentityKey(const std::string& key) {
  return key.rfind("id:", 0) == 0;
}

// The transition the successor carries where the removed view carried its own, when both are
// the same view down to it (they differ only in identity); else none.
std::optional<Transition> successorTransition(const LiveNode& removed, const LiveNode& successor) {
  const LiveNode* a = &removed;
  const LiveNode* b = &successor;
  while (a && b && compatible(*a->desc, *b->desc)) {
    if (a->transition) return b->transition;
    if (a->desc->kind != NodeKind::Modified && a->desc->kind != NodeKind::Component) break;
    a = a->children.empty() ? nullptr : a->children[0].get();
    b = b->children.empty() ? nullptr : b->children[0].get();
  }
  return std::nullopt;
}

}  // namespace

HostCore::HostCore(std::function<View()> root, ViewHost::Options options)
    : rootFn_(std::move(root)), clock_(std::move(options.clock)), post_(std::move(options.post)) {
  if (!clock_) clock_ = systemReferenceTime;
}

HostCore::~HostCore() {
  *alive_ = false;
  alive_.reset();
}

void HostCore::notify() {
  // Whatever asked for the update may have changed anything on screen.
  layoutStale_ = true;
  damageAll_ = true;
  if (needsUpdateHandler && !updating) needsUpdateHandler();
}

void HostCore::invalidateRoot() {
  rootDirty_ = true;
  if (auto a = currentTransactionAnimation()) pendingTransaction_ = a;
  notify();
}

void HostCore::invalidate(LiveNode* n) {
  n->dirty = true;
  anyDirty_ = true;
  if (auto a = currentTransactionAnimation()) pendingTransaction_ = a;
  notify();
}

void HostCore::post(std::function<void()> f) {
  if (post_) {
    std::weak_ptr<bool> alive = alive_;
    post_([alive, f = std::move(f)] {
      if (!alive.expired()) f();
    });
    return;
  }
  posted_.push_back(std::move(f));
  notify();
}

LivePtr HostCore::resolve(LivePtr n, const View& v, LiveNode* parent, const EnvPtr& env,
                          const std::string& key) {
  const auto& desc = v.node();
  if (!n || !compatible(*n->desc, *desc)) {
    n = std::make_shared<LiveNode>();
    n->inserted = true;
  }
  n->desc = desc;
  n->parent = parent;
  n->key = key;
  n->env = env;
  const Node& d = *desc;
  auto resolveOnly = [&](const View& child, const EnvPtr& childEnv) {
    LivePtr old = n->children.empty() ? nullptr : n->children[0];
    LivePtr fresh = resolve(old, child, n.get(), childEnv, "0");
    if (old && old != fresh) removeNode(*n, old);
    n->children.assign(1, fresh);
  };

  switch (d.kind) {
    case NodeKind::Component: {
      n->dirty = false;
      Scope scope(this, n.get());
      View body = d.body(scope);
      resolveOnly(body, env);
      break;
    }
    case NodeKind::Timeline:
      n->lastTimelineUpdate = now();
      resolveOnly(d.timelineBody(n->lastTimelineUpdate), env);
      break;
    case NodeKind::ScrollReader: {
      if (!n->proxyTarget) {
        n->proxyTarget = std::make_shared<ScrollProxy::Target>();
        n->proxyTarget->host = this;
      }
      EnvPtr childEnv = envWith(env, env::scrollTarget, n->proxyTarget);
      resolveOnly(d.readerBody(ScrollProxy(n->proxyTarget)), childEnv);
      break;
    }
    case NodeKind::Button: {
      n->dirty = false;
      auto style = envGet<ButtonStyle>(env, env::buttonStyle, nullptr);
      View label =
          style ? style(d.content(), n->pressed) : plainButtonStyleLabel(d.content(), n->pressed);
      resolveOnly(label, env);
      break;
    }
    case NodeKind::Stack:
      if (d.lazyRow) {
        // Rows are built during layout, once it knows which are visible.
        if (!n->lazy) n->lazy.emplace();
        n->lazy->stale = true;
        break;
      }
      resolveChildren(*n, d.children, envWith(env, env::stackAxis, d.stack));
      break;
    case NodeKind::Group:
      resolveChildren(*n, d.children, env);
      break;
    case NodeKind::Scroll: {
      if (!n->scroll) n->scroll.emplace();
      if (auto t = envGet<std::shared_ptr<ScrollProxy::Target>>(env, env::scrollTarget, nullptr))
        t->scroll = n;
      resolveOnly(d.content(), envWith(env, env::stackAxis, std::any()));
      break;
    }
    case NodeKind::TextField:
      if (!n->field) n->field.emplace();
      n->children.clear();
      break;
    case NodeKind::Modified: {
      EnvPtr childEnv = env;
      switch (d.modifier) {
        case ModifierKind::Font:
          childEnv = envWith(env, env::font, d.font);
          break;
        case ModifierKind::Foreground:
          childEnv = envWith(env, env::foreground, d.paint);
          break;
        case ModifierKind::LineLimit:
          childEnv = envWith(env, env::lineLimit, d.lineLimit);
          break;
        case ModifierKind::Truncation:
          childEnv = envWith(env, env::truncation, d.truncation);
          break;
        case ModifierKind::LineSpacing:
          childEnv = envWith(env, env::lineSpacing, d.value);
          break;
        case ModifierKind::TextAlign:
          childEnv = envWith(env, env::textAlign, d.textAlign);
          break;
        case ModifierKind::TextSelection:
          childEnv = envWith(env, env::selection, d.flag);
          break;
        case ModifierKind::ButtonStyle:
          childEnv = envWith(env, env::buttonStyle, d.buttonStyle);
          break;
        case ModifierKind::Disabled:
          childEnv = envWith(env, env::disabled, d.flag || envGet<bool>(env, env::disabled, false));
          break;
        case ModifierKind::Environment:
          childEnv = envWith(env, d.envKey, d.envValue);
          break;
        case ModifierKind::EnvironmentObject: {
          auto e = std::make_shared<Env>();
          e->parent = env;
          e->type = d.envType;
          e->object = d.envObject;
          childEnv = e;
          break;
        }
        case ModifierKind::OnChange:
        case ModifierKind::Animation:
        case ModifierKind::Task:
          if (n->inserted && !n->lastValue.hasValue()) {
            n->lastValue = d.keyValue;
            n->valueChangedThisUpdate = false;
          } else if (!(n->lastValue == d.keyValue)) {
            n->previousValue = n->lastValue;
            n->lastValue = d.keyValue;
            n->valueChangedThisUpdate = true;
          }
          break;
        case ModifierKind::Transition:
          n->transition = d.transition;
          break;
        default:
          break;
      }
      // Layout-neutral modifiers keep the content's stack axis; backgrounds and overlays don't.
      std::vector<LivePtr> old = n->children;
      std::vector<LivePtr> fresh;
      for (size_t i = 0; i < d.children.size(); ++i) {
        LivePtr o = i < old.size() ? old[i] : nullptr;
        EnvPtr e = i == 0 ? childEnv : envWith(childEnv, env::stackAxis, std::any());
        LivePtr c = resolve(o, d.children[i], n.get(), e, std::to_string(i));
        if (o && o != c) removeNode(*n, o);
        fresh.push_back(c);
      }
      for (size_t i = d.children.size(); i < old.size(); ++i) removeNode(*n, old[i]);
      n->children = std::move(fresh);
      break;
    }
    default:
      n->children.clear();
      break;
  }
  return n;
}

void HostCore::resolveChildren(LiveNode& n, const std::vector<View>& views, const EnvPtr& env) {
  std::vector<std::pair<View, std::string>> flat;
  flatten(views, "", flat);
  std::map<std::string, LivePtr> old;
  for (auto& c : n.children) old[c->key] = c;
  const std::vector<LivePtr> previous = n.children;
  std::vector<LivePtr> fresh;
  fresh.reserve(flat.size());
  for (auto& [view, key] : flat) {
    LivePtr existing;
    if (auto it = old.find(key); it != old.end()) {
      existing = it->second;
      old.erase(it);
    }
    LivePtr c = resolve(existing, view, &n, env, key);
    if (existing && existing != c) removeNode(n, existing);
    fresh.push_back(c);
  }
  for (auto& [key, c] : old) {
    // A view whose identity changed is followed by the new identity in its place: this render's
    // description of the place says how views leave it.
    size_t at = size_t(std::find(previous.begin(), previous.end(), c) - previous.begin());
    const LiveNode* successor = nullptr;
    if (at < fresh.size() && fresh[at]->inserted && isIdentityKey(c->key) &&
        isIdentityKey(fresh[at]->key))
      successor = fresh[at].get();
    removeNode(n, c, successor);
  }
  n.children = std::move(fresh);
}

void HostCore::removeNode(LiveNode& parent, LivePtr old, const LiveNode* successor) {
  // Read now, before the old subtree's own description is all that is left of it.
  std::optional<Transition> removal = successor ? successorTransition(*old, *successor) : std::nullopt;
  forEachNode(*old, [](LiveNode& x) {
    if (x.isModifier(ModifierKind::OnDisappear) && x.appeared && x.desc->callback)
      x.desc->callback();
    if (x.taskCancelled) *x.taskCancelled = true;
    for (auto& [k, cancel] : x.subscriptions)
      if (cancel) cancel();
    x.subscriptions.clear();
  });
  if (focused_.lock() == old) focused_.reset();
  old->removing = true;
  old->parent = &parent;
  // Kept until the animation pass decides whether it fades out.
  parent.ghosts.push_back({old, {}, false, std::move(removal)});
}

void HostCore::reevaluateDirty(LiveNode& n) {
  bool again = n.dirty || (n.desc->kind == NodeKind::Timeline && !n.desc->paused &&
                           !(now() - n.lastTimelineUpdate < n.desc->minimumInterval));
  if (again) {
    LivePtr self = n.shared_from_this();
    resolve(self, View(n.desc), n.parent, n.env, n.key);
    n.dirty = false;
    return;
  }
  for (auto& c : n.children) reevaluateDirty(*c);
}

void HostCore::runLifecycle(LiveNode& n, bool) {
  const Node& d = *n.desc;
  if (d.kind == NodeKind::Modified) {
    switch (d.modifier) {
      case ModifierKind::OnAppear:
        if (!n.appeared && d.callback) d.callback();
        break;
      case ModifierKind::OnChange:
        if (n.valueChangedThisUpdate && d.onChange) d.onChange(n.previousValue, n.lastValue);
        break;
      case ModifierKind::Task:
        if ((!n.appeared || n.valueChangedThisUpdate) && d.task) {
          if (n.taskCancelled) *n.taskCancelled = true;
          n.taskCancelled = std::make_shared<bool>(false);
          d.task(n.taskCancelled);
        }
        break;
      default:
        break;
    }
  }
  n.appeared = true;
  for (auto& c : std::vector<LivePtr>(n.children)) runLifecycle(*c, true);
}

bool HostCore::needsUpdate() const {
  return rootDirty_ || anyDirty_ || !posted_.empty() || animating();
}

bool HostCore::animating() const {
  if (!root_) return false;
  bool any = false;
  std::function<void(const LiveNode&)> walk = [&](const LiveNode& n) {
    if (any) return;
    if (n.animator || !n.ghosts.empty() ||
        (n.desc->kind == NodeKind::Timeline && !n.desc->paused) ||
        (n.scroll && n.scroll->animation) || n.desc->kind == NodeKind::Spinner) {
      any = true;
      return;
    }
    for (auto& c : n.children) walk(*c);
  };
  walk(*root_);
  return any;
}

void HostCore::update() {
  updating = true;
  if (root_) tick(*root_, now());
  const bool clockOnly = root_ && !firstUpdate_ && !layoutStale_ && !rootDirty_ && !anyDirty_ &&
                         posted_.empty();
  if (!clockOnly || !updateTimelinesInPlace()) layOut();
  tick(*root_, now());
  updating = false;
  // A pointer that rests while the views change under it still enters and leaves them.
  if (pointer_) pointerMoved(*pointer_);
}

void HostCore::layOut() {
  damageAll_ = true;
  for (int round = 0; round < 8; ++round) {
    auto posted = std::move(posted_);
    posted_.clear();
    for (auto& f : posted) f();
    bool work = rootDirty_ || anyDirty_ || firstUpdate_ || round == 0;
    if (!work) break;
    anyDirty_ = false;
    layoutStale_ = false;
    ++layoutPasses_;
    std::optional<Animation> transaction = pendingTransaction_;
    pendingTransaction_.reset();
    if (rootDirty_ || !root_) {
      rootDirty_ = false;
      LivePtr old = root_;
      root_ = resolve(root_, rootFn_(), nullptr, nullptr, "root");
    } else {
      reevaluateDirty(*root_);
    }
    forEachNode(*root_, [](LiveNode& x) { x.cache.clear(); });
    popovers_.clear();
    // The root takes the size it asks for, centred in the host like a window's content.
    Size rootSize = sizeThatFits(*root_, ProposedSize::of(size_));
    rootSize = {std::isfinite(rootSize.width) ? rootSize.width : size_.width,
                std::isfinite(rootSize.height) ? rootSize.height : size_.height};
    place(*root_, {aligned(rootSize, {{0, 0}, size_}, Alignment::center()), rootSize},
          ProposedSize::of(size_));
    auto callbacks = std::move(afterLayout_);
    afterLayout_.clear();
    computeTargets(*root_);
    if (firstUpdate_) transaction.reset();
    animate(*root_, transaction, 1);
    forEachNode(*root_, [](LiveNode& x) { x.inserted = false; });
    firstUpdate_ = false;
    runLifecycle(*root_, true);
    for (auto& cb : callbacks) cb();
    syncFocus();
    forEachNode(*root_, [](LiveNode& x) { x.valueChangedThisUpdate = false; });
    if (!rootDirty_ && !anyDirty_ && posted_.empty()) break;
  }
}

namespace {

bool timelineDue(const LiveNode& n, double t) {
  return n.desc->kind == NodeKind::Timeline && !n.desc->paused &&
         !(t - n.lastTimelineUpdate < n.desc->minimumInterval);
}

// Timelines due at t (not those inside them, evaluated with them) and spinners.
void collectClockDriven(LiveNode& n, double t, std::vector<LiveNode*>& timelines,
                        std::vector<LiveNode*>& spinners) {
  if (timelineDue(n, t)) {
    timelines.push_back(&n);
    return;
  }
  if (n.desc->kind == NodeKind::Spinner) spinners.push_back(&n);
  for (auto& c : n.children) collectClockDriven(*c, t, timelines, spinners);
}

// Effects that move or turn what a subtree paints away from its frames.
bool movesPainting(const LiveNode& n) {
  const Presented& p = n.presented;
  return n.removing || p.transitionScale != 1 || p.transitionOffset.width != 0 ||
         p.transitionOffset.height != 0 || n.isModifier(ModifierKind::Scale) ||
         n.isModifier(ModifierKind::Rotation);
}

// What a change within `area` of a shadowed or blurred subtree changes around it: the blur's
// reach (as far as the effect draws past its content), and the shadow's copy at its offset.
Rect spread(const LiveNode& effect, Rect area) {
  const Node& d = *effect.desc;
  const double margin = d.value * 2 + 2;
  Rect blurred = area.insetBy(-margin, -margin);
  if (effect.isModifier(ModifierKind::Blur)) return blurred;
  return area.united(blurred.translated(d.x, d.y));
}

bool spreadsPainting(const LiveNode& n) {
  return n.isModifier(ModifierKind::Shadow) || n.isModifier(ModifierKind::Blur);
}

// The area a subtree paints: its frames with room for antialiasing and glyphs that reach a
// little past them; none when an effect inside it paints elsewhere.
std::optional<Rect> paintedArea(const LiveNode& n) {
  if (movesPainting(n)) return std::nullopt;
  constexpr double kInk = 8;
  Rect area = n.presented.frame.insetBy(-kInk, -kInk);
  for (const auto& c : n.children) {
    auto a = paintedArea(*c);
    if (!a) return std::nullopt;
    area = area.united(*a);
  }
  for (const auto& g : n.ghosts) {
    auto a = paintedArea(*g.node);
    if (!a) return std::nullopt;
    area = area.united(*a);
  }
  return spreadsPainting(n) ? spread(n, area) : area;
}

}  // namespace

void HostCore::damageSubtree(const LiveNode& n, std::optional<Rect> before) {
  if (damageAll_) return;
  std::optional<Rect> area = paintedArea(n);
  if (area && before) area = area->united(*before);
  for (const LiveNode* x = n.parent; x && area; x = x->parent) {
    if (movesPainting(*x))
      area.reset();
    else if (spreadsPainting(*x))
      area = spread(*x, *area);
  }
  if (!area) {
    damageAll_ = true;
    return;
  }
  damage_.push_back(*area);
}

bool HostCore::updateTimelinesInPlace() {
  const double t = now();
  std::vector<LiveNode*> timelines, spinners;
  collectClockDriven(*root_, t, timelines, spinners);
  for (LiveNode* s : spinners) damageSubtree(*s);
  for (LiveNode* n : timelines)
    if (holdsOuterLayoutState(*n)) return false;
  for (LiveNode* n : timelines) {
    std::optional<Rect> before = paintedArea(*n);
    const LiveNode::SizeCache sizes = n->cache;
    const double baseline = firstBaseline(*n);
    resolve(n->shared_from_this(), View(n->desc), n->parent, n->env, n->key);
    if (!relayoutInPlace(*n, sizes, baseline)) return false;
    computeTargets(*n);
    animate(*n, std::nullopt, 1);
    forEachNode(*n, [](LiveNode& x) { x.inserted = false; });
    if (before)
      damageSubtree(*n, before);
    else
      damageAll_ = true;
  }
  auto callbacks = std::move(afterLayout_);
  afterLayout_.clear();
  for (LiveNode* n : timelines) runLifecycle(*n, true);
  for (auto& cb : callbacks) cb();
  if (!timelines.empty()) syncFocus();
  for (LiveNode* n : timelines)
    forEachNode(*n, [](LiveNode& x) { x.valueChangedThisUpdate = false; });
  // What the new views' appearance started is evaluated and laid out as usual.
  return !rootDirty_ && !anyDirty_ && posted_.empty();
}

Damage HostCore::takeDamage() {
  Damage d;
  d.whole = damageAll_;
  if (!d.whole) d.rects = std::move(damage_);
  damage_.clear();
  damageAll_ = false;
  return d;
}

void HostCore::syncFocus() {
  // A field's focus binding is the source of truth when it has one.
  LivePtr current = focused_.lock();
  if (current && current->desc->field.focused.get && !current->desc->field.focused.get())
    focused_.reset();
  forEachNode(*root_, [&](LiveNode& x) {
    if (x.desc->kind == NodeKind::TextField && x.desc->field.focused.get &&
        x.desc->field.focused.get() && focused_.lock().get() != &x)
      focused_ = x.shared_from_this();
  });
}

// Animation
// ----------------------------------------------------------------------------------------

namespace {

double lerp(double a, double b, double t) {
  return a + (b - a) * t;
}

Presented interpolate(const Presented& a, const Presented& b, double t) {
  Presented p = b;
  p.frame = {lerp(a.frame.x(), b.frame.x(), t), lerp(a.frame.y(), b.frame.y(), t),
             lerp(a.frame.width(), b.frame.width(), t),
             lerp(a.frame.height(), b.frame.height(), t)};
  p.opacity = lerp(a.opacity, b.opacity, t);
  p.scaleX = lerp(a.scaleX, b.scaleX, t);
  p.scaleY = lerp(a.scaleY, b.scaleY, t);
  p.rotation = lerp(a.rotation, b.rotation, t);
  p.fade = lerp(a.fade, b.fade, t);
  p.transitionScale = lerp(a.transitionScale, b.transitionScale, t);
  p.transitionOffset = {lerp(a.transitionOffset.width, b.transitionOffset.width, t),
                        lerp(a.transitionOffset.height, b.transitionOffset.height, t)};
  if (a.shapeData.size() == b.shapeData.size())
    for (size_t i = 0; i < p.shapeData.size(); ++i)
      p.shapeData[i] = lerp(a.shapeData[i], b.shapeData[i], t);
  if (a.paint.kind == Paint::Kind::Solid && b.paint.kind == Paint::Kind::Solid)
    p.paint.color = a.paint.color.interpolated(b.paint.color, t);
  return p;
}

// An animator's value at time t, with the motion it replaced mixed in while the blend lasts.
Presented valueAt(const Animator& a, double t) {
  double e = t - a.start;
  Presented own =
      a.animation.isFinished(e) ? a.to : interpolate(a.from, a.to, a.animation.progress(e));
  double blend = a.animation.blendDuration;
  if (!a.blendFrom || e >= blend) return own;
  // Both motions start at the same value, so the mix keeps the old motion's velocity at the switch.
  return interpolate(valueAt(*a.blendFrom, t), own, std::max(0.0, e) / blend);
}

bool animatorFinished(const Animator& a, double t) {
  double e = t - a.start;
  return a.animation.isFinished(e) && (!a.blendFrom || e >= a.animation.blendDuration);
}

void applyEffect(Presented& p, const TransitionEffect& e, LiveNode& n) {
  p.fade = e.opacity;
  p.transitionScale = e.scale;
  p.transitionOffset = {e.offset.width + e.sizeFraction.width * n.frame.width(),
                        e.offset.height + e.sizeFraction.height * n.frame.height()};
  n.transitionAnchor = e.anchor;
}

// The transition of an inserted or removed subtree: the first transition modifier down its
// chain of modifiers, else a fade.
Transition transitionOf(const LiveNode& n) {
  for (const LiveNode* x = &n; x; x = x->children.empty() ? nullptr : x->children[0].get()) {
    if (x->transition) return *x->transition;
    if (x->desc->kind != NodeKind::Modified && x->desc->kind != NodeKind::Component) break;
  }
  return Transition::opacity();
}

}  // namespace

void HostCore::computeTargets(LiveNode& n) {
  const Node& d = *n.desc;
  Presented t;
  t.frame = n.frame;
  if (d.kind == NodeKind::Modified) {
    if (d.modifier == ModifierKind::Opacity) t.opacity = d.value;
    if (d.modifier == ModifierKind::Scale) {
      t.scaleX = d.x;
      t.scaleY = d.y;
    }
    if (d.modifier == ModifierKind::Rotation) t.rotation = d.value;
  }
  if (d.kind == NodeKind::Shape) {
    t.shapeData = d.shape.animatableData;
    t.paint = d.paint;
  }
  if (d.kind == NodeKind::Canvas) t.shapeData = d.shape.animatableData;
  n.target = t;
  for (auto& c : n.children) computeTargets(*c);
}

void HostCore::animate(LiveNode& n, std::optional<Animation> inherited, double) {
  std::optional<Animation> effective = inherited;
  if (n.isModifier(ModifierKind::Animation) && n.valueChangedThisUpdate)
    effective = n.desc->animation;
  double t = now();
  bool insertionRoot = n.inserted && (!n.parent || !n.parent->inserted);
  if (n.inserted) {
    n.presented = n.target;
    if (insertionRoot && effective) {
      Presented from = n.target;
      applyEffect(from, transitionOf(n).insertion, n);
      n.presented = from;
      n.animator = Animator{from, n.target, *effective, t, nullptr};
    }
  } else {
    Presented goal = n.target;
    if (!(goal == (n.animator ? n.animator->to : n.presented))) {
      if (effective) {
        Animator next{n.presented, goal, *effective, t, nullptr};
        if (n.animator && effective->kind == Animation::Kind::Spring &&
            effective->blendDuration > 0)
          next.blendFrom = std::make_shared<const Animator>(std::move(*n.animator));
        n.animator = std::move(next);
      } else {
        n.animator.reset();
        n.presented = goal;
      }
    }
  }
  for (auto it = n.ghosts.begin(); it != n.ghosts.end();) {
    if (!it->started) {
      it->started = true;
      if (!effective) {
        if (onNodeRemoved) onNodeRemoved(*it->node);
        it = n.ghosts.erase(it);
        continue;
      }
      Presented to = it->node->presented;
      applyEffect(to, (it->transition ? *it->transition : transitionOf(*it->node)).removal,
                  *it->node);
      it->animator = Animator{it->node->presented, to, *effective, t, nullptr};
    }
    ++it;
  }
  for (auto& c : n.children) animate(*c, effective, 1);
}

bool HostCore::tick(LiveNode& n, double t) {
  bool running = false;
  // Moving values are painted anew; a moving scroll offset places its content again.
  if (n.animator || !n.ghosts.empty()) damageAll_ = true;
  if (n.scroll && n.scroll->animation) damageAll_ = layoutStale_ = true;
  if (n.animator) {
    if (animatorFinished(*n.animator, t)) {
      n.presented = n.animator->to;
      n.animator.reset();
    } else {
      if (n.animator->blendFrom && t - n.animator->start >= n.animator->animation.blendDuration)
        n.animator->blendFrom.reset();
      n.presented = valueAt(*n.animator, t);
      running = true;
    }
  }
  for (auto it = n.ghosts.begin(); it != n.ghosts.end();) {
    double e = t - it->animator.start;
    if (it->animator.animation.isFinished(e)) {
      if (onNodeRemoved) onNodeRemoved(*it->node);
      it = n.ghosts.erase(it);
      continue;
    }
    Presented p =
        interpolate(it->animator.from, it->animator.to, it->animator.animation.progress(e));
    it->node->presented.fade = p.fade;
    it->node->presented.transitionScale = p.transitionScale;
    it->node->presented.transitionOffset = p.transitionOffset;
    running = true;
    ++it;
  }
  if (n.scroll && n.scroll->animation) {
    double e = t - n.scroll->animStart;
    auto& s = *n.scroll;
    if (s.animation->isFinished(e)) {
      s.offset = s.animTo;
      s.animation.reset();
    } else {
      s.offset = lerp(s.animFrom, s.animTo, s.animation->progress(e));
      running = true;
    }
  }
  for (auto& c : n.children) running = tick(*c, t) || running;
  return running;
}

// ViewHost ---------------------------------------------------------------------------------------

ViewHost::ViewHost(std::function<View()> root, Options options)
    : core_(std::make_unique<HostCore>(std::move(root), std::move(options))) {}
ViewHost::~ViewHost() = default;

void ViewHost::setSize(Size s) {
  if (core_->size_ == s) return;
  core_->size_ = s;
  core_->invalidateRoot();
}
Size ViewHost::size() const {
  return core_->size_;
}
void ViewHost::update() {
  core_->update();
}
double ViewHost::now() const {
  return core_->now();
}
void ViewHost::invalidate() {
  core_->invalidateRoot();
}
bool ViewHost::needsUpdate() const {
  return core_->needsUpdate();
}
bool ViewHost::isAnimating() const {
  return core_->animating();
}
void ViewHost::setNeedsUpdateHandler(std::function<void()> f) {
  core_->needsUpdateHandler = std::move(f);
}
Damage ViewHost::takeDamage() {
  return core_->takeDamage();
}
std::size_t ViewHost::layoutPasses() const {
  return core_->layoutPasses();
}
void ViewHost::paint(QPainter& p) const {
  core_->paint(p);
}
bool ViewHost::pointerMoved(Point p) {
  return core_->pointerMoved(p);
}
void ViewHost::pointerExited() {
  core_->pointerExited();
}
bool ViewHost::mouseDown(Point p, MouseButton b) {
  return b == MouseButton::Left && core_->mouseDown(p);
}
bool ViewHost::mouseDown(Point p, MouseButton b, Modifiers m, int clickCount) {
  return b == MouseButton::Left && core_->mouseDown(p, m, clickCount);
}
bool ViewHost::mouseUp(Point p, MouseButton b) {
  return b == MouseButton::Left && core_->mouseUp(p);
}
bool ViewHost::scrollWheel(Point p, double dx, double dy) {
  return core_->scrollWheel(p, dx, dy);
}
bool ViewHost::keyDown(const KeyEquivalent& k) {
  return core_->keyDown(k);
}
bool ViewHost::insertText(const std::string& s) {
  return core_->insertText(s);
}
void ViewHost::setPreedit(const std::string& s) {
  core_->setPreedit(s);
}
bool ViewHost::hasFocusedField() const {
  return core_->focusedField() != nullptr;
}
std::string ViewHost::tooltipAt(Point p) const {
  return core_->tooltipAt(p);
}
std::optional<CursorShape> ViewHost::cursorAt(Point p) const {
  return core_->cursorAt(p);
}

}  // namespace kestro::ui
