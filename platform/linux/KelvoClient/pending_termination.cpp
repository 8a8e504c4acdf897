#include "pending_termination.h"

#include <QPointer>

#include "utils/linux/log_wrapper.h"

PendingTermination::PendingTermination(std::function<void()> quit, std::chrono::milliseconds limit, QObject* parent)
    : QObject(parent), quit_(std::move(quit)), limit_(limit) {
    limitTimer_.setSingleShot(true);
    connect(&limitTimer_, &QTimer::timeout, this, &PendingTermination::limitReached);
}

void PendingTermination::start(std::shared_ptr<IAuthSession> auth) {
    if (started_) return;
    started_ = true;
    if (!auth) return finish("no sign-in manager");
    auth_ = std::move(auth);
    limitTimer_.start(limit_);
    LogWrapper::LOG4VM_DEBUG("AuthManager: logout:");
    QPointer<PendingTermination> self(this);
    auth_->logout([self] {
        // Posted: the request's completion may come on any thread.
        if (!self) return;
        QMetaObject::invokeMethod(self.data(), [self] {
            if (self) self->deleteStoredState();
        }, Qt::QueuedConnection);
    });
}

void PendingTermination::deleteStoredState() {
    if (deleting_ || finished_) return;
    deleting_ = true;
    QPointer<PendingTermination> self(this);
    auth_->completeLogout([self](std::vector<std::string> notDeleted) {
        if (!self) return;
        QMetaObject::invokeMethod(self.data(), [self, notDeleted = std::move(notDeleted)] {
            if (!self) return;
            if (notDeleted.empty()) return self->finish("signed out");
            std::string reason = "stored items not deleted:";
            for (const std::string& error : notDeleted) reason += " " + error + ";";
            reason.pop_back();
            self->finish(reason, true);
        }, Qt::QueuedConnection);
    });
}

void PendingTermination::limitReached() {
    if (deleting_) return finish("sign-out timed out");
    // The request is given up; the tokens and configuration must not outlive the program.
    LogWrapper::LOG4VM_ERROR("AppDelegate: the sign-out request did not answer in time; deleting the stored state");
    limitTimer_.start(limit_);
    deleteStoredState();
}

void PendingTermination::replyToApplicationShouldTerminate(bool shouldTerminate) {
    if (!shouldTerminate) return;
    deactivated_ = true;
    LogWrapper::LOG4VM_DEBUG("AppDelegate: deactivation answered; waiting for the sign-out");
}

void PendingTermination::finish(const std::string& reason, bool failed) {
    if (finished_) return;
    finished_ = true;
    limitTimer_.stop();
    if (failed) {
        LogWrapper::LOG4VM_ERROR("AppDelegate: terminating: " + reason);
    } else {
        LogWrapper::LOG4VM_INFO("AppDelegate: terminating: " + reason);
    }
    if (quit_) quit_();
}
