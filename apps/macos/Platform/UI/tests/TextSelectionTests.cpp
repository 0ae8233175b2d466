// Selecting static text with the pointer and copying it.

#include <QClipboard>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>

#include "TestSupport.h"

namespace kestro::ui::testing {
namespace {

class TextSelection : public UITest {
 protected:
  // One line of monospaced text at the top left, so character i starts at i * advance.
  static constexpr const char* kLine = "hello world again";
  Font mono() {
    Font f = Font::system(14);
    f.monospaced = true;
    return f;
  }
  View line(bool selectable) {
    return vstack({text(kLine).font(mono()).textSelection(selectable).fixedSize(), spacer()},
                  HAlign::Leading, 0)
        .frame(Flex{0, {}, kInfinity, 0, {}, kInfinity, Alignment::topLeading()});
  }
  using Flex = View::Flex;
  Point at(const Element& e, double index) {
    double advance = e.frame.width() / double(std::string(kLine).size());
    return {e.frame.minX() + advance * index, e.frame.center().y};
  }
  void drag(ViewHost& host, Point from, Point to) {
    host.mouseDown(from, MouseButton::Left, Modifiers::None, 1);
    host.pointerMoved({(from.x + to.x) / 2, from.y});
    host.pointerMoved(to);
    host.mouseUp(to);
    host.update();
  }
};

TEST_F(TextSelection, DragSelectsAndCopyPutsItOnTheClipboard) {
  ViewHost host([&] { return line(true); }, options());
  host.setSize({400, 100});
  host.update();
  auto e = *host.findByText(kLine);
  QGuiApplication::clipboard()->setText("before");
  drag(host, at(e, 2.2), at(e, 6.8));
  auto s = *host.findByText(kLine);
  EXPECT_EQ(s.selectionStart, 2);
  EXPECT_EQ(s.selectedText, "llo w");
  EXPECT_TRUE(host.keyDown({"c", Modifiers::Control}));
  EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), "llo w");

  // Dragging backwards selects the same kind of range.
  drag(host, at(e, 11), at(e, 6));
  EXPECT_EQ(host.findByText(kLine)->selectedText, "world");

  // The highlight is painted under the selected characters only.
  QImage img(400, 100, QImage::Format_ARGB32);
  img.fill(Qt::white);
  {
    QPainter p(&img);
    host.paint(p);
  }
  auto blueish = [&](Point pt) {
    QColor c = img.pixelColor(int(pt.x), int(e.frame.minY() + 2));
    return c.blue() > c.red() + 30;
  };
  EXPECT_TRUE(blueish(at(e, 8.5)));
  EXPECT_FALSE(blueish(at(e, 2.5)));
  EXPECT_FALSE(blueish(at(e, 13.5)));
}

TEST_F(TextSelection, DoubleClickSelectsAWordAndShiftClickExtends) {
  ViewHost host([&] { return line(true); }, options());
  host.setSize({400, 100});
  host.update();
  auto e = *host.findByText(kLine);
  struct Case {
    double index;
    const char* word;
  };
  for (Case c : {Case{1.4, "hello"}, Case{8.2, "world"}, Case{16.6, "again"}, Case{11.0, "world"}}) {
    // Two presses close in time and place count as a double click.
    host.mouseDown(at(e, c.index));
    host.mouseUp(at(e, c.index));
    clock.t += 0.1;
    host.mouseDown(at(e, c.index));
    host.mouseUp(at(e, c.index));
    host.update();
    EXPECT_EQ(host.findByText(kLine)->selectedText, c.word) << c.index;
    clock.t += 2;
  }
  // Presses far apart in time are two single clicks.
  host.mouseDown(at(e, 3));
  host.mouseUp(at(e, 3));
  clock.t += 1;
  host.mouseDown(at(e, 3));
  host.mouseUp(at(e, 3));
  EXPECT_EQ(host.findByText(kLine)->selectionLength, 0);
  host.mouseDown(at(e, 9), MouseButton::Left, Modifiers::Shift);
  host.mouseUp(at(e, 9));
  host.update();
  EXPECT_EQ(host.findByText(kLine)->selectedText, "lo wor");
}

TEST_F(TextSelection, SelectionSurvivesRebuildsAndClearsOnAClickElsewhere) {
  int counter = 0;
  ViewHost host(
      [&] {
        return vstack({line(true).frame(400, 40), text("n" + std::to_string(counter))}, HAlign::Leading);
      },
      options());
  host.setSize({400, 100});
  host.update();
  auto e = *host.findByText(kLine);
  drag(host, at(e, 0), at(e, 5));
  ASSERT_EQ(host.findByText(kLine)->selectedText, "hello");
  ++counter;
  host.invalidate();
  host.update();
  ASSERT_TRUE(host.findByText("n1"));
  EXPECT_EQ(host.findByText(kLine)->selectedText, "hello");
  host.mouseDown({390, 95});
  host.mouseUp({390, 95});
  host.update();
  EXPECT_EQ(host.findByText(kLine)->selectionLength, 0);
  QGuiApplication::clipboard()->setText("kept");
  EXPECT_FALSE(host.keyDown({"c", Modifiers::Control}));
  EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), "kept");
}

TEST_F(TextSelection, PlainTextIsNotSelectable) {
  ViewHost host([&] { return line(false); }, options());
  host.setSize({400, 100});
  host.update();
  auto e = *host.findByText(kLine);
  EXPECT_FALSE(host.mouseDown(at(e, 1)));
  host.pointerMoved(at(e, 8));
  host.mouseUp(at(e, 8));
  EXPECT_EQ(host.findByText(kLine)->selectionLength, 0);
}

}  // namespace
}  // namespace kestro::ui::testing
