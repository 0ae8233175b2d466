#pragma once

// An image file from the main bundle's resources (folder "icons"), loaded once per name and
// kept for the life of the process.

#include <map>
#include <optional>
#include <string>

#include "Platform/UI/View.h"

namespace kestro {

// A loaded icon: the file it came from and its size, normalised so that the longer side is
// 256 pt (a file that reports no size keeps its zero size).
struct BundledImage {
  std::string path;
  ui::Size size;
};

struct BundledIcon {
  std::string name;            // file name without extension
  std::string fileExtension;   // e.g. "svg"
  bool templateImage = false;  // tinted by the foreground style instead of its own colours

  // The cached image of `name` (the extension plays no part in the key), else the file loaded
  // and cached; nothing when the file is missing or unreadable (not cached, so tried again).
  std::optional<BundledImage> loadImage() const;

  // The icon scaled to fit its frame; empty when there is no image.
  ui::View body() const;
  operator ui::View() const { return body(); }  // NOLINT: an icon is a view

  // One process-wide cache from name to image, never evicted. Main thread only.
  static std::map<std::string, BundledImage>& imageCache();
};

}  // namespace kestro
