#pragma once

// Internal: conversions between our value types and Qt's. Only .cpp files include this.

#include <QColor>
#include <QFont>
#include <QPainterPath>
#include <QString>
#include <utility>
#include <vector>

#include "Platform/UI/LiveTree.h"

class QPainter;
class QBrush;

namespace kestro::ui {

QFont qtFont(const Font& f);
inline QColor qtColor(Color c) {
  return QColor::fromRgbF(float(c.red), float(c.green), float(c.blue), float(c.alpha));
}
QPainterPath qtPath(const Path& p);
QBrush qtBrush(const Paint& p, Rect bounds, double opacity);
inline QString qs(const std::string& s) {
  return QString::fromStdString(s);
}

// Draws text laid out as measureText lays it out, inside `r`.
void drawText(QPainter& painter, const std::string& s, const TextAttributes& a, Rect r);
// Draws styled text laid out as measureStyledText lays it out, inside `r`.
void drawStyledText(QPainter& painter, const StyledText& t, const TextAttributes& a,
                    const Paint& foreground, Rect r);
// Position of a caret at UTF-16 index `cursor` of single-line text, relative to its origin.
double caretX(const std::string& s, const Font& f, int cursor);
int indexAtX(const std::string& s, const Font& f, double x);
// Selection geometry of text drawn by drawText inside `r`: the UTF-16 index nearest a point, the
// highlight rectangles of [lo, hi), and the word around an index.
int textIndexAt(const std::string& s, const TextAttributes& a, Rect r, Point p);
std::vector<Rect> textSelectionRects(const std::string& s, const TextAttributes& a, Rect r, int lo,
                                     int hi);
std::pair<int, int> wordRange(const std::string& s, int index);

}  // namespace kestro::ui
