// tTravo: the agent core. Owns the gateway state machine, the IPC server, the configuration
// record, the flow table and timer threads, the tunnel and raw interfaces and the link monitor.
#pragma once

#include <sys/time.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "counted_ptr.h"
#include "kelvo_config/kelvo_config.h"
#include "products/travo/flow_metadata.h"
#include "products/travo/inetwork_interface.h"
#include "products/travo/ipc/iipc_server.h"
#include "products/travo/ipc/ipc_listener.h"
#include "products/travo/network_intf_monitor.h"
#include "products/travo/travo_platform.h"
#include "utils/ip_addr.h"
#include "utils/log_rate_limit.h"
#include "utils/network_status.h"
#include "utils/packet.h"
#include "utils/posix/event.h"
#include "utils/power_state.h"
#include "utils/state_manager.h"
#include "utils/task_queue.h"
#include "utils/tjson.h"

class IGatewayClassFactory;
class IRouteManager;
class flowInfoThread;
class flowKeepaliveThread;
class flowMetaResendThread;
class datapathConnectivityThread;
class DnsBypassRelay;
class FlowKeyPool;
struct FlowInfo;

// What a core is built on besides its class factory; tests replace these.
struct TravoParts {
    std::shared_ptr<ITravoPlatform> platform;   // null: getTravoPlatform()
    StateManager::Clock machineClock;           // empty: the state machine's own clock
    CountedPtr<TaskQueue::Queue> machineQueue;  // null: the state machine's own task queue
};

class tTravo : public IpcListener, public Event {
public:
    // factory: the class factory to use; empty makes the core build its own default one.
    explicit tTravo(std::shared_ptr<IGatewayClassFactory>& factory);
    tTravo(std::shared_ptr<IGatewayClassFactory>& factory, const TravoParts& parts);
    ~tTravo() override;
    tTravo(const tTravo&) = delete;
    tTravo& operator=(const tTravo&) = delete;

    // Requests from the application (IpcListener).
    void onNewIpcConnection(IIpcServer* client) override;
    void onRestartApplications() override;
    void onLogoutUser() override;
    void onTrayCommand(const std::string& command) override;
    void onTrayCommandResponse(const std::string& response) override;
    void onDisconnect() override;
    void onConnect() override;
    void onSetKelvoAuthConfig(T::JsonWrapper config) override;
    void onSetDiagnosticData(T::JsonWrapper data) override;
    void onGetDiagnosticData() override;
    void onTestDisplayMessage(const IIpcServer::display_message_s& message) override;
    void onDummyText(const char* text) override;

    // Interface bring-up and link monitor.
    virtual bool networkInterfaceNotActive();
    virtual void stopNetworkIntfMonitor();

    // Lifecycle.
    // Queues the start task; always true.
    bool start();
    // Starts the state machine in STANDBY (then carries out a stop that came early); always true.
    bool startTravo();
    bool enable();
    // Blocks until the core has stopped (true) or the time-out passed (false; whole seconds).
    bool wait(timeval* timeout);
    void set();
    // Asks for TERMINATED; a stop before the machine runs is kept and carried out once it runs.
    bool stop();
    bool restart();
    // The final stop work of the TERMINATED state.
    void onStop();
    void traylessConfig(const std::string& gatewayAddress);
    void setAllowedToStart(bool allowed);
    bool getAllowedToStart();
    void onSuspend() {}
    void onResume() {}

    // Interface bring-up: -1 up, -2 retry later, 0 an interface could not be created.
    int32_t initializeRoutesAndInterface();
    void disable(bool everything, bool rawOnly);
    // Ends the DNS bypass relay and its answers; the tunnel interface must be stopped first.
    void stopDnsBypassRelay();
    bool installationOK();

    // Gateway states: enter handlers, the transition callback and the INACTIVE watchdog.
    static int handleEnterGatewayStandby(int state, void* context);
    static int handleEnterGatewayInactive(int state, void* context);
    static int handleEnterGatewayActive(int state, void* context);
    static int handleEnterGatewayRepairing(int state, void* context);
    static int handleEnterGatewayIdled(int state, void* context);
    static int handleEnterGatewayTerminated(int state, void* context);
    static void handleGenericStateTransition(int toState, int fromState, void* context);
    static void inactiveStateWatchdog(int toState, int fromState, void* context);
    int handleEnterGatewayStandby(int state);
    int handleEnterGatewayInactive(int state);
    int handleEnterGatewayActive(int state);
    int handleEnterGatewayRepairing(int state);
    int handleEnterGatewayIdled(int state);
    int handleEnterGatewayTerminated(int state);
    void handleGenericStateTransition(int toState, int fromState);
    void inactiveStateWatchdog(int toState, int fromState);

    // Flow data path (packet handlers, metadata, timers).
    static void tunPacketHandler(std::shared_ptr<IPacket> packet, void* context);
    // Around each batch of tunnel packets: the raw writes of its packets go out together.
    static void tunBatchHandler(bool begin, void* context);
    static void rawPacketHandler(std::shared_ptr<IPacket> packet, void* context);
    // The tunnel interface failed for good (its device gone): repair.
    static void tunInterfaceFailed(void* context);
    void processTunTcpPacket(std::shared_ptr<IPacket> packet, ipv4_hdr* ipHeader);
    void processTunUdpPacket(std::shared_ptr<IPacket> packet, ipv4_hdr* ipHeader);
    void processTunIcmpPacket(std::shared_ptr<IPacket> packet, ipv4_hdr* ipHeader);
    static void validateMetadata(tTravo* core, std::shared_ptr<IPacket> packet, ipv4_hdr* ipHeader, FlowInfo* flow,
                                 bool& dropPacket, bool& icmpRewritten);
    uint32_t generateSeqNum();
    bool generateMetadata(FlowInfo flow, std::vector<uint8_t>& out);
    // A FlowMetadata block complete but for its sequence number, in clear.
    struct MetadataDraft {
        std::shared_ptr<const FlowInfo> flow;  // its key and IV
        std::vector<uint8_t> plain;
        size_t tlvStart = 0;
        size_t seqAt = 0;
        size_t size() const { return plain.size() + kMetadataDigestSize; }
    };
    // generateMetadata in two steps: everything but the number (which is not taken), then the
    // number written in, the digest taken and the TLV area encrypted.
    bool draftMetadata(FlowInfo flow, MetadataDraft& draft);
    bool sealMetadata(const MetadataDraft& draft, uint32_t seq, std::vector<uint8_t>& out);
    // Writes the frame that `frame` builds around the block, numbered as it goes: under one lock
    // the number is taken, the block sealed and the frame written (with the rest of the thread's
    // held batch when it holds one, in its place), so blocks reach the raw interface in the order
    // of their numbers. False when the block could not be sealed or the write threw (then a
    // repair request).
    using NumberedFrame = std::function<std::shared_ptr<IPacket>(const std::vector<uint8_t>& block)>;
    bool writeNumberedMetadata(MetadataDraft draft, NumberedFrame frame);
    void generateKeepAliveMetadata(FlowInfo flow, std::vector<uint8_t>& out);
    void sendMetadataPacket(uint16_t natPort, std::vector<uint8_t> metadata);
    // The metadata datagram of a drafted block, numbered as it goes (writeNumberedMetadata).
    bool sendNumberedMetadataPacket(uint16_t natPort, MetadataDraft draft);
    // Makes the flow table take new flows' key material from keyPool, primes the pool with the
    // gateway key and starts its thread; stopKeyPool ends the thread.
    void startKeyPool();
    void stopKeyPool();
    // Stops the link monitor and asks for REPAIRING from INACTIVE or ACTIVE.
    bool repair();
    static void flowKeepaliveHandler(void* context);
    static void flowMetaResendHandler(void* context);
    static void datapathConnectivityCheckHandler(void* context);
    void processFlowMetaResend();
    void processFlowKeepalives();
    void processDatapathConnectivityCheck();

    // The configuration as an immutable snapshot; never null.
    std::shared_ptr<const KelvoConfig> getAgentConfig() const;
    // Replaces the whole configuration.
    void setAgentConfig(const KelvoConfig& config);
    // Changes a copy of the configuration and makes it current, as one step.
    void updateAgentConfig(const std::function<void(KelvoConfig&)>& change);
    // Current gateway state (0 before the machine runs).
    int getGatewayState() const;
    CountedPtr<StateManager> getStateManager() const { return stateManager; }
    std::shared_ptr<IIpcServer> getIpcServer() const { return ipcServer; }
    const std::shared_ptr<ITravoPlatform>& getPlatform() const { return platform; }
    bool isStopped() const { return stopped.load(); }
    // Marks the stop work as done and releases wait().
    void setStopped();
    uint8_t getRepairCount() const { return repairCount; }

    std::string traylessGateway;
    std::string traylessLogLevel;
    // Agent token and public key for trayless operation (secrets: never logged).
    std::string traylessToken;
    std::string traylessPublicKey;
    std::shared_ptr<IGatewayClassFactory> classFactory;
    std::shared_ptr<IIpcServer> ipcServer;
    std::shared_ptr<IRouteManager> routeManager;  // nothing assigns it
    CountedPtr<IPowerMessageListener> powerListener;
    CountedPtr<IPowerState> powerState;
    std::atomic<bool> allowedToStart{false};
    std::vector<IIpcServer::display_message_s> displayMessages;
    std::mutex displayMessagesMutex;
    NetworkStatus networkStatus;
    uint32_t logId = 0;
    std::atomic<bool> stopped{false};
    CountedPtr<TaskQueue::Queue> taskQueue;

    // Read and replaced through getAgentConfig / setAgentConfig.
    std::shared_ptr<const KelvoConfig> agentConfig;
    mutable std::mutex agentConfigMutex;

    bool routesApplied = false;
    std::shared_ptr<INetworkInterface> tunInterface;
    std::shared_ptr<INetworkInterface> rawInterface;
    // Set by the bring-up before the interfaces and flow threads start; read by the data path.
    Ipv4Addr physicalAddress;
    uint16_t gatewayPort = 0;
    Ipv4Addr gatewayAddress;
    Ipv4Addr tunnelAddress;
    std::string authHost;
    std::string primaryInterface;
    Ipv4Addr defaultGateway;
    std::atomic<uint32_t> seqNum{0};
    std::mutex numberedWriteMutex;  // taking a metadata number and writing its frame
    std::atomic<bool> datapathHealthy{true};
    // Milliseconds of the data-path clock when the gateway was last heard from.
    std::atomic<int64_t> lastIngressTime{0};
    // Datagrams from the gateway dropped for a bad checksum; their drop line, one a second.
    std::atomic<uint64_t> damagedDatagrams{0};
    LogRateLimit damagedLog{1000};
    // The data path's millisecond clock; empty: flowClockMs(). Tests set it before the bring-up.
    std::function<int64_t()> datapathClock;
    // What the data-path check runs when the gateway has been silent; empty: the real probe.
    std::function<void()> datapathProbe;
    // The drop line of first packets that got no flow (no NAT port held): one a second, with a count.
    LogRateLimit noFlowLog{1000};
    // The drop lines of gateway datagrams anyone could send (metadata replies that cannot be
    // verified, resets outside a flow's window): each one a second, with a count.
    LogRateLimit shortReplyLog{1000};
    LogRateLimit keylessReplyLog{1000};
    LogRateLimit digestLog{1000};
    LogRateLimit outsideResetLog{1000};
    // Relays the bypassed DNS queries for the authorisation host; made on first use by the tunnel
    // side, ended with the interfaces.
    std::shared_ptr<DnsBypassRelay> dnsBypassRelay;  // made by the first query, under dnsBypassMutex
    std::mutex dnsBypassMutex;
    // Opens the relay's socket to a resolver; empty: one bound to the physical interface.
    std::function<int(uint32_t serverAddr, uint16_t serverPort)> dnsSocketOpener;
    // Key material of new flows made ahead of time; its thread runs while the interfaces are up.
    std::shared_ptr<FlowKeyPool> keyPool;
    std::unique_ptr<flowInfoThread> flowThread;
    std::unique_ptr<flowKeepaliveThread> keepaliveThread;
    std::unique_ptr<flowMetaResendThread> metaResendThread;
    std::unique_ptr<datapathConnectivityThread> datapathThread;
    Event stopEvent;
    CountedPtr<StateManager> stateManager;
    uint8_t repairCount = 1;
    NetworkIntfMonitor networkIntfMonitor;

private:
    void construct(const TravoParts& parts);
    // Adds the six gateway states and their twenty transitions to stateManager.
    void buildStateMachine();
    // The bring-up's steps; initializeRoutesAndInterface turns an exception into -2.
    int32_t bringUpInterfaces();
    // Sends the state report to every connected application.
    void reportState(int state);
    void sendTrayWord(int constantIndex);
    void closingLine(int state);
    std::string idText() const;

    std::shared_ptr<ITravoPlatform> platform;

    // Start and early-stop bookkeeping.
    std::mutex lifecycleMutex;
    bool machineStarted = false;
    bool stopPending = false;

    // wait() sleeps here until stopped is set.
    std::mutex stoppedMutex;
    std::condition_variable stoppedCondition;
};

// The process-wide core; empty before service_main has built it and after it has released it.
std::shared_ptr<tTravo> getTravoObject();

// A uniformly distributed value in [lo, hi]; lo <= hi.
uint16_t randIDGen(uint16_t lo, uint16_t hi);
