#include "Kestro/Screen/ScreenInk.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <numbers>

#include "Kestro/Screen/ScreenCapture.h"
#include "Kestro/Screen/TextRecognition.h"
#include "Kestro/Shell/OverlayPanel.h"
#include "Platform/Foundation/Dispatch.h"
#include "Platform/Foundation/Thread.h"
#include "Platform/UI/Canvas.h"
#include "Platform/UI/Input.h"
#include "Platform/UI/Window.h"

namespace kestro {
namespace {

constexpr double kStartDistance = 18;   // the stroke starts this far from the hold's start
constexpr double kSampleDistance = 2.5;  // smaller moves add no sample
constexpr double kDwellRadius = 10;
constexpr double kDwellMinimum = 0.5;
constexpr double kCaptureMargin = 24;
const Duration kSampleInterval = seconds(1.0 / 60);
const Duration kFadeDelay = seconds(0.3);

double distance(ui::Point a, ui::Point b) {
  return std::hypot(a.x - b.x, a.y - b.y);
}

double polylineLength(const std::vector<ui::Point>& p) {
  double length = 0;
  for (std::size_t i = 1; i < p.size(); ++i) length += distance(p[i - 1], p[i]);
  return length;
}

double toSeconds(Duration d) {
  return std::chrono::duration<double>(d).count();
}

// The ease-in timing curve, cubic Bézier (0.42, 0) (1, 1): progress for a time fraction.
double easeIn(double x) {
  x = std::clamp(x, 0.0, 1.0);
  auto bez = [](double p1, double p2, double t) {
    double u = 1 - t;
    return 3 * u * u * t * p1 + 3 * u * t * t * p2 + t * t * t;
  };
  double lo = 0, hi = 1;
  for (int i = 0; i < 40; ++i) {
    double mid = (lo + hi) / 2;
    (bez(0.42, 1, mid) < x ? lo : hi) = mid;
  }
  return bez(0, 1, (lo + hi) / 2);
}

const ui::Color kInkColor = ui::Color::rgb8(252, 77, 113, 0.7);

}  // namespace

// Canvas.

InkCanvas::InkCanvas(ui::Rect frame) : frame_(frame) {}

std::optional<ui::Path> InkCanvas::makePath() const {
  if (points.size() < 2) return std::nullopt;
  // View coordinates grow downward from the screen's top edge.
  auto view = [&](ui::Point p) { return ui::Point{p.x - origin.x, frame_.height() - (p.y - origin.y)}; };
  ui::Path path;
  path.moveTo(view(points[0]));
  for (std::size_t k = 0; k + 1 < points.size(); ++k) {
    ui::Point a = view(points[k]), b = view(points[k + 1]);
    path.quadTo(a, {(a.x + b.x) / 2, (a.y + b.y) / 2});
  }
  path.lineTo(view(points.back()));
  return path;
}

void InkCanvas::redraw() {
  erase_.reset();
  strokeStart_ = 0;
  path_ = makePath();
  changed();
}

void InkCanvas::startErase(Duration duration, std::function<void()> done) {
  Erase e;
  e.start = mainQueue().now();
  e.duration = duration;
  e.done = WorkItem::make(std::move(done));
  strokeStart_ = 1;  // the value the wipe ends at
  // The panel repaints each frame while the stroke retreats.
  e.frames = mainQueue().scheduleTimer(kSampleInterval, [this] { changed(); });
  mainQueue().asyncAfter(duration, e.done);
  erase_ = std::move(e);
  changed();
}

void InkCanvas::removeErase() {
  if (erase_) erase_->done->cancel();
  erase_.reset();
}

double InkCanvas::strokeStart() const {
  if (!erase_) return strokeStart_;
  double d = toSeconds(erase_->duration);
  double f = d > 0 ? toSeconds(mainQueue().now() - erase_->start) / d : 1;
  return easeIn(f);
}

double InkCanvas::strokeLength() const {
  return polylineLength(points);
}

void InkCanvas::draw(ui::GraphicsContext& g) const {
  if (!path_) return;
  double start = strokeStart();
  if (start >= 1) return;
  ui::StrokeStyle style{9, ui::LineCap::Round, ui::LineJoin::Round};
  g.stroke(start > 0 ? path_->trimmed(start, 1) : *path_, kInkColor, style);
}

// Overlay.

InkOverlay::InkOverlay(const ui::Screen& screen)
    : screenFrame(screen.frame), canvas(std::make_shared<InkCanvas>(screen.frame)) {
  canvas->origin = screen.frame.origin;
  ui::WindowConfig config = clickThroughPanel(screen.frame, 25);  // the status-window level
  std::weak_ptr<InkCanvas> weak = canvas;
  panel = std::make_unique<ui::Window>(config, [weak] {
    return ui::canvas([weak](ui::GraphicsContext& g, ui::Size) {
      if (auto c = weak.lock()) c->draw(g);
    });
  }, ui::hostOptions(mainQueue()));
  panel->setInputRegion(std::vector<ui::Rect>{});  // clicks always pass through
  canvas->onChange = [w = panel.get()] { w->host().invalidate(); };
}

InkOverlay::~InkOverlay() {
  canvas->onChange = nullptr;
  canvas->removeErase();
}

// Geometry.

std::vector<ui::Point> ScreenInk::thin(const std::vector<ui::Point>& points, double minimumDistance) {
  std::vector<ui::Point> out;
  for (const ui::Point& p : points)
    if (out.empty() || distance(out.back(), p) >= minimumDistance) out.push_back(p);
  return out;
}

std::optional<InkGesture::Shape> ScreenInk::classify(const std::vector<ui::Point>& points) {
  std::vector<ui::Point> t = thin(points, 6);
  std::size_t n = t.size();
  if (n < 3) return std::nullopt;
  double length = polylineLength(t);
  if (length < 30) return std::nullopt;
  if (distance(t.front(), t.back()) / length > 0.8) return InkGesture::Shape::line;
  double total = 0, absolute = 0;
  for (std::size_t i = 1; i + 1 < n; ++i) {
    double a1 = std::atan2(t[i].y - t[i - 1].y, t[i].x - t[i - 1].x);
    double a2 = std::atan2(t[i + 1].y - t[i].y, t[i + 1].x - t[i].x);
    double turn = a2 - a1;
    if (turn > std::numbers::pi) turn -= 2 * std::numbers::pi;
    if (turn < -std::numbers::pi) turn += 2 * std::numbers::pi;
    total += turn;
    absolute += std::abs(turn);
  }
  if (absolute == 0) return InkGesture::Shape::scribble;
  if (std::abs(total) / absolute >= 0.7 && std::abs(total) >= 3 * std::numbers::pi / 2)
    return InkGesture::Shape::circle;
  return InkGesture::Shape::scribble;
}

ui::Rect ScreenInk::boundingBox(const std::vector<ui::Point>& points) {
  if (points.empty()) return {};
  double x0 = points[0].x, x1 = x0, y0 = points[0].y, y1 = y0;
  for (const ui::Point& p : points) {
    x0 = std::min(x0, p.x);
    x1 = std::max(x1, p.x);
    y0 = std::min(y0, p.y);
    y1 = std::max(y1, p.y);
  }
  return {x0, y0, x1 - x0, y1 - y0};
}

Duration ScreenInk::wipeDuration(std::optional<double> longestStroke) {
  double d = longestStroke ? *longestStroke / 1500 : 0.2;
  return seconds(std::min(std::max(d, 0.2), 0.5));
}

// Holds.

ScreenInk::ScreenInk() : ScreenInk(Capture{}) {}

ScreenInk::ScreenInk(Capture capture) : capture_(std::move(capture)) {
  if (!capture_.area) capture_.area = [](ui::Rect r) { return captureArea(r); };
  if (!capture_.text) capture_.text = [](const MarkImage& image) { return recognizeText(image); };
  if (!capture_.queue) capture_.queue = &ConcurrentQueue::global();
}

ScreenInk::~ScreenInk() {
  if (fade_) fade_->cancel();
}

void ScreenInk::begin() {
  if (fade_) fade_->cancel();
  fade_.reset();
  erasingID_.reset();
  gesture = std::nullopt;
  points_.clear();
  dwells_.clear();
  dwellAnchor_.reset();
  holdStart_ = ui::input::pointerLocation();
  showOverlays();
  std::weak_ptr<ScreenInk> weak = weak_from_this();
  timer_ = mainQueue().scheduleTimer(kSampleInterval, [weak] {
    if (auto self = weak.lock()) self->sample();
  });
}

void ScreenInk::showOverlays() {
  std::vector<ui::Screen> screens = ui::screens::all();
  bool same = screens.size() == overlays_.size();
  for (std::size_t i = 0; same && i < screens.size(); ++i) same = screens[i].frame == overlays_[i]->screenFrame;
  if (!same) {
    for (auto& o : overlays_) o->panel->hide();
    overlays_.clear();
    for (const ui::Screen& s : screens) overlays_.push_back(std::make_unique<InkOverlay>(s));
  }
  for (auto& o : overlays_) {
    o->canvas->points.clear();
    o->canvas->redraw();
    o->panel->orderFront();
  }
}

void ScreenInk::sample() {
  ui::Point p = ui::input::pointerLocation();
  TimePoint now = mainQueue().now();
  if (points_.empty()) {
    if (!holdStart_ || distance(p, *holdStart_) < kStartDistance) return;
    points_.push_back(*holdStart_);
  }
  trackDwell(p, now);
  if (distance(points_.back(), p) >= kSampleDistance) {
    points_.push_back(p);
    for (auto& o : overlays_) {
      o->canvas->points = points_;
      o->canvas->redraw();
    }
  }
}

void ScreenInk::trackDwell(ui::Point p, TimePoint now) {
  if (!dwellAnchor_) {
    dwellAnchor_ = Anchor{p, now};
    return;
  }
  if (distance(p, dwellAnchor_->point) > kDwellRadius) {
    closeDwell(now);
    dwellAnchor_ = Anchor{p, now};
  }
}

void ScreenInk::closeDwell(TimePoint now) {
  if (!dwellAnchor_ || points_.empty()) return;
  double d = toSeconds(now - dwellAnchor_->since);
  if (d >= kDwellMinimum) dwells_.push_back({dwellAnchor_->point, d});
  dwellAnchor_.reset();
}

void ScreenInk::finish() {
  if (!timer_) return;
  timer_->invalidate();
  timer_.reset();
  closeDwell(mainQueue().now());
  if (auto shape = classify(points_)) {
    InkGesture record;
    record.shape = *shape;
    record.bounds = boundingBox(points_);
    record.dwells = dwells_;
    gesture = record;
    std::weak_ptr<ScreenInk> weak = weak_from_this();
    finished_ = runTask(*capture_.queue, [record, weak, capture = capture_]() -> std::optional<InkGesture> {
                  return completeCapture(record, weak, capture);
                }).result();
  }
  scheduleFade();
}

Future<std::optional<InkGesture>> ScreenInk::gestureTask() const {
  if (!gesture.get()) return makeReadyFuture<std::optional<InkGesture>>(std::nullopt);
  InkGesture current = *gesture.get();
  if (!finished_) return makeReadyFuture<std::optional<InkGesture>>(current);
  Promise<std::optional<InkGesture>> promise;
  finished_->whenDone([promise, current](const Future<std::optional<InkGesture>>& f) {
    if (!f.error() && f.get() && f.get()->id == current.id)
      promise.setValue(f.get());
    else
      promise.setValue(current);
  });
  return promise.future();
}

// The wipe.

void ScreenInk::scheduleFade() {
  Uuid id = Uuid::random();
  erasingID_ = id;
  std::weak_ptr<ScreenInk> weak = weak_from_this();
  fade_ = WorkItem::make([weak, id] {
    if (auto self = weak.lock()) self->erase(id);
  });
  mainQueue().asyncAfter(points_.empty() ? Duration::zero() : kFadeDelay, fade_);
}

void ScreenInk::erase(const Uuid& id) {
  std::optional<double> longest;
  for (auto& o : overlays_) longest = std::max(longest.value_or(0), o->canvas->strokeLength());
  Duration duration = wipeDuration(longest);
  std::weak_ptr<ScreenInk> weak = weak_from_this();
  for (auto& o : overlays_) {
    InkOverlay* overlay = o.get();
    // The overlay outlives its canvas's work items: removing it cancels them.
    auto done = [weak, overlay, id] {
      if (auto self = weak.lock()) self->hide(overlay, id);
    };
    if (o->canvas->path())
      o->canvas->startErase(duration, done);
    else
      done();
  }
}

void ScreenInk::hide(InkOverlay* overlay, const Uuid& id) {
  if (erasingID_ != id || timer_) return;
  auto it = std::find_if(overlays_.begin(), overlays_.end(), [&](auto& o) { return o.get() == overlay; });
  if (it == overlays_.end()) return;
  overlay->panel->hide();
  overlay->canvas->points.clear();
  overlay->canvas->redraw();
}

// Capture.

InkGesture ScreenInk::completeCapture(InkGesture record, std::weak_ptr<ScreenInk> ink, const Capture& capture) {
  ui::Rect area(record.bounds.minX() - kCaptureMargin, record.bounds.minY() - kCaptureMargin,
                record.bounds.width() + 2 * kCaptureMargin, record.bounds.height() + 2 * kCaptureMargin);
  std::shared_ptr<const MarkImage> image = capture.area(area);
  if (!image) return record;
  record.image = image;
  Uuid id = record.id;
  mainQueue().async([ink, image, id] {
    if (auto self = ink.lock()) self->attachImage(image, id);
  });
  auto started = std::chrono::steady_clock::now();
  std::optional<std::string> text = capture.text(*image);
  double duration = toSeconds(std::chrono::steady_clock::now() - started);
  record.text = text;
  mainQueue().async([ink, image, text, duration, id] {
    LastScreenCapture::shared().capture =
        LastScreenCapture::Capture{LastScreenCapture::Capture::Result::makeImage(image, text, duration),
                                   std::chrono::system_clock::now()};
    if (auto self = ink.lock()) self->attachText(text, id);
  });
  return record;
}

void ScreenInk::attachImage(const std::shared_ptr<const MarkImage>& image, const Uuid& to) {
  if (!gesture.get() || gesture.get()->id != to) return;
  InkGesture g = *gesture.get();
  g.image = image;
  gesture = g;
}

void ScreenInk::attachText(const std::optional<std::string>& text, const Uuid& to) {
  if (!gesture.get() || gesture.get()->id != to) return;
  InkGesture g = *gesture.get();
  g.text = text;
  gesture = g;
}

}  // namespace kestro
