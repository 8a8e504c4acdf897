// labels: asan
// Message service of the local IPC link: both directions over a loopback connection.
#include "products/travo/ipc/travo_ipc_service.h"

#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/ipc_test_util.h"
#include "tests/support/null_class_factory.h"

namespace {

using Bytes = std::vector<uint8_t>;
using S = TravoIpcService;

// The four bytes of v in the machine's native byte order, the form every length and number field
// in these tests is built in.
Bytes u32(uint32_t v) {
    Bytes b(4);
    std::memcpy(b.data(), &v, 4);
    return b;
}

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Appends b to a copy of a, so u32(2) + text("{}") gives 6 bytes.
Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A length field followed by the bytes, with no terminator: "{}" becomes the length 2 in four
// bytes, then '{' and '}', 6 bytes in all.
Bytes lenText(const std::string& s) { return u32(static_cast<uint32_t>(s.size())) + text(s); }

// An empty payload takes the type-only overload, so a case with {} sends a frame that has no
// payload at all.
void rawFrame(TCPSocket* socket, int type, Bytes payload) {
    IPC raw(socket);
    if (payload.empty())
        raw.sendMessage(type);
    else
        raw.sendMessage(type, payload);
}

// One message sent through a service's own sender.
struct SendCase {
    const char* name;
    // Sends from the given service and returns the sender's result, which must be true.
    std::function<bool(S&)> send;
    // The return expected from the receiving side's process call, and also what that side must
    // record as its last message.
    int result;
    // Optional. When null, the extra check on the receiving service is skipped.
    std::function<void(S&)> check;
};

class Service : public ::testing::Test {
protected:
    void SetUp() override {
        pair = ipctest::makeLoopbackPair();
        // Both services sit on the two ends of one loopback connection: the agent on the server
        // end and the app on the client end. Each borrows its socket from the pair.
        agent = std::make_unique<S>(factory, pair.server.get());
        app = std::make_unique<S>(factory, pair.client.get());
        agent->setTiming(ipctest::jumpingClock());
        app->setTiming(ipctest::jumpingClock());
        app->setErrorPause(std::chrono::milliseconds(0));
    }
    // A raw frame from the application's end.
    void rawRequest(int type, const Bytes& payload) { rawFrame(pair.client.get(), type, payload); }
    // A raw frame from the agent's end.
    void rawMessage(int type, const Bytes& payload) { rawFrame(pair.server.get(), type, payload); }
    // Each case sends from one end; the other end must read it as the case's result, record
    // that as its last message and pass the case's check.
    void expectDelivered(const std::vector<SendCase>& cases, S& from, S& to, int (S::*process)(),
                         int32_t S::*last) {
        // An ASSERT failure returns from this helper, so a send that fails ends the remaining
        // cases.
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            ASSERT_TRUE(c.send(from));
            EXPECT_EQ((to.*process)(), c.result);
            EXPECT_EQ(to.*last, c.result);
            if (c.check)
                c.check(to);
        }
    }

    std::shared_ptr<IGatewayClassFactory> factory = std::make_shared<NullClassFactory>();
    ipctest::LoopbackPair pair;
    std::unique_ptr<S> agent;
    std::unique_ptr<S> app;
};

TEST_F(Service, EmptyFactoryIsRefused) {
    std::shared_ptr<IGatewayClassFactory> none;
    try {
        S s(none, pair.server.get());
        // Reached only if the constructor did not throw.
        FAIL();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "gateway class factory cannot be null");
    }
}

TEST_F(Service, EveryRequestOfTheApplicationReachesTheAgent) {
    // Each request goes out through the app's own sender and is read by the agent. A 600-byte tray
    // command response arrives cut to 511 bytes. The display message's type 7 and timeout -3 come
    // through unchanged.
    const std::vector<SendCase> cases = {
        {"getStatus", [](S& s) { return s.getStatus(); }, S::STATUS, nullptr},
        {"doRestartClient", [](S& s) { return s.doRestartClient(); }, S::RESTART_CLIENT, nullptr},
        {"doTrayCommand", [](S& s) { return s.doTrayCommand("get_config"); }, S::TRAY_COMMAND,
         [](S& a) { EXPECT_EQ(a.trayCommand, "get_config"); }},
        {"testDisplayMessage",
         [](S& s) { return s.testDisplayMessage("Title", "Body", IIpcServer::MESSAGE_TYPE(7), -3); },
         S::TEST_DISPLAY_MESSAGE,
         [](S& a) {
             EXPECT_EQ(a.displayMessage.title, "Title");
             EXPECT_EQ(a.displayMessage.body, "Body");
             EXPECT_EQ(a.displayMessage.type, 7);
             EXPECT_EQ(a.displayMessage.timeout, -3);
         }},
        {"disconnectClient", [](S& s) { return s.disconnectClient(); }, S::DISCONNECT_CLIENT, nullptr},
        {"connectClient", [](S& s) { return s.connectClient(); }, S::CONNECT_CLIENT, nullptr},
        {"doDummyText", [](S& s) { return s.doDummyText("hello"); }, S::DUMMY_TEXT,
         [](S& a) { EXPECT_EQ(a.dummyText, "hello"); }},
        {"doTrayCommandResponse", [](S& s) { return s.doTrayCommandResponse(std::string(600, 'r')); },
         S::TRAY_COMMAND_RESPONSE, [](S& a) { EXPECT_EQ(a.trayCommandResponse, std::string(511, 'r')); }},
        {"setKelvoAuthConfig",
         [](S& s) { return s.setKelvoAuthConfig(R"({"kelvo_token":"dG9r","kvsg_ip":"10.1.2.3"})"); },
         S::KELVO_AUTH_CONFIG_IN_JSON, [](S& a) { EXPECT_EQ(a.authConfig["kvsg_ip"].asString(), "10.1.2.3"); }},
        {"setDiagnosticData", [](S& s) { return s.setDiagnosticData(R"({"logLevel":"debug"})"); },
         S::SET_DIAGNOSTIC_DATA, [](S& a) { EXPECT_EQ(a.diagnosticData["logLevel"].asString(), "debug"); }},
        {"getDiagnosticData", [](S& s) { return s.getDiagnosticData(); }, S::GET_DIAGNOSTIC_DATA, nullptr},
        {"doLogoutUser", [](S& s) { return s.doLogoutUser(); }, S::LOGOUT_USER, nullptr},
    };
    expectDelivered(cases, *app, *agent, &S::processClientMessage, &S::lastClientMessage);
}

TEST_F(Service, RequestPayloadBounds) {
    struct Case {
        const char* name;
        int type;
        Bytes payload;
        int result;
        std::function<void(S&)> check;
    };
    // Bounds shown here: a tray command length from 1 to 255, a response up to 511 and dummy text
    // up to 1023. A length larger than the bytes sent keeps the 4 that came. A zero byte ends the
    // text, so "abc", 0, "de" gives "abc". Display payloads start with the title's length, then
    // the body's, then two more number fields and the text.
    const std::string big255(255, 'c');
    // The cases run in order on one agent, so a check can see a value left by an earlier case.
    // After "auth does not parse", authConfig is still the array from "auth [1]". After "diag does
    // not parse", diagnosticData is still 5.
    const Case cases[] = {
        {"tray command n=0", S::TRAY_COMMAND, u32(0), S::CLIENT_MESSAGE_FAILURE, nullptr},
        {"tray command n=256", S::TRAY_COMMAND, lenText(std::string(256, 'c')), S::CLIENT_MESSAGE_FAILURE,
         nullptr},
        {"tray command n=255", S::TRAY_COMMAND, lenText(big255), S::TRAY_COMMAND,
         [&](S& a) { EXPECT_EQ(a.trayCommand, big255); }},
        {"length 10 with 4 bytes", S::TRAY_COMMAND, u32(10) + text("abcd"), S::TRAY_COMMAND,
         [](S& a) { EXPECT_EQ(a.trayCommand, "abcd"); }},
        {"zero byte at 3", S::TRAY_COMMAND, u32(6) + Bytes{'a', 'b', 'c', 0, 'd', 'e'}, S::TRAY_COMMAND,
         [](S& a) { EXPECT_EQ(a.trayCommand, "abc"); }},
        {"no payload at all", S::TRAY_COMMAND, {}, S::CLIENT_MESSAGE_FAILURE, nullptr},
        {"response n=0", S::TRAY_COMMAND_RESPONSE, u32(0), S::TRAY_COMMAND_RESPONSE,
         [](S& a) { EXPECT_EQ(a.trayCommandResponse, ""); }},
        {"response n=512", S::TRAY_COMMAND_RESPONSE, lenText(std::string(512, 'r')), S::CLIENT_MESSAGE_FAILURE,
         nullptr},
        {"dummy n=1023", S::DUMMY_TEXT, lenText(std::string(1023, 'd')), S::DUMMY_TEXT, nullptr},
        {"dummy n=1024", S::DUMMY_TEXT, lenText(std::string(1024, 'd')), S::CLIENT_MESSAGE_FAILURE, nullptr},
        {"display title 0", S::TEST_DISPLAY_MESSAGE, u32(0) + u32(0) + u32(1) + u32(5),
         S::CLIENT_MESSAGE_FAILURE, [](S& a) { EXPECT_EQ(a.displayMessage.body, ""); }},
        {"display body 512", S::TEST_DISPLAY_MESSAGE, u32(1) + u32(512) + u32(1) + u32(5) + text("t"),
         S::CLIENT_MESSAGE_FAILURE, [](S& a) { EXPECT_EQ(a.displayMessage.title, ""); }},
        {"auth {}", S::KELVO_AUTH_CONFIG_IN_JSON, lenText("{}"), S::CLIENT_MESSAGE_FAILURE, nullptr},
        {"auth null", S::KELVO_AUTH_CONFIG_IN_JSON, lenText("null"), S::CLIENT_MESSAGE_FAILURE, nullptr},
        {"auth [1]", S::KELVO_AUTH_CONFIG_IN_JSON, lenText("[1]"), S::KELVO_AUTH_CONFIG_IN_JSON,
         [](S& a) { EXPECT_TRUE(a.authConfig.isArray()); }},
        // Text that does not parse is refused but keeps the connection (-2, nothing handed on).
        {"auth does not parse", S::KELVO_AUTH_CONFIG_IN_JSON, lenText("{\"kelvo_token\":"),
         S::CLIENT_MESSAGE_INVALID, [](S& a) { EXPECT_TRUE(a.authConfig.isArray()); }},
        {"auth n=2048", S::KELVO_AUTH_CONFIG_IN_JSON, lenText("[" + std::string(2046, ' ') + "]"),
         S::CLIENT_MESSAGE_FAILURE, nullptr},
        {"diag n=2047", S::SET_DIAGNOSTIC_DATA, lenText("[" + std::string(2045, ' ') + "]"),
         S::CLIENT_MESSAGE_FAILURE, nullptr}, // parses to an empty array
        {"diag number", S::SET_DIAGNOSTIC_DATA, lenText("5"), S::SET_DIAGNOSTIC_DATA,
         [](S& a) { EXPECT_EQ(a.diagnosticData.asInt(), 5); }},
        {"diag does not parse", S::SET_DIAGNOSTIC_DATA, lenText("{\"logLevel\""), S::CLIENT_MESSAGE_INVALID,
         [](S& a) { EXPECT_EQ(a.diagnosticData.asInt(), 5); }},
        {"status with payload", S::STATUS, text("ignored"), S::STATUS, nullptr},
        {"type 12", 12, {}, S::CLIENT_MESSAGE_INVALID, nullptr},
        {"type -5", -5, {}, S::CLIENT_MESSAGE_INVALID, nullptr},
        {"type -1", -1, {}, S::CLIENT_MESSAGE_FAILURE, nullptr},
    };
    // Each case writes one raw frame from the app's end and reads it at once, so frames never
    // queue up between cases. Unknown types 12 and -5 give CLIENT_MESSAGE_INVALID, while -1 gives
    // CLIENT_MESSAGE_FAILURE.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        rawRequest(c.type, c.payload);
        EXPECT_EQ(agent->processClientMessage(), c.result);
        if (c.check)
            c.check(*agent);
    }
}

TEST_F(Service, PeerCloseIsPeerClosedAndKeepsTheLastResult) {
    app->getStatus();
    EXPECT_EQ(agent->processClientMessage(), S::STATUS);
    pair.client->close();
    // A peer close is returned as CLIENT_PEER_CLOSED but is not recorded, so lastClientMessage
    // still holds STATUS from the request before it.
    EXPECT_EQ(agent->processClientMessage(), S::CLIENT_PEER_CLOSED);
    EXPECT_EQ(agent->lastClientMessage, S::STATUS);
}

TEST_F(Service, EveryAgentMessageReachesTheApplication) {
    // The 300-byte tray command is sent, but the app refuses it with CLIENT_MESSAGE_FAILURE and
    // keeps "kelvo" from the case before. The 600-byte response echo arrives cut to 511 bytes.
    // After the server info message, the app's serverHost and serverPort read "" and 0.
    const std::vector<SendCase> cases = {
        {"restart status 1", [](S& s) { return s.sendFlag(S::RESTART_STATUS, 1); }, S::RESTART_STATUS,
         [](S& a) { EXPECT_TRUE(a.restartFlag); }},
        {"restart status 0", [](S& s) { return s.sendFlag(S::RESTART_STATUS, 0); }, S::RESTART_STATUS,
         [](S& a) { EXPECT_FALSE(a.restartFlag); }},
        {"tray command",
         [](S& s) {
             s.trayCommand = "kelvo";
             return s.sendExecuteTrayCommand();
         },
         S::EXECUTE_TRAY_COMMAND, [](S& a) { EXPECT_EQ(a.trayCommand, "kelvo"); }},
        {"tray command of 300 bytes",
         [](S& s) {
             s.trayCommand = std::string(300, 'k');
             return s.sendExecuteTrayCommand();
         },
         S::CLIENT_MESSAGE_FAILURE, [](S& a) { EXPECT_EQ(a.trayCommand, "kelvo"); }},
        {"diagnostics",
         [](S& s) {
             s.diagnosticsText = "debug";
             return s.sendExecuteTrayDiagnostics();
         },
         S::SEND_DIAGNOSTIC_DATA, [](S& a) { EXPECT_EQ(a.diagnosticsText, "debug"); }},
        {"display message",
         [](S& s) {
             // Aggregate order is body, title, type, timeout.
             s.displayMessage = {"the body", "the title", IIpcServer::MESSAGE_TYPE_ALERT, 12};
             return s.sendDisplayMessage();
         },
         S::DISPLAY_MESSAGE,
         [](S& a) {
             EXPECT_EQ(a.displayMessage.body, "the body");
             EXPECT_EQ(a.displayMessage.title, "the title");
             EXPECT_EQ(a.displayMessage.type, IIpcServer::MESSAGE_TYPE_ALERT);
             EXPECT_EQ(a.displayMessage.timeout, 12);
         }},
        {"server info",
         [](S& s) {
             s.serverHost = "gw.example";
             s.serverPort = 443;
             return s.sendServerInfo();
         },
         S::REPORT_CONNECTION_INFORMATION,
         [](S& a) {
             EXPECT_EQ(a.serverHost, "");
             EXPECT_EQ(a.serverPort, 0);
         }},
        {"response echo capped",
         [](S& s) {
             s.trayCommandResponse = std::string(600, 'e');
             return s.sendTrayCommandResponse();
         },
         S::TRAY_COMMAND_RESPONSE_ECHO, [](S& a) { EXPECT_EQ(a.trayCommandResponse, std::string(511, 'e')); }},
        {"state",
         [](S& s) {
             s.gatewayState = 3;
             return s.sendStateInfo();
         },
         S::REPORT_CURRENT_STATE, [](S& a) { EXPECT_EQ(a.gatewayState, 3); }},
    };
    expectDelivered(cases, *agent, *app, &S::processServerMessage, &S::lastServerMessage);
}

TEST_F(Service, ShortAndUnknownAgentMessages) {
    // A state report of only two bytes is still accepted: 05 00 reads as state 5.
    rawMessage(S::REPORT_CURRENT_STATE, Bytes{0x05, 0x00});
    EXPECT_EQ(app->processServerMessage(), S::REPORT_CURRENT_STATE);
    EXPECT_EQ(app->gatewayState, 5);

    app->restartFlag = true;
    // A one-byte zero payload clears a flag that was set before.
    rawMessage(S::RESTART_STATUS, Bytes{0x00});
    EXPECT_EQ(app->processServerMessage(), S::RESTART_STATUS);
    EXPECT_FALSE(app->restartFlag);

    // Type 9 is not a message the app's side knows.
    rawMessage(9, {});
    EXPECT_EQ(app->processServerMessage(), S::CLIENT_MESSAGE_INVALID);

    pair.server->close();
    EXPECT_EQ(app->processServerMessage(), IPC::IPC_SOCKET_CLOSED);
    // The socket close is not recorded, so the last message stays the invalid one from type 9.
    EXPECT_EQ(app->lastServerMessage, S::CLIENT_MESSAGE_INVALID);
}

TEST_F(Service, ServerInfoHostBound) {
    // A 1025-byte host is refused by the sender before anything is written. 1024 bytes is accepted
    // and goes out.
    agent->serverHost = std::string(1025, 'h');
    EXPECT_FALSE(agent->sendServerInfo());
    agent->serverHost = std::string(1024, 'h');
    EXPECT_TRUE(agent->sendServerInfo());
    // Only the second one went out.
    EXPECT_EQ(app->processServerMessage(), S::REPORT_CONNECTION_INFORMATION);
}

TEST_F(Service, SenderOnClosedSocketReturnsFalse) {
    // With either end closed, the senders return false rather than throw.
    pair.client->close();
    EXPECT_FALSE(app->getStatus());
    EXPECT_FALSE(app->doTrayCommand("x"));
    pair.server->close();
    EXPECT_FALSE(agent->sendStateInfo());
}

TEST_F(Service, StateNames) {
    struct Case {
        uint32_t id;
        const char* name;
    };
    // Ids 1, 3 and 6 have their own names. 0 gives "Invalid", and both 7 and 4294967295 give the
    // out-of-bounds name.
    const Case cases[] = {{0, "Invalid"},     {1, "STANDBY"},    {3, "ACTIVE"},
                          {6, "TERMINATED"},  {7, "Invalid Out-of-Bounds"},
                          {4294967295u, "Invalid Out-of-Bounds"}};
    for (const auto& c : cases)
        EXPECT_STREQ(S::gatewayStateName(c.id), c.name) << c.id;
}

TEST_F(Service, ReportedStateIsLoggedByName) {
    auto logs = ipctest::captureLogs();
    // The log line carries the same names that StateNames checks: 3 logs ACTIVE and 7 logs the
    // out-of-bounds name.
    rawMessage(S::REPORT_CURRENT_STATE, u32(3));
    EXPECT_EQ(app->processServerMessage(), S::REPORT_CURRENT_STATE);
    rawMessage(S::REPORT_CURRENT_STATE, u32(7));
    EXPECT_EQ(app->processServerMessage(), S::REPORT_CURRENT_STATE);
    EXPECT_TRUE(logs->contains("TravoIpcService::processReportCurrentState Entered state: ACTIVE"));
    EXPECT_TRUE(logs->contains("TravoIpcService::processReportCurrentState Entered state: Invalid Out-of-Bounds"));
}

TEST_F(Service, AuthConfigTokenIsNeverLogged) {
    auto logs = ipctest::captureLogs();
    // The search below is for the token's first eight characters, so a log line holding only part
    // of the token would also fail the test.
    const std::string token = "U0VDUkVULVRPS0VO";
    ASSERT_TRUE(app->setKelvoAuthConfig("{\"kelvo_token\":\"" + token + "\",\"kvsg_ip\":\"10.0.0.1\"}"));
    EXPECT_EQ(agent->processClientMessage(), S::KELVO_AUTH_CONFIG_IN_JSON);
    // A text that does not parse, with the token at its start.
    rawRequest(S::KELVO_AUTH_CONFIG_IN_JSON, lenText("{\"kelvo_token\":\"" + token));
    EXPECT_EQ(agent->processClientMessage(), S::CLIENT_MESSAGE_INVALID);
    // The refused text leaves authConfig as parsed from the first request, token included.
    EXPECT_EQ(agent->authConfig["kelvo_token"].asString(), token);
    for (const auto& line : logs->take())
        EXPECT_EQ(line.find("U0VDUkVU"), std::string::npos) << line;
}

TEST_F(Service, SentAuthConfigIsResetOnlyAfterASuccessfulSend) {
    app->authConfig.parse(R"({"kelvo_token":"old"})");
    // After a successful send, the app's authConfig no longer holds the old value. It has a
    // kvsg_ip member and an empty kelvo_token.
    ASSERT_TRUE(app->setKelvoAuthConfig(R"({"kelvo_token":"abc"})"));
    EXPECT_EQ(app->authConfig.formatAsText().find("old"), std::string::npos);
    EXPECT_TRUE(app->authConfig.isMember("kvsg_ip"));
    EXPECT_EQ(app->authConfig["kelvo_token"].asString(), "");

    app->authConfig.parse(R"({"kelvo_token":"old"})");
    pair.client->close();
    // On a closed socket the send fails and authConfig keeps "old", so the reset happens only
    // after the frame went out.
    EXPECT_FALSE(app->setKelvoAuthConfig(R"({"kelvo_token":"abc"})"));
    EXPECT_EQ(app->authConfig["kelvo_token"].asString(), "old");
}

} // namespace
