#pragma once

// A view that lays out a LaTeX formula at a font size and colour: set the style, size, colour and
// source, read the parse error and the fitting size, lay it out at a frame, then draw the
// laid-out formula. Drawn with the OpenType math font (STIX Math) and its MATH constants.

#include <memory>
#include <optional>
#include <string>

#include "Platform/UI/Geometry.h"
#include "Platform/UI/Graphics.h"

class QPainterPath;

namespace kestro::ui {
class GraphicsContext;
}

namespace kestro::math {

struct Box;

enum class MathViewStyle { display, text };

// A formula laid out inside its view's frame, ready to draw any number of times.
class LaidOutFormula {
 public:
  LaidOutFormula(std::shared_ptr<const Box> box, ui::Point origin, ui::Color color);
  double width() const;
  double ascent() const;
  // How far the formula reaches below its baseline, in points.
  double descent() const;
  // The baseline's left end in the view's coordinates.
  ui::Point origin() const { return origin_; }
  // Draws with the view's top-left corner at the context's origin.
  void draw(ui::GraphicsContext& gc) const;

 private:
  std::shared_ptr<const Box> box_;
  ui::Point origin_;
  ui::Color color_;
  mutable std::shared_ptr<const QPainterPath> outline_;  // built on the first draw
};

class MathView {
 public:
  MathView();
  ~MathView();
  MathView(const MathView&) = delete;
  MathView& operator=(const MathView&) = delete;

  void setStyle(MathViewStyle s);
  void setFontSize(double points);
  void setTextColor(ui::Color c);
  // When on, a formula that cannot be read shows its error message in red instead.
  void setDisplaysErrorInline(bool on);
  void setLatex(std::string source);

  // Present when the source cannot be read (an unknown command, an unbalanced brace ...).
  const std::optional<std::string>& parseError() const { return error_; }
  // The formula's full extent: its width, and its height above plus depth below the baseline.
  ui::Size fittingSize();
  void setFrame(ui::Rect frame) { frame_ = frame; }
  void layout();
  // Absent before layout, or when nothing could be laid out.
  std::shared_ptr<const LaidOutFormula> laidOutFormula() const { return laidOut_; }

 private:
  void typesetIfNeeded();

  MathViewStyle style_ = MathViewStyle::display;
  double fontSize_ = 20;
  ui::Color color_ = ui::Color::black();
  bool errorsInline_ = true;
  std::string latex_;
  std::optional<std::string> error_;
  struct Parsed;
  std::unique_ptr<Parsed> parsed_;
  std::shared_ptr<const Box> box_;  // typeset for the current settings
  bool dirty_ = true;
  ui::Rect frame_;
  std::shared_ptr<const LaidOutFormula> laidOut_;
};

}  // namespace kestro::math
