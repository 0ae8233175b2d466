#include "Platform/UI/PixelImage.h"

#include <QBuffer>
#include <QByteArray>
#include <QImage>
#include <QImageReader>
#include <cstring>

namespace kestro::ui {

bool PixelImage::valid() const {
  return width > 0 && height > 0 &&
         rgba.size() == std::size_t(width) * std::size_t(height) * 4;
}

std::shared_ptr<const PixelImage> decodeImage(std::span<const std::uint8_t> bytes,
                                              DecodeLimits limits) {
  if (bytes.empty() || bytes.size() > limits.maxBytes) return nullptr;
  QByteArray data = QByteArray::fromRawData(reinterpret_cast<const char*>(bytes.data()),
                                            qsizetype(bytes.size()));
  QBuffer buffer(&data);
  buffer.open(QIODevice::ReadOnly);
  QImageReader reader(&buffer);
  reader.setAutoTransform(true);
  // A small file may declare an enormous canvas: look before decoding.
  QSize declared = reader.size();
  if (!declared.isValid() || declared.width() > limits.maxWidth ||
      declared.height() > limits.maxHeight)
    return nullptr;
  QImage decoded;
  if (!reader.read(&decoded) || decoded.isNull()) return nullptr;
  if (decoded.width() > limits.maxWidth || decoded.height() > limits.maxHeight) return nullptr;
  decoded = decoded.convertToFormat(QImage::Format_RGBA8888);
  auto out = std::make_shared<PixelImage>();
  out->width = decoded.width();
  out->height = decoded.height();
  out->rgba.resize(std::size_t(out->width) * std::size_t(out->height) * 4);
  const std::size_t row = std::size_t(out->width) * 4;
  for (int y = 0; y < out->height; ++y)
    std::memcpy(out->rgba.data() + std::size_t(y) * row, decoded.constScanLine(y), row);
  return out;
}

}  // namespace kestro::ui
