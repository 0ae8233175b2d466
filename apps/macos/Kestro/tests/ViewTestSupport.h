#pragma once

// Rendering helpers for the view tests: a host on a hand-moved clock, offscreen images and the
// pixel questions the tests ask of them.

#include <gtest/gtest.h>

#include <QColor>
#include <QImage>
#include <QPainter>
#include <functional>
#include <string>

#include "Platform/UI/Host.h"
#include "Platform/UI/View.h"

namespace kestro::testing {

struct ManualClock {
  double t = 1000;
  std::function<double()> fn() {
    return [this] { return t; };
  }
};

inline std::string outputPath(const std::string& name) {
  return std::string(KESTRO_TEST_BINARY_DIR) + "/" + name;
}

// The host painted at `scale` device pixels per point over `background`.
inline QImage paintHost(ui::ViewHost& host, double scale = 1,
                        ui::Color background = ui::Color::clear()) {
  host.update();
  ui::Size s = host.size();
  QImage img(int(s.width * scale), int(s.height * scale), QImage::Format_ARGB32);
  img.fill(QColor::fromRgbF(float(background.red), float(background.green), float(background.blue),
                            float(background.alpha)));
  QPainter p(&img);
  p.setRenderHint(QPainter::Antialiasing);
  p.scale(scale, scale);
  host.paint(p);
  p.end();
  return img;
}

// The smallest pixel rectangle holding every pixel that `ink` accepts (empty when none does).
inline QRect inkBounds(const QImage& img, const std::function<bool(QRgb)>& ink) {
  QRect r;
  for (int y = 0; y < img.height(); ++y)
    for (int x = 0; x < img.width(); ++x)
      if (ink(img.pixel(x, y))) r = r.united(QRect(x, y, 1, 1));
  return r;
}

inline int inkCount(const QImage& img, const std::function<bool(QRgb)>& ink) {
  int n = 0;
  for (int y = 0; y < img.height(); ++y)
    for (int x = 0; x < img.width(); ++x) n += ink(img.pixel(x, y));
  return n;
}

// Writes the host's rendering into the build folder and checks that it holds something.
inline void savePNG(ui::ViewHost& host, const std::string& name, ui::Color background) {
  std::string path = outputPath(name + ".png");
  ASSERT_TRUE(host.renderPNG(path, 2, background)) << path;
  QImage img(QString::fromStdString(path));
  ASSERT_FALSE(img.isNull()) << path;
  QRgb bg = img.pixel(0, 0);
  int differing = inkCount(img, [bg](QRgb p) { return p != bg; });
  EXPECT_GT(differing, 50) << name << " renders more than its background";
}

}  // namespace kestro::testing
