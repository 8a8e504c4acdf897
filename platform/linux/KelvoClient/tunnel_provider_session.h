// The connection of the VPN profile: starts and stops the agent's tunnel, sends it provider
// messages and follows its status. The real one is a client of the agent's control socket.
#pragma once

#include <QDeadlineTimer>
#include <QLocalSocket>
#include <QObject>
#include <QTimer>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "linux/platform_error.h"
#include "platform/linux/system/control_protocol.h"
#include "tunnel_provider_profile.h"

using TunnelStartOptionMap = std::map<std::string, std::string>;

class ITunnelProviderSession {
public:
    using StartCompletion = std::function<void(std::optional<PlatformError> error)>;
    // Called once: the reply (none for an empty reply) or the error of a send that failed.
    using MessageReply = std::function<void(std::optional<std::string> reply, std::optional<PlatformError> error)>;
    using StatusHandler = std::function<void(NEVPNStatus status)>;
    // Called once the agent has answered the stop, or at once when there is nothing to stop.
    using StopCompletion = std::function<void()>;

    virtual ~ITunnelProviderSession() = default;
    virtual NEVPNStatus status() const = 0;
    virtual void startVPNTunnel(const TunnelStartOptionMap& options, StartCompletion completion) = 0;
    // Stops the tunnel, also one whose start is still on its way to the agent (the stop follows it).
    virtual void stopVPNTunnel(StopCompletion stopped) = 0;
    virtual void sendProviderMessage(const std::string& data, MessageReply reply) = 0;
    // Told of every status change.
    virtual void setStatusHandler(StatusHandler handler) = 0;
    // Learns the current status and follows it from now on, without a request.
    virtual void subscribe() {}
};

// Speaks the control socket on the thread that owns it (the GUI thread): connects when first
// needed, subscribes to the status events, and matches answers to requests by id. When the agent
// closes the connection (it exits after a stop) the status is disconnected and the next request
// connects again. A start the agent refuses as ending (it has stopped its tunnel and its process
// ends), or one still unanswered when the agent closes the connection after a stop, is sent again
// once that connection has closed, to the agent the socket starts next. From its first send a
// start has the start wait (kStartWaitMs) to be answered, across the resend: then it fails, and a
// stop follows one still unanswered, so that a late answer leaves no tunnel. A stop drops every
// start on its way (its completion gets kStartDropped). From the send until the answer, a
// refusal for good or the drop, the status is at least Connecting.
class ControlSocketSession : public QObject, public ITunnelProviderSession {
    Q_OBJECT
public:
    static constexpr const char* kErrorDomain = ControlProtocol::kErrorDomain;
    static constexpr int kSocketUnavailable = 100;
    // A start dropped because a stop came first ends with this code.
    static constexpr int kStartDropped = 101;
    // A start not answered within its wait fails with this code (kEnding when it was refused as
    // ending and no next agent took it).
    static constexpr int kStartUnanswered = 102;
    static constexpr int kStartWaitMs = 20000;

    explicit ControlSocketSession(std::string socketPath, QObject* parent = nullptr);
    ~ControlSocketSession() override;

    NEVPNStatus status() const override { return status_; }
    void startVPNTunnel(const TunnelStartOptionMap& options, StartCompletion completion) override;
    // Sends nothing while no connection is open, no request is under way and the tunnel is
    // disconnected (a connection would start a stopped agent).
    void stopVPNTunnel(StopCompletion stopped) override;
    void sendProviderMessage(const std::string& data, MessageReply reply) override;
    void setStatusHandler(StatusHandler handler) override { statusHandler_ = std::move(handler); }
    void setStartWait(int milliseconds) { startWaitMs_ = milliseconds; }

    // Subscribes to the status events now (a connection is also made by any request).
    void subscribe() override;

    // Why a connection failed, naming the likely cause before the socket's own text.
    static std::string describeSocketError(QLocalSocket::LocalSocketError error, const std::string& text);

private:
    using AnswerHandler = std::function<void(const Json::Value& answer)>;
    void request(const std::string& op, Json::Value params, AnswerHandler handler);
    void ensureConnected();
    void onConnected();
    void onReadyRead();
    void onGone(const std::string& why);
    void handleMessage(const Json::Value& message);
    // What the agent (or the connection's end) says of the tunnel.
    void setAgentStatus(NEVPNStatus status);
    // The status shown: the agent's, or Connecting while a start is on its way.
    void showStatus();
    static PlatformError errorOf(const Json::Value& answer);

    struct Start {
        Json::Value params;
        StartCompletion completion;
        QDeadlineTimer deadline;  // from its first send
        bool held = false;  // refused as ending: goes out again once the connection has closed
        uint64_t refusedOn = 0;  // the connection that refused it
    };
    void sendStart(const std::shared_ptr<Start>& start);
    void onStartAnswer(const std::shared_ptr<Start>& start, const Json::Value& answer, uint64_t stops, bool afterStop);
    void resendHeldStarts();
    // Takes the start off the way and calls its completion (once).
    void endStart(const std::shared_ptr<Start>& start, std::optional<PlatformError> error);
    // Ends a start that is not answered, nor sent again (its completion gets the code and reason).
    void giveUpStart(const std::shared_ptr<Start>& start, int code, const std::string& reason);
    // A stop came first: the starts on their way are not answered, nor sent again.
    void dropStarts();
    // Ends the starts past their wait; a stop follows those still unanswered.
    void expireStarts();
    void armStartTimer();
    // Why a start failed at its wait.
    std::string unansweredText(bool refusedAsEnding) const;
    void sendStop(StopCompletion stopped);

    std::string socketPath_;
    QLocalSocket socket_;
    ControlProtocol::FrameReader reader_;
    int64_t nextId_ = 1;
    std::map<int64_t, AnswerHandler> pending_;
    std::vector<std::vector<uint8_t>> unsent_;
    NEVPNStatus agentStatus_ = NEVPNStatus::Disconnected;
    NEVPNStatus status_ = NEVPNStatus::Disconnected;
    StatusHandler statusHandler_;
    bool closing_ = false;
    // On their way: from the send until answered, refused for good or dropped.
    std::vector<std::shared_ptr<Start>> starts_;
    // A stop went out on the current connection: the agent ends once it has carried it out.
    bool stopOnConnection_ = false;
    uint64_t connections_ = 0;  // connections made so far; the current one's number
    uint64_t stops_ = 0;  // stops asked so far: a start refused as ending after one is not held
    int startWaitMs_ = kStartWaitMs;
    QTimer startTimer_;
};
