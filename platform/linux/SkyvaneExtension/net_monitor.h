// NetMonitor: watches the host's network path (from rtnetlink: default routes and their links),
// keeps a summary of it and announces every change as "connectivityStatusChanged".
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace Netlink {
class IDumpSource;
class EventMonitor;
}

enum class ConnectionType { wifi, ethernet, cellular, unknown };
enum class PathStatus { satisfied, unsatisfied, requiresConnection };
// Listed in the order currentConnectionType is chosen: other, wifi, cellular, loopback, wiredEthernet.
enum class InterfaceType { other, wifi, cellular, loopback, wiredEthernet };

const char* connectionTypeName(ConnectionType type);
const char* pathStatusName(PathStatus status);

struct NetworkPath {
    PathStatus status = PathStatus::unsatisfied;
    bool expensive = false;
    struct Interface {
        std::string name;
        InterfaceType type = InterfaceType::other;
    };
    std::vector<Interface> availableInterfaces;
    std::vector<InterfaceType> usedTypes;  // kinds of the interfaces the path goes through
    bool supportsDNS = false;
    bool supportsIPv4 = false;
    bool supportsIPv6 = false;

    bool uses(InterfaceType type) const;
    // "[name(type), ...]"
    std::string interfacesText() const;
};

// The path from the routing and link tables: satisfied when a main-table default route leaves
// through a link that is up and running (our tunnel device does not count).
NetworkPath currentNetworkPath(Netlink::IDumpSource& source);

// Delivers a path at start and after every link, address or route change, on its own thread.
class IPathSource {
public:
    virtual ~IPathSource() = default;
    virtual void start(std::function<void(const NetworkPath&)> update) = 0;
    virtual void cancel() = 0;
};
std::shared_ptr<IPathSource> netlinkPathSource();

class NetMonitor : public std::enable_shared_from_this<NetMonitor> {
public:
    static const char* const kConnectivityStatusChanged;  // "connectivityStatusChanged"
    // Posts a notification by name.
    using Poster = std::function<void(const std::string& name)>;

    explicit NetMonitor(std::shared_ptr<IPathSource> source = netlinkPathSource(), Poster poster = Poster());
    ~NetMonitor();

    void startMonitoring();
    void stopMonitoring();
    bool isReachableViaWiFi() const;
    bool isNetworkReachable() const;

    // One path update (the source calls it).
    void pathUpdate(const NetworkPath& path);

    bool netOn() const { return netOn_.load(); }
    ConnectionType connType() const { return connType_.load(); }
    PathStatus connStatus() const { return connStatus_.load(); }
    bool isConnected() const { return isConnected_.load(); }
    bool isExpensive() const { return isExpensive_.load(); }
    std::optional<InterfaceType> currentConnectionType() const;

private:
    std::shared_ptr<IPathSource> monitor_;
    Poster poster_;
    std::atomic<bool> netOn_{true};
    std::atomic<ConnectionType> connType_{ConnectionType::unknown};
    std::atomic<PathStatus> connStatus_{PathStatus::unsatisfied};
    std::atomic<bool> isConnected_{false};
    std::atomic<bool> isExpensive_{false};
    std::atomic<int> currentConnectionType_{-1};
    std::atomic<bool> cancelled_{false};
};
