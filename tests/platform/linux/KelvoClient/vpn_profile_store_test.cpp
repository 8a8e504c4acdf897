// labels: app
// The profile file: missing, saved and read back, damaged or not writable (an error and the old
// file left as it was), entries this version cannot read kept on rewrite.
#include "vpn_profile_store.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <fstream>

#include "tests/support/file_text.h"
#include "tests/support/temp_dir.h"

namespace {

// A missing profiles value means the load failed. An empty vector means there was no file.
struct Loaded {
    std::optional<std::vector<TunnelProfile>> profiles;
    std::optional<PlatformError> error;
};

// called checks that the completion ran before loadAll returned.
Loaded loadAll(VPNProfileStore& store) {
    Loaded out;
    bool called = false;
    store.loadAll([&](auto profiles, auto error) {
        out.profiles = std::move(profiles);
        out.error = std::move(error);
        called = true;
    });
    EXPECT_TRUE(called);
    return out;
}

// Returns nullopt when the save succeeded. The profile is passed by reference so the identifier
// assigned by the store is visible afterwards.
std::optional<PlatformError> save(VPNProfileStore& store, TunnelProfile& profile) {
    std::optional<PlatformError> result;
    store.save(profile, [&](auto error) { result = std::move(error); });
    return result;
}

// Matches the fixed properties the service uses. The identifier stays unset until a save assigns
// one.
TunnelProfile sample(const std::string& provider) {
    TunnelProfile p;
    p.localizedDescription = "Velmora Skyvane Exchange";
    p.enabled = true;
    TunnelProviderProtocol proto;
    proto.providerBundleIdentifier = provider;
    proto.serverAddress = "Kelvo Network";
    proto.excludeLocalNetworks = true;
    proto.enforceRoutes = true;
    p.protocolConfiguration = proto;
    return p;
}

// Binary mode writes the damaged bytes exactly as given.
void writeFile(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

}  // namespace

// A missing file loads as an empty list without an error. Saves create the file with mode 0600 and
// keep the saving order. Saving the same identifier again replaces its entry. Removing the same
// profile twice fails the second time with kConfigurationUnknown.
TEST(VPNProfileStore, MissingFileIsAnEmptyListAndSavedProfilesReadBack) {
    TempDir dir;
    VPNProfileStore store(dir / "config/vpn-profiles.json");
    Loaded none = loadAll(store);
    ASSERT_TRUE(none.profiles);
    EXPECT_TRUE(none.profiles->empty());
    EXPECT_FALSE(none.error);

    TunnelProfile ours = sample("com.velmora.skyvane.agent.extension");
    TunnelProfile foreign = sample("org.example.other");
    ASSERT_FALSE(save(store, ours));
    ASSERT_FALSE(save(store, foreign));
    EXPECT_FALSE(ours.identifier.empty());
    EXPECT_NE(ours.identifier, foreign.identifier);
    struct stat st {};
    ASSERT_EQ(::stat(store.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    Loaded two = loadAll(store);
    ASSERT_TRUE(two.profiles);
    ASSERT_EQ(two.profiles->size(), 2u);
    const TunnelProfile& first = two.profiles->front();
    EXPECT_EQ(first.identifier, ours.identifier);
    EXPECT_EQ(first.localizedDescription, "Velmora Skyvane Exchange");
    EXPECT_TRUE(first.enabled);
    EXPECT_FALSE(first.onDemandEnabled);
    ASSERT_TRUE(first.protocolConfiguration);
    EXPECT_EQ(first.protocolConfiguration->providerBundleIdentifier, std::optional<std::string>("com.velmora.skyvane.agent.extension"));
    EXPECT_EQ(first.protocolConfiguration->serverAddress, "Kelvo Network");
    EXPECT_TRUE(first.protocolConfiguration->excludeLocalNetworks);
    EXPECT_TRUE(first.protocolConfiguration->enforceRoutes);
    EXPECT_FALSE(first.protocolConfiguration->includeAllNetworks);
    EXPECT_FALSE(first.protocolConfiguration->disconnectOnSleep);

    // Saving again replaces, removing takes one away, an unknown profile is an error.
    ours.enabled = false;
    ASSERT_FALSE(save(store, ours));
    // Starts from a set error, so a successful removal visibly clears it.
    std::optional<PlatformError> removed = PlatformError{};
    store.remove(foreign, [&](auto error) { removed = error; });
    EXPECT_FALSE(removed);
    store.remove(foreign, [&](auto error) { removed = error; });
    ASSERT_TRUE(removed);
    EXPECT_EQ(removed->code, VPNProfileStore::kConfigurationUnknown);
    Loaded one = loadAll(store);
    ASSERT_EQ(one.profiles->size(), 1u);
    EXPECT_FALSE(one.profiles->front().enabled);
}

// For each damaged content, loading fails with an error in the NEVPNErrorDomain domain. A save
// then fails too, and the file keeps its damaged bytes unchanged.
TEST(VPNProfileStore, DamagedFileIsAnErrorAndIsNeverOverwritten) {
    TempDir dir;
    VPNProfileStore store(dir / "vpn-profiles.json");
    for (const std::string& damaged : {std::string("{\"profiles\": [ {"), std::string("[1,2]"), std::string("\x01\xff")}) {
        SCOPED_TRACE(damaged);
        writeFile(store.path(), damaged);
        Loaded loaded = loadAll(store);
        EXPECT_FALSE(loaded.profiles);
        ASSERT_TRUE(loaded.error);
        EXPECT_EQ(loaded.error->domain, "NEVPNErrorDomain");
        TunnelProfile p = sample("com.velmora.skyvane.agent.extension");
        EXPECT_TRUE(save(store, p));
        EXPECT_EQ(readFileText(store.path()), damaged);
    }
}

// A 16-byte file-size limit makes the second save fail. SIGXFSZ is ignored so that the write
// returns an error instead of ending the process. Both the limit and the handler are restored
// before any assertion can leave the test. The save must fail with kConfigurationReadWriteFailed
// and leave the first file intact.
TEST(VPNProfileStore, FailedWriteKeepsTheOldFile) {
    TempDir dir;
    VPNProfileStore store(dir / "vpn-profiles.json");
    TunnelProfile p = sample("com.velmora.skyvane.agent.extension");
    ASSERT_FALSE(save(store, p));
    const std::string before = readFileText(store.path());

    // A file-size limit makes the write fail for root too.
    struct rlimit old {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    auto oldHandler = ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit tiny = old;
    tiny.rlim_cur = 16;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tiny), 0);
    TunnelProfile second = sample("org.example.other");
    std::optional<PlatformError> error = save(store, second);
    ::setrlimit(RLIMIT_FSIZE, &old);
    ::signal(SIGXFSZ, oldHandler);

    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, VPNProfileStore::kConfigurationReadWriteFailed);
    EXPECT_EQ(readFileText(store.path()), before);
    EXPECT_EQ(loadAll(store).profiles->size(), 1u);
}

// The entry 42 is not an object and is skipped. The entry of type "other" loads, but without a
// protocolConfiguration. Both are kept when the file is rewritten: "42" is still in the text, and
// a reload gives two profiles, that entry plus the new one.
TEST(VPNProfileStore, UnreadableEntriesAreSkippedButKept) {
    TempDir dir;
    VPNProfileStore store(dir / "vpn-profiles.json");
    writeFile(store.path(), R"({"profiles": [42, {"identifier": "a", "protocolConfiguration": {"type": "other"}}]})");
    Loaded loaded = loadAll(store);
    ASSERT_TRUE(loaded.profiles);
    ASSERT_EQ(loaded.profiles->size(), 1u);
    EXPECT_FALSE(loaded.profiles->front().protocolConfiguration);  // not a tunnel-provider protocol
    TunnelProfile p = sample("com.velmora.skyvane.agent.extension");
    ASSERT_FALSE(save(store, p));
    EXPECT_NE(readFileText(store.path()).find("42"), std::string::npos);
    EXPECT_EQ(loadAll(store).profiles->size(), 2u);
}
