/*
 * Keeps a client session with the agent over a local control socket, exchanging framed JSON
 * messages. Requests get increasing ids and wait in pending_ until an answer with the same id
 * arrives; frames written before the connection is up wait in unsent_, with the status
 * subscription always first. The agent's status arrives through the subscription answer and
 * through status events, and is reported as Connecting while a tunnel start is still pending.
 * Starts live in starts_ with a deadline. A start refused because the agent is ending is held and
 * sent again on the next connection, while stops_ counts stops so that an older start is dropped
 * instead of resent.
 */
#include "tunnel_provider_session.h"

#include <algorithm>

#include "utils/linux/log_wrapper.h"

namespace {

// The reason given with kStartDropped for a start that a stop overtook, whether in dropStarts or
// in onStartAnswer.
constexpr const char* kStopCameFirst = "a stop came first";

}  // namespace

ControlSocketSession::ControlSocketSession(std::string socketPath, QObject* parent)
    : QObject(parent), socketPath_(std::move(socketPath)) {
    // A close and an error both lead to onGone, which fails every request under way. The start
    // timer is single-shot and is set again by armStartTimer.
    connect(&socket_, &QLocalSocket::connected, this, &ControlSocketSession::onConnected);
    connect(&socket_, &QLocalSocket::readyRead, this, &ControlSocketSession::onReadyRead);
    connect(&socket_, &QLocalSocket::disconnected, this, [this] { onGone("the agent closed the control socket"); });
    connect(&socket_, &QLocalSocket::errorOccurred, this, [this](QLocalSocket::LocalSocketError error) {
        onGone(describeSocketError(error, socket_.errorString().toStdString()));
    });
    startTimer_.setSingleShot(true);
    startTimer_.setTimerType(Qt::PreciseTimer);
    connect(&startTimer_, &QTimer::timeout, this, [this] { expireStarts(); });
}

std::string ControlSocketSession::describeSocketError(QLocalSocket::LocalSocketError error, const std::string& text) {
    // Adds a hint only for the two errors a user can act on; any other error keeps the socket's
    // own text.
    switch (error) {
    case QLocalSocket::SocketAccessError:
        return "the user is not in the group velmora, whose members may use the agent's control socket: " + text;
    case QLocalSocket::ServerNotFoundError:
        return "the agent is not installed or its socket unit is not running: " + text;
    default:
        return text;
    }
}

ControlSocketSession::~ControlSocketSession() {
    // Disconnected first, so the abort cannot reach onGone or any handler while the object is
    // being destroyed.
    socket_.disconnect(this);
    socket_.abort();
}

void ControlSocketSession::ensureConnected() {
    // While connecting or connected there is nothing to do: frames go out through request or
    // through onConnected.
    if (socket_.state() != QLocalSocket::UnconnectedState) return;
    // A fresh reader per connection keeps a partial frame from the old stream out of the new one.
    // stopOnConnection_ is kept per connection, and connections_ numbers the connections for held
    // starts.
    reader_ = ControlProtocol::FrameReader();
    stopOnConnection_ = false;
    ++connections_;
    // The subscription goes first, so status events follow every later request.
    int64_t id = nextId_++;
    Json::Value subscribe = ControlProtocol::makeRequest(id, ControlProtocol::kOpSubscribe);
    // Put in front of any frames queued while disconnected, so the agent handles the subscription
    // first; its answer sets the agent status.
    unsent_.insert(unsent_.begin(), ControlProtocol::encodeFrame(subscribe));
    pending_[id] = [this](const Json::Value& answer) {
        if (answer["ok"].asBool() && answer["status"].isString()) setAgentStatus(vpnStatusFromAgentName(answer["status"].asString()));
    };
    socket_.connectToServer(QString::fromStdString(socketPath_));
}

void ControlSocketSession::subscribe() { ensureConnected(); }

void ControlSocketSession::onConnected() {
    std::vector<std::vector<uint8_t>> frames;
    // Empties unsent_ and writes the frames in their queued order, subscription first.
    frames.swap(unsent_);
    for (const auto& frame : frames) socket_.write(reinterpret_cast<const char*>(frame.data()), static_cast<qint64>(frame.size()));
}

void ControlSocketSession::request(const std::string& op, Json::Value params, AnswerHandler handler) {
    int64_t id = nextId_++;
    // Any non-object params become an empty object; id and op then overwrite any keys of the same
    // name.
    Json::Value message = params.isObject() ? std::move(params) : Json::Value(Json::objectValue);
    message["id"] = Json::Int64(id);
    message["op"] = op;
    std::vector<uint8_t> frame = ControlProtocol::encodeFrame(message);
    // An empty frame means the message was too large. The handler is answered at once, before
    // anything is recorded or a connection is opened.
    if (frame.empty()) {
        Json::Value info(Json::objectValue);
        info["reason"] = "request too large";
        handler(ControlProtocol::makeError(id, kErrorDomain, ControlProtocol::kBadRequest, info));
        return;
    }
    pending_[id] = std::move(handler);
    ensureConnected();
    // Once connected, the frame is written directly.
    if (socket_.state() == QLocalSocket::ConnectedState) {
        socket_.write(reinterpret_cast<const char*>(frame.data()), static_cast<qint64>(frame.size()));
    } else if (pending_.count(id) != 0) {
        unsent_.push_back(std::move(frame));
    }
}

void ControlSocketSession::onReadyRead() {
    QByteArray data = socket_.readAll();
    // Bytes build up in the reader, since one read may hold part of a frame or several frames;
    // each complete frame is handled in order.
    reader_.append(reinterpret_cast<const uint8_t*>(data.constData()), static_cast<size_t>(data.size()));
    std::string text;
    for (;;) {
        ControlProtocol::FrameReader::Result result = reader_.next(text);
        if (result == ControlProtocol::FrameReader::Result::NeedMore) return;
        if (result == ControlProtocol::FrameReader::Result::BadLength) {
            LogWrapper::LOG4VM_ERROR("ControlSocketSession: a frame of bad length from the agent");
            // A bad length leaves the stream out of step, so the connection is aborted, and onGone
            // then fails everything still pending.
            socket_.abort();
            return;
        }
        Json::Value message;
        std::string error;
        if (!ControlProtocol::parseMessage(text, message, error)) {
            LogWrapper::LOG4VM_ERROR("ControlSocketSession: dropped a message from the agent: " + error);
            // A frame that does not parse is skipped, and later frames are still read.
            continue;
        }
        handleMessage(message);
    }
}

void ControlSocketSession::handleMessage(const Json::Value& message) {
    // Events carry no id. Only status events with a string status are used; all other events are
    // ignored.
    if (message.isMember("event")) {
        if (message["event"].isString() && message["event"].asString() == "status" && message["status"].isString()) {
            setAgentStatus(vpnStatusFromAgentName(message["status"].asString()));
        }
        return;
    }
    // An answer with an unknown id is dropped, for example one for a request that onGone has
    // already failed.
    if (!message["id"].isIntegral()) return;
    auto it = pending_.find(message["id"].asInt64());
    if (it == pending_.end()) return;
    // Removed before the call, so a handler that sends requests or fails the session does not find
    // its own entry still there.
    AnswerHandler handler = std::move(it->second);
    pending_.erase(it);
    handler(message);
}

void ControlSocketSession::onGone(const std::string& why) {
    // closing_ blocks the re-entry that the abort below can cause through the socket's own
    // signals.
    if (closing_) return;
    // An end seen again with nothing pending, no socket and a disconnected agent is not reported a
    // second time.
    if (pending_.empty() && unsent_.empty() && socket_.state() == QLocalSocket::UnconnectedState &&
        agentStatus_ == NEVPNStatus::Disconnected) {
        return;
    }
    LogWrapper::LOG4VM_INFO("ControlSocketSession: control socket " + socketPath_ + ": " + why);
    std::map<int64_t, AnswerHandler> failed;
    // The handlers are taken out and the queue is cleared before any of them runs, so requests
    // made from a handler go out on a new connection.
    failed.swap(pending_);
    unsent_.clear();
    closing_ = true;
    socket_.abort();
    closing_ = false;
    Json::Value info(Json::objectValue);
    info["reason"] = "The agent's control socket is not available (" + why + ")";
    for (auto& [id, handler] : failed) handler(ControlProtocol::makeError(id, kErrorDomain, kSocketUnavailable, info));
    // Set after the failures. If starts are still pending, showStatus keeps showing Connecting.
    setAgentStatus(NEVPNStatus::Disconnected);
    // After the signals of this connection's end: the start goes out on a new one.
    QMetaObject::invokeMethod(this, [this] { resendHeldStarts(); }, Qt::QueuedConnection);
}

void ControlSocketSession::setAgentStatus(NEVPNStatus status) {
    agentStatus_ = status;
    showStatus();
}

void ControlSocketSession::showStatus() {
    NEVPNStatus shown = agentStatus_;
    // For example, a Disconnected agent with one pending start is shown as Connecting; once that
    // start ends, the session shows Disconnected.
    if (!starts_.empty() && (shown == NEVPNStatus::Disconnected || shown == NEVPNStatus::Disconnecting)) {
        shown = NEVPNStatus::Connecting;
    }
    // Only changes are reported: an equal value does not call statusHandler_.
    if (shown == status_) return;
    status_ = shown;
    if (statusHandler_) statusHandler_(shown);
}

PlatformError ControlSocketSession::errorOf(const Json::Value& answer) {
    const Json::Value& e = answer["error"];
    PlatformError error;
    // The domain falls back to kErrorDomain and the code to kInternal. The text prefers "Error
    // reason", then "reason", and otherwise is built: domain D with code 5 gives "The operation
    // couldn't be completed. (D error 5.)".
    error.domain = e["domain"].isString() ? e["domain"].asString() : std::string(kErrorDomain);
    error.code = e["code"].isInt() ? e["code"].asInt() : ControlProtocol::kInternal;
    const Json::Value& info = e["info"];
    if (info["Error reason"].isString()) {
        error.localizedDescription = info["Error reason"].asString();
    } else if (info["reason"].isString()) {
        error.localizedDescription = info["reason"].asString();
    } else {
        error.localizedDescription = "The operation couldn't be completed. (" + error.domain + " error " +
                                     std::to_string(error.code) + ".)";
    }
    return error;
}

void ControlSocketSession::startVPNTunnel(const TunnelStartOptionMap& options, StartCompletion completion) {
    // The start is recorded with a deadline of startWaitMs_ from now, the timer is armed and
    // Connecting is shown before the request goes out. Its completion runs through endStart.
    auto start = std::make_shared<Start>();
    start->params = Json::Value(Json::objectValue);
    start->params["options"] = Json::Value(Json::objectValue);
    // The same params are sent again each time a held start is resent.
    for (const auto& [key, value] : options) start->params["options"][key] = value;
    start->completion = std::move(completion);
    start->deadline = QDeadlineTimer(startWaitMs_);
    starts_.push_back(start);
    armStartTimer();
    showStatus();
    sendStart(start);
}

void ControlSocketSession::sendStart(const std::shared_ptr<Start>& start) {
    start->held = false;
    // After a stop on this connection, the agent may end before it has read the start: the same
    // as a refusal as ending.
    const bool afterStop = stopOnConnection_ && socket_.state() != QLocalSocket::UnconnectedState;
    // A weak pointer makes the answer do nothing once the start has ended. stops_ is captured at
    // sending time so a later stop can be detected.
    std::weak_ptr<Start> weak = start;
    request(ControlProtocol::kOpStart, start->params, [this, weak, stops = stops_, afterStop](const Json::Value& answer) {
        // Gone: it ended meanwhile (a stop, or its wait passed) and a stop follows it.
        if (std::shared_ptr<Start> start = weak.lock()) onStartAnswer(start, answer, stops, afterStop);
    });
}

void ControlSocketSession::onStartAnswer(const std::shared_ptr<Start>& start, const Json::Value& answer, uint64_t stops,
                                         bool afterStop) {
    const Json::Value& e = answer["error"];
    // Only codes in this session's own error domain count; any other answer gives 0.
    const int code = !answer["ok"].asBool() && e["domain"].isString() && e["domain"].asString() == kErrorDomain &&
                             e["code"].isInt()
                         ? e["code"].asInt()
                         : 0;
    // Ending means the agent refused with kEnding, or the connection was lost after a stop on the
    // same connection.
    const bool ending = code == ControlProtocol::kEnding || (afterStop && code == kSocketUnavailable);
    if (!ending) {
        // Any other answer, whether success or an error, ends the start with that result.
        endStart(start, answer["ok"].asBool() ? std::nullopt : std::optional<PlatformError>(errorOf(answer)));
        return;
    }
    if (stops != stops_) {
        // A stop went out after this start: it is not sent again.
        giveUpStart(start, kStartDropped, kStopCameFirst);
        return;
    }
    // If the deadline has already passed, the start is given up with kEnding instead of being
    // held.
    if (start->deadline.hasExpired()) {
        giveUpStart(start, ControlProtocol::kEnding, unansweredText(true));
        return;
    }
    LogWrapper::LOG4VM_NOTICE("ControlSocketSession: the agent is ending; the start goes to the next agent once "
                              "this one has closed its connection");
    // A held start stays in starts_ with its deadline unchanged, and is sent again by
    // resendHeldStarts on a later connection.
    start->held = true;
    start->refusedOn = connections_;
    // If the connection is already closed, the resend is queued here, since no later close will
    // queue one for it.
    if (socket_.state() == QLocalSocket::UnconnectedState) {
        QMetaObject::invokeMethod(this, [this] { resendHeldStarts(); }, Qt::QueuedConnection);
    }
}

void ControlSocketSession::resendHeldStarts() {
    // When the socket is closed, every held start may go. When it is open, only starts refused on
    // an earlier connection may go, because the current connection belongs to the agent that
    // refused.
    const bool closed = socket_.state() == QLocalSocket::UnconnectedState;
    // Iterates over a copy, because sending can end starts and change starts_.
    const std::vector<std::shared_ptr<Start>> starts = starts_;
    for (const std::shared_ptr<Start>& start : starts) {
        // Not to the agent that refused it.
        if (start->held && (closed || start->refusedOn != connections_)) sendStart(start);
    }
}

void ControlSocketSession::endStart(const std::shared_ptr<Start>& start, std::optional<PlatformError> error) {
    auto it = std::find(starts_.begin(), starts_.end(), start);
    // A start that has already ended is ignored, so a late answer after a give-up never runs its
    // completion a second time.
    if (it == starts_.end()) return;
    starts_.erase(it);
    // The timer and the shown status are updated before the completion runs, so the completion
    // sees the new state.
    armStartTimer();
    showStatus();
    StartCompletion completion = std::move(start->completion);
    if (completion) completion(std::move(error));
}

void ControlSocketSession::giveUpStart(const std::shared_ptr<Start>& start, int code, const std::string& reason) {
    LogWrapper::LOG4VM_NOTICE("ControlSocketSession: start given up: " + reason);
    endStart(start, PlatformError{kErrorDomain, code, reason});
}

void ControlSocketSession::dropStarts() {
    // Iterates over a copy, because giveUpStart removes each start from starts_.
    const std::vector<std::shared_ptr<Start>> starts = starts_;
    for (const std::shared_ptr<Start>& start : starts) giveUpStart(start, kStartDropped, kStopCameFirst);
}

std::string ControlSocketSession::unansweredText(bool refusedAsEnding) const {
    // For example, 5000 gives "5 s" and 2500 gives "2500 ms".
    const std::string wait =
        startWaitMs_ % 1000 == 0 ? std::to_string(startWaitMs_ / 1000) + " s" : std::to_string(startWaitMs_) + " ms";
    return refusedAsEnding ? "the agent refused the start as ending and it was not answered within " + wait
                           : "the agent did not answer the start within " + wait;
}

void ControlSocketSession::expireStarts() {
    std::vector<std::shared_ptr<Start>> expired;
    bool sent = false;
    for (const std::shared_ptr<Start>& start : starts_) {
        if (!start->deadline.hasExpired()) continue;
        expired.push_back(start);
        // A stop follows only if at least one expired start was actually sent (not held). Counting
        // that stop makes an answer of ending to an older start drop it instead of resending it.
        sent = sent || !start->held;
    }
    if (sent) {
        // Its answer may still come: the stop goes after it on the same connection.
        LogWrapper::LOG4VM_NOTICE("ControlSocketSession: the start was not answered in time; stopping the tunnel");
        ++stops_;
        sendStop(nullptr);
    }
    for (const std::shared_ptr<Start>& start : expired) {
        // Held starts report kEnding and sent starts report kStartUnanswered.
        giveUpStart(start, start->held ? ControlProtocol::kEnding : kStartUnanswered, unansweredText(start->held));
    }
    armStartTimer();
}

// Aims at the earliest deadline; with no starts left, the timer stops.
void ControlSocketSession::armStartTimer() {
    const Start* first = nullptr;
    for (const std::shared_ptr<Start>& start : starts_) {
        if (!first || start->deadline.deadlineNSecs() < first->deadline.deadlineNSecs()) first = start.get();
    }
    if (!first) {
        startTimer_.stop();
        return;
    }
    // A deadline that has already passed gives 0, so the timer fires at once.
    startTimer_.start(static_cast<int>(first->deadline.remainingTime()));
}

void ControlSocketSession::stopVPNTunnel(StopCompletion stopped) {
    // Counted first, so any start sent earlier that is later refused as ending is dropped.
    // dropStarts then ends every pending start with kStartDropped before the stop goes out.
    ++stops_;
    dropStarts();
    // Nothing to stop while disconnected and idle with a disconnected agent, so the completion
    // runs at once.
    if (socket_.state() == QLocalSocket::UnconnectedState && pending_.empty() && agentStatus_ == NEVPNStatus::Disconnected) {
        if (stopped) stopped();
        return;
    }
    sendStop(std::move(stopped));
}

void ControlSocketSession::sendStop(StopCompletion stopped) {
    // On the same connection as a start still unanswered: the agent takes the stop after it.
    request(ControlProtocol::kOpStop, Json::Value(), [stopped](const Json::Value& answer) {
        // A failure is only logged. stopped runs either way and is given no error.
        if (!answer["ok"].asBool()) {
            LogWrapper::LOG4VM_INFO("ControlSocketSession: stop: " + errorOf(answer).localizedDescription);
        }
        if (stopped) stopped();
    });
    // Marks the connection, so that a later start on it treats a lost connection as ending.
    stopOnConnection_ = true;
}

void ControlSocketSession::sendProviderMessage(const std::string& data, MessageReply reply) {
    Json::Value params(Json::objectValue);
    params["data"] = data;
    // reply gets the data, or an error, or neither when an ok answer carries no string data.
    request(ControlProtocol::kOpMessage, params, [reply](const Json::Value& answer) {
        if (!answer["ok"].asBool()) {
            reply(std::nullopt, errorOf(answer));
        } else if (answer["data"].isString()) {
            reply(answer["data"].asString(), std::nullopt);
        } else {
            reply(std::nullopt, std::nullopt);
        }
    });
}
