// labels: asan tsan
// Configuration store over the shared plist, against a temporary VELMORA_ROOT.
#include "utils/linux/gateway_config.h"

#include <gtest/gtest.h>
#include <plist/plist.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "utils/linux/locations.h"
#include "utils/linux/plist_reader.h"
#include "tests/support/log_capture.h"

namespace fs = std::filesystem;

namespace {

// Tests GatewayConfig and the shared PlistReader, each test in a fresh temporary folder named
// through the root environment variable that Locations::configPlistPath reads. readText and
// loadPlist read the file back on their own, the second through libplist. keyError turns a lookup
// into either the exception text or "found: " plus the value. writeFixture writes a dictionary of
// strings, a number, a boolean and nested dictionaries, as XML or binary. Several tests
// reconstruct a root GatewayConfig to reload the shared reader and see what actually reached the
// file.
std::string readText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    // A missing or unreadable file inserts no characters, so the result is an empty string.
    ss << in.rdbuf();
    return ss.str();
}

// The file as libplist reads it; null when it is not a plist.
plist_t loadPlist(const std::string& path) {
    const std::string data = readText(path);
    plist_t root = nullptr;
    // Empty content never reaches libplist, so an empty or missing file gives null.
    if (!data.empty()) {
        plist_from_memory(data.data(), static_cast<uint32_t>(data.size()), &root);
    }
    return root;
}

std::string keyError(IGatewayConfig& config, const char* key) {
    std::string out;
    try {
        // Both an absent key and one whose value is not a string throw here, which keyError turns
        // into the message.
        config.getValue(key, out);
    } catch (const IGatewayConfig::Exception& e) {
        return e.what();
    }
    return "found: " + out;
}

class GatewayConfigTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/gateway_config_test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        // Overwrite is set to 1 so each test replaces the previous root. The config path is read
        // only after the variable is set.
        setenv("VELMORA_ROOT", root_.c_str(), 1);
        path_ = Locations::configPlistPath();
    }
    void TearDown() override {
        std::error_code ec;
        // Tests change modes, so owner permissions are added back on the root and everything below
        // it before removal. Errors are gathered in ec and ignored.
        fs::permissions(root_, fs::perms::owner_all, fs::perm_options::add, ec);
        for (auto& entry : fs::recursive_directory_iterator(root_, ec)) {
            fs::permissions(entry.path(), fs::perms::owner_all, fs::perm_options::add, ec);
        }
        fs::remove_all(root_, ec);
        unsetenv("VELMORA_ROOT");
    }

    // Writes the fixture: text, number, boolean, nested dictionaries; binary when asked.
    void writeFixture(bool binary) {
        fs::create_directories(fs::path(path_).parent_path());
        plist_t root = plist_new_dict();
        plist_dict_set_item(root, "listeningPort", plist_new_string("5000"));
        plist_dict_set_item(root, "LogLevel", plist_new_string("debug"));
        plist_dict_set_item(root, "number", plist_new_uint(7));
        plist_dict_set_item(root, "flag", plist_new_bool(1));
        plist_t def = plist_new_dict();
        plist_dict_set_item(def, "email", plist_new_string("a@b.example"));
        plist_dict_set_item(def, "systemId", plist_new_uint(3));
        plist_t networks = plist_new_dict();
        plist_dict_set_item(networks, "default", def);
        plist_dict_set_item(root, "Networks", networks);
        char* data = nullptr;
        uint32_t length = 0;
        if (binary) {
            // Each buffer is freed with the libplist free function that matches its format.
            plist_to_bin(root, &data, &length);
        } else {
            plist_to_xml(root, &data, &length);
        }
        std::ofstream(path_, std::ios::binary).write(data, length);
        if (binary) {
            plist_to_bin_free(data);
        } else {
            plist_to_xml_free(data);
        }
        plist_free(root);
    }

    std::string root_;
    std::string path_;
};

}  // namespace

TEST_F(GatewayConfigTest, MissingFileIsCreatedWithTheDefaultPort) {
    ASSERT_FALSE(fs::exists(path_));
    auto capture = LogCapture::install(LL_TRACE);
    capture->clear();
    // With no file present, constructing the root configuration creates the folder and an XML file
    // holding only the default listeningPort.
    GatewayConfig config(IGatewayConfig::CONFIG_MODE_3);
    const std::string folder = fs::path(path_).parent_path().string();
    EXPECT_EQ(capture->texts("plist_reader"),
              (std::vector<std::string>{"created parent folder" + folder, "created " + path_}));
    std::string port;
    config.getValue("listeningPort", port);
    EXPECT_EQ(port, "47111");
    EXPECT_EQ(config.getConfigMode(), 3);

    plist_t onDisk = loadPlist(path_);
    ASSERT_NE(onDisk, nullptr);
    EXPECT_EQ(plist_get_node_type(onDisk), PLIST_DICT);
    // The new dictionary has exactly one entry, the default port.
    EXPECT_EQ(plist_dict_get_size(onDisk), 1u);
    plist_free(onDisk);
    EXPECT_NE(readText(path_).find("<?xml"), std::string::npos);

    struct stat st {};
    ASSERT_EQ(stat(path_.c_str(), &st), 0);
    // Only the permission bits are compared: 0644 for the file and 0755 for the folder.
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    ASSERT_EQ(stat(fs::path(path_).parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
}

TEST_F(GatewayConfigTest, ReadsXmlAndBinaryFilesAndRefusesWhatIsNotText) {
    for (bool binary : {false, true}) {
        SCOPED_TRACE(binary ? "binary" : "xml");
        writeFixture(binary);
        GatewayConfig config(IGatewayConfig::CONFIG_MODE_1);
        std::string value;
        config.getValue("LogLevel", value);
        EXPECT_EQ(value, "debug");
        config.getValue("Networks.default.email", value);
        EXPECT_EQ(value, "a@b.example");
        // Only string values at a dotted path are returned. Numbers, booleans, dictionaries, paths
        // through missing or non-dictionary nodes, and the empty key all report "Key not found".
        for (const char* key : {"absent", "number", "flag", "Networks", "Networks.default",
                                "Networks.default.systemId", "Networks.none.email", "LogLevel.x", ""}) {
            SCOPED_TRACE(key);
            EXPECT_EQ(keyError(config, key), "Key not found");
        }
        // A null key is reported the same way.
        EXPECT_EQ(keyError(config, nullptr), "Key not found");
    }
}

TEST_F(GatewayConfigTest, SubKeyViewsReadNestedDictionaries) {
    writeFixture(false);
    GatewayConfig config(IGatewayConfig::CONFIG_MODE_3);
    std::shared_ptr<IGatewayConfig> networks;
    // Each openSubkey joins its name to the parent prefix with a dot, so default under Networks
    // has the prefix Networks.default.
    config.openSubkey("Networks", networks);
    std::shared_ptr<IGatewayConfig> def;
    networks->openSubkey("default", def);
    EXPECT_EQ(static_cast<GatewayConfig*>(def.get())->getPrefix(), "Networks.default");
    std::string email;
    def->getValue("email", email);
    EXPECT_EQ(email, "a@b.example");
    EXPECT_EQ(keyError(*def, "password"), "Key not found");

    try {
        // A null sub-key name throws from the constructor.
        GatewayConfig bad(config, nullptr);
        FAIL() << "expected an exception";
    } catch (const IGatewayConfig::Exception& e) {
        EXPECT_STREQ(e.what(), "Must provide sub key name");
    }
    std::shared_ptr<IGatewayConfig> unchanged = networks;
    // A failed openSubkey leaves the caller's shared_ptr as it was.
    EXPECT_THROW(config.openSubkey(nullptr, unchanged), IGatewayConfig::Exception);
    EXPECT_EQ(unchanged, networks);
}

TEST_F(GatewayConfigTest, DottedKeyIsWrittenAsOneTopLevelEntry) {
    GatewayConfig config(IGatewayConfig::CONFIG_MODE_3);
    // setValue stores "a.b" as one literal top-level key, while getValue follows dots through
    // nested dictionaries, so the value just written is not found.
    config.setValue("a.b", "v");
    EXPECT_EQ(keyError(config, "a.b"), "Key not found");

    // A sub-key view writes its composed key the same way.
    GatewayConfig sub(config, "Networks");
    // The view writes the composed key Networks.email at top level, but reads it through a nested
    // Networks dictionary that does not exist.
    sub.setValue("email", "x@y");
    EXPECT_EQ(keyError(sub, "email"), "Key not found");

    plist_t onDisk = loadPlist(path_);
    ASSERT_NE(onDisk, nullptr);
    plist_t entry = plist_dict_get_item(onDisk, "a.b");
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(plist_get_node_type(entry), PLIST_STRING);
    EXPECT_NE(plist_dict_get_item(onDisk, "Networks.email"), nullptr);
    EXPECT_EQ(plist_dict_get_item(onDisk, "a"), nullptr);
    plist_free(onDisk);
}

TEST_F(GatewayConfigTest, WritesAndDeletesReachTheFileAtomically) {
    GatewayConfig config(IGatewayConfig::CONFIG_MODE_3);
    // Each write and delete is saved at once. The second root construction reloads the file and
    // sees the new port and no LogLevel.
    config.setValue("LogLevel", "info");
    config.setValue("listeningPort", "47112");
    config.deleteValue("LogLevel");
    // Deleting a key that was never stored raises nothing.
    config.deleteValue("never-there");

    GatewayConfig reloaded(IGatewayConfig::CONFIG_MODE_3);
    std::string port;
    reloaded.getValue("listeningPort", port);
    EXPECT_EQ(port, "47112");
    EXPECT_EQ(keyError(reloaded, "LogLevel"), "Key not found");

    // Only the file itself is left in the folder: no temporary files.
    std::vector<std::string> names;
    // The folder holds only the plist, with no temporary file left beside it, and the replaced
    // file keeps mode 0644.
    for (auto& entry : fs::directory_iterator(fs::path(path_).parent_path())) {
        names.push_back(entry.path().filename().string());
    }
    EXPECT_EQ(names, (std::vector<std::string>{"com.velmora.config.plist"}));
    struct stat st {};
    ASSERT_EQ(stat(path_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
}

TEST_F(GatewayConfigTest, ValueThatIsNotUtf8IsRefused) {
    GatewayConfig config(IGatewayConfig::CONFIG_MODE_3);
    // None of these is valid UTF-8. Such text is refused both as a value and as a key.
    for (const char* bad : {"\xff", "a\xc3", "\xed\xa0\x80", "\xc0\xaf"}) {
        EXPECT_THROW(config.setValue("LogLevel", bad), PlistReaderException);
        EXPECT_THROW(config.setValue(bad, "x"), PlistReaderException);
    }
    // A null key is refused by setValue with the same exception.
    EXPECT_THROW(config.setValue(nullptr, "x"), PlistReaderException);
    // A valid multi-byte sequence is stored and reads back unchanged after reload.
    config.setValue("LogLevel", "d\xc3\xa9" "bug");
    GatewayConfig reloaded(IGatewayConfig::CONFIG_MODE_3);
    std::string level;
    reloaded.getValue("LogLevel", level);
    EXPECT_EQ(level, "d\xc3\xa9" "bug");
}

TEST_F(GatewayConfigTest, UnwritableFileKeepsChangesInMemoryOnly) {
    if (geteuid() == 0) {
        GTEST_SKIP() << "root writes through file permissions";
    }
    GatewayConfig config(IGatewayConfig::CONFIG_MODE_3);
    const std::string before = readText(path_);
    // The file is made read-only after loading, so its contents stay in memory while saving fails.
    ASSERT_EQ(chmod(path_.c_str(), 0444), 0);

    // The shared reader returns false when the save fails, yet it keeps the value in memory, as
    // the read below shows.
    EXPECT_FALSE(PlistReader::sharedReader().setValueForKey("info", "LogLevel"));
    config.setValue("LogLevel", "debug");  // not reported
    std::string level;
    config.getValue("LogLevel", level);
    EXPECT_EQ(level, "debug");
    EXPECT_EQ(readText(path_), before);

    // The next root construction reloads the file and drops what never reached it.
    GatewayConfig reloaded(IGatewayConfig::CONFIG_MODE_3);
    EXPECT_EQ(keyError(reloaded, "LogLevel"), "Key not found");
}

TEST_F(GatewayConfigTest, FolderThatCannotBeCreatedLeavesTheDefaultInMemory) {
    // The configuration folder would lie below a regular file: nothing can be created there,
    // whoever runs the test.
    std::ofstream(root_ + "/etc") << "not a folder";
    auto capture = LogCapture::install(LL_TRACE);
    capture->clear();
    GatewayConfig config(IGatewayConfig::CONFIG_MODE_3);
    EXPECT_FALSE(fs::exists(path_));
    std::string port;
    config.getValue("listeningPort", port);
    EXPECT_EQ(port, "47111");
    // The folder could not be created, so saving fails, but the in-memory contents still take the
    // value.
    EXPECT_FALSE(PlistReader::sharedReader().setValueForKey("info", "LogLevel"));
    std::string level;
    config.getValue("LogLevel", level);
    EXPECT_EQ(level, "info");

    const std::string folder = fs::path(path_).parent_path().string();
    const std::vector<std::string> lines = capture->texts("plist_reader");
    auto logged = [&](const std::string& text) {
        return std::find(lines.begin(), lines.end(), text) != lines.end();
    };
    // The reader logs each failed step: the folder, the file, and the writability check.
    EXPECT_TRUE(logged("failed to create parent folder at " + folder));
    EXPECT_TRUE(logged("failed to create file at " + path_));
    EXPECT_TRUE(logged("fiePath is not writable: " + path_));
    // gateway_config logs only the path line.
    EXPECT_EQ(capture->texts("gateway_config"), std::vector<std::string>{"GatewayConfig: plistPath: " + path_});

    // The next root construction starts again from the default: the unsaved value is gone.
    GatewayConfig again(IGatewayConfig::CONFIG_MODE_3);
    EXPECT_EQ(keyError(again, "LogLevel"), "Key not found");
    again.getValue("listeningPort", port);
    EXPECT_EQ(port, "47111");
}

TEST_F(GatewayConfigTest, FileThatIsNotADictionaryServesNothingAndIsLeftAlone) {
    struct Case {
        const char* name;
        std::string content;
    };
    const std::vector<Case> cases = {
        {"text", "listeningPort = 1"},
        {"empty", ""},
        {"array", "<?xml version=\"1.0\"?><plist version=\"1.0\"><array><string>x</string></array></plist>"},
        {"truncated", "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>listeningPort</key><string>1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::create_directories(fs::path(path_).parent_path());
        // The file is truncated on each pass so that one case's content never carries into the
        // next.
        std::ofstream(path_, std::ios::binary | std::ios::trunc) << c.content;
        GatewayConfig config(IGatewayConfig::CONFIG_MODE_3);
        // None of these parses to a dictionary. The reader then holds no contents, serves no key,
        // refuses writes and deletes, and leaves the file byte for byte as it was.
        EXPECT_FALSE(PlistReader::sharedReader().hasContents());
        EXPECT_EQ(keyError(config, "listeningPort"), "Key not found");
        EXPECT_FALSE(PlistReader::sharedReader().setValueForKey("info", "LogLevel"));
        EXPECT_FALSE(PlistReader::sharedReader().deleteValue("listeningPort"));
        EXPECT_EQ(readText(path_), c.content);
    }
}

TEST_F(GatewayConfigTest, ToJsonFillsTheKnownKeysThatAreStored) {
    writeFixture(false);
    GatewayConfig config(IGatewayConfig::CONFIG_MODE_3);
    T::JsonWrapper j;
    config.toJson(j);
    EXPECT_TRUE(j["Environment"].isNull());
    EXPECT_TRUE(j["HeadlessModeEnabled"].isNull());
    EXPECT_EQ(j["Networks"]["default"]["email"].asString(), "a@b.example");
    EXPECT_TRUE(j["Networks"]["default"]["password"].isNull());
    EXPECT_TRUE(j["Networks"]["default"]["systemId"].isNull());  // a number, not text
    // The default network object always has five entries. Entries without a stored string, such as
    // the numeric systemId, are null.
    EXPECT_EQ(j["Networks"]["default"].size(), 5u);
}

TEST_F(GatewayConfigTest, TrustedFileMustBeRootOwnedAndNotWritableByOthers) {
    GatewayConfig config(IGatewayConfig::CONFIG_MODE_3);
    const bool root = geteuid() == 0;
    struct Case {
        mode_t mode;
        bool trusted;
    };
    // The file is owned by whoever runs the test, so 0644 and 0600 pass only when that is root. A
    // group or other write bit fails either way.
    for (const Case& c : std::vector<Case>{{0644, root}, {0600, root}, {0664, false}, {0646, false}}) {
        SCOPED_TRACE(c.mode);
        ASSERT_EQ(chmod(path_.c_str(), c.mode), 0);
        EXPECT_EQ(PlistReader::isTrustedFile(path_), c.trusted);
    }
    // A missing path and a folder both give false.
    EXPECT_FALSE(PlistReader::isTrustedFile(root_ + "/missing"));
    EXPECT_FALSE(PlistReader::isTrustedFile(fs::path(path_).parent_path().string()));
}

TEST_F(GatewayConfigTest, ConcurrentReadsWritesAndReloadsStayConsistent) {
    GatewayConfig config(IGatewayConfig::CONFIG_MODE_3);
    std::atomic<bool> failed{false};
    std::vector<std::thread> threads;
    // Thread 0 keeps reconstructing the root configuration, which reloads the shared reader.
    // Thread 1 alternates LogLevel. Threads 2 and 3 read listeningPort, which must never be
    // missing or differ from the default during reloads.
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i) {
                if (t == 0) {
                    GatewayConfig reload(IGatewayConfig::CONFIG_MODE_3);
                } else if (t == 1) {
                    config.setValue("LogLevel", i % 2 ? "info" : "debug");
                } else {
                    std::string port;
                    try {
                        config.getValue("listeningPort", port);
                    } catch (const IGatewayConfig::Exception&) {
                        failed = true;
                    }
                    if (port != "47111") {
                        failed = true;
                    }
                }
            }
        });
    }
    for (auto& th : threads) {
        th.join();
    }
    EXPECT_FALSE(failed.load());
}
