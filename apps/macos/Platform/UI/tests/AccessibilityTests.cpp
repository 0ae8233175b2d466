// The view tree as an accessibility client reads it through Qt.

#include <QAccessible>
#include <QAccessibleInterface>
#include <QWindow>

#include "Platform/UI/Window.h"
#include "TestSupport.h"

namespace kestro::ui::testing {
namespace {

class Accessibility : public UITest {};

TEST_F(Accessibility, ClientsSeeRolesNamesStatesAndPressButtons) {
  int sent = 0, blocked = 0;
  std::string draft = "half a thought";
  WindowConfig c;
  c.style = WindowStyle::Titled;
  Window window(c, [&] {
    return vstack({
        text("Photosynthesis"),
        button(text("Send"), [&] { ++sent; }),
        button(symbol("mic.fill"), [&] { ++blocked; }).accessibilityLabel("Dictate").disabled(true),
        textField({[&] { return draft; }, [&](const std::string& s) { draft = s; }},
                  "Ask anything"),
        symbol("xmark").accessibilityLabel("Close"),
        symbol("sparkles"),  // decorative: not an element
        hstack({text("3"), text("cards")}).accessibilityLabel("Three cards due"),
    });
  });
  window.setFrame({{100, 100}, {300, 300}});
  window.host().update();
  QAccessibleInterface* root = QAccessible::queryAccessibleInterface(window.qwindow());
  ASSERT_TRUE(root);
  EXPECT_EQ(root->role(), QAccessible::Window);
  struct Expect {
    QAccessible::Role role;
    const char* name;
    const char* value;
    bool disabled;
    int children;
  };
  const std::vector<Expect> expected = {
      {QAccessible::StaticText, "Photosynthesis", "", false, 0},
      {QAccessible::Button, "Send", "", false, 0},
      {QAccessible::Button, "Dictate", "", true, 0},
      {QAccessible::EditableText, "Ask anything", "half a thought", false, 0},
      {QAccessible::Graphic, "Close", "", false, 0},
      {QAccessible::Grouping, "Three cards due", "", false, 2},
  };
  ASSERT_EQ(root->childCount(), int(expected.size()));
  for (size_t i = 0; i < expected.size(); ++i) {
    QAccessibleInterface* e = root->child(int(i));
    ASSERT_TRUE(e && e->isValid()) << i;
    EXPECT_EQ(e->role(), expected[i].role) << i;
    EXPECT_EQ(e->text(QAccessible::Name).toStdString(), expected[i].name) << i;
    EXPECT_EQ(e->text(QAccessible::Value).toStdString(), expected[i].value) << i;
    EXPECT_EQ(bool(e->state().disabled), expected[i].disabled) << i;
    EXPECT_EQ(e->childCount(), expected[i].children) << i;
    EXPECT_EQ(e->parent(), root);
    EXPECT_EQ(root->indexOfChild(e), int(i));
    EXPECT_EQ(root->child(int(i)), e) << "the same interface each time";
  }
  QAccessibleInterface* group = root->child(5);
  EXPECT_EQ(group->child(1)->text(QAccessible::Name).toStdString(), "cards");
  EXPECT_EQ(group->child(1)->parent(), group);

  // Frames in screen coordinates: the window's origin plus the view's frame.
  Rect f = window.host().findByText("Send")->frame;
  QRect r = root->child(1)->rect();
  QPoint origin = window.qwindow()->mapToGlobal(QPoint(0, 0));
  EXPECT_NEAR(r.x(), origin.x() + f.minX(), 1);
  EXPECT_NEAR(r.width(), f.width(), 1);

  // Press acts on enabled buttons only.
  auto* send = root->child(1)->actionInterface();
  ASSERT_TRUE(send);
  EXPECT_TRUE(send->actionNames().contains(QAccessibleActionInterface::pressAction()));
  send->doAction(QAccessibleActionInterface::pressAction());
  root->child(2)->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
  EXPECT_EQ(sent, 1);
  EXPECT_EQ(blocked, 0);
  EXPECT_FALSE(root->child(0)->actionInterface()) << "text has no actions";

  // Focus follows the field.
  window.host().click(*window.host().findByText("half a thought"));
  EXPECT_TRUE(root->child(3)->state().focused);
  EXPECT_FALSE(root->child(1)->state().focused);
}

}  // namespace
}  // namespace kestro::ui::testing
