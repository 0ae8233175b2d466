#include "Platform/UI/Drag.h"

#include <QDrag>
#include <QGuiApplication>
#include <QIcon>
#include <QMimeData>
#include <QUrl>

namespace kestro::ui {
namespace {

std::function<DragOperation(const std::string&)>& dragger() {
  static std::function<DragOperation(const std::string&)> f;
  return f;
}

}  // namespace

void setFileDragger(std::function<DragOperation(const std::string&)> f) {
  dragger() = std::move(f);
}

DragOperation dragFileOut(const std::string& path) {
  if (auto& f = dragger()) return f(path);
  if (!qGuiApp) return DragOperation::none;
  auto* data = new QMimeData;
  data->setUrls({QUrl::fromLocalFile(QString::fromStdString(path))});
  // Our windows accept no drops, so a drop on one of them ends with no operation. Qt deletes the
  // drag itself: the target of another client fetches the data after the drop, so it must
  // outlive this call.
  auto* drag = new QDrag(qGuiApp);
  drag->setMimeData(data);
  QIcon icon = QGuiApplication::windowIcon();
  if (!icon.isNull()) drag->setPixmap(icon.pixmap(48, 48));
  // Never a move: the target must not take the file away from us.
  Qt::DropAction done = drag->exec(Qt::CopyAction | Qt::LinkAction, Qt::CopyAction);
  return done == Qt::CopyAction ? DragOperation::copy
         : done == Qt::LinkAction ? DragOperation::link
                                  : DragOperation::none;
}

}  // namespace kestro::ui
