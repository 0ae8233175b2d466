#pragma once

// The picture of a marked area, taken without our own windows, and the outcome of the latest
// capture for the developer pane.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Kestro/Screen/InkGesture.h"
#include "Platform/Foundation/Publisher.h"
#include "Platform/UI/PixelImage.h"
#include "Platform/UI/Screens.h"

namespace kestro {

// A captured area in device pixels. It stays in memory: it goes only to the question and the
// developer pane.
class ScreenImage : public MarkImage {
 public:
  explicit ScreenImage(ui::PixelImage pixels) : pixels_(std::make_shared<const ui::PixelImage>(std::move(pixels))) {}
  std::optional<std::vector<std::uint8_t>> jpegData(double quality) const override;
  std::shared_ptr<const ui::PixelImage> pixels() const override { return pixels_; }

 private:
  std::shared_ptr<const ui::PixelImage> pixels_;
};

class LastScreenCapture : public ObservableObject {
 public:
  struct Capture {
    struct Result {
      enum class Kind { image, failed };
      Kind kind = Kind::failed;
      std::shared_ptr<const MarkImage> image;
      std::optional<std::string> text;
      double duration = 0;  // seconds the text recognition took
      std::string message;  // when failed

      static Result makeImage(std::shared_ptr<const MarkImage> image, std::optional<std::string> text,
                              double duration) {
        return {Kind::image, std::move(image), std::move(text), duration, {}};
      }
      static Result failed(std::string message) { return {Kind::failed, nullptr, std::nullopt, 0, std::move(message)}; }
    };
    Result result;
    std::chrono::system_clock::time_point at;
  };

  // Made on first use; main thread only.
  static LastScreenCapture& shared();
  Published<std::optional<Capture>> capture{this, std::nullopt};
};

// What capturing a rectangle of global points means on the current screens: the chosen screen
// (largest share, earlier on ties), the clipped area, its place on that display (points, top-left
// origin) and the picture's pixel size.
struct CapturePlan {
  ui::Rect screenFrame;
  double scale = 1;
  std::uint32_t display = 0;
  ui::Rect clipped;  // global points
  ui::Rect source;   // points from the display's top-left corner
  int pixelWidth = 0, pixelHeight = 0;
};
std::optional<CapturePlan> planCapture(
    ui::Rect area, const std::vector<ui::Screen>& screens,
    const std::function<std::optional<std::uint32_t>(const ui::Screen&)>& displayNumber);

// The screen's display number, none when the display knows no such monitor.
std::optional<std::uint32_t> displayNumber(const ui::Screen& screen);

// The area of global points without our own windows, or null (failures are recorded in
// LastScreenCapture). Call off the main thread: it hops there for the screen list and the grab.
std::shared_ptr<const MarkImage> captureArea(ui::Rect area);

// The screen-recording preflight, replaceable in tests.
void setScreenCaptureAllowedForTesting(std::optional<bool> allowed);

}  // namespace kestro
