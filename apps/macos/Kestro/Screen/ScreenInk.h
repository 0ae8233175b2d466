#pragma once

// Drawing on the screen while push-to-talk is held: the pointer is sampled 60 times a second, the
// stroke is inked on a click-through panel on every screen, rests of the pointer are noted, and
// when the hold ends the stroke becomes a mark whose area is captured and read in the background.
// The ink then wipes itself away along the stroke.

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "Kestro/Screen/InkGesture.h"
#include "Platform/Foundation/Async.h"
#include "Platform/Foundation/Publisher.h"
#include "Platform/Foundation/Scheduler.h"
#include "Platform/UI/Graphics.h"
#include "Platform/UI/Screens.h"

namespace kestro {

namespace ui {
class GraphicsContext;
class Window;
}  // namespace ui

// The stroke of one screen's panel, in the panel's own coordinates.
class InkCanvas {
 public:
  explicit InkCanvas(ui::Rect frame);

  ui::Point origin;               // the screen frame's origin (global points)
  std::vector<ui::Point> points;  // the stroke, global points

  // The stroke smoothed through the midpoints of its samples, in view coordinates (top-left
  // origin); none with fewer than two points.
  std::optional<ui::Path> makePath() const;
  // Shows makePath() at once, ending any wipe.
  void redraw();

  // Wipes the stroke from its start to its end over `duration` (ease-in), then calls `done`.
  void startErase(Duration duration, std::function<void()> done);
  void removeErase();

  const std::optional<ui::Path>& path() const { return path_; }
  // The visible stroke starts at this fraction of the path's length (0 to 1).
  double strokeStart() const;
  bool isErasing() const { return static_cast<bool>(erase_); }
  // Total length of the polyline through `points`.
  double strokeLength() const;

  void draw(ui::GraphicsContext& g) const;
  ui::Rect frame() const { return frame_; }

  // Called after every change that shows (the panel repaints).
  std::function<void()> onChange;

 private:
  struct Erase {
    TimePoint start;
    Duration duration;
    WorkItemRef done;
    Timer frames;
  };
  void changed() const {
    if (onChange) onChange();
  }
  ui::Rect frame_;
  std::optional<ui::Path> path_;
  double strokeStart_ = 0;
  std::optional<Erase> erase_;
};

// One screen's borderless, transparent, click-through panel with its canvas.
class InkOverlay {
 public:
  explicit InkOverlay(const ui::Screen& screen);
  ~InkOverlay();

  ui::Rect screenFrame;
  std::unique_ptr<ui::Window> panel;
  std::shared_ptr<InkCanvas> canvas;
};

class ScreenInk : public ObservableObject, public std::enable_shared_from_this<ScreenInk> {
 public:
  // The capture of a marked area, replaceable in tests. Both run off the main thread.
  struct Capture {
    // The area in global points, without our own windows; null when nothing could be taken.
    std::function<std::shared_ptr<const MarkImage>(ui::Rect)> area;
    // The text of the image in reading order, or none.
    std::function<std::optional<std::string>(const MarkImage&)> text;
    Executor* queue = nullptr;  // default: a shared background queue
  };

  ScreenInk();
  explicit ScreenInk(Capture capture);
  ~ScreenInk() override;

  // The mark of the last stroke; none from begin() until a stroke is classified as a shape.
  Published<std::optional<InkGesture>> gesture{this, std::nullopt};

  // Starts a hold: shows the panels and samples the pointer.
  void begin();
  // Ends the hold; a stroke that classifies as a shape is published and its capture starts. Does
  // nothing when no hold runs.
  void finish();
  bool isDrawing() const { return timer_.has_value(); }

  // The current mark completed with its image and text, or none. Reads the mark now.
  Future<std::optional<InkGesture>> gestureTask() const;

  // Stroke geometry, all in global points.
  static std::vector<ui::Point> thin(const std::vector<ui::Point>& points, double minimumDistance);
  static std::optional<InkGesture::Shape> classify(const std::vector<ui::Point>& points);
  static ui::Rect boundingBox(const std::vector<ui::Point>& points);
  // How long the wipe of a stroke this long takes.
  static Duration wipeDuration(std::optional<double> longestStroke);

  // Captures the record's area (grown by 24 points) and reads its text; the published record
  // gets the image first and the text after. Never fails: without an image the record comes
  // back unchanged.
  static InkGesture completeCapture(InkGesture record, std::weak_ptr<ScreenInk> ink, const Capture& capture);

  const std::vector<std::unique_ptr<InkOverlay>>& overlays() const { return overlays_; }
  const std::vector<ui::Point>& points() const { return points_; }
  const std::vector<InkGesture::Dwell>& dwells() const { return dwells_; }

 private:
  struct Anchor {
    ui::Point point;
    TimePoint since;
  };
  void showOverlays();
  void sample();
  void trackDwell(ui::Point p, TimePoint now);
  void closeDwell(TimePoint now);
  void scheduleFade();
  void erase(const Uuid& id);
  void hide(InkOverlay* overlay, const Uuid& id);
  void attachImage(const std::shared_ptr<const MarkImage>& image, const Uuid& to);
  void attachText(const std::optional<std::string>& text, const Uuid& to);

  Capture capture_;
  std::vector<std::unique_ptr<InkOverlay>> overlays_;
  std::optional<Timer> timer_;
  std::optional<ui::Point> holdStart_;
  std::vector<ui::Point> points_;
  std::optional<Future<std::optional<InkGesture>>> finished_;
  std::vector<InkGesture::Dwell> dwells_;
  std::optional<Anchor> dwellAnchor_;
  WorkItemRef fade_;
  std::optional<Uuid> erasingID_;
};

}  // namespace kestro
