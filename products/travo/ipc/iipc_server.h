// IIpcServer: the sending side of one local-IPC endpoint (all connections, or one), and the
// record that travels with display messages.
#pragma once

#include <cstdint>
#include <string>

#include "gateway_class_object.h"

class IpcListener;

class IIpcServer : public GatewayClassObjectNoRefCount {
public:
    // Kind of a display message; passed through unchanged (1 shows an alert in the application).
    enum MESSAGE_TYPE : int32_t {
        MESSAGE_TYPE_NOTIFICATION = 0,
        MESSAGE_TYPE_ALERT = 1,
    };

    struct display_message_s {
        std::string body;
        std::string title;
        MESSAGE_TYPE type = MESSAGE_TYPE_NOTIFICATION;
        int32_t timeout = 0;
    };

    ~IIpcServer() override = default;

    virtual void setIpcListener(IpcListener* listener) = 0;
    virtual bool Start() = 0;
    virtual bool Stop() = 0;
    virtual bool Running() = 0;
    virtual bool sendTrayCommand(const std::string& command) = 0;
    virtual bool sendTrayCommandResponse(const std::string& response) = 0;
    virtual bool sendTrayDiagnostics(const std::string& data) = 0;
    virtual bool sendServerInfo(const char* host, unsigned short port) = 0;
    virtual bool sendDisplayMessage(const char* title, const char* body, MESSAGE_TYPE type, int timeout) = 0;
    virtual bool sendStateInfo(int state) = 0;
    virtual std::string& getConnectionId() = 0;
};
