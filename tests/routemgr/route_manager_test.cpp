// labels: tsan
// Route manager over a fake route-table processor: configure, reapply, clear, exception
// addresses, locality, the route store and its bytes.
#include "routemgr/route_manager.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <thread>

#include "tests/support/fake_route_parts.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace {

// Parses dotted IPv4 text into a raw address that starts out zeroed.
in_addr v4(const char* text) {
    in_addr a{};
    inet_pton(AF_INET, text, &a);
    return a;
}

// Renders each route with the fake processor's text form, so whole route lists compare as strings.
std::vector<std::string> routeTexts(const IRouteManager::route_list& routes) {
    std::vector<std::string> out;
    for (const auto& r : routes) out.push_back(FakeRouteTableProcessor::text(r));
    return out;
}

// Reads a whole file as bytes; a file that cannot be opened gives an empty vector.
std::vector<uint8_t> readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Reads a 32-bit host-order word at a byte offset. memcpy avoids an unaligned access into the byte
// buffer.
uint32_t u32At(const std::vector<uint8_t>& b, size_t at) {
    uint32_t v;
    std::memcpy(&v, b.data() + at, sizeof(v));
    return v;
}

uint64_t u64At(const std::vector<uint8_t>& b, size_t at) {
    uint64_t v;
    std::memcpy(&v, b.data() + at, sizeof(v));
    return v;
}

// Formats the four bytes at the offset as a dotted IPv4 address, the form addresses take inside
// stored records.
std::string v4At(const std::vector<uint8_t>& b, size_t at) {
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, b.data() + at, text, sizeof(text));
    return text;
}

// Runs the test in a fresh current folder, where the relative route store goes.
class RouteManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        capture = LogCapture::install(LL_TRACE);
        ASSERT_FALSE(dir.path.empty());
        previous = std::filesystem::current_path();
        std::filesystem::current_path(dir.path);
        parts = std::make_shared<FakeRouteParts>();
    }
    // The manager is released first, while the temporary folder is still current, and then the old
    // folder is restored. previous stays empty if SetUp stopped early.
    void TearDown() override {
        manager.reset();
        if (!previous.empty()) std::filesystem::current_path(previous);
    }
    // Creates the manager from the fake parts and keeps the processor the factory produced, so
    // tests can steer its answers and read its call log.
    void make(IRouteManager::ROUTING_MODE mode = IRouteManager::V4_ONLY) {
        manager = RouteManager::create(parts, mode);
        processor = parts->processor;
    }
    bool logged(const std::string& text) {
        auto t = capture->texts("routemgr");
        return std::find(t.begin(), t.end(), text) != t.end();
    }
    // Sets a server address and an authentication host and leaves full_tunnel at its default,
    // which these tests rely on being enabled.
    KelvoConfig fullTunnel() {
        KelvoConfig c;
        c.kvsg_ip = "198.51.100.7";
        c.auth_host = "203.0.113.9";
        return c;
    }

    std::shared_ptr<LogCapture> capture;
    TempDir dir;
    std::filesystem::path previous;
    std::shared_ptr<FakeRouteParts> parts;
    std::shared_ptr<RouteManager> manager;
    std::shared_ptr<FakeRouteTableProcessor> processor;
};

}  // namespace

TEST_F(RouteManagerTest, StoredRouteOperations) {
    make();
    // A missing file and a null path both count as success when loading.
    EXPECT_TRUE(manager->loadStoredRoutes("/nonexistent/route-store.dat"));
    EXPECT_TRUE(manager->loadStoredRoutes(nullptr));

    std::ofstream("route-store.dat") << "x";
    // Clearing deletes the default store file and returns 0; once the file is gone, a second clear
    // returns -1.
    EXPECT_EQ(manager->clearStoredRoutes(nullptr), 0);
    EXPECT_FALSE(std::filesystem::exists("route-store.dat"));
    EXPECT_EQ(manager->clearStoredRoutes(nullptr), -1);

    // Nothing has been applied, so there is nothing to store and no file is written.
    EXPECT_FALSE(manager->storeRoutes(nullptr));
    EXPECT_FALSE(std::filesystem::exists("route-store.dat"));
    EXPECT_TRUE(logged("routing has not changed or there are no routes to store (0, 0"));

    EXPECT_TRUE(manager->getPrimaryDevice().empty());
    EXPECT_TRUE(manager->getExceptionRoutes().empty());
    EXPECT_FALSE(manager->isIPv4StaticAssigned());
}

TEST_F(RouteManagerTest, StoreBytesOfOneHostRoute) {
    make();
    processor->verifyAnswer = true;
    manager->deleteOriginalIpv4DefaultGateway();  // marks the routes as applied
    EXPECT_TRUE(manager->routesApplied());
    // Adding with true applies the exception at once, and it becomes the single applied route via
    // the fake's gateway.
    manager->addExceptionAddress("10.1.2.3", true);
    ASSERT_EQ(manager->getAppliedRoutes().size(), 1u);

    ASSERT_TRUE(manager->storeRoutes("store.bin"));
    const auto b = readFile("store.bin");
    // The file holds a 216-byte gateway header, an 8-byte route count, and then for each route an
    // 8-byte size followed by a 72-byte record. One route gives 216 + 8 + 8 + 72 = 304 bytes.
    ASSERT_EQ(b.size(), 216u + 8 + 8 + 72);
    // The header starts with the same tag as a default_gateway_info record. Its IPv4 record begins
    // at offset 8 and its IPv6 record at offset 80.
    EXPECT_EQ(u32At(b, 0), 0x0000D302u);
    EXPECT_EQ(u32At(b, 8 + 8), 0x0000C302u);   // ipv4 record tag
    EXPECT_EQ(u32At(b, 8 + 20), 1u);           // ipv4 record type
    // In an IPv4 record, destination, mask and gateway sit at +24, +40 and +56. Each address keeps
    // its bytes at +8 and its prefix at +12, so the header's IPv4 gateway is at 8 + 56 + 8.
    EXPECT_EQ(v4At(b, 8 + 24 + 32 + 8), "192.168.1.1");  // ipv4.gateway address
    EXPECT_EQ(u32At(b, 8 + 24 + 32 + 12), 32u);          // and its prefix
    // IPv6 record addresses take 32 bytes each, so that record spans 80 to 200 and the header's
    // trailing words follow at 200.
    EXPECT_EQ(u32At(b, 80 + 8), 0x0000C302u);  // ipv6 record tag
    EXPECT_EQ(u32At(b, 80 + 20), 2u);
    EXPECT_EQ(u32At(b, 200), 0u);
    EXPECT_EQ(u32At(b, 204), 0u);
    EXPECT_EQ(b[208], 1);  // original
    // One route follows, announced as 72 bytes long.
    EXPECT_EQ(u64At(b, 216), 1u);
    EXPECT_EQ(u64At(b, 224), 72u);
    // The route record starts after the header, the count and its size field: 216 + 8 + 8 = 232.
    const size_t r = 232;
    EXPECT_EQ(u32At(b, r + 8), 0x0000C302u);
    EXPECT_EQ(u32At(b, r + 12), 0u);
    EXPECT_EQ(u32At(b, r + 16), 0u);
    EXPECT_EQ(u32At(b, r + 20), 1u);
    EXPECT_EQ(v4At(b, r + 24 + 8), "10.1.2.3");
    EXPECT_EQ(u32At(b, r + 24 + 12), 32u);
    // The host route is stored with an all-ones mask.
    EXPECT_EQ(v4At(b, r + 40 + 8), "255.255.255.255");
    EXPECT_EQ(u32At(b, r + 40 + 12), 32u);
    EXPECT_EQ(v4At(b, r + 56 + 8), "192.168.1.1");
    EXPECT_EQ(u32At(b, r + 56 + 12), 32u);
}

TEST_F(RouteManagerTest, ConfigureWithoutFullTunnelChangesNothing) {
    make();
    auto c = fullTunnel();
    // With full tunnel off, configure copies the settings and succeeds without touching routes,
    // and refresh skips the route table as well.
    c.full_tunnel = false;
    c.tunnel_ip = "10.9.9.9";
    EXPECT_TRUE(manager->configure(c, true));
    EXPECT_EQ(manager->getConfig().tunnel_ip, "10.9.9.9");
    EXPECT_TRUE(manager->getAppliedRoutes().empty());
    EXPECT_TRUE(processor->calls.empty());
    manager->refresh();
    EXPECT_TRUE(logged("Full tunnel NOT enabled, skipping route table"));
    EXPECT_TRUE(processor->calls.empty());
}

TEST_F(RouteManagerTest, ConfigureFailuresBeforeApplying) {
    make();
    auto c = fullTunnel();
    // An empty server address makes configure fail, after the settings have already been copied.
    c.kvsg_ip.clear();
    c.tunnel_ip = "10.9.9.9";
    EXPECT_FALSE(manager->configure(c, true));
    EXPECT_EQ(manager->getConfig().tunnel_ip, "10.9.9.9");  // copied before the check
    EXPECT_TRUE(logged("No Kelvo server addr provided, routes not applied"));

    // dnsOk stays false for the rest of the test, so the last configure has both detections
    // failing.
    processor->dnsOk = false;
    EXPECT_FALSE(manager->configure(fullTunnel(), true));
    EXPECT_TRUE(logged("detection of DNS servers failed"));

    processor->gatewayFound = false;
    EXPECT_FALSE(manager->configure(fullTunnel(), true));
    EXPECT_TRUE(logged("Detection of default gateway failed, routes not applied"));
    EXPECT_TRUE(manager->getAppliedRoutes().empty());
}

TEST_F(RouteManagerTest, NoGatewayAtAllRefusesConfigure) {
    // Set before make, so the processor has no gateway from the start and configure has no
    // original to fall back on.
    parts->prepare = [](FakeRouteTableProcessor& p) { p.gatewayFound = false; };
    make();
    EXPECT_FALSE(manager->configure(fullTunnel(), true));
    EXPECT_TRUE(logged("No original default gateway available, routes not applied"));
}

TEST_F(RouteManagerTest, UnparsableTunnelAddressIsAnError) {
    make();
    auto c = fullTunnel();
    // An octet above 255 makes the tunnel address unparsable. configure fails with nothing
    // applied, and later refresh and clear still run without throwing.
    c.tunnel_ip = "1.2.3.999";
    EXPECT_FALSE(manager->configure(c, true));
    EXPECT_TRUE(manager->getAppliedRoutes().empty());
    EXPECT_NO_THROW(manager->refresh());
    EXPECT_NO_THROW(manager->clear(true));
}

TEST_F(RouteManagerTest, ConfigureAppliesAndStores) {
    make();
    processor->dns4 = {v4("192.168.1.5"), v4("9.9.9.9")};  // the first is on the local network
    auto c = fullTunnel();
    c.exclude_private_networks = true;
    // Expected routes: the non-local DNS server via the tunnel address, then multicast, the three
    // private ranges because exclude_private_networks is set, and the authentication host, all
    // after the first via the original gateway. The local DNS server gets no route.
    ASSERT_TRUE(manager->configure(c, true));
    EXPECT_TRUE(manager->routesApplied());
    EXPECT_EQ(routeTexts(manager->getAppliedRoutes()),
              (std::vector<std::string>{
                  "9.9.9.9 mask: 255.255.255.255 via 172.86.175.254",
                  "224.0.0.0 mask: 255.0.0.0 via 192.168.1.1",
                  "10.0.0.0 mask: 255.0.0.0 via 192.168.1.1",
                  "172.16.0.0 mask: 255.240.0.0 via 192.168.1.1",
                  "192.168.0.0 mask: 255.255.0.0 via 192.168.1.1",
                  "203.0.113.9 mask: 255.255.255.255 via 192.168.1.1",
              }));
    // All six routes reach the processor, and the default route is pointed at the tunnel last.
    EXPECT_EQ(processor->getExcludedRoutes().size(), 6u);
    EXPECT_EQ(processor->calls.back(), "setDefault 172.86.175.254");
    // Private ranges keep their prefix length in the mask.
    auto range = std::dynamic_pointer_cast<IRouteManager::route_v4>(*std::next(manager->getAppliedRoutes().begin(), 2));
    EXPECT_EQ(range->mask.getPrefix(), 8u);
    // The store holds the header, the count and six size-plus-record entries: 216 + 8 + 6 * 80 =
    // 704 bytes.
    EXPECT_EQ(readFile("route-store.dat").size(), 216u + 8 + 6 * (8 + 72));
    EXPECT_EQ(manager->getExceptionAddressCount(), 1u);
}

TEST_F(RouteManagerTest, TunnelAsDefaultGatewayUsesTheOriginal) {
    make();
    // Detection now returns the tunnel address itself as the default gateway.
    processor->gateway = Ipv4Addr("172.86.175.254");
    ASSERT_TRUE(manager->configure(fullTunnel(), true));
    EXPECT_EQ(routeTexts(manager->getAppliedRoutes()),
              (std::vector<std::string>{"224.0.0.0 mask: 255.0.0.0 via 192.168.1.1",
                                        "203.0.113.9 mask: 255.255.255.255 via 192.168.1.1"}));
    // The reported original gateway is the fake's original, not the tunnel address.
    EXPECT_EQ(manager->getOriginalDefaultGateway().s_addr, v4("192.168.1.1").s_addr);
}

TEST_F(RouteManagerTest, RoutingModeFiltersWhatIsApplied) {
    make(IRouteManager::V6_ONLY);
    ASSERT_TRUE(manager->configure(fullTunnel(), true));
    EXPECT_EQ(manager->getAppliedRoutes().size(), 2u);       // kept
    EXPECT_TRUE(processor->getExcludedRoutes().empty());   // but no IPv4 route applied
    EXPECT_TRUE(processor->calls.empty());                 // and the IPv4 default route left alone
    EXPECT_TRUE(logged("... operating in V6 only routing mode"));
}

TEST_F(RouteManagerTest, ExceptionAddressesDuplicatesAndRemoval) {
    make();
    // Exceptions can be added before configure and become routes when it runs. The repeated,
    // loopback and empty entries leave a count of 2, with one route for 198.18.0.1.
    manager->addExceptionAddress("198.18.0.1", false);
    manager->addExceptionAddress("198.18.0.1", false);
    manager->addExceptionAddress("127.0.0.1", false);  // local: not kept
    manager->addExceptionAddress("", false);
    EXPECT_EQ(manager->getExceptionAddressCount(), 2u);

    auto c = fullTunnel();
    // Without an authentication host, only multicast and the exception are applied.
    c.auth_host.clear();
    ASSERT_TRUE(manager->configure(c, true));
    EXPECT_EQ(routeTexts(manager->getAppliedRoutes()),
              (std::vector<std::string>{"224.0.0.0 mask: 255.0.0.0 via 192.168.1.1",
                                        "198.18.0.1 mask: 255.255.255.255 via 192.168.1.1"}));

    processor->calls.clear();
    // Removing with true deletes the live route through the processor but leaves the record in the
    // applied list.
    manager->removeExceptionAddress("198.18.0.1", true);
    EXPECT_EQ(manager->getExceptionAddressCount(), 1u);
    EXPECT_EQ(processor->calls, (std::vector<std::string>{"delete 198.18.0.1 mask: 255.255.255.255 via 192.168.1.1"}));
    EXPECT_EQ(manager->getAppliedRoutes().size(), 2u);  // the record stays
}

TEST_F(RouteManagerTest, ApplyFailureKeepsRoutes) {
    make();
    // Every add fails, so configure retries once through reapply and then gives up. It keeps the
    // route list but does not mark it applied.
    processor->addOk = false;
    EXPECT_FALSE(manager->configure(fullTunnel(), true));
    EXPECT_TRUE(logged("Failed to add all routes! Trying reapply..."));
    EXPECT_TRUE(logged("Cannot add all routes! bailing"));
    EXPECT_EQ(manager->getAppliedRoutes().size(), 2u);
    EXPECT_FALSE(manager->routesApplied());
}

TEST_F(RouteManagerTest, StoreOrMonitorFailureReverts) {
    make();
    std::filesystem::create_directory("route-store.dat");  // cannot be opened as a file
    // A failed store reverts the routes already applied, leaving the applied list empty.
    EXPECT_FALSE(manager->configure(fullTunnel(), true));
    EXPECT_TRUE(logged("failed to open the store for writing"));
    EXPECT_TRUE(logged("failed to store the routes for recovery, reverting changes"));
    EXPECT_TRUE(manager->getAppliedRoutes().empty());
    EXPECT_FALSE(manager->routesApplied());
    std::filesystem::remove("route-store.dat");

    // With the store writable again, a monitor that never becomes ready reverts the routes in the
    // same way.
    parts->monitorReady = false;
    EXPECT_FALSE(manager->configure(fullTunnel(), true));
    EXPECT_TRUE(logged("The route table monitor failed to reach a ready state."));
    EXPECT_TRUE(logged("failed to install the route table monitor, reverting changes"));
    EXPECT_TRUE(manager->getAppliedRoutes().empty());
}

TEST_F(RouteManagerTest, ClearOnAFreshManager) {
    make();
    // Nothing was changed, so neither call reaches the processor. Without restore it only logs;
    // with restore the gateway still matches the one seen at creation.
    manager->clear(false);
    EXPECT_TRUE(logged("Default route not restored"));
    EXPECT_TRUE(processor->calls.empty());
    manager->clear(true);  // gateway unchanged since creation
    EXPECT_TRUE(logged("Default not restored ..."));
    EXPECT_TRUE(processor->calls.empty());
}

TEST_F(RouteManagerTest, RecoveryClearComparesWithTheDefaultTunnelAddress) {
    make();  // as at start-up recovery: no configure, a default configuration record
    // Detection returns the default configuration's tunnel address as the current gateway.
    processor->gateway = Ipv4Addr(KelvoConfig().tunnel_ip);
    manager->clear(true);
    // Nothing was applied, so the tunnel's default route is not confirmed (and not deleted);
    // the original default route is put back.
    EXPECT_EQ(processor->calls, (std::vector<std::string>{"setDefault 192.168.1.1"}));
}

TEST_F(RouteManagerTest, ClearRestoresTheOriginalDefaultRoute) {
    make();
    ASSERT_TRUE(manager->configure(fullTunnel(), true));
    processor->gateway = Ipv4Addr("172.86.175.254");  // the default route now points at the tunnel
    processor->calls.clear();
    manager->clear(false);
    // The applied routes are verified after the flag is cleared, so only the default route
    // changes reach the processor.
    EXPECT_EQ(processor->calls, (std::vector<std::string>{
                                    "delete 0.0.0.0 mask: 0.0.0.0 via 172.86.175.254",
                                    "setDefault 192.168.1.1",
                                }));
    // Afterwards the applied list is empty and the applied flag stays cleared.
    EXPECT_TRUE(manager->getAppliedRoutes().empty());
    EXPECT_FALSE(manager->routesApplied());
}

TEST_F(RouteManagerTest, RefreshReappliesWhenTheDefaultRouteMoved) {
    make();
    ASSERT_TRUE(manager->configure(fullTunnel(), true));
    processor->calls.clear();
    manager->refresh();  // default route is not the tunnel: reapply and point it at the tunnel
    EXPECT_TRUE(logged("routes reapplied"));
    EXPECT_EQ(processor->calls.back(), "setDefault 172.86.175.254");
    EXPECT_TRUE(manager->routesApplied());

    processor->gateway = Ipv4Addr("172.86.175.254");
    processor->calls.clear();
    manager->refresh();  // in place and verified: nothing to do
    EXPECT_TRUE(logged("default route in place, verifying routes"));
    EXPECT_TRUE(processor->calls.empty());
}

TEST_F(RouteManagerTest, RefreshDuringAnotherOperationIsDropped) {
    make();
    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    // The hook blocks configure inside DNS detection until it is released, so refresh is certain
    // to run while that operation is still in progress.
    processor->onDetectDns = [&] {
        entered.set_value();
        released.wait();
    };
    std::thread worker([&] { manager->configure(fullTunnel(), true); });
    // Waiting for entered guarantees the overlap. Releasing only after refresh returns lets the
    // worker finish without a deadlock.
    entered.get_future().wait();
    manager->refresh();
    release.set_value();
    worker.join();
    // The overlapping refresh is dropped rather than queued: it logs the skip and never reapplies.
    EXPECT_TRUE(logged("Route operation in progress, skipping reapply"));
    EXPECT_FALSE(logged("routes reapplied"));
}

TEST_F(RouteManagerTest, Locality) {
    make();
    struct Case {
        const char* text;
        bool local;
    };
    const Case cases[] = {
        {"127.0.0.5", true}, {"::1", true}, {"192.168.1.200", true},
        {"192.168.2.1", false}, {"2001:db8::1", false}, {"", false},
    };
    for (const Case& c : cases) EXPECT_EQ(manager->isAddressLocalOrLocalNetwork(std::string(c.text)), c.local) << c.text;
    EXPECT_TRUE(logged("loopback address found (127.0.0.5)"));
    EXPECT_TRUE(logged("local address found (192.168.1.200)"));
    EXPECT_TRUE(logged("non-local address (192.168.2.1)"));

    // A local entry with prefix 0 matches only its own address.
    parts->localV4 = {{Ipv4Addr("10.5.5.5"), 0}};
    // Created after localV4 changes, so it is built with the new table.
    auto other = RouteManager::create(parts, IRouteManager::V4_ONLY);
    EXPECT_TRUE(other->isAddressLocalOrLocalNetwork(Ipv4Addr("10.5.5.5")));
    EXPECT_FALSE(other->isAddressLocalOrLocalNetwork(Ipv4Addr("10.5.5.6")));
}

TEST_F(RouteManagerTest, DnsServersAreNotFiltered) {
    make();
    processor->dns4 = {v4("192.168.1.5"), v4("9.9.9.9")};
    std::unordered_set<in_addr> out;
    // Both servers come back, the local one included, and the log reports 2 of 2.
    EXPECT_TRUE(manager->detectNonPrivateDnsServers(out));
    EXPECT_EQ(out.size(), 2u);
    EXPECT_TRUE(logged("filtered 2 current DNS servers down to 2 non-tamsel entries"));
}

TEST(RouteManagerGuard, UninitialisedManagerStops) {
    // The threadsafe style re-runs the test binary for the death statement, which suits a binary
    // whose tests start threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            RouteManager bare(std::make_shared<FakeRouteParts>(), IRouteManager::V4_ONLY);
            bare.loadStoredRoutes("route-store.dat");
        },
        "this->initialized == true");
}
