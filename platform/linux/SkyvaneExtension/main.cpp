// The agent program com.velmora.skyvane.agent.extension: hosts the packet-tunnel provider, serves
// the control socket named after the extension's mach service, and runs the main queue.
#include <limits.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include "platform/linux/SkyvaneExtension/ipc_connection.h"
#include "platform/linux/SkyvaneExtension/packet_tunnel_provider.h"
#include "platform/linux/SkyvaneExtension/system_log.h"
#include "platform/linux/system/agent_lock.h"
#include "platform/linux/system/control_service.h"
#include "platform/linux/system/provider_host.h"
#include "utils/linux/dispatch.h"
#include "utils/linux/network_helpers_linux.h"

namespace {

std::weak_ptr<ProviderHost> runningHost;

std::string defaultInfoPlistPath() {
    if (const char* env = std::getenv("VELMORA_INFO_PLIST")) return env;
    char exe[PATH_MAX] = {};
    ssize_t n = ::readlink("/proc/self/exe", exe, sizeof(exe) - 1);
    std::string dir = n > 0 ? std::string(exe, static_cast<size_t>(n)) : std::string();
    size_t slash = dir.rfind('/');
    dir = slash == std::string::npos ? "." : dir.substr(0, slash);
    return dir + "/../../share/velmora/com.velmora.skyvane.agent.extension/Info.plist";
}

// Stops the tunnel (routes and DNS go with it), lets the log write out what it holds and ends
// the process.
[[noreturn]] void endProcess(int status) {
    if (auto host = runningHost.lock()) {
        host->setEnding();
        auto done = std::make_shared<std::promise<void>>();
        host->stop(TunnelStopReason::None, [done] { done->set_value(); });
        done->get_future().wait_for(std::chrono::seconds(10));
    }
    exitProcessWithLog(status);
}

void usage() {
    std::cerr << "usage: com.velmora.skyvane.agent.extension [--info-plist PATH] [--control-socket PATH]\n";
}

}  // namespace

int main(int argc, char** argv) {
    std::string infoPlist;
    std::string socketPath = std::getenv("VELMORA_CONTROL_SOCKET") ? std::getenv("VELMORA_CONTROL_SOCKET") : "";
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--info-plist" && i + 1 < argc) {
            infoPlist = argv[++i];
        } else if (arg == "--control-socket" && i + 1 < argc) {
            socketPath = argv[++i];
        } else {
            usage();
            return 2;
        }
    }
    if (infoPlist.empty()) infoPlist = defaultInfoPlistPath();

    // Termination signals are taken by one thread; every other thread inherits the mask.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    ::signal(SIGPIPE, SIG_IGN);

    std::optional<std::string> serviceName = IPCConnection::extensionMachServiceName(infoPlist);
    if (!serviceName) {
        const char* fatal = "Mach service name is missing from the Info.plist";
        writeSystemLog(fatal);
        std::cerr << fatal << " (" << infoPlist << ")\n";
        return 1;
    }

    // A second agent in the namespace would take the first one's socket, device and routes.
    static AgentLock agentLock;  // held until the process ends
    std::string lockError;
    if (!agentLock.acquire(lockError)) {
        writeSystemLog("not starting: " + lockError);
        std::cerr << "not starting: " << lockError << "\n";
        return 1;
    }

    ProviderEnvironment env = ProviderEnvironment::standard();
    env.exitProcess = [](int status) { endProcess(status); };
    auto provider = std::make_shared<PacketTunnelProvider>(defaultProviderCore(), env);
    std::shared_ptr<ProviderHost> host = ProviderHost::create(provider, kTunnelDeviceName);
    runningHost = host;
    // service_main's return ends the process: a start after the tunnel's stop is for the next agent.
    host->setEndsAfterStop(true);
    host->initProvider();
    host->addStatusObserver([](TunnelStatus status) {
        if (ControlServer* listener = IPCConnection::shared().listener()) {
            listener->broadcastEvent(ControlProtocol::makeStatusEvent(tunnelStatusName(status)));
        }
    });
    IPCConnection::shared().setTunnelControl(std::make_shared<ControlService>(host));
    std::string error;
    if (!IPCConnection::shared().startListener(*serviceName, socketPath, error)) {
        writeSystemLog("control socket not available: " + error);
        std::cerr << "control socket not available: " << error << "\n";
        return 1;
    }

    std::thread([signals] {
        int received = 0;
        sigwait(&signals, &received);
        writeSystemLog(std::string("stopping on signal ") + strsignal(received));
        if (auto host = runningHost.lock()) {
            TunnelStatus status = host->status();
            if (status != TunnelStatus::Disconnected && status != TunnelStatus::Invalid) {
                // The core tears down and service_main's return ends the process; this is the bound.
                host->stop(TunnelStopReason::UserInitiated, [] {});
                std::this_thread::sleep_for(std::chrono::seconds(15));
            }
        }
        endProcess(0);
    }).detach();

    Dispatch::runMain();
    return 0;
}
