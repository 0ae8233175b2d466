#include "Platform/Math/MathView.h"

#include <QPainter>
#include <mutex>

#include "Platform/Math/MathFont.h"
#include "Platform/Math/MathLayout.h"
#include "Platform/UI/Canvas.h"

namespace kestro::math {
namespace {

// The font's glyph caches and Qt's raw fonts are shared; typesetting runs one at a time.
std::mutex& typesetMutex() {
  static std::mutex m;
  return m;
}

const ui::Color kErrorColor = ui::Color::rgb8(220, 40, 40);

}  // namespace

struct MathView::Parsed {
  MathList list;
};

LaidOutFormula::LaidOutFormula(std::shared_ptr<const Box> box, ui::Point origin, ui::Color color)
    : box_(std::move(box)), origin_(origin), color_(color) {}

double LaidOutFormula::width() const {
  return box_->width;
}
double LaidOutFormula::ascent() const {
  return box_->height;
}
double LaidOutFormula::descent() const {
  return box_->depth;
}

void LaidOutFormula::draw(ui::GraphicsContext& gc) const {
  std::lock_guard lock(typesetMutex());
  QPainter& p = gc.painter();
  p.save();
  p.setRenderHint(QPainter::Antialiasing);
  QColor c = QColor::fromRgbF(float(color_.red), float(color_.green), float(color_.blue),
                              float(color_.alpha));
  p.setPen(QPen(c));
  p.setBrush(c);
  box_->draw(p, origin_.x, origin_.y);
  p.restore();
}

MathView::MathView() = default;
MathView::~MathView() = default;

void MathView::setStyle(MathViewStyle s) {
  style_ = s;
  dirty_ = true;
}
void MathView::setFontSize(double points) {
  fontSize_ = points;
  dirty_ = true;
}
void MathView::setTextColor(ui::Color c) {
  color_ = c;
}
void MathView::setDisplaysErrorInline(bool on) {
  errorsInline_ = on;
  dirty_ = true;
}

void MathView::setLatex(std::string source) {
  latex_ = std::move(source);
  ParseResult r = parseLatex(latex_);
  if (r.error) {
    error_ = r.error->message;
    parsed_.reset();
  } else {
    error_.reset();
    parsed_ = std::make_unique<Parsed>(Parsed{std::move(r.list)});
  }
  dirty_ = true;
  laidOut_.reset();
}

void MathView::typesetIfNeeded() {
  if (!dirty_) return;
  dirty_ = false;
  box_.reset();
  const MathFont* font = MathFont::shared();
  if (!font || !(fontSize_ > 0) || !std::isfinite(fontSize_)) return;
  std::lock_guard lock(typesetMutex());
  if (parsed_) {
    StyleLevel level = style_ == MathViewStyle::display ? StyleLevel::Display : StyleLevel::Text;
    box_ =
        std::make_shared<Box>(coveringInk(*font, typeset(*font, parsed_->list, level, fontSize_)));
  } else if (error_ && errorsInline_) {
    MathList message;
    MathNode t;
    t.kind = MathNode::Kind::Text;
    t.text = *error_;
    message.push_back(std::move(t));
    box_ = std::make_shared<Box>(typeset(*font, message, StyleLevel::Text, fontSize_));
  }
}

ui::Size MathView::fittingSize() {
  typesetIfNeeded();
  if (!box_) return {};
  return {box_->width, box_->height + box_->depth};
}

void MathView::layout() {
  typesetIfNeeded();
  laidOut_.reset();
  if (!box_) return;
  // Left-aligned, the formula's extent centred vertically in the frame.
  double extent = box_->height + box_->depth;
  double top = (frame_.height() - extent) / 2;
  ui::Color color = parsed_ ? color_ : kErrorColor;
  laidOut_ = std::make_shared<LaidOutFormula>(box_, ui::Point{0, top + box_->height}, color);
}

}  // namespace kestro::math
