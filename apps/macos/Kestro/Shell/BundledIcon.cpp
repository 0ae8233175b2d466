#include "Kestro/Shell/BundledIcon.h"

#include "Platform/Foundation/Bundle.h"

#include <QImageReader>
#include <QSvgRenderer>

namespace kestro {

std::map<std::string, BundledImage>& BundledIcon::imageCache() {
  static std::map<std::string, BundledImage> cache;
  return cache;
}

namespace {

// The file's own size, or nothing when it cannot be read as an image.
std::optional<ui::Size> readImageSize(const QString& path) {
  if (path.endsWith(QStringLiteral(".svg"), Qt::CaseInsensitive)) {
    QSvgRenderer svg(path);
    if (!svg.isValid()) return std::nullopt;
    QSize s = svg.defaultSize();
    return ui::Size{double(std::max(0, s.width())), double(std::max(0, s.height()))};
  }
  QImageReader reader(path);
  QImage img = reader.read();
  if (img.isNull()) return std::nullopt;
  return ui::Size{double(img.width()), double(img.height())};
}

}  // namespace

std::optional<BundledImage> BundledIcon::loadImage() const {
  auto& cache = imageCache();
  if (auto it = cache.find(name); it != cache.end()) return it->second;
  auto file = Bundle::main().url(name, fileExtension, "icons");
  if (!file) return std::nullopt;
  QString path = QString::fromStdString(file->string());
  auto size = readImageSize(path);
  if (!size) return std::nullopt;
  double m = std::max(size->width, size->height);
  if (m > 0) *size = {size->width * 256 / m, size->height * 256 / m};
  BundledImage image{path.toStdString(), *size};
  cache[name] = image;
  return image;
}

ui::View BundledIcon::body() const {
  auto image = loadImage();
  if (!image) return ui::empty();
  return ui::image(image->path, templateImage);
}

}  // namespace kestro
