// The dynamic-store keys the route-table processor reads (service order, DNS, DHCP), synthesised
// from rtnetlink, resolver files and DHCP leases; a service is an interface with a default route.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace Netlink {
class IDumpSource;
}

struct DynamicStoreValue {
    enum Kind { None, Data, Array };
    Kind kind = None;
    std::vector<uint8_t> data;         // Data
    std::vector<std::string> strings;  // Array
};

class IDynamicStore {
public:
    virtual ~IDynamicStore() = default;
    // The property of the dictionary at key; kind None when either is missing.
    virtual DynamicStoreValue getValue(const std::string& key, const std::string& property) = 0;
};

// Opens one store session by name; null when it cannot be opened.
using DynamicStoreOpener = std::function<std::shared_ptr<IDynamicStore>(const std::string& session)>;

class NetlinkDynamicStore : public IDynamicStore {
public:
    // root is put before every file path (tests use a folder); source gives routes and links
    // (a socket per dump when null). The services are read once per session.
    explicit NetlinkDynamicStore(std::string root = "", std::shared_ptr<Netlink::IDumpSource> source = nullptr);

    DynamicStoreValue getValue(const std::string& key, const std::string& property) override;

private:
    struct Service {
        std::string name;
        int index = 0;
    };
    const std::vector<Service>& services();
    const Service* findService(const std::string& name);
    std::vector<std::string> serviceDns(const Service& service);
    std::vector<std::string> globalDns();
    bool dhcpServer(const Service& service, std::vector<uint8_t>& address);

    std::string root_;
    std::shared_ptr<Netlink::IDumpSource> source_;
    bool loaded_ = false;
    std::vector<Service> services_;
};
