// The layout pass: a parent proposes a size, the child answers with the size it takes, then the
// parent places it. Stacks run one algorithm along a primary axis for both orientations.

#include <algorithm>
#include <cmath>

#include "Platform/UI/LiveTree.h"
#include "Platform/UI/PixelImage.h"

namespace kestro::ui {
namespace {

constexpr double kDefaultSpacing = 8;
constexpr double kDefaultSpacerLength = 8;

bool isEmptyLayout(LiveNode& n);

bool computeEmptyLayout(LiveNode& n) {
  const Node& d = *n.desc;
  switch (d.kind) {
    case NodeKind::Empty:
      return true;
    case NodeKind::Group:
      for (auto& c : n.children)
        if (!isEmptyLayout(*c)) return false;
      return true;
    case NodeKind::Component:
    case NodeKind::Timeline:
    case NodeKind::ScrollReader:
      return n.children.empty() || isEmptyLayout(*n.children[0]);
    case NodeKind::Modified:
      return !n.children.empty() && isEmptyLayout(*n.children[0]);
    default:
      return false;
  }
}

bool isEmptyLayout(LiveNode& n) {
  if (!n.cache.emptyLayout) n.cache.emptyLayout = computeEmptyLayout(n);
  return *n.cache.emptyLayout;
}

double layoutPriority(const LiveNode& n) {
  for (const LiveNode* x = &n; x && x->desc->kind == NodeKind::Modified; x = x->children[0].get())
    if (x->desc->modifier == ModifierKind::LayoutPriority) return x->desc->value;
  return 0;
}

std::optional<double> clampOpt(std::optional<double> v, std::optional<double> lo,
                               std::optional<double> hi) {
  if (!v) return v;
  double x = *v;
  if (lo) x = std::max(x, *lo);
  if (hi) x = std::min(x, *hi);
  return x;
}

std::optional<StackKind> stackAxisOf(const EnvPtr& env) {
  if (const std::any* a = envLookup(env, env::stackAxis))
    if (const StackKind* k = std::any_cast<StackKind>(a)) return *k;
  return std::nullopt;
}

Size finite(Size s) {
  return {std::isfinite(s.width) ? s.width : 0, std::isfinite(s.height) ? s.height : 0};
}

void clearCaches(LiveNode& n) {
  n.cache.clear();
  for (auto& c : n.children) clearCaches(*c);
}

// How far outside the visible area rows are still built, so a small scroll shows built rows.
constexpr double kLazyMargin = 64;

struct StackItem {
  LiveNode* node;
  ProposedSize proposal;
  Size size;
};

}  // namespace

// Sizes every item of a horizontal or vertical stack for proposal p.
static std::vector<StackItem> layoutStack(HostCore& h, LiveNode& n, ProposedSize p, Axis axis,
                                          double& primary, double& cross) {
  std::vector<StackItem> items;
  items.reserve(n.children.size());
  for (auto& c : n.children)
    if (!isEmptyLayout(*c)) items.push_back({c.get(), {}, {}});
  double spacing = n.desc->spacing.value_or(kDefaultSpacing);
  double totalSpacing = items.empty() ? 0 : spacing * double(items.size() - 1);
  Axis crossAxis = other(axis);
  auto proposalFor = [&](std::optional<double> along) {
    ProposedSize q;
    q.setAlong(axis, along);
    q.setAlong(crossAxis, p.along(crossAxis));
    return q;
  };
  if (!p.along(axis)) {
    for (auto& it : items) {
      it.proposal = proposalFor(std::nullopt);
      it.size = h.sizeThatFits(*it.node, it.proposal);
    }
  } else {
    double remaining = *p.along(axis) - totalSpacing;
    struct Flex {
      size_t index;
      double priority, flexibility, minimum;
    };
    std::vector<Flex> flex;
    flex.reserve(items.size());
    for (size_t i = 0; i < items.size(); ++i) {
      double lo = along(h.sizeThatFits(*items[i].node, proposalFor(0.0)), axis);
      double hi = along(h.sizeThatFits(*items[i].node, proposalFor(kInfinity)), axis);
      flex.push_back({i, layoutPriority(*items[i].node), hi - lo, lo});
    }
    // Higher priority first; within a priority the least flexible first, so that what is left
    // goes to the views that can use it.
    std::stable_sort(flex.begin(), flex.end(), [](const Flex& a, const Flex& b) {
      if (a.priority != b.priority) return a.priority > b.priority;
      return a.flexibility < b.flexibility;
    });
    size_t g = 0;
    while (g < flex.size()) {
      size_t end = g;
      while (end < flex.size() && flex[end].priority == flex[g].priority) ++end;
      double reservedBelow = 0;
      for (size_t k = end; k < flex.size(); ++k) reservedBelow += flex[k].minimum;
      double groupRemaining = remaining - reservedBelow;
      for (size_t k = g; k < end; ++k) {
        auto& it = items[flex[k].index];
        double offer = std::max(0.0, groupRemaining) / double(end - k);
        it.proposal = proposalFor(offer);
        it.size = h.sizeThatFits(*it.node, it.proposal);
        groupRemaining -= along(it.size, axis);
        remaining -= along(it.size, axis);
      }
      g = end;
    }
  }
  primary = totalSpacing;
  cross = 0;
  for (auto& it : items) {
    primary += along(it.size, axis);
    cross = std::max(cross, along(it.size, crossAxis));
  }
  return items;
}

// Whether a node's size is the same whatever height is proposed: text, and what is built of
// text without taking the height offered. Stacks probe their children at several heights;
// for these nodes the probes share one answer.
static bool heightFree(LiveNode& n) {
  if (n.cache.heightFree) return *n.cache.heightFree;
  const Node& d = *n.desc;
  auto allChildren = [&] {
    for (auto& c : n.children)
      if (!heightFree(*c)) return false;
    return true;
  };
  bool free = false;
  switch (d.kind) {
    case NodeKind::Empty:
    case NodeKind::Text:
    case NodeKind::Symbol:
    case NodeKind::Spinner:
    case NodeKind::TextField:
      free = true;
      break;
    case NodeKind::Stack:
      free = !d.lazyRow && allChildren();
      break;
    case NodeKind::Group:
      free = allChildren();
      break;
    case NodeKind::Scroll:
      free = d.scroll.horizontal;
      break;
    case NodeKind::Component:
    case NodeKind::Timeline:
    case NodeKind::ScrollReader:
    case NodeKind::Button:
      free = n.children.empty() || heightFree(*n.children[0]);
      break;
    case NodeKind::Modified:
      switch (d.modifier) {
        case ModifierKind::Frame:
          free = d.height.has_value() || heightFree(*n.children[0]);
          break;
        case ModifierKind::FlexFrame:
          free = !d.flex.minHeight && !d.flex.maxHeight && heightFree(*n.children[0]);
          break;
        case ModifierKind::FixedSize:
          free = d.fixedV || heightFree(*n.children[0]);
          break;
        default:
          free = heightFree(*n.children[0]);
          break;
      }
      break;
    default:
      break;
  }
  n.cache.heightFree = free;
  return free;
}

// How far below its top a view's first line of text sits: the ascent of its first text, through
// paddings, frames and the first item of stacks; the bottom edge for views without text.
static double firstBaselineOf(HostCore& h, LiveNode& n, Size s) {
  const Node& d = *n.desc;
  auto firstItem = [&]() -> LiveNode* {
    for (auto& c : n.children)
      if (!isEmptyLayout(*c)) return c.get();
    return nullptr;
  };
  switch (d.kind) {
    case NodeKind::Text:
      return fontAscent(textAttributes(n.env).font);
    case NodeKind::Component:
    case NodeKind::Timeline:
    case NodeKind::Button:
      return n.children.empty() ? s.height : firstBaselineOf(h, *n.children[0], s);
    case NodeKind::Stack: {
      LiveNode* c = firstItem();
      if (!c || d.stack == StackKind::Layered || d.lazyRow) break;
      ProposedSize q{s.width, std::nullopt};
      Size cs = finite(h.sizeThatFits(*c, q));
      double top = d.stack == StackKind::Horizontal
                       ? (s.height - cs.height) * d.alignment.fraction(Axis::Vertical)
                       : 0;
      return top + firstBaselineOf(h, *c, cs);
    }
    case NodeKind::Modified: {
      LiveNode& c = *n.children[0];
      switch (d.modifier) {
        case ModifierKind::Padding: {
          const EdgeInsets& e = d.insets;
          Size inner{std::max(0.0, s.width - e.leading - e.trailing),
                     std::max(0.0, s.height - e.top - e.bottom)};
          return e.top + firstBaselineOf(h, c, inner);
        }
        case ModifierKind::Frame:
        case ModifierKind::FlexFrame: {
          Size cs = finite(h.sizeThatFits(c, ProposedSize::of(s)));
          Alignment a = d.modifier == ModifierKind::Frame ? d.alignment : d.flex.alignment;
          return (s.height - cs.height) * a.fraction(Axis::Vertical) + firstBaselineOf(h, c, cs);
        }
        default:
          return firstBaselineOf(h, c, s);
      }
    }
    default:
      break;
  }
  return s.height;
}

// A grid of equal columns, as many of at least the minimum width as the width allows, rows as
// high as their highest cell. Places the cells when `into` is given; returns the grid's size.
static Size layoutGrid(HostCore& h, LiveNode& n, ProposedSize p, const Rect* into) {
  const Node& d = *n.desc;
  std::vector<LiveNode*> cells;
  for (auto& c : n.children)
    if (!isEmptyLayout(*c)) cells.push_back(c.get());
  double minimum = std::max(1.0, *d.gridMinimum), gap = d.gridSpacing;
  double rowGap = d.spacing.value_or(kDefaultSpacing);
  double count = double(std::max<size_t>(1, cells.size()));
  double width = into ? into->width()
                      : (p.width && std::isfinite(*p.width) ? *p.width
                                                            : count * minimum + (count - 1) * gap);
  size_t columns = size_t(std::max(1.0, std::floor((width + gap) / (minimum + gap))));
  double columnWidth = std::max(0.0, (width - gap * double(columns - 1)) / double(columns));
  double y = 0;
  for (size_t row = 0; row * columns < cells.size(); ++row) {
    if (row > 0) y += rowGap;
    double rowHeight = 0;
    std::vector<Size> sizes;
    for (size_t k = row * columns; k < std::min(cells.size(), (row + 1) * columns); ++k) {
      sizes.push_back(finite(h.sizeThatFits(*cells[k], {columnWidth, std::nullopt})));
      rowHeight = std::max(rowHeight, sizes.back().height);
    }
    if (into)
      for (size_t j = 0; j < sizes.size(); ++j) {
        Size cs = sizes[j];
        double x = into->minX() + double(j) * (columnWidth + gap) + (columnWidth - cs.width) / 2;
        h.place(*cells[row * columns + j],
                {x, into->minY() + y + (rowHeight - cs.height) / 2, cs.width, cs.height},
                {columnWidth, std::nullopt});
      }
    y += rowHeight;
  }
  for (auto& c : n.children)
    if (into && isEmptyLayout(*c)) h.place(*c, {into->origin, {0, 0}}, {0.0, 0.0});
  return {width, y};
}

// The height of a baseline-aligned row and where each item's top goes below the row's top.
static double baselineRow(HostCore& h, const std::vector<StackItem>& items,
                          std::vector<double>* tops) {
  double above = 0, below = 0;
  std::vector<double> baselines;
  for (auto& it : items) {
    Size s = finite(it.size);
    double b = firstBaselineOf(h, *it.node, s);
    baselines.push_back(b);
    above = std::max(above, b);
    below = std::max(below, s.height - b);
  }
  if (tops)
    for (double b : baselines) tops->push_back(above - b);
  return above + below;
}

Size HostCore::sizeThatFits(LiveNode& n, ProposedSize p) {
  if (p.height && heightFree(n)) p.height.reset();
  for (auto& [q, s] : n.cache.entries)
    if (q == p) return s;
  const Node& d = *n.desc;
  Size result;
  auto child = [&](size_t i) -> LiveNode& { return *n.children.at(i); };
  switch (d.kind) {
    case NodeKind::Empty:
      break;
    case NodeKind::Text: {
      auto w = p.width;
      if (w && !std::isfinite(*w)) w.reset();
      result = measureTextNode(n, textAttributes(n.env), w);
      break;
    }
    case NodeKind::Symbol:
      result = symbolSize(d.string, envGet<Font>(n.env, env::font, Font{}));
      break;
    case NodeKind::Image:
    case NodeKind::AppIcon: {
      // Resizable, scaled to fit, square unless the file says otherwise.
      double iw = 256, ih = 256;
      if (const auto& px = d.pixels; px && px->valid()) {
        iw = px->width;
        ih = px->height;
      }
      if (!p.width && !p.height) {
        result = {iw, ih};
        break;
      }
      double sx = p.width ? *p.width / iw : kInfinity, sy = p.height ? *p.height / ih : kInfinity;
      double s = std::min(sx, sy);
      result = std::isfinite(s) ? Size{iw * s, ih * s} : Size{kInfinity, kInfinity};
      break;
    }
    case NodeKind::Spacer: {
      double minimum = d.minLength.value_or(kDefaultSpacerLength);
      auto axis = stackAxisOf(n.env);
      if (axis == StackKind::Horizontal) {
        result = {std::max(minimum, p.width.value_or(minimum)), 0};
      } else if (axis == StackKind::Vertical) {
        result = {0, std::max(minimum, p.height.value_or(minimum))};
      } else {
        result = {p.width.value_or(0), p.height.value_or(0)};
      }
      break;
    }
    case NodeKind::Shape:
    case NodeKind::Canvas:
      result = {p.width.value_or(10), p.height.value_or(10)};
      break;
    case NodeKind::Spinner:
      result = {d.diameter, d.diameter};
      break;
    case NodeKind::TextField: {
      TextAttributes a;
      a.font = d.field.font;
      double lh = lineHeight(a.font);
      if (d.field.multiline) {
        Size t = measureText(d.textBinding() + " ", a,
                             p.width && std::isfinite(*p.width) ? p.width : std::nullopt);
        result = {p.width.value_or(t.width), std::max(lh, t.height)};
      } else {
        Size ph = measureText(d.string, a, std::nullopt);
        Size tx = measureText(d.textBinding(), a, std::nullopt);
        result = {p.width.value_or(std::max(ph.width, tx.width) + 2), lh};
      }
      break;
    }
    case NodeKind::Stack: {
      if (d.lazyRow) {
        double h = lazyHeight(n, p);
        double w = 0;
        for (auto& c : n.children)
          w = std::max(w, finite(sizeThatFits(*c, {p.width, std::nullopt})).width);
        result = {w, h};
        break;
      }
      if (d.gridMinimum) {
        result = layoutGrid(*this, n, p, nullptr);
        break;
      }
      if (d.stack == StackKind::Layered) {
        for (auto& c : n.children) {
          if (isEmptyLayout(*c)) continue;
          Size s = sizeThatFits(*c, p);
          result.width = std::max(result.width, s.width);
          result.height = std::max(result.height, s.height);
        }
      } else {
        Axis axis = d.stack == StackKind::Horizontal ? Axis::Horizontal : Axis::Vertical;
        double primary = 0, cross = 0;
        auto items = layoutStack(*this, n, p, axis, primary, cross);
        if (d.firstBaseline && axis == Axis::Horizontal) cross = baselineRow(*this, items, nullptr);
        alongRef(result, axis) = primary;
        alongRef(result, other(axis)) = cross;
      }
      break;
    }
    case NodeKind::Group:
      for (auto& c : n.children) {
        Size s = sizeThatFits(*c, p);
        result.width = std::max(result.width, s.width);
        result.height = std::max(result.height, s.height);
      }
      break;
    case NodeKind::Scroll: {
      if (d.scroll.horizontal) {
        Size content = sizeThatFits(child(0), {std::nullopt, std::nullopt});
        result = {p.width.value_or(content.width), content.height};
        break;
      }
      Size content = sizeThatFits(child(0), {p.width, std::nullopt});
      result = {p.width.value_or(content.width), p.height.value_or(content.height)};
      break;
    }
    case NodeKind::Component:
    case NodeKind::Timeline:
    case NodeKind::ScrollReader:
    case NodeKind::Button:
      result = n.children.empty() ? Size{} : sizeThatFits(child(0), p);
      break;
    case NodeKind::Modified: {
      switch (d.modifier) {
        case ModifierKind::Padding: {
          const EdgeInsets& e = d.insets;
          ProposedSize q{
              p.width ? std::optional(std::max(0.0, *p.width - e.leading - e.trailing))
                      : std::nullopt,
              p.height ? std::optional(std::max(0.0, *p.height - e.top - e.bottom)) : std::nullopt};
          Size s = sizeThatFits(child(0), q);
          result = {s.width + e.leading + e.trailing, s.height + e.top + e.bottom};
          break;
        }
        case ModifierKind::Frame: {
          ProposedSize q{d.width ? d.width : p.width, d.height ? d.height : p.height};
          Size s = (d.width && d.height) ? Size{} : sizeThatFits(child(0), q);
          result = {d.width.value_or(s.width), d.height.value_or(s.height)};
          break;
        }
        case ModifierKind::FlexFrame: {
          const View::Flex& f = d.flex;
          ProposedSize q{clampOpt(p.width, f.minWidth, f.maxWidth),
                         clampOpt(p.height, f.minHeight, f.maxHeight)};
          if (!q.width) q.width = f.idealWidth;
          if (!q.height) q.height = f.idealHeight;
          Size s = sizeThatFits(child(0), q);
          auto resolveAxis = [](double childSize, std::optional<double> clampedProposal,
                                std::optional<double> lo, std::optional<double> hi) {
            double basis = clampedProposal.value_or(childSize);
            double r = childSize;
            if (lo) r = std::max(*lo, std::min(r, basis));
            if (hi) r = std::min(*hi, std::max(r, basis));
            return r;
          };
          result = {resolveAxis(s.width, q.width, f.minWidth, f.maxWidth),
                    resolveAxis(s.height, q.height, f.minHeight, f.maxHeight)};
          break;
        }
        case ModifierKind::FixedSize: {
          ProposedSize q{d.fixedH ? std::nullopt : p.width, d.fixedV ? std::nullopt : p.height};
          result = sizeThatFits(child(0), q);
          break;
        }
        default:
          result = sizeThatFits(child(0), p);
          break;
      }
      break;
    }
  }
  if (n.cache.entries.empty()) n.cache.entries.reserve(4);
  n.cache.entries.emplace_back(p, result);
  return result;
}

void HostCore::place(LiveNode& n, Rect r, ProposedSize p) {
  n.frame = r;
  n.placedWith = p;
  const Node& d = *n.desc;
  auto placeChild = [&](LiveNode& c, Rect cr, ProposedSize cp) { place(c, cr, cp); };
  switch (d.kind) {
    case NodeKind::Stack: {
      if (d.lazyRow) {
        placeLazy(n, r);
        break;
      }
      if (d.gridMinimum) {
        layoutGrid(*this, n, p, &r);
        break;
      }
      if (d.stack == StackKind::Layered) {
        for (auto& c : n.children) {
          Size s = finite(sizeThatFits(*c, p));
          placeChild(*c, {aligned(s, r, d.alignment), s}, p);
        }
        break;
      }
      Axis axis = d.stack == StackKind::Horizontal ? Axis::Horizontal : Axis::Vertical;
      double primary = 0, cross = 0;
      auto items = layoutStack(*this, n, p, axis, primary, cross);
      double spacing = d.spacing.value_or(kDefaultSpacing);
      double cursor = axis == Axis::Horizontal ? r.minX() : r.minY();
      Axis crossAxis = other(axis);
      double crossFraction = d.alignment.fraction(crossAxis);
      double crossStart = crossAxis == Axis::Horizontal ? r.minX() : r.minY();
      double crossExtent = along(r.size, crossAxis);
      for (auto& c : n.children)
        if (isEmptyLayout(*c)) place(*c, {r.origin, {0, 0}}, {0.0, 0.0});
      std::vector<double> baselineTops;
      if (d.firstBaseline && axis == Axis::Horizontal) baselineRow(*this, items, &baselineTops);
      for (size_t k = 0; k < items.size(); ++k) {
        auto& it = items[k];
        Size s = finite(it.size);
        double c0 = baselineTops.empty()
                        ? crossStart + (crossExtent - along(s, crossAxis)) * crossFraction
                        : crossStart + baselineTops[k];
        Rect cr = axis == Axis::Horizontal ? Rect{cursor, c0, s.width, s.height}
                                           : Rect{c0, cursor, s.width, s.height};
        placeChild(*it.node, cr, it.proposal);
        cursor += along(s, axis) + spacing;
      }
      break;
    }
    case NodeKind::Group:
      for (auto& c : n.children) placeChild(*c, r, p);
      break;
    case NodeKind::Scroll: {
      auto& s = *n.scroll;
      if (n.desc->scroll.horizontal) {
        ProposedSize cp{std::nullopt, std::nullopt};
        Size content = finite(sizeThatFits(*n.children[0], cp));
        s.contentHeight = content.width;  // the length along the scrolling axis
        s.visible = r.width();
        double maxOffset = std::max(0.0, content.width - r.width());
        // A sideways view starts at its leading edge.
        s.offset = std::clamp(s.offset, 0.0, maxOffset);
        double x = r.minX() + std::max(0.0, (r.width() - content.width) / 2) - s.offset;
        double y = r.minY() + (r.height() - content.height) / 2;
        placeChild(*n.children[0], {x, y, content.width, content.height}, cp);
        break;
      }
      ProposedSize cp{r.width(), std::nullopt};
      Size content = finite(sizeThatFits(*n.children[0], cp));
      s.contentHeight = content.height;
      s.visible = r.height();
      double maxOffset = std::max(0.0, content.height - r.height());
      if (!s.anchoredOnce && content.height > 0) {
        s.anchoredOnce = true;
        s.offset = maxOffset * n.desc->scroll.defaultAnchor.y;
      }
      if (!s.animation) s.offset = std::clamp(s.offset, 0.0, maxOffset);
      double x = r.minX() + (r.width() - content.width) / 2;
      std::optional<Rect> outerViewport = viewport_;
      viewport_ = r;
      placeChild(*n.children[0], {x, r.minY() - s.offset, content.width, content.height}, cp);
      if (s.pending) {
        auto [id, anchor] = *s.pending;
        s.pending.reset();
        LiveNode& content0 = *n.children[0];
        // The row's top and height within the content: exact when built, else estimated from the
        // lazy list that holds it.
        auto locate = [&]() -> std::optional<std::pair<double, double>> {
          std::optional<std::pair<double, double>> found;
          std::function<void(LiveNode&)> find = [&](LiveNode& x) {
            if (found) return;
            if (x.key == "id:" + id) {
              found = {x.frame.minY() - content0.frame.minY(), x.frame.height()};
              return;
            }
            for (auto& c : x.children) find(*c);
            if (found || !x.lazy || !x.desc->lazyId) return;
            const Node& ld = *x.desc;
            double est = rowEstimate(x, {x.frame.width(), std::nullopt});
            double spacing = ld.spacing.value_or(kDefaultSpacing), y = 0;
            auto& hs = x.lazy->heights;
            for (size_t i = 0; i < ld.lazyCount; ++i) {
              double h = i < hs.size() && !std::isnan(hs[i]) ? hs[i] : est;
              if (ld.lazyId(i) == id) {
                found = {x.frame.minY() - content0.frame.minY() + y, h};
                return;
              }
              y += h + spacing;
            }
          };
          find(content0);
          return found;
        };
        auto targetOf = [&](std::pair<double, double> row) {
          double t = row.first + row.second * anchor.y - r.height() * anchor.y;
          double mo = std::max(0.0, finite(sizeThatFits(content0, cp)).height - r.height());
          return std::clamp(t, 0.0, mo);
        };
        if (auto row = locate()) {
          if (s.pendingAnimation) {
            s.animation = s.pendingAnimation;
            s.animFrom = s.offset;
            s.animTo = targetOf(*row);
            s.animStart = now();
          } else {
            s.animation.reset();
            // A row placed from an estimate is built there, then measured: go again to land
            // exactly.
            for (int pass = 0; pass < 3 && row; ++pass) {
              double target = targetOf(*row);
              if (pass > 0 && std::abs(target - s.offset) < 0.01) break;
              s.offset = target;
              clearCaches(content0);
              Size c2 = finite(sizeThatFits(content0, cp));
              s.contentHeight = c2.height;
              placeChild(content0, {x, r.minY() - s.offset, c2.width, c2.height}, cp);
              row = locate();
            }
          }
        }
      }
      viewport_ = outerViewport;
      ScrollPlace place{s.offset, s.contentHeight, s.visible};
      if (!s.reported || !(place == s.lastPlace)) {
        ScrollPlace old = s.reported ? s.lastPlace : place;
        bool first = !s.reported;
        s.reported = true;
        s.lastPlace = place;
        if (!first && n.desc->scroll.onGeometryChange) {
          auto cb = n.desc->scroll.onGeometryChange;
          afterLayout_.push_back([cb, old, place] { cb(old, place); });
        }
      }
      break;
    }
    case NodeKind::Component:
    case NodeKind::Timeline:
    case NodeKind::ScrollReader:
    case NodeKind::Button:
      if (!n.children.empty()) placeChild(*n.children[0], r, p);
      break;
    case NodeKind::Modified: {
      LiveNode& c = *n.children[0];
      switch (d.modifier) {
        case ModifierKind::Padding: {
          const EdgeInsets& e = d.insets;
          ProposedSize q{
              p.width ? std::optional(std::max(0.0, *p.width - e.leading - e.trailing))
                      : std::nullopt,
              p.height ? std::optional(std::max(0.0, *p.height - e.top - e.bottom)) : std::nullopt};
          placeChild(c,
                     {r.minX() + e.leading, r.minY() + e.top,
                      std::max(0.0, r.width() - e.leading - e.trailing),
                      std::max(0.0, r.height() - e.top - e.bottom)},
                     q);
          break;
        }
        case ModifierKind::Frame: {
          ProposedSize q{d.width ? d.width : p.width, d.height ? d.height : p.height};
          Size s = finite(sizeThatFits(c, q));
          placeChild(c, {aligned(s, r, d.alignment), s}, q);
          break;
        }
        case ModifierKind::FlexFrame: {
          const View::Flex& f = d.flex;
          ProposedSize q{clampOpt(p.width, f.minWidth, f.maxWidth),
                         clampOpt(p.height, f.minHeight, f.maxHeight)};
          if (!q.width) q.width = f.idealWidth;
          if (!q.height) q.height = f.idealHeight;
          Size s = finite(sizeThatFits(c, q));
          placeChild(c, {aligned(s, r, d.alignment), s}, q);
          break;
        }
        case ModifierKind::FixedSize: {
          ProposedSize q{d.fixedH ? std::nullopt : p.width, d.fixedV ? std::nullopt : p.height};
          Size s = finite(sizeThatFits(c, q));
          // A fixed-size view keeps its own size and is centred where its parent placed it.
          placeChild(c, {aligned(s, r, Alignment::center()), s}, q);
          break;
        }
        case ModifierKind::Offset:
          placeChild(c, r.translated(d.x, d.y), p);
          break;
        case ModifierKind::Popover: {
          placeChild(c, r, p);
          LiveNode& card = *n.children[1];
          Size s = finite(sizeThatFits(card, {}));
          placeChild(card, {r.midX() - s.width / 2, r.maxY() + 8, s.width, s.height}, {});
          if (d.presented()) popovers_.push_back(&n);
          break;
        }
        case ModifierKind::Background:
        case ModifierKind::Overlay: {
          placeChild(c, r, p);
          LiveNode& extra = *n.children[1];
          ProposedSize q = ProposedSize::of(r.size);
          Size s = finite(sizeThatFits(extra, q));
          placeChild(extra, {aligned(s, r, d.alignment), s}, q);
          break;
        }
        default:
          placeChild(c, r, p);
          break;
      }
      break;
    }
    default:
      break;
  }
}

double HostCore::firstBaseline(LiveNode& n) {
  return firstBaselineOf(*this, n, n.frame.size);
}

bool holdsOuterLayoutState(const LiveNode& n) {
  const Node& d = *n.desc;
  if (d.kind == NodeKind::Scroll || (d.kind == NodeKind::Stack && d.lazyRow) ||
      n.isModifier(ModifierKind::Popover))
    return true;
  for (const auto& c : n.children)
    if (holdsOuterLayoutState(*c)) return true;
  return false;
}

bool HostCore::relayoutInPlace(LiveNode& n, const LiveNode::SizeCache& before, double baseline) {
  if (!n.placedWith || holdsOuterLayoutState(n)) return false;
  clearCaches(n);
  if (before.heightFree && heightFree(n) != *before.heightFree) return false;
  if (before.emptyLayout && isEmptyLayout(n) != *before.emptyLayout) return false;
  for (const auto& [q, s] : before.entries)
    if (!(sizeThatFits(n, q) == s)) return false;
  if (firstBaseline(n) != baseline) return false;
  place(n, n.frame, *n.placedWith);
  return true;
}

void HostCore::scrollTo(LiveNode& scroll, const std::string& id, UnitPoint anchor,
                        std::optional<Animation> a) {
  if (!scroll.scroll) return;
  scroll.scroll->pending = {id, anchor};
  scroll.scroll->pendingAnimation = a;
  invalidateRoot();
}

// Lazy lists ------------------------------------------------------------------------------------

LiveNode* HostCore::buildRow(LiveNode& list, size_t i) {
  const Node& d = *list.desc;
  auto& lazy = *list.lazy;
  std::string key = d.lazyId ? "id:" + d.lazyId(i) : "#" + std::to_string(i);
  LivePtr existing;
  for (auto& c : list.children)
    if (c->key == key) existing = c;
  if (existing && !lazy.stale) return existing.get();
  EnvPtr env = envWith(list.env, env::stackAxis, StackKind::Vertical);
  LivePtr c = resolve(existing, d.lazyRow(i), &list, env, key);
  // The list's own measuring may have sized the row as it was; those answers are for the old one.
  clearCaches(*c);
  if (existing && existing != c) {
    removeNode(list, existing);
    for (auto& x : list.children)
      if (x == existing) x = c;
  } else if (!existing) {
    list.children.push_back(c);
    lazy.index.push_back(i);
  }
  return c.get();
}

double HostCore::rowEstimate(LiveNode& list, ProposedSize p) {
  const Node& d = *list.desc;
  auto& lazy = *list.lazy;
  if (lazy.heights.size() != d.lazyCount) lazy.heights.resize(d.lazyCount, std::nan(""));
  if (lazy.estimateFixed || (!std::isnan(lazy.estimate) && lazy.estimateWidth == p.width))
    return lazy.estimate;
  if (d.lazyCount == 0) return 0;
  // Nothing measured yet: the first row stands for all, at the width asked.
  LiveNode* first = buildRow(list, 0);
  lazy.estimate = finite(sizeThatFits(*first, {p.width, std::nullopt})).height;
  lazy.estimateWidth = p.width;
  return lazy.estimate;
}

double HostCore::lazyHeight(LiveNode& list, ProposedSize p) {
  const Node& d = *list.desc;
  double est = rowEstimate(list, p);
  const auto& rows = list.lazy->heights;
  double h = 0;
  for (size_t i = 0; i < d.lazyCount; ++i)
    h += i < rows.size() && !std::isnan(rows[i]) ? rows[i] : est;
  if (d.lazyCount > 1) h += d.spacing.value_or(kDefaultSpacing) * double(d.lazyCount - 1);
  return h;
}

void HostCore::placeLazy(LiveNode& n, Rect r) {
  const Node& d = *n.desc;
  auto& lazy = *n.lazy;
  // The height the list answered its parent with, before this placement measures anything.
  const double answered = lazyHeight(n, {r.width(), std::nullopt});
  if (lazy.width != r.width()) {
    lazy.heights.assign(d.lazyCount, std::nan(""));
    lazy.width = r.width();
    lazy.estimate = std::nan("");
    lazy.estimateFixed = false;
  }
  double est = rowEstimate(n, {r.width(), std::nullopt});
  Rect view = viewport_.value_or(Rect{{0, 0}, size_});
  double lo = view.minY() - kLazyMargin - r.minY(), hi = view.maxY() + kLazyMargin - r.minY();
  double spacing = d.spacing.value_or(kDefaultSpacing);
  double fraction = d.alignment.fraction(Axis::Horizontal);
  // Rows already built but no longer visible are dropped after the walk.
  std::vector<LivePtr> before = n.children;
  std::vector<LivePtr> kept;
  std::vector<size_t> keptIndex;
  bool measuredNew = false;
  double y = 0;
  for (size_t i = 0; i < d.lazyCount; ++i) {
    double h = std::isnan(lazy.heights[i]) ? est : lazy.heights[i];
    if (y + h < lo) {
      y += h + spacing;
      continue;
    }
    if (y > hi) break;
    LiveNode* row = buildRow(n, i);
    Size s = finite(sizeThatFits(*row, {r.width(), std::nullopt}));
    bool unknown = std::isnan(lazy.heights[i]);
    if (unknown ? s.height != est : s.height != lazy.heights[i]) measuredNew = true;
    lazy.heights[i] = s.height;
    double x = r.minX() + (r.width() - s.width) * fraction;
    place(*row, {x, r.minY() + y, s.width, s.height}, {r.width(), std::nullopt});
    kept.push_back(row->shared_from_this());
    keptIndex.push_back(i);
    y += s.height + spacing;
  }
  for (auto& c : before)
    if (std::find(kept.begin(), kept.end(), c) == kept.end()) {
      removeNode(n, c);
      // Scrolled away, not removed: no fade.
      n.ghosts.pop_back();
      if (onNodeRemoved) onNodeRemoved(*c);
    }
  n.children = std::move(kept);
  lazy.index = std::move(keptIndex);
  lazy.stale = false;
  if (!lazy.estimateFixed && !lazy.index.empty()) {
    // The first screen of rows stands for the rest from now on.
    double sum = 0;
    for (size_t i : lazy.index) sum += lazy.heights[i];
    double average = sum / double(lazy.index.size());
    if (average != est) measuredNew = true;
    lazy.estimate = average;
    lazy.estimateFixed = true;
  }
  // Measured rows, or heights and estimate dropped for a new width, change the list's height:
  // lay out again with it. A later update may lay out nothing at all, so this one's must be final.
  if (measuredNew || lazyHeight(n, {r.width(), std::nullopt}) != answered) anyDirty_ = true;
}

}  // namespace kestro::ui
