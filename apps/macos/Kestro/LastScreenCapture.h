#pragma once

// The outcome of the latest capture of a marked screen area, for the developer settings. Never
// stored; replaced after every capture. Main thread only.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "Platform/Foundation/Publisher.h"
#include "Platform/UI/PixelImage.h"

namespace kestro {

class LastScreenCapture final : public ObservableObject {
 public:
  struct Capture {
    // The captured picture, its recognised text (none when nothing was recognised) and how long
    // recognition took.
    struct Image {
      std::shared_ptr<const ui::PixelImage> image;
      std::optional<std::string> text;
      std::chrono::nanoseconds duration{0};
      bool operator==(const Image&) const = default;
    };
    struct Failed {
      std::string message;
      bool operator==(const Failed&) const = default;
    };
    std::variant<Image, Failed> result;
    double at = 0;  // when the result was ready, seconds since 2001-01-01 UTC
    bool operator==(const Capture&) const = default;
  };

  // The one instance, made on first use.
  static LastScreenCapture& shared();

  Published<std::optional<Capture>> capture{this, std::nullopt};
};

}  // namespace kestro
