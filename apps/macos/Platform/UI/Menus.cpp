#include "Platform/UI/Menus.h"

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QPainter>
#include <QSystemTrayIcon>

#include "Platform/UI/Host.h"
#include "Platform/UI/QtBridge.h"

namespace kestro::ui {
namespace {

QIcon symbolIcon(const std::string& name) {
  QIcon icon;
  for (int px : {16, 22, 32, 44}) {
    ViewHost host([name, px] {
      return symbol(name).font(Font::system(px / 1.15)).foregroundStyle(Color::white());
    });
    host.setSize({double(px), double(px)});
    host.update();
    QPixmap pm(px, px);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    host.paint(p);
    p.end();
    icon.addPixmap(pm);
  }
  return icon;
}

QKeySequence sequence(const KeyEquivalent& k) {
  int code = 0;
  if (has(k.modifiers, Modifiers::Command)) code |= Qt::META;
  if (has(k.modifiers, Modifiers::Control)) code |= Qt::CTRL;
  if (has(k.modifiers, Modifiers::Option)) code |= Qt::ALT;
  if (has(k.modifiers, Modifiers::Shift)) code |= Qt::SHIFT;
  QKeySequence base(qs(k.key));
  return base.isEmpty() ? QKeySequence() : QKeySequence(base[0].key() | code);
}

}  // namespace

struct StatusItem::Impl {
  std::unique_ptr<QMenu> menu;
  std::unique_ptr<QSystemTrayIcon> tray;
};

StatusItem::StatusItem(std::string symbolName, std::string description, std::vector<MenuItem> menu)
    : impl_(std::make_unique<Impl>()),
      items_(std::move(menu)),
      description_(std::move(description)) {
  ensureApplication();
  impl_->menu = std::make_unique<QMenu>();
  for (size_t i = 0; i < items_.size(); ++i) {
    const MenuItem& m = items_[i];
    if (m.separator) {
      impl_->menu->addSeparator();
      continue;
    }
    QAction* a = impl_->menu->addAction(qs(m.title));
    a->setEnabled(bool(m.action));
    if (m.key) a->setShortcut(sequence(*m.key));
    QObject::connect(a, &QAction::triggered, [this, i] {
      if (items_[i].action) items_[i].action();
    });
  }
  impl_->tray = std::make_unique<QSystemTrayIcon>(symbolIcon(symbolName));
  impl_->tray->setToolTip(qs(description_));
  impl_->tray->setContextMenu(impl_->menu.get());
  if (QSystemTrayIcon::isSystemTrayAvailable()) impl_->tray->show();
}

StatusItem::~StatusItem() = default;

bool StatusItem::isAvailable() const {
  return QSystemTrayIcon::isSystemTrayAvailable();
}
bool StatusItem::isVisible() const {
  return impl_->tray->isVisible();
}

bool StatusItem::perform(const std::string& title) {
  for (auto& m : items_)
    if (!m.separator && m.title == title && m.action) {
      m.action();
      return true;
    }
  return false;
}

MainMenu& MainMenu::shared() {
  static MainMenu m;
  return m;
}

bool MainMenu::performKeyEquivalent(const KeyEquivalent& k) {
  for (auto& menu : menus_)
    for (auto& item : menu.items)
      if (item.key && *item.key == k && item.action) {
        item.action();
        return true;
      }
  return false;
}

bool MainMenu::perform(const std::string& menuTitle, const std::string& itemTitle) {
  for (auto& menu : menus_)
    if (menu.title == menuTitle)
      for (auto& item : menu.items)
        if (item.title == itemTitle && item.action) {
          item.action();
          return true;
        }
  return false;
}

}  // namespace kestro::ui
