/*
 * Tests PlatformInformation's constructed values, the mode setters and their rejection of unknown
 * values, the service map with and without a query, UTC offset text, and timezone, locale and CPU
 * description taken from the environment or a file. ScopedEnv lets a test change environment
 * variables and undoes the changes when it leaves scope. Each PlatformInformation is built only
 * after the variables it should reflect are set.
 */
#include "utils/platform_information.h"

#include <gtest/gtest.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>

#include "utils/constants.h"
#include "utils/linux/platform_information_linux.h"

namespace {

// Sets environment variables for one test and restores them afterwards.
class ScopedEnv {
public:
    // Records whether the variable existed and its old value before changing it, and a null value
    // unsets the variable.
    void set(const char* name, const char* value) {
        const char* old = std::getenv(name);
        saved_.push_back({name, old != nullptr, old ? old : ""});
        if (value) {
            setenv(name, value, 1);
        } else {
            unsetenv(name);
        }
    }
    ~ScopedEnv() {
        // Restores newest first, so a variable set twice gets its original value back. tzset then
        // reloads timezone data for the restored TZ.
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            if (it->had) {
                setenv(it->name.c_str(), it->value.c_str(), 1);
            } else {
                unsetenv(it->name.c_str());
            }
        }
        tzset();
    }

private:
    struct Saved {
        std::string name;
        bool had;
        std::string value;
    };
    std::vector<Saved> saved_;
};

class AnsweringQuery : public IPlatformInformation::ServiceQuery {
public:
    // Answers _smb with true but no text and _daap with a text, and refuses everything else.
    bool query(const std::string& type, std::string& out) override {
        if (type == "_smb._tcp.") return true;
        if (type == "_daap._tcp.") {
            out = "library";
            return true;
        }
        return false;
    }
};

class WithServiceQuery : public Utils::PlatformInformation {
public:
    // Sets the query before calling queryServices(), so the service map is rebuilt from
    // AnsweringQuery.
    explicit WithServiceQuery(std::shared_ptr<IGatewayClassFactory>& f) : PlatformInformation(f) {
        serviceQuery = std::make_shared<AnsweringQuery>();
        queryServices();
    }
};

// Left null, and getClassFactory() hands it back as nullptr.
std::shared_ptr<IGatewayClassFactory> noFactory;

}  // namespace

TEST(PlatformInformation, ConstructedValues) {
    Utils::PlatformInformation info(noFactory);
    EXPECT_EQ(info.getRoutingMode(), "GATEWAY");
    EXPECT_EQ(info.getUserMode(), "HEAD");
    EXPECT_EQ(info.getOS(), getCommonString(CS_OS_NAME));
    EXPECT_EQ(info.getPackageName(), "MACOS_PKG_64");
    EXPECT_EQ(info.getDevice(), "");
    EXPECT_EQ(info.getReflectionFilePath(), "");
    EXPECT_TRUE(info.getCapabilities().empty());
    EXPECT_EQ(info.getLatitude(), 0.0);
    EXPECT_EQ(info.getClassFactory(), nullptr);
    EXPECT_TRUE(info.allowConflictChecking());

    // The OS version is uname's release, and the SKU is sysname plus release. The hostname must
    // carry no domain part.
    utsname u{};
    ASSERT_EQ(uname(&u), 0);
    EXPECT_EQ(info.getOsVersion(), u.release);
    EXPECT_EQ(info.getOsSKU(), std::string(u.sysname) + " " + u.release);
    EXPECT_FALSE(info.getArch().empty());
    EXPECT_FALSE(info.getHostname().empty());
    EXPECT_EQ(info.getHostname().find('.'), std::string::npos);
    EXPECT_EQ(info.getVirtualAdapterMAC(), "00:00:00:00:00:00");
    EXPECT_EQ(info.getMdnsServiceHostName().empty(), false);
}

TEST(PlatformInformation, Modes) {
    Utils::PlatformInformation info(noFactory);
    // Mode 2 throws with a message naming the number, and the previous mode stays in force.
    try {
        info.setRoutingMode(static_cast<IPlatformInformation::RoutingModes>(2));
        FAIL() << "no exception";
    } catch (const IPlatformInformation::Exception& e) {
        EXPECT_EQ(e.getText(), "unknown routing mode 2");
    }
    EXPECT_EQ(info.getRoutingMode(), "GATEWAY");
    info.setRoutingMode(IPlatformInformation::ROUTING_MODE_STANDALONE);
    EXPECT_EQ(info.getRoutingMode(), "STANDALONE");
    info.setUserMode(IPlatformInformation::USER_MODE_HEADLESS);
    EXPECT_EQ(info.getUserMode(), "HEADLESS");
    EXPECT_THROW(info.setUserMode(static_cast<IPlatformInformation::UserModes>(-1)),
                 IPlatformInformation::Exception);
    EXPECT_EQ(info.getUserMode(), "HEADLESS");
}

TEST(PlatformInformation, Services) {
    Utils::PlatformInformation plain(noFactory);
    // Without a query, three services default to "false" and _daap to empty. A true answer without
    // text gives "true", an answer that fills out gives that text, and a false answer keeps the
    // default.
    const std::map<std::string, std::string> defaults{{"_smb._tcp.", "false"},
                                                      {"_rfb._tcp.", "false"},
                                                      {"_afpovertcp._tcp.", "false"},
                                                      {"_daap._tcp.", ""}};
    EXPECT_EQ(plain.getServices(), defaults);

    WithServiceQuery queried(noFactory);
    const std::map<std::string, std::string> answered{{"_smb._tcp.", "true"},
                                                      {"_rfb._tcp.", "false"},
                                                      {"_afpovertcp._tcp.", "false"},
                                                      {"_daap._tcp.", "library"}};
    EXPECT_EQ(queried.getServices(), answered);
}

TEST(PlatformInformation, UtcOffsetTexts) {
    struct Case {
        long seconds;
        const char* text;
    } cases[] = {{0, "UTC+00:00"},      {3600, "UTC+01:00"},      {19800, "UTC+05:30"},
                 {20700, "UTC+05:45"},  {-28800, "UTC-08:00"},    {-12600, "UTC-03:30"},
                 {-1800, "UTC-00:30"},  {46800, "UTC+13:00"},     {-59, "UTC+00:00"}};
    // -59 seconds yields UTC+00:00 with no minus sign, while -1800 keeps its sign, and minutes are
    // always two digits.
    for (const Case& c : cases) {
        EXPECT_EQ(Utils::PlatformInformation::formatUtcOffset(c.seconds), c.text) << c.seconds;
    }
}

TEST(PlatformInformation, TimezoneFromEnvironment) {
    ScopedEnv env;
    env.set("TZ", "GMT0");
    tzset();
    // tzset runs before construction, so the reported timezone follows the new TZ.
    Utils::PlatformInformation gmt(noFactory);
    EXPECT_EQ(gmt.getTimezone(), "UTC+00:00");

    env.set("TZ", "NST3:30");  // POSIX form: 3 h 30 min west of GMT, no daylight time
    tzset();
    Utils::PlatformInformation west(noFactory);
    EXPECT_EQ(west.getTimezone(), "UTC-03:30");
}

TEST(PlatformInformation, LocaleFromEnvironment) {
    struct Case {
        const char* lcAll;
        const char* lcMessages;
        const char* lang;
        const char* locale;
    } cases[] = {
        {nullptr, nullptr, nullptr, "en_US"},       {nullptr, nullptr, "de_DE.UTF-8", "de_DE"},
        {"fr_FR@euro", nullptr, "de_DE", "fr_FR"}, {nullptr, "pt_BR.UTF-8", "de_DE", "pt_BR"},
        {"C", nullptr, "de_DE", "en_US"},          {nullptr, nullptr, "POSIX", "en_US"},
        {"", nullptr, "ja_JP.UTF-8", "ja_JP"},
    };
    // LC_ALL wins over LC_MESSAGES, which wins over LANG. The codeset and @modifier are dropped, C
    // and POSIX fall back to en_US, and an empty LC_ALL is skipped. Each loop turn's ScopedEnv
    // restores the variables.
    for (const Case& c : cases) {
        ScopedEnv env;
        env.set("LC_ALL", c.lcAll);
        env.set("LC_MESSAGES", c.lcMessages);
        env.set("LANG", c.lang);
        EXPECT_EQ(PlatformFacts::localeFromEnvironment(), c.locale);
        Utils::PlatformInformation info(noFactory);
        EXPECT_EQ(info.getLocale(), c.locale);
    }
}

TEST(PlatformInformation, CpuDescription) {
    char path[] = "/tmp/cpuinfo-XXXXXX";
    // mkstemp makes a unique temporary file to act as a cpuinfo file.
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    std::ofstream(path) << "processor\t: 0\nvendor_id\t: GenuineIntel\n"
                           "model name\t: Intel(R) Xeon(R) CPU @ 2.20GHz\nprocessor\t: 1\n"
                           "model name\t: second\n";
    // The first model name line wins.
    EXPECT_EQ(getCPUDescription(path), "Intel(R) Xeon(R) CPU @ 2.20GHz");
    std::ofstream(path) << "processor\t: 0\nCPU part\t: 0xd0c\n";
    utsname u{};
    ASSERT_EQ(uname(&u), 0);
    // With no model name line, the description falls back to uname's machine field.
    EXPECT_EQ(getCPUDescription(path), u.machine);
    std::remove(path);
    // The default path reads the system's own file and must give a nonempty result.
    EXPECT_FALSE(getCPUDescription().empty());
}
