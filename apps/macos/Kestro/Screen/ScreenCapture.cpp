#include "Kestro/Screen/ScreenCapture.h"

#include <QBuffer>
#include <QImage>

#include <atomic>
#include <cmath>
#include <mutex>

#include "Platform/Foundation/Async.h"
#include "Platform/Foundation/Dispatch.h"
#include "Platform/Foundation/Log.h"
#include "Platform/UI/Application.h"
#include "Platform/UI/Localization.h"
#include "Platform/UI/ScreenGrab.h"

namespace kestro {
namespace {

const Logger& screenCaptureLog() {
  static const Logger log("capture");
  return log;
}

std::mutex testAllowedMutex;
std::optional<bool> testAllowed;

bool screenCaptureAllowed() {
  {
    std::lock_guard lock(testAllowedMutex);
    if (testAllowed) return *testAllowed;
  }
  return ui::application::screenCaptureAllowed();
}

double area(const ui::Rect& r) {
  return r.isEmpty() ? 0 : r.width() * r.height();
}

// Runs `body` on the main queue and waits for it; inline when already there. Gives none when the
// main queue does not get to it in time (it is shutting down).
template <class T>
std::optional<T> onMain(std::function<T()> body) {
  if (mainQueue().isCurrent()) return body();
  Promise<T> promise;
  mainQueue().async([promise, body = std::move(body)] { promise.setValue(body()); });
  Future<T> done = promise.future();
  if (!done.waitFor(seconds(30)) || done.error()) return std::nullopt;
  return done.get();
}

void record(LastScreenCapture::Capture::Result result) {
  LastScreenCapture::shared().capture = LastScreenCapture::Capture{std::move(result), std::chrono::system_clock::now()};
}

}  // namespace

std::optional<std::vector<std::uint8_t>> ScreenImage::jpegData(double quality) const {
  if (!pixels_->valid()) return std::nullopt;
  QImage image(pixels_->rgba.data(), pixels_->width, pixels_->height, pixels_->width * 4, QImage::Format_RGBA8888);
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  if (!image.convertToFormat(QImage::Format_RGB888).save(&buffer, "JPEG", int(std::lround(quality * 100))))
    return std::nullopt;
  return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
}

LastScreenCapture& LastScreenCapture::shared() {
  static LastScreenCapture* instance = new LastScreenCapture;
  return *instance;
}

std::optional<CapturePlan> planCapture(
    ui::Rect r, const std::vector<ui::Screen>& screens,
    const std::function<std::optional<std::uint32_t>(const ui::Screen&)>& displayNumberOf) {
  if (screens.empty()) return std::nullopt;
  const ui::Screen* chosen = &screens[0];
  double best = area(r.intersected(chosen->frame));
  for (const ui::Screen& s : screens) {
    double a = area(r.intersected(s.frame));
    if (a > best) best = a, chosen = &s;
  }
  std::optional<std::uint32_t> display = displayNumberOf(*chosen);
  if (!display) return std::nullopt;
  ui::Rect f = chosen->frame;
  ui::Rect c = r.intersected(f);
  if (c.isEmpty() || c.width() < 1 || c.height() < 1) return std::nullopt;
  CapturePlan plan;
  plan.screenFrame = f;
  plan.scale = chosen->backingScaleFactor;
  plan.display = *display;
  plan.clipped = c;
  plan.source = ui::Rect(c.minX() - f.minX(), f.maxY() - c.maxY(), c.width(), c.height());
  plan.pixelWidth = int(plan.scale * c.width());
  plan.pixelHeight = int(plan.scale * c.height());
  return plan;
}

std::optional<std::uint32_t> displayNumber(const ui::Screen& screen) {
  return ui::screengrab::monitorNumber(screen);
}

void setScreenCaptureAllowedForTesting(std::optional<bool> allowed) {
  std::lock_guard lock(testAllowedMutex);
  testAllowed = allowed;
}

std::shared_ptr<const MarkImage> captureArea(ui::Rect r) {
  if (!screenCaptureAllowed()) {
    // There is nothing to ask for on this desktop: the preflight is the whole answer.
    onMain<bool>([] {
      record(LastScreenCapture::Capture::Result::failed(ui::localized("Screen Recording isn't allowed for this build")));
      return true;
    });
    return nullptr;
  }
  // The screen list, the grab and every record happen on the main thread: Xlib's error handler
  // is shared by the whole process.
  auto image = onMain<std::shared_ptr<const MarkImage>>([r]() -> std::shared_ptr<const MarkImage> {
    std::optional<CapturePlan> plan = planCapture(r, ui::screens::all(), displayNumber);
    if (!plan) return nullptr;
    ui::Rect root = ui::screens::toQt(plan->clipped);
    ui::screengrab::Outcome outcome =
        ui::screengrab::grab(int(std::floor(root.x())), int(std::floor(root.y())), int(std::ceil(root.width())),
                             int(std::ceil(root.height())), plan->pixelWidth, plan->pixelHeight);
    if (!outcome.pixels) {
      if (!outcome.failure.empty()) {
        screenCaptureLog().error("Couldn't capture the marked area: {}", Public(outcome.failure));
        record(LastScreenCapture::Capture::Result::failed(outcome.failure));
      }
      return nullptr;
    }
    return std::make_shared<ScreenImage>(
        ui::PixelImage{outcome.pixels->width, outcome.pixels->height, std::move(outcome.pixels->rgba)});
  });
  return image ? *image : nullptr;
}

}  // namespace kestro
