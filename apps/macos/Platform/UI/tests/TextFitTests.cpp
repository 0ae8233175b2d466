// Text at its ideal width draws exactly as with room to spare: the measured width must hold the
// shaped line, or the one-line text wraps and is elided.

#include <QImage>
#include <QPainter>

#include "TestSupport.h"

namespace kestro::ui::testing {
namespace {

class TextFit : public UITest {};

QImage draw(ViewHost& host) {
  host.update();
  QImage img(400, 40, QImage::Format_ARGB32);
  img.fill(Qt::black);
  QPainter p(&img);
  host.paint(p);
  return img;
}

TEST_F(TextFit, IdealWidthTextIsNeverElided) {
  for (const char* s : {"See what\u2019s new", "Kestro v2.0.1 is downloaded", "Invite friends"}) {
    for (FontWeight w : {FontWeight::Regular, FontWeight::Semibold}) {
      auto make = [&](bool fixed) {
        return [&, fixed] {
          View t = text(s).lineLimit(1).font(Font::system(12, w));
          return hstack(
              {fixed ? t.fixedSize() : t.frame(300, std::nullopt, Alignment::leading()), spacer()},
              VAlign::Top, 0);
        };
      };
      ViewHost ideal(make(true), options()), roomy(make(false), options());
      ideal.setSize({400, 40});
      roomy.setSize({400, 40});
      EXPECT_EQ(draw(ideal), draw(roomy)) << s;
    }
  }
}

}  // namespace
}  // namespace kestro::ui::testing
