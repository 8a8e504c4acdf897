// Agent configuration record and its recovery store.
// labels: asan
#include "kelvo_config/kelvo_config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <fstream>

#include "tests/support/file_text.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace {

// Binary mode and truncation write exactly the given bytes over any older content, including NULs
// and a missing final newline.
void writeText(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// Each test captures every log level, and gets a fresh temporary folder with the store path inside
// it.
class KelvoConfigTest : public ::testing::Test {
protected:
    void SetUp() override {
        capture = LogCapture::install(LL_TRACE);
        capture->clear();
        ASSERT_FALSE(dir.path.empty());
        store = dir / "kelvo-store.txt";
    }
    // Keeps only KelvoConfig's error lines, so tests can compare the exact list of reported
    // problems.
    std::vector<std::string> errors() {
        std::vector<std::string> out;
        for (const auto& l : capture->lines())
            if (l.module == "KelvoConfig" && l.level == LL_ERROR) out.push_back(l.text);
        return out;
    }

    std::shared_ptr<LogCapture> capture;
    TempDir dir;
    std::string store;
};

// isComplete stays false with kvsg_ip and kelvo_token set, and becomes true once public_key is
// also set.
TEST_F(KelvoConfigTest, DefaultsAndCompleteness) {
    KelvoConfig c;
    EXPECT_EQ(c.kvsg_ip, "");
    EXPECT_EQ(c.kvsg_port, 4500);
    EXPECT_EQ(c.ipc_port, 47111);
    EXPECT_EQ(c.mtu, 1500);
    EXPECT_EQ(c.tunnel_ip, "172.86.175.254");
    EXPECT_TRUE(c.full_tunnel);
    EXPECT_FALSE(c.exclude_private_networks);
    EXPECT_TRUE(c.kelvo_token.empty() && c.public_key.empty() && c.log_level.empty() && c.auth_host.empty());
    EXPECT_FALSE(c.isComplete());
    c.kvsg_ip = "10.1.2.3";
    c.kelvo_token = "t";
    EXPECT_FALSE(c.isComplete());
    c.public_key = "k";
    EXPECT_TRUE(c.isComplete());
}

// Equality ignores mtu, auth_host, kelvo_token, public_key and log_level, but each of the six
// fields changed below breaks it on its own.
TEST_F(KelvoConfigTest, EqualityIgnoresMtuHostTokenKeyAndLogLevel) {
    KelvoConfig a, b;
    b.mtu = 9000;
    b.auth_host = "auth.example";
    b.kelvo_token = "secret";
    b.public_key = "pem";
    b.log_level = "debug";
    EXPECT_TRUE(a == b);
    const std::vector<std::function<void(KelvoConfig&)>> changes = {
        [](KelvoConfig& c) { c.kvsg_port = 1; },       [](KelvoConfig& c) { c.ipc_port = 1; },
        [](KelvoConfig& c) { c.full_tunnel = false; }, [](KelvoConfig& c) { c.exclude_private_networks = true; },
        [](KelvoConfig& c) { c.kvsg_ip = "1.2.3.4"; }, [](KelvoConfig& c) { c.tunnel_ip = "10.0.0.1"; },
    };
    // Each change starts from a default record, so exactly one field differs from a.
    for (size_t i = 0; i < changes.size(); ++i) {
        KelvoConfig c;
        changes[i](c);
        EXPECT_FALSE(a == c) << "change " << i;
    }
}

TEST_F(KelvoConfigTest, DefaultRecordRoundTripsExactly) {
    KelvoConfig c;
    ASSERT_TRUE(c.saveRecoveryData(store.c_str()));
    // The store has three newline-ended lines: tunnel address, gateway address (empty by default)
    // and port.
    EXPECT_EQ(readFileText(store), "172.86.175.254\n\n4500\n");
    KelvoConfig loaded;
    EXPECT_TRUE(loaded.loadRecoveryData(store.c_str()));
    EXPECT_TRUE(loaded == KelvoConfig());
    EXPECT_TRUE(errors().empty());
}

TEST_F(KelvoConfigTest, SavesOnlyAddressesAndPortNeverSecrets) {
    KelvoConfig c;
    c.tunnel_ip = "10.9.8.7";
    c.kvsg_ip = "192.0.2.10";
    c.kvsg_port = 4501;
    c.kelvo_token = "TOKEN-SECRET";
    c.public_key = "-----BEGIN PUBLIC KEY-----";
    ASSERT_TRUE(c.saveRecoveryData(store.c_str()));
    EXPECT_EQ(readFileText(store), "10.9.8.7\n192.0.2.10\n4501\n");
    struct stat st {};
    ASSERT_EQ(::stat(store.c_str(), &st), 0);
    // The store is written with mode 0644, and neither the token nor the key ever reaches it.
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    // No temporary file is left beside the store.
    size_t files = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir.path)) (void)e, ++files;
    EXPECT_EQ(files, 1u);

    KelvoConfig loaded;
    EXPECT_TRUE(loaded.loadRecoveryData(store.c_str()));
    EXPECT_EQ(loaded.tunnel_ip, "10.9.8.7");
    EXPECT_EQ(loaded.kvsg_ip, "192.0.2.10");
    EXPECT_EQ(loaded.kvsg_port, 4501);
    EXPECT_TRUE(loaded.kelvo_token.empty());
}

TEST_F(KelvoConfigTest, GatewayWithPrefixSurvivesARestart) {
    KelvoConfig c;
    c.kvsg_ip = "10.1.2.0/24";
    c.tunnel_ip = "10.9.8.0/31";
    ASSERT_TRUE(c.saveRecoveryData(store.c_str()));
    // Prefixes are stored and loaded back as written.
    EXPECT_EQ(readFileText(store), "10.9.8.0/31\n10.1.2.0/24\n4500\n");
    KelvoConfig loaded;
    EXPECT_TRUE(loaded.loadRecoveryData(store.c_str()));
    EXPECT_EQ(loaded.kvsg_ip, "10.1.2.0/24");
    EXPECT_EQ(loaded.tunnel_ip, "10.9.8.0/31");
    EXPECT_TRUE(errors().empty());
}

// A null path uses the store name relative to the working folder. The test moves into the
// temporary folder, so the file read at the end is the fixture's store path.
TEST_F(KelvoConfigTest, NullPathUsesTheStoreNameInTheCurrentFolder) {
    char old[4096];
    ASSERT_NE(::getcwd(old, sizeof(old)), nullptr);
    ASSERT_EQ(::chdir(dir.path.c_str()), 0);
    KelvoConfig c;
    c.kvsg_ip = "198.51.100.1";
    bool saved = c.saveRecoveryData(nullptr);
    KelvoConfig loaded;
    bool loadedOk = loaded.loadRecoveryData(nullptr);
    // The old folder is restored before any expectation runs, so a failure cannot leave later
    // tests in the temporary folder.
    ASSERT_EQ(::chdir(old), 0);
    EXPECT_TRUE(saved);
    EXPECT_TRUE(loadedOk);
    EXPECT_EQ(loaded.kvsg_ip, "198.51.100.1");
    EXPECT_EQ(readFileText(store), "172.86.175.254\n198.51.100.1\n4500\n");
}

TEST_F(KelvoConfigTest, SaveOverwritesAnOlderStore) {
    // The older store has a fourth line, and the save must leave no trace of it.
    writeText(store, "1.1.1.1\n2.2.2.2\n1\nextra\n");
    KelvoConfig c;
    ASSERT_TRUE(c.saveRecoveryData(store.c_str()));
    EXPECT_EQ(readFileText(store), "172.86.175.254\n\n4500\n");
}

TEST_F(KelvoConfigTest, UnwritableFolderIsReportedAndLeavesNothing) {
    const std::string missing = dir / "no-such-folder/kelvo-store.txt";
    KelvoConfig c;
    // A missing folder makes the save return false with exactly one error, and nothing is created.
    EXPECT_FALSE(c.saveRecoveryData(missing.c_str()));
    EXPECT_EQ(errors(), std::vector<std::string>{"failed to open the store for writing"});
}

TEST_F(KelvoConfigTest, MissingStoreKeepsTheRecord) {
    KelvoConfig c;
    c.kvsg_ip = "203.0.113.5";
    // When the store cannot be opened, the load returns false and the record keeps its values.
    EXPECT_FALSE(c.loadRecoveryData(store.c_str()));
    EXPECT_EQ(c.kvsg_ip, "203.0.113.5");
    EXPECT_EQ(errors(), std::vector<std::string>{"failed to open the store for reading"});
}

// One stored text with the expected return value, resulting fields and exact error list. name
// becomes the test's suffix.
struct LoadCase {
    const char* name;
    std::string text;
    bool result;
    std::string tunnelIp;
    std::string kvsgIp;
    uint16_t port;
    std::vector<std::string> errors;
};

class KelvoConfigLoadTest : public KelvoConfigTest, public ::testing::WithParamInterface<LoadCase> {};

TEST_P(KelvoConfigLoadTest, AppliesWhatItCanAndReportsTheRest) {
    const LoadCase& tc = GetParam();
    writeText(store, tc.text);
    KelvoConfig c;
    // Port 7000 and this gateway are not defaults, so each case shows whether the load kept a
    // field, replaced it, or reset it. For example, TwoLines keeps port 7000, while PortNotANumber
    // resets it to 4500.
    c.kvsg_ip = "203.0.113.9";  // a value the load may keep
    c.kvsg_port = 7000;
    EXPECT_EQ(c.loadRecoveryData(store.c_str()), tc.result);
    EXPECT_EQ(c.tunnel_ip, tc.tunnelIp);
    EXPECT_EQ(c.kvsg_ip, tc.kvsgIp);
    EXPECT_EQ(c.kvsg_port, tc.port);
    EXPECT_EQ(errors(), tc.errors);
}

// Each message names the fallback the load applies to that bad field.
const char* kBadPort = "bad gateway port in the store; using 4500";
const char* kBadTunnel = "bad tunnel address in the store; using 172.86.175.254";
const char* kBadGateway = "bad gateway address in the store; leaving it empty";

// Short stores apply the lines that were read and leave the rest untouched; for example, Empty
// keeps the seeded gateway. Ports 0..65535 pass, while 65536, a sign, a space or an empty line
// fall back to 4500. BinaryGarbage has six bytes: its first line is a bad tunnel, its second line
// is empty (a valid empty gateway), and its third line is an empty port, so only two errors are
// expected.
INSTANTIATE_TEST_SUITE_P(
    Stores, KelvoConfigLoadTest,
    ::testing::Values(
        LoadCase{"Complete", "10.0.0.2\n192.0.2.1\n4500\n", true, "10.0.0.2", "192.0.2.1", 4500, {}},
        LoadCase{"LastLineWithoutFeed", "10.0.0.2\n192.0.2.1\n65535", true, "10.0.0.2", "192.0.2.1", 65535, {}},
        LoadCase{"FourLinesIgnoresTheFourth", "10.0.0.2\n\n4600\nanything\n", true, "10.0.0.2", "", 4600, {}},
        LoadCase{"TwoLines", "10.0.0.2\n192.0.2.1\n", false, "10.0.0.2", "192.0.2.1", 7000,
                 {"not all data read (2)"}},
        LoadCase{"Empty", "", false, "172.86.175.254", "203.0.113.9", 7000, {"not all data read (0)"}},
        LoadCase{"PortNotANumber", "10.0.0.2\n192.0.2.1\nabc\n", false, "10.0.0.2", "192.0.2.1", 4500, {kBadPort}},
        LoadCase{"PortTooLarge", "10.0.0.2\n192.0.2.1\n65536\n", false, "10.0.0.2", "192.0.2.1", 4500, {kBadPort}},
        LoadCase{"PortHuge", "10.0.0.2\n192.0.2.1\n99999999999999999999\n", false, "10.0.0.2", "192.0.2.1", 4500,
                 {kBadPort}},
        LoadCase{"PortNegative", "10.0.0.2\n192.0.2.1\n-1\n", false, "10.0.0.2", "192.0.2.1", 4500, {kBadPort}},
        LoadCase{"PortEmpty", "10.0.0.2\n192.0.2.1\n\n", false, "10.0.0.2", "192.0.2.1", 4500, {kBadPort}},
        LoadCase{"PortWithSpace", "10.0.0.2\n192.0.2.1\n 4500\n", false, "10.0.0.2", "192.0.2.1", 4500, {kBadPort}},
        LoadCase{"AddressesWithPrefix", "10.0.0.0/31\n10.1.2.0/24\n4501\n", true, "10.0.0.0/31", "10.1.2.0/24",
                 4501, {}},
        LoadCase{"BadTunnelAddress", "not-an-ip\n192.0.2.1\n4501\n", false, "172.86.175.254", "192.0.2.1", 4501,
                 {kBadTunnel}},
        LoadCase{"BadGatewayAddress", "10.0.0.2\n300.1.1.1\n4501\n", false, "10.0.0.2", "", 4501, {kBadGateway}},
        LoadCase{"PrefixOutOfRange", "10.0.0.2/33\n192.0.2.1/\n4501\n", false, "172.86.175.254", "", 4501,
                 {kBadTunnel, kBadGateway}},
        LoadCase{"EverythingBad", "x\ny\nz\n", false, "172.86.175.254", "", 4500, {kBadTunnel, kBadGateway, kBadPort}},
        LoadCase{"BinaryGarbage", std::string("\x01\xff\0\n\n\n", 6), false, "172.86.175.254", "", 4500,
                 {kBadTunnel, kBadPort}}),
    [](const ::testing::TestParamInfo<LoadCase>& info) { return std::string(info.param.name); });

}  // namespace
