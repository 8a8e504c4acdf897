/*
 * Sets up process-wide logging. The first LogInit constructed creates the shared dispatcher in
 * logCentral and, when asked, a console sink attached at DEBUG. Both holders are checked and
 * filled under one mutex, so concurrent constructions create each of them at most once. Instance
 * builds a single LogInit lazily through call_once. startRollingFile returns false while
 * logCentral is empty, so a program constructs LogInit or calls Instance before it.
 */
#include "utils/log_init.h"

#include <sys/stat.h>

#include "utils/file_system_path.h"

std::shared_ptr<ConsoleLogSink> consoleCentral;
std::shared_ptr<RollingFileLogSink> rollingFileCentral;
std::shared_ptr<IOSLogSink> iosCentral;

namespace {

// Guards the holders above while LogInit fills them.
std::mutex& centralMutex() {
    static std::mutex mutex;
    return mutex;
}

std::unique_ptr<LogInit> instance;
std::once_flag instanceOnce;

}  // namespace

LogInit& LogInit::Instance(bool console) {
    // call_once makes the first caller's console flag decide; a later call with a different flag
    // gets the same instance back unchanged.
    std::call_once(instanceOnce, [console] { instance.reset(new LogInit(console)); });
    return *instance;
}

LogInit& LogInit::Instance(const std::string&) { return Instance(false); }

LogInit::LogInit() : LogInit(false) {}

LogInit::LogInit(const std::string&, bool console) : LogInit(console) {}

LogInit::LogInit(bool console) {
    std::lock_guard<std::mutex> guard(centralMutex());
    if (!logCentral) logCentral = std::make_shared<LogDispatch>();
    if (console && !consoleCentral) {
        consoleCentral = std::make_shared<ConsoleLogSink>();
        std::shared_ptr<ILogSink> sink = consoleCentral;
        logCentral->attach(sink);
        logCentral->configure(sink, LL_DEBUG);
    }
}

LogInit::~LogInit() {}

bool LogInit::startRollingFile(const std::string& folder, const std::string& fileName,
                               const std::string& maxSize, int fileCount, LogLevel level) {
    std::lock_guard<std::mutex> guard(centralMutex());
    // Fails before touching the folder when no LogInit has created the dispatcher yet.
    if (!logCentral) return false;

    FileSystemPath dir(folder);
    if (!dir.exists()) {
        // The log may hold identifiers: only the owner and its group may read the folder.
        if (!dir.makeDirs()) return false;
        dir.changePermissions(0750);
    }

    if (!rollingFileCentral) rollingFileCentral = std::make_shared<RollingFileLogSink>();
    std::string path = folder;
    // A separator is added only when it is missing, so "logs" and "logs/" both give
    // "logs/app.log"; an empty folder leaves fileName as a relative path.
    if (!path.empty() && path.back() != '/') path += '/';
    path += fileName;
    if (!rollingFileCentral->configure(path, maxSize, fileCount)) return false;

    std::shared_ptr<ILogSink> sink = rollingFileCentral;
    logCentral->attach(sink);
    return logCentral->configure(sink, level);
}
