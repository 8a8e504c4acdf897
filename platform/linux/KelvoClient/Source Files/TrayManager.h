// TrayManager: the one object through which the application talks to the agent. It owns the IPC
// client thread and the observer of its notifications, sends the agent's requests, turns state
// reports into status-item icon codes, shows display messages, executes tray commands and passes
// configuration and log levels through.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/linux/KelvoClient/Source Files/SetupObserver.h"
#include "platform/linux/KelvoClient/Source Files/itray_display.h"
#include "platform/linux/KelvoClient/Source Files/itray_run_loop.h"
#include "platform/linux/KelvoClient/Source Files/iuser_notifier.h"
#include "platform/linux/KelvoClient/Source Files/ivpn_status_source.h"
#include "platform/linux/KelvoClient/Source Files/tray_ipc_client_thread.h"
#include "platform/linux/KelvoClient/Source Files/vy_client_class_factory.h"

// The codes passed to the status item's updateTravoState.
enum TrayIconId : int {
    TRAY_ICON_DISCONNECTED = 135,
    TRAY_ICON_CONNECTED = 140,
    TRAY_ICON_WAITING = 141,
    TRAY_ICON_ERROR = 32513,
    TRAY_ICON_WARNING = 32515,
};

enum TrayCommand : long {
    NOOP_COMMAND = 0,
    CONNECT_COMMAND = 1,
    DISCONNECT_COMMAND = 2,
    KELVO_CONFIG_TAG_KELVO_COMMAND = 3,
    KELVO_GET_CONFIG_COMMAND = 4,
    KVSGX_UNREACHABLE_ERROR = 5,
    KELVO_COMMAND_DISCONNECTED = 6,
    KELVO_DRIVER_ERROR = 7,
};

// The application objects the bridge calls; each left empty does nothing (the run loop defaults
// to a TrayRunLoop of its own).
struct TrayPlatform {
    std::shared_ptr<ITrayDisplay> statusBarManager;
    std::shared_ptr<IUserNotifier> pushManager;
    std::shared_ptr<IVpnStatusSource> vpnManager;
    std::shared_ptr<ITrayRunLoop> mainQueue;
};

class TrayManager : public ITrayMessageHandler {
public:
    static constexpr std::chrono::seconds STATUS_CHECK_INTERVAL{30};

    // The process-wide bridge, made on first use with the platform given to setSharedPlatform.
    static TrayManager& sharedInstance();
    static void setSharedPlatform(TrayPlatform platform);
    // Forgets the platform given to setSharedPlatform and releases the process-wide bridge's
    // (releasePlatform): the program's end, while the application's objects still exist.
    static void releaseSharedPlatform();

    explicit TrayManager(TrayPlatform platform = {});
    ~TrayManager() override;
    TrayManager(const TrayManager&) = delete;
    TrayManager& operator=(const TrayManager&) = delete;

    // Stops the client thread and the status timer, lets go of the platform objects and stops the
    // observer's queue (a report under way ends first): from then on nothing of them is called or
    // held, and work for the main thread and later reports are dropped.
    void releasePlatform();

    // ---- IPC control
    void startClientIPC();
    void stopClientIPC();
    // The current message service, or null; makes and starts the client thread when none exists.
    std::shared_ptr<TravoIpcService> getClientIPC();
    bool preflightIPCCommand();
    bool isClientConnected();

    // ---- requests to the agent
    bool readStatus();
    bool sendTravoConnect();
    bool sendTravoDisconnect();

    // ---- agent reports
    void onUpdateStatus() override;
    void onUpdateState(int state) override;
    void setConnectedState(int state);
    void handleTravoStateConnected() override;
    void handleTravoStateDisconnected() override;
    void displayMessage(const std::string& message, const std::string& title, bool alert) override;
    std::string gatewayState();

    // ---- tray commands
    void decipherTrayCommand(const std::string& command) override;
    // The response text of the command id (parameters unused).
    std::string processTrayCommand(long id, const void* parameters = nullptr);

    // ---- configuration and log level
    // Hands the agent configuration to the agent; the send's own result.
    bool updateConfigData(const std::string& json);
    // "AuthorizationHost" of the shared configuration; none when absent or empty.
    static std::optional<std::string> getAuthBaseFromConfigData();
    // "LogLevel" of the shared configuration as stored; "Error" when absent or empty.
    static std::string getLogLevelFromConfigData();
    std::optional<std::string> getUserSetLogLevel();
    bool shouldUpdateTravoLogLevel();
    // Index in the list "Error", "Notice", "Info", "Debug" to the application's own log level.
    void updateLogCentral(int index);
    static int logLevelForIndex(int index);
    bool updateTravoLogLevel(const std::string& level);

    // ---- accessors
    std::shared_ptr<ITrayDisplay> getStatusBarManager();
    void setStatusBarManager(std::shared_ptr<ITrayDisplay> manager);
    std::shared_ptr<IVpnStatusSource> getVpnManager();
    void setVpnManager(std::shared_ptr<IVpnStatusSource> manager);
    std::shared_ptr<ITrayTimer> getStatusCheck();
    bool ipcConnected() const { return ipcConnected_.load(); }
    bool travoConnected() const { return travoConnected_.load(); }
    // Null until the first getClientIPC or startClientIPC.
    TrayIpcClientThread* getClientThread();
    // Applied to the client thread when it is made (tests shorten its waits).
    void setClientThreadSetup(std::function<void(TrayIpcClientThread&)> setup);

private:
    // The client thread, made (and, with start, started) when none exists; null on failure.
    TrayIpcClientThread* ensureClientThread(bool start, const char* failureText);
    // One header-only request; the status item's menu is refreshed after it when asked.
    bool sendRequest(const char* name, bool (TravoIpcService::*send)(), bool updateMenu);
    std::shared_ptr<ITrayDisplay> display();
    std::shared_ptr<IUserNotifier> notifier();
    void onMain(std::function<void()> work);
    // A user notification, posted from the main thread.
    void postNotification(const std::string& title, const std::string& body);

    struct TimerGuard {
        std::mutex mutex;
        TrayManager* owner;
    };

    std::string userSetLogLevel;
    std::atomic<bool> hasUserSetLogLevel{false};
    std::atomic<bool> logLevelNeedsUpdated{false};
    std::shared_ptr<VyClientClassFactory> classFactory;
    std::mutex threadMutex; // guards making the client thread
    std::unique_ptr<TrayIpcClientThread> clientThread;
    std::function<void(TrayIpcClientThread&)> clientThreadSetup;
    std::unique_ptr<SetupObserver> observer;
    std::atomic<bool> ipcConnected_{false};
    std::atomic<bool> travoConnected_{false};
    std::atomic<int> lastGatewayState{0};
    std::mutex fieldsMutex; // guards the platform objects, the status timer and userSetLogLevel
    TrayPlatform platform;
    std::shared_ptr<ITrayTimer> statusCheck;
    std::shared_ptr<TimerGuard> timerGuard;
};
