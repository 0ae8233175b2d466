#include "Platform/UI/Screens.h"

#include <QGuiApplication>
#include <QScreen>
#include <map>

namespace kestro::ui {

Screen Screen::withCameraHousing(std::string name, Rect frame, Size housing, double scale) {
  Screen s;
  s.name = std::move(name);
  s.frame = frame;
  s.visibleFrame = {frame.minX(), frame.minY(), frame.width(), frame.height() - housing.height};
  s.backingScaleFactor = scale;
  s.safeAreaTop = housing.height;
  double side = (frame.width() - housing.width) / 2;
  s.auxiliaryTopLeftArea = Rect{frame.minX(), frame.maxY() - housing.height, side, housing.height};
  s.auxiliaryTopRightArea =
      Rect{frame.midX() + housing.width / 2, frame.maxY() - housing.height, side, housing.height};
  return s;
}

namespace screens {
namespace {

std::optional<std::vector<Screen>>& testScreens() {
  static std::optional<std::vector<Screen>> list;
  return list;
}

struct Observers {
  int next = 0;
  std::map<int, std::function<void()>> handlers;
  bool connected = false;
};
Observers& observers() {
  static Observers o;
  return o;
}

void notifyAll() {
  auto handlers = observers().handlers;
  for (auto& [id, h] : handlers) h();
}

double primaryHeight() {
  if (testScreens() && !testScreens()->empty()) return testScreens()->front().frame.height();
  auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
  QScreen* s = app ? QGuiApplication::primaryScreen() : nullptr;
  return s ? s->geometry().height() : 0;
}

Rect fromQRect(const QRect& r) {
  return fromQt({double(r.x()), double(r.y()), double(r.width()), double(r.height())});
}

void connectQt() {
  auto& o = observers();
  auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
  if (o.connected || !app) return;
  o.connected = true;
  auto hook = [](QScreen* s) {
    QObject::connect(s, &QScreen::geometryChanged, [] { notifyAll(); });
  };
  for (QScreen* s : QGuiApplication::screens()) hook(s);
  QObject::connect(app, &QGuiApplication::screenAdded, [hook](QScreen* s) {
    hook(s);
    notifyAll();
  });
  QObject::connect(app, &QGuiApplication::screenRemoved, [] { notifyAll(); });
}

}  // namespace

Rect toQt(Rect r) {
  return {r.minX(), primaryHeight() - r.maxY(), r.width(), r.height()};
}
Rect fromQt(Rect r) {
  return {r.minX(), primaryHeight() - r.maxY(), r.width(), r.height()};
}

std::vector<Screen> all() {
  if (testScreens()) return *testScreens();
  std::vector<Screen> out;
  if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance())) return out;
  QList<QScreen*> list = QGuiApplication::screens();
  QScreen* primary = QGuiApplication::primaryScreen();
  if (primary) {
    list.removeAll(primary);
    list.prepend(primary);
  }
  for (QScreen* s : list) {
    Screen sc;
    sc.name = s->name().toStdString();
    sc.frame = fromQRect(s->geometry());
    sc.visibleFrame = fromQRect(s->availableGeometry());
    sc.backingScaleFactor = s->devicePixelRatio();
    out.push_back(sc);
  }
  return out;
}

std::optional<Screen> main() {
  auto list = all();
  if (list.empty()) return std::nullopt;
  return list.front();
}

void setTestScreens(std::vector<Screen> list) {
  testScreens() = std::move(list);
  notifyAll();
}

void clearTestScreens() {
  testScreens().reset();
  notifyAll();
}

AnyCancellable observeChanges(std::function<void()> handler) {
  connectQt();
  auto& o = observers();
  int id = o.next++;
  o.handlers[id] = std::move(handler);
  return AnyCancellable([id] { observers().handlers.erase(id); });
}

}  // namespace screens
}  // namespace kestro::ui
