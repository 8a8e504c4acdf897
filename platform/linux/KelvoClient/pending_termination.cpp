/*
 * Drives the quit in stages on the Qt thread. start asks for the tunnel stop and the sign-out, the
 * sign-out's answer starts the deletion of the stored state, and finish calls quit once both the
 * deletion and the tunnel stop have been answered. Every callback is reposted through a queued
 * call guarded by a QPointer, so an answer arriving after destruction does nothing. One timer
 * bounds the stages: it forces the deletion past an unanswered sign-out, and a second expiry ends
 * the wait.
 */
#include "pending_termination.h"

#include <QPointer>

#include "utils/linux/log_wrapper.h"

PendingTermination::PendingTermination(std::function<void()> quit, std::chrono::milliseconds limit, QObject* parent)
    : QObject(parent), quit_(std::move(quit)), limit_(limit) {
    limitTimer_.setSingleShot(true);
    connect(&limitTimer_, &QTimer::timeout, this, &PendingTermination::limitReached);
}

void PendingTermination::start(std::shared_ptr<IAuthSession> auth, TunnelStop stopTunnel) {
    // A second request to quit, while the first is still running, returns here.
    if (started_) return;
    started_ = true;
    if (!auth) return finish("no sign-in manager");
    auth_ = std::move(auth);
    limitTimer_.start(limit_);
    if (stopTunnel) {
        // First: a tunnel start still on its way must not outlive the program.
        tunnelStopped_ = false;
        QPointer<PendingTermination> self(this);
        stopTunnel([self] {
            if (!self) return;
            QMetaObject::invokeMethod(self.data(), [self] {
                if (self) self->tunnelStopped();
            }, Qt::QueuedConnection);
        });
    }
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
    // The sign-out's answer and limitReached can both get here; the flag turns the second caller
    // into a no-op.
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
            // This drops the final semicolon. For example, items "a" and "b" give "stored items
            // not deleted: a; b".
            reason.pop_back();
            self->finish(reason, true);
        }, Qt::QueuedConnection);
    });
}

void PendingTermination::tunnelStopped() {
    tunnelStopped_ = true;
    if (signedOut_) finish(signedOut_->first, signedOut_->second);
}

void PendingTermination::limitReached() {
    // If the sign-out is done but the tunnel stop is unanswered, finish goes ahead and logs it as
    // a failure.
    if (signedOut_) return finish(signedOut_->first, signedOut_->second);
    if (deleting_) return finish("sign-out timed out");
    // The request is given up; the tokens and configuration must not outlive the program.
    LogWrapper::LOG4VM_ERROR("AppDelegate: the sign-out request did not answer in time; deleting the stored state");
    // The limit is restarted for the deletion alone. If it runs out again, deleting_ is set and
    // the quit proceeds.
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
    if (!tunnelStopped_) {
        // The outcome is parked only once and only while the limit is running. tunnelStopped or
        // the timer's expiry later replays it.
        if (!signedOut_ && limitTimer_.isActive()) {
            // The stored state is dealt with; the agent's answer to the stop is awaited within the limit.
            signedOut_ = std::make_pair(reason, failed);
            LogWrapper::LOG4VM_INFO("AppDelegate: waiting for the agent to stop the tunnel");
            return;
        }
        LogWrapper::LOG4VM_ERROR("AppDelegate: the agent did not answer the tunnel stop in time");
        failed = true;
    }
    finished_ = true;
    limitTimer_.stop();
    if (failed) {
        LogWrapper::LOG4VM_ERROR("AppDelegate: terminating: " + reason);
    } else {
        LogWrapper::LOG4VM_INFO("AppDelegate: terminating: " + reason);
    }
    if (quit_) quit_();
}
