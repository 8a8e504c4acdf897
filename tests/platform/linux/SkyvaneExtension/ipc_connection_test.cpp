// labels: tsan
// The extension endpoint: the information file's service name, the fixed answers, the current
// connection, and the tunnel-control operations routed over a real control socket.
#include <gtest/gtest.h>

#include <fstream>

#include "platform/linux/SkyvaneExtension/ipc_connection.h"
#include "tests/support/temp_dir.h"

namespace {

// Opens in binary mode, which truncates, so each case fully replaces the previous text at the same
// path. The stream closes when the function returns, so the file is complete before the endpoint
// reads it.
void writeFile(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

// Wraps the given fragment in a top-level dict that always has a CFBundleIdentifier entry. Passing
// an empty fragment therefore gives a valid plist with no NetworkExtension key at all.
std::string plistWith(const std::string& networkExtension) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict>"
           "<key>CFBundleIdentifier</key><string>x</string>" +
           networkExtension + "</dict></plist>";
}

// Only a non-empty string under NetworkExtension/NEMachServiceName counts. A missing key, a
// missing or non-dict NetworkExtension value, a non-string value, an empty string and unparsable
// bytes all give an empty optional.
TEST(IPCConnection, ServiceNameFromTheInformationFile) {
    TempDir dir;
    struct Case {
        const char* name;
        std::string content;
        std::optional<std::string> expected;
    } cases[] = {
        {"good", plistWith("<key>NetworkExtension</key><dict><key>NEMachServiceName</key><string>A.b.c</string></dict>"),
         std::string("A.b.c")},
        {"no key", plistWith("<key>NetworkExtension</key><dict/>"), std::nullopt},
        {"no dictionary", plistWith(""), std::nullopt},
        {"not a dictionary", plistWith("<key>NetworkExtension</key><string>A</string>"), std::nullopt},
        {"not a string",
         plistWith("<key>NetworkExtension</key><dict><key>NEMachServiceName</key><integer>3</integer></dict>"),
         std::nullopt},
        {"empty string",
         plistWith("<key>NetworkExtension</key><dict><key>NEMachServiceName</key><string></string></dict>"),
         std::nullopt},
        {"garbage", "\x01\x02 not a plist", std::nullopt},
    };
    // Every case rewrites the same Info.plist, so a result cannot come from text left over by an
    // earlier case.
    for (const Case& c : cases) {
        std::string path = dir / "Info.plist";
        writeFile(path, c.content);
        EXPECT_EQ(IPCConnection::extensionMachServiceName(path), c.expected) << c.name;
    }
    // A path that does not exist also gives an empty optional rather than an error.
    EXPECT_FALSE(IPCConnection::extensionMachServiceName(dir / "missing.plist"));
    // The packaged information file is checked only when VELMORA_SOURCE_DIR is set; without it
    // this part is skipped silently.
    const char* src = std::getenv("VELMORA_SOURCE_DIR");
    if (src) {
        EXPECT_EQ(IPCConnection::extensionMachServiceName(std::string(src) + "/packaging/Info.plist"),
                  std::string("Q8VR2KT7MZ.com.velmora.skyvane.agent.extension"));
    }
}

// Records the options it was started with and calls the completion at once with no error. This
// lets vpn.start answer within the same request and lets the status events follow straight away.
// Stopping also completes synchronously.
class FakeProvider : public TunnelProviderBase {
public:
    void startTunnelWithOptions(const TunnelStartOptions& options, ProviderCompletion completion) override {
        got = options;
        completion(std::nullopt);
    }
    void stopTunnelWithReason(TunnelStopReason, std::function<void()> completion) override { completion(); }
    TunnelStartOptions got;
};

// Answers 0 from both calls without touching any network settings, so the host can run the tunnel
// inside the test.
class NullApplier : public INetworkSettingsApplier {
public:
    int apply(const std::string&, const TunnelNetworkSettings&) override { return 0; }
    int removeAll(const std::string&) override { return 0; }
};

// A read is accepted but its completion is never called, so no packets ever arrive. Writes are
// accepted and dropped.
class NullFlow : public IPacketFlow {
public:
    bool readPackets(ReadCompletion) override { return true; }
    void cancelPendingRead() override {}
    bool writePacket(const uint8_t*, size_t, int) override { return true; }
};

TEST(IPCConnection, AnswersOverTheControlSocket) {
    TempDir dir;
    auto provider = std::make_shared<FakeProvider>();
    // The flow factory ignores both of its arguments and hands back a NullFlow every time.
    // "skyvane0" is the interface name the host is given.
    auto host = std::make_shared<ProviderHost>(
        provider, [](const std::string&, std::string&) { return std::make_shared<NullFlow>(); },
        std::make_shared<NullApplier>(), "skyvane0");
    IPCConnection endpoint;
    endpoint.setTunnelControl(std::make_shared<ControlService>(host));
    // Each status change is broadcast to the clients that subscribed. listener() is checked
    // because it is null while no listener runs.
    host->addStatusObserver([&](TunnelStatus s) {
        if (ControlServer* l = endpoint.listener()) l->broadcastEvent(ControlProtocol::makeStatusEvent(tunnelStatusName(s)));
    });
    std::string path = dir / "agent.sock";
    std::string error;
    // The service name and the socket path are given separately. On failure the reason is left in
    // error and printed with the assertion.
    ASSERT_TRUE(endpoint.startListener("A.b.c", path, error)) << error;

    ControlClient first;
    ASSERT_TRUE(first.connect(path, error));
    // Registering makes this client's link the endpoint's current connection, which the next line
    // relies on.
    EXPECT_TRUE(first.request("xpc.register")["value"].asBool());
    auto firstConnection = endpoint.currentConnection();
    ASSERT_TRUE(firstConnection);
    // The listening port is a fixed answer. valueForKey returns the same fixed value with an empty
    // key and with no parameters at all.
    EXPECT_EQ(first.request("xpc.getListeningPort")["value"].asString(), "47197");
    Json::Value key(Json::objectValue);
    key["key"] = "";
    EXPECT_EQ(first.request("xpc.valueForKey", key)["value"].asString(), "47197");
    EXPECT_EQ(first.request("xpc.valueForKey")["value"].asString(), "47197");
    EXPECT_EQ(first.request("nope")["error"]["code"].asInt(), ControlProtocol::kUnknownOperation);
    // A name that fills a whole frame is still answered, with the name cut short.
    Json::Value longOp = first.request(std::string(65000, 'x'), Json::Value(), 5000);
    EXPECT_EQ(longOp["error"]["code"].asInt(), ControlProtocol::kUnknownOperation);
    // The error info still names the operation, but cut to under 1000 characters out of the 65000
    // sent.
    EXPECT_LT(longOp["error"]["info"]["op"].asString().size(), 1000u);

    ControlClient second;
    ASSERT_TRUE(second.connect(path, error));
    ASSERT_TRUE(second.request("vpn.status")["ok"].asBool());
    EXPECT_NE(endpoint.currentConnection(), firstConnection);  // the newest replaces it

    // Subscribing answers with the current status and enrols this client for the events read
    // further down with nextEvent.
    ASSERT_EQ(second.request("vpn.subscribe")["status"].asString(), "disconnected");
    Json::Value params(Json::objectValue);
    params["options"]["kelvoConfig"] = "{}";
    params["options"]["LogLevel"] = Json::Value(Json::objectValue);  // not text: passed as JSON text
    Json::Value answer = second.request("vpn.start", params);
    EXPECT_TRUE(answer["ok"].asBool());
    ASSERT_TRUE(provider->got);
    // The string option passes through unchanged, and the object option arrives as its JSON text
    // "{}".
    EXPECT_EQ((*provider->got)["kelvoConfig"], "{}");
    EXPECT_EQ((*provider->got)["LogLevel"], "{}");
    // The two events arrive in this order because FakeProvider completes the start at once.
    EXPECT_EQ(second.nextEvent(5000)["status"].asString(), "connecting");
    EXPECT_EQ(second.nextEvent(5000)["status"].asString(), "connected");

    Json::Value bad(Json::objectValue);
    bad["options"] = "text";
    // An options value that is not an object is refused as a bad request before the provider is
    // reached.
    EXPECT_EQ(second.request("vpn.start", bad)["error"]["code"].asInt(), ControlProtocol::kBadRequest);
    Json::Value message(Json::objectValue);
    message["data"] = "Wakeup";
    Json::Value reply = second.request("vpn.message", message);
    EXPECT_TRUE(reply["ok"].asBool());
    // The provider's reply to the message has no data, so the answer carries a null data field.
    EXPECT_TRUE(reply["data"].isNull());
    EXPECT_TRUE(second.request("vpn.sleep")["ok"].asBool());
    EXPECT_TRUE(second.request("vpn.wake")["ok"].asBool());
    EXPECT_TRUE(second.request("vpn.stop")["ok"].asBool());
    EXPECT_EQ(second.request("vpn.status")["status"].asString(), "disconnected");

    first.close();  // the end of any connection clears the current one
    // The end of the link is noticed asynchronously, so this polls for up to 200 × 5 ms = 1 s.
    for (int i = 0; i < 200 && endpoint.currentConnection(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_FALSE(endpoint.currentConnection());
    endpoint.stopListener();
}

}  // namespace
