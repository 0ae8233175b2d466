#include "Platform/UI/QtMainLoop.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QSocketNotifier>
#include <QThread>
#include <QTimer>

#include <chrono>

#include "Platform/Foundation/Dispatch.h"

namespace kestro {

struct QtMainLoop::Impl {
  QObject context;  // lives on the main thread; queued calls and timers target it
};

QtMainLoop::QtMainLoop() : impl_(std::make_shared<Impl>()) {}

QtMainLoop::~QtMainLoop() {
  if (installed_ && &mainQueue() == this) setMainQueue(nullptr);
}

void QtMainLoop::install() {
  setMainQueue(this);
  installed_ = true;
}

void QtMainLoop::async(Task task) {
  // Queued calls to one receiver are delivered in the order they were posted, from any thread.
  QMetaObject::invokeMethod(
      &impl_->context, [task = std::move(task)] { task(); }, Qt::QueuedConnection);
}

TimePoint QtMainLoop::now() const {
  return std::chrono::steady_clock::now();
}

namespace {

// Qt timers have millisecond granularity and may fire a little early; the contract is "not before
// the due time", so an early tick re-arms for the rest.
void armUntil(QObject* context, TimePoint due, std::shared_ptr<Task> task) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(due - std::chrono::steady_clock::now());
  if (left.count() <= 0) {
    (*task)();
    return;
  }
  QTimer::singleShot(left, Qt::PreciseTimer, context,
                     [context, due, task] { armUntil(context, due, task); });
}

}  // namespace

void QtMainLoop::asyncAfter(Duration delay, Task task) {
  TimePoint due = now() + delay;
  auto shared = std::make_shared<Task>(std::move(task));
  // Timers must start on the receiver's thread; hop there first, then arm for what is left.
  QObject* context = &impl_->context;
  async([context, due, shared] {
    auto left =
        std::chrono::ceil<std::chrono::milliseconds>(due - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      // Due already: still after the work posted before it, but through a timer like the rest.
      QTimer::singleShot(0, Qt::PreciseTimer, context, [shared] { (*shared)(); });
      return;
    }
    armUntil(context, due, shared);
  });
}

ReadSource QtMainLoop::addReadSource(int fd, std::function<void()> handler) {
  auto* notifier = new QSocketNotifier(fd, QSocketNotifier::Read, &impl_->context);
  QObject::connect(notifier, &QSocketNotifier::activated, notifier,
                   [handler = std::move(handler)] { handler(); });
  notifier->setEnabled(true);
  QPointer<QSocketNotifier> guard(notifier);
  return ReadSource([guard] {
    if (guard) {
      guard->setEnabled(false);
      guard->deleteLater();
    }
  });
}

bool QtMainLoop::isCurrent() const {
  return QThread::currentThread() == impl_->context.thread();
}

}  // namespace kestro
