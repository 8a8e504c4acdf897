// Logging start-up: the process-wide dispatcher and sink holders, created once per process.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "utils/console_log_sink.h"
#include "utils/linux/ios_log_sink.h"
#include "utils/log_dispatch.h"
#include "utils/rolling_file_log_sink.h"

// Filled by LogInit (console) and by the programs' start-up code (rolling file); released at exit.
extern std::shared_ptr<ConsoleLogSink> consoleCentral;
extern std::shared_ptr<RollingFileLogSink> rollingFileCentral;
extern std::shared_ptr<IOSLogSink> iosCentral;

class LogInit {
public:
    // The single instance; the first call creates it (safe against concurrent first calls).
    static LogInit& Instance(bool console);
    // As Instance(false); the name is not used.
    static LogInit& Instance(const std::string& name);

    // Creates the dispatcher in logCentral when there is none; with console, also a console
    // sink in consoleCentral, attached with default level DEBUG.
    LogInit();
    explicit LogInit(bool console);
    LogInit(const std::string& name, bool console);
    virtual ~LogInit();

    // Start-up helper for a program's rolling log: creates the folder when missing (0750),
    // configures rollingFileCentral with folder/fileName, attaches it to logCentral and gives
    // it the default level. False when the file cannot be opened or there is no dispatcher.
    static bool startRollingFile(const std::string& folder, const std::string& fileName,
                                 const std::string& maxSize, int fileCount, LogLevel level);

private:
    std::mutex mutex;
};
