// Selecting static text with the pointer and copying it.

#include <QClipboard>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>

#include "Platform/UI/StyledText.h"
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
  for (Case c :
       {Case{1.4, "hello"}, Case{8.2, "world"}, Case{16.6, "again"}, Case{11.0, "world"}}) {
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
        return vstack({line(true).frame(400, 40), text("n" + std::to_string(counter))},
                      HAlign::Leading);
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


// Styled runs select like plain text: monospaced prose with a bold word and an inline image 20
// points wide that copies as its source. Plain text "ab cd \uFFFC ef": the image is index 6.
class StyledSelection : public TextSelection {
 protected:
  static constexpr double kImage = 20;
  static StyledText styled() {
    TextRunStyle bold;
    bold.bold = true;
    auto img = std::make_shared<DrawnImage>();
    img->size = {kImage, 10};
    img->draw = [](GraphicsContext&) {};
    return StyledText("ab ") + StyledText("cd", bold) + StyledText(" ") +
           StyledText::image(img, 0, "$x^2$") + StyledText(" ef");
  }
  static std::string plain() { return styled().plainText(); }
  View view(bool selectable, std::optional<double> width = std::nullopt) {
    View t = styledText(styled()).font(mono()).textSelection(selectable);
    t = width ? t.frame(*width, std::nullopt, Alignment::topLeading()) : t.fixedSize();
    return vstack({t, spacer()}, HAlign::Leading, 0)
        .frame(Flex{0, {}, kInfinity, 0, {}, kInfinity, Alignment::topLeading()});
  }
  // The x of the boundary before plain-text index i, plus `past` characters.
  Point boundary(const Element& e, int i, double past = 0) {
    double advance = (e.frame.width() - kImage) / 9;
    double x = i <= 6 ? i * advance : 6 * advance + kImage + (i - 7) * advance;
    return {e.frame.minX() + x + past * advance, e.frame.center().y};
  }
  Element shown(ViewHost& host) { return *host.findByText(plain()); }
};

TEST_F(StyledSelection, DragAndCopyGiveTheImageAsItsSource) {
  ViewHost host([&] { return view(true); }, options());
  host.setSize({400, 100});
  host.update();
  auto e = shown(host);
  ASSERT_EQ(e.text, plain());
  QGuiApplication::clipboard()->setText("before");
  drag(host, boundary(e, 0, 0.2), boundary(e, 8, 0.8));
  EXPECT_EQ(shown(host).selectionStart, 0);
  EXPECT_EQ(shown(host).selectionLength, 9);
  EXPECT_EQ(shown(host).selectedText, "ab cd $x^2$ e");
  EXPECT_TRUE(host.keyDown({"c", Modifiers::Control}));
  EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), "ab cd $x^2$ e");

  // Backwards, from the last letter into the bold word.
  drag(host, boundary(e, 9, 0.1), boundary(e, 3, 0.2));
  EXPECT_EQ(shown(host).selectedText, "cd $x^2$ e");

  // Only the selected part is highlighted.
  drag(host, boundary(e, 3, 0.1), boundary(e, 5, -0.1));
  ASSERT_EQ(shown(host).selectedText, "cd");
  QImage img(400, 100, QImage::Format_ARGB32);
  img.fill(Qt::white);
  {
    QPainter p(&img);
    host.paint(p);
  }
  auto blueish = [&](Point pt) {
    QColor c = img.pixelColor(int(pt.x), int(e.frame.minY() + 1));
    return c.blue() > c.red() + 30;
  };
  EXPECT_TRUE(blueish(boundary(e, 3, 0.5)));
  EXPECT_TRUE(blueish(boundary(e, 4, 0.5)));
  EXPECT_FALSE(blueish(boundary(e, 1, 0.5)));
  EXPECT_FALSE(blueish(boundary(e, 8, 0.5)));
}

TEST_F(StyledSelection, WordsAllAndShiftClick) {
  ViewHost host([&] { return view(true); }, options());
  host.setSize({400, 100});
  host.update();
  auto e = shown(host);
  auto clicks = [&](Point p, int count, Modifiers m = Modifiers::None) {
    host.mouseDown(p, MouseButton::Left, m, count);
    host.mouseUp(p);
    host.update();
    return shown(host).selectedText;
  };
  EXPECT_EQ(clicks(boundary(e, 3, 0.4), 2), "cd");
  EXPECT_EQ(clicks(boundary(e, 8, 0.6), 2), "ef");
  EXPECT_EQ(clicks(boundary(e, 6, 0.2), 2), "$x^2$") << "a formula is one word";
  EXPECT_EQ(clicks(boundary(e, 7, -0.2), 2), "$x^2$");
  EXPECT_EQ(clicks(boundary(e, 1), 3), "ab cd $x^2$ ef");
  EXPECT_EQ(clicks(boundary(e, 3), 1), "");
  EXPECT_EQ(clicks(boundary(e, 8), 1, Modifiers::Shift), "cd $x^2$ ");
}

TEST_F(StyledSelection, WrappedLinesMapPointsToTheirOwnLine) {
  // Room for about eight characters: "ab cd " and the image, then " ef" on the next line.
  ViewHost host([&] { return view(true, 8 * 8.5 + kImage); }, options());
  host.setSize({400, 100});
  host.update();
  auto e = shown(host);
  ASSERT_GT(e.frame.height(), 25) << "wraps";
  Point start{e.frame.minX() + 1, e.frame.minY() + 4};
  Point secondLine{e.frame.minX() + 300, e.frame.maxY() - 4};
  // The second line starts at "ef": the space before it ends the first line.
  drag(host, start, {e.frame.minX() + 0.3, secondLine.y});
  EXPECT_EQ(shown(host).selectedText, "ab cd $x^2$ ");
  drag(host, start, secondLine);
  EXPECT_EQ(shown(host).selectedText, "ab cd $x^2$ ef") << "past the end of the last line";
}

TEST_F(StyledSelection, NotSelectableWithoutTheModifier) {
  ViewHost host([&] { return view(false); }, options());
  host.setSize({400, 100});
  host.update();
  auto e = shown(host);
  EXPECT_FALSE(host.mouseDown(boundary(e, 1)));
  host.mouseUp(boundary(e, 1));
  EXPECT_EQ(shown(host).selectionLength, 0);
}

}  // namespace
}  // namespace kestro::ui::testing
