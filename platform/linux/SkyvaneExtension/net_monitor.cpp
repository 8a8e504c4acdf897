/*
 * Builds a NetworkPath snapshot from rtnetlink link and route dumps and feeds it to NetMonitor
 * through an IPathSource. The netlink source's thread computes a path, blocks until any netlink
 * event arrives, and repeats; cancel interrupts the wait and joins the thread. pathUpdate stores
 * the path as atomics readable from any thread, then posts connectivityStatusChanged.
 * stopMonitoring sets cancelled_ so that late updates are dropped.
 */
#include "platform/linux/SkyvaneExtension/net_monitor.h"

#include <linux/if_arp.h>
#include <linux/rtnetlink.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "utils/linux/log_wrapper.h"
#include "utils/linux/netlink_socket.h"
#include "utils/linux/network_helpers_linux.h"

const char* const NetMonitor::kConnectivityStatusChanged = "connectivityStatusChanged";

const char* connectionTypeName(ConnectionType type) {
    switch (type) {
        case ConnectionType::wifi: return "wifi";
        case ConnectionType::ethernet: return "ethernet";
        case ConnectionType::cellular: return "cellular";
        case ConnectionType::unknown: return "unknown";
    }
    // Reached only for a value outside the enumerators, such as one cast from an int.
    return "unknown";
}

const char* pathStatusName(PathStatus status) {
    switch (status) {
        case PathStatus::satisfied: return "satisfied";
        case PathStatus::unsatisfied: return "unsatisfied";
        case PathStatus::requiresConnection: return "requiresConnection";
    }
    return "unsatisfied";
}

namespace {

const char* interfaceTypeName(InterfaceType type) {
    switch (type) {
        case InterfaceType::other: return "other";
        case InterfaceType::wifi: return "wifi";
        case InterfaceType::cellular: return "cellular";
        case InterfaceType::loopback: return "loopback";
        case InterfaceType::wiredEthernet: return "wiredEthernet";
    }
    return "other";
}

InterfaceType typeOfLink(const Netlink::Link& link) {
    if (link.isLoopback()) return InterfaceType::loopback;
    // Wireless is taken from the link's own flag or, failing that, from the presence of a sysfs
    // wireless entry under the interface name.
    if (link.wireless || access(("/sys/class/net/" + link.name + "/wireless").c_str(), F_OK) == 0) {
        return InterfaceType::wifi;
    }
    // This check comes after the wifi test because wireless links also report ARPHRD_ETHER.
    if (link.type == ARPHRD_ETHER) return InterfaceType::wiredEthernet;
    return InterfaceType::other;
}

bool hasNameServer() {
    std::ifstream in("/etc/resolv.conf");
    std::string line;
    while (std::getline(in, line)) {
        // Only lines that begin exactly with nameserver count. An unreadable file gives false.
        if (line.rfind("nameserver", 0) == 0) return true;
    }
    return false;
}

class NetlinkPathSource : public IPathSource {
public:
    ~NetlinkPathSource() override { cancel(); }

    void start(std::function<void(const NetworkPath&)> update) override {
        // Any earlier thread and monitor are torn down first, so at most one watcher runs.
        cancel();
        monitor_ = std::make_unique<Netlink::EventMonitor>();
        // If the socket cannot be opened, no update is ever delivered, and NetMonitor keeps its
        // initial state, in which netOn is true.
        if (!monitor_->open()) {
            LogWrapper::LOG4VM_ERROR("NetMonitor: cannot watch the network path");
            monitor_.reset();
            return;
        }
        thread_ = std::thread([this, update] {
            for (;;) {
                Netlink::DefaultDumpSource source;
                update(currentNetworkPath(source));
                std::vector<Netlink::Event> events;
                // The events themselves are not inspected; any wake-up just triggers a full
                // recompute from fresh dumps.
                int n = monitor_->wait(events, -1);
                if (n <= 0 || monitor_->interrupted()) {
                    if (n < 0 && !monitor_->interrupted()) {
                        // The socket failed: look again after a pause rather than spin.
                        std::this_thread::sleep_for(std::chrono::seconds(1));
                        continue;
                    }
                    return;
                }
            }
        });
    }

    void cancel() override {
        if (monitor_) monitor_->interrupt();
        if (thread_.joinable()) {
            // cancel can run on the watcher thread itself, for example when destruction is
            // triggered from inside the update callback. Joining there would wait on itself, so
            // the thread is detached instead.
            if (thread_.get_id() == std::this_thread::get_id()) {
                thread_.detach();
            } else {
                thread_.join();
            }
        }
        monitor_.reset();
    }

private:
    std::unique_ptr<Netlink::EventMonitor> monitor_;
    std::thread thread_;
};

}  // namespace

bool NetworkPath::uses(InterfaceType type) const {
    for (InterfaceType t : usedTypes) {
        if (t == type) return true;
    }
    return false;
}

std::string NetworkPath::interfacesText() const {
    std::ostringstream out;
    out << "[";
    for (size_t i = 0; i < availableInterfaces.size(); ++i) {
        if (i) out << ", ";
        out << availableInterfaces[i].name << "(" << interfaceTypeName(availableInterfaces[i].type) << ")";
    }
    out << "]";
    return out.str();
}

NetworkPath currentNetworkPath(Netlink::IDumpSource& source) {
    NetworkPath path;
    std::vector<Netlink::Link> links;
    std::vector<Netlink::Route> v4, v6;
    Netlink::dumpLinks(source, links);
    Netlink::dumpRoutes(source, AF_INET, v4);
    Netlink::dumpRoutes(source, AF_INET6, v6);
    for (const Netlink::Link& link : links) {
        // Available interfaces are all up links except loopback and the tunnel device, whether or
        // not any route uses them.
        if (link.isUp() && !link.isLoopback() && link.name != kTunnelDeviceName) {
            path.availableInterfaces.push_back({link.name, typeOfLink(link)});
        }
    }
    // A route counts only if it is a main-table unicast default whose output link is up, running
    // and not the tunnel device. The link is returned so its type can be recorded.
    auto usable = [&](const Netlink::Route& r) -> const Netlink::Link* {
        if (!r.isDefault() || r.table != RT_TABLE_MAIN || r.type != RTN_UNICAST) return nullptr;
        for (const Netlink::Link& link : links) {
            if (link.index == r.oif && link.isUp() && link.isRunning() && link.name != kTunnelDeviceName) {
                return &link;
            }
        }
        return nullptr;
    };
    for (const auto* table : {&v4, &v6}) {
        for (const Netlink::Route& r : *table) {
            const Netlink::Link* link = usable(r);
            if (link == nullptr) continue;
            (table == &v4 ? path.supportsIPv4 : path.supportsIPv6) = true;
            InterfaceType type = typeOfLink(*link);
            if (!path.uses(type)) path.usedTypes.push_back(type);
        }
    }
    // DNS is checked only when the path is satisfied; otherwise status stays unsatisfied and
    // supportsDNS stays false.
    if (path.supportsIPv4 || path.supportsIPv6) {
        path.status = PathStatus::satisfied;
        path.supportsDNS = hasNameServer();
    }
    return path;
}

std::shared_ptr<IPathSource> netlinkPathSource() { return std::make_shared<NetlinkPathSource>(); }

NetMonitor::NetMonitor(std::shared_ptr<IPathSource> source, Poster poster)
    : monitor_(std::move(source)), poster_(std::move(poster)) {}

NetMonitor::~NetMonitor() { stopMonitoring(); }

void NetMonitor::startMonitoring() {
    if (!monitor_) return;
    cancelled_.store(false);
    // weak_from_this is empty when no shared_ptr owns the monitor. The raw pointer is then used,
    // and the destructor's stopMonitoring stops the source before the object goes away.
    std::weak_ptr<NetMonitor> weak = weak_from_this();
    NetMonitor* self = this;
    const bool owned = !weak.expired();
    monitor_->start([weak, self, owned](const NetworkPath& path) {
        if (owned) {
            if (auto monitor = weak.lock()) monitor->pathUpdate(path);
        } else {
            self->pathUpdate(path);
        }
    });
}

void NetMonitor::stopMonitoring() {
    // The flag is set before cancelling, so an update already running on the watcher thread is
    // dropped by pathUpdate.
    cancelled_.store(true);
    if (monitor_) monitor_->cancel();
}

bool NetMonitor::isReachableViaWiFi() const { return connType_.load() == ConnectionType::wifi; }

bool NetMonitor::isNetworkReachable() const {
    LogWrapper::LOG4VM_INFO(std::string("NetMonitor: isNetworkReachable: isConnected ") +
                            (isConnected_.load() ? "true" : "false") + ", netOn: " + (netOn_.load() ? "true" : "false"));
    return netOn_.load();
}

std::optional<InterfaceType> NetMonitor::currentConnectionType() const {
    int v = currentConnectionType_.load();
    if (v < 0) return std::nullopt;
    return static_cast<InterfaceType>(v);
}

void NetMonitor::pathUpdate(const NetworkPath& path) {
    if (cancelled_.load()) return;
    // requiresConnection therefore counts as connected but leaves netOn false.
    netOn_.store(path.status == PathStatus::satisfied);
    isConnected_.store(path.status != PathStatus::unsatisfied);
    isExpensive_.store(path.expensive);
    connStatus_.store(path.status);
    // The first match wins in the order wifi, wired Ethernet, cellular, so a path using both wifi
    // and Ethernet reports wifi.
    ConnectionType type = ConnectionType::unknown;
    if (path.uses(InterfaceType::wifi)) {
        type = ConnectionType::wifi;
    } else if (path.uses(InterfaceType::wiredEthernet)) {
        type = ConnectionType::ethernet;
    } else if (path.uses(InterfaceType::cellular)) {
        type = ConnectionType::cellular;
    }
    connType_.store(type);
    LogWrapper::LOG4VM_INFO(std::string("NetMonitor: status: ") + pathStatusName(path.status) +
                            ", connType: " + connectionTypeName(type) +
                            ", isExpensive: " + (path.expensive ? "true" : "false") +
                            ", available interfaces: " + path.interfacesText() +
                            ", supportsDNS: " + (path.supportsDNS ? "true" : "false") +
                            ", supportsIPv4: " + (path.supportsIPv4 ? "true" : "false") +
                            ", supportsIPv6: " + (path.supportsIPv6 ? "true" : "false"));
    // Here the enum order decides. A path using wifi and wiredEthernet stores wifi; a path using
    // none stores -1, which reads back as nullopt.
    int current = -1;
    for (InterfaceType t : {InterfaceType::other, InterfaceType::wifi, InterfaceType::cellular,
                            InterfaceType::loopback, InterfaceType::wiredEthernet}) {
        if (path.uses(t)) {
            current = static_cast<int>(t);
            break;
        }
    }
    currentConnectionType_.store(current);
    // The notification is posted after every field is stored, so observers reading on it see the
    // new values.
    if (poster_) poster_(kConnectivityStatusChanged);
}
