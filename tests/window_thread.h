// Runs a test's actions on the window's thread for a conversion's thread,
// which waits until each is done: a person's clicks and keys come on the
// window's thread, while the conversions run on threads of their own.
//
// The hand-over goes through a lock and a promise that ThreadSanitizer sees;
// Qt only wakes the window's thread, through a timer's slot. A functor queued
// through Qt itself would be handed over by Qt's own atomics, which the
// sanitizer cannot see in an uninstrumented Qt.
#pragma once

#include <functional>
#include <future>
#include <mutex>
#include <utility>
#include <vector>

#include <QMetaObject>
#include <QTimer>

namespace stirreel::testing {

class window_thread {
 public:
  // Must be made on the window's thread, which must handle its events while
  // run() waits.
  window_thread() {
    wake_.setSingleShot(true);
    wake_.setInterval(0);
    QObject::connect(&wake_, &QTimer::timeout, [this] { run_pending(); });
  }

  // Runs `act` on the window's thread and returns once it has run.
  void run(const std::function<void()>& act) {
    std::promise<void> done;
    std::future<void> ran = done.get_future();
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      pending_.emplace_back(&act, &done);
    }
    QMetaObject::invokeMethod(&wake_, "start", Qt::QueuedConnection);
    ran.wait();
  }

 private:
  void run_pending() {
    std::vector<std::pair<const std::function<void()>*, std::promise<void>*>> taken;
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      taken.swap(pending_);
    }
    for (const auto& [act, done] : taken) {
      (*act)();
      done->set_value();
    }
  }

  QTimer wake_;
  std::mutex mutex_;
  std::vector<std::pair<const std::function<void()>*, std::promise<void>*>> pending_;
};

}  // namespace stirreel::testing
