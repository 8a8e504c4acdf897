// IpcListener: the callbacks through which a connection thread hands the application's
// requests to the agent core. Text and record arguments are valid for the call only.
#pragma once

#include <string>

#include "products/travo/ipc/iipc_server.h"
#include "utils/tjson.h"

class IpcListener {
public:
    virtual void onNewIpcConnection(IIpcServer* client) = 0;
    virtual void onRestartApplications() = 0;
    virtual void onLogoutUser() = 0;
    virtual void onTrayCommand(const std::string& command) = 0;
    virtual void onTrayCommandResponse(const std::string& response) = 0;
    virtual void onDisconnect() = 0;
    virtual void onConnect() = 0;
    virtual void onSetKelvoAuthConfig(T::JsonWrapper config) = 0;
    virtual void onSetDiagnosticData(T::JsonWrapper data) = 0;
    virtual void onGetDiagnosticData() = 0;
    virtual void onTestDisplayMessage(const IIpcServer::display_message_s& message) = 0;
    virtual void onDummyText(const char* text) = 0;
    virtual ~IpcListener() = default;
};
