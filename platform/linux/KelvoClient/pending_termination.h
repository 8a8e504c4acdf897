// PendingTermination: a quit held open until the tunnel is stopped and the sign-out steps have
// ended (or a time-out has passed). The agent's deactivation answers through it too, but does
// not end the program alone. A sign-out request still unanswered at the time-out is given up,
// not the deletion of the stored state: that runs then, bounded by the time-out again, and so
// does the wait for the agent's answer to the tunnel stop.
#pragma once

#include <QObject>
#include <QTimer>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "application_termination.h"
#include "auth_session.h"

class PendingTermination : public QObject, public IApplicationTermination {
    Q_OBJECT
public:
    static constexpr std::chrono::milliseconds kSignOutLimit{10000};
    // Stops the tunnel (one whose start is on its way included) and calls stopped once the agent
    // has answered.
    using TunnelStop = std::function<void(std::function<void()> stopped)>;

    // quit ends the program; it is called at most once.
    explicit PendingTermination(std::function<void()> quit, std::chrono::milliseconds limit = kSignOutLimit,
                                QObject* parent = nullptr);

    // Starts the quit: the tunnel stop, the sign-out request, then the deletion of the stored
    // state, whatever the request's result (also when it has not answered within the limit); the
    // program ends when the deletion has ended and the agent has answered the stop, its
    // termination line naming each item not deleted. Without a sign-in manager it ends at once.
    // A second start is ignored.
    void start(std::shared_ptr<IAuthSession> auth, TunnelStop stopTunnel = nullptr);
    // The deactivation's answer: noted; the program still waits for the sign-out.
    void replyToApplicationShouldTerminate(bool shouldTerminate) override;

    bool started() const { return started_; }
    bool deactivated() const { return deactivated_; }
    bool finished() const { return finished_; }

private:
    void deleteStoredState();
    void tunnelStopped();
    void limitReached();
    // The termination line: info, or an error line when the stored state is not all gone.
    void finish(const std::string& reason, bool failed = false);

    std::function<void()> quit_;
    std::chrono::milliseconds limit_;
    QTimer limitTimer_;
    std::shared_ptr<IAuthSession> auth_;
    bool started_ = false;
    bool deleting_ = false;
    bool tunnelStopped_ = true;
    // The termination line once the stored state is dealt with, while the tunnel stop is awaited.
    std::optional<std::pair<std::string, bool>> signedOut_;
    bool deactivated_ = false;
    bool finished_ = false;
};
