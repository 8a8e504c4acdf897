/*
 * Answers a few dynamic-store keys on Linux, synthesising them from the system. The service order
 * comes from IPv4 default routes in an rtnetlink dump. DNS servers come from resolv.conf files and
 * systemd-networkd link state, and the DHCP server from networkd or dhclient leases. getValue
 * parses the key, calls services() so that findService sees a loaded list, and then reads files
 * under root_. The service list is computed once per store object and reused by later lookups.
 */
#include "routemgr/linux/dynamic_store.h"

#include <arpa/inet.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "utils/constants.h"
#include "utils/linux/netlink_socket.h"
#include "utils/linux/network_helpers_linux.h"

namespace {

// A service key has the form prefix, then interface name, then entity, e.g.
// State:/Network/Service/eth0/DNS.
const std::string kServicePrefix = "State:/Network/Service/";

// Splits on any run of whitespace, so a blank line yields an empty vector.
std::vector<std::string> splitWords(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string word;
    while (in >> word) out.push_back(word);
    return out;
}

// "nameserver" lines of a resolver configuration file.
std::vector<std::string> readNameservers(const std::string& path) {
    std::vector<std::string> out;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        const auto words = splitWords(line);
        // Keeps only the second word. A line holding just nameserver is skipped, and a missing
        // file gives an empty list.
        if (words.size() >= 2 && words[0] == "nameserver") out.push_back(words[1]);
    }
    return out;
}

// The value of "NAME=" lines of systemd-networkd state and lease files.
std::string readAssignment(const std::string& path, const std::string& name) {
    std::ifstream in(path);
    std::string line;
    const std::string prefix = name + "=";
    // The first line starting with NAME= wins, and the rest of that line is returned unparsed. The
    // result is empty when the file is missing or has no such line.
    while (std::getline(in, line))
        if (line.rfind(prefix, 0) == 0) return line.substr(prefix.size());
    return {};
}

// Local stub addresses of systemd-resolved, checked by globalDns.
bool isStubResolver(const std::string& address) {
    return address == "127.0.0.53" || address == "127.0.0.54";
}

}  // namespace

NetlinkDynamicStore::NetlinkDynamicStore(std::string root, std::shared_ptr<Netlink::IDumpSource> source)
    : root_(std::move(root)), source_(std::move(source)) {
    // Without a source, dumps go through the default netlink source.
    if (!source_) source_ = std::make_shared<Netlink::DefaultDumpSource>();
}

const std::vector<NetlinkDynamicStore::Service>& NetlinkDynamicStore::services() {
    if (loaded_) return services_;
    // Set before dumping, so a failed dump is not retried and the list stays empty for the rest of
    // this object's life.
    loaded_ = true;
    std::vector<Netlink::Route> routes;
    std::vector<Netlink::Link> links;
    if (!Netlink::dumpRoutes(*source_, AF_INET, routes) || !Netlink::dumpLinks(*source_, links)) return services_;
    std::vector<const Netlink::Route*> defaults;
    // Keeps IPv4 unicast default routes of the main table that name an output interface.
    for (const auto& r : routes)
        if (r.family == AF_INET && r.isDefault() && r.table == RT_TABLE_MAIN && r.type == RTN_UNICAST && r.oif > 0)
            defaults.push_back(&r);
    // stable_sort keeps dump order between equal priorities. Example: eth0 at 100, wlan0 at 600
    // and eth0 again at 700 give eth0 then wlan0; the duplicate check drops the second eth0 route.
    std::stable_sort(defaults.begin(), defaults.end(),
                     [](const Netlink::Route* a, const Netlink::Route* b) { return a->priority < b->priority; });
    for (const Netlink::Route* r : defaults) {
        auto link = std::find_if(links.begin(), links.end(), [r](const Netlink::Link& l) { return l.index == r->oif; });
        // Skips routes whose interface is missing from the link dump, has no name, or is the
        // tunnel device.
        if (link == links.end() || link->name.empty() || link->name == kTunnelDeviceName) continue;
        if (findService(link->name) != nullptr) continue;
        services_.push_back({link->name, link->index});
    }
    return services_;
}

// Searches the list linearly as it stands. It does not load the list, so callers must run
// services() first.
const NetlinkDynamicStore::Service* NetlinkDynamicStore::findService(const std::string& name) {
    for (const auto& s : services_)
        if (s.name == name) return &s;
    return nullptr;
}

std::vector<std::string> NetlinkDynamicStore::globalDns() {
    auto servers = readNameservers(root_ + "/etc/resolv.conf");
    // all_of is true for an empty list, hence the empty check: an empty resolv.conf returns empty
    // rather than falling back to the upstream file.
    const bool onlyStub = !servers.empty() && std::all_of(servers.begin(), servers.end(), isStubResolver);
    if (onlyStub) {
        // When resolv.conf points only at the stub, the upstream list written by systemd-resolved
        // is used if it has entries.
        auto upstream = readNameservers(root_ + "/run/systemd/resolve/resolv.conf");
        if (!upstream.empty()) return upstream;
    }
    return servers;
}

std::vector<std::string> NetlinkDynamicStore::serviceDns(const Service& service) {
    std::vector<std::string> out;
    // networkd names its per-link state file by interface index.
    const std::string line =
        readAssignment(root_ + "/run/systemd/netif/links/" + std::to_string(service.index), "DNS");
    for (std::string word : splitWords(line)) {
        // networkd may add a port, zone or name: "addr", "addr%zone", "addr#name".
        word = word.substr(0, word.find_first_of("%#"));
        if (!word.empty()) out.push_back(word);
    }
    // Only the first service in order falls back to the global list. Other interfaces without
    // their own DNS= line stay empty.
    if (out.empty() && !services_.empty() && services_.front().name == service.name) out = globalDns();
    return out;
}

bool NetlinkDynamicStore::dhcpServer(const Service& service, std::vector<uint8_t>& address) {
    in_addr a{};
    std::string text =
        readAssignment(root_ + "/run/systemd/netif/leases/" + std::to_string(service.index), "SERVER_ADDRESS");
    // The networkd lease is tried first, and the dhclient files only when it has no
    // SERVER_ADDRESS.
    if (text.empty()) {
        // dhclient: the last lease block of the interface names the server.
        for (const std::string& file : {"/var/lib/dhcp/dhclient." + service.name + ".leases",
                                        std::string("/var/lib/dhcp/dhclient.leases")}) {
            // The interface-specific file is read before the shared one, and the loop stops at the
            // first file that yields a server.
            std::ifstream in(root_ + file);
            std::string line, blockInterface, blockServer;
            while (std::getline(in, line)) {
                auto words = splitWords(line);
                if (words.size() >= 2 && words[0] == "interface") {
                    blockInterface = words[1];
                    // Strips the quotes and semicolon from a value like "eth0"; so it compares
                    // equal to the service name.
                    blockInterface.erase(std::remove_if(blockInterface.begin(), blockInterface.end(),
                                                        [](char c) { return c == '"' || c == ';'; }),
                                         blockInterface.end());
                } else if (words.size() >= 3 && words[0] == "option" && words[1] == "dhcp-server-identifier") {
                    blockServer = words[2];
                    if (!blockServer.empty() && blockServer.back() == ';') blockServer.pop_back();
                } else if (!words.empty() && words[0] == "}") {
                    // A block counts at its closing brace. Later matching blocks overwrite text,
                    // so the last matching lease in a file wins.
                    if (blockInterface == service.name && !blockServer.empty()) text = blockServer;
                    blockInterface.clear();
                    blockServer.clear();
                }
            }
            if (!text.empty()) break;
        }
    }
    // Only IPv4 text parses. On success the four bytes of the address are copied in network order.
    if (text.empty() || inet_pton(AF_INET, text.c_str(), &a) != 1) return false;
    const auto* bytes = reinterpret_cast<const uint8_t*>(&a);
    address.assign(bytes, bytes + sizeof(a));
    return true;
}

DynamicStoreValue NetlinkDynamicStore::getValue(const std::string& key, const std::string& property) {
    DynamicStoreValue value;
    if (key == "Setup:/Network/Global/IPv4") {
        // The property must equal getCommonString(CS_DS_SERVICE_ORDER); any other property returns
        // kind None.
        if (property != getCommonString(CS_DS_SERVICE_ORDER)) return value;
        value.kind = DynamicStoreValue::Array;
        for (const auto& s : services()) value.strings.push_back(s.name);
        return value;
    }
    if (key == "State:/Network/Global/DNS") {
        if (property != "ServerAddresses") return value;
        value.strings = globalDns();
        // An empty list leaves kind None, as a missing key would.
        if (!value.strings.empty()) value.kind = DynamicStoreValue::Array;
        return value;
    }
    if (key.rfind(kServicePrefix, 0) != 0) return value;
    const std::string rest = key.substr(kServicePrefix.size());
    // The name ends at the last slash: eth0/DNS splits into eth0 and /DNS.
    const auto slash = rest.rfind('/');
    if (slash == std::string::npos) return value;
    // Loads the service list, because findService does not.
    services();
    const Service* service = findService(rest.substr(0, slash));
    // Interfaces without a qualifying default route are unknown here and yield None.
    if (service == nullptr) return value;
    const std::string entity = rest.substr(slash);
    if (entity == "/DNS" && property == "ServerAddresses") {
        value.strings = serviceDns(*service);
        if (!value.strings.empty()) value.kind = DynamicStoreValue::Array;
    } else if (entity == "/DHCP" && property == "Option_54") {
        if (dhcpServer(*service, value.data)) value.kind = DynamicStoreValue::Data;
    }
    return value;
}
