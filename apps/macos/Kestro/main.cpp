#include <QApplication>
#include <QWidget>

#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
  const char* x11 = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  const char* platform = std::getenv("QT_QPA_PLATFORM");
  bool offscreen = platform && std::strcmp(platform, "offscreen") == 0;
  if (!offscreen && (!x11 || !*x11) && (!wayland || !*wayland)) {
    std::fprintf(stderr, "kestro: no display found; set DISPLAY (X11) or WAYLAND_DISPLAY\n");
    return 1;
  }
  QApplication app(argc, argv);
  QApplication::setApplicationName("Kestro");
  QWidget window;
  window.setWindowTitle("Kestro");
  window.resize(880, 620);
  window.show();
  return app.exec();
}
