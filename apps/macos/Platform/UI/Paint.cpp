// The paint pass: draws the presented (possibly animating) state of the live tree.

#include <QApplication>
#include <QFile>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QRadialGradient>
#include <QSvgRenderer>
#include <cmath>
#include <map>

#include "Platform/UI/Canvas.h"
#include "Platform/UI/PixelImage.h"
#include "Platform/UI/QtBridge.h"

namespace kestro::ui {

QPainterPath qtPath(const Path& path) {
  QPainterPath q;
  for (const auto& e : path.elements()) {
    switch (e.verb) {
      case Path::Verb::Move:
        q.moveTo(e.p[0].x, e.p[0].y);
        break;
      case Path::Verb::Line:
        q.lineTo(e.p[0].x, e.p[0].y);
        break;
      case Path::Verb::Quad:
        q.quadTo(e.p[0].x, e.p[0].y, e.p[1].x, e.p[1].y);
        break;
      case Path::Verb::Cubic:
        q.cubicTo(e.p[0].x, e.p[0].y, e.p[1].x, e.p[1].y, e.p[2].x, e.p[2].y);
        break;
      case Path::Verb::Close:
        q.closeSubpath();
        break;
    }
  }
  return q;
}

QBrush qtBrush(const Paint& p, Rect b, double opacity) {
  auto stops = [&](QGradient& g, double from, double to) {
    for (const auto& s : p.stops) {
      double loc = to > 0 ? (from + s.location * (to - from)) / to : s.location;
      g.setColorAt(std::clamp(loc, 0.0, 1.0), qtColor(s.color.opacity(opacity)));
    }
  };
  switch (p.kind) {
    case Paint::Kind::Solid:
      return QBrush(qtColor(p.color.opacity(opacity)));
    case Paint::Kind::Linear: {
      QLinearGradient g(b.minX() + p.start.x * b.width(), b.minY() + p.start.y * b.height(),
                        b.minX() + p.end.x * b.width(), b.minY() + p.end.y * b.height());
      stops(g, 0, 1);
      return QBrush(g);
    }
    case Paint::Kind::Radial: {
      QRadialGradient g(b.minX() + p.center.x * b.width(), b.minY() + p.center.y * b.height(),
                        std::max(p.endRadius, 0.001));
      stops(g, p.startRadius, p.endRadius);
      return QBrush(g);
    }
    case Paint::Kind::Elliptical: {
      // Defined in the unit square, then stretched over the bounds.
      QRadialGradient g(p.center.x, p.center.y, std::max(p.endRadius, 0.001));
      stops(g, p.startRadius, p.endRadius);
      QBrush brush(g);
      QTransform t;
      t.translate(b.minX(), b.minY());
      t.scale(std::max(b.width(), 0.001), std::max(b.height(), 0.001));
      brush.setTransform(t);
      return brush;
    }
  }
  return {};
}

namespace {

Qt::PenCapStyle qtCap(LineCap c) {
  return c == LineCap::Round ? Qt::RoundCap : c == LineCap::Square ? Qt::SquareCap : Qt::FlatCap;
}
Qt::PenJoinStyle qtJoin(LineJoin j) {
  return j == LineJoin::Round   ? Qt::RoundJoin
         : j == LineJoin::Bevel ? Qt::BevelJoin
                                : Qt::MiterJoin;
}

QPen qtPen(const Paint& paint, Rect bounds, const StrokeStyle& s, double opacity) {
  QPen pen(qtBrush(paint, bounds, opacity), s.lineWidth, Qt::SolidLine, qtCap(s.cap),
           qtJoin(s.join));
  pen.setMiterLimit(s.miterLimit);
  return pen;
}

// One box blur of `len` pixels `step` apart, radius r: each pixel becomes the mean of the 2r + 1
// around it, those past the ends counted as transparent. Plain loops: it runs over every pixel of
// a shadow six times on each paint.
void boxBlurLine(uint32_t* first, int len, qsizetype step, int r, uint32_t* tmp) {
  for (int i = 0; i < len; ++i) tmp[i] = first[i * step];
  const int64_t n = 2 * r + 1;
  int64_t b = 0, g = 0, rd = 0, a = 0;
  for (int i = 0; i <= r && i < len; ++i) {
    const uint32_t v = tmp[i];
    b += v & 0xff, g += (v >> 8) & 0xff, rd += (v >> 16) & 0xff, a += v >> 24;
  }
  for (int i = 0; i < len; ++i) {
    first[i * step] = uint32_t(b / n) | uint32_t(g / n) << 8 | uint32_t(rd / n) << 16 |
                      uint32_t(a / n) << 24;
    if (i - r >= 0) {
      const uint32_t v = tmp[i - r];
      b -= v & 0xff, g -= (v >> 8) & 0xff, rd -= (v >> 16) & 0xff, a -= v >> 24;
    }
    if (i + r + 1 < len) {
      const uint32_t v = tmp[i + r + 1];
      b += v & 0xff, g += (v >> 8) & 0xff, rd += (v >> 16) & 0xff, a += v >> 24;
    }
  }
}

// Three box blurs approximate a Gaussian of standard deviation sigma (in pixels).
void blurImage(QImage& img, double sigma) {
  if (sigma < 0.3) return;
  img = img.convertToFormat(QImage::Format_ARGB32_Premultiplied);
  int w = img.width(), h = img.height();
  int box = std::max(1, int(std::round(std::sqrt(12 * sigma * sigma / 3 + 1))));
  int r = box / 2;
  std::vector<uint32_t> tmp(size_t(std::max(w, h)));
  auto* bits = reinterpret_cast<uint32_t*>(img.bits());
  const qsizetype stride = img.bytesPerLine() / 4;
  for (int k = 0; k < 3; ++k) {
    for (int y = 0; y < h; ++y) boxBlurLine(bits + y * stride, w, 1, r, tmp.data());
    for (int x = 0; x < w; ++x) boxBlurLine(bits + x, h, stride, r, tmp.data());
  }
}

QImage loadImageFile(const std::string& path, QSize size) {
  static std::map<std::pair<std::string, std::pair<int, int>>, QImage> cache;
  auto key = std::make_pair(path, std::make_pair(size.width(), size.height()));
  if (auto it = cache.find(key); it != cache.end()) return it->second;
  QImage img;
  QString p = qs(path);
  if (p.endsWith(QStringLiteral(".svg"), Qt::CaseInsensitive)) {
    QSvgRenderer svg(p);
    if (svg.isValid()) {
      img = QImage(size, QImage::Format_ARGB32_Premultiplied);
      img.fill(Qt::transparent);
      QPainter ip(&img);
      svg.render(&ip, QRectF(QPointF(0, 0), QSizeF(size)));
    }
  } else {
    QImage raw(p);
    if (!raw.isNull()) img = raw.scaled(size, Qt::KeepAspectRatio, Qt::SmoothTransformation);
  }
  cache[key] = img;
  return img;
}

QImage memoryImage(const PixelImage& pixels, QSize size) {
  if (!pixels.valid()) return {};
  QImage wrapped(pixels.rgba.data(), pixels.width, pixels.height, pixels.width * 4,
                 QImage::Format_RGBA8888);
  return wrapped.scaled(size, Qt::KeepAspectRatio, Qt::SmoothTransformation);
}

// The application icon: a periwinkle tile with a white mortarboard.
QImage appIconImage(QSize size) {
  QImage img(size, QImage::Format_ARGB32_Premultiplied);
  img.fill(Qt::transparent);
  QPainter p(&img);
  p.setRenderHint(QPainter::Antialiasing);
  p.scale(size.width(), size.height());
  Path tile;
  tile.addRoundedRect({0.06, 0.06, 0.88, 0.88}, 0.22);
  p.fillPath(qtPath(tile), QColor(91, 108, 255));
  Path cap = symbolPath("graduationcap.fill").transformed(0.6, 0.6, 0.2, 0.2);
  p.fillPath(qtPath(cap), Qt::white);
  return img;
}

struct PaintContext {
  double time = 0;
  const LiveNode* focused = nullptr;
};

void paintNode(QPainter& p, const LiveNode& n, const PaintContext& ctx);

// Runs `draw` into an offscreen image covering `bounds` at the painter's scale.
QImage offscreen(QPainter& p, Rect bounds, const std::function<void(QPainter&)>& draw) {
  double scale = std::max(0.01, std::sqrt(std::abs(p.worldTransform().determinant())));
  QSize px(std::max(1, int(std::ceil(bounds.width() * scale))),
           std::max(1, int(std::ceil(bounds.height() * scale))));
  QImage img(px, QImage::Format_ARGB32_Premultiplied);
  img.fill(Qt::transparent);
  QPainter ip(&img);
  ip.setRenderHints(p.renderHints());
  ip.scale(scale, scale);
  ip.translate(-bounds.minX(), -bounds.minY());
  // Views outside the image are not drawn at all (the part of a shadow a small repaint needs).
  ip.setClipRect(QRectF(bounds.minX(), bounds.minY(), bounds.width(), bounds.height()));
  draw(ip);
  ip.end();
  return img;
}

// Whether what is drawn within `r` (and `margin` around it) misses the clip: a paint of a small
// changed part leaves the rest alone.
bool outsideClip(const QPainter& p, Rect r, double margin) {
  return p.hasClipping() && !QRectF(r.x() - margin, r.y() - margin, r.width() + 2 * margin,
                                    r.height() + 2 * margin)
                                 .intersects(p.clipBoundingRect());
}

// The part of a shadow's or blur's `bounds` that a clipped paint needs: what the clip shows, and
// the shadow's source at its offset, with the blur's reach around both so that the blurred pixels
// there are those of the whole. Cut at whole device pixels of the whole, so the part's pixels are
// the same pixels.
Rect effectPart(const QPainter& p, Rect bounds, double margin, Size offset, double scale) {
  QRectF c = p.clipBoundingRect();
  Rect clip{c.x(), c.y(), c.width(), c.height()};
  Rect need = clip.united(clip.translated(-offset.width, -offset.height))
                  .insetBy(-margin, -margin)
                  .intersected(bounds);
  if (need.isEmpty()) return bounds;
  double x0 = std::floor((need.minX() - bounds.minX()) * scale),
         y0 = std::floor((need.minY() - bounds.minY()) * scale),
         x1 = std::ceil((need.maxX() - bounds.minX()) * scale),
         y1 = std::ceil((need.maxY() - bounds.minY()) * scale);
  return {bounds.minX() + x0 / scale, bounds.minY() + y0 / scale, (x1 - x0) / scale,
          (y1 - y0) / scale};
}

void paintChildren(QPainter& p, const LiveNode& n, const PaintContext& ctx) {
  for (const auto& c : n.children) paintNode(p, *c, ctx);
}

Paint foreground(const LiveNode& n) {
  return envGet<Paint>(n.env, env::foreground, Paint(Color::white()));
}

void paintShape(QPainter& p, const LiveNode& n) {
  const Node& d = *n.desc;
  Rect r = n.presented.frame;
  Shape s = d.shape;
  const auto& data = n.presented.shapeData.size() == s.animatableData.size() ? n.presented.shapeData
                                                                             : s.animatableData;
  Paint paint = d.shapeMode == ShapeMode::Foreground ? foreground(n) : n.presented.paint;
  if (d.shapeMode == ShapeMode::Fill && paint.kind == Paint::Kind::Solid)
    paint.color = n.presented.paint.color;
  switch (d.shapeMode) {
    case ShapeMode::Fill:
    case ShapeMode::Foreground: {
      QPainterPath path = qtPath(s.path(r, data));
      p.fillPath(path, qtBrush(paint, r, 1));
      break;
    }
    case ShapeMode::Stroke:
      p.strokePath(qtPath(s.path(r, data)), qtPen(paint, r, d.stroke, 1));
      break;
    case ShapeMode::StrokeBorder: {
      s.inset += d.stroke.lineWidth / 2;
      p.strokePath(qtPath(s.path(r, data)), qtPen(paint, r, d.stroke, 1));
      break;
    }
  }
}

// A thin thumb along the trailing edge of a vertical scroll view that asks for one, sized and
// placed by the visible share of the content.
void paintScrollIndicator(QPainter& p, const LiveNode& n) {
  if (!n.scroll || !n.desc->scroll.showsIndicators || n.desc->scroll.horizontal) return;
  const ScrollState& s = *n.scroll;
  if (s.contentHeight <= s.visible + 0.5 || s.visible <= 0) return;
  Rect r = n.presented.frame;
  double length = std::max(20.0, r.height() * s.visible / s.contentHeight);
  double travel = r.height() - length;
  double share = std::clamp(s.offset / (s.contentHeight - s.visible), 0.0, 1.0);
  QPainterPath thumb;
  thumb.addRoundedRect(QRectF(r.maxX() - 5, r.minY() + travel * share, 3, length), 1.5, 1.5);
  p.fillPath(thumb, QColor::fromRgbF(1, 1, 1, 0.35f));
}

void paintSymbol(QPainter& p, const LiveNode& n) {
  bool stroked = false;
  double width = 0.1;
  Path path = symbolPath(n.desc->string, &stroked, &width);
  Rect r = n.presented.frame;
  double side = r.height();
  double x = r.midX() - side / 2, y = r.minY();
  Font f = envGet<Font>(n.env, env::font, Font{});
  // Heavier weights draw heavier strokes.
  double weightScale = f.weight >= FontWeight::Bold       ? 1.35
                       : f.weight >= FontWeight::Semibold ? 1.15
                                                          : 1;
  QPainterPath q = qtPath(path.transformed(side, side, x, y));
  Paint fg = foreground(n);
  if (stroked) {
    StrokeStyle st{width * side * weightScale, LineCap::Round, LineJoin::Round};
    p.strokePath(q, qtPen(fg, r, st, 1));
  } else {
    p.fillPath(q, qtBrush(fg, r, 1));
  }
}

void paintImage(QPainter& p, const LiveNode& n) {
  Rect r = n.presented.frame;
  double scale = std::max(1.0, std::sqrt(std::abs(p.worldTransform().determinant())));
  QSize px(std::max(1, int(std::ceil(r.width() * scale))),
           std::max(1, int(std::ceil(r.height() * scale))));
  QImage img = n.desc->kind == NodeKind::AppIcon ? appIconImage(px)
               : n.desc->pixels ? memoryImage(*n.desc->pixels, px)
                                : loadImageFile(n.desc->string, px);
  if (img.isNull()) return;
  if (n.desc->templateImage) {
    img = img.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    QPainter ip(&img);
    ip.setCompositionMode(QPainter::CompositionMode_SourceIn);
    ip.fillRect(img.rect(),
                qtBrush(foreground(n), {0, 0, double(img.width()), double(img.height())}, 1));
  }
  QSizeF s = QSizeF(img.size()) / scale;
  QRectF target(r.midX() - s.width() / 2, r.midY() - s.height() / 2, s.width(), s.height());
  p.drawImage(target, img);
}

void paintSpinner(QPainter& p, const LiveNode& n, double time) {
  Rect r = n.presented.frame;
  Paint fg = foreground(n);
  double cx = r.midX(), cy = r.midY(), rad = std::min(r.width(), r.height()) / 2;
  int step = int(std::floor(time * 12)) % 12;
  for (int i = 0; i < 12; ++i) {
    double a = i * M_PI / 6 - M_PI / 2;
    double fade = 0.2 + 0.8 * double((i - step + 12) % 12) / 11.0;
    Path spoke;
    spoke.moveTo({cx + rad * 0.5 * std::cos(a), cy + rad * 0.5 * std::sin(a)});
    spoke.lineTo({cx + rad * 0.95 * std::cos(a), cy + rad * 0.95 * std::sin(a)});
    p.strokePath(qtPath(spoke),
                 qtPen(fg, r, {std::max(1.0, rad * 0.18), LineCap::Round}, 1 - fade + 0.2));
  }
}

void paintTextField(QPainter& p, const LiveNode& n, const PaintContext& ctx) {
  const Node& d = *n.desc;
  Rect r = n.presented.frame;
  std::string value = d.textBinding();
  TextAttributes a;
  a.font = d.field.font;
  Paint fg = foreground(n);
  bool focused = ctx.focused == &n;
  p.save();
  p.setClipRect(QRectF(r.minX() - 2, r.minY() - 2, r.width() + 4, r.height() + 4));
  std::string preedit = n.field ? n.field->preedit : std::string();
  if (value.empty() && preedit.empty()) {
    Paint ph = fg;
    ph.color = ph.color.opacity(0.45);
    p.setPen(QPen(qtBrush(ph, r, 1), 1));
    a.lineLimit = 1;
    drawText(p, d.string, a, r);
  } else {
    if (n.field && n.field->cursor != n.field->anchor) {
      int lo = std::min(n.field->cursor, n.field->anchor),
          hi = std::max(n.field->cursor, n.field->anchor);
      double x0 = caretX(value, a.font, lo), x1 = caretX(value, a.font, hi);
      p.fillRect(QRectF(r.minX() + x0, r.minY(), x1 - x0, r.height()), QColor(145, 159, 255, 115));
    }
    std::string shown = value;
    if (!preedit.empty() && n.field) {
      QString v = qs(value);
      shown = (v.left(n.field->cursor) + qs(preedit) + v.mid(n.field->cursor)).toStdString();
    }
    p.setPen(QPen(qtBrush(fg, r, 1), 1));
    if (!d.field.multiline) a.lineLimit = 1;
    drawText(p, shown, a, {r.minX(), r.minY(), d.field.multiline ? r.width() : 1e6, r.height()});
  }
  if (focused && n.field) {
    double x = r.minX() + caretX(value, a.font, n.field->cursor);
    p.fillRect(QRectF(x, r.minY() + 1, 1.5, r.height() - 2), qtBrush(fg, r, 1));
  }
  p.restore();
}

void paintModified(QPainter& p, const LiveNode& n, const PaintContext& ctx) {
  const Node& d = *n.desc;
  const Presented& pr = n.presented;
  Rect r = pr.frame;
  switch (d.modifier) {
    case ModifierKind::Opacity:
      p.save();
      p.setOpacity(p.opacity() * std::clamp(pr.opacity, 0.0, 1.0));
      paintChildren(p, n, ctx);
      p.restore();
      return;
    case ModifierKind::Scale:
    case ModifierKind::Rotation: {
      p.save();
      double ax = r.minX() + d.anchor.x * r.width(), ay = r.minY() + d.anchor.y * r.height();
      p.translate(ax, ay);
      if (d.modifier == ModifierKind::Scale)
        p.scale(pr.scaleX, pr.scaleY);
      else
        p.rotate(pr.rotation);
      p.translate(-ax, -ay);
      paintChildren(p, n, ctx);
      p.restore();
      return;
    }
    case ModifierKind::Shadow:
    case ModifierKind::Blur: {
      double sigma = d.value / 2;
      double margin = d.value * 2 + 2;
      Rect bounds = r.insetBy(-margin - std::abs(d.x), -margin - std::abs(d.y));
      if (outsideClip(p, bounds, 0)) return;
      double scale = std::max(0.01, std::sqrt(std::abs(p.worldTransform().determinant())));
      if (p.hasClipping()) bounds = effectPart(p, bounds, margin, {d.x, d.y}, scale);
      QImage content = offscreen(p, bounds, [&](QPainter& ip) { paintChildren(ip, n, ctx); });
      QRectF target(bounds.minX(), bounds.minY(), bounds.width(), bounds.height());
      target.setSize(QSizeF(content.size()) / scale);
      if (d.modifier == ModifierKind::Blur) {
        blurImage(content, sigma * scale);
        p.drawImage(target, content);
        return;
      }
      if (d.color.alpha > 0) {
        QImage shadow = content;
        {
          QPainter sp(&shadow);
          sp.setCompositionMode(QPainter::CompositionMode_SourceIn);
          sp.fillRect(shadow.rect(), qtColor(d.color));
        }
        blurImage(shadow, sigma * scale);
        p.drawImage(target.translated(d.x, d.y), shadow);
      }
      p.drawImage(target, content);
      return;
    }
    case ModifierKind::Clip: {
      p.save();
      p.setClipPath(qtPath(d.shape.path(r)), Qt::IntersectClip);
      paintChildren(p, n, ctx);
      p.restore();
      return;
    }
    case ModifierKind::Popover:
      paintNode(p, *n.children[0], ctx);  // the card is painted last, over everything
      return;
    case ModifierKind::Background:
      if (n.children.size() > 1) paintNode(p, *n.children[1], ctx);
      paintNode(p, *n.children[0], ctx);
      return;
    default:
      paintChildren(p, n, ctx);
      return;
  }
}

void paintNode(QPainter& p, const LiveNode& n, const PaintContext& ctx) {
  const Presented& pr = n.presented;
  bool effect = pr.fade != 1 || pr.transitionScale != 1 || pr.transitionOffset.width != 0 ||
                pr.transitionOffset.height != 0;
  if (effect) {
    p.save();
    p.setOpacity(p.opacity() * std::clamp(pr.fade, 0.0, 1.0));
    p.translate(pr.transitionOffset.width, pr.transitionOffset.height);
    Rect r = pr.frame;
    double ax = r.minX() + n.transitionAnchor.x * r.width(),
           ay = r.minY() + n.transitionAnchor.y * r.height();
    p.translate(ax, ay);
    p.scale(pr.transitionScale, pr.transitionScale);
    p.translate(-ax, -ay);
  }
  switch (n.desc->kind) {
    case NodeKind::Shape:
      if (outsideClip(p, pr.frame, n.desc->stroke.lineWidth + 2)) break;
      paintShape(p, n);
      break;
    case NodeKind::Text:
      // Text wholly outside the clip (a long answer scrolled away) is not drawn: drawing shapes
      // every word again. Glyphs may reach a little past the frame.
      if (outsideClip(p, pr.frame, 8)) break;
      drawTextNode(p, n, textAttributes(n.env), foreground(n), pr.frame);
      break;
    case NodeKind::Symbol:
      if (outsideClip(p, pr.frame, 2 + pr.frame.height() / 2)) break;
      paintSymbol(p, n);
      break;
    case NodeKind::Image:
    case NodeKind::AppIcon:
      if (outsideClip(p, pr.frame, 1)) break;
      paintImage(p, n);
      break;
    case NodeKind::Canvas: {
      p.save();
      p.translate(pr.frame.minX(), pr.frame.minY());
      const auto& data = n.desc->shape.animatableData;
      GraphicsContext gc(p, data.empty() ? nullptr
                            : pr.shapeData.size() == data.size() ? &pr.shapeData
                                                                 : &data);
      n.desc->draw(gc, pr.frame.size);
      p.restore();
      break;
    }
    case NodeKind::Spinner:
      if (outsideClip(p, pr.frame, 2)) break;
      paintSpinner(p, n, ctx.time);
      break;
    case NodeKind::TextField:
      if (outsideClip(p, pr.frame, 2)) break;
      paintTextField(p, n, ctx);
      break;
    case NodeKind::Modified:
      paintModified(p, n, ctx);
      break;
    case NodeKind::Scroll:
      p.save();
      p.setClipRect(QRectF(pr.frame.x(), pr.frame.y(), pr.frame.width(), pr.frame.height()),
                    Qt::IntersectClip);
      paintChildren(p, n, ctx);
      paintScrollIndicator(p, n);
      p.restore();
      break;
    case NodeKind::Stack:
      if (n.desc->lazy && p.hasClipping()) {
        // Rows of a lazy stack outside the visible part are not drawn.
        QRectF visible = p.clipBoundingRect();
        for (const auto& c : n.children) {
          const Rect& f = c->presented.frame;
          if (QRectF(f.x(), f.y(), f.width(), f.height()).intersects(visible))
            paintNode(p, *c, ctx);
        }
        break;
      }
      paintChildren(p, n, ctx);
      break;
    default:
      paintChildren(p, n, ctx);
      break;
  }
  for (const auto& g : n.ghosts) paintNode(p, *g.node, ctx);
  if (effect) p.restore();
}

}  // namespace

void HostCore::paint(QPainter& p) const {
  if (!root_) return;
  p.setRenderHint(QPainter::Antialiasing);
  p.setRenderHint(QPainter::TextAntialiasing);
  p.setRenderHint(QPainter::SmoothPixmapTransform);
  PaintContext ctx{clock_(), focused_.lock().get()};
  paintNode(p, *root_, ctx);
  for (const LiveNode* pop : popovers_) {
    const LiveNode& card = *pop->children[1];
    Rect r = card.presented.frame.insetBy(-12, -10);
    if (outsideClip(p, r, 28)) continue;
    Path bg;
    bg.addRoundedRect(r, 12);
    QImage shadow = offscreen(p, r.insetBy(-24, -24),
                              [&](QPainter& ip) { ip.fillPath(qtPath(bg), Qt::black); });
    blurImage(shadow, 6 * std::max(1.0, std::sqrt(std::abs(p.worldTransform().determinant()))));
    p.save();
    p.setOpacity(0.4);
    Rect sr = r.insetBy(-24, -24);
    p.drawImage(QRectF(sr.minX(), sr.minY() + 4, sr.width(), sr.height()), shadow);
    p.restore();
    p.fillPath(qtPath(bg), QColor::fromRgbF(0.14f, 0.14f, 0.14f));
    paintNode(p, card, ctx);
  }
}

bool ViewHost::renderPNG(const std::string& path, double scale, Color background) {
  ensureApplication();
  update();
  Size s = size();
  QImage img(std::max(1, int(std::ceil(s.width * scale))),
             std::max(1, int(std::ceil(s.height * scale))), QImage::Format_ARGB32_Premultiplied);
  img.fill(qtColor(background));
  {
    QPainter p(&img);
    p.scale(scale, scale);
    paint(p);
  }
  return img.save(qs(path), "PNG");
}

// GraphicsContext --------------------------------------------------------------------------------

void GraphicsContext::fill(const Path& path, const Paint& paint, FillRule rule) {
  QPainterPath q = qtPath(path);
  q.setFillRule(rule == FillRule::EvenOdd ? Qt::OddEvenFill : Qt::WindingFill);
  Rect b = path.controlBounds();
  painter_.fillPath(q, qtBrush(paint, b, 1));
}
void GraphicsContext::stroke(const Path& path, const Paint& paint, const StrokeStyle& style) {
  painter_.strokePath(qtPath(path), qtPen(paint, path.controlBounds(), style, 1));
}
void GraphicsContext::setOpacity(double o) {
  painter_.setOpacity(o);
}
double GraphicsContext::opacity() const {
  return painter_.opacity();
}
void GraphicsContext::translate(double dx, double dy) {
  painter_.translate(dx, dy);
}
void GraphicsContext::scale(double sx, double sy) {
  painter_.scale(sx, sy);
}
void GraphicsContext::concatenate(double a, double b, double c, double d, double tx, double ty) {
  // QTransform(m11, m12, m21, m22, dx, dy) maps x' = m11 x + m21 y + dx, y' = m12 x + m22 y + dy.
  painter_.setTransform(QTransform(a, b, c, d, tx, ty), true);
}
void GraphicsContext::withCopy(const std::function<void(GraphicsContext&)>& body) {
  painter_.save();
  body(*this);
  painter_.restore();
}
void GraphicsContext::fillTiled(Rect rect, Size cell,
                                const std::function<void(GraphicsContext&)>& tile) {
  if (rect.width() <= 0 || rect.height() <= 0 || cell.width <= 0 || cell.height <= 0) return;
  // The image repeats a block of n x n cells whose side is a whole number of device pixels (two
  // 9 pt cells at 1.5x, say), so that its copies meet on pixel edges and are never resampled.
  double scale = std::max(0.01, std::sqrt(std::abs(painter_.worldTransform().determinant())));
  const auto whole = [scale](double side) {
    for (int n = 1; n <= 8; ++n)
      if (std::abs(n * side * scale - std::round(n * side * scale)) < 1e-3) return n;
    return 1;
  };
  const int nx = whole(cell.width), ny = whole(cell.height);
  const Size block{nx * cell.width, ny * cell.height};
  QImage image = offscreen(painter_, {{0, 0}, block}, [&](QPainter& ip) {
    GraphicsContext inner(ip, data_);
    for (int j = 0; j < ny; ++j)
      for (int i = 0; i < nx; ++i)
        inner.withCopy([&](GraphicsContext& g) {
          g.translate(i * cell.width, j * cell.height);
          tile(g);
        });
  });
  QBrush brush(image);
  brush.setTransform(QTransform::fromTranslate(rect.minX(), rect.minY())
                         .scale(block.width / image.width(), block.height / image.height()));
  painter_.fillRect(QRectF(rect.minX(), rect.minY(), rect.width(), rect.height()), brush);
}
void GraphicsContext::drawLayer(Rect bounds, const LayerFilters& filters,
                                const std::function<void(GraphicsContext&)>& body) {
  if (bounds.width() <= 0 || bounds.height() <= 0) return;
  QImage layer = offscreen(painter_, bounds, [&](QPainter& ip) {
    GraphicsContext inner(ip, data_);
    body(inner);
  });
  double scale = std::max(0.01, std::sqrt(std::abs(painter_.worldTransform().determinant())));
  if (filters.blurRadius > 0) blurImage(layer, filters.blurRadius / 2 * scale);
  if (const auto& t = filters.alphaThreshold) {
    layer = layer.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    Color opaque = t->color;
    opaque.alpha = 1;
    const QRgb on = qtColor(opaque).rgba();
    const int lo = int(std::ceil(t->minimum * 255 - 1e-9)), hi = int(std::floor(t->maximum * 255 + 1e-9));
    for (int y = 0; y < layer.height(); ++y) {
      auto* row = reinterpret_cast<QRgb*>(layer.scanLine(y));
      for (int x = 0; x < layer.width(); ++x) {
        int a = qAlpha(row[x]);
        row[x] = a >= lo && a <= hi ? on : 0;
      }
    }
  }
  QRectF target(bounds.minX(), bounds.minY(), layer.width() / scale, layer.height() / scale);
  painter_.drawImage(target, layer);
}
void GraphicsContext::drawText(const std::string& s, Point at, const Font& font,
                               const Paint& paint) {
  painter_.setFont(qtFont(font));
  painter_.setPen(QPen(qtBrush(paint, {at.x, at.y, 100, 20}, 1), 1));
  painter_.drawText(QPointF(at.x, at.y), qs(s));
}

void ensureApplication() {
  if (QCoreApplication::instance()) return;
  static int argc = 1;
  static char name[] = "kestro";
  static char* argv[] = {name, nullptr};
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") && qEnvironmentVariableIsEmpty("DISPLAY"))
    qputenv("QT_QPA_PLATFORM", "offscreen");
  new QApplication(argc, argv);  // lives for the process
}

}  // namespace kestro::ui
