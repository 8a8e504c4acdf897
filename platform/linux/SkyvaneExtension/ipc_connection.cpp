/*
 * Serves the control socket through a ControlServer whose request callback routes into handle. The
 * register, listening-port and value-for-key operations are answered here. Every other operation
 * goes to the tunnel ControlService, and gets an unknown-operation error when that service is
 * absent or returns false. One mutex guards the listener, the control service and the most
 * recently opened connection.
 */
#include "platform/linux/SkyvaneExtension/ipc_connection.h"

#include "platform/linux/SkyvaneExtension/system_log.h"
#include "utils/linux/plist_file.h"

namespace {
// The fixed answer of the port and value calls, whatever port the local IPC server uses.
constexpr const char* kFixedValue = "47197";
constexpr size_t kMaxEchoedOp = 256;
}  // namespace

IPCConnection& IPCConnection::shared() {
    static IPCConnection* instance = new IPCConnection();  // lives to the end of the process
    return *instance;
}

IPCConnection::~IPCConnection() { stopListener(); }

std::optional<std::string> IPCConnection::extensionMachServiceName(const std::string& infoPlistPath) {
    std::optional<std::string> name = plistFileString(infoPlistPath, {"NetworkExtension", "NEMachServiceName"});
    // An empty service name is treated like a missing one, so callers see either a usable name or
    // none.
    if (name && name->empty()) return std::nullopt;
    return name;
}

bool IPCConnection::startListener(const std::string& serviceName, const std::string& socketPath,
                                  std::string& error) {
    writeSystemLog("Starting XPC listener for mach service " + serviceName);
    // The handler and observers capture this. The destructor's stopListener stops the server
    // before the object goes away.
    auto server = std::make_unique<ControlServer>(
        [this](const Json::Value& request, const std::string& op, int64_t id,
               const std::shared_ptr<ControlServer::Connection>& connection, ControlServer::Reply reply) {
            handle(request, op, id, connection, reply);
        });
    server->setConnectionObservers(
        [this](const std::shared_ptr<ControlServer::Connection>& connection) {
            // The newest connection replaces the current one.
            std::lock_guard<std::mutex> lock(mutex_);
            currentConnection_ = connection;
        },
        [this](const std::shared_ptr<ControlServer::Connection>&) {
            std::lock_guard<std::mutex> lock(mutex_);
            currentConnection_.reset();
        });
    // A descriptor handed over by systemd takes precedence over any path. Otherwise the explicit
    // socketPath is used, or, when that is empty, the path derived from the service name.
    int fd = ControlServer::socketFromSystemd();
    bool ok = fd >= 0 ? server->adopt(fd, error)
                      : server->listen(socketPath.empty() ? ControlProtocol::socketPathFor(serviceName) : socketPath,
                                       error);
    // On failure, any earlier listener is left in place and keeps serving.
    if (!ok) return false;
    // The servers are swapped under the lock, but the old one is stopped only after the lock is
    // released, since its handlers and observers take the same mutex.
    std::unique_ptr<ControlServer> old;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        old = std::move(listener_);
        listener_ = std::move(server);
    }
    if (old) old->stop();
    return true;
}

void IPCConnection::stopListener() {
    // This is the same hand-off as in startListener: stop runs outside the lock.
    std::unique_ptr<ControlServer> old;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        old = std::move(listener_);
    }
    if (old) old->stop();
}

void IPCConnection::setTunnelControl(std::shared_ptr<ControlService> control) {
    std::lock_guard<std::mutex> lock(mutex_);
    control_ = std::move(control);
}

ControlServer* IPCConnection::listener() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return listener_.get();
}

std::shared_ptr<ControlServer::Connection> IPCConnection::currentConnection() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return currentConnection_;
}

bool IPCConnection::registerApp() {
    writeSystemLog("App registered");
    return true;
}

std::string IPCConnection::getListeningPort() {
    writeSystemLog("getListeningPort");
    return kFixedValue;
}

std::string IPCConnection::valueForKey(const std::string& key) {
    writeSystemLog("valueForKey: " + key);
    return kFixedValue;
}

void IPCConnection::handle(const Json::Value& request, const std::string& op, int64_t id,
                           const std::shared_ptr<ControlServer::Connection>& connection,
                           const ControlServer::Reply& reply) {
    using namespace ControlProtocol;
    if (op == kOpRegister) {
        Json::Value answer = makeAnswer(id);
        answer["value"] = registerApp();
        reply(answer);
        return;
    }
    if (op == kOpGetListeningPort) {
        Json::Value answer = makeAnswer(id);
        answer["value"] = getListeningPort();
        reply(answer);
        return;
    }
    if (op == kOpValueForKey) {
        const Json::Value& key = request["key"];
        Json::Value answer = makeAnswer(id);
        // A missing or non-string key is passed on as an empty string rather than rejected.
        answer["value"] = valueForKey(key.isString() ? key.asString() : std::string());
        reply(answer);
        return;
    }
    // The service is copied out under the lock, so it stays alive while it handles the request
    // without the mutex being held.
    std::shared_ptr<ControlService> control;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        control = control_;
    }
    if (control && control->handle(request, op, id, connection, reply)) return;
    Json::Value info(Json::objectValue);
    // The name is echoed only in part: a long one would not fit in an answer frame.
    info["op"] = op.size() > kMaxEchoedOp ? op.substr(0, kMaxEchoedOp) : op;
    reply(makeError(id, kErrorDomain, kUnknownOperation, info));
}
