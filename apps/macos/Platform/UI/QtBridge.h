#pragma once

// Internal: conversions between our value types and Qt's. Only .cpp files include this.

#include <QColor>
#include <QFont>
#include <QFontMetricsF>
#include <QPainterPath>
#include <QString>
#include <utility>
#include <vector>

#include "Platform/UI/LiveTree.h"

class QPainter;
class QBrush;
class QWindow;

namespace kestro::ui {

QFont qtFont(const Font& f);
// A font resolved once per process, with the metrics text layout asks for and an identity for the
// caches keyed by font. The reference stays valid for the process's life.
struct ResolvedFont {
  QFont font;
  QFontMetricsF metrics{font};
  int id = 0;
  double ascent = 0, descent = 0, height = 0;
  double lineHeight = 0;  // the height rounded up to whole points
};
const ResolvedFont& resolvedFont(const Font& f);
// The advance of `s` in `f`, measured once per font and text (words recur across layouts).
double textAdvance(const ResolvedFont& f, const QString& s);
inline QColor qtColor(Color c) {
  return QColor::fromRgbF(float(c.red), float(c.green), float(c.blue), float(c.alpha));
}
QPainterPath qtPath(const Path& p);
QBrush qtBrush(const Paint& p, Rect bounds, double opacity);
// The highlight under selected text.
inline QColor selectionColor() {
  return QColor(145, 159, 255, 115);
}
inline QString qs(const std::string& s) {
  return QString::fromStdString(s);
}

// Draws text laid out as measureText lays it out, inside `r`.
void drawText(QPainter& painter, const std::string& s, const TextAttributes& a, Rect r);
// Position of a caret at UTF-16 index `cursor` of single-line text, relative to its origin.
double caretX(const std::string& s, const Font& f, int cursor);
int indexAtX(const std::string& s, const Font& f, double x);
// The word around a UTF-16 index.
std::pair<int, int> wordRange(const std::string& s, int index);

// Text nodes, plain or styled, laid out through their node's cache.
struct PlainLayout;   // Text.cpp
struct StyledPieces;  // StyledText.cpp: runs cut at break opportunities and measured
struct StyledLayout;  // StyledText.cpp: the pieces filled into lines for one width
struct TextLayoutCache {
  // What the layouts were made from; the styled text is kept so that pieces may point into it.
  std::shared_ptr<const StyledText> styled;
  std::shared_ptr<const StyledText> seen;  // the last node text found equal to `styled`
  std::string plain;
  TextAttributes attributes;
  std::shared_ptr<const StyledPieces> pieces;
  std::vector<std::pair<std::optional<double>, std::shared_ptr<const PlainLayout>>> plainLayouts;
  std::vector<std::pair<std::optional<double>, std::shared_ptr<const StyledLayout>>> styledLayouts;
};
// The node's cache, emptied first when the node's text or attributes are not the ones it holds.
TextLayoutCache& textLayoutCache(const LiveNode& n, const TextAttributes& a);
// Counts one cutting of text into lines (textLayoutCount).
void countTextLayout();

void drawTextNode(QPainter& painter, const LiveNode& n, const TextAttributes& a,
                  const Paint& foreground, Rect r);
// Selection geometry of a text node drawn inside `r`, in UTF-16 units of its plain text (an
// inline image is one unit).
int textNodeIndexAt(const LiveNode& n, const TextAttributes& a, Rect r, Point p);
std::vector<Rect> textNodeSelectionRects(const LiveNode& n, const TextAttributes& a, Rect r,
                                         int lo, int hi);
// What copying [lo, hi) of a text node gives: an inline image stands for its copy text.
std::string textNodeCopy(const LiveNode& n, int lo, int hi);

// The same for styled text (StyledText.cpp).
Size measureStyledNode(const LiveNode& n, const TextAttributes& a, std::optional<double> width);
void drawStyledNode(QPainter& painter, const LiveNode& n, const TextAttributes& a,
                    const Paint& foreground, Rect r);
int styledIndexAt(const LiveNode& n, const TextAttributes& a, Rect r, Point p);
std::vector<Rect> styledSelectionRects(const LiveNode& n, const TextAttributes& a, Rect r, int lo,
                                       int hi);
std::string styledCopy(const StyledText& t, int lo, int hi);
// The index of the inline image under `p`, or -1.
int styledImageAt(const LiveNode& n, const TextAttributes& a, Rect r, Point p);

// Exposes a hosting window's view tree to accessibility clients while it is registered.
void registerAccessibleHost(QWindow* window, ViewHost* host);
void unregisterAccessibleHost(QWindow* window);

}  // namespace kestro::ui
