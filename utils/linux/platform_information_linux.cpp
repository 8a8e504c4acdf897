/*
 * Supplies Linux platform facts from uname, the locale environment variables, localtime_r and the
 * CPU information file, each with a fallback when its source gives nothing.
 */
#include "utils/linux/platform_information_linux.h"

#include <sys/utsname.h>

#include <cstdlib>
#include <ctime>
#include <fstream>

#include "utils/log_source.h"
#include "utils/platform_information.h"

static LogSource logger("platformInfoMac", nullptr);

namespace PlatformFacts {

std::string osName() {
    utsname u{};
    return ::uname(&u) == 0 ? std::string(u.sysname) : std::string("Linux");
}

std::string osVersion() {
    utsname u{};
    return ::uname(&u) == 0 ? std::string(u.release) : std::string();
}

std::string localeFromEnvironment() {
    // Only the first non-empty variable counts: if it is C or POSIX, or nothing is left after
    // stripping, the loop stops and en_US is returned without trying later variables.
    // "sr_RS@latin" gives "sr_RS".
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* value = std::getenv(name);
        if (value == nullptr || *value == '\0') {
            continue;
        }
        std::string locale(value);
        locale = locale.substr(0, locale.find_first_of(".@"));
        if (locale.empty() || locale == "C" || locale == "POSIX") {
            break;
        }
        return locale;
    }
    return "en_US";
}

bool localGmtOffset(long& seconds) {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    if (::localtime_r(&now, &local) == nullptr) {
        return false;
    }
    seconds = local.tm_gmtoff;
    return true;
}

}  // namespace PlatformFacts

std::string getCPUDescription(const std::string& cpuinfoPath) {
    std::ifstream in(cpuinfoPath);
    std::string line;
    while (std::getline(in, line)) {
        // Takes the first line starting with "model name" whose text after the colon is not blank,
        // so "model name\t: Example CPU" yields "Example CPU"; with none, the uname machine string
        // is returned.
        if (line.rfind("model name", 0) != 0) {
            continue;
        }
        size_t colon = line.find(':');
        if (colon == std::string::npos) {
            continue;
        }
        size_t start = line.find_first_not_of(" \t", colon + 1);
        if (start != std::string::npos) {
            return line.substr(start);
        }
    }
    utsname u{};
    return ::uname(&u) == 0 ? std::string(u.machine) : std::string();
}

std::string getCPUDescription() { return getCPUDescription("/proc/cpuinfo"); }
