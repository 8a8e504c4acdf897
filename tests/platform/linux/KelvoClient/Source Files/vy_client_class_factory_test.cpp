// The application's class factories, and the trust check on the shared configuration.
#include "platform/linux/KelvoClient/Source Files/vy_client_class_factory.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "tests/support/tray_link_fixture.h"
#include "utils/linux/gateway_config.h"
#include "utils/platform_information.h"

namespace {

using namespace traylink;

// The empty factory and the client factory go through the same base-class pointer, so each request
// is checked against both. Route managers and IPC servers are refused and leave the out-pointer
// empty. Platform information is produced by both, and reset() runs before the next factory is
// tried.
TEST(VyClientClassFactory, AnswersOnlyConfigurationAndPlatformInformation) {
    root();
    auto empty = std::make_shared<EmptyGatewayClassFactory>();
    auto client = std::make_shared<VyClientClassFactory>();
    for (IGatewayClassFactory* f : {static_cast<IGatewayClassFactory*>(empty.get()),
                                    static_cast<IGatewayClassFactory*>(client.get())}) {
        std::shared_ptr<IRouteManager> routes;
        std::shared_ptr<IIpcServer> server;
        EXPECT_FALSE(f->CreateObject(routes));
        EXPECT_FALSE(routes);
        // Giving a port and an address makes no difference: the server request still returns false
        // and leaves the pointer null.
        EXPECT_FALSE(f->CreateObject(server, 47111, "127.0.0.1"));
        EXPECT_FALSE(server);
        std::shared_ptr<IPlatformInformation> info;
        EXPECT_TRUE(f->CreateObject(info));
        EXPECT_TRUE(info);
        f->reset();
    }
    std::shared_ptr<IGatewayConfig> config;
    // Only the client factory answers configuration requests; the empty one refuses even with the
    // flag set.
    EXPECT_FALSE(empty->CreateObject(config, true));

    // Both configuration modes below must read this shared value back unchanged as the listening
    // port.
    setSharedValue("listeningPort", "47112");
    // The flag picks the mode, which is visible only through the concrete GatewayConfig. True
    // gives mode 1 and false gives mode 3, and both read the same shared "listeningPort".
    for (bool flag : {true, false}) {
        ASSERT_TRUE(client->CreateObject(config, flag));
        auto* gc = dynamic_cast<GatewayConfig*>(config.get());
        ASSERT_NE(gc, nullptr);
        EXPECT_EQ(gc->getConfigMode(), flag ? 1 : 3);
        std::string port;
        config->getValue("listeningPort", port);
        EXPECT_EQ(port, "47112");
    }
}

// The factory is built on the stack here, with no shared_ptr owning it. Asking it for platform
// information then throws std::bad_weak_ptr instead of returning an object.
TEST(VyClientClassFactory, PlatformInformationNeedsASharedOwner) {
    VyClientClassFactory onStack;
    std::shared_ptr<IPlatformInformation> info;
    EXPECT_THROW(onStack.CreateObject(info), std::bad_weak_ptr);
}

// The same file moves between readable at 0644, refused at 0664, and readable again at 0644. It is
// then checked against the default owner rule and finally against its absence.
TEST(VyClientClassFactory, UntrustedOrMissingFileIsNotRead) {
    root();
    setSharedValue("listeningPort", "47113");
    const std::string path = Locations::configPlistPath();
    auto client = std::make_shared<VyClientClassFactory>();
    std::shared_ptr<IGatewayConfig> config;
    // The refusal reaches the system log (the tray log's level is in the refused file), once.
    std::vector<std::string> systemLog;
    // The captured lines go into a local vector, so the writer is set back to nullptr before the
    // test ends.
    VyClientClassFactory::setSystemLogWriter([&](const std::string& text) { systemLog.push_back(text); });
    EXPECT_NO_THROW(client->CreateObject(config, true));
    // At 0664 the file is group-writable, which the check in force refuses: every read throws
    // IGatewayConfig::Exception.
    ASSERT_EQ(::chmod(path.c_str(), 0664), 0);
    EXPECT_THROW(client->CreateObject(config, true), IGatewayConfig::Exception);
    EXPECT_THROW(client->CreateObject(config, true), IGatewayConfig::Exception);
    // Two refused reads produce a single system-log line, so the refusal is reported once and not
    // once per call.
    ASSERT_EQ(systemLog.size(), 1u);
    EXPECT_NE(systemLog[0].find("not reading the shared configuration " + path), std::string::npos) << systemLog[0];
    ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
    EXPECT_NO_THROW(client->CreateObject(config, true));
    VyClientClassFactory::setSystemLogWriter(nullptr);

    // The default check: root owns the file. Files made by an unprivileged test user fail it.
    VyClientClassFactory::setTrustCheck(nullptr);
    // Only a non-root runner can observe this: the files it created belong to itself, not to root.
    if (::getuid() != 0)
        EXPECT_THROW(client->CreateObject(config, true), IGatewayConfig::Exception);
    // With the file renamed away, the read still throws. The stat that follows shows the attempt
    // left no new file behind.
    ASSERT_EQ(::rename(path.c_str(), (path + ".away").c_str()), 0);
    EXPECT_THROW(client->CreateObject(config, true), IGatewayConfig::Exception);
    struct stat st {};
    EXPECT_NE(::stat(path.c_str(), &st), 0) << "the application never creates the file";
    // The file goes back under its name so later tests find the shared configuration in place.
    ASSERT_EQ(::rename((path + ".away").c_str(), path.c_str()), 0);
}

} // namespace
