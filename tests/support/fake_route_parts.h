// Test fakes for the route manager: a route-table processor with programmable answers that
// records what it is asked to do, and a parts factory that hands it out.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "routemgr/iroute_table_processor.h"
#include "routemgr/route_manager.h"

// Fakes the parts that RouteManager asks its factory for. FakeRouteParts hands out one
// FakeRouteTableProcessor per request and keeps the newest in `processor`, after `prepare` has set
// its answers. The processor answers from its public fields and logs each add, delete and
// setDefault as text in `calls`, in call order, for the test to read afterwards. Host addresses
// come from `localV4`, one IPv4 /24 by default, and IPv6 is always empty.
class FakeRouteTableProcessor : public IRouteTableProcessor {
public:
    using IRouteTableProcessor::IRouteTableProcessor;

    bool gatewayFound = true;
    Ipv4Addr gateway{"192.168.1.1"};
    bool dnsOk = true;
    std::unordered_set<in_addr> dns4;
    bool addOk = true;
    bool setDefaultOk = true;
    bool storeOk = true;
    std::optional<bool> verifyAnswer;  // unset: the owner's routesApplied
    std::vector<std::string> calls;
    std::function<void()> onDetectDns;  // runs at the start of detectDnsServers

    bool isIPv4StaticAssigned() override { return false; }
    bool addStaticRoute(const std::shared_ptr<IRouteManager::base_route>& r, bool) override {
        calls.push_back("add " + text(r));
        // A refused add (addOk false) is still logged in calls but is not appended to
        // excludedRoutes.
        if (addOk) excludedRoutes.push_back(r);
        return addOk;
    }
    bool deleteStaticRoute(const std::shared_ptr<IRouteManager::base_route>& r) override {
        calls.push_back("delete " + text(r));
        return true;
    }
    bool verifyStaticRoute(const std::shared_ptr<IRouteManager::base_route>&) override {
        if (verifyAnswer) return *verifyAnswer;
        // With no answer set, the owner decides: a RouteManager owner gives its routesApplied; an
        // expired owner, or one of another type, gives true.
        auto m = std::dynamic_pointer_cast<RouteManager>(owner.lock());
        return m ? m->routesApplied() : true;
    }
    bool detectDnsServers(std::unordered_set<in_addr>& v4, std::unordered_set<in6_addr>& v6) override {
        if (onDetectDns) onDetectDns();
        // v4 is a copy of dns4 even when dnsOk is false, and v6 always comes back empty.
        v4 = dns4;
        v6.clear();
        return dnsOk;
    }
    bool detectDhcpServers(std::unordered_set<in_addr>& s) override {
        s.clear();
        return true;
    }
    bool detectDefaultGateway(IRouteManager::default_gateway_info& info) override {
        // info is left untouched when no gateway is found.
        if (gatewayFound) info.ipv4.gateway = gateway;
        return gatewayFound;
    }
    bool getGatewayForDestination(const Ipv4Addr&, Ipv4Addr&) override { return false; }
    bool getGatewayForDestination(const Ipv6Addr&, Ipv6Addr&) override { return false; }
    bool setDefaultGatewayOnInterface(const IRouteManager::default_gateway_info& info) override {
        calls.push_back("setDefault " + info.ipv4.gateway.to_string(false));
        return setDefaultOk;
    }
    bool storeDefaultRoutes(std::ofstream&) override { return storeOk; }
    bool loadDefaultRoutes(std::ifstream&) override { return true; }
    bool getDeviceIPv4InfoFromIndex(unsigned int, Ipv4Addr&, std::string&) override { return false; }

    // Uses the route's stream operator, so the texts in calls match that format exactly.
    static std::string text(const std::shared_ptr<IRouteManager::base_route>& r) {
        std::ostringstream os;
        os << r;
        return os.str();
    }
};

class FakeMonitor : public IRouteTableMonitor {
public:
    explicit FakeMonitor(bool isReady) : isReady_(isReady) {}
    void run() override {}
    bool ready() override { return isReady_; }
    void start() override {}
    void stop() override {}

private:
    bool isReady_;
};

class FakeRouteParts : public IRouteManagerClassFactory {
public:
    std::shared_ptr<FakeRouteTableProcessor> processor;  // the last one made
    std::set<std::pair<Ipv4Addr, unsigned>> localV4{{Ipv4Addr("192.168.1.23"), 24}};
    bool monitorReady = true;
    // Runs on the new processor before the manager sees it.
    std::function<void(FakeRouteTableProcessor&)> prepare;

    // The manager itself is the real RouteManager, IPv4 only; only its table processor and monitor
    // are fakes.
    void create(std::shared_ptr<IRouteManager>& out) override { out = RouteManager::create(nullptr, IRouteManager::V4_ONLY); }
    void create(std::shared_ptr<IRouteTableProcessor>& out, const std::shared_ptr<IRouteManager>& owner) override {
        // Each call replaces `processor`, so a manager that asks twice leaves the test holding
        // only the second one.
        processor = std::make_shared<FakeRouteTableProcessor>(owner);
        if (prepare) prepare(*processor);
        out = processor;
    }
    void create(std::shared_ptr<IRouteTableMonitor>& out, const std::shared_ptr<IRouteManager>&) override {
        // monitorReady is read when the monitor is made, so changing it later affects only
        // monitors made afterwards.
        out = std::make_shared<FakeMonitor>(monitorReady);
    }
    bool getV4HostAddresses(std::set<std::pair<Ipv4Addr, unsigned>>& out) override {
        out = localV4;
        return true;
    }
    bool getV6HostAddresses(std::set<std::pair<Ipv6Addr, unsigned>>& out) override {
        out.clear();
        return true;
    }
};
