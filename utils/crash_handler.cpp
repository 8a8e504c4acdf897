#include "utils/crash_handler.h"

#include <map>
#include <mutex>

#include "utils/constants.h"
#include "utils/file_system_path.h"
#include "utils/log.h"

static LogSource logger("crash_handler", nullptr);

namespace {
std::atomic<int> installations{0};
}

CrashHandler::CrashHandler() = default;

CrashHandler::~CrashHandler() {
    try {
        remove();
    } catch (...) {
    }
}

bool CrashHandler::install() {
    std::lock_guard<Mutex> guard(mutex);
    if (installations.fetch_add(1) != 0) {
        --installations;  // already installed
        return true;
    }
    if (platform_install()) return true;
    --installations;
    return false;
}

bool CrashHandler::remove() {
    std::lock_guard<Mutex> guard(mutex);
    if (installations.fetch_sub(1) <= 0) {
        ++installations;  // nothing was installed
        return true;
    }
    if (platform_remove()) return true;
    ++installations;
    return false;
}

bool CrashHandler::isInstalled() { return installations.load() != 0; }

std::string CrashHandler::build_dump_file_name(uint64_t id, const std::string& suffix) {
    if (!dumpFileName.empty()) return dumpFileName;
    crashFolder = FileSystemPath::getApplicationFolder() + "/" + getCommonString(CS_CRASH_FOLDER);
    dumpFileName = crashFolder + "/" + getCommonString(CS_CRASH_PREFIX) + "-" + std::to_string(id) + suffix;
    return dumpFileName;
}

bool CrashHandler::manageCrashFiles() {
    // No folder means no crash file yet: never list the working folder by accident.
    if (crashFolder.empty()) {
        TLOG(logger, LL_DEBUG, "number of existing core files: " << 0);
        return true;
    }
    ListingFileSystemPath folder(crashFolder);
    const std::vector<ListingFileSystemPath>& entries = folder.getEntries();
    TLOG(logger, LL_DEBUG, "number of existing core files: " << entries.size());

    // Oldest first; files stamped in the same second are all kept, in listing order.
    std::multimap<time_t, FileSystemPath> byAge;
    for (const ListingFileSystemPath& entry : entries) {
        if (entry.isFile()) byAge.emplace(entry.getStatus().st_mtime, entry);
    }
    while (byAge.size() >= kMaxCrashFiles) {
        auto oldest = byAge.begin();
        TLOG(logger, LL_DEBUG, "removing file: " << oldest->second.getPath());
        oldest->second.deleteFile();  // a file that vanished meanwhile is simply gone
        byAge.erase(oldest);
    }
    return true;
}

// Nothing to hook on this platform.
bool CrashHandler::platform_install() { return true; }

bool CrashHandler::platform_remove() { return true; }
