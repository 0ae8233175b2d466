// Layout rules as tables: a view, the size offered to it, and the frames that come out.

#include "TestSupport.h"

namespace kestro::ui::testing {
namespace {

struct Expect {
  std::string id;
  Rect frame;
};

struct Case {
  std::string name;
  std::function<View()> view;
  Size host;
  std::vector<Expect> frames;
};

void PrintTo(const Case& c, std::ostream* os) {
  *os << c.name;
}

class LayoutTable : public UITest, public ::testing::WithParamInterface<Case> {};

TEST_P(LayoutTable, Frames) {
  const Case& c = GetParam();
  ViewHost host(c.view, options());
  host.setSize(c.host);
  host.update();
  for (const auto& e : c.frames) {
    auto el = host.findByIdentifier(e.id);
    ASSERT_TRUE(el) << e.id << "\n" << host.dump();
    SCOPED_TRACE(e.id);
    EXPECT_RECT(el->frame, e.frame.x(), e.frame.y(), e.frame.width(), e.frame.height());
  }
}

View flexible(const std::string& id) {
  return color(Color::white()).frame(View::Flex{0, {}, kInfinity}).id(id);
}

const Case kCases[] = {
    {"HStackCentresItsItemsCrossAxis",
     [] {
       return hstack({box(50, 20, "a"), box(30, 40, "b")}, VAlign::Center, 10).id("s");
     },
     {300, 100},
     {{"s", {105, 30, 90, 40}}, {"a", {105, 40, 50, 20}}, {"b", {165, 30, 30, 40}}}},
    {"HStackBottomAlignment",
     [] {
       return hstack({box(50, 20, "a"), box(30, 40, "b")}, VAlign::Bottom, 0);
     },
     {80, 40},
     {{"a", {0, 20, 50, 20}}, {"b", {50, 0, 30, 40}}}},
    {"VStackSharesTheCodePath",
     [] {
       return vstack({box(50, 20, "a"), box(80, 10, "b")}, HAlign::Leading, 5).id("s");
     },
     {200, 200},
     {{"s", {60, 82.5, 80, 35}}, {"a", {60, 82.5, 50, 20}}, {"b", {60, 107.5, 80, 10}}}},
    {"VStackTrailing",
     [] {
       return vstack({box(50, 20, "a"), box(80, 10, "b")}, HAlign::Trailing, 0);
     },
     {80, 30},
     {{"a", {30, 0, 50, 20}}, {"b", {0, 20, 80, 10}}}},
    {"SpacerPushesApart",
     [] {
       return hstack({box(50, 20, "a"), spacer().id("sp"), box(30, 20, "b")}, VAlign::Center, 0);
     },
     {300, 100},
     {{"a", {0, 40, 50, 20}}, {"sp", {50, 50, 220, 0}}, {"b", {270, 40, 30, 20}}}},
    {"SpacerMinimumLengthAtIdealSize",
     [] {
       return hstack({box(50, 20, "a"), spacer(40), box(30, 20, "b")}, VAlign::Center, 0)
           .fixedSize()
           .id("s");
     },
     {300, 100},
     {{"s", {90, 40, 120, 20}}, {"b", {180, 40, 30, 20}}}},
    {"SpacerMinimumLengthWinsOverShortProposal",
     [] {
       return hstack({box(50, 20, "a"), spacer(40), box(30, 20, "b")}, VAlign::Center, 0).id("s");
     },
     {100, 20},
     {{"s", {-10, 0, 120, 20}}}},
    {"LeastFlexibleIsSizedFirst",
     [] {
       return hstack({flexible("a"), box(100, 50, "b"), flexible("c")}, VAlign::Center, 0);
     },
     {400, 50},
     {{"a", {0, 0, 150, 50}}, {"b", {150, 0, 100, 50}}, {"c", {250, 0, 150, 50}}}},
    {"LayoutPriorityIsOfferedFirst",
     [] {
       return hstack(
           {color(Color::white()).frame(View::Flex{{}, {}, 200}).id("a"),
            color(Color::white()).frame(View::Flex{{}, {}, 200}).layoutPriority(1).id("b")},
           VAlign::Center, 0);
     },
     {300, 10},
     {{"a", {0, 0, 100, 10}}, {"b", {100, 0, 200, 10}}}},
    {"EmptyChildrenTakeNoSpacing",
     [] {
       return hstack({box(10, 10, "a"), empty(), box(10, 10, "b")}, VAlign::Center, 5);
     },
     {25, 10},
     {{"a", {0, 0, 10, 10}}, {"b", {15, 0, 10, 10}}}},
    {"PaddingPerEdge",
     [] {
       return box(40, 20, "in").padding(EdgeInsets{1, 2, 3, 4}).id("out");
     },
     {100, 100},
     {{"out", {27, 38, 46, 24}}, {"in", {29, 39, 40, 20}}}},
    {"PaddingShrinksTheProposal",
     [] { return color(Color::white()).id("in").padding(10).id("out"); },
     {100, 60},
     {{"out", {0, 0, 100, 60}}, {"in", {10, 10, 80, 40}}}},
    {"FixedFrameAlignsItsContent",
     [] { return box(20, 10, "in").frame(100, 50, Alignment::bottomTrailing()).id("out"); },
     {100, 50},
     {{"out", {0, 0, 100, 50}}, {"in", {80, 40, 20, 10}}}},
    {"FixedFrameOneAxisKeepsChildHeight",
     [] { return box(20, 10, "in").frame(60, std::nullopt).id("out"); },
     {60, 10},
     {{"out", {0, 0, 60, 10}}, {"in", {20, 0, 20, 10}}}},
    {"MinWidthGrowsPastChild",
     [] { return box(50, 20, "in").frame(View::Flex{100}).id("out"); },
     {300, 100},
     {{"out", {100, 40, 100, 20}}, {"in", {125, 40, 50, 20}}}},
    {"MinWidthOverflowsShortProposal",
     [] { return box(50, 20, "in").frame(View::Flex{100}).id("out"); },
     {60, 20},
     {{"out", {-20, 0, 100, 20}}}},
    {"MaxWidthInfinityFillsProposal",
     [] {
       return box(50, 20, "in")
           .frame(View::Flex{{}, {}, kInfinity, {}, {}, {}, Alignment::leading()})
           .id("out");
     },
     {300, 100},
     {{"out", {0, 40, 300, 20}}, {"in", {0, 40, 50, 20}}}},
    {"MaxWidthCapsProposal",
     [] {
       return box(50, 20, "in")
           .frame(View::Flex{{}, {}, 200, {}, {}, {}, Alignment::trailing()})
           .id("out");
     },
     {300, 100},
     {{"out", {50, 40, 200, 20}}, {"in", {200, 40, 50, 20}}}},
    {"MaxHeightOnlyKeepsChildWidth",
     [] {
       return box(50, 20, "in")
           .frame(View::Flex{{}, {}, {}, {}, {}, kInfinity, Alignment::top()})
           .id("out");
     },
     {300, 100},
     {{"out", {125, 0, 50, 100}}, {"in", {125, 0, 50, 20}}}},
    {"IdealWidthUsedAtIdealSize",
     [] {
       return color(Color::white()).frame(View::Flex{{}, 70}).fixedSize().id("out");
     },
     {300, 100},
     {{"out", {115, 45, 70, 10}}}},
    {"OverlayAlignment",
     [] { return box(100, 50, "base").overlay(box(20, 10, "o"), Alignment::bottomTrailing()); },
     {100, 50},
     {{"base", {0, 0, 100, 50}}, {"o", {80, 40, 20, 10}}}},
    {"BackgroundTakesTheContentSize",
     [] { return box(40, 30, "base").background(color(Color::black()).id("bg")); },
     {40, 30},
     {{"bg", {0, 0, 40, 30}}}},
    {"BackgroundDoesNotGrowContent",
     [] {
       return box(40, 30, "base")
           .background(box(100, 100, "bg"), Alignment::topLeading())
           .id("out");
     },
     {40, 30},
     {{"out", {0, 0, 40, 30}}, {"bg", {0, 0, 100, 100}}}},
    {"OffsetMovesWithoutChangingLayout",
     [] {
       return hstack({box(10, 10, "a").offset(5, -3).id("moved"), box(10, 10, "b")}, VAlign::Center,
                     0);
     },
     {20, 10},
     {{"a", {5, -3, 10, 10}}, {"b", {10, 0, 10, 10}}}},
    {"LayeredStackAlignsEachChild",
     [] {
       return zstack({box(100, 50, "big"), box(20, 20, "small")}, Alignment::topLeading()).id("z");
     },
     {100, 50},
     {{"z", {0, 0, 100, 50}}, {"small", {0, 0, 20, 20}}}},
    {"ShapesTakeTheProposal",
     [] { return shape(Shape::circle()).id("c").frame(30, 20); },
     {30, 20},
     {{"c", {0, 0, 30, 20}}}},
    {"NestedStacksFillWithMaxFrame",
     [] {
       return vstack({hstack({box(20, 10, "a"), spacer(0), box(20, 10, "b")}, VAlign::Center, 0),
                      spacer(0)},
                     HAlign::Center, 0)
           .maxFrame(Alignment::top());
     },
     {200, 100},
     {{"a", {0, 0, 20, 10}}, {"b", {180, 0, 20, 10}}}},
    {"GroupChildrenJoinTheStack",
     [] {
       return hstack({box(10, 10, "a"), group({box(10, 10, "b"), box(10, 10, "c")})},
                     VAlign::Center, 0);
     },
     {30, 10},
     {{"b", {10, 0, 10, 10}}, {"c", {20, 0, 10, 10}}}},
};

INSTANTIATE_TEST_SUITE_P(Rules, LayoutTable, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& i) { return i.param.name; });

class TextLayout : public UITest {};

TEST_F(TextLayout, WrapsWithinTheProposedWidthAndObeysLineLimit) {
  const std::string words = "one two three four five six seven eight";
  ViewHost ideal([&] { return text(words).id("t"); }, options());
  ideal.setSize({1000, 100});
  ideal.update();
  Rect one = ideal.findByIdentifier("t")->frame;
  ASSERT_GT(one.width(), 100);

  ViewHost wrapped([&] { return text(words).id("t").frame(100, std::nullopt); }, options());
  wrapped.setSize({100, 400});
  wrapped.update();
  Rect many = wrapped.findByIdentifier("t")->frame;
  EXPECT_LE(many.width(), 100);
  EXPECT_GE(many.height(), 3 * one.height() - 0.5);

  ViewHost limited([&] { return text(words).lineLimit(2).id("t").frame(100, std::nullopt); },
                   options());
  limited.setSize({100, 400});
  limited.update();
  EXPECT_NEAR(limited.findByIdentifier("t")->frame.height(), 2 * one.height(), 0.5);

  ViewHost spaced(
      [&] { return text(words).lineLimit(2).lineSpacing(3).id("t").frame(100, std::nullopt); },
      options());
  spaced.setSize({100, 400});
  spaced.update();
  EXPECT_NEAR(spaced.findByIdentifier("t")->frame.height(), 2 * one.height() + 3, 0.5);
}

TEST_F(TextLayout, SingleLineTruncatesToTheProposalButFixedSizeDoesNot) {
  const std::string s = "A long label that will not fit";
  ViewHost truncated([&] { return text(s).lineLimit(1).id("t").frame(60, 20); }, options());
  truncated.setSize({60, 20});
  truncated.update();
  EXPECT_LE(truncated.findByIdentifier("t")->frame.width(), 60);

  ViewHost fixed(
      [&] { return text(s).lineLimit(1).fixedSize().id("t").frame(60, 20, Alignment::leading()); },
      options());
  fixed.setSize({60, 20});
  fixed.update();
  Rect r = fixed.findByIdentifier("t")->frame;
  EXPECT_GT(r.width(), 60);
  EXPECT_NEAR(r.x(), 0, 0.01);  // starts at the leading edge and runs on to the right
}

TEST_F(TextLayout, BiggerFontsAreTaller) {
  ViewHost a([&] { return text("Kestro").font(Font::system(10)).id("t"); }, options());
  ViewHost b([&] { return text("Kestro").font(Font::system(20, FontWeight::Bold)).id("t"); },
             options());
  for (ViewHost* h : {&a, &b}) {
    h->setSize({400, 100});
    h->update();
  }
  EXPECT_GT(b.findByIdentifier("t")->frame.height(), 1.6 * a.findByIdentifier("t")->frame.height());
  EXPECT_GT(b.findByIdentifier("t")->frame.width(), 1.8 * a.findByIdentifier("t")->frame.width());
}

}  // namespace
}  // namespace kestro::ui::testing
