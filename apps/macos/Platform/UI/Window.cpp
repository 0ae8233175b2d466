#include "Platform/UI/Window.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include <QCursor>
#include <QGuiApplication>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QPainter>
#include <QRasterWindow>
#include <QScreen>
#include <QSettings>
#include <QToolTip>

#include "Platform/UI/Input.h"
#include "Platform/UI/Menus.h"
#include "Platform/UI/QtBridge.h"
#include "Platform/UI/Screens.h"

namespace kestro::ui {
namespace {

Modifiers modifiersOf(Qt::KeyboardModifiers m) {
  unsigned out = 0;
  if (m & Qt::ShiftModifier) out |= unsigned(Modifiers::Shift);
  if (m & Qt::ControlModifier) out |= unsigned(Modifiers::Control);
  if (m & Qt::AltModifier) out |= unsigned(Modifiers::Option);
  if (m & Qt::MetaModifier) out |= unsigned(Modifiers::Command);
  return Modifiers(out);
}

// Our key names and the kit's key codes for the keys views and monitors look at.
std::pair<std::string, int> keyOf(const QKeyEvent& e) {
  switch (e.key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
      return {"return", keycode::returnKey};
    case Qt::Key_Escape:
      return {"escape", keycode::escape};
    case Qt::Key_Tab:
      return {"tab", keycode::tab};
    case Qt::Key_Backspace:
      return {"delete", keycode::deleteKey};
    case Qt::Key_Delete:
      return {"forwardDelete", 117};
    case Qt::Key_Left:
      return {"left", 123};
    case Qt::Key_Right:
      return {"right", 124};
    case Qt::Key_Down:
      return {"down", 125};
    case Qt::Key_Up:
      return {"up", 126};
    case Qt::Key_Home:
      return {"home", 115};
    case Qt::Key_End:
      return {"end", 119};
    case Qt::Key_Space:
      return {" ", keycode::space};
    default:
      break;
  }
  if (e.key() >= Qt::Key_Space && e.key() < Qt::Key_Escape) {
    QString k = QKeySequence(e.key()).toString().toLower();
    return {k.toStdString(), -1};
  }
  return {"", -1};
}

// Every window of ours, so that raising one keeps the higher levels above it.
std::vector<kestro::ui::Window*>& liveWindows() {
  static std::vector<kestro::ui::Window*> windows;
  return windows;
}

// At quit every window is taken off the screen together, before any is destroyed. A compositing
// manager repaints after each window that goes; a shown window whose end it has not read yet is
// then painted from a region it cannot get, and it reports an X error. Windows it has seen
// unmapped are not painted at all.
void unmapAllBeforeExit() {
  static bool connected = false;
  if (connected || !QCoreApplication::instance()) return;
  connected = true;
  QObject::connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit, [] {
    bool any = false;
    for (kestro::ui::Window* w : liveWindows())
      if (w->isVisible()) {
        w->hide();
        any = true;
      }
    if (any && QGuiApplication::platformName() == QLatin1String("xcb")) kestro::ui::x11Sync();
  });
}

}  // namespace

class HostQWindow : public QRasterWindow {
 public:
  explicit HostQWindow(kestro::ui::Window& owner) : owner_(owner) {}

  void scheduleUpdate() { requestUpdate(); }

 protected:
  bool event(QEvent* e) override {
    switch (e->type()) {
      case QEvent::UpdateRequest: {
        // The update marks what changed dirty; the base class then paints the dirty region in
        // this same request (it paints nothing on a request without one).
        owner_.host().update();
        if (owner_.onUpdate) owner_.onUpdate();
        applyCursor();  // the views under a resting pointer may have changed
        markDamage(QRegion());
        if (owner_.host().needsUpdate()) requestUpdate();  // the next frame of a moving tree
        return QRasterWindow::event(e);
      }
      case QEvent::Close:
        e->ignore();
        hide();
        if (owner_.onClose) owner_.onClose();
        return true;
      case QEvent::InputMethod: {
        auto* im = static_cast<QInputMethodEvent*>(e);
        if (!im->commitString().isEmpty())
          owner_.host().insertText(im->commitString().toStdString());
        owner_.host().setPreedit(im->preeditString().toStdString());
        requestUpdate();
        return true;
      }
      case QEvent::InputMethodQuery: {
        auto* q = static_cast<QInputMethodQueryEvent*>(e);
        if (q->queries() & Qt::ImEnabled)
          q->setValue(Qt::ImEnabled, owner_.host().hasFocusedField());
        q->accept();
        return true;
      }
      case QEvent::Leave:
        pointer_.reset();
        applyCursor();
        owner_.host().pointerExited();
        requestUpdate();
        break;
      default:
        break;
    }
    return QRasterWindow::event(e);
  }
  void paintEvent(QPaintEvent* e) override {
    // An expose paints at once: bring the tree up to date first.
    if (owner_.host().needsUpdate()) {
      owner_.host().update();
      if (owner_.onUpdate) owner_.onUpdate();
      requestUpdate();
    }
    if (shapedByPixels()) {
      markDamage(QRegion(QRect(QPoint(0, 0), size())));
      paintShaped();
      return;
    }
    markDamage(e->region());
    if (masked_) {
      setMask(QRegion());
      masked_ = false;
    }
    // Only the dirty region is drawn again: the rest of the backing store still holds it.
    QPainter p(this);
    const bool whole = e->region().contains(QRect(QPoint(0, 0), size()));
    if (!whole) p.setClipRegion(e->region());
    p.setCompositionMode(QPainter::CompositionMode_Source);
    p.fillRect(QRect(QPoint(0, 0), size()), qtColor(owner_.config_.background));
    p.setCompositionMode(QPainter::CompositionMode_SourceOver);
    owner_.host().paint(p);
  }
  bool shapedByPixels() const {
    return owner_.shaped_ && QGuiApplication::platformName() == QLatin1String("xcb") &&
           !x11CompositingManagerRunning();
  }
  // Marks dirty what the host's updates changed, apart from `painting` (being painted now).
  void markDamage(const QRegion& painting) {
    Damage d = owner_.host().takeDamage();
    if (d.empty()) return;
    // A window shaped by its pixels takes its shape from a paint of the whole.
    if (d.whole || shapedByPixels()) {
      if (!painting.contains(QRect(QPoint(0, 0), size()))) update();
      return;
    }
    QRegion dirty;
    for (const Rect& r : d.rects) {
      QRect q(QPoint(int(std::floor(r.minX())), int(std::floor(r.minY()))),
              QPoint(int(std::ceil(r.maxX())) - 1, int(std::ceil(r.maxY())) - 1));
      dirty += q & QRect(QPoint(0, 0), size());
    }
    dirty -= painting;
    for (const QRect& q : dirty) update(q);
  }
  // Paints through an image so that the drawn pixels give the window's shape.
  void paintShaped() {
    QImage img(size(), QImage::Format_ARGB32_Premultiplied);
    img.fill(qtColor(owner_.config_.background));
    {
      QPainter ip(&img);
      owner_.host().paint(ip);
    }
    QRegion region;
    for (int y = 0; y < img.height(); ++y) {
      const auto* row = reinterpret_cast<const QRgb*>(img.constScanLine(y));
      for (int x = 0; x < img.width();) {
        if (qAlpha(row[x]) < 128) {
          ++x;
          continue;
        }
        int start = x;
        while (x < img.width() && qAlpha(row[x]) >= 128) ++x;
        region += QRect(start, y, x - start, 1);
      }
    }
    // An empty region would mean no shape at all: one outside the window hides every pixel.
    setMask(region.isEmpty() ? QRegion(-1, -1, 1, 1) : region);
    masked_ = true;
    QPainter p(this);
    p.setCompositionMode(QPainter::CompositionMode_Source);
    p.drawImage(0, 0, img);
  }
  void resizeEvent(QResizeEvent*) override {
    owner_.host().setSize({double(width()), double(height())});
    owner_.saveFrame();
    requestUpdate();
  }
  void moveEvent(QMoveEvent*) override { owner_.saveFrame(); }
  void mousePressEvent(QMouseEvent* e) override {
    endLostPress({e->position().x(), e->position().y()});
    if (e->button() != Qt::RightButton) leftDown_ = true;
    QPointF g = e->globalPosition();
    monitors::dispatchLocalMouseDown(
        {screens::fromQt({g.x(), g.y(), 0, 0}).origin,
         e->button() == Qt::RightButton ? MouseButton::Right : MouseButton::Left});
    owner_.host().mouseDown({e->position().x(), e->position().y()},
                            e->button() == Qt::RightButton ? MouseButton::Right : MouseButton::Left,
                            modifiersOf(e->modifiers()));
    // A non-activating panel takes the keyboard only for a text field that the click focused,
    // so a click on a button leaves the student's application in front.
    if (owner_.config_.canBecomeKey && !owner_.config_.activatesOnClick &&
        owner_.host().hasFocusedField() && !isActive())
      requestActivate();
    requestUpdate();
  }
  void mouseReleaseEvent(QMouseEvent* e) override {
    if (e->button() != Qt::RightButton) leftDown_ = false;
    owner_.host().mouseUp({e->position().x(), e->position().y()},
                          e->button() == Qt::RightButton ? MouseButton::Right : MouseButton::Left);
    requestUpdate();
  }
  void mouseMoveEvent(QMouseEvent* e) override {
    if (!(e->buttons() & Qt::LeftButton)) endLostPress({e->position().x(), e->position().y()});
    owner_.host().pointerMoved({e->position().x(), e->position().y()});
    pointer_ = Point{e->position().x(), e->position().y()};
    applyCursor();
    std::string tip = owner_.host().tooltipAt({e->position().x(), e->position().y()});
    if (tip != tooltip_) {
      tooltip_ = tip;
      if (tip.empty())
        QToolTip::hideText();
      else
        QToolTip::showText(e->globalPosition().toPoint(), qs(tip));
    }
    requestUpdate();
  }
  void wheelEvent(QWheelEvent* e) override {
    ScrollEvent s;
    bool precise = !e->pixelDelta().isNull();
    s.deltaX = precise ? e->pixelDelta().x() : e->angleDelta().x() / 8.0;
    s.deltaY = precise ? e->pixelDelta().y() : e->angleDelta().y() / 8.0;
    s.hasPreciseDeltas = precise;
    switch (e->phase()) {
      case Qt::ScrollBegin:
        s.phase = EventPhase::Began;
        break;
      case Qt::ScrollUpdate:
        s.phase = EventPhase::Changed;
        break;
      case Qt::ScrollEnd:
        s.phase = EventPhase::Ended;
        break;
      case Qt::ScrollMomentum:
        s.momentumPhase = EventPhase::Changed;
        break;
      default:
        break;
    }
    s.window = &owner_;
    s.location = {e->position().x(), e->position().y()};
    if (monitors::dispatchScrollWheel(s)) return;
    owner_.host().scrollWheel(s.location, s.deltaX, s.deltaY);
    requestUpdate();
  }
  // A modifier key going down or up: the flags-changed monitors see the state after it.
  bool modifierKeyChanged(const QKeyEvent& e, bool down) {
    std::uint32_t bit = 0;
    switch (e.key()) {
      case Qt::Key_Control:
        bit = 0x40000;
        break;
      case Qt::Key_Alt:
      case Qt::Key_AltGr:
        bit = 0x80000;
        break;
      case Qt::Key_Shift:
        bit = 0x20000;
        break;
      case Qt::Key_Meta:
      case Qt::Key_Super_L:
      case Qt::Key_Super_R:
        bit = 0x100000;
        break;
      case Qt::Key_Hyper_L:
      case Qt::Key_Hyper_R:
        bit = 0x800000;
        break;
      case Qt::Key_CapsLock:
        bit = 0x10000;
        break;
      default:
        return false;
    }
    std::uint32_t flags = monitors::modifierFlagsFromX11(e.nativeModifiers());
    flags = down ? flags | bit : flags & ~bit;
    return monitors::dispatchFlagsChanged({flags, &owner_});
  }
  void keyReleaseEvent(QKeyEvent* e) override {
    if (modifierKeyChanged(*e, false)) return;
    QRasterWindow::keyReleaseEvent(e);
  }
  void keyPressEvent(QKeyEvent* e) override {
    if (modifierKeyChanged(*e, true)) return;
    auto [name, code] = keyOf(*e);
    KeyEvent k{code, {name, modifiersOf(e->modifiers())}, e->text().toStdString(), &owner_};
    if (monitors::dispatchKeyDown(k)) return;
    bool took = !name.empty() && owner_.host().keyDown(k.key);
    if (!took && !name.empty() && MainMenu::shared().performKeyEquivalent(k.key)) return;
    bool textual = !e->text().isEmpty() && e->text().at(0).isPrint() &&
                   !(e->modifiers() & (Qt::ControlModifier | Qt::MetaModifier));
    if (!took && textual) owner_.host().insertText(e->text().toStdString());
    requestUpdate();
  }

 private:
  // A drag session (or a grab elsewhere) takes the release that ends a press: the views hear of
  // it at the next move without the button, or the next press, so no gesture stays held.
  void endLostPress(Point p) {
    if (!leftDown_) return;
    leftDown_ = false;
    owner_.host().mouseUp(p, MouseButton::Left);
  }
  // The window's cursor follows the views under the pointer; the platform picks the theme's
  // cursor for the shape (falling back to the core cursor font).
  void applyCursor() {
    std::optional<CursorShape> want = pointer_ ? owner_.host().cursorAt(*pointer_) : std::nullopt;
    if (want == cursor_) return;
    cursor_ = want;
    if (!want) {
      unsetCursor();
      return;
    }
    switch (*want) {
      case CursorShape::arrow: setCursor(QCursor(Qt::ArrowCursor)); break;
      case CursorShape::openHand: setCursor(QCursor(Qt::OpenHandCursor)); break;
      case CursorShape::closedHand: setCursor(QCursor(Qt::ClosedHandCursor)); break;
      case CursorShape::pointingHand: setCursor(QCursor(Qt::PointingHandCursor)); break;
    }
  }

  kestro::ui::Window& owner_;
  std::optional<Point> pointer_;
  std::optional<CursorShape> cursor_;
  bool leftDown_ = false;
  std::string tooltip_;
  bool masked_ = false;
};

Window::Window(WindowConfig config, std::function<View()> root, ViewHost::Options options)
    : config_(std::move(config)) {
  ensureApplication();
  host_ = std::make_unique<ViewHost>(std::move(root), std::move(options));
  window_ = new HostQWindow(*this);
  registerAccessibleHost(window_, host_.get());
  Qt::WindowFlags flags;
  if (config_.style == WindowStyle::Panel) {
    flags = Qt::Tool | Qt::FramelessWindowHint | Qt::NoDropShadowWindowHint;
    if (!config_.canBecomeKey) flags |= Qt::WindowDoesNotAcceptFocus;
  } else {
    flags =
        Qt::Window | Qt::WindowTitleHint | Qt::WindowCloseButtonHint | Qt::WindowMinimizeButtonHint;
    if (config_.resizable) flags |= Qt::WindowMaximizeButtonHint;
  }
  if (config_.level > 0) flags |= Qt::WindowStaysOnTopHint;
  if (config_.ignoresMouseEvents) flags |= Qt::WindowTransparentForInput;
  window_->setFlags(flags);
  if (config_.transparent) {
    QSurfaceFormat f = window_->format();
    f.setAlphaBufferSize(8);
    window_->setFormat(f);
  }
  window_->setTitle(qs(config_.title));
  if (config_.minimumSize.width > 0 || config_.minimumSize.height > 0)
    window_->setMinimumSize(QSize(int(config_.minimumSize.width), int(config_.minimumSize.height)));
  host_->setNeedsUpdateHandler([w = window_] { w->scheduleUpdate(); });
  setFrame(config_.contentRect);
  liveWindows().push_back(this);
  unmapAllBeforeExit();
}

Window::~Window() {
  std::erase(liveWindows(), this);
  unregisterAccessibleHost(window_);
  delete window_;
}

ViewHost& Window::host() {
  return *host_;
}
::QWindow* Window::qwindow() const {
  return window_;
}

void Window::orderFront() {
  bool first = !window_->isVisible();
  window_->show();
  window_->raise();
  if (first && config_.allWorkspaces && QGuiApplication::platformName() == QLatin1String("xcb")) {
    x11StickToAllDesktops(static_cast<unsigned long>(window_->winId()));
  }
  if (first) applyInputRegion();
  raiseHigherLevels();
  window_->scheduleUpdate();
}

void Window::raiseHigherLevels() {
  // Windows of a higher level stay above this one, lowest first.
  std::vector<Window*> above;
  for (Window* w : liveWindows())
    if (w != this && w->config_.level > config_.level && w->isVisible()) above.push_back(w);
  std::stable_sort(above.begin(), above.end(),
                   [](Window* a, Window* b) { return a->config_.level < b->config_.level; });
  for (Window* w : above) w->window_->raise();
}

void Window::makeKeyAndOrderFront() {
  orderFront();
  window_->requestActivate();
  raiseHigherLevels();  // activating may have restacked this one on top
}

void Window::setInputRegion(std::optional<std::vector<Rect>> region) {
  if (region == inputRegion_) return;
  inputRegion_ = std::move(region);
  applyInputRegion();
}

void Window::applyInputRegion() {
  if (!window_->handle() || QGuiApplication::platformName() != QLatin1String("xcb")) return;
  // A click-through window takes no input at all, whatever the window manager makes of the
  // transparent-for-input flag.
  static const std::vector<Rect> none;
  const std::vector<Rect>* region = config_.ignoresMouseEvents ? &none
                                    : inputRegion_              ? &*inputRegion_
                                                                : nullptr;
  x11SetInputRegion(static_cast<unsigned long>(window_->winId()), region, window_->devicePixelRatio());
}

void Window::setShapedToContent(bool on) {
  if (shaped_ == on) return;
  shaped_ = on;
  window_->scheduleUpdate();
  window_->update();
}

void Window::hide() {
  window_->hide();
}
bool Window::isVisible() const {
  return window_->isVisible();
}
bool Window::isOccludedVisible() const {
  return window_->isVisible() && window_->isExposed();
}
bool Window::isKey() const {
  return window_->isActive();
}

void Window::setFrame(Rect frame) {
  Rect q = screens::toQt(frame);
  window_->setGeometry(QRect(int(std::lround(q.x())), int(std::lround(q.y())),
                             int(std::lround(q.width())), int(std::lround(q.height()))));
  host_->setSize(frame.size);
  saveFrame();
}

Rect Window::frame() const {
  QRect g = window_->geometry();
  return screens::fromQt({double(g.x()), double(g.y()), double(g.width()), double(g.height())});
}

void Window::center() {
  auto s = screens::main();
  if (!s) return;
  Rect f = frame();
  Rect v = s->visibleFrame;
  setFrame({v.midX() - f.width() / 2, v.midY() - f.height() / 2, f.width(), f.height()});
}

void Window::setFrameAutosaveName(const std::string& name) {
  autosave_ = name;
  QSettings settings;
  QString saved = settings.value(QStringLiteral("WindowFrames/") + qs(name)).toString();
  QStringList parts = saved.split(QLatin1Char(' '));
  if (parts.size() == 4) {
    Rect r{parts[0].toDouble(), parts[1].toDouble(), parts[2].toDouble(), parts[3].toDouble()};
    r.size.width = std::max(r.width(), config_.minimumSize.width);
    r.size.height = std::max(r.height(), config_.minimumSize.height);
    std::string keep = autosave_;
    autosave_.clear();  // not saved back while restoring
    setFrame(r);
    autosave_ = keep;
  }
  saveFrame();
}

void Window::saveFrame() {
  if (autosave_.empty()) return;
  Rect r = frame();
  QSettings settings;
  settings.setValue(
      QStringLiteral("WindowFrames/") + qs(autosave_),
      QStringLiteral("%1 %2 %3 %4").arg(r.x()).arg(r.y()).arg(r.width()).arg(r.height()));
}

}  // namespace kestro::ui
