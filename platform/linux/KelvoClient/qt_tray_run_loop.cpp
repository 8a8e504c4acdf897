/*
 * Runs posted work and repeating timers on the thread of a context QObject, which defaults to the
 * application object. post queues work to that thread. scheduleRepeating returns a shared handle
 * whose QTimer is created there later by a queued call and deleted by invalidate through another
 * queued call. When the context object is gone, both posted work and new timers are dropped
 * without notice.
 */
#include "qt_tray_run_loop.h"

#include <QCoreApplication>
#include <QTimer>

#include <atomic>

namespace {

// The QTimer is made, fired and deleted on the context's thread only.
class QtTrayTimer : public ITrayTimer, public std::enable_shared_from_this<QtTrayTimer> {
public:
    explicit QtTrayTimer(QPointer<QObject> context) : context_(std::move(context)) {}
    ~QtTrayTimer() override = default;

    bool isValid() override { return valid_.load(); }
    void invalidate() override {
        // The exchange means only the first invalidate queues the deletion; later calls return at
        // once.
        if (!valid_.exchange(false)) return;
        if (!context_) return;
        // Capturing shared_from_this keeps the handle alive until the queued deletion runs; this
        // needs the handle to be owned by a shared_ptr, as scheduleRepeating does.
        QMetaObject::invokeMethod(context_.data(), [self = shared_from_this()] {
            delete self->timer_;
            self->timer_ = nullptr;
        }, Qt::QueuedConnection);
    }

    void start(std::chrono::milliseconds interval, std::function<void()> work) {
        if (!context_) return;
        QMetaObject::invokeMethod(context_.data(), [self = shared_from_this(), interval, work = std::move(work)] {
            // If invalidate ran before this queued start, no timer is ever created.
            if (!self->valid_.load() || !self->context_) return;
            self->timer_ = new QTimer(self->context_.data());
            // The timer holds a weak reference: the handle's owner keeps it alive.
            std::weak_ptr<QtTrayTimer> weak = self;
            // Using the timer as the connection's context ties the connection's lifetime to the
            // timer's.
            QObject::connect(self->timer_, &QTimer::timeout, self->timer_, [weak, work] {
                auto handle = weak.lock();
                // A tick after invalidate, or after the last owner has released the handle, does
                // nothing.
                if (handle && handle->valid_.load()) work();
            });
            self->timer_->start(interval);
        }, Qt::QueuedConnection);
    }

private:
    QPointer<QObject> context_;
    std::atomic<bool> valid_{true};
    QTimer* timer_ = nullptr;
};

}  // namespace

QtTrayRunLoop::QtTrayRunLoop(QObject* context)
    : context_(context ? context : QCoreApplication::instance()) {}

void QtTrayRunLoop::post(std::function<void()> work) {
    if (!context_) return;
    QMetaObject::invokeMethod(context_.data(), std::move(work), Qt::QueuedConnection);
}

std::shared_ptr<ITrayTimer> QtTrayRunLoop::scheduleRepeating(std::chrono::milliseconds interval,
                                                             std::function<void()> work) {
    // start only queues the creation, so no QTimer exists yet when the handle is returned.
    auto timer = std::make_shared<QtTrayTimer>(context_);
    timer->start(interval, std::move(work));
    return timer;
}
