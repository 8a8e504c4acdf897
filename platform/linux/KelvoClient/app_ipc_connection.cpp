/*
 * Keeps at most one ControlClient link to the extension, guarded by mutex_, and runs each request
 * on the link's serial queue. registerWithExtension stores the delegate and a new link under the
 * lock, then connects and sends the register operation on the queue. requestValueForKey reuses the
 * stored link. A failed request drops the stored link through clearConnection, so isRegistered
 * turns false and a later registerWithExtension makes a new one.
 */
#include "app_ipc_connection.h"

#include <QtGlobal>

#include "linux/app_system_log.h"
#include "platform/linux/system/control_protocol.h"

AppIPCConnection& AppIPCConnection::shared() {
    // Never deleted, so tasks still on queue_ that capture this never point at a destroyed object.
    static AppIPCConnection* instance = new AppIPCConnection();  // lives to the end of the process
    return *instance;
}

AppIPCConnection::AppIPCConnection() : queue_("com.velmora.kelvoclient.ipc-connection") {}

AppIPCConnection::~AppIPCConnection() = default;

bool AppIPCConnection::isRegistered() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return currentConnection_ != nullptr;
}

std::shared_ptr<IAppCommunication> AppIPCConnection::delegate() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return delegate_.lock();
}

void AppIPCConnection::clearConnection(const std::shared_ptr<ControlClient>& connection, bool invalidate) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (currentConnection_ != connection) return;  // a newer registration replaced it
    // Only registration failures close the socket; a failed value request just forgets the link.
    if (invalidate) connection->close();
    currentConnection_.reset();
}

void AppIPCConnection::registerWithExtension(const Bundle& bundle, std::weak_ptr<IAppCommunication> delegate,
                                             std::function<void(bool)> completion) {
    std::shared_ptr<ControlClient> connection;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The delegate is replaced on every call, even when a link already exists.
        delegate_ = std::move(delegate);
        if (currentConnection_) {
            writeAppSystemLog("Already registered with the provider");
            connection = nullptr;
        } else {
            // qFatal ends the process here if the name is empty, before any socket path is built.
            if (bundle.machServiceName().empty()) qFatal("Mach service name is missing from the Info.plist");
            connection = std::make_shared<ControlClient>();
            currentConnection_ = connection;
        }
    }
    // Already registered: completion runs at once on the caller's thread with true, not on the
    // queue.
    if (!connection) {
        completion(true);
        return;
    }
    std::string path = ControlProtocol::socketPathFor(bundle.machServiceName());
    // The timeout is read now, so a later setRequestTimeoutMs does not change a request already
    // queued.
    int timeoutMs = requestTimeoutMs_;
    // The captured shared_ptr keeps the link alive even if clearConnection drops the stored copy
    // meanwhile.
    queue_.async([this, connection, path, timeoutMs, completion] {
        auto failed = [&](const std::string& why) {
            writeAppSystemLog("Failed to register with the provider: " + why);
            clearConnection(connection, true);
            completion(false);
        };
        std::string error;
        if (!connection->connect(path, error)) {
            failed(error);
            return;
        }
        Json::Value answer = connection->request(ControlProtocol::kOpRegister, Json::Value(), timeoutMs);
        if (answer.isNull()) {
            failed("the connection to the extension was interrupted");
            return;
        }
        if (!answer["ok"].asBool()) {
            failed("the extension refused the registration");
            return;
        }
        // Only an ok answer whose value is the boolean true gives true; a missing or non-boolean
        // value gives false but leaves the link registered.
        completion(answer["value"].isBool() && answer["value"].asBool());
    });
}

bool AppIPCConnection::requestValueForKey(const std::string& key,
                                          std::function<void(std::optional<std::string>)> handler) {
    std::shared_ptr<ControlClient> connection;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        connection = currentConnection_;
    }
    if (!connection) {
        writeAppSystemLog("Cannot prompt user because the app isn't registered");
        return false;
    }
    int timeoutMs = requestTimeoutMs_;
    queue_.async([this, connection, key, timeoutMs, handler] {
        Json::Value params(Json::objectValue);
        params["key"] = key;
        Json::Value answer = connection->request(ControlProtocol::kOpValueForKey, params, timeoutMs);
        // The link is forgotten without being closed, so isRegistered becomes false and later
        // calls return false until a new registration.
        if (answer.isNull() || !answer["ok"].asBool()) {
            writeAppSystemLog("Failed to requestValueForKey: " +
                              std::string(answer.isNull() ? "the connection to the extension was interrupted"
                                                          : "the extension refused the request"));
            clearConnection(connection, false);
            handler(std::nullopt);
            return;
        }
        const Json::Value& value = answer["value"];
        // A non-string value gives the handler nothing, as a failure does, but the link stays
        // registered.
        handler(value.isString() ? std::optional<std::string>(value.asString()) : std::nullopt);
    });
    return true;
}
