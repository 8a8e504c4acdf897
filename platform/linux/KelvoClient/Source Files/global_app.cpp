/*
 * Sets up the tray's file logging. Static initialisation creates the log singleton before the
 * entry point runs. initGlobalLog prepares the data folder and makes it the working directory. It
 * reads the level from the shared configuration and attaches a rolling file sink. logSink hands
 * that sink out under a mutex.
 */
#include "platform/linux/KelvoClient/Source Files/global_app.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>

#include "platform/linux/KelvoClient/Source Files/TrayManager.h"
#include "utils/constants.h"
#include "utils/linux/locations.h"
#include "utils/log.h"
#include "utils/log_init.h"
#include "utils/rolling_file_log_sink.h"

static LogSource logger("global_main", nullptr);

namespace {

// The logging singleton exists before the program's entry point runs.
const bool logReady = (LogInit::Instance(std::string("macosapp")), true);

std::mutex sinkMutex;
std::shared_ptr<RollingFileLogSink> traySink;

} // namespace

void GlobalApp::initGlobalLog() {
    (void)logReady;
    std::string folder = Locations::applicationSupportFolder();
    // Trailing slashes are trimmed while a lone "/" is kept, so "/a/b//" becomes "/a/b".
    while (folder.size() > 1 && folder.back() == '/')
        folder.pop_back();

    std::error_code ec;
    // The error_code overloads report failures instead of throwing; chmod tightens only a folder
    // created here.
    if (!std::filesystem::exists(folder, ec)) {
        if (std::filesystem::create_directories(folder, ec)) {
            ::chmod(folder.c_str(), 0700);
            TLOG(logger, LL_INFO, "Created parent folder" << folder);
        } else {
            TLOG(logger, LL_INFO, "Failed to create parent folder at " << folder);
        }
    }
    // Logging continues even when chdir fails.
    if (::chdir(folder.c_str()) == 0) {
        TLOG(logger, LL_DEBUG, "Current working directory: " << std::filesystem::current_path(ec).string());
    } else {
        TLOG(logger, LL_DEBUG, "Current working directory: " << std::filesystem::current_path(ec).string());
    }

    const LogLevel level = StringToLogLevel(TrayManager::getLogLevelFromConfigData());
    const std::string path = folder + "/" + getCommonString(CS_TRAY_LOG_FILE);

    // Without logCentral no sink is made and logSink keeps returning null.
    if (!logCentral)
        return;
    auto sink = std::make_shared<RollingFileLogSink>();
    // The log may hold the user's identifiers: owner only.
    sink->setFileMode(0600);
    sink->configure(path.c_str(), "500KB", 10);
    std::shared_ptr<ILogSink> base = sink;
    {
        std::lock_guard<std::mutex> lock(sinkMutex);
        // The sink is stored before it is attached, so logSink can return it as soon as it
        // receives output.
        traySink = sink;
    }
    logCentral->attach(base);
    logCentral->configure(base, level);
}

std::shared_ptr<RollingFileLogSink> GlobalApp::logSink() {
    std::lock_guard<std::mutex> lock(sinkMutex);
    return traySink;
}
