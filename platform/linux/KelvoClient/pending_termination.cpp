#include "pending_termination.h"

#include <QPointer>

#include "utils/linux/log_wrapper.h"

PendingTermination::PendingTermination(std::function<void()> quit, std::chrono::milliseconds limit, QObject* parent)
    : QObject(parent), quit_(std::move(quit)), limit_(limit) {
    limitTimer_.setSingleShot(true);
    connect(&limitTimer_, &QTimer::timeout, this, [this] { finish("sign-out timed out"); });
}

void PendingTermination::start(std::shared_ptr<IAuthSession> auth) {
    if (started_) return;
    started_ = true;
    if (!auth) return finish("no sign-in manager");
    limitTimer_.start(limit_);
    LogWrapper::LOG4VM_DEBUG("AuthManager: logout:");
    QPointer<PendingTermination> self(this);
    auth->logout([self, auth] {
        // Posted: the request's completion may come on any thread.
        if (!self) return;
        QMetaObject::invokeMethod(self.data(), [self, auth] {
            if (!self) return;
            auth->completeLogout([self] {
                if (!self) return;
                QMetaObject::invokeMethod(self.data(), [self] {
                    if (self) self->finish("signed out");
                }, Qt::QueuedConnection);
            });
        }, Qt::QueuedConnection);
    });
}

void PendingTermination::replyToApplicationShouldTerminate(bool shouldTerminate) {
    if (!shouldTerminate) return;
    deactivated_ = true;
    LogWrapper::LOG4VM_DEBUG("AppDelegate: deactivation answered; waiting for the sign-out");
}

void PendingTermination::finish(const char* reason) {
    if (finished_) return;
    finished_ = true;
    limitTimer_.stop();
    LogWrapper::LOG4VM_INFO(std::string("AppDelegate: terminating: ") + reason);
    if (quit_) quit_();
}
